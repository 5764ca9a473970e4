// IPsec database and replay costs in guest instructions: an association
// lookup among 1,000 states, an output-policy lookup that the exact table
// answers and one that an inexact bin answers, and the replay check,
// recheck and advance of one received sequence number. Then the paths of
// a 1,400-byte packet through a one-state tunnel bundle on a ktnet device:
// the output and input frameworks over a bench-local null transform,
// bundle validation, and kt-esp-gcm's encryption and decryption.
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/skbuff.h>
#include <morvu/err.h>
#include <morvu/workqueue.h>
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include "ktest_assert.h"
#include "ktest_threads.h"
#include "ktest_netdev.h"
#include "ktest_ipv4.h"
#include "ktest_ipv6.h"
#include "xfrm_kt_gcm.h"
#include <morvu/byteorder.h>
#include <morvu/delay.h>
#include <morvu/hardirq.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/xfrm_dst.h>
#include <net/netfilter.h>
#include <net/dev_path.h>
#include <net/rtnetlink.h>
#include <uapi/in.h>

namespace {

constexpr unsigned batches = 5, rounds = 64;
constexpr unsigned nstates = 1000;

__be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }
xfrm_address xa(__be32 a)
{
    xfrm_address x = {};
    x.a4 = a;
    return x;
}

// Distinct SPIs spread as a key manager's random ones are: an odd
// multiplier is one-to-one.
u32 spi_of(unsigned i) { return (i + 1) * 0x9e3779b1u; }

xfrm_state *new_state(u32 spi, __be32 daddr, u32 window)
{
    xfrm_state *x = xfrm_state_alloc(&init_net);
    if (!x)
        return nullptr;
    x->id.daddr = xa(daddr);
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = IPPROTO_ESP_X;
    x->props.saddr = xa(ip4(10, 78, 0, 1));
    x->props.family = 2;
    x->props.mode = XFRM_MODE_TRANSPORT;
    x->props.replay_window = (u8)window;
    x->sel.family = 2;
    return x;
}

xfrm_policy *new_policy(__be32 d, u8 dlen, __be32 s, u8 slen)
{
    xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!p)
        return nullptr;
    p->family = 2;
    p->selector.family = 2;
    p->selector.daddr = xa(d);
    p->selector.prefixlen_d = dlen;
    p->selector.saddr = xa(s);
    p->selector.prefixlen_s = slen;
    p->action = XFRM_POLICY_ALLOW;
    p->lft.soft_byte_limit = p->lft.hard_byte_limit = XFRM_INF;
    p->lft.soft_packet_limit = p->lft.hard_packet_limit = XFRM_INF;
    return p;
}

route_flow flow4(__be32 s, __be32 d)
{
    route_flow fl;
    memset(&fl, 0, sizeof(fl));
    fl.ip4.saddr = s;
    fl.ip4.daddr = d;
    fl.ip4.flowi4_proto = IPPROTO_UDP;
    return fl;
}

} // namespace

KTEST(xfrm_bench, state_lookup_among_1000_states)
{
    auto **states = static_cast<xfrm_state **>(kcalloc(nstates, sizeof(xfrm_state *), GFP_KERNEL));
    KT_ASSERT(states);
    for (unsigned i = 0; i < nstates; i++) {
        states[i] = new_state(spi_of(i), ip4(10, 77, 0, (i & 3) + 1), 0);
        KT_ASSERT(states[i]);
        states[i]->km.state = XFRM_STATE_VALID;
        KT_ASSERT_EQ(xfrm_state_add(states[i]), 0);
        // Let each growth the insert asked for run, as time would.
        flush_work(&xfrm_ns(&init_net)->state_hash_work);
    }
    const unsigned int buckets = xfrm_ns(&init_net)->state_hmask + 1;
    KT_EXPECT(buckets >= 512);
    const unsigned pick = nstates / 2;
    const xfrm_address d = xa(ip4(10, 77, 0, (pick & 3) + 1));
    const __be32 spi = cpu_to_be32(spi_of(pick));
    xfrm_state *got = xfrm_state_lookup(&init_net, 0, &d, spi, IPPROTO_ESP_X, 2);
    KT_EXPECT_EQ(got, states[pick]);
    if (got)
        xfrm_state_put(got);
    // The next state's SPI belongs to another destination.
    KT_EXPECT_EQ(xfrm_state_lookup(&init_net, 0, &d, cpu_to_be32(spi_of(pick + 1)), IPPROTO_ESP_X, 2), nullptr);

    unsigned long best = ~0ul;
    bool all_found = true;
    for (unsigned b = 0; b < batches; b++) {
        xfrm_state *seen[rounds];
        const unsigned long t0 = ktest::tb();
        for (unsigned r = 0; r < rounds; r++)
            seen[r] = xfrm_state_lookup(&init_net, 0, &d, spi, IPPROTO_ESP_X, 2);
        const unsigned long t = ktest::tb() - t0;
        for (unsigned r = 0; r < rounds; r++) {
            all_found = all_found && seen[r] == states[pick];
            if (seen[r])
                xfrm_state_put(seen[r]);
        }
        if (t < best)
            best = t;
    }
    KT_EXPECT(all_found);
    for (unsigned i = 0; i < nstates; i++)
        KT_EXPECT_EQ(xfrm_state_delete(states[i]), 0);
    kfree(states);
    printk("bench: xfrm xfrm_state_lookup among 1000 states %lu instructions (%u buckets)\n",
           ktest::per_op(best, rounds), buckets);
}

