// The IP tunnel core: encapsulation attributes of the IP and IPv6 kinds
// (options and their refusals, fill, size, compare), metadata replies,
// the protocol guess, the tunnel path-MTU check with its replies, and
// transmit inside a new IPv4 header with the tunnel device's counters.
#include "ip_out_test.h"
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "support/skb_caches.h"
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/ip.h>
#include <morvu/slab.h>
#include <uapi/in.h>
#include <morvu/checksum.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// Netlink attributes written by hand, as a request carries them.
struct attrs {
    // The message under construction. Nests are tracked as offsets into it, not pointers, because
    // a later put may resize the vector and move its storage.
    std::vector<u8> b;
    // Writes a bare 4-byte header and returns its offset. The length field says 4 until close
    // patches it, so a nest left open looks empty to a parser. Clearing nested_flag lets a test
    // send a nest that is marked as a plain attribute.
    size_t open(u16 type, bool nested_flag = true)
    {
        const size_t at = b.size();
        put(type | (nested_flag ? NLA_F_NESTED : 0), nullptr, 0);
        return at;
    }
    // Sets the length of the nest to the distance from its header to the current end, so it must
    // run before a sibling is appended, or the sibling falls inside the nest. The sum includes the
    // padding of the children: a u16, a u8 and 8 bytes of data take 8 + 8 + 12, which makes a nest
    // of 32.
    void close(size_t at)
    {
        const u16 len = (u16)(b.size() - at);
        memcpy(&b[at], &len, 2);
    }
    void put(u32 type, const void *data, size_t len)
    {
        // The length field counts the header and the data but not the padding. A u8 gets length 5
        // yet takes 8 bytes of the buffer, and resize fills the 3 spare bytes with zeros.
        const u16 l = (u16)(4 + len), t = (u16)type;
        const size_t at = b.size();
        b.resize(at + NLA_ALIGN(4 + len));
        memcpy(&b[at], &l, 2);
        memcpy(&b[at + 2], &t, 2);
        // An attribute without data ends right after its header, so b[at + 4] would index past the
        // end, and data may be null here.
        if (len)
            memcpy(&b[at + 4], data, len);
    }
    // Copies the value in the byte order it has, so a caller converts big-endian fields such as
    // the tunnel id and the destination beforehand.
    template <typename T> void val(u16 type, T v) { put(type, &v, sizeof v); }
    // The pointer goes stale as soon as something more is appended, so it is taken last.
    netlink_attribute *head() { return reinterpret_cast<netlink_attribute *>(b.data()); }
};

// Appends one complete geneve option nest. In the built options it takes 4 + data_len bytes, which
// is the figure the length limits below are counted in.
void geneve(attrs &a, u16 cls, u8 type, size_t data_len, u8 fill = 0xa5)
{
    const size_t g = a.open(LWTUNNEL_IP_OPTS_GENEVE);
    a.val<u16>(LWTUNNEL_IP_OPT_GENEVE_CLASS, cls);
    a.val<u8>(LWTUNNEL_IP_OPT_GENEVE_TYPE, type);
    std::vector<u8> d(data_len, fill);
    a.put(LWTUNNEL_IP_OPT_GENEVE_DATA, d.data(), d.size());
    a.close(g);
}
// Appends one vxlan option nest, whose only content is the 32-bit gbp word.
void vxlan(attrs &a, u32 gbp)
{
    const size_t v = a.open(LWTUNNEL_IP_OPTS_VXLAN);
    a.val<u32>(LWTUNNEL_IP_OPT_VXLAN_GBP, gbp);
    a.close(v);
}

// An encapsulation attribute (type 22 of a route) around the given body.
struct encap {
    attrs a;
    size_t outer;
    // The outer attribute is opened at once, so whatever the test appends to a lands inside it
    // until done closes it.
    encap() { outer = a.open(22); }
    // Both values must already be in network byte order.
    void id_dst(u64 id, u32 dst)
    {
        a.val<u64>(LWTUNNEL_IP_ID, id);
        a.val<u32>(LWTUNNEL_IP_DST, dst);
    }
    // Returns the offset of the options nest. The caller has to hand it to a.close before the
    // message is built.
    size_t opts() { return a.open(LWTUNNEL_IP_OPTS); }
    // Closes the outer attribute and gives the finished message. The result points into a, so the
    // encap object has to outlive the build call and must not grow meanwhile.
    netlink_attribute *done()
    {
        a.close(outer);
        return a.head();
    }
};

// Finishes the message and runs the builder of the chosen kind. On success *st belongs to the
// caller, who gives it to free_state with the same v6 value.
int build(encap &e, lwtunnel_state **st, netlink_ack_info *ack, bool v6 = false)
{
    netlink_attribute *attr = e.done();
    return v6 ? ip6_tun_encap_build(&init_net, attr, 10, nullptr, st, ack)
              : ip_tun_encap_build(&init_net, attr, 2, nullptr, st, ack);
}

// The IPv4 kind has a destroy step that still works on the state, so it runs before the memory is
// freed. An IPv6 state is only freed here.
void free_state(lwtunnel_state *st, bool v6 = false)
{
    if (!v6)
        ip_tun_encap_destroy(st);
    kfree(st);
}

class TunnelCore : public ::testing::Test {
protected:
    // Runs ahead of the test body, since the tests below allocate packets. Fixtures derived from
    // this one call it first in their own SetUp.
    void SetUp() override { skb_host_caches(); }
};

