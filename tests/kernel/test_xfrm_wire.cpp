// ESP on the wire against packets built by another encoder: what
// kt-esp-gcm sends for a fixture's inner packet, key, salt, SPI and
// sequence equals the fixture byte for byte (tunnel and transport), and
// the fixture's received packets decrypt, pass the input policy check and
// reach a UDP socket. The device is one ktnet with 192.0.2.1/24; a
// local-out hook takes the ESP packets before any neighbour is needed.
#include <morvu/ktest.h>
#include <morvu/string.h>
#include <morvu/delay.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>
#include <morvu/hardirq.h>
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/inetdevice.h>
#include <net/netfilter.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/udp.h>
#include <net/inet_sock.h>
#include <morvu/uio.h>
#include <morvu/printk.h>
#include <uapi/in.h>
#include <esp_wire_fixtures.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv4.h"
#include "xfrm_kt_gcm.h"

namespace {

using ktest::ip4;

struct captured {
    int count;
    unsigned int len;
    u8 bytes[512];
} cap;

unsigned int take_esp(void *, skbuff *skb, const nf_hook_context *)
{
    if (ip_hdr(skb)->protocol != IPPROTO_ESP_X)
        return NF_ACCEPT;
    cap.count++;
    cap.len = skb->len < sizeof(cap.bytes) ? skb->len : (unsigned int)sizeof(cap.bytes);
    if (skb_copy_bits(skb, 0, cap.bytes, cap.len))
        cap.len = 0;
    kfree_skb(skb);
    return NF_STOLEN;
}

constexpr nf_hook_record esp_taker = {take_esp, nullptr, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_OUT, 0};

int esp_err(skbuff *, u32) { return 0; }
int esp_cb(skbuff *, int) { return 0; }
// What an ESP module would register: the chain hands protocol 50 to the
// framework, which finds the state by SPI whatever its type.
xfrm_proto_handler esp_entry = {xfrm4_rcv, xfrm_input, esp_cb, {esp_err}, nullptr, 11};

xfrm_address xa(u32 host_order)
{
    xfrm_address a = {};
    a.a4 = cpu_to_be32(host_order);
    return a;
}

struct wire_env {
    net_device *dev = nullptr;
    bool hook = false, chain = false;

    bool up()
    {
        dev = ktnet_alloc(1, 1);
        if (!dev)
            return false;
        if (register_netdev(dev)) {
            free_netdev(dev);
            dev = nullptr;
            return false;
        }
        rtnl_lock();
        int err = dev_open(dev, nullptr);
        if (!err)
            err = ktest::add_addr(dev, ip4(192, 0, 2, 1), 24);
        rtnl_unlock();
        if (err)
            return false;
        hook = nf_register_net_hook(&init_net, &esp_taker) == 0;
        chain = xfrm4_protocol_register(&esp_entry, IPPROTO_ESP_X) == 0;
        cap = {};
        return hook && chain;
    }
    ~wire_env()
    {
        if (chain)
            xfrm4_protocol_deregister(&esp_entry, IPPROTO_ESP_X);
        if (hook)
            nf_unregister_net_hook(&init_net, &esp_taker);
        if (dev)
            ktnet_unregister(dev);
    }
};

// A state of the fixture's SA, in the database; nullptr on failure.
xfrm_state *add_state(const esp_wire::fixture &f, u32 reqid)
{
    xfrm_state *x = xfrm_state_alloc(&init_net);
    if (!x)
        return nullptr;
    x->id.daddr = xa(f.outer_dst);
    x->id.spi = cpu_to_be32(f.spi);
    x->id.proto = IPPROTO_ESP_X;
    x->props.saddr = xa(f.outer_src);
    x->props.family = 2;
    x->props.reqid = reqid;
    x->props.mode = f.tunnel ? XFRM_MODE_TUNNEL : XFRM_MODE_TRANSPORT;
    x->props.replay_window = 32;
    x->sel.family = 2;
    if (kt_esp_gcm_state_init(x, f.key, 20)) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        return nullptr;
    }
    x->replay.oseq = f.seq - 1; // the next packet sent carries the fixture's number
    if (xfrm_state_add(x)) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        return nullptr;
    }
    return x;
}

