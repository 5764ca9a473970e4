// Stand-in until shared-memory pages go to swap: write-out keeps every page
// in memory, so no file holds a swap entry that swapoff must bring back.
#include <morvu/shmem_fs.h>

int shmem_swapoff_unuse(unsigned int, bool, unsigned long) { return 0; }