TEST_F(TunnelCore, an_ip_encapsulation_is_built_filled_back_and_compared)
{
    encap e;
    e.id_dst(cpu_to_be64(5), cpu_to_be32(0xc6336409)); // 198.51.100.9
    e.a.val<u8>(LWTUNNEL_IP_TTL, 17);
    e.a.val<u8>(LWTUNNEL_IP_TOS, 0x10);
    // The options-present bits of the flags are the options' own.
    e.a.val<u16>(LWTUNNEL_IP_FLAGS, cpu_to_be16(0x5801));
    lwtunnel_state *st = nullptr;
    netlink_ack_info ack{};
    ASSERT_EQ(build(e, &st, &ack), 0) << (ack.msg ? ack.msg : "");
    const tunnel_info_record *info = lwt_tun_info(st);
    EXPECT_EQ(st->type, LWTUNNEL_ENCAP_IP);
    EXPECT_EQ(info->tun_id, cpu_to_be64(5));
    EXPECT_EQ(info->u.ipv4.dst, cpu_to_be32(0xc6336409));
    EXPECT_EQ(info->ttl, 17);
    EXPECT_EQ(info->tos, 0x10);
    // The request carried 0x5801 and only 0x0001 is left: 0x4000, 0x1000 and 0x0800 are dropped
    // because no options came with them.
    EXPECT_EQ(info->tun_flags, cpu_to_be16(0x0001));
    EXPECT_EQ(info->mode, IP_TUNNEL_INFO_TX);
    EXPECT_EQ(info->options_len, 0);

    skbuff *skb = alloc_skb(512, GFP_KERNEL);
    ASSERT_EQ(ip_tun_encap_fill(skb, st), 0);
    // The size is an upper bound by which room for the attributes can be set aside, so a fill may
    // stay below it but must not exceed it.
    EXPECT_LE((int)skb->len, ip_tun_encap_attr_size(st));
    // What was filled builds the same state again.
    attrs again;
    // The fill writes only the inner attributes, so they are wrapped in an outer attribute of type
    // 22 again before they go back to the builder.
    const size_t o = again.open(22);
    again.b.insert(again.b.end(), skb->data, skb->data + skb->len);
    again.close(o);
    lwtunnel_state *st2 = nullptr;
    ASSERT_EQ(ip_tun_encap_build(&init_net, again.head(), 2, nullptr, &st2, &ack), 0);
    EXPECT_EQ(ip_tun_encap_compare(st, st2), 0);
    // One changed field, 17 against 18, must make the states differ. Without this step a
    // comparison that returned 0 for any pair would pass.
    lwt_tun_info(st2)->ttl = 18;
    EXPECT_NE(ip_tun_encap_compare(st, st2), 0);
    kfree_skb(skb);
    free_state(st);
    free_state(st2);
}

// Each row writes the content of one options nest and names either the refusal or the length of
// the options that result. A geneve option counts 4 bytes of header plus its data, and the data
// must come in multiples of 4.
TEST_F(TunnelCore, option_sets_are_refused_as_their_rules_say)
{
    struct {
        const char *what;
        // The lambdas capture nothing, so they convert to plain function pointers. The second
        // argument is the offset of the open options nest.
        void (*body)(attrs &, size_t);
        int err; // >= 0: the options length
    } cases[] = {
        {"geneve data of 6 bytes", [](attrs &a, size_t) { geneve(a, 1, 2, 6); }, -EINVAL},
        {"geneve data of 124 bytes", [](attrs &a, size_t) { geneve(a, 1, 2, 124); }, 128},
        {"geneve data of 128 bytes, past the length field", [](attrs &a, size_t) { geneve(a, 1, 2, 128); },
         -ERANGE},
        {"options of 252 bytes",
         [](attrs &a, size_t) {
             // Several geneve options may follow one another. These two take 4 + 120 bytes each,
             // 248 together.
             geneve(a, 1, 2, 120);
             geneve(a, 1, 3, 120);
         },
         248},
        {"options of 256 bytes",
         [](attrs &a, size_t) {
             // 128 + 124 + 4 bytes make 256. Each option is acceptable by itself, so it is the
             // total that gets refused.
             geneve(a, 1, 2, 124);
             geneve(a, 1, 3, 120);
             geneve(a, 1, 4, 0);
         },
         -EINVAL},
        {"geneve without its class",
         [](attrs &a, size_t) {
             // Type and data are well formed here, which leaves the absent class as the reason for
             // the refusal.
             const size_t g = a.open(LWTUNNEL_IP_OPTS_GENEVE);
             a.val<u8>(LWTUNNEL_IP_OPT_GENEVE_TYPE, 1);
             a.put(LWTUNNEL_IP_OPT_GENEVE_DATA, "abcd", 4);
             a.close(g);
         },
         -EINVAL},
        {"vxlan after geneve",
         [](attrs &a, size_t) {
             // Kinds cannot be mixed. The reverse order has a row of its own below, because the
             // check must hold whichever kind comes first.
             geneve(a, 1, 2, 4);
             vxlan(a, 7);
         },
         -EINVAL},
        {"two vxlan", [](attrs &a, size_t) {
             // Unlike geneve, vxlan may appear only once.
             vxlan(a, 7);
             vxlan(a, 8);
         },
         -EINVAL},
        {"geneve after vxlan",
         [](attrs &a, size_t) {
             vxlan(a, 7);
             geneve(a, 1, 2, 4);
         },
         -EINVAL},
        {"one vxlan", [](attrs &a, size_t) { vxlan(a, 7); }, 4},
        {"erspan 1 without index",
         [](attrs &a, size_t) {
             // Version 1 is described by an index, which is left out here.
             const size_t n = a.open(LWTUNNEL_IP_OPTS_ERSPAN);
             a.val<u8>(LWTUNNEL_IP_OPT_ERSPAN_VER, 1);
             a.close(n);
         },
         -EINVAL},
        {"erspan 2",
         [](attrs &a, size_t) {
             // Version 2 takes a direction and a hardware id in place of the index, and the result
             // is 12 bytes long.
             const size_t n = a.open(LWTUNNEL_IP_OPTS_ERSPAN);
             a.val<u8>(LWTUNNEL_IP_OPT_ERSPAN_VER, 2);
             a.val<u8>(LWTUNNEL_IP_OPT_ERSPAN_DIR, 1);
             a.val<u8>(LWTUNNEL_IP_OPT_ERSPAN_HWID, 0x2a);
             a.close(n);
         },
         12},
        {"erspan 3",
         [](attrs &a, size_t) {
             const size_t n = a.open(LWTUNNEL_IP_OPTS_ERSPAN);
             a.val<u8>(LWTUNNEL_IP_OPT_ERSPAN_VER, 3);
             a.close(n);
         },
         -EINVAL},
        {"unknown option kind",
         [](attrs &a, size_t) {
             const size_t n = a.open(4);
             a.close(n);
         },
         -EINVAL},
    };
    for (const auto &c : cases) {
        encap e;
        // An id and a destination of zero are accepted, as the rows that succeed show, so a
        // refusal comes from the options.
        e.id_dst(0, 0);
        const size_t o = e.opts();
        c.body(e.a, o);
        e.a.close(o);
        lwtunnel_state *st = nullptr;
        netlink_ack_info ack{};
        const int err = build(e, &st, &ack);
        // A refused build must leave st null, so nothing is left for the caller to free.
        if (c.err < 0) {
            EXPECT_EQ(err, c.err) << c.what;
            EXPECT_EQ(st, nullptr) << c.what;
            continue;
        }
        ASSERT_EQ(err, 0) << c.what << (ack.msg ? ack.msg : "");
        // In a row that succeeds, err holds the expected options length instead of an error code.
        EXPECT_EQ(lwt_tun_info(st)->options_len, c.err) << c.what;
        free_state(st);
    }
}

