// Name-space sets.
#include <morvu/nsproxy.h>
#include <morvu/utsname.h>
#include <morvu/pid.h>

// No mount name space until the root is mounted; no time name spaces.
constinit nsproxy init_nsproxy = {
    .count = {1},
    .uts_ns = &init_uts_ns,
    .ipc_ns = &init_ipc_ns,
    .mount_ns = nullptr,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = nullptr,
    .time_ns = nullptr,
    .time_ns_for_children = nullptr,
    .cgroup_ns = &initial_cgroup_ns,
};
