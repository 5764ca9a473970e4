// Stand-in for the process-id services until process ids exist.
#include <morvu/pid_services_standin.h>

pid_object *find_vpid(int) { return nullptr; }
int pid_vnr(pid_object *) { return 0; }
task_struct *pid_task(pid_object *, int) { return nullptr; }
bool current_pgrp_is_orphaned() { return false; }
