// Socket helpers: lookups by tuple with their argument rules on bound UDP
// sockets, the verifier holding a classifier to release what it looked
// up, the option helpers' values and effects, assignment of a socket to a
// packet, and the identification helpers.
#include <sys/mman.h>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "skb_test.h"
#include "../bpf/verifier_fixture.h"
#include "net_start.h"
#include <net/filter_sock.h>
#include <net/filter_sk_lookup.h>
#include <net/filter_progtypes.h>
#include <morvu/cred.h>
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/udp.h>
#include <net/xdp.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <morvu/bpf_prog.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>

// Calls the helpers directly on hand-built UDP sockets hashed into a test-owned table, and hands
// small programs to the verifier where the rule under test is a load-time one. Suite set-up
// registers the protocol and namespace state once. Each test then starts from empty slots, makes
// sockets through one fixture path, and leaves them for the fixture to free. Tear-down has a fixed
// order: unhash, pass the quiescent state, then free. Tests that lend a socket or device to a
// packet, or alter a socket's state or family, put it back before the shared clean-up sees it.
void seam_rcu_quiescent();

namespace {

constexpr u32 ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d);
}
constexpr u16 port(unsigned p) { return cpu_to_be16((u16)p); }

// One array backs both UDP hashes: entries 0 to 255 serve the first and 256 to 511 the second. The
// mask of 255 and the log of 8 set below must match this split.
udp_hash_slot slots[2 * 256];

// Laid out as the lookup reads it: two addresses, then two ports, all in network order. It comes
// to 4 + 4 + 2 + 2 = 12 bytes without padding, the length the lookup calls pass.
struct tuple4 {
    u32 saddr, daddr;
    u16 sport, dport;
};

class SockHelpers : public skb_env {
public:
    // The global table is saved after the protocol is registered, so what comes back at the end is
    // the state registration left behind.
    static void SetUpTestSuite()
    {
        net_host_start();
        sock_inuse_host_start();
        ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
        ASSERT_EQ(proto_register(&udp_prot, 0), 0);
        saved = udp_table;
    }
    // Undoes the set-up in reverse. The table goes back first, so the protocol is unregistered
    // while the table no longer points at the test's array.
    static void TearDownTestSuite()
    {
        udp_table = saved;
        proto_unregister(&udp_prot);
        unregister_pernet_subsys(&ipv4_mib_ops);
    }
    static inline struct udp_table saved;

    void SetUp() override
    {
        skb_env::SetUp();
        // Sockets of an earlier test are freed by now, so any list head left in the slots would
        // dangle.
        memset(slots, 0, sizeof slots);
        udp_table.hash = slots;
        udp_table.hash2 = slots + 256;
        udp_table.mask = 255;
        udp_table.log = 8;
        ipv4_net_state *st = ipv4_net(&init_net);
        st->ip_local_port_range[0] = 32768;
        st->ip_local_port_range[1] = 60999;
        st->sysctl_local_reserved_ports = nullptr;
    }
    // Unhashing every socket first means none is reachable from the table or from another socket's
    // chain by the time memory goes.
    void TearDown() override
    {
        for (udp_socket *u : socks) {
            sock *sk = &u->inet.sk;
            udp_lib_unhash(sk);
        }
        // Lookups hand these sockets out under RCU without a reference, so the quiescent state has
        // to fall between the last unhash and the first free.
        seam_rcu_quiescent();
        for (udp_socket *u : socks)
            free(u);
        socks.clear();
        if (dev)
            free_netdev(dev);
        dev = nullptr;
    }