TEST_F(TunnelCore, an_option_nest_must_carry_the_nested_flag)
{
    encap e;
    const size_t o = e.opts();
    // Only this inner nest lacks the flag, while the options nest around it has it. The message
    // checked below shows that the flag is what stopped the build, and not the missing type and
    // data.
    const size_t g = e.a.open(LWTUNNEL_IP_OPTS_GENEVE, false);
    e.a.val<u16>(LWTUNNEL_IP_OPT_GENEVE_CLASS, 1);
    e.a.close(g);
    e.a.close(o);
    lwtunnel_state *st = nullptr;
    netlink_ack_info ack{};
    EXPECT_EQ(build(e, &st, &ack), -EINVAL);
    ASSERT_NE(ack.msg, nullptr);
    EXPECT_STREQ(ack.msg, "NLA_F_NESTED is missing");
}

// Takes each option kind through both address families: build, fill, build again, compare. A final
// change of one option byte proves that the options take part in the comparison.
TEST_F(TunnelCore, options_round_trip_and_decide_the_comparison)
{
    struct {
        void (*body)(attrs &);
        u16 flag;
    } kinds[] = {
        {[](attrs &a) {
             // Two options of different sizes, 4 + 8 and 4 + 4 bytes, give 20 bytes, so the fill
             // has to step from one option to the next correctly.
             geneve(a, 0x0102, 3, 8, 0x11);
             geneve(a, 0x0104, 5, 4, 0x22);
         },
         TUNNEL_GENEVE_OPT},
        {[](attrs &a) { vxlan(a, 0xffffffffu); }, TUNNEL_VXLAN_OPT},
        {[](attrs &a) {
             const size_t n = a.open(LWTUNNEL_IP_OPTS_ERSPAN);
             a.val<u8>(LWTUNNEL_IP_OPT_ERSPAN_VER, 1);
             a.val<u32>(LWTUNNEL_IP_OPT_ERSPAN_INDEX, cpu_to_be32(77));
             a.close(n);
         },
         TUNNEL_ERSPAN_OPT},
    };
    for (const auto &k : kinds) {
        for (bool v6 : {false, true}) {
            encap e;
            // Only the id is set. The destination attribute of id_dst holds a 4-byte IPv4 address,
            // which would not suit the IPv6 pass over the same body.
            e.a.val<u64>(LWTUNNEL_IP_ID, cpu_to_be64(9));
            const size_t o = e.opts();
            k.body(e.a);
            e.a.close(o);
            lwtunnel_state *st = nullptr;
            netlink_ack_info ack{};
            ASSERT_EQ(build(e, &st, &ack, v6), 0) << k.flag;
            const tunnel_info_record *info = lwt_tun_info(st);
            // The flags are kept in network order and the constants in host order, hence the
            // conversion. Equality also shows that no flag of another kind is set.
            EXPECT_EQ(be16_to_cpu(info->tun_flags), k.flag);
            EXPECT_EQ(info->mode, v6 ? IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6 : IP_TUNNEL_INFO_TX);
            if (k.flag == TUNNEL_VXLAN_OPT) {
                // The request had all 32 bits set, so what is left in the stored word is exactly
                // the mask. The bytes are copied out because the options area has no type of its
                // own.
                u32 gbp;
                memcpy(&gbp, tunnel_info_opts(info), 4);
                EXPECT_EQ(gbp, VXLAN_GBP_MASK) << "only the known bits are kept";
            }
            skbuff *skb = alloc_skb(1024, GFP_KERNEL);
            ASSERT_EQ(v6 ? ip6_tun_encap_fill(skb, st) : ip_tun_encap_fill(skb, st), 0);
            EXPECT_LE((int)skb->len, v6 ? ip6_tun_encap_attr_size(st) : ip_tun_encap_attr_size(st));
            // The options nest goes out without the nested flag; set it as a
            // request would to build again.
            attrs again;
            const size_t oo = again.open(22);
            again.b.insert(again.b.end(), skb->data, skb->data + skb->len);
            again.close(oo);
            // Walks the top-level attributes, starting after the 4-byte outer header and stepping
            // by the padded length: a length of 6 moves 8 bytes on. The nests inside the options
            // are not touched, so they must already carry the flag from the fill, or the second
            // build would refuse them.
            for (size_t at = 4; at + 4 <= again.b.size();) {
                u16 len, type;
                memcpy(&len, &again.b[at], 2);
                memcpy(&type, &again.b[at + 2], 2);
                if (type == LWTUNNEL_IP_OPTS) {
                    type |= NLA_F_NESTED;
                    memcpy(&again.b[at + 2], &type, 2);
                }
                at += NLA_ALIGN(len);
            }
            lwtunnel_state *st2 = nullptr;
            ASSERT_EQ(v6 ? ip6_tun_encap_build(&init_net, again.head(), 10, nullptr, &st2, &ack)
                         : ip_tun_encap_build(&init_net, again.head(), 2, nullptr, &st2, &ack),
                      0)
                << (ack.msg ? ack.msg : "");
            EXPECT_EQ(ip_tun_encap_compare(st, st2), 0) << k.flag;
            // Flips a bit in the last option byte, index 19 of 20 for the geneve case, so a
            // comparison that stopped short of the full length would be caught.
            tunnel_info_opts_rw(lwt_tun_info(st2))[info->options_len - 1] ^= 1;
            EXPECT_NE(ip_tun_encap_compare(st, st2), 0) << k.flag;
            kfree_skb(skb);
            free_state(st, v6);
            free_state(st2, v6);
        }
    }
}

