// Until the collector exists no pass reclaims anything: a writer that
// finds too few free blocks gets -ENOSPC.
#include "nodelist.h"
#include <morvu/errno.h>

int jffs2_garbage_collect_pass(jffs2_mount_info *)
{
    return -ENOSPC;
}
