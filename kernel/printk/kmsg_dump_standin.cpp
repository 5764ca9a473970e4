// The syslog reader position and the dumper list until the readers exist:
// nobody has read the log, and no dumper is registered.
#include <morvu/kmsg_dump.h>

constinit u64 syslog_next_seq = 0;

void kmsg_dumpers_run(kmsg_dump_reason)
{
}
