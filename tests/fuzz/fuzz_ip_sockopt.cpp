// Level-0 socket options with any name, length (0 to 300) and bytes, on
// datagram, raw and stream sockets, each followed by a read-back with any
// buffer length: every result is 0 or a listed error, a read never writes
// past its buffer or reports more than it was given, and the socket holds
// nothing extra afterwards.
#include <cstdlib>
#include "fuzz_fib.h"
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>

static bool listed(int err)
{
    switch (err) {
    case 0: case -EINVAL: case -ENOPROTOOPT: case -EFAULT: case -EPERM: case -EADDRNOTAVAIL:
    case -EADDRINUSE: case -ENOBUFS: case -ENOMEM: case -EOPNOTSUPP: case -EPROTO: case -ENOTCONN:
    case -ENODEV: // a group join with no interface for the group
    case -EMSGSIZE: // an IPsec policy option of length 0 or above 4096
        return true;
    default:
        return false;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The namespace core, a few registered devices for the interface
    // options to find, and the forwarding tables that finding a device by
    // address and the timestamp option's address check read.
    fuzz_fib::start();
    static bool registered;
    if (!registered) {
        registered = true;
        if (register_pernet_subsys(&ipv4_mib_ops))
            abort();
        // Joining a group without an interface routes to the group address.
        if (!ipv4_dst_ops.kmem_cachep) {
            kmem_cache *c = kmem_cache_create("ip_dst_cache", sizeof(ipv4_route), 0, 0, nullptr);
            if (!c)
                abort();
            ipv4_dst_ops.kmem_cachep = c;
        }
    }
    if (size < 5)
        return 0;
    static proto prot = [] {
        proto p{};
        p.obj_size = sizeof(inet_sock);
        return p;
    }();
    sock *sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
    sock_init_data(nullptr, sk);
    static const u16 types[] = {DGRAM_SOCKET_TYPE, RAW_SOCKET_TYPE, STREAM_SOCKET_TYPE};
    sk->sk_type = types[data[0] % 3];
    sk->skc_num = data[0] & 0x80 ? 255 : 1;

    const int name = data[1] % 64;
    const unsigned int optlen = ((unsigned int)data[2] | (unsigned int)(data[3] & 1) << 8) % 301;
    static uint8_t val[301];
    const size_t have = size - 5 < sizeof val ? size - 5 : sizeof val;
    memset(val, 0, sizeof val);
    memcpy(val, data + 5, have);

    int err = ip_setsockopt(sk, SOL_IP_LEVEL, name, sockopt_kernel(val), optlen);
    if (!listed(err))
        abort();

    // The read-back: a buffer of the length asked, guarded on both sides.
    static uint8_t out[64 + 16];
    memset(out, 0xa5, sizeof out);
    int len = data[4] % 64;
    const int asked = len;
    err = ip_getsockopt(sk, SOL_IP_LEVEL, name, reinterpret_cast<char *>(out + 8), &len);
    if (!listed(err))
        abort();
    for (int i = 0; i < 8; i++)
        if (out[i] != 0xa5)
            abort();
    if (!err) {
        if (len < 0 || len > asked)
            abort();
        for (size_t i = 8 + (size_t)asked; i < sizeof out; i++)
            if (out[i] != 0xa5)
                abort();
    }

    // Leave the router-alert chain, whose entry holds the socket.
    if (sk->sk_type == RAW_SOCKET_TYPE && sk->skc_num != 255) {
        int off = 0;
        (void)ip_setsockopt(sk, SOL_IP_LEVEL, IP_ROUTER_ALERT, sockopt_kernel(&off), sizeof(off));
        rcu_barrier();
    }
    skb_queue_purge(&sk->sk_error_queue);
    // Options that were set are the socket's, freed with it by the family
    // code, which this target does not run; replaced ones go after a
    // grace period.
    kfree(inet_sk(sk)->inet_opt);
    inet_sk(sk)->inet_opt = nullptr;
    rcu_barrier();
    if (ipv4_net(&init_net)->ra_chain)
        abort();
    if (refcount_read(&sk->sk_refcnt) != 1)
        abort();
    sock_put(sk);
    return 0;
}
