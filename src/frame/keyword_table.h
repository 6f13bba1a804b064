// Keyword processing by offset into a record of the routine's own: the one way every routine of
// the module reads its keywords.
//
//   struct Keywords {
//     int release;               // the host's release flag comes first
//     IDL_LONG nodelay;
//     int timeoutGiven;
//     IDL_LONG timeout;
//     HostApi::Var remoteHost;   // an output keyword: the caller's variable, or null
//   };
//   constexpr KeywordTable<Keywords, 3> kKeywords{{
//       KeywordValue("NODELAY", IDL_TYP_LONG, offsetof(Keywords, nodelay)),
//       KeywordOutput("REMOTE_HOST", offsetof(Keywords, remoteHost)),
//       KeywordValue("TIMEOUT", IDL_TYP_LONG, offsetof(Keywords, timeout),
//                    offsetof(Keywords, timeoutGiven)),
//   }};
//
//   Keywords kw;
//   HostApi::Var plain[2];
//   kKeywords.Read(argc, argv, argk, plain, &kw);  // aborts on a keyword the table lacks
//   ...copy out what must outlive the processing (a string keyword's text)...
//   kKeywords.Release(&kw);                        // then check, and abort freely
//
// The record is zeroed before processing, so a keyword the call does not give reads as zero (and
// its presence flag as 0). Release comes before the routine's own checks where it can: after it
// the routine holds nothing of the processing, and every abort is a plain one. A routine that
// needs a string keyword's text after its checks keeps the processing open through them and
// leaves by the helpers of keyword_exit.h, which release first. Output keywords are stored after
// Release (one host releases the caller's keyword variables in it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "keyword_exit.h"

namespace kalders {

// One keyword of a table: its upper-case name, the host type its value converts to, its flags and
// where in the record its slots lie.
struct KeywordField {
  const char *name;
  int type;
  unsigned short flags;
  size_t value;  // offset of the value slot
  size_t given;  // offset of an int presence flag, or kNoKeywordSlot
  // Vector keywords only: offset of the IDL_MEMINT count and the element counts accepted.
  size_t count;
  IDL_MEMINT minCount;
  IDL_MEMINT maxCount;
};

constexpr size_t kNoKeywordSlot = ~size_t(0);

// A scalar converted to `type` (a string's slot is an IDL_STRING); `given` marks its presence.
constexpr KeywordField KeywordValue(const char *name, int type, size_t value,
                                    size_t given = kNoKeywordSlot) {
  return {name, type, 0, value, given, kNoKeywordSlot, 0, 0};
}
// An output keyword: the slot (HostApi::Var) receives the caller's named variable, or stays null.
constexpr KeywordField KeywordOutput(const char *name, size_t value) {
  return {name, 0, IDL_KW_OUT, value, kNoKeywordSlot, kNoKeywordSlot, 0, 0};
}
// An input variable, unconverted: the slot (HostApi::Var) receives the variable, or stays null.
constexpr KeywordField KeywordInput(const char *name, size_t value) {
  return {name, 0, IDL_KW_VIN, value, kNoKeywordSlot, kNoKeywordSlot, 0, 0};
}
// A vector of minCount..maxCount elements converted to `type` into the array at `value` (room for
// maxCount), its element count into the IDL_MEMINT at `count`.
constexpr KeywordField KeywordVector(const char *name, int type, size_t value, size_t count,
                                     IDL_MEMINT minCount, IDL_MEMINT maxCount,
                                     size_t given = kNoKeywordSlot) {
  return {name, type, IDL_KW_ARRAY, value, given, count, minCount, maxCount};
}

namespace detail {

constexpr int CompareNames(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

// Reached only when a table is not in the order hosts need; in a constant expression it stops
// the build.
inline void KeywordsOutOfOrder() {}

}  // namespace detail

// A routine's keywords, each read into `Record` (a plain record whose first field is the int
// release flag). Built at compile time; the names must stand in alphabetical order.
template <typename Record, size_t N>
class KeywordTable {
  static_assert(std::is_standard_layout<Record>::value && std::is_trivially_copyable<Record>::value,
                "a keyword record is plain data");

 public:
  constexpr explicit KeywordTable(const KeywordField (&fields)[N]) : fields_{} {
    for (size_t i = 0; i < N; ++i) {
      fields_[i] = fields[i];
      if (i > 0 && detail::CompareNames(fields[i - 1].name, fields[i].name) >= 0)
        detail::KeywordsOutOfOrder();
    }
  }

