// Control groups and BPF: each cgroup's BPF state, the calls the core makes
// on it, the locked attach, detach and query operations, and the socket
// binding that holds a cgroup and its BPF state for a socket's life.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>

struct cgroup;
struct cgroup_controller_state;
struct cgroup_subsys;
struct bpf_prog;
struct bpf_attach_link;
struct bpf_cmd_attr;
struct dentry;

// The BPF part of every cgroup. Until the attach points exist it is only
// the reference count that descendants and bound sockets hold.
struct cgroup_bpf_state {
    atomic_t refcnt;
};

[[nodiscard]] int cgroup_bpf_inherit_parent(cgroup *cg);
void cgroup_bpf_go_offline(cgroup *cg);
void cgroup_bpf_get(cgroup *cg);
void cgroup_bpf_put(cgroup *cg);
[[nodiscard]] int cgroup_bpf_attach_locked(cgroup *cg, bpf_prog *prog, bpf_prog *replace_prog, bpf_attach_link *link,
                                           u32 type, u32 flags);
[[nodiscard]] int cgroup_bpf_detach_locked(cgroup *cg, bpf_prog *prog, bpf_attach_link *link, u32 type);
[[nodiscard]] int cgroup_bpf_query_locked(cgroup *cg, const bpf_cmd_attr *attr, bpf_cmd_attr *uattr);

// The core's entries: each takes cgroup_tree_mutex around the operation.
[[nodiscard]] int cgroup_bpf_attach_entry(cgroup *cg, bpf_prog *prog, bpf_prog *replace_prog, bpf_attach_link *link,
                                          u32 type, u32 flags);
[[nodiscard]] int cgroup_bpf_detach_entry(cgroup *cg, bpf_prog *prog, u32 type);
[[nodiscard]] int cgroup_bpf_query_entry(cgroup *cg, const bpf_cmd_attr *attr, bpf_cmd_attr *uattr);

// Descriptor lookups: referenced results or error pointers.
cgroup *cgroup_get_from_fd(int fd);
cgroup_controller_state *cgroup_from_open_file(dentry *d, cgroup_subsys *ss);

// A socket's cgroup word, big-endian: bytes 0-3 the class id, 4-5 the
// priority index, 7 the flags (data mode). Otherwise the low word (the
// whole word on a 64-bit host) holds the cgroup pointer.
struct socket_cgroup_binding {
    u64 val;
};
static_assert(sizeof(socket_cgroup_binding) == 8, "the socket's cgroup word is 64 bits");
constexpr u64 SOCKET_CGROUP_DATA_MODE = 0x01;
constexpr u64 SOCKET_CGROUP_NO_REF = 0x02;

extern bool cgroup_socket_matching_off;
void cgroup_socket_matching_disable();
void cgroup_socket_bind_current(socket_cgroup_binding *b);
void cgroup_socket_clone_ref(socket_cgroup_binding *b);
void cgroup_socket_release_ref(socket_cgroup_binding *b);
// The cgroup a binding reads as: the default root unless it holds one.
cgroup *socket_binding_cgroup(const socket_cgroup_binding *b);
