// Stand-in for connection-tracking entry destruction until the tracking
// layer exists. Nothing attaches a tracking entry to a buffer yet, so it is
// not reached.
#include <net/conntrack_standin.h>
#include <morvu/bug.h>

void nf_conntrack_destroy(nf_conntrack *) { WARN_ON_ONCE(1); }