KTEST(xfrm_bench, output_policy_lookup_exact_and_inexact)
{
    // Exact: both addresses full length. Inexact: a /24 destination and a
    // /16 source, found through the bin's prefix trees.
    xfrm_policy *exact = new_policy(ip4(10, 79, 1, 2), 32, ip4(10, 79, 2, 1), 32);
    xfrm_policy *inexact = new_policy(ip4(10, 80, 1, 0), 24, ip4(10, 80, 0, 0), 16);
    KT_ASSERT(exact && inexact);
    KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, exact, 0), 0);
    KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, inexact, 0), 0);
    const route_flow fe = flow4(ip4(10, 79, 2, 1), ip4(10, 79, 1, 2));
    const route_flow fi = flow4(ip4(10, 80, 7, 7), ip4(10, 80, 1, 9));
    xfrm_policy *p = xfrm_policy_find_by_flow(&init_net, &fe, 2, XFRM_POLICY_OUT, 0);
    KT_EXPECT_EQ(p, exact);
    if (!IS_ERR_OR_NULL(p))
        xfrm_pol_put(p);
    p = xfrm_policy_find_by_flow(&init_net, &fi, 2, XFRM_POLICY_OUT, 0);
    KT_EXPECT_EQ(p, inexact);
    if (!IS_ERR_OR_NULL(p))
        xfrm_pol_put(p);

    unsigned long cost[2];
    const route_flow *flows[2] = {&fe, &fi};
    xfrm_policy *want[2] = {exact, inexact};
    bool all_found = true;
    for (int k = 0; k < 2; k++) {
        unsigned long best = ~0ul;
        for (unsigned b = 0; b < batches; b++) {
            xfrm_policy *seen[rounds];
            const unsigned long t0 = ktest::tb();
            for (unsigned r = 0; r < rounds; r++)
                seen[r] = xfrm_policy_find_by_flow(&init_net, flows[k], 2, XFRM_POLICY_OUT, 0);
            const unsigned long t = ktest::tb() - t0;
            for (unsigned r = 0; r < rounds; r++) {
                all_found = all_found && seen[r] == want[k];
                if (!IS_ERR_OR_NULL(seen[r]))
                    xfrm_pol_put(seen[r]);
            }
            if (t < best)
                best = t;
        }
        cost[k] = ktest::per_op(best, rounds);
    }
    KT_EXPECT(all_found);
    KT_EXPECT_EQ(xfrm_policy_delete(exact, XFRM_POLICY_OUT), 0);
    KT_EXPECT_EQ(xfrm_policy_delete(inexact, XFRM_POLICY_OUT), 0);
    xfrm_pol_put(exact);
    xfrm_pol_put(inexact);
    printk("bench: xfrm xfrm_policy_find_by_flow exact %lu instructions, inexact %lu\n", cost[0], cost[1]);
}

KTEST(xfrm_bench, replay_check_recheck_and_advance)
{
    xfrm_state *x = new_state(0x2000, ip4(10, 81, 0, 1), 32);
    KT_ASSERT(x);
    KT_ASSERT_EQ(xfrm_init_replay(x), 0);
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(skb);
    u32 seq = 1;
    int bad = 0;
    const unsigned long each = ktest::smallest_per_op(batches, rounds, [&] {
        const __be32 net_seq = cpu_to_be32(seq++);
        bad |= x->repl->check(x, skb, net_seq);
        bad |= x->repl->recheck(x, skb, net_seq);
        x->repl->advance(x, net_seq);
    });
    KT_EXPECT_EQ(bad, 0);
    // The window moved with every number: a repeat of the last is refused.
    KT_EXPECT(x->repl->check(x, skb, cpu_to_be32(seq - 1)) != 0);
    kfree_skb(skb);
    // Never in the database: dead, then its last reference.
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    printk("bench: xfrm replay check, recheck and advance %lu instructions\n", each);
}