TEST_F(TunnelCore, metadata_replies_turn_the_received_source_into_the_destination)
{
    // The 4 is the room for options behind the metadata, and it has to cover the options_len and
    // the copy below.
    metadata_dst *rx = metadata_dst_alloc(4, METADATA_IP_TUNNEL, GFP_KERNEL);
    ASSERT_NE(rx, nullptr);
    rx->u.tun_info.tun_id = cpu_to_be64(42);
    rx->u.tun_info.u.ipv4.src = cpu_to_be32(0xc0000202);
    rx->u.tun_info.u.ipv4.dst = cpu_to_be32(0xc0000201);
    rx->u.tun_info.tun_flags = cpu_to_be16(TUNNEL_VXLAN_OPT);
    rx->u.tun_info.options_len = 4;
    memcpy(tunnel_info_opts_rw(&rx->u.tun_info), "\x01\x02\x03\x04", 4);
    // The mode of rx is not set by the test. A clear transmit bit is what marks the metadata as
    // received and lets it have a reply.
    metadata_dst *tx = iptunnel_metadata_reply(rx, GFP_KERNEL);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->u.tun_info.tun_id, cpu_to_be64(42));
    EXPECT_EQ(tx->u.tun_info.u.ipv4.dst, cpu_to_be32(0xc0000202));
    // The old destination is not reused as the source; the field is left at zero.
    EXPECT_EQ(tx->u.tun_info.u.ipv4.src, 0u);
    EXPECT_EQ(tx->u.tun_info.mode, IP_TUNNEL_INFO_TX);
    EXPECT_EQ(tx->u.tun_info.options_len, 4);
    EXPECT_EQ(memcmp(tunnel_info_opts(&tx->u.tun_info), "\x01\x02\x03\x04", 4), 0);
    // The reply has the transmit mode set, so it cannot be answered in turn.
    EXPECT_EQ(iptunnel_metadata_reply(tx, GFP_KERNEL), nullptr) << "transmit metadata gets no reply";
    EXPECT_EQ(iptunnel_metadata_reply(nullptr, GFP_KERNEL), nullptr);
    metadata_dst_free(tx);
    metadata_dst_free(rx);
}

// The high four bits of the first byte give the version, but the guess counts only if a whole
// header is present: 20 bytes for version 4, 40 for version 6. The rows with 19 and 39 bytes are
// one short, and version 2 is unknown at any length. No match gives 0.
TEST_F(TunnelCore, the_protocol_guess_reads_the_version_nibble_when_the_header_fits)
{
    struct {
        u8 first;
        unsigned int len;
        u16 want;
    } cases[] = {{0x45, 20, 0x0800}, {0x45, 19, 0}, {0x60, 40, 0x86dd}, {0x60, 39, 0}, {0x20, 60, 0}};
    for (const auto &c : cases) {
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        // The data pointer stays put when bytes are appended, so the network header can be set
        // while the packet is still empty.
        skb_reset_network_header(skb);
        u8 *p = static_cast<u8 *>(skb_put(skb, c.len));
        memset(p, 0, c.len);
        p[0] = c.first;
        EXPECT_EQ(ip_tunnel_parse_protocol(skb), cpu_to_be16(c.want)) << (int)c.first << " " << c.len;
        kfree_skb(skb);
    }
}

