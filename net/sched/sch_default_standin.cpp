// Stand-in for the queueing disciplines' default kind until traffic
// control exists: the initial default is reported and no kind can be
// chosen, since none is registered.
#include <net/sch_default.h>
#include <morvu/string.h>
#include <morvu/errno.h>

void qdisc_default_get(char *buf, size_t len)
{
    if (len)
        (void)strscpy(buf, "pfifo_fast", len); // truncation is what the caller asked for
}

int qdisc_default_set(const char *) { return -ENOENT; }