    // Returns an unbound IPv4 UDP socket that the fixture owns and frees. calloc supplies the
    // values not set here, such as port 0, no bound device and uid 0, and later checks rely on
    // those zeros.
    sock *make()
    {
        auto *u = static_cast<udp_socket *>(calloc(1, sizeof(udp_socket)));
        socks.push_back(u);
        sock *sk = &u->inet.sk;
        sk->sk_net = &init_net;
        sk->sk_prot = &udp_prot;
        sk->sk_family = AF_INET;
        sk->sk_protocol = IPPROTO_UDP_PROTO;
        sk->sk_state = TCP_CLOSE_STATE;
        // -1 stands for no CPU recorded; the zero from calloc would name CPU 0.
        sk->sk_incoming_cpu = -1;
        sk->sk_sndbuf = sk->sk_rcvbuf = 200000;
        // All ones is the unlimited rate, so a later limit of 1000 has something to lower.
        sk->sk_pacing_rate = sk->sk_max_pacing_rate = ~0ul;
        refcount_set(&sk->sk_refcnt, 1);
        skb_queue_head_init(&sk->sk_receive_queue);
        skb_queue_head_init(&sk->sk_error_queue);
        udp_sock_init(sk);
        return sk;
    }
    sock *bound(u32 addr, unsigned p)
    {
        sock *sk = make();
        // The address is in place before the bind, so that the socket is hashed under the address
        // a lookup will ask for. Zero binds to any address.
        sk->skc_rcv_saddr = inet_sk(sk)->inet_saddr = addr;
        EXPECT_EQ(udp4_bind_port(sk, (unsigned short)p), 0);
        // The bind keeps the port number in host order; this field is the network-order copy.
        inet_sk(sk)->inet_sport = port(p);
        return sk;
    }

    std::vector<udp_socket *> socks;
    // Held here and not in the test, so a failed ASSERT that leaves the test early still gets the
    // device freed.
    net_device *dev = nullptr;
};

TEST_F(SockHelpers, lookups_follow_the_tuple_namespace_and_flag_rules)
{
    sock *sk = bound(ip4(127, 0, 0, 1), 5353);
    EXPECT_TRUE(sock_flag(sk, SOCK_RCU_FREE)) << "lookups hand it out without a reference";
    const unsigned refs = refcount_read(&sk->sk_refcnt);
    // Read as on an arriving packet: the source is the remote end, and the destination has to
    // match the bound address and port. The socket is not connected, so the source values play no
    // part in the match.
    const tuple4 t = {ip4(10, 0, 0, 2), ip4(127, 0, 0, 1), port(4000), port(5353)};
    const tuple4 other_port = {ip4(10, 0, 0, 2), ip4(127, 0, 0, 1), port(4000), port(5354)};
    // A length of 13 fits neither an IPv4 tuple (12) nor an IPv6 one (36). An all-ones namespace
    // means the caller's own. 0x80000000 is one past the largest signed 32-bit id, while 5 is in
    // range but names no namespace.
    struct {
        const char *name;
        const tuple4 *tuple;
        u32 len;
        u8 proto;
        u64 netns, flags;
        bool found;
    } const cases[] = {
        {"caller's namespace", &t, 12, IPPROTO_UDP, ~0ull, 0, true},
        {"tuple length 13", &t, 13, IPPROTO_UDP, ~0ull, 0, false},
        {"flags 1", &t, 12, IPPROTO_UDP, ~0ull, 1, false},
        {"namespace id 0x80000000", &t, 12, IPPROTO_UDP, 0x80000000ull, 0, false},
        {"unknown namespace id 5", &t, 12, IPPROTO_UDP, 5, 0, false},
        {"nobody on the port", &other_port, 12, IPPROTO_UDP, ~0ull, 0, false},
        {"no TCP socket", &t, 12, IPPROTO_TCP, ~0ull, 0, false},
    };
    for (const auto &c : cases) {
        sock *got = bpf_sk_lookup(&init_net, c.tuple, c.len, c.proto, c.netns, c.flags, 0, 0, true);
        EXPECT_EQ(got, c.found ? sk : nullptr) << c.name;
        if (got)
            bpf_sk_release(got);
    }
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs) << "no reference taken or dropped";

    // The packet form searches the namespace of the packet's device.
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    EXPECT_EQ(bpf_skb_sk_lookup(skb, &t, 12, IPPROTO_UDP, ~0ull, 0, true), nullptr) << "no device, no socket";
    // Lent without a reference or a destructor, so it is taken back before the packet is freed.
    skb->sk = sk;
    EXPECT_EQ(bpf_skb_sk_lookup(skb, &t, 12, IPPROTO_UDP, ~0ull, 0, true), sk) << "the socket's namespace";
    skb->sk = nullptr;
    kfree_skb(skb);
    // The conversions: every socket here is full; only a TCP one has the TCP view.
    EXPECT_EQ(bpf_sk_fullsock(sk), sk);
    EXPECT_EQ(bpf_tcp_sock(sk), nullptr);
    EXPECT_EQ(bpf_get_listener_sock(sk), nullptr);
    // State 6 is time-wait, whose sockets are not full ones. The state is put back because
    // tear-down still has to unhash this socket as a normal one.
    sk->sk_state = 6;
    EXPECT_EQ(bpf_sk_fullsock(sk), nullptr) << "time-wait";
    sk->sk_state = TCP_CLOSE_STATE;
}