TEST_F(TunnelCore, a_pulled_tunnel_header_gives_the_inner_protocol)
{
    struct {
        const char *what;
        unsigned int len;
        // inner is the protocol that the tunnel header announces. eth_type goes into the inner
        // Ethernet header and matters only when inner is 0x6558. A value below 0x0600, such as
        // 0x0500, is a frame length and not a type, so that row expects 0x0004 instead.
        u16 inner, eth_type;
        bool raw;
        int err;
        u16 want;
    } cases[] = {
        {"IPv4 inside", 40, 0x0800, 0, false, 0, 0x0800},
        {"transparent Ethernet with IPv4", 40, 0x6558, 0x0800, false, 0, 0x0800},
        {"transparent Ethernet with a length field", 40, 0x6558, 0x0500, false, 0, 0x0004},
        {"transparent Ethernet, raw", 40, 0x6558, 0x0500, true, 0, 0x6558},
        {"no room for the inner Ethernet header", 8 + 13, 0x6558, 0x0800, false, -ENOMEM, 0},
        {"shorter than the tunnel header", 7, 0x0800, 0, false, -ENOMEM, 0},
    };
    for (const auto &c : cases) {
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        u8 *p = static_cast<u8 *>(skb_put(skb, c.len));
        memset(p, 0, c.len);
        // The type field sits 12 bytes into the inner Ethernet header, behind 8 bytes of tunnel
        // header. Packets under 22 bytes do not have room for it; the row with 8 + 13 bytes is one
        // short on purpose.
        if (c.len >= 8 + 14) {
            p[8 + 12] = (u8)(c.eth_type >> 8);
            p[8 + 13] = (u8)c.eth_type;
        }
        // These fields are set to nonzero values so that the checks below can see the pull clear
        // them.
        skb->hash = 77;
        skb->vlan_tag_present = 1;
        skb->vlan_tci = 5;
        skb->encapsulation = 1;
        const int err = __iptunnel_pull_header(skb, 8, cpu_to_be16(c.inner), c.raw, false);
        EXPECT_EQ(err, c.err) << c.what;
        if (!err) {
            EXPECT_EQ(skb->protocol, cpu_to_be16(c.want)) << c.what;
            // Only the 8 tunnel bytes leave the packet. An inner Ethernet header is read for its
            // type but remains in the data.
            EXPECT_EQ(skb->len, c.len - 8) << c.what;
            EXPECT_EQ(skb->hash, 0u) << c.what;
            EXPECT_EQ(skb->vlan_tag_present, 0) << c.what;
            EXPECT_EQ(skb->encapsulation, 0) << c.what;
        }
        kfree_skb(skb);
    }
}

TEST_F(TunnelCore, offload_state_for_encapsulation)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_put(skb, 60);
    skb_set_network_header(skb, 14);
    skb->ip_summed = ip_summed_partial;
    // The first call finds a packet that is not encapsulated yet: it records the current headers
    // as the inner ones and marks the packet. Partial checksumming lets the mark stay.
    ASSERT_EQ(iptunnel_handle_offloads(skb, 0x40), 0);
    EXPECT_EQ(skb->encapsulation, 1);
    EXPECT_EQ(skb->inner_net_hdr, skb->net_hdr);
    // Not set for device checksumming: not checksummed, no longer marked.
    skb->ip_summed = ip_summed_complete;
    ASSERT_EQ(iptunnel_handle_offloads(skb, 0x40), 0);
    EXPECT_EQ(skb->ip_summed, ip_summed_none);
    EXPECT_EQ(skb->encapsulation, 0);
    kfree_skb(skb);
}

// A tunnel route of a fixed MTU, and a packet route that records the
// path-MTU updates it is given.
unsigned int t_mtu_value = 1300;
// Ignores the route it is asked about, so a test steers the path MTU through the variable alone.
unsigned int t_mtu(const dst *) { return t_mtu_value; }
u32 updated_mtu;
int updates;
// Counts the calls as well as keeping the value, so a test can tell that no update came from an
// update that repeats an MTU.
void t_update(dst *, sock *, skbuff *, u32 mtu, bool confirm)
{
    updated_mtu = mtu;
    updates++;
    EXPECT_FALSE(confirm);
}
// Shared by the tunnel route and the packet's own route, and filled in by SetUp.
dst_family_ops t_ops;

// Environment for the path-MTU check: tunnel_dst supplies the MTU, and the builders make Ethernet
// frames large enough to exceed it.
struct pmtu_env : TunnelCore {
    struct dst tunnel_dst{};
    // The packet's own route: a forwarded one (not local).
    ipv4_route own_rt{};
    struct dst &own_dst = own_rt.dst;
    void SetUp() override
    {
        TunnelCore::SetUp();
        t_ops.family = AF_INET;
        t_ops.mtu = t_mtu;
        t_ops.update_pmtu = t_update;
        tunnel_dst.ops = &t_ops;
        own_dst.ops = &t_ops;
        // These are globals that the tests change, so they are put back for every test.
        t_mtu_value = 1300;
        updates = 0;
        updated_mtu = 0;
    }
    // An Ethernet frame of len bytes from the network header on.
    skbuff *v4(unsigned int len, u16 frag, u32 saddr, u32 daddr, u8 proto = 17, u8 first = 0)
    {
        // Headroom and Ethernet header use 66 + 14 = 80 bytes, a multiple of 4, and leave 48 spare
        // bytes at the end.
        skbuff *skb = alloc_skb(len + 128, GFP_KERNEL);
        skb_reserve(skb, 66); // the network header 4-aligned
        u8 *eth = static_cast<u8 *>(skb_put(skb, 14 + len));
        memset(eth, 0, 14 + len);
        memcpy(eth, "\x02\0\0\0\0\x01\x02\0\0\0\0\x02\x08\x00", 14);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, 14);
        auto *iph = reinterpret_cast<iphdr *>(eth + 14);
        iph->version_ihl = 0x45;
        iph->tot_len = cpu_to_be16((u16)len);
        iph->frag_off = cpu_to_be16(frag);
        iph->ttl = 63;
        iph->protocol = proto;
        iph->saddr = saddr;
        iph->daddr = daddr;
        eth[14 + 20] = first;
        skb->protocol = cpu_to_be16(0x0800);
        skb_dst_set(skb, &own_dst);
        return skb;
    }
    // src0 is the first byte of the source address, enough to turn it into a multicast one. first
    // is the byte behind the 40-byte header. Unlike v4, no route is attached.
    skbuff *v6(unsigned int len, u8 src0 = 0x20, u8 next = 17, u8 first = 0)
    {
        skbuff *skb = alloc_skb(len + 128, GFP_KERNEL);
        skb_reserve(skb, 66); // the network header 4-aligned
        u8 *eth = static_cast<u8 *>(skb_put(skb, 14 + len));
        memset(eth, 0, 14 + len);
        memcpy(eth, "\x02\0\0\0\0\x01\x02\0\0\0\0\x02\x86\xdd", 14);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, 14);
        u8 *h = eth + 14;
        h[0] = 0x60;
        // IPv6 counts the payload without its header: 1360 for a packet of 1400.
        const u16 pl = cpu_to_be16((u16)(len - 40));
        memcpy(h + 4, &pl, 2);
        h[6] = next;
        h[7] = 64;
        h[8] = src0;
        // The addresses fill bytes 8 to 23 and 24 to 39. Their last bytes, 1 for the source and 2
        // for the destination, let a test see them swapped.
        h[23] = 1;
        h[24] = 0x20;
        h[39] = 2;
        h[40] = first;
        skb->protocol = cpu_to_be16(0x86dd);
        return skb;
    }
    // The route is a member of the fixture, so the packet's hold on it is dropped before the
    // packet is freed. Otherwise freeing would release a reference that was never taken.
    void release(skbuff *skb)
    {
        skb->dst_ref = 0;
        kfree_skb(skb);
    }
};

