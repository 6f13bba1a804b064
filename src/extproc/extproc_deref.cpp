// EXTPROC_DEREF(address [, BYTE=n | INT=n | UINT=n | LONG=n | ULONG=n | FLOAT=n | DOUBLE=n |
// /STRING]) reads memory at an address as a vector of n numbers or as a NUL-terminated text.
// Memory that cannot be read is reported, never touched: the whole range (for a text, page by page
// up to its terminator) is checked by the platform's checked read.
#include <cstring>

#include "extproc/extproc.h"
#include "frame/keyword_table.h"
#include "frame/messages.h"

namespace kalders::extproc {

namespace {

// Each keyword holds the element count to read (zero when absent); STRING only needs to be
// nonzero.
struct DerefKeywords {
  int release;
  IDL_LONG byteCount;
  IDL_LONG doubleCount;
  IDL_LONG floatCount;
  IDL_LONG intCount;
  IDL_LONG longCount;
  IDL_LONG string;
  IDL_LONG uintCount;
  IDL_LONG ulongCount;
};
constexpr KeywordTable<DerefKeywords, 8> kDerefKeywords{{
    KeywordValue("BYTE", IDL_TYP_LONG, offsetof(DerefKeywords, byteCount)),
    KeywordValue("DOUBLE", IDL_TYP_LONG, offsetof(DerefKeywords, doubleCount)),
    KeywordValue("FLOAT", IDL_TYP_LONG, offsetof(DerefKeywords, floatCount)),
    KeywordValue("INT", IDL_TYP_LONG, offsetof(DerefKeywords, intCount)),
    KeywordValue("LONG", IDL_TYP_LONG, offsetof(DerefKeywords, longCount)),
    KeywordValue("STRING", IDL_TYP_LONG, offsetof(DerefKeywords, string)),
    KeywordValue("UINT", IDL_TYP_LONG, offsetof(DerefKeywords, uintCount)),
    KeywordValue("ULONG", IDL_TYP_LONG, offsetof(DerefKeywords, ulongCount)),
}};

char kNegativeCount[] = "the element count must not be negative";
char kUnreadable[] = "the memory at this address cannot be read";
char kTooLong[] = "the text at this address is too long for a string";

}  // namespace

IDL_VPTR EXTPROC_DEREF(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[1];
  DerefKeywords kw;
  kDerefKeywords.Read(argc, argv, argk, plain, &kw);
  // Each keyword's value is a plain integer: the request is taken over and the processing
  // released at once, so that no abort below leaves it open.
  struct Request {
    IDL_LONG count;
    int type;
  };
  const Request numeric[] = {{kw.byteCount, IDL_TYP_BYTE},    {kw.intCount, IDL_TYP_INT},
                             {kw.uintCount, IDL_TYP_UINT},    {kw.longCount, IDL_TYP_LONG},
                             {kw.ulongCount, IDL_TYP_ULONG},  {kw.floatCount, IDL_TYP_FLOAT},
                             {kw.doubleCount, IDL_TYP_DOUBLE}};
  const bool text = kw.string != 0;
  kDerefKeywords.Release(&kw);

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
    if (!platform::Platform().measureReadableText(address, &length))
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
    if (!platform::Platform().copyReadable(address, length, s->s)) {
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
  if (!platform::Platform().copyReadable(address, bytes, data)) {
    HostApi::FreeTemp(result);
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, kUnreadable);
  }
  return result;
}

}  // namespace kalders::extproc
