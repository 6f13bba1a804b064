// Not built yet: SLAB joins this table.
#include "slab/slab_table.h"
namespace kalders {
RoutineTable SlabProcedures() { return {nullptr, 0}; }
}  // namespace kalders