TEST_F(pmtu_env, a_df_ipv4_packet_too_big_becomes_an_icmp_frag_needed_back_to_its_source)
{
    const u32 src = cpu_to_be32(0xc0000202), dst = cpu_to_be32(0xc6336402);
    skbuff *skb = v4(1400, 0x4000, src, dst);
    // The check rewrites the packet in place into the reply and returns its new length, Ethernet
    // header included. Zero means that there is no reply.
    const int len = skb_tunnel_check_pmtu(skb, &tunnel_dst, 0, true);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(updated_mtu, 1300u);
    ASSERT_GT(len, 0);
    EXPECT_EQ(len, (int)skb->len);
    // 576 is the size of the whole IP packet: 20 bytes of header, 8 of ICMP and 548 quoted from
    // the original.
    EXPECT_EQ(len, 14 + 576);
    const u8 *eth = skb->data;
    EXPECT_EQ(memcmp(eth, "\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00", 14), 0) << "addresses swapped";
    const auto *iph = reinterpret_cast<const iphdr *>(eth + 14);
    EXPECT_EQ(iph->saddr, dst);
    EXPECT_EQ(iph->daddr, src);
    EXPECT_EQ(iph->protocol, IPPROTO_ICMP);
    EXPECT_EQ(iph->ttl, 63);
    EXPECT_EQ(be16_to_cpu(iph->tot_len), 576);
    EXPECT_EQ(iph->frag_off, cpu_to_be16(0x4000));
    // Summing a header together with its own checksum field folds to 0 when the checksum is right,
    // so the expected value need not be computed.
    EXPECT_EQ(csum_fold(csum_partial(iph, 20, 0)), 0) << "header checksum";
    const u8 *icmp = eth + 34;
    // Type 3 with code 4 is destination unreachable, fragmentation needed. The MTU to use follows
    // in bytes 6 and 7.
    EXPECT_EQ(icmp[0], 3);
    EXPECT_EQ(icmp[1], 4);
    EXPECT_EQ((icmp[6] << 8) | icmp[7], 1300);
    EXPECT_EQ(csum_fold(csum_partial(icmp, 576 - 20, 0)), 0) << "ICMP checksum";
    const auto *quoted = reinterpret_cast<const iphdr *>(icmp + 8);
    EXPECT_EQ(quoted->saddr, src);
    release(skb);
}

// The route update and the reply are separate decisions. In these rows the function returns 0 and
// the packet keeps its length, but the update still happens unless the packet fits. A packet of
// exactly the MTU, 1300, fits.
TEST_F(pmtu_env, ipv4_packets_that_get_only_the_update)
{
    const u32 src = cpu_to_be32(0xc0000202), dst = cpu_to_be32(0xc6336402);
    struct {
        const char *what;
        unsigned int len;
        u16 frag;
        u32 s, d;
        u8 proto, first;
        bool reply;
        int updates;
    } cases[] = {
        {"fits", 1300, 0x4000, src, dst, 17, 0, true, 0},
        {"not DF", 1400, 0, src, dst, 17, 0, true, 1},
        {"DF with an offset", 1400, 0x4001, src, dst, 17, 0, true, 1},
        {"multicast destination", 1400, 0x4000, src, cpu_to_be32(0xe0000001), 17, 0, true, 1},
        {"broadcast destination", 1400, 0x4000, src, 0xffffffffu, 17, 0, true, 1},
        {"zero source", 1400, 0x4000, 0, dst, 17, 0, true, 1},
        {"loopback source", 1400, 0x4000, cpu_to_be32(0x7f000001), dst, 17, 0, true, 1},
        {"an ICMP error", 1400, 0x4000, src, dst, 1, 3, true, 1},
        {"no reply asked", 1400, 0x4000, src, dst, 17, 0, false, 1},
    };
    for (const auto &c : cases) {
        updates = 0;
        skbuff *skb = v4(c.len, c.frag, c.s, c.d, c.proto, c.first);
        const unsigned int before = skb->len;
        EXPECT_EQ(skb_tunnel_check_pmtu(skb, &tunnel_dst, 0, c.reply), 0) << c.what;
        EXPECT_EQ(updates, c.updates) << c.what;
        EXPECT_EQ(skb->len, before) << c.what;
        release(skb);
    }
    // An ICMP echo request does get its reply; a path below 576 does not.
    skbuff *skb = v4(1400, 0x4000, src, dst, 1, 8);
    // The same protocol as the ICMP error row, but type 8 is a request, so answering it cannot set
    // errors off against errors.
    EXPECT_GT(skb_tunnel_check_pmtu(skb, &tunnel_dst, 0, true), 0);
    release(skb);
    t_mtu_value = 600;
    skb = v4(1400, 0x4000, src, dst);
    // The headroom of 30 is taken off the route MTU: 600 - 30 = 570. The update is made with that
    // value even though the reply is withheld.
    EXPECT_EQ(skb_tunnel_check_pmtu(skb, &tunnel_dst, 30, true), 0) << "570 is below 576";
    EXPECT_EQ(updated_mtu, 570u);
    release(skb);
}

