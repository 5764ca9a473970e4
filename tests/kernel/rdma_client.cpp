// A test-image RDMA driver stand-in: one device, "dev0", that the rdma
// controller's cases charge against.
#include <morvu/cgroup_rdma.h>

rdma_cgroup_device ktest_rdma_dev0 = {{nullptr, nullptr}, {nullptr, nullptr}, "dev0"};
