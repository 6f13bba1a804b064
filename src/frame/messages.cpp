// The message block "idl_kalders". Texts are used exactly as callers have always seen them,
// spelling included: scripts match on them.
#include "messages.h"

namespace kalders {

// The block handle that Message passes to the host with every code; it stays null until
// DefineMessageBlock succeeds, so nothing may be raised before then.
HostApi::MessageBlock gMessageBlock = nullptr;

namespace {

// The entries must stand in the order of MessageCode: entry k carries code -k, so
// M_KALDERS_BADDIMS (-6) is the seventh entry and its text is the one printed for that code. The
// names and texts are cast to char * only because the host's entry type is not const.
IDL_MSG_DEF kMessages[kMessageCount] = {
    {const_cast<char *>("M_KALDERS_ERROR"), const_cast<char *>("%NError: %s.")},
    {const_cast<char *>("M_KALDERS_BADTYPE"), const_cast<char *>("%NUnsupproted data type: %s.")},
    {const_cast<char *>("M_KALDERS_BADAUX"),
     const_cast<char *>("%NNumber of AUX vectors must match the number of vertices.")},
    {const_cast<char *>("M_KALDERS_BADWEIGHTS"),
     const_cast<char *>("%NNumber of weights must match the length of the AUX vector.")},
    {const_cast<char *>("M_KALDERS_BADSND"),
     const_cast<char *>("%NSound data must be a 1D or a [2,n] array.")},
    {const_cast<char *>("M_KALDERS_BADDIBFORMAT"),
     const_cast<char *>("%N%s bitmap formats not supported.")},
    {const_cast<char *>("M_KALDERS_BADDIMS"), const_cast<char *>("%NThe %s values are invalid.")},
    {const_cast<char *>("M_KALDERS_BADRANGE"),
     const_cast<char *>("%NThe block bounds fall outside the src or dst.")},
    {const_cast<char *>("M_KALDERS_BADKWDS"),
     const_cast<char *>("%NPASTE_ARRAY is required for the PASTE_ keywords.")},
    {const_cast<char *>("M_KALDERS_BADPASTE"),
     const_cast<char *>("%NArrays must have the same type and dimensionality for /PASTE.")},
    {const_cast<char *>("M_KALDERS_BADPROCNAME"),
     const_cast<char *>("%NInternal error, function definition for %s could not be found.")},
    {const_cast<char *>("M_KALDERS_BADSIG"), const_cast<char *>("%NInvalid function signature.")},
    {const_cast<char *>("M_KALDERS_EXCLKEY"),
     const_cast<char *>("%NThe specified keywords are exclusive.")},
};

}  // namespace

bool DefineMessageBlock() {
  // The host receives the block name, the entry count and the table; a refusal yields a null
  // handle, and IDL_Load then returns 0 before any family initialises.
  gMessageBlock = HostApi::DefineMessages("idl_kalders", kMessageCount, kMessages);
  return gMessageBlock != nullptr;
}

}  // namespace kalders
