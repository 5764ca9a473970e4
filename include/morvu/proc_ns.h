// The operation records of the name-space kinds, one per kind, each defined
// by the kind's owner; /proc/PID/ns lists them and the name-space files
// point at them.
#pragma once
#include <morvu/mount.h>

extern const ns_operations net_ns_file_ops;
extern const ns_operations uts_ns_proc_ops;
extern const ns_operations ipc_ns_proc_ops;
extern const ns_operations pid_ns_proc_ops;
extern const ns_operations pid_ns_for_children_proc_ops;
extern const ns_operations user_ns_proc_ops;
extern const ns_operations cgroup_ns_proc_ops;
