// Stand-in for destination entries until the destination cache exists:
// only the reference drop. Nothing creates an entry yet, so the last
// reference has nothing to free.
#include <net/dst_standin.h>
#include <morvu/bug.h>

void dst_release(dst *d)
{
    if (d)
        WARN_ON(atomic_dec_return(&d->__refcnt) < 0);
}

constinit const u32 dst_default_metrics[17] = {};
