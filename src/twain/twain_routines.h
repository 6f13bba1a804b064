// The scanner family's host-callable routines (all functions returning a 32-bit result code).
#pragma once

#include "frame/host_api.h"

namespace kalders {

IDL_VPTR TWAIN_PRESENT(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR TWAIN_SELECT(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR TWAIN_ACQUIRE(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR TWAIN_OPEN(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR TWAIN_CLOSE(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR TWAIN_GRAB(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR TWAIN_LIST(int argc, IDL_VPTR *argv, char *argk);

// Frees the block and the pixels of an image whose conversion did not finish (an aborted call).
void releaseTwainImage();

}  // namespace kalders