// A policy for the inner addresses through the fixture's SA.
xfrm_policy *add_policy(const esp_wire::fixture &f, int dir, u32 reqid)
{
    xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!p)
        return nullptr;
    p->family = 2;
    p->selector.family = 2;
    p->selector.saddr = xa(f.inner_src);
    p->selector.prefixlen_s = 32;
    p->selector.daddr = xa(f.inner_dst);
    p->selector.prefixlen_d = 32;
    p->action = XFRM_POLICY_ALLOW;
    p->lft.soft_byte_limit = p->lft.hard_byte_limit = XFRM_INF;
    p->lft.soft_packet_limit = p->lft.hard_packet_limit = XFRM_INF;
    xfrm_tmpl &t = p->xfrm_vec[0];
    t.id.proto = IPPROTO_ESP_X;
    t.encap_family = 2;
    t.reqid = reqid;
    t.mode = f.tunnel ? XFRM_MODE_TUNNEL : XFRM_MODE_TRANSPORT;
    if (f.tunnel) {
        t.id.daddr = xa(f.outer_dst);
        t.saddr = xa(f.outer_src);
    }
    t.allalgs = 1;
    t.aalgos = t.ealgos = t.calgos = ~0u;
    p->xfrm_nr = 1;
    if (xfrm_policy_insert(dir, p, 0)) {
        xfrm_pol_put(p);
        return nullptr;
    }
    return p;
}

void remove(ktest_ctx *kt, xfrm_state *x, xfrm_policy *p, int dir)
{
    if (p) {
        KT_EXPECT_EQ(xfrm_policy_delete(p, dir), 0);
        xfrm_pol_put(p);
    }
    if (x)
        KT_EXPECT_EQ(xfrm_state_delete(x), 0);
}

// The fixture's inner packet sent along the route its flow gets.
int send_inner(const esp_wire::fixture &f)
{
    ipv4_flow_key fl4 = {};
    fl4.saddr = cpu_to_be32(f.inner_src);
    fl4.daddr = cpu_to_be32(f.inner_dst);
    fl4.flowi4_proto = IPPROTO_UDP_PROTO;
    fl4.uli.ports.dport = cpu_to_be16((u16)f.dport);
    ipv4_route *rt = ip_route_output_flow(&init_net, &fl4, nullptr);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    if (!rt->dst.xfrm) { // the policy was not applied
        dst_release(&rt->dst);
        return -ENOENT;
    }
    skbuff *skb = alloc_skb(128 + f.inner_len, GFP_KERNEL);
    if (!skb) {
        dst_release(&rt->dst);
        return -ENOMEM;
    }
    skb_reserve(skb, 128);
    memcpy(skb_put(skb, f.inner_len), f.inner, f.inner_len);
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_dst_set(skb, &rt->dst);
    return ipv4_dst_output(&init_net, nullptr, skb);
}

const esp_wire::fixture *fixture_named(const char *name)
{
    for (const esp_wire::fixture &f : esp_wire::fixtures)
        if (!strcmp(f.name, name))
            return &f;
    return nullptr;
}

socket *udp_bound(u16 port)
{
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, &so))
        return nullptr;
    sockaddr_in a = {AF_INET, cpu_to_be16(port), {0}, {}};
    if (kernel_bind(so, &a, sizeof a)) {
        sock_release(so);
        return nullptr;
    }
    return so;
}

int recv_now(socket *so, void *buf, size_t len)
{
    kvec v = {buf, len};
    msg_header m = {};
    return kernel_recvmsg(so, &m, &v, 1, len, MSG_DONTWAIT_FLAG);
}

// Receive runs in the softirq after netif_rx, or in ksoftirqd when that is
// busy: waits up to a second for a datagram, or as long to see none.
int recv_soon(socket *so, void *buf, size_t len)
{
    int n = recv_now(so, buf, len);
    for (int i = 0; i < 100 && n == -EAGAIN; i++) {
        msleep(10);
        n = recv_now(so, buf, len);
    }
    return n;
}

void receive(net_device *dev, const u8 *wire, unsigned int len)
{
    skbuff *skb = alloc_skb(128 + len, GFP_KERNEL);
    if (!skb)
        return;
    skb_reserve(skb, 128);
    memcpy(skb_put(skb, len), wire, len);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->dev = dev;
    local_bh_disable();
    (void)netif_rx(skb);
    local_bh_enable();
}

} // namespace