TEST_F(pmtu_env, an_ipv6_packet_too_big_gets_a_packet_too_big_of_at_most_1280_bytes)
{
    t_mtu_value = 1350;
    skbuff *skb = v6(1400);
    // 1350 less a headroom of 50 makes the 1300 reported below. The reply is cut to 1280 bytes,
    // the least MTU an IPv6 link may have, and 14 bytes of Ethernet header are added.
    const int len = skb_tunnel_check_pmtu(skb, &tunnel_dst, 50, true);
    ASSERT_EQ(len, 14 + 1280);
    const u8 *h = skb->data + 14;
    EXPECT_EQ(h[0] >> 4, 6);
    EXPECT_EQ(h[6], 58);
    EXPECT_EQ(h[8], 0x20);
    EXPECT_EQ(h[23], 2) << "source is the old destination";
    EXPECT_EQ(h[39], 1);
    const u8 *icmp6 = h + 40;
    // Type 2 with code 0 is packet too big, with the MTU as a 32-bit word at offset 4.
    EXPECT_EQ(icmp6[0], 2);
    EXPECT_EQ(icmp6[1], 0);
    u32 mtu;
    memcpy(&mtu, icmp6 + 4, 4);
    EXPECT_EQ(be32_to_cpu(mtu), 1300u);
    const u32 plen = 1280 - 40;
    // The ICMPv6 checksum also covers a pseudo-header of both addresses, the length 1240 and the
    // protocol 58. With the checksum field included, a correct message gives 0.
    EXPECT_EQ(csum_ipv6_magic(h + 8, h + 24, plen, 58, csum_partial(icmp6, (int)plen, 0)), 0);
    release(skb);
    // Each row has one reason for silence. Type 1 is an error message; type 137 is not in the
    // error range, so redirects need a rule of their own.
    struct {
        const char *what;
        unsigned int mtu;
        u8 src0, next, first;
    } none[] = {
        {"below 1280", 1279, 0x20, 17, 0},
        {"multicast source", 1300, 0xff, 17, 0},
        {"an ICMPv6 error", 1300, 0x20, 58, 1},
        {"a redirect", 1300, 0x20, 58, 137},
    };
    for (const auto &c : none) {
        t_mtu_value = c.mtu;
        skb = v6(1400, c.src0, c.next, c.first);
        EXPECT_EQ(skb_tunnel_check_pmtu(skb, &tunnel_dst, 0, true), 0) << c.what;
        release(skb);
    }
    // A non-first fragment is not answered.
    t_mtu_value = 1300;
    // Next header 44 puts a fragment header at byte 40. It names 17 as the protocol behind it, and
    // 0x08 in its fourth byte is offset 1, since the low three bits of that field are not part of
    // the offset.
    skb = v6(1400, 0x20, 44);
    skb->data[14 + 40] = 17;
    skb->data[14 + 40 + 3] = 0x08; // offset 1
    EXPECT_EQ(skb_tunnel_check_pmtu(skb, &tunnel_dst, 0, true), 0);
    release(skb);
}

// A tunnel device with its software counters, sending through a route
// on the output tests' device whose output slot records the packet.
struct TunnelXmit : ip_out_env {
    net_device *tdev = nullptr, *out_dev = nullptr;
    pcpu_sw_netstats tstats{};
    ipv4_route *rt = nullptr;
    void SetUp() override
    {
        ip_out_env::SetUp();
        out_dev = make_dev();
        out_dev->nd_net = &init_net;
        tdev = make_dev(1, 2);
        tdev->nd_net = &init_net;
        tdev->ml_priv = &tstats;
        rt = make_route(out_dev);
        // Packets that reach the output end up in the out vector, where the tests examine them.
        rt->dst.output = record_out;
    }
    void TearDown() override
    {
        // The counters are a member of this fixture and not memory of the device, so the device
        // lets go of them before the base class tears down.
        tdev->ml_priv = nullptr;
        ip_out_env::TearDown();
    }
    // An inner datagram of len bytes about to be encapsulated by tdev.
    skbuff *inner(unsigned int len)
    {
        skbuff *skb = datagram(len, 0, nullptr);
        // Records the present headers as the inner ones. The transmit path counts its bytes from
        // there, so this has to come before the outer header is added.
        skb_reset_inner_headers(skb);
        skb->dev = tdev;
        // A flag left over from forwarding, set so that a test can see transmit clear the control
        // block.
        IPCB(skb)->flags = IPSKB_FORWARDED;
        return skb;
    }
    // The caller's reference to the route goes with the packet.
    void xmit(skbuff *skb, u16 df, u8 tos = 0x10, u8 ttl = 33)
    {
        // Transmit uses up one route reference per packet. Taking one here keeps the fixture's own
        // reference intact over repeated calls.
        dst_hold(&rt->dst);
        iptunnel_xmit(nullptr, rt, skb, cpu_to_be32(0xc0000201), cpu_to_be32(0xc6336409), 4, tos, ttl,
                      cpu_to_be16(df), false);
    }
};

