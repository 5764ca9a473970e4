// Control groups and BPF: each cgroup's BPF state, the calls the core makes
// on it, the locked attach, detach and query operations, and the socket
// binding that holds a cgroup and its BPF state for a socket's life.
#pragma once
#include <morvu/types.h>
#include <morvu/uaccess.h>
#include <morvu/atomic.h>
#include <morvu/list.h>
#include <morvu/workqueue_types.h>

struct cgroup;
struct cgroup_controller_state;
struct cgroup_subsys;
struct bpf_prog;
struct bpf_attach_link;
struct bpf_cmd_attr;
struct dentry;
struct bpf_effective_prog_array;

constexpr unsigned CGROUP_BPF_ATTACH_TYPES = 38;
constexpr unsigned CGROUP_BPF_MAX_PROGS = 64;
constexpr u32 BPF_F_ALLOW_OVERRIDE = 1;
constexpr u32 BPF_F_ALLOW_MULTI = 2;
constexpr u32 BPF_F_REPLACE = 4;
constexpr u32 BPF_F_QUERY_EFFECTIVE = 1;

// The BPF part of every cgroup: per attach type the attached entries, the
// mode they were attached with and the array the hooks run. Changed under
// cgroup_tree_mutex; effective[] is read by the hooks under RCU. ready is
// set once the state is set up (hierarchy roots other than the default
// one never are).
struct cgroup_bpf_state {
    bpf_effective_prog_array *effective[CGROUP_BPF_ATTACH_TYPES];
    list_head progs[CGROUP_BPF_ATTACH_TYPES];
    u32 flags[CGROUP_BPF_ATTACH_TYPES];
    list_head storages;
    bpf_effective_prog_array *inactive;
    // Held by the cgroup while online, by every descendant and by every
    // bound socket; the release work runs when it reaches zero.
    atomic_t refcnt;
    work_item release_work;
    bool ready;
};

// One attachment: a program, or a link whose current program runs.
struct cgroup_bpf_link;
struct cgroup_bpf_entry {
    list_head node;
    bpf_prog *prog;
    cgroup_bpf_link *link;
    void *storage[2];
};

// Attachments anywhere; the hooks' callers test it first.
extern atomic_t cgroup_bpf_enabled_key;
inline bool cgroup_bpf_enabled() { return atomic_read(&cgroup_bpf_enabled_key) > 0; }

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

// Cgroup storage (cgroup_storage.cpp): one element per cgroup and attach
// type for each storage map a program uses. Storage types: 0 shared, 1
// per-processor.
constexpr unsigned CGROUP_STORAGE_TYPES = 2;
struct bpf_map;
struct cgroup_storage;
struct cgroup_storage_key {
    u64 cgroup_inode_id;
    u32 attach_type;
    u32 pad;
};
static_assert(sizeof(cgroup_storage_key) == 16);
bpf_map *bpf_cgroup_storage_map_of(const bpf_prog *prog, unsigned stype);
cgroup_storage *cgroup_storage_lookup(bpf_map *map, const cgroup_storage_key *key, bool locked);
cgroup_storage *bpf_cgroup_storage_new(bpf_prog *prog, unsigned stype);
void cgroup_storage_link(cgroup_storage *st, cgroup *cg, u32 type);
void cgroup_storage_unlink(cgroup_storage *st);
void bpf_cgroup_storage_release(cgroup_storage *st);
cgroup_storage *cgroup_storage_from_cg_node(list_head *node);
// The value a running program reaches: the shared buffer's data or this
// processor's part.
void *cgroup_storage_value_ptr(cgroup_storage *st, unsigned stype);

// Run hooks (cgroup_hooks.cpp). Callers test cgroup_bpf_enabled() first.
struct sock;
struct skbuff;
struct sockaddr;
struct sysctl_table_header;
struct sysctl_entry;

// The records the hooks build for their programs.
struct cgroup_dev_ctx {
    u32 access_type; // access mask << 16 | device type
    u32 major;
    u32 minor;
};
static_assert(sizeof(cgroup_dev_ctx) == 12);

