// ICMP and raw sockets in the running kernel on "lo" with 127.0.0.1/8: an
// echo request handed to ICMP is answered and the reply queued on lo with
// the request's identifier, sequence and payload; a header-included raw
// send leaves on lo whole; and the cost of both in guest instructions.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/skbuff.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/uio.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/loopback.h>
#include <net/netfilter.h>
#include <net/raw.h>
#include <net/rtnetlink.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <uapi/in.h>
#include "ktest_ipv4.h"
#include "ktest_assert.h"
#include "ktest_threads.h"

namespace {

using ktest::ip4;

constexpr unsigned rounds = 32, batches = 5;

bool lo_ready()
{
    net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    int err = 0;
    if (!(lo->flags & IFF_UP))
        err = dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
    if (!err) {
        err = ktest::add_addr(lo, ip4(127, 0, 0, 1), 8);
        if (err == -EEXIST)
            err = 0;
    }
    rtnl_unlock();
    return !err;
}

u64 lo_packets()
{
    u64 packets, bytes;
    dev_lstats_read(init_net.loopback_dev, &packets, &bytes);
    return packets;
}

// An echo request from and to 127.0.0.1 as lo delivers it, its data at
// the ICMP header; with optlen (a multiple of 4) bytes of IP options,
// compiled into the control block as the receive path does.
skbuff *echo_request(unsigned payload, const u8 *opts = nullptr, unsigned optlen = 0)
{
    net_device *lo = init_net.loopback_dev;
    skbuff *skb = alloc_skb(128 + payload + optlen, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    const unsigned hlen = 20 + optlen;
    u8 *p = static_cast<u8 *>(skb_put(skb, hlen + 8 + payload));
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    *iph = {};
    iph->version_ihl = (u8)(0x40 | hlen / 4);
    iph->tot_len = cpu_to_be16((u16)(hlen + 8 + payload));
    iph->ttl = 64;
    iph->protocol = IPPROTO_ICMP;
    iph->saddr = iph->daddr = ip4(127, 0, 0, 1);
    if (optlen)
        memcpy(p + 20, opts, optlen);
    *IPCB(skb) = ipv4_skb_cb{};
    p += optlen;
    icmp_header *ih = reinterpret_cast<icmp_header *>(p + 20);
    *ih = {};
    ih->type = ICMP_ECHO;
    ih->un.echo.id = cpu_to_be16(0x4d56);
    ih->un.echo.sequence = cpu_to_be16(3);
    for (unsigned i = 0; i < payload; i++)
        p[28 + i] = (u8)i;
    ih->checksum = cpu_to_be16(csum_fold(__csum_partial(ih, (int)(8 + payload), 0)));
    skb->dev = lo;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->pkttype = PACKET_HOST;
    // lo hands a packet back with the local route it was sent by.
    ipv4_flow_key fl4 = {};
    fl4.daddr = iph->daddr;
    fl4.flowi4_proto = IPPROTO_ICMP;
    ipv4_route *rt = ip_route_output_key(&init_net, &fl4);
    if (IS_ERR(rt)) {
        kfree_skb(skb);
        return nullptr;
    }
    skb_dst_set(skb, &rt->dst);
    if (optlen) {
        // Compiled with the route, as on receive, before the sum.
        IPCB(skb)->opt.optlen = (u8)optlen;
        if (ip_options_compile(&init_net, &IPCB(skb)->opt, skb)) {
            kfree_skb(skb);
            return nullptr;
        }
    }
    ip_send_check(iph);
    __skb_pull(skb, hlen);
    skb_reset_transport_header(skb);
    return skb;
}

sock *raw_kernel_socket(int protocol)
{
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, RAW_SOCKET_TYPE, protocol, &so))
        return nullptr;
    return so->sk;
}