TEST_F(TunnelXmit, a_packet_leaves_inside_a_new_ipv4_header_and_is_counted)
{
    xmit(inner(100), IP_DF);
    ASSERT_EQ(out.size(), 1u);
    skbuff *o = out[0];
    const iphdr *iph = ip_hdr(o);
    EXPECT_EQ(o->data, reinterpret_cast<u8 *>(const_cast<iphdr *>(iph)));
    EXPECT_EQ(iph->version_ihl, 0x45);
    EXPECT_EQ(iph->protocol, 4);
    EXPECT_EQ(iph->tos, 0x10);
    EXPECT_EQ(iph->ttl, 33);
    EXPECT_EQ(iph->saddr, cpu_to_be32(0xc0000201));
    EXPECT_EQ(iph->daddr, cpu_to_be32(0xc6336409));
    EXPECT_EQ(ip_frag_word(iph), IP_DF);
    EXPECT_EQ(iph->id, 0) << "a DF packet without a socket carries identifier 0";
    // The 100 inner bytes plus the new 20-byte header.
    EXPECT_EQ(be16_to_cpu(iph->tot_len), 120u);
    EXPECT_TRUE(header_checksum_ok(o));
    EXPECT_EQ(skb_dst(o), &rt->dst);
    EXPECT_EQ(IPCB(o)->flags, 0) << "the control block starts afresh";
    // The inner datagram follows unchanged.
    const iphdr *in = reinterpret_cast<const iphdr *>(o->data + 20);
    EXPECT_EQ(in->daddr, cpu_to_be32(0xc6336402));
    EXPECT_EQ(tstats.tx_packets, 1u);
    EXPECT_EQ(tstats.tx_bytes, 100u) << "the inner length is counted";
}

TEST_F(TunnelXmit, a_locked_route_mtu_clears_the_dont_fragment_value)
{
    // With the MTU locked, the IP_DF that the caller passes is dropped. The second packet asks for
    // no DF on an unlocked route and must come out the same.
    rt->rt_mtu_locked = 1;
    xmit(inner(60), IP_DF);
    rt->rt_mtu_locked = 0;
    xmit(inner(60), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(ip_frag_word(ip_hdr(out[0])), 0);
    EXPECT_EQ(ip_frag_word(ip_hdr(out[1])), 0);
    EXPECT_TRUE(header_checksum_ok(out[1]));
}

// The return value of the output path picks the counter: success and congestion notification count
// as sent, a drop code or a negative error as dropped. The expected totals accumulate because the
// counters are not reset between rows.
TEST_F(TunnelXmit, output_results_decide_the_counter_and_stats64_adds_both_sets)
{
    struct {
        const char *what;
        int result;
        u64 packets, dropped;
    } rows[] = {
        {"sent", 0, 1, 0},
        {"congestion notification still counts as sent", NET_XMIT_CN, 1, 0},
        {"a drop", NET_XMIT_DROP, 0, 1},
        {"an error", -ENOBUFS, 0, 1},
    };
    u64 packets = 0, dropped = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Aims the chosen result at the next packet to go out, counted from 1, so it strikes the
        // one sent in this row. Zero, set further down, selects no packet.
        fail_output_at = out.size() + 1;
        fail_output_err = r.result;
        xmit(inner(80), 0);
        packets += r.packets;
        dropped += r.dropped;
        EXPECT_EQ(tstats.tx_packets, packets);
        EXPECT_EQ(tdev->stats.tx_dropped, dropped);
    }
    EXPECT_EQ(tdev->stats.tx_errors, 0u);
    // A packet that carries nothing past its inner header counts as dropped.
    skbuff *skb = inner(40);
    // Moves the inner network header to the end of the data, so the inner length comes out as 0
    // although the packet itself has bytes.
    skb->inner_net_hdr = (u16)(skb->tail - skb->head);
    fail_output_at = 0;
    xmit(skb, 0);
    EXPECT_EQ(tdev->stats.tx_dropped, dropped + 1);

    tstats.rx_packets = 7;
    tstats.rx_bytes = 700;
    tdev->stats.rx_errors = 3;
    rtnl_link_stats64 st;
    // Filled with ones beforehand, so a field that the function failed to write would show up as a
    // huge number; rx_nohandler is checked for that reason.
    memset(&st, 0xff, sizeof st);
    ip_tunnel_get_stats64(tdev, &st);
    EXPECT_EQ(st.tx_packets, packets);
    // Only the two sent packets of 80 bytes count, 160 in all. Packet and byte counts come from
    // tstats, drops and errors from the device's own stats.
    EXPECT_EQ(st.tx_bytes, 80u * packets);
    EXPECT_EQ(st.tx_dropped, dropped + 1);
    EXPECT_EQ(st.rx_packets, 7u);
    EXPECT_EQ(st.rx_bytes, 700u);
    EXPECT_EQ(st.rx_errors, 3u);
    EXPECT_EQ(st.rx_nohandler, 0u);
}

TEST_F(TunnelXmit, the_header_operations_guess_the_protocol)
{
    // Compares the function pointer itself, so the guess tested earlier is known to be the one the
    // device operations use.
    EXPECT_EQ(ip_tunnel_header_ops.parse_protocol, &ip_tunnel_parse_protocol);
    EXPECT_EQ(ip_tunnel_header_ops.create, nullptr);
}

} // namespace