KTEST(xfrm_wire, sent_packets_equal_the_fixtures_in_tunnel_and_transport_mode)
{
    wire_env env;
    KT_ASSERT(env.up());
    static const char *const names[] = {"out_tunnel", "out_transport"};
    for (const char *name : names) {
        const esp_wire::fixture *f = fixture_named(name);
        KT_ASSERT(f && f->output);
        xfrm_state *x = add_state(*f, 21);
        xfrm_policy *p = add_policy(*f, XFRM_POLICY_OUT, 21);
        KT_EXPECT(x && p);
        if (x && p) {
            cap = {};
            KT_EXPECT_EQ(send_inner(*f), 0);
            KT_EXPECT_EQ(cap.count, 1);
            KT_EXPECT_EQ(cap.len, f->wire_len);
            u8 want[512];
            memcpy(want, f->wire, f->wire_len);
            if (f->tunnel) {
                // The outer identification is the sender's draw: take the
                // guest's, with the sum it implies, and check its sum holds.
                u8 hdr[20];
                memcpy(hdr, cap.bytes, sizeof(hdr));
                ip_send_check(reinterpret_cast<iphdr *>(hdr));
                KT_EXPECT(!memcmp(hdr, cap.bytes, sizeof(hdr)));
                memcpy(want + 4, cap.bytes + 4, 2);
                ip_send_check(reinterpret_cast<iphdr *>(want));
            }
            const bool same = cap.len == f->wire_len && !memcmp(cap.bytes, want, f->wire_len);
            if (!same)
                for (unsigned int i = 0; i < f->wire_len && i < cap.len; i++)
                    if (cap.bytes[i] != want[i]) {
                        printk("xfrm_wire: %s first differs at byte %u: %02x, fixture %02x\n", name, i,
                               cap.bytes[i], want[i]);
                        break;
                    }
            KT_EXPECT(same);
            KT_EXPECT_EQ(x->replay.oseq, f->seq);
        }
        remove(kt, x, p, XFRM_POLICY_OUT);
    }
}

KTEST(xfrm_wire, received_fixtures_decrypt_pass_the_policy_check_and_deliver)
{
    wire_env env;
    KT_ASSERT(env.up());
    static const char *const names[] = {"in_tunnel", "in_transport"};
    for (const char *name : names) {
        const esp_wire::fixture *f = fixture_named(name);
        KT_ASSERT(f && !f->output);
        socket *so = udp_bound((u16)f->dport);
        KT_ASSERT(so);
        xfrm_state *x = add_state(*f, 22);
        xfrm_policy *p = add_policy(*f, XFRM_POLICY_IN, 22);
        KT_EXPECT(x && p);
        if (x && p) {
            u8 buf[512];
            // One flipped ciphertext bit: the ICV fails, nothing is
            // delivered and the window does not move.
            memcpy(buf, f->wire, f->wire_len);
            buf[20 + 16 + 3] ^= 0x10;
            receive(env.dev, buf, f->wire_len);
            KT_EXPECT_EQ(recv_soon(so, buf, sizeof(buf)), -EAGAIN);
            KT_EXPECT_EQ(x->stats.integrity_failed, 1u);
            KT_EXPECT_EQ(x->replay.seq, 0u);

            receive(env.dev, f->wire, f->wire_len);
            const int n = recv_soon(so, buf, sizeof(buf));
            KT_EXPECT_EQ(n, (int)f->payload_len);
            KT_EXPECT(n == (int)f->payload_len && !memcmp(buf, f->inner + f->payload_off, f->payload_len));
            KT_EXPECT_EQ(x->curlft.packets, 1u);
            KT_EXPECT_EQ(x->replay.seq, f->seq);
            // The same packet again is a replay.
            receive(env.dev, f->wire, f->wire_len);
            KT_EXPECT_EQ(recv_soon(so, buf, sizeof(buf)), -EAGAIN);
            KT_EXPECT_EQ(x->curlft.packets, 1u);
        }
        remove(kt, x, p, XFRM_POLICY_IN);
        sock_release(so);
    }
}

