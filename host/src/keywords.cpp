// Keyword processing of the embedded host: both forms, module-wide slots (IDL_KWGetParams with
// IDL_KWCleanup marks) and by offset into a result record (IDL_KWProcessByOffset with IDL_KWFree).
#include <cstdio>
#include <cstring>

#include "host_state.h"

namespace khost {

// Destroys keyword temporaries newest first until only tempCount remain, then cuts the mark stack
// back to markCount, so state made before those counts were taken is left as it was.
void ReleaseKeywordState(size_t tempCount, size_t markCount) {
  auto &temps = State().keywordTemps;
  while (temps.size() > tempCount) {
    DestroyTemp(temps.back());
    temps.pop_back();
  }
  auto &marks = State().keywordMarks;
  if (marks.size() > markCount) marks.resize(markCount);
}

namespace {

// Where an entry's slot lies: an address, or an offset from the result record.
template <typename T>
T *Slot(void *base, const void *field) {
  // Without a base the table's field is the slot's own address. With a base the field pointer
  // carries a byte offset into the result record, so a field of 8 names base + 8.
  if (!base) return static_cast<T *>(const_cast<void *>(field));
  return reinterpret_cast<T *>(static_cast<char *>(base) + reinterpret_cast<intptr_t>(field));
}

// An entry whose mask shares no bit with the caller's mask counts as absent, both when zeroing and
// when matching names.
bool Used(const IDL_KW_PAR &kw, int mask) { return (kw.mask & mask) != 0; }

// Output and variable-input keywords hold a variable pointer, IDL_KW_VALUE keywords an int bit
// set, and the rest one element of the entry's type; only the zeroing pass uses this size.
IDL_MEMINT SlotSize(const IDL_KW_PAR &kw) {
  int kind = kw.flags & (IDL_KW_ARRAY | IDL_KW_OUT);
  if (kind == IDL_KW_OUT || kind == IDL_KW_VIN) return sizeof(IDL_VPTR);
  if (kw.flags & IDL_KW_VALUE) return sizeof(int);
  return TypeSize(kw.type);
}

// Finds the entry that a given keyword name abbreviates; aborts when none or several do.
const IDL_KW_PAR *Match(IDL_KW_PAR *table, int mask, const std::string &given) {
  const IDL_KW_PAR *found = nullptr;
  int matches = 0;
  // The table ends at the first entry with a null keyword. The given name is compared as a prefix
  // of each entry's name, so "VERB" matches "VERBOSE".
  for (IDL_KW_PAR *kw = table; kw->keyword; ++kw) {
    if (!kw->keyword[0] || !Used(*kw, mask)) continue;
    if (strncmp(kw->keyword, given.c_str(), given.size()) != 0) continue;
    if (strlen(kw->keyword) == given.size()) return kw;  // an exact name always wins
    found = kw;
    ++matches;
  }
  char text[512];
  // Only one prefix match is accepted. None names the current routine, or nothing outside a call,
  // and several report the abbreviation as ambiguous; AbortCall never returns.
  if (matches == 1) return found;
  if (matches == 0) {
    const char *routine = State().frames.empty() ? "" : State().frames.back()->routine.c_str();
    snprintf(text, sizeof text, "Keyword %s not allowed in call to: %s", given.c_str(), routine);
  } else {
    snprintf(text, sizeof text, "Ambiguous keyword abbreviation: %s.", given.c_str());
  }
  AbortCall(text);
}

// Copies the positional arguments, zeroes IDL_KW_ZERO slots, then fills one slot per keyword name
// in argk (value at argv[positional + k]). It returns the positional count, and conversion
// temporaries go on temps for the caller's cleanup.
int Process(int argc, IDL_VPTR *argv, char *argk, IDL_KW_PAR *table, IDL_VPTR *plain, int mask,
            void *base, std::vector<IDL_VPTR> &temps) {
  const auto *block = reinterpret_cast<const KeywordBlock *>(argk);
  // Without a keyword block every argument is positional and no keyword is processed.
  int positional = block ? block->positional : argc;
  if (plain)
    for (int i = 0; i < positional; ++i) plain[i] = argv[i];

  // Zero what must read as zero when absent.
  for (IDL_KW_PAR *kw = table; kw->keyword; ++kw) {
    if (!kw->keyword[0] || !Used(*kw, mask) || !(kw->flags & IDL_KW_ZERO)) continue;
    if (kw->specified) *Slot<int>(base, kw->specified) = 0;
    if (!kw->value) continue;
    // For array keywords only the count is zeroed, not the data; with a base, desc->n holds the
    // count's offset rather than the count.
    if ((kw->flags & (IDL_KW_ARRAY | IDL_KW_OUT)) == IDL_KW_ARRAY) {
      auto *desc = reinterpret_cast<IDL_KW_ARR_DESC *>(kw->value);
      if (base)
        *Slot<IDL_MEMINT>(base, reinterpret_cast<void *>(desc->n)) = 0;
      else
        desc->n = 0;
    } else {
      memset(Slot<char>(base, kw->value), 0, static_cast<size_t>(SlotSize(*kw)));
    }
  }

  for (int k = 0; block && k < static_cast<int>(block->names.size()); ++k) {
    IDL_VPTR value = argv[positional + k];
    const IDL_KW_PAR *kw = Match(table, mask, block->names[static_cast<size_t>(k)]);
    // A name given twice sets its slot again, so the later value wins; for IDL_KW_VALUE keywords
    // the bits accumulate instead.
    if (kw->specified) *Slot<int>(base, kw->specified) = 1;
    int kind = kw->flags & (IDL_KW_ARRAY | IDL_KW_OUT);
    if (kind == IDL_KW_OUT) {
      // An output keyword must be a named variable: a constant or temporary aborts through the
      // NOEXPR check.
      if (value->flags & (IDL_V_CONST | IDL_V_TEMP)) IDL_MessageVE_NOEXPR(value, IDL_MSG_LONGJMP);
      if (kw->value) *Slot<IDL_VPTR>(base, kw->value) = value;
    } else if (kind == IDL_KW_VIN) {
      if (kw->value) *Slot<IDL_VPTR>(base, kw->value) = value;
    } else if (kind == IDL_KW_ARRAY) {
      auto *desc = reinterpret_cast<IDL_KW_ARR_DESC *>(kw->value);
      // A converted copy is kept on temps because the copied elements, string descriptors
      // included, may still refer to its storage.
      IDL_VPTR converted = ConvertVar(value, kw->type);
      if (converted != value) temps.push_back(converted);
      IDL_MEMINT n;
      char *data;
      IDL_VarGetData(converted, &n, &data, 1);
      // desc->data must have room for nmax elements. With nmin 1 and nmax 3, a 4-element array
      // aborts here.
      if (n < desc->nmin || n > desc->nmax) {
        char text[256];
        snprintf(text, sizeof text,
                 "Keyword array parameter %s must have from %lld to %lld elements.", kw->keyword,
                 desc->nmin, desc->nmax);
        AbortCall(text);
      }
      // String elements are copied as descriptors: their text stays owned by the variable.
      memcpy(desc->data, data, static_cast<size_t>(n * TypeSize(kw->type)));
      if (base)
        *Slot<IDL_MEMINT>(base, reinterpret_cast<void *>(desc->n)) = n;
      else
        desc->n = n;
    } else if (kw->flags & IDL_KW_VALUE) {
      // Any nonzero scalar ORs the entry's IDL_KW_VALUE_MASK bits into the int slot; zero leaves
      // the slot as it was, cleared only if IDL_KW_ZERO is set.
      IDL_VPTR converted = ConvertVar(value, IDL_TYP_LONG);
      if (converted != value) temps.push_back(converted);
      if (converted->flags & IDL_V_ARR) IDL_MessageVE_NOTSCALAR(value, IDL_MSG_LONGJMP);
      if (converted->value.l != 0 && kw->value)
        *Slot<int>(base, kw->value) |= kw->flags & IDL_KW_VALUE_MASK;
    } else if (kw->type != IDL_TYP_UNDEF && kw->value) {
      // Arrays are refused before conversion. An entry of undefined type, or one without a value
      // slot, is only marked as specified.
      if (value->flags & IDL_V_ARR) IDL_MessageVE_NOTSCALAR(value, IDL_MSG_LONGJMP);
      IDL_VPTR converted = ConvertVar(value, kw->type);
      if (converted != value) temps.push_back(converted);
      // A string slot receives the descriptor itself (its text stays owned by the variable).
      memcpy(Slot<char>(base, kw->value), &converted->value,
             static_cast<size_t>(TypeSize(kw->type)));
    }
  }
  return positional;
}

}  // namespace

}  // namespace khost

