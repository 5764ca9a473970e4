// Stand-in for the entropy pool's interrupt input: the pool does not exist
// yet, so interrupt timings are not kept.
#include <morvu/random.h>

void add_interrupt_randomness(int) {}
