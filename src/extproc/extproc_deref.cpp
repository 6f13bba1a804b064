// EXTPROC_DEREF(address [, BYTE=n | INT=n | UINT=n | LONG=n | ULONG=n | FLOAT=n | DOUBLE=n |
// /STRING]) reads memory at an address as a vector of n numbers or as a NUL-terminated text.
// Memory that cannot be read is reported, never touched: the whole range (for a text, page by page
// up to its terminator) is checked by the platform's checked read.
#include <cstring>

#include "extproc/extproc.h"
#include "frame/messages.h"

namespace kalders {

namespace {

// Keyword slots (module-wide; zero when absent). Each holds the element count to read; STRING
// only needs to be nonzero.
IDL_LONG gByte;
IDL_LONG gDouble;
IDL_LONG gFloat;
IDL_LONG gInt;
IDL_LONG gLong;
IDL_LONG gString;
IDL_LONG gUInt;
IDL_LONG gULong;

#define KALDERS_COUNT_KEYWORD(name, slot)                            \
  {                                                                  \
    const_cast<char *>(name), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr, \
        reinterpret_cast<char *>(&slot)                              \
  }

// Alphabetical, after the fast-scan marker.
IDL_KW_PAR gDerefKeywords[] = {
    {const_cast<char *>(""), 0, 0, 0, nullptr, nullptr},
    KALDERS_COUNT_KEYWORD("BYTE", gByte),
    KALDERS_COUNT_KEYWORD("DOUBLE", gDouble),
    KALDERS_COUNT_KEYWORD("FLOAT", gFloat),
    KALDERS_COUNT_KEYWORD("INT", gInt),
    KALDERS_COUNT_KEYWORD("LONG", gLong),
    KALDERS_COUNT_KEYWORD("STRING", gString),
    KALDERS_COUNT_KEYWORD("UINT", gUInt),
    KALDERS_COUNT_KEYWORD("ULONG", gULong),
    {nullptr, 0, 0, 0, nullptr, nullptr},
};
#undef KALDERS_COUNT_KEYWORD

char kNegativeCount[] = "the element count must not be negative";
char kUnreadable[] = "the memory at this address cannot be read";
char kTooLong[] = "the text at this address is too long for a string";

}  // namespace

IDL_VPTR EXTPROC_DEREF(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[1];
  HostApi::KeywordCleanup(IDL_KW_MARK);
  HostApi::GetKeywords(argc, argv, argk, gDerefKeywords, plain, 1);
  // Each keyword's value is a plain integer: the request is taken over and the processing
  // released at once, so that no abort below leaves it open.
  struct Request {
    IDL_LONG count;
    int type;
  };
  const Request numeric[] = {{gByte, IDL_TYP_BYTE},    {gInt, IDL_TYP_INT},
                             {gUInt, IDL_TYP_UINT},    {gLong, IDL_TYP_LONG},
                             {gULong, IDL_TYP_ULONG},  {gFloat, IDL_TYP_FLOAT},
                             {gDouble, IDL_TYP_DOUBLE}};
  const bool text = gString != 0;
  HostApi::KeywordCleanup(IDL_KW_CLEAN);

  IDL_VPTR arg = plain[0];
  if (HostApi::IsArray(arg)) HostApi::RequireScalar(arg, IDL_MSG_LONGJMP);
  const uintptr_t address = HostApi::ToAddress(arg);

  int given = text ? 1 : 0;
  Request wanted{1, IDL_TYP_BYTE};  // no keyword: one byte
  for (const Request &r : numeric) {
    if (r.count == 0) continue;
    ++given;
    wanted = r;
  }
  if (given > 1) Message(M_KALDERS_EXCLKEY, IDL_MSG_LONGJMP);

  if (text) {
    size_t length = 0;
    if (!extproc::MeasureReadableText(address, &length))
      Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kUnreadable);
    if (length > static_cast<size_t>(INT32_MAX))
      Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kTooLong);
    // The text is copied with the same guarded read that measured it, into a string of the
    // measured length: nothing reads the address unguarded, and a text that changed in between
    // can neither run past the room nor past an unreadable page.
    IDL_VPTR result = HostApi::MakeString("");
    if (length == 0) return result;
    IDL_STRING *s = HostApi::StringOf(result);
    HostApi::StringReserve(s, static_cast<int>(length));
    if (!extproc::CopyReadable(address, length, s->s)) {
      HostApi::FreeTemp(result);
      Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kUnreadable);
    }
    s->s[length] = '\0';
    s->slen = static_cast<IDL_STRING_SLEN_T>(strnlen(s->s, length));
    return result;
  }

  if (wanted.count < 0) Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kNegativeCount);
  // Not zeroed: the checked copy fills every byte or the vector is given back unused, so a large
  // count at an unreadable address never has its memory written before the refusal.
  IDL_VPTR result;
  char *data = HostApi::MakeVector(wanted.type, wanted.count, IDL_ARR_INI_NOP, &result);
  const size_t bytes = static_cast<size_t>(HostApi::ArrayOf(result)->arr_len);
  if (!extproc::CopyReadable(address, bytes, data)) {
    HostApi::FreeTemp(result);
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kUnreadable);
  }
  return result;
}

}  // namespace kalders