TEST_F(SockHelpers, a_classifier_must_release_what_it_looked_up)
{
    using namespace vtest;
    // Builds a lookup on a zeroed 12-byte tuple at r10-16: one 8-byte store and one 4-byte store
    // initialise every byte the helper may read. r1 keeps the context, r4 = -1 asks for the
    // caller's namespace and r5 = 0 is the flags. Call 85 is the lookup and 86 the release.
    auto program = [](bool release) {
        prog p = {
            op(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -16, 0),
            op(BPF_ST | BPF_MEM | BPF_W, 10, 0, -8, 0),
            mov64r(2, 10),
            alu64i(BPF_ADD, 2, -16),
            mov64i(3, 12),
            mov64i(4, -1),
            mov64i(5, 0),
            op(BPF_JMP | BPF_CALL, 0, 0, 0, 85),
        };
        if (release) {
            // Jumps over the next two instructions when the lookup gave null, so the release is
            // reached only with a socket. On the null path there is no reference to give back.
            p.push_back(jmpi(BPF_JEQ, 0, 0, 2));
            p.push_back(mov64r(1, 0));
            p.push_back(op(BPF_JMP | BPF_CALL, 0, 0, 0, 86));
        }
        p.push_back(mov64i(0, 0));
        p.push_back(exit_());
        return p;
    };
    const vresult kept = verify(program(false), true, 1, BPF_PROG_TYPE_SCHED_CLS);
    EXPECT_EQ(kept.err, -EINVAL);
    EXPECT_NE(kept.log.find("Unreleased reference"), std::string::npos) << kept.log;
    const vresult released = verify(program(true), true, 1, BPF_PROG_TYPE_SCHED_CLS);
    EXPECT_EQ(released.err, 0) << released.log;
    // Releasing a socket that may be null is refused.
    prog unchecked = program(true);
    // Eight instructions precede the null test, so it sits at index 8. With it gone, r1 may hold
    // null at the release call.
    unchecked.erase(unchecked.begin() + 8);
    const vresult maybe_null = verify(unchecked, true, 1, BPF_PROG_TYPE_SCHED_CLS);
    EXPECT_EQ(maybe_null.err, -EACCES) << maybe_null.log;
}