int hdrincl_send(sock *sk, u8 *pkt, size_t len)
{
    sockaddr_in to = {AF_INET, 0, {ip4(127, 0, 0, 1)}, {}};
    kvec v = {pkt, len};
    msg_header m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, len);
    return sock_sendmsg(sk->sk_socket, &m);
}

// ktest::smallest_per_op with bottom halves off over each run, enabled
// between runs: lo's receive of what an op sent falls outside.
template <typename F> unsigned long smallest_per_op_bh_off(unsigned batches, unsigned rounds, F &&op)
{
    unsigned long best = ~0ul;
    for (unsigned n = 0; n < batches; n++) {
        local_bh_disable();
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < rounds; i++)
            op();
        const unsigned long t = ktest::tb() - t0;
        local_bh_enable();
        if (t < best)
            best = t;
    }
    return ktest::per_op(best, rounds);
}

// The raw send's end as its goal names it: the local-output hook that
// ip_local_out runs first. An armed catcher stamps the time there and
// takes the packet.
struct local_out_catch {
    bool armed;
    unsigned n;
    unsigned long at;
} out_catch;

unsigned int catch_local_out(void *, skbuff *skb, const nf_hook_context *)
{
    if (!out_catch.armed)
        return NF_ACCEPT;
    out_catch.at = ktest::tb();
    out_catch.n++;
    kfree_skb(skb);
    return NF_STOLEN;
}
constexpr nf_hook_record local_out_catcher = {catch_local_out, nullptr, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_OUT,
                                              0};

// The header of the next ICMP packet through the local-output hook, the
// packet let through.
struct header_catch {
    bool armed;
    unsigned n;
    u8 head[60];
} head_catch;

unsigned int catch_header(void *, skbuff *skb, const nf_hook_context *)
{
    if (head_catch.armed && ip_hdr(skb)->protocol == IPPROTO_ICMP && !head_catch.n++)
        (void)skb_copy_bits(skb, 0, head_catch.head, (int)(ip_hdr_ihl(ip_hdr(skb)) * 4));
    return NF_ACCEPT;
}
constexpr nf_hook_record header_catcher = {catch_header, nullptr, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_OUT, 0};

// Smallest batch mean of the send's entry to the catcher's stamp (the
// hook walk's entry included), bottom halves off; 0 when a send was not
// caught.
unsigned long send_to_local_out(sock *sk, u8 *pkt, size_t len)
{
    if (nf_register_net_hook(&init_net, &local_out_catcher))
        return 0;
    unsigned long best = ~0ul;
    bool all = true;
    for (unsigned n = 0; n < batches; n++) {
        unsigned long sum = 0;
        local_bh_disable();
        out_catch.armed = true;
        for (unsigned i = 0; i < rounds; i++) {
            const unsigned caught = out_catch.n;
            const unsigned long t0 = ktest::tb();
            (void)hdrincl_send(sk, pkt, len);
            all = all && out_catch.n == caught + 1;
            sum += out_catch.at - t0;
        }
        out_catch.armed = false;
        local_bh_enable();
        if (sum < best)
            best = sum;
    }
    nf_unregister_net_hook(&init_net, &local_out_catcher);
    synchronize_rcu();
    return all ? ktest::per_op(best, rounds) : 0;
}

} // namespace

