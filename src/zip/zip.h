// The ZIPFILE family: ZIPLIST lists an archive's entries, ZIPCOMPRESS adds files to an archive,
// ZIPEXTRACT extracts entries into a folder. Archives go through libzip (zip_platform.h); names
// and the archive's layout are handled by the host-free core (zip_core.h). Nothing is kept
// between calls.
#pragma once

#include "frame/host_api.h"

namespace kalders::zip {

// ZIPLIST's result when the archive cannot be listed or has no entries (otherwise the names).
enum ListResult : int { kListNothing = 0 };

IDL_VPTR ZIPLIST(int argc, IDL_VPTR *argv, char *argk);
void ZIPCOMPRESS(int argc, IDL_VPTR *argv, char *argk);
void ZIPEXTRACT(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders::zip
