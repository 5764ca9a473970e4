// Reclaim's count of swap-cache pages, with no swap area: its own object,
// so that programs defining the other swap seams themselves link.
#include "host_names.h"
#include <morvu/swapfile.h>

unsigned long swap_cache_total_pages() { return 0; }