TEST_F(SockHelpers, option_helpers_check_values_and_change_the_socket)
{
    sock *sk = make();
    // Passes the int by address with its length of 4, as a program would. Option values that are
    // not a 4-byte int call the helper directly instead.
    auto set = [&](int level, int name, int v) { return bpf_sock_setsockopt(sk, level, name, &v, 4); };
    // Level 0 is IP, 1 the socket itself, 6 TCP and 41 IPv6. The TCP and IPv6 rows are refused on
    // this IPv4 UDP socket, and a TOS has to fit one byte, with -1 as the one negative value
    // accepted further down.
    struct {
        const char *name;
        int level, opt, value;
        long err;
    } const refused[] = {
        {"TCP_NODELAY", 6, 1, 1, -EINVAL},
        {"TCP_KEEPCNT 128", 6, 6, 128, -EINVAL},
        {"IP_TOS 256", 0, 1, 256, -EINVAL},
        {"IP_TOS -2", 0, 1, -2, -EINVAL},
        {"IPV6_TCLASS on IPv4", 41, 67, 1, -EINVAL},
        {"SO_REUSEADDR", 1, 2, 1, -EINVAL},
    };
    const int sndbuf = sk->sk_sndbuf, mark = (int)sk->sk_mark;
    for (const auto &c : refused) {
        EXPECT_EQ(set(c.level, c.opt, c.value), c.err) << c.name;
    }
    EXPECT_EQ(sk->sk_sndbuf, sndbuf);
    EXPECT_EQ((int)sk->sk_mark, mark);
    int eight = 8;
    EXPECT_EQ(bpf_sock_setsockopt(sk, 1, 7, &eight, 2), -EINVAL) << "a value of 2 bytes";

    // Option 7 is the send buffer. The request of 2^30 is first cut to the system maximum and then
    // doubled.
    EXPECT_EQ(set(1, 7, 1 << 30), 0);
    EXPECT_EQ(sk->sk_sndbuf, 2 * sysctl_wmem_max) << "clamped, doubled";
    EXPECT_TRUE(sk->sk_userlocks & SOCK_SNDBUF_LOCK);
    // Option 8 is the receive buffer. 10 doubled is still far below the minimum, so the minimum is
    // stored.
    EXPECT_EQ(set(1, 8, 10), 0);
    EXPECT_EQ(sk->sk_rcvbuf, SOCK_MIN_RCVBUF);
    // Option 16 is the receive low-water mark: a negative value becomes the largest int, and 0
    // becomes 1.
    EXPECT_EQ(set(1, 16, -5), 0);
    EXPECT_EQ(sk->sk_rcvlowat, 0x7FFFFFFF);
    EXPECT_EQ(set(1, 16, 0), 0);
    EXPECT_EQ(sk->sk_rcvlowat, 1);
    EXPECT_EQ(set(1, 36, 77), 0);
    EXPECT_EQ(sk->sk_mark, 77u);
    EXPECT_EQ(set(1, 12, 5), 0);
    EXPECT_EQ(sk->sk_priority, 5u);
    EXPECT_EQ(set(1, 9, 1), 0);
    EXPECT_TRUE(sock_flag(sk, SOCK_KEEPOPEN));
    // Option 47 is the pacing limit. Lowering the maximum pulls the current rate down with it.
    EXPECT_EQ(set(1, 47, 1000), 0);
    EXPECT_EQ(sk->sk_max_pacing_rate, 1000ul);
    EXPECT_EQ(sk->sk_pacing_rate, 1000ul);
    // The int -1 has to widen to all 64 bits; stopping at 0xffffffff would turn unlimited into a
    // finite rate.
    EXPECT_EQ(set(1, 47, -1), 0);
    EXPECT_EQ(sk->sk_max_pacing_rate, ~0ul) << "all ones is unlimited";

    // A device name of any length: the first 15 bytes name it.
    const std::string unknown(40, 'x');
    // The error is about a missing device and not about the length, so the 40-byte name got as far
    // as the device search.
    EXPECT_EQ(bpf_sock_setsockopt(sk, 1, 25, unknown.data(), (int)unknown.size()), -ENODEV);
    // Written straight into the field, as no device with index 3 is needed to show the unbinding.
    sk->sk_bound_dev_if = 3;
    EXPECT_EQ(bpf_sock_setsockopt(sk, 1, 25, "", 0), 0);
    EXPECT_EQ(sk->sk_bound_dev_if, 0) << "an empty name unbinds";

    EXPECT_EQ(set(0, 1, 0x28), 0);
    int got = -1;
    EXPECT_EQ(bpf_sock_getsockopt(sk, 0, 1, &got, 4), 0);
    EXPECT_EQ(got, 0x28);
    EXPECT_EQ(set(0, 1, -1), 0);
    EXPECT_EQ(bpf_sock_getsockopt(sk, 0, 1, &got, 4), 0);
    EXPECT_EQ(got, 0) << "-1 is the default";
    char buf[16];
    // A non-zero fill, so the zeroing by the refused read shows.
    memset(buf, 0x5a, sizeof buf);
    EXPECT_EQ(bpf_sock_getsockopt(sk, 6, 13, buf, sizeof buf), -EINVAL);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0')) << "a refused read zeroes the buffer";

    sk->sk_state = 12;
    EXPECT_EQ(set(1, 12, 6), -EINVAL) << "a request socket is no full socket";
    sk->sk_state = TCP_CLOSE_STATE;
}

