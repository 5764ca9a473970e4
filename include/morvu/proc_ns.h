// The operation records of the name-space kinds, one per kind, each defined
// by the kind's owner; /proc/PID/ns lists them and the name-space files
// point at them.
#pragma once
#include <morvu/mount.h>

extern const ns_kind_ops net_ns_file_ops;
extern const ns_kind_ops uts_ns_proc_ops;
extern const ns_kind_ops ipc_ns_proc_ops;
extern const ns_kind_ops pid_ns_proc_ops;
extern const ns_kind_ops pid_ns_for_children_proc_ops;
extern const ns_kind_ops user_ns_proc_ops;
extern const ns_kind_ops cgroup_ns_proc_ops;
