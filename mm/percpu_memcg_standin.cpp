// Memory-cgroup accounting of per-CPU areas until the memory controller
// exists: accounting is inactive, so no area is charged and the accounted
// chunk lists stay empty.
#include "percpu_internal.h"

bool percpu_memcg_active() { return false; }
obj_cgroup *percpu_memcg_current() { return nullptr; }
int percpu_memcg_charge(obj_cgroup *, gfp_t, size_t) { return 0; }
void percpu_memcg_uncharge(obj_cgroup *, size_t) {}
void percpu_memcg_stat_mod(obj_cgroup *, long) {}
void percpu_memcg_put(obj_cgroup *) {}
