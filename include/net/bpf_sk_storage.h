// Socket-local storage: BPF map values that hang off a socket, charged to
// its option memory, copied to accepted children when their map asks for
// it and freed with the socket.
#pragma once
#include <morvu/types.h>
#include <morvu/bpf_vchecks.h>

struct sock;
struct bpf_map;
struct bpf_map_operations;
struct netlink_attribute;
struct skbuff;

extern const bpf_map_operations sk_storage_map_ops;
extern const bpf_helper_proto bpf_sk_storage_get_proto;
extern const bpf_helper_proto bpf_sk_storage_delete_proto;
// The context-socket form for control-group socket programs.
extern const bpf_helper_proto bpf_sk_storage_get_cg_sock_proto;

// The helper bodies: a value pointer or null; 0 or a negative error.
void *bpf_sk_storage_get(bpf_map *map, sock *sk, const void *value, u64 flags);
long bpf_sk_storage_delete(bpf_map *map, sock *sk);

// Socket core hooks: on the final free, and when a listener's child is made.
void sk_storage_release_all(sock *sk);
[[nodiscard]] int sk_storage_clone_to(const sock *listener, sock *newsk);

// The maps a diagnostics request names; none means every value.
struct sk_storage_diag_set {
    u32 count;
    bpf_map *maps[];
};
// An error pointer or the set; the nested request attribute holds map
// descriptors (type 1, u32, attribute length exactly 8).
sk_storage_diag_set *bpf_sk_storage_diag_alloc(const netlink_attribute *nla_stgs);
void bpf_sk_storage_diag_free(sk_storage_diag_set *diag);
[[nodiscard]] int bpf_sk_storage_diag_put(sk_storage_diag_set *diag, sock *sk, skbuff *skb, int stg_type,
                                          unsigned int *res_diag_size);

// The iterator target over every value of one map.
int bpf_sk_storage_iter_init();
void bpf_sk_storage_iter_exit();