namespace {

// The null transform of the path rows: SPI, sequence and a two-byte
// trailer out; the trailer read and the header dropped in. Its own cost is
// a few dozen instructions, counted in the framework figures.
int null_output(xfrm_state *x, skbuff *skb)
{
    if (skb_tailroom(skb) < 2)
        return -ENOBUFS;
    u8 *esph = skb_transport_header(skb);
    u8 *proto = skb_mac_header(skb);
    const u8 nexthdr = *proto;
    *proto = IPPROTO_ESP_X;
    u8 *tr = static_cast<u8 *>(skb_put(skb, 2));
    tr[0] = 0;
    tr[1] = nexthdr;
    memcpy(esph, &x->id.spi, 4);
    put_unaligned_be32(xfrm_seq_cb(skb)->low, esph + 4);
    skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
    return 0;
}

int null_input(xfrm_state *, skbuff *skb)
{
    if (skb->len < 10)
        return -EINVAL;
    const u8 nexthdr = skb->data[skb->len - 1];
    skb_trim(skb, skb->len - 2);
    __skb_pull(skb, 8);
    skb_reset_transport_header(skb);
    return nexthdr;
}

constexpr xfrm_type make_null_type()
{
    xfrm_type t = {};
    t.description = "bench-null-esp";
    t.proto = IPPROTO_ESP_X;
    t.flags = XFRM_TYPE_REPLAY_PROT;
    t.input = null_input;
    t.output = null_output;
    return t;
}
constinit const xfrm_type null_type = make_null_type();

constexpr unsigned path_rounds = 16;
constexpr unsigned int inner_len = 1400;
constexpr __be32 LOCAL = ktest::ip4(198, 18, 0, 1), GW = ktest::ip4(198, 18, 0, 2), HOST = ktest::ip4(198, 18, 0, 50);
constexpr u8 gcm_key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xca, 0xfe, 0xba, 0xbe};

// The ESP packets a capture round takes at local-out, kept to be received.
struct esp_catch {
    skbuff *skbs[path_rounds];
    unsigned n;
} caught;

unsigned int catch_esp(void *, skbuff *skb, const nf_hook_context *)
{
    if (ip_hdr(skb)->protocol != IPPROTO_ESP_X || caught.n == path_rounds)
        return NF_ACCEPT;
    caught.skbs[caught.n++] = skb;
    return NF_STOLEN;
}
constexpr nf_hook_record esp_catcher = {catch_esp, nullptr, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_OUT, 0};

// One ktnet device with 198.18.0.1/24 (no link header: no neighbour to
// resolve), a tunnel state towards 198.18.0.2 and the output policy for
// 198.18.0.1 -> 198.18.0.50, and the bundle a flow gets.
struct tunnel_path {
    // The device's transmits are counted: no IPv6 probe or report of its
    // own may join them.
    ktest::ipv6_quiet quiet;
    ktest_ctx *kt;
    net_device *dev = nullptr;
    xfrm_state *x = nullptr;
    xfrm_policy *p = nullptr;
    dst *bundle = nullptr;
    int genid = 0; // the route cache's generation the bundle was made in

