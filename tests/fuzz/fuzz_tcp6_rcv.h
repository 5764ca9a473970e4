// Shared set-up of the TCP-over-IPv6 fuzz targets: the namespace state the
// receive and error paths count in, a device, a local route, and one
// socket of each kind (listener, established, request, time-wait) over
// the fake TCP core, with their reference counts to compare after a run.
#pragma once
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "../host/net/tcp_core_fake.h"
#include <net/tcp_ipv6.h>
#include <net/inet6_hashtables.h>
#include <net/tcp_settings.h>
#include <net/netns_ipv6.h>
#include <net/ip6_route.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/checksum.h>

namespace fuzz_tcp6 {

inline constexpr u8 LOCAL[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr u8 PEER[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

inline net_device dev;
inline ipv6_route local_rt;
inline proto prot;
inline tw_sock_ops twops;
inline tcp_sock lsk, esk;
inline tcp_request_sock rsk;
inline tcp_timewait_sock twsk;

inline void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    skb_caches_init();
    net_defaults_init();
    net_namespace_init();
    sock_inuse_layer_init();
    if (register_pernet_subsys(&ipv4_mib_ops) || register_pernet_subsys(&ipv6_net_ops) || tcp_settings_register())
        __builtin_trap();
    dev.nd_net = &init_net;
    dev.ifindex = 2;
    local_rt.dst.dev = &dev;
    local_rt.rt6i_flags = RTF_LOCAL;
    atomic_set(&local_rt.dst.__refcnt, 1 << 30);
    twops.twsk_unique = tcp_twsk_unique;
    prot.twsk_prot = &twops.base;
}

inline void init_common(sock *sk, u16 lport, u16 rport, u8 state)
{
    sk->sk_net = &init_net;
    sk->sk_family = AF_INET6;
    sk->sk_state = state;
    sk->sk_prot = &prot;
    sk->sk_incoming_cpu = -1;
    sk->skc_num = lport;
    sk->skc_dport = cpu_to_be16(rport);
    // The listener is bound to ::, the others connect LOCAL and PEER.
    if (state != TCP_LISTEN) {
        memcpy(sk->sk_v6_rcv_saddr, LOCAL, 16);
        memcpy(sk->sk_v6_daddr, PEER, 16);
    }
    refcount_set(&sk->sk_refcnt, 1);
}

// Fresh sockets each run: listener :80, established 80<->5000, request
// 80<->5001, time-wait 80<->5002; rx options and ownership from flags.
inline void make_socks(u8 flags)
{
    tcp_fake_reset();
    lsk = tcp_sock{};
    esk = tcp_sock{};
    rsk = tcp_request_sock{};
    twsk = tcp_timewait_sock{};
    init_common(&lsk.inet.sk, 80, 0, TCP_LISTEN);
    lsk.inet.pinet6 = &lsk.inet6;
    if (__inet_hash(&lsk.inet.sk, nullptr))
        __builtin_trap();
    init_common(&esk.inet.sk, 80, 5000, (flags & 1) ? TCP_ESTABLISHED : TCP_SYN_RECV);
    esk.inet.pinet6 = &esk.inet6;
    esk.inet6.rxopt = (flags & 2) ? 0x3 : 0;
    esk.inet.sk.sk_rcvbuf = 1 << 20;
    esk.inet.sk.sk_lock.owned = (flags & 4) ? 1 : 0;
    esk.min_hopcount = (flags & 8) ? 255 : 0;
    esk.rcv_nxt = 1000;
    skb_queue_head_init(&esk.inet.sk.sk_error_queue); // errors reach it with recverr
    esk.inet.sk.sk_error_report = [](sock *) {};
    tcp_fake_ehash_insert(&esk.inet.sk);
    init_common(&rsk.req_common, 80, 5001, TCP_NEW_SYN_RECV);
    rsk.req.rsk_listener = &lsk.inet.sk;
    tcp_fake_ehash_insert(&rsk.req_common);
    init_common(&twsk.tw_common, 80, 5002, TCP_TIME_WAIT);
    tcp_fake_ehash_insert(&twsk.tw_common);
    if (flags & 16)
        lsk.inet.sk.sk_state = TCP_CLOSE; // the request's listener went away
}

// References after a run: the tables' own, nothing taken and kept.
inline void check_refs()
{
    if (refcount_read(&lsk.inet.sk.sk_refcnt) != 1 || refcount_read(&esk.inet.sk.sk_refcnt) != 1)
        __builtin_trap();
    const unsigned int r = refcount_read(&rsk.req_common.sk_refcnt);
    // 1, or 0 once a closed listener's request was dropped.
    if (r > 1 || (r == 0 && tcp_fake().reqsk_drop_calls == 0))
        __builtin_trap();
    const unsigned int t = refcount_read(&twsk.tw_common.sk_refcnt);
    // 1 while in its chain, 0 once descheduled.
    if (t > 1 || (t == 0 && tcp_fake().tw_deschedule_puts == 0))
        __builtin_trap();
}

inline void release_socks()
{
    skb_queue_purge(&esk.inet.sk.sk_error_queue);
    if (esk.inet6.pktoptions) {
        kfree_skb(esk.inet6.pktoptions);
        esk.inet6.pktoptions = nullptr;
    }
}

} // namespace fuzz_tcp6
