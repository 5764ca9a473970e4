// The rdma controller's face for RDMA drivers: a device registers once and
// charges or uncharges one object of a kind at a time.
#pragma once
#include <morvu/list.h>

struct cgroup_controller_state;

constexpr int RDMACG_RESOURCE_HCA_HANDLE = 0;
constexpr int RDMACG_RESOURCE_HCA_OBJECT = 1;
constexpr int RDMACG_RESOURCE_MAX = 2;

struct rdma_cgroup_device {
    list_head dev_node;
    list_head rpools;
    const char *name;
};

struct rdma_cgroup_state;

void rdmacg_register_device(rdma_cgroup_device *device);
void rdmacg_unregister_device(rdma_cgroup_device *device);
[[nodiscard]] int rdmacg_try_charge(rdma_cgroup_state **rdmacg, rdma_cgroup_device *device, int kind);
void rdmacg_uncharge(rdma_cgroup_state *rdmacg, rdma_cgroup_device *device, int kind);

// The charge and the file texts of one state, for callers that hold a
// state of their own (the files and the charge above go through these).
[[nodiscard]] int rdmacg_try_charge_state(rdma_cgroup_state *cg, rdma_cgroup_device *device, int kind);
rdma_cgroup_state *rdmacg_of(cgroup_controller_state *css);
[[nodiscard]] int rdmacg_limits_write(rdma_cgroup_state *cg, char *text);
int rdmacg_print(rdma_cgroup_state *cg, bool limits, char *buf, unsigned long len);
