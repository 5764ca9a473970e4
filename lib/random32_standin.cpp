// Stand-in for the network pseudo-random generator: only its noise word
// exists, which the tick stirs.
#include <morvu/random.h>

constinit u32 net_rand_noise = 0;
