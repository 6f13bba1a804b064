// The scanner family's host-callable routines (all functions returning a 32-bit result code, the
// Result of twain_core.h). The session and its image are the family's state (FamilyState).
#pragma once

#include "frame/host_api.h"

namespace kalders::twain {

// twain_session_routines.cpp
IDL_VPTR TWAIN_PRESENT(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR TWAIN_SELECT(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR TWAIN_OPEN(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR TWAIN_CLOSE(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR TWAIN_LIST(int argc, IDL_VPTR *argv, char *argk);

// twain_acquire.cpp
IDL_VPTR TWAIN_ACQUIRE(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR TWAIN_GRAB(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders::twain