// A reply echoes a request's record-route option, this host's address
// recorded once on receive and once by the reply; a request without
// options is answered without any.
KTEST(icmp, an_echo_reply_carries_the_requests_options_and_no_others)
{
    KT_ASSERT(lo_ready());
    KT_ASSERT_EQ(nf_register_net_hook(&init_net, &header_catcher), 0);
    // Record route with room for two addresses, then the end of the list.
    const u8 rr[12] = {IPOPT_RR, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, IPOPT_END};
    struct {
        const u8 *opts;
        unsigned optlen;
        u8 want_ihl;
    } cases[] = {{rr, sizeof rr, 8}, {nullptr, 0, 5}};
    for (const auto &c : cases) {
        head_catch = {};
        head_catch.armed = true;
        skbuff *req = echo_request(16, c.opts, c.optlen);
        KT_ASSERT(req);
        local_bh_disable();
        KT_EXPECT_EQ(icmp_receive(req), 0);
        local_bh_enable();
        head_catch.armed = false;
        KT_ASSERT_EQ(head_catch.n, 1u);
        KT_EXPECT_EQ(head_catch.head[0] & 0xf, c.want_ihl);
        KT_EXPECT_EQ(head_catch.head[9], IPPROTO_ICMP);
        if (c.optlen) {
            // Both slots filled with 127.0.0.1, the pointer past them.
            const u8 lo_addr[4] = {127, 0, 0, 1};
            KT_EXPECT_EQ(head_catch.head[20], IPOPT_RR);
            KT_EXPECT_EQ(head_catch.head[21], 11);
            KT_EXPECT_EQ(head_catch.head[22], 12);
            KT_EXPECT(!memcmp(head_catch.head + 23, lo_addr, 4));
            KT_EXPECT(!memcmp(head_catch.head + 27, lo_addr, 4));
            KT_EXPECT_EQ(head_catch.head[31], IPOPT_END);
        }
    }
    nf_unregister_net_hook(&init_net, &header_catcher);
    synchronize_rcu();
}

KTEST(icmp, an_echo_request_on_lo_is_answered_and_a_raw_send_leaves_whole)
{
    KT_ASSERT(lo_ready());
    const unsigned replies = icmpmsg_stats_read(&init_net, 256 + ICMP_ECHOREPLY);
    const u64 lo_before = lo_packets();
    skbuff *req = echo_request(56);
    KT_ASSERT(req);
    KT_EXPECT_EQ(icmp_receive(req), 0);
    KT_EXPECT_EQ(icmpmsg_stats_read(&init_net, 256 + ICMP_ECHOREPLY), replies + 1);
    KT_EXPECT_EQ(lo_packets(), lo_before + 1);

    sock *sk = raw_kernel_socket(255);
    KT_ASSERT(sk);
    u8 pkt[64] = {};
    pkt[0] = 0x45;
    pkt[8] = 64;
    // An echo reply: delivered back on lo, it draws no answer.
    pkt[9] = IPPROTO_ICMP;
    const __be32 dst = ip4(127, 0, 0, 1);
    memcpy(pkt + 16, &dst, 4);
    pkt[20] = ICMP_ECHOREPLY;
    const u64 lo_mid = lo_packets();
    KT_EXPECT_EQ(hdrincl_send(sk, pkt, sizeof pkt), (int)sizeof pkt);
    KT_EXPECT_EQ(lo_packets(), lo_mid + 1);

    // The costs: an echo request handed to ICMP until the reply is queued
    // on lo, and a 64-byte header-included send until it is queued; each
    // less the building of its input. Bottom halves stay off over each
    // batch, so lo's receive of what was sent waits until it is over.
    const unsigned long build = ktest::smallest_per_op(batches, rounds, [&] { kfree_skb(echo_request(56)); });
    const unsigned long echo = smallest_per_op_bh_off(batches, rounds, [&] {
        if (skbuff *s = echo_request(56))
            (void)icmp_receive(s);
    });
    const unsigned long send =
        smallest_per_op_bh_off(batches, rounds, [&] { (void)hdrincl_send(sk, pkt, sizeof pkt); });
    const u64 lo_end = lo_packets();
    const unsigned long to_local_out = send_to_local_out(sk, pkt, sizeof pkt);
    KT_EXPECT(to_local_out != 0);
    // Every caught send stopped at the hook: none reached lo.
    KT_EXPECT_EQ(lo_packets(), lo_end);
    printk("bench: icmp echo request on lo to its reply queued %lu instructions, header-included raw send of 64 "
           "bytes %lu, to ip_local_out's hook %lu\n",
           echo > build ? echo - build : 0, send, to_local_out);
    sock_release(sk->sk_socket);
}
