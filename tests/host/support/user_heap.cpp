// In the big-endian build, buffers handed to the kernel as user memory
// must lie below its end of user space (0xc0000000). The emulator places
// large mappings anywhere in the 4 GB, above that end once a long run has
// used much of the space below it, so allocations stay on the program
// break, which starts just above the program.
#if defined(__powerpc__)
#include <malloc.h>

namespace {
[[gnu::constructor]] void heap_on_the_break() { mallopt(M_MMAP_MAX, 0); }
} // namespace
#endif
