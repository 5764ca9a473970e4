// The MTD block translation on the host: no translation registers here, so
// a registration has no disk to show.
#include <morvu/mtd/blktrans.h>

void blktrans_add_pending_disks() {}