using namespace khost;

// IDL_KW_MARK records the current temporary count. IDL_KW_CLEAN destroys the temporaries above the
// latest mark and pops it, or destroys all of them when no mark exists. Other values do nothing.
KHOST_EXPORT void IDL_KWCleanup(int fcn) {
  auto &state = State();
  if (fcn == IDL_KW_MARK) {
    state.keywordMarks.push_back(state.keywordTemps.size());
  } else if (fcn == IDL_KW_CLEAN) {
    size_t depth = state.keywordMarks.empty() ? 0 : state.keywordMarks.back();
    if (!state.keywordMarks.empty()) state.keywordMarks.pop_back();
    while (state.keywordTemps.size() > depth) {
      DestroyTemp(state.keywordTemps.back());
      state.keywordTemps.pop_back();
    }
  }
}

KHOST_EXPORT int IDL_KWGetParams(int argc, IDL_VPTR *argv, char *argk, IDL_KW_PAR *kw_list,
                                 IDL_VPTR *plain_args, int mask) {
  State().processingKeywords = true;
  // Conversion temporaries go to the module-wide list, where IDL_KWCleanup with IDL_KW_CLEAN
  // releases them.
  int n = Process(argc, argv, argk, kw_list, plain_args, mask, nullptr, State().keywordTemps);
  State().processingKeywords = false;
  return n;
}

KHOST_EXPORT int IDL_KWProcessByOffset(int argc, IDL_VPTR *argv, char *argk, IDL_KW_PAR *kw_list,
                                       IDL_VPTR *plain_args, int mask, void *base) {
  // The record's first int ends as 1 only when this call added temporaries; counting from before
  // ignores temporaries left by earlier calls.
  auto &temps = State().offsetKeywordTemps;
  size_t before = temps.size();
  *static_cast<int *>(base) = 0;
  State().processingKeywords = true;
  int n = Process(argc, argv, argk, kw_list, plain_args, mask, base, temps);
  State().processingKeywords = false;
  *static_cast<int *>(base) = temps.size() > before ? 1 : 0;
  return n;
}

// Releases every offset temporary still listed, including those from earlier IDL_KWProcessByOffset
// calls not yet freed.
KHOST_EXPORT void IDL_KWFree(void) {
  auto &temps = State().offsetKeywordTemps;
  for (IDL_VPTR t : temps) DestroyTemp(t);
  temps.clear();
}
