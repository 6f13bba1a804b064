// The ZIPFILE family: ZIPLIST lists an archive's entries, ZIPCOMPRESS adds files to an archive,
// ZIPEXTRACT extracts entries into a folder. Archives go through libzip (zip_platform.h); names
// are handled by zip_names.h. Nothing is kept between calls.
#pragma once

#include "frame/host_api.h"

namespace kalders {

IDL_VPTR ZIPLIST(int argc, IDL_VPTR *argv, char *argk);
void ZIPCOMPRESS(int argc, IDL_VPTR *argv, char *argk);
void ZIPEXTRACT(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders
