// The eleven routine families, each with one initialiser: 1 on success, 0 on failure (IDL_Load then
// prints the family's message and goes on).
#pragma once

namespace kalders {

int InitSocketFamily();
int InitSharedMemoryFamily();
int InitSoundFamily();
int InitCompressionFamily();
int InitDecimationFamily();  // MESH_THIN
int InitSlabFamily();
int InitTwainFamily();
int InitExtProcFamily();
int InitVfwFamily();
int InitZipFamily();
int InitArrayUtilsFamily();

}  // namespace kalders
