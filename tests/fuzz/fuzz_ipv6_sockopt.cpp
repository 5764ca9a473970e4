// Level-41 socket options with any name, length (0 to 300) and bytes, on
// datagram and raw IPv6 sockets, each followed by a read-back with any
// buffer length: every result is 0 or a listed error, a read never writes
// past its buffer or reports more than it was given, the values stay in
// their ranges and the socket holds nothing extra afterwards.
#include <cstdlib>
#include "fuzz_fib.h"
#include "seam_ip6_route_output.h"
#include "seam_keys.h"
#include <net/ipv6_sock.h>
#include <net/ipv6_flowlabel.h>
#include <net/rawv6.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/netns_ipv6.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <asm/current.h>

static bool listed(int err)
{
    switch (err) {
    case 0: case -EINVAL: case -ENOPROTOOPT: case -EFAULT: case -EPERM: case -EADDRNOTAVAIL:
    case -ENOBUFS: case -ENOMEM: case -ENOTCONN: case -ENODEV:
    // The flow-label manager: no such label, none to share, already there.
    case -ESRCH: case -ENOENT: case -EEXIST:
    case -EMSGSIZE: // an IPsec policy option of length 0 or above 4096
        return true;
    default:
        return false;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The namespace core with a few registered devices for the interface
    // options to find.
    fuzz_fib::start();
    // A flow label asked for without one draws random labels until one is
    // not 0: the host's draws must vary. Labels shared by process need the
    // caller's thread group.
    seam_key_random = true;
    static signal_group group;
    task_struct *self = get_current();
    if (!self->signal) {
        group.pids[PIDTYPE_TGID] = self->thread_pid;
        self->signal = &group;
    }
    static bool registered;
    if (!registered) {
        registered = true;
        if (register_pernet_subsys(&ipv6_net_ops))
            abort();
        // No IPv6 route table exists here: a join without an interface
        // finds no device.
        seam_ip6_route_output_hook = [](net_namespace *, const sock *, ipv6_flow_key *, int) -> dst * {
            return nullptr;
        };
    }
    if (size < 5)
        return 0;
    static proto prot = [] {
        proto p{};
        p.obj_size = sizeof(raw6_socket);
        return p;
    }();
    sock *sk = sk_alloc(&init_net, 10, GFP_KERNEL, &prot, 1);
    sock_init_data(nullptr, sk);
    static const u16 types[] = {DGRAM_SOCKET_TYPE, RAW_SOCKET_TYPE, STREAM_SOCKET_TYPE};
    sk->sk_type = types[data[0] % 3];
    sk->skc_num = data[0] & 0x80 ? 7 : 0;
    inet_sk(sk)->pinet6 = inet6_sk_slot(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    np->hop_limit = -1;
    np->mcast_hops = 1;
    np->pmtudisc = IPV6_PMTUDISC_WANT;

    const int name = data[1] % 90;
    const unsigned int optlen = ((unsigned int)data[2] | (unsigned int)(data[3] & 1) << 8) % 301;
    static uint8_t val[301];
    const size_t have = size - 5 < sizeof val ? size - 5 : sizeof val;
    memset(val, 0, sizeof val);
    memcpy(val, data + 5, have);

    int err = ipv6_setsockopt(sk, SOL_IPV6_LEVEL, name, sockopt_kernel(val), optlen);
    if (!listed(err))
        abort();
    if (np->hop_limit < -1 || np->hop_limit > 255 || np->mcast_hops < 0 || np->mcast_hops > 255 ||
        np->pmtudisc > IPV6_PMTUDISC_OMIT || (np->frag_size && np->frag_size < (int)IPV6_MIN_MTU))
        abort();

    // The read-back: a buffer of the length asked, guarded on both sides.
    static uint8_t out[160 + 16];
    memset(out, 0xa5, sizeof out);
    int len = data[4] % 160;
    const int asked = len;
    err = ipv6_getsockopt(sk, SOL_IPV6_LEVEL, name, reinterpret_cast<char *>(out + 8), &len);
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
    skb_queue_purge(&sk->sk_error_queue);
    // What the socket's destruction does with its flow labels and sticky
    // headers.
    fl6_sock_drop_all(sk);
    if (ipv6_opt_set *opt = np->opt) {
        np->opt = nullptr;
        if (refcount_dec_and_test(&opt->refcnt))
            sock_kfree_s(sk, opt, opt->tot_len);
    }
    rcu_barrier();
    if (refcount_read(&sk->sk_refcnt) != 1)
        abort();
    sock_put(sk);
    return 0;
}