  // Zeroes *record and processes the call's keywords into it; copies the positional arguments to
  // `plain` (when not null) and returns their count. Aborts, holding nothing, on a keyword the
  // table does not have or a value that does not convert.
  int Read(int argc, HostApi::Var *argv, char *argk, HostApi::Var *plain, Record *record) const {
    memset(static_cast<void *>(record), 0, sizeof(Record));
    if (HasVectors()) return ReadIntoSlots(argc, argv, argk, plain, record);
    const int count = HostApi::GetKeywordsByOffset(
        argc, argv, argk, Build(reinterpret_cast<char *>(record), nullptr), plain, 1, record);
    detail::gOpenKind = detail::OpenKeywords::kByOffset;
    detail::gOpenRelease = reinterpret_cast<int *>(record);
    return count;
  }

  // Gives back what processing made (conversion temporaries); a string keyword's text may be
  // one of them, so copy it out before. The same as ReleaseKeywords() of keyword_exit.h, which
  // the routine's foreseeable aborts use while the processing is open.
  static void Release(Record *) { ReleaseKeywords(); }

 private:
  bool HasVectors() const {
    for (const KeywordField &f : fields_)
      if (f.flags == IDL_KW_ARRAY) return true;
    return false;
  }

  // Tables with vector keywords are processed into module-wide slots and copied into the record:
  // one host leaves vectors processed by offset unfilled. The slots are a record of the same
  // layout, zeroed before each call, so both forms read the same.
  int ReadIntoSlots(int argc, HostApi::Var *argv, char *argk, HostApi::Var *plain,
                    Record *record) const {
    static Record slots;
    memset(static_cast<void *>(&slots), 0, sizeof(Record));
    char *base = reinterpret_cast<char *>(&slots);
    IDL_KW_PAR *table = Build(base, base);
    const IDL_KW_ARR_DESC *vectors = Vectors();
    HostApi::KeywordCleanup(IDL_KW_MARK);
    const int count = HostApi::GetKeywords(argc, argv, argk, table, plain, 1);
    detail::gOpenKind = detail::OpenKeywords::kSlots;
    *record = slots;
    for (size_t i = 0; i < N; ++i)
      if (fields_[i].flags == IDL_KW_ARRAY)
        memcpy(reinterpret_cast<char *>(record) + fields_[i].count, &vectors[i].n,
               sizeof(IDL_MEMINT));
    return count;
  }

  static IDL_KW_ARR_DESC *Vectors() {
    static IDL_KW_ARR_DESC vectors[N];
    return vectors;
  }

  // The host's form of the table, rebuilt by each Read. By offset (slots null) the presence and
  // value entries hold offsets into the record; into slots, addresses within `slots`. A vector
  // keyword's descriptor always holds the real address of its elements, within `elements` (the
  // call's record, or the slots). One routine reads its keywords at a time (hosts call routines
  // from one thread), and the table stays valid until the next Read, past Release.
  IDL_KW_PAR *Build(char *elements, char *slots) const {
    static IDL_KW_PAR table[N + 2];
    IDL_KW_ARR_DESC *vectors = Vectors();
    const uintptr_t base = reinterpret_cast<uintptr_t>(slots);      // 0 by offset
    table[0] = IDL_KW_PAR{EmptyName(), 0, 0, 0, nullptr, nullptr};  // fast-scan marker
    for (size_t i = 0; i < N; ++i) {
      const KeywordField &f = fields_[i];
      IDL_KW_PAR &entry = table[i + 1];
      entry.keyword = const_cast<char *>(f.name);  // hosts never write the names
      entry.type = static_cast<UCHAR>(f.type);
      entry.mask = 1;
      entry.flags = f.flags;
      entry.specified =
          f.given == kNoKeywordSlot ? nullptr : reinterpret_cast<int *>(base + f.given);
      if (f.flags == IDL_KW_ARRAY) {
        // No zero flag on vectors: one host zeroes the descriptor's data pointer for it. The
        // record, zeroed by Read, already reads as "no elements". Into slots the count lands in
        // the descriptor itself; by offset, in the record.
        vectors[i] = IDL_KW_ARR_DESC{elements + f.value, f.minCount, f.maxCount,
                                     slots ? 0 : static_cast<IDL_MEMINT>(f.count)};
        entry.value = reinterpret_cast<char *>(&vectors[i]);
      } else {
        entry.value = reinterpret_cast<char *>(base + f.value);
      }
    }
    table[N + 1] = IDL_KW_PAR{nullptr, 0, 0, 0, nullptr, nullptr};
    return table;
  }

  static char *EmptyName() {
    static char empty[] = "";
    return empty;
  }

  KeywordField fields_[N];
};

}  // namespace kalders
