// The compression family: not built yet. Registers an empty table so that it loads like a built family.
#include "frame/families.h"
#include "frame/registration.h"

namespace kalders {

int InitCompressionFamily() { return RegisterFamily({nullptr, 0}, NoExitWork); }

}  // namespace kalders
