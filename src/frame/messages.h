// The module's message block: every family raises its errors through these codes.
#pragma once

#include "host_api.h"

namespace kalders {

// Codes of the block "idl_kalders", in the order the block defines them.
enum MessageCode {
  M_KALDERS_ERROR = 0,          // "%NError: %s."
  M_KALDERS_BADTYPE = -1,       // "%NUnsupproted data type: %s."
  M_KALDERS_BADAUX = -2,        // AUX vector count differs from the vertex count
  M_KALDERS_BADWEIGHTS = -3,    // weight count differs from the AUX vector length
  M_KALDERS_BADSND = -4,        // sound data shape
  M_KALDERS_BADDIBFORMAT = -5,  // "%N%s bitmap formats not supported."
  M_KALDERS_BADDIMS = -6,       // "%NThe %s values are invalid."
  M_KALDERS_BADRANGE = -7,      // block outside the source or destination
  M_KALDERS_BADKWDS = -8,       // PASTE_ keywords without PASTE_ARRAY
  M_KALDERS_BADPASTE = -9,      // paste array of another type or rank
  M_KALDERS_BADPROCNAME =
      -10,                  // "%NInternal error, function definition for %s could not be found."
  M_KALDERS_BADSIG = -11,   // "%NInvalid function signature."
  M_KALDERS_EXCLKEY = -12,  // "%NThe specified keywords are exclusive."
  kMessageCount = 13
};

// The block handle, set by IDL_Load before any family initialises.
extern HostApi::MessageBlock gMessageBlock;

// Defines the block with the host; returns false when the host refuses it.
bool DefineMessageBlock();

// Issues a message of the block. With IDL_MSG_LONGJMP the host unwinds and this does not return.
template <typename... Args>
inline void Message(MessageCode code, int action, Args... args) {
  HostApi::Message(gMessageBlock, code, action, args...);
}

}  // namespace kalders
