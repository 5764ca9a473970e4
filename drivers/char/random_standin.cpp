// Stand-ins for the entropy pool's inputs: the pool does not exist yet, so
// the boot loader's seed and interrupt timings are not kept.
#include <morvu/of_fdt.h>
#include <morvu/random.h>

void add_bootloader_randomness(const void *, size_t) {}
void add_interrupt_randomness(int) {}