KTEST(xfrm_wire, gcm_states_refuse_bad_keys_and_modes)
{
    static const u8 key[36] = {1, 2, 3};
    static const struct {
        unsigned int keylen;
        u8 mode;
        u8 flags;
        int err;
    } cases[] = {
        {20, XFRM_MODE_TRANSPORT, 0, 0},
        {28, XFRM_MODE_TUNNEL, 0, 0},
        {36, XFRM_MODE_TUNNEL, 0, 0},
        {16, XFRM_MODE_TRANSPORT, 0, -EINVAL}, // no salt
        {21, XFRM_MODE_TRANSPORT, 0, -EINVAL},
        {20, XFRM_MODE_BEET, 0, -EINVAL},
        {20, XFRM_MODE_TRANSPORT, XFRM_STATE_ESN, -EINVAL}, // the IV and AAD carry 32-bit numbers only
    };
    for (const auto &c : cases) {
        xfrm_state *x = xfrm_state_alloc(&init_net);
        KT_ASSERT(x);
        x->id.proto = IPPROTO_ESP_X;
        x->props.family = 2;
        x->sel.family = 2;
        x->props.mode = c.mode;
        x->props.flags = c.flags;
        x->props.replay_window = 32;
        KT_EXPECT_EQ(kt_esp_gcm_state_init(x, key, c.keylen), c.err);
        if (!c.err) {
            KT_EXPECT_EQ(x->km.state, XFRM_STATE_VALID);
            KT_EXPECT_EQ(x->props.header_len, c.mode == XFRM_MODE_TUNNEL ? 36 : 16);
            KT_EXPECT_EQ(x->props.trailer_len, 21);
        } else {
            KT_EXPECT(x->type == nullptr && x->data == nullptr);
        }
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
}

// The output route of a flow with its transform lookup in one call
// answers as the route lookup followed by the transform lookup: the same
// error or device, route operations and transform, and the same key. With
// no policy, with one that applies and one that does not, and with the
// output default set to block, which a loopback route still passes.
KTEST(xfrm_wire, output_flow_answers_as_the_route_then_the_transform_lookup)
{
    wire_env env;
    KT_ASSERT(env.up());
    const esp_wire::fixture *f = fixture_named("out_transport");
    KT_ASSERT(f);
    auto key_to = [f](u32 daddr) { // daddr in host order
        ipv4_flow_key k = {};
        k.saddr = cpu_to_be32(f->inner_src);
        k.daddr = cpu_to_be32(daddr);
        k.flowi4_proto = IPPROTO_UDP_PROTO;
        k.uli.ports.dport = cpu_to_be16((u16)f->dport);
        return k;
    };
    // err: the expected error, 0 for a route; bundle: a transform is expected.
    auto compare = [&](u32 daddr, int err, bool bundle) {
        ipv4_flow_key a = key_to(daddr), b = key_to(daddr);
        ipv4_route *ra = ip_route_output_flow(&init_net, &a, nullptr);
        dst *db;
        ipv4_route *rb = ip_route_output_key_hash(&init_net, &b, nullptr);
        if (IS_ERR(rb)) {
            db = ERR_PTR<dst>(PTR_ERR(rb));
        } else {
            b.flowi4_oif = rb->dst.dev->ifindex;
            db = xfrm_lookup_route(&init_net, &rb->dst, route_flow_of(&b), nullptr, 0);
        }
        KT_EXPECT_EQ(IS_ERR(ra) ? (int)PTR_ERR(ra) : 0, err);
        KT_EXPECT_EQ(IS_ERR(db) ? (int)PTR_ERR(db) : 0, err);
        if (!IS_ERR(ra) && !IS_ERR(db)) {
            KT_EXPECT_EQ(ra->dst.dev, db->dev);
            KT_EXPECT_EQ(ra->dst.ops, db->ops);
            KT_EXPECT_EQ(ra->dst.xfrm, db->xfrm);
            KT_EXPECT_EQ(ra->dst.xfrm != nullptr, bundle);
        }
        KT_EXPECT_EQ(a.flowi4_oif, b.flowi4_oif);
        KT_EXPECT_EQ(a.saddr, b.saddr);
        KT_EXPECT_EQ(a.daddr, b.daddr);
        KT_EXPECT_EQ(a.flowi4_tos, b.flowi4_tos);
        KT_EXPECT_EQ(a.flowi4_scope, b.flowi4_scope);
        if (!IS_ERR(ra))
            dst_release(&ra->dst);
        if (!IS_ERR(db))
            dst_release(db);
    };
    // Host order, as the fixture's; the device's own address goes by loopback.
    const u32 other = 0xc000024du, loopback = f->inner_src;

    compare(f->inner_dst, 0, false);
    compare(loopback, 0, false);

    xfrm_ns_state *xn = xfrm_ns(&init_net);
    const u8 saved = xn->policy_default[XFRM_POLICY_OUT];
    xn->policy_default[XFRM_POLICY_OUT] = XFRM_POLICY_BLOCK;
    compare(f->inner_dst, -EPERM, false);
    compare(loopback, 0, false);
    xn->policy_default[XFRM_POLICY_OUT] = saved;

    xfrm_state *x = add_state(*f, 23);
    xfrm_policy *p = add_policy(*f, XFRM_POLICY_OUT, 23);
    KT_EXPECT(x && p);
    if (x && p) {
        compare(f->inner_dst, 0, true);
        compare(other, 0, false);
    }
    remove(kt, x, p, XFRM_POLICY_OUT);
}
