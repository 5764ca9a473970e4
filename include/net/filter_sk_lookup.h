// Socket-lookup programs: the record one lookup hands them, their run over
// a namespace's programs and the assignment helper's body.
#pragma once
#include <morvu/types.h>

struct sock;
struct net_namespace;
struct in6_addr;

struct sk_lookup_kern {
    u16 family;
    u16 protocol;
    __be16 sport;
    u16 dport; // host order
    __be32 v4_saddr;
    __be32 v4_daddr;
    const in6_addr *v6_saddr;
    const in6_addr *v6_daddr;
    sock *selected_sk;
    bool no_reuseport;
};

// socket_lookup_context, 64 bytes.
constexpr int SK_LOOKUP_CTX_SK = 0, SK_LOOKUP_CTX_FAMILY = 8, SK_LOOKUP_CTX_PROTOCOL = 12,
              SK_LOOKUP_CTX_REMOTE_IP4 = 16, SK_LOOKUP_CTX_REMOTE_IP6 = 20, SK_LOOKUP_CTX_REMOTE_PORT = 36,
              SK_LOOKUP_CTX_LOCAL_IP4 = 40, SK_LOOKUP_CTX_LOCAL_IP6 = 44, SK_LOOKUP_CTX_LOCAL_PORT = 60,
              SK_LOOKUP_CTX_SIZE = 64;

// Runs the namespace's programs in order: 1 with ctx->selected_sk the
// socket the last passing program chose, -1 when none chose and one
// dropped, 0 otherwise. Callers test bpf_sk_lookup_enabled first.
int bpf_sk_lookup_run(net_namespace *net, sk_lookup_kern *ctx);
long bpf_sk_lookup_assign(sk_lookup_kern *ctx, sock *sk, u64 flags);