    explicit tunnel_path(ktest_ctx *k) : kt(k) {}
    bool up(bool gcm)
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
            err = ktest::add_addr(dev, LOCAL, 24);
        rtnl_unlock();
        if (err)
            return false;
        x = new_state(0x7001, GW, 32);
        if (!x)
            return false;
        x->props.saddr = xa(LOCAL);
        x->props.mode = XFRM_MODE_TUNNEL;
        x->props.reqid = 31;
        if (gcm) {
            err = kt_esp_gcm_state_init(x, gcm_key, sizeof(gcm_key));
        } else {
            x->props.header_len = 28;
            x->props.trailer_len = 2;
            x->inner_mode = *xfrm_get_mode(XFRM_MODE_TUNNEL, 2);
            x->outer_mode = *xfrm_get_mode(XFRM_MODE_TUNNEL, 2);
            x->type = &null_type;
            err = xfrm_init_replay(x);
            x->km.state = XFRM_STATE_VALID;
        }
        if (err || xfrm_state_add(x)) {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            x = nullptr;
            return false;
        }
        p = new_policy(HOST, 32, LOCAL, 32);
        if (!p)
            return false;
        xfrm_tmpl &t = p->xfrm_vec[0];
        t.id.proto = IPPROTO_ESP_X;
        t.id.daddr = xa(GW);
        t.saddr = xa(LOCAL);
        t.encap_family = 2;
        t.reqid = 31;
        t.mode = XFRM_MODE_TUNNEL;
        t.allalgs = 1;
        t.aalgos = t.ealgos = t.calgos = ~0u;
        p->xfrm_nr = 1;
        if (xfrm_policy_insert(XFRM_POLICY_OUT, p, 0)) {
            xfrm_pol_put(p);
            p = nullptr;
            return false;
        }
        return rebundle();
    }
    // The bundle a flow gets now, made after the last flush of the route
    // cache.
    bool rebundle()
    {
        if (bundle)
            dst_release(bundle);
        bundle = nullptr;
        ipv4_flow_key fl4 = {};
        fl4.saddr = LOCAL;
        fl4.daddr = HOST;
        fl4.flowi4_proto = IPPROTO_UDP;
        genid = rt_genid_ipv4(&init_net);
        ipv4_route *rt = ip_route_output_flow(&init_net, &fl4, nullptr);
        if (IS_ERR(rt))
            return false;
        bundle = &rt->dst;
        return bundle->xfrm == x;
    }
    ~tunnel_path()
    {
        if (bundle)
            dst_release(bundle);
        if (p) {
            KT_EXPECT_EQ(xfrm_policy_delete(p, XFRM_POLICY_OUT), 0);
            xfrm_pol_put(p);
        }
        if (x)
            KT_EXPECT_EQ(xfrm_state_delete(x), 0);
        if (dev)
            ktnet_unregister(dev);
    }

    // A UDP datagram 198.18.0.1 -> 198.18.0.50 of inner_len bytes on d.
    static skbuff *datagram(dst *d, unsigned int len, u8 proto, __be32 daddr)
    {
        skbuff *skb = alloc_skb(128 + len + 64, GFP_KERNEL);
        if (!skb)
            return nullptr;
        skb_reserve(skb, 128);
        u8 *b = static_cast<u8 *>(skb_put(skb, len));
        memset(b, 0x5a, len);
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 20);
        iphdr *iph = ip_hdr(skb);
        iph->version_ihl = 0x45;
        iph->tos = 0;
        iph->tot_len = cpu_to_be16((u16)len);
        iph->id = 0;
        iph->frag_off = cpu_to_be16(IP_DF);
        iph->ttl = 64;
        iph->protocol = proto;
        iph->saddr = LOCAL;
        iph->daddr = daddr;
        ip_send_check(iph);
        skb->protocol = cpu_to_be16(ETH_P_IP);
        dst_hold(d);
        skb_dst_set(skb, d);
        return skb;
    }

    // Smallest over the batches of sending path_rounds packets on d; every
    // send must answer 0.
    static unsigned long send_cost(dst *d, unsigned int len, u8 proto, __be32 daddr, bool *ok)
    {
        unsigned long best = ~0ul;
        for (unsigned b = 0; b < batches; b++) {
            skbuff *skbs[path_rounds];
            for (unsigned r = 0; r < path_rounds; r++) {
                skbs[r] = datagram(d, len, proto, daddr);
                if (!skbs[r]) {
                    for (unsigned i = 0; i < r; i++)
                        kfree_skb(skbs[i]);
                    *ok = false;
                    return 0;
                }
            }
            int res = 0;
            const unsigned long t0 = ktest::tb();
            for (unsigned r = 0; r < path_rounds; r++)
                res |= ipv4_dst_output(&init_net, nullptr, skbs[r]);
            const unsigned long t = ktest::tb() - t0;
            *ok = *ok && res == 0;
            if (t < best)
                best = t;
        }
        return ktest::per_op(best, path_rounds);
    }

    unsigned long output_cost(bool *ok)
    {
        const int before = ktnet_of(dev)->xmits;
        const u32 oseq = x->replay.oseq;
        const unsigned long c = send_cost(bundle, inner_len, IPPROTO_UDP, HOST, ok);
        // Each packet went through the transform and out of the device.
        *ok = *ok && ktnet_of(dev)->xmits - before == (int)(batches * path_rounds) &&
              x->replay.oseq - oseq == batches * path_rounds;
        return c;
    }

    // The child route's own output of an equal outer packet, to take off
    // the output figure: the framework ends at local-out.
    unsigned long route_cost(unsigned int outer_len, bool *ok)
    {
        return send_cost(xfrm_dst_path(bundle), outer_len, IPPROTO_ESP_X, GW, ok);
    }

    // Smallest over the batches of receiving path_rounds packets the state
    // sent itself (its input side has its own window), from the SPI parse
    // to the receive cells, in the bottom half as the device's receive is.
    unsigned long input_cost(bool *ok)
    {
        unsigned long best = ~0ul;
        for (unsigned b = 0; b < batches; b++) {
            caught.n = 0;
            if (nf_register_net_hook(&init_net, &esp_catcher)) {
                *ok = false;
                return 0;
            }
            bool sent = true;
            (void)send_cost(bundle, inner_len, IPPROTO_UDP, HOST, &sent);
            nf_unregister_net_hook(&init_net, &esp_catcher);
            if (caught.n != path_rounds) {
                for (unsigned i = 0; i < caught.n; i++)
                    kfree_skb(caught.skbs[i]);
                *ok = false;
                return 0;
            }
            for (unsigned r = 0; r < path_rounds; r++) {
                skbuff *skb = caught.skbs[r];
                memset(skb->control_block, 0, sizeof(skb->control_block));
                skb->dev = dev;
                skb_reset_network_header(skb);
                __skb_pull(skb, ip_hdrlen(skb));
                skb_reset_transport_header(skb);
            }
            const u64 packets = x->curlft.packets;
            int res = 0;
            local_bh_disable();
            const unsigned long t0 = ktest::tb();
            for (unsigned r = 0; r < path_rounds; r++)
                res |= xfrm4_rcv(caught.skbs[r]);
            const unsigned long t = ktest::tb() - t0;
            local_bh_enable();
            // Counted once each: the transform accepted every packet.
            *ok = *ok && res == 0 && x->curlft.packets - packets == path_rounds && !x->stats.integrity_failed;
            if (t < best)
                best = t;
        }
        msleep(20); // the cells' inner packets meet their martian source check
        return ktest::per_op(best, path_rounds);
    }
};

} // namespace

