// kswapd's start-up before reclaim exists: the swap read-ahead cluster is
// sized; no kswapd thread is started.
#include <morvu/init.h>
#include <morvu/swap.h>

static int kswapd_setup() { return page_cluster_setup(); }
device_startup_call(kswapd_setup);
