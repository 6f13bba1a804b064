// Argument checks and line printing shared by ZIPLIST, ZIPCOMPRESS and ZIPEXTRACT.
#include "zip_common.h"

#include <cstdarg>
#include <cstdio>

#include "frame/keyword_exit.h"

namespace kalders::zip {

// Lines that fit (nearly all) are formatted once, on the stack.
void Print(const char *format, ...) {
  char line[512];
  va_list args, again;
  va_start(args, format);
  // The copy is needed because the first vsnprintf consumes args; a long line is formatted a
  // second time from again.
  va_copy(again, args);
  const int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The length excludes the terminator: a 600-character line gives 600, which is not below 512, so
  // it is formatted again into a 601-byte string. A negative length (a formatting error) prints
  // nothing.
  if (length >= 0 && static_cast<size_t>(length) < sizeof line) {
    HostApi::GenericMessage(IDL_M_NAMED_GENERIC, IDL_MSG_RET, line);
  } else if (length >= 0) {
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, again);
    HostApi::GenericMessage(IDL_M_NAMED_GENERIC, IDL_MSG_RET, text.c_str());
  }
  va_end(again);
}

std::vector<std::string> TextsOf(IDL_VPTR array) {
  const IDL_ARRAY *arr = HostApi::ArrayOf(array);
  const auto *strings = reinterpret_cast<const IDL_STRING *>(arr->data);
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(arr->n_elts));
  // Elements are read as IDL_STRING in array order, with room reserved for n_elts texts up front.
  for (IDL_MEMINT i = 0; i < arr->n_elts; ++i) texts.emplace_back(HostApi::StringText(&strings[i]));
  return texts;
}

void RequireArchiveName(IDL_VPTR v) {
  // The string check comes first, so a numeric array is rejected as not a string.
  if (!HostApi::IsString(v)) ReleaseAndCheck(HostApi::RequireString, v);
  if (HostApi::IsArray(v)) ReleaseAndCheck(HostApi::RequireScalar, v);
}

void RequireStringArray(IDL_VPTR v) {
  // The array check comes first, so a scalar of any type is rejected as not an array.
  if (!HostApi::IsArray(v)) ReleaseAndCheck(HostApi::RequireArray, v);
  if (!HostApi::IsString(v)) ReleaseAndCheck(HostApi::RequireString, v);
}

}  // namespace kalders::zip
