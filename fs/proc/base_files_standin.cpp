// Stand-in for the owner of what the process files show of control groups.
#include "pid_dir.h"
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/mm_types.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/uio.h>

// Control groups: no hierarchy, so no membership lines.
int cgroup_membership_show(seq_file *, pid_namespace *, pid_object *, task_struct *) { return 0; }