KTEST(xfrm_bench, tunnel_output_and_input_frameworks_and_bundle_validation)
{
    tunnel_path path(kt);
    KT_ASSERT(path.up(false));
    bool ok = true;
    const unsigned long out = path.output_cost(&ok);
    const unsigned long route = path.route_cost(20 + 8 + inner_len + 2, &ok);
    const unsigned long in = path.input_cost(&ok);
    KT_EXPECT(ok);
    // A carrier change or a device gone from an earlier case flushes the
    // route cache whenever its deferred event runs, and a flush rightly ends
    // the bundle: then it is made again and validated again. A bundle
    // refused with no flush in between fails.
    unsigned long validate = 0;
    bool valid = false;
    for (int attempt = 0; attempt < 5 && !valid; attempt++) {
        if (path.genid != rt_genid_ipv4(&init_net))
            KT_ASSERT(path.rebundle());
        const int genid = path.genid;
        dst *got[rounds];
        validate = ktest::smallest_per_op(batches, rounds, [&, i = 0u]() mutable {
            got[i++ % rounds] = xfrm_bundle_validate(path.bundle, 0);
        });
        valid = true;
        for (dst *g : got)
            valid = valid && g == path.bundle;
        if (!valid && genid == rt_genid_ipv4(&init_net))
            break;
    }
    KT_EXPECT(valid);
    // Host time jitters more than the transform costs.
    if (ktest_icount)
        KT_EXPECT(out > route);
    printk("bench: xfrm output framework, tunnel, type excluded %lu instructions (whole send %lu, child route "
           "output %lu)\n",
           out > route ? out - route : 0, out, route);
    printk("bench: xfrm input framework, tunnel, type excluded %lu instructions\n", in);
    printk("bench: xfrm bundle validation, one state %lu instructions\n", validate);
}

KTEST(xfrm_bench, kt_esp_gcm_encrypt_and_decrypt_of_1400_bytes)
{
    // Each figure is the path with kt-esp-gcm less the same path with the
    // null transform.
    unsigned long null_out, null_in, gcm_out, gcm_in;
    bool ok = true;
    {
        tunnel_path path(kt);
        KT_ASSERT(path.up(false));
        null_out = path.output_cost(&ok);
        null_in = path.input_cost(&ok);
    }
    {
        tunnel_path path(kt);
        KT_ASSERT(path.up(true));
        gcm_out = path.output_cost(&ok);
        gcm_in = path.input_cost(&ok);
    }
    KT_EXPECT(ok);
    KT_EXPECT(gcm_out > null_out && gcm_in > null_in);
    printk("bench: xfrm kt-esp-gcm encrypt of 1400 bytes %lu instructions, decrypt %lu\n",
           gcm_out > null_out ? gcm_out - null_out : 0, gcm_in > null_in ? gcm_in - null_in : 0);
}
