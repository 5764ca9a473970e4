// Stand-in for the entropy pool's boot-loader seeding: the pool does not
// exist yet, so the seed is not kept.
#include <morvu/of_fdt.h>

void add_bootloader_randomness(const void *, size_t) {}