// The refusals are peeled off one at a time: each step removes the cause of the previous error, so
// the next check in the helper's order comes to the surface.
TEST_F(SockHelpers, assignment_and_identification)
{
    sock *sk = make();
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    EXPECT_EQ(bpf_sk_assign_skb(skb, nullptr, 0, true), -EINVAL);
    EXPECT_EQ(bpf_sk_assign_skb(skb, sk, 1, true), -EINVAL) << "flags";
    EXPECT_EQ(bpf_sk_assign_skb(skb, sk, 0, false), -EOPNOTSUPP) << "on egress";
    EXPECT_EQ(bpf_sk_assign_skb(skb, sk, 0, true), -ENETUNREACH) << "no device to compare namespaces";
    dev = alloc_netdev(0, "t%d", 0, [](net_device *) {});
    dev->nd_net = &init_net;
    skb->dev = dev;
    sk->sk_reuseport = 1;
    EXPECT_EQ(bpf_sk_assign_skb(skb, sk, 0, true), -ESOCKTNOSUPPORT);
    sk->sk_reuseport = 0;
    // A count of zero means the socket is already being destroyed, so no new reference may be
    // taken. It returns to 1 before the assignment that succeeds.
    refcount_set(&sk->sk_refcnt, 0);
    EXPECT_EQ(bpf_sk_assign_skb(skb, sk, 0, true), -ENOENT) << "a counted socket on its way out";
    refcount_set(&sk->sk_refcnt, 1);
    EXPECT_EQ(skb->sk, nullptr) << "refusals leave the packet alone";
    ASSERT_EQ(bpf_sk_assign_skb(skb, sk, 0, true), 0);
    EXPECT_EQ(skb->sk, sk);
    EXPECT_EQ(skb->destructor, sock_pfree);
    // One reference is the test's own and one the packet's, which the destructor gives back when
    // the packet is orphaned.
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u);
    skb_orphan(skb);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u) << "the packet's reference goes with it";

    EXPECT_EQ(bpf_get_socket_cookie_skb(skb), 0u) << "no socket";
    EXPECT_EQ(bpf_get_socket_uid(skb), (u32)overflowuid);
    // Borrowed again without a reference, only to give the packet an owner for the identification
    // helpers.
    skb->sk = sk;
    const u64 cookie = bpf_get_socket_cookie_skb(skb);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(bpf_get_socket_cookie_sk(sk), cookie) << "kept once made";
    EXPECT_EQ(bpf_get_socket_uid(skb), 0u);
    skb->sk = nullptr;
    EXPECT_EQ(bpf_get_netns_cookie_sk(nullptr), net_namespace_cookie(&init_net));
    // The device belongs to the fixture, which frees it after the packet is gone.
    skb->dev = nullptr;
    kfree_skb(skb);
}