struct sysctl_hook_ctx {
    sysctl_table_header *head;
    const sysctl_entry *table;
    char *cur_val;
    size_t cur_len;
    char *new_val;
    size_t new_len;
    int new_updated;
    s32 write;
    loff_t *ppos;
    u64 tmp_reg;
};

struct sockopt_hook_ctx {
    sock *sk;
    u8 *optval;
    u8 *optval_end;
    s32 level;
    s32 optname;
    s32 optlen;
    s32 retval;
};

struct sock_addr_hook_ctx {
    sock *sk;
    sockaddr *uaddr;
    u64 tmp_reg;
    void *t_ctx;
};

// The nesting slots of this processor that bpf_get_local_storage searches.
constexpr unsigned CGROUP_STORAGE_NEST_MAX = 8;
struct task_struct;
struct cgroup_storage_nest_slot {
    task_struct *task;
    cgroup_storage *storage[CGROUP_STORAGE_TYPES];
};
extern cgroup_storage_nest_slot cgroup_storage_nest_table[CGROUP_STORAGE_NEST_MAX];

// Allowed: 1; what every run of an array starts from.
u32 cgroup_bpf_run_array(const bpf_effective_prog_array *array, const void *ctx, u32 *flags);
[[nodiscard]] int __cgroup_bpf_run_filter_skb(sock *sk, skbuff *skb, u32 type);
[[nodiscard]] int __cgroup_bpf_run_filter_sk(sock *sk, u32 type);
[[nodiscard]] int __cgroup_bpf_run_filter_sock_addr(sock *sk, sockaddr *uaddr, u32 type, void *t_ctx);
[[nodiscard]] int __cgroup_bpf_run_filter_sock_ops(sock *sk, void *sock_ops, u32 type);
[[nodiscard]] int cgroup_bpf_run_device_filter(short dev_type, u32 major, u32 minor, short access, u32 type);
[[nodiscard]] int cgroup_bpf_run_sysctl_filter(sysctl_table_header *head, const sysctl_entry *table, int write,
                                               char **buf, size_t *pcount, loff_t *ppos, u32 type);
[[nodiscard]] int cgroup_bpf_run_setsockopt_filter(sock *sk, int *level, int *optname, char __user *optval,
                                                   int *optlen, char **kernel_optval);
[[nodiscard]] int cgroup_bpf_run_getsockopt_filter(sock *sk, int level, int optname, char __user *optval,
                                                   int __user *optlen, int max_optlen, int retval);
[[nodiscard]] int cgroup_bpf_run_getsockopt_kernel_filter(sock *sk, int level, int optname, void *optval,
                                                          int *optlen, int retval);
constexpr u32 BPF_CGROUP_INET_INGRESS = 0, BPF_CGROUP_INET_EGRESS = 1, BPF_CGROUP_INET_SOCK_CREATE = 2,
              BPF_CGROUP_DEVICE = 6, BPF_CGROUP_INET4_BIND = 8, BPF_CGROUP_INET6_BIND = 9,
              BPF_CGROUP_INET4_POST_BIND = 12, BPF_CGROUP_INET6_POST_BIND = 13,
              BPF_CGROUP_INET4_CONNECT = 10, BPF_CGROUP_INET6_CONNECT = 11, BPF_CGROUP_UDP4_SENDMSG = 14,
              BPF_CGROUP_UDP6_SENDMSG = 15, BPF_CGROUP_SYSCTL = 18, BPF_CGROUP_GETSOCKOPT = 21,
              BPF_CGROUP_SETSOCKOPT = 22, BPF_CGROUP_INET_SOCK_RELEASE = 34;

// The sysctl helpers' bodies, for the helper records and their tests.
int sysctl_value_copy(char *dst, size_t dst_len, const char *src, size_t src_len);
int bpf_sysctl_get_name(sysctl_hook_ctx *ctx, char *buf, size_t size, u64 flags);
int bpf_sysctl_get_current_value(sysctl_hook_ctx *ctx, char *buf, size_t size);
int bpf_sysctl_get_new_value(sysctl_hook_ctx *ctx, char *buf, size_t size);
int bpf_sysctl_set_new_value(sysctl_hook_ctx *ctx, const char *buf, size_t size);
struct bpf_helper_proto;
extern const bpf_helper_proto bpf_get_local_storage_proto;
