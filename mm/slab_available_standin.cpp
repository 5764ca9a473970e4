// Stand-in until the slab allocator reports its own readiness.
#include <morvu/types.h>

bool slab_is_available() { return false; }