TEST_F(SockHelpers, bind_from_a_connect_program)
{
    sock *sk = make();
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = port(7001);
    sockaddr_in6 a6 = {};
    a6.sin6_family = 10;
    sockaddr_in other_family = a;
    other_family.sin_family = 1;
    // 1 byte cannot hold the family, an IPv4 address needs all 16 bytes, and 24 bytes are the
    // least for IPv6. At 24 the length passes, so that row fails on the family instead.
    struct {
        const char *name;
        const void *addr;
        int len;
        long err;
    } const refused[] = {
        {"length 1", &a, 1, -EINVAL},
        {"IPv4 in 15 bytes", &a, 15, -EINVAL},
        {"IPv6 in 23 bytes", &a6, 23, -EINVAL},
        {"IPv6 address on an IPv4 socket", &a6, 24, -EAFNOSUPPORT},
        {"family 1", &other_family, 16, -EAFNOSUPPORT},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(bpf_sock_addr_bind(sk, static_cast<const sockaddr *>(c.addr), c.len), c.err) << c.name;
        EXPECT_EQ(sk->skc_num, 0) << c.name;
    }
    ASSERT_EQ(bpf_sock_addr_bind(sk, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(sk->skc_num, 7001);
    EXPECT_EQ(inet_sk(sk)->inet_sport, port(7001));
    EXPECT_TRUE(sk->sk_userlocks & SOCK_BINDPORT_LOCK);
    EXPECT_EQ(bpf_sock_addr_bind(sk, reinterpret_cast<const sockaddr *>(&a), sizeof a), -EINVAL) << "bound already";
    sock *second = make();
    // Same port, same any-address and no reuse option on either socket, so the second bind
    // collides.
    EXPECT_EQ(bpf_sock_addr_bind(second, reinterpret_cast<const sockaddr *>(&a), sizeof a), -EADDRINUSE);
    EXPECT_EQ(second->skc_num, 0);
    // Port 0 binds the address alone; connect picks the port later.
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    ASSERT_EQ(bpf_sock_addr_bind(second, reinterpret_cast<const sockaddr *>(&any), sizeof any), 0);
    EXPECT_EQ(second->skc_num, 0);
    EXPECT_FALSE(second->sk_userlocks & SOCK_BINDPORT_LOCK);
}

TEST_F(SockHelpers, socket_lookup_assignment_rules)
{
    sock *udp = bound(0, 7000);
    sock *other = bound(0, 7001);
    sock *unhashed = make();
    // Clearing the flag makes this socket look like one whose memory does not wait for a grace
    // period, which a lookup result must do.
    sock_valbool_flag(unhashed, SOCK_RCU_FREE, false);
    sk_lookup_kern ctx = {};
    ctx.family = AF_INET;
    ctx.protocol = IPPROTO_UDP;
    sk_lookup_kern udp6 = ctx;
    udp6.protocol = 6;
    sk_lookup_kern fam6 = ctx;
    fam6.family = 10;
    // Flag 1 replaces an earlier choice and 2 skips the reuseport group, so 4 is the first unknown
    // bit. Each row has one fault, and the context must come back with no socket selected.
    struct {
        const char *name;
        sk_lookup_kern *ctx;
        sock *sk;
        u64 flags;
        long err;
    } const refused[] = {
        {"flag 4", &ctx, udp, 4, -EINVAL},
        {"not freed after a grace period", &ctx, unhashed, 0, -ESOCKTNOSUPPORT},
        {"another protocol", &udp6, udp, 0, -EPROTOTYPE},
        {"an IPv4 socket for an IPv6 lookup", &fam6, udp, 0, -EAFNOSUPPORT},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(bpf_sk_lookup_assign(c.ctx, c.sk, c.flags), c.err) << c.name;
        EXPECT_EQ(c.ctx->selected_sk, nullptr) << c.name;
    }
    ASSERT_EQ(bpf_sk_lookup_assign(&ctx, udp, 2), 0);
    EXPECT_EQ(ctx.selected_sk, udp);
    EXPECT_TRUE(ctx.no_reuseport);
    // Without the replace flag the first choice stands. With it, the reuseport setting follows the
    // new call's flags and not the old ones.
    EXPECT_EQ(bpf_sk_lookup_assign(&ctx, other, 0), -EEXIST);
    EXPECT_EQ(ctx.selected_sk, udp);
    ASSERT_EQ(bpf_sk_lookup_assign(&ctx, other, 1), 0) << "replace";
    EXPECT_EQ(ctx.selected_sk, other);
    EXPECT_FALSE(ctx.no_reuseport);
    ASSERT_EQ(bpf_sk_lookup_assign(&ctx, nullptr, 1), 0) << "null clears the choice";
    EXPECT_EQ(ctx.selected_sk, nullptr);
    // A dual-stack IPv6 socket may take an IPv4 lookup.
    udp->sk_family = 10;
    EXPECT_EQ(bpf_sk_lookup_assign(&ctx, udp, 0), 0);
    // Cleared by hand so the next refusal comes from the family rule and not from a choice already
    // made.
    ctx.selected_sk = nullptr;
    udp->sk_ipv6only = 1;
    EXPECT_EQ(bpf_sk_lookup_assign(&ctx, udp, 0), -EAFNOSUPPORT);
    // Both fields go back, as tear-down unhashes this socket as the IPv4 one it was bound as.
    udp->sk_ipv6only = 0;
    udp->sk_family = AF_INET;
}

} // namespace
