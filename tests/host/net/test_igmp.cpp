// IGMP group state without a wire: which sources go into each IGMPv3
// record type, the time codes of queries, the snooping check of received
// IGMP, and on a registered device the interface-level filter merges of
// include and exclude users, the group hash, allocation-failure rollback
// and the deleted records of IGMPv3 leaves.
#include "fib_fixture.h"
#include <algorithm>
#include <net/dev_path.h>
#include <net/igmp.h>
#include <morvu/checksum.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>

namespace {

// Checks the IGMP code at three levels. Pure helpers are called on hand-built structs, the
// received-packet check runs on packets assembled byte by byte, and the group code runs against an
// interface registered anew for each test of the fixture. Those last tests join groups and edit
// sources under the rtnl lock, then read the interface's live and deleted lists directly. Filters
// come off before their user leaves, because the last leave takes the group from the live list. A
// closing random test compares the lists with a simple model after every edit.
constexpr __be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    // The parts are unsigned, so a first byte above 127 shifts into the top bit without signed
    // overflow. ip4(192, 0, 2, 1) forms 0xC0000201 and is then put in network order, the form in
    // which the group code keeps and compares addresses.
    return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d);
}

// --- igmpv3_source_in_record ----------------------------------------------------------

struct in_record_case {
    // Record type number as sent on the wire; the table runs through 1 to 6, and 7 stands for a
    // type that takes no source.
    int type;
    u32 mode;
    unsigned long grp_ex; // exclude users of the group
    // Nonzero while a source-specific query is being answered; types 1 and 2 then take just the
    // sources whose sf_gsresp is set.
    u8 gsquery;
    // How many users name the source in each mode. In exclude mode src_ex is weighed against
    // grp_ex: the source is blocked for the interface when the two are equal.
    unsigned long src_in, src_ex;
    // gsresp is the mark left on a source by a source-specific query, and crcount the number of
    // change records still owed for it.
    u8 gsresp, crcount;
    // Whether the group or the source is being reported from a deleted list. Both go to the
    // function as arguments, since neither struct holds that fact here.
    bool gdel, sdel;
    bool want;
};

class SourceInRecord : public ::testing::TestWithParam<in_record_case> {};

TEST_P(SourceInRecord, follows_the_record_rules)
{
    const in_record_case &c = GetParam();
    // Both structs start zeroed, so a rule that read a field outside the table would see zero and
    // not leftover memory.
    igmp_group g = {};
    g.sfmode = c.mode;
    g.sfcount[MCAST_EXCLUDE] = c.grp_ex;
    g.gsquery = c.gsquery;
    igmp_source s = {};
    s.sf_count[MCAST_INCLUDE] = c.src_in;
    s.sf_count[MCAST_EXCLUDE] = c.src_ex;
    s.sf_gsresp = c.gsresp;
    s.sf_crcount = c.crcount;
    EXPECT_EQ(igmpv3_source_in_record(&g, c.type, c.gdel, c.sdel, &s), c.want);
}

// Typed u32 to match the mode fields they initialise and are compared with; the interface tests
// further down use them too.
constexpr u32 IN = MCAST_INCLUDE, EX = MCAST_EXCLUDE;
// Rows are positional: type, mode, grp_ex, gsquery, src_in, src_ex, gsresp, crcount, gdel, sdel,
// want. As an example, {2, EX, 2, 0, 0, 2, ...} has two exclude users who both name the source, so
// it is reported; with src_ex at 1 one user still wants it and it is left out.
INSTANTIATE_TEST_SUITE_P(
    Table, SourceInRecord,
    ::testing::Values(
        // Current state: never for deleted groups or sources, nor for
        // unmarked sources under a source-specific query.
        in_record_case{1, IN, 0, 0, 1, 0, 0, 0, false, false, true},
        in_record_case{1, IN, 0, 0, 1, 0, 0, 0, true, false, false},
        in_record_case{2, EX, 1, 0, 0, 1, 0, 0, false, true, false},
        in_record_case{1, IN, 0, 1, 1, 0, 0, 0, false, false, false},
        in_record_case{1, IN, 0, 1, 1, 0, 1, 0, false, false, true},
        // Exclude mode: an included source only in type 1; an excluded
        // one when every exclude user names it.
        in_record_case{1, EX, 2, 0, 1, 0, 0, 0, false, false, true},
        in_record_case{2, EX, 2, 0, 1, 0, 0, 0, false, false, false},
        in_record_case{2, EX, 2, 0, 0, 2, 0, 0, false, false, true},
        in_record_case{2, EX, 2, 0, 0, 1, 0, 0, false, false, false},
        // Change to include: sources with include users.
        in_record_case{3, IN, 0, 0, 1, 0, 0, 0, false, false, true},
        in_record_case{3, IN, 0, 0, 0, 1, 0, 0, false, false, false},
        in_record_case{3, IN, 0, 0, 1, 0, 0, 0, false, true, false},
        // Change to exclude: excluded by all, included by none.
        in_record_case{4, EX, 1, 0, 0, 1, 0, 0, false, false, true},
        in_record_case{4, EX, 1, 0, 1, 1, 0, 0, false, false, false},
        in_record_case{4, EX, 0, 0, 0, 0, 0, 0, false, false, false},
        in_record_case{4, EX, 2, 0, 0, 1, 0, 0, false, false, false},
        // Allow: retransmissions owed; live list in include mode, deleted
        // list in exclude mode; never for a deleted group.
        in_record_case{5, IN, 0, 0, 1, 0, 0, 2, false, false, true},
        in_record_case{5, IN, 0, 0, 1, 0, 0, 0, false, false, false},
        in_record_case{5, IN, 0, 0, 1, 0, 0, 2, false, true, false},
        in_record_case{5, EX, 1, 0, 0, 0, 0, 2, false, true, true},
        in_record_case{5, EX, 1, 0, 0, 0, 0, 2, true, true, false},
        // Block: include mode for a deleted group or a deleted source
        // still owed; exclude mode for live sources still owed.
        in_record_case{6, IN, 0, 0, 1, 0, 0, 0, true, false, true},
        in_record_case{6, IN, 0, 0, 0, 0, 0, 2, false, true, true},
        in_record_case{6, IN, 0, 0, 0, 0, 0, 0, false, true, false},
        in_record_case{6, IN, 0, 0, 1, 0, 0, 2, false, false, false},
        in_record_case{6, EX, 1, 0, 0, 1, 0, 2, false, false, true},
        in_record_case{6, EX, 1, 0, 0, 1, 0, 2, false, true, false},
        in_record_case{6, EX, 1, 0, 0, 1, 0, 2, true, false, false},
        in_record_case{6, EX, 1, 0, 0, 1, 0, 0, false, false, false},
        in_record_case{7, IN, 0, 0, 1, 0, 0, 0, false, false, false}));

// Codes below 128 stand for themselves. From 128 up, the low four bits with 16 added are shifted
// left by the next three bits plus 3: 0x8f gives 31 << 3 = 248, 0x90 gives 16 << 4 = 256 and 0xff
// gives 31 << 10 = 31744. The rows at 127, 128, 0x8f and 0x90 sit on the edges where the formula
// or the exponent changes.
TEST(IgmpTimeCode, decodes_linear_and_exponential_codes)
{
    const struct {
        u8 code;
        u32 value;
    } cases[] = {{0, 0}, {1, 1}, {100, 100}, {127, 127}, {128, 128}, {0x8f, 248}, {0x90, 256}, {0xff, 31744}};
    for (const auto &c : cases)
        EXPECT_EQ(igmpv3_time_code(c.code), c.value) << (int)c.code;
}

// --- ip_mc_check_igmp -----------------------------------------------------------------

u16 sum16(const u8 *p, unsigned int n) { return csum_fold(csum_partial(p, (int)n, 0)); }

// One packet and the result it must get. The fields are filled by position and want comes last, so
// a row has to spell out the defaulted fields as well.
struct check_case {
    const char *name;
    // The bytes after the IP header. Bytes 2 and 3 are placeholders: check_packet overwrites them
    // with a computed checksum once the message has at least four bytes.
    std::vector<u8> igmp;
    __be32 dst;
    u8 proto = IPPROTO_IGMP;
    // May be negative. With 8 message bytes, 4 claims 32 bytes for a 28-byte packet; with 10
    // message bytes, -2 claims 28 for a 30-byte one and leaves two trailing bytes.
    int tot_len_extra = 0; // claimed beyond the bytes present
    bool bad_ip_csum = false;
    bool bad_igmp_csum = false;
    int want;
};

// Builds a 20-byte IP header without options followed by the message, filling in both checksums.
// The caller owns the returned packet and frees it.
skbuff *check_packet(const check_case &c)
{
    const unsigned int len = 20 + (unsigned int)c.igmp.size();
    skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
    // Half of the 64 spare bytes become headroom and the rest stays behind the data as tailroom.
    skb_reserve(skb, 32);
    u8 *p = static_cast<u8 *>(skb_put(skb, len));
    // Zeroing also clears the checksum field, which has to be zero while the header is summed
    // below.
    memset(p, 0, 20);
    // Version 4 with a header of five 32-bit words, matching the 20 bytes used throughout this
    // function.
    p[0] = 0x45;
    // A negative extra wraps in the unsigned sum and still gives the right total: 30 plus
    // (unsigned)-2 is 28.
    const unsigned int tot = len + (unsigned int)c.tot_len_extra;
    p[2] = (u8)(tot >> 8);
    p[3] = (u8)tot;
    p[8] = 1;
    p[9] = c.proto;
    const __be32 src = ip4(192, 0, 2, 2);
    memcpy(p + 12, &src, 4);
    memcpy(p + 16, &c.dst, 4);
    // Has to come after the length, protocol and addresses are in place, as a later change to one
    // of them would spoil the sum.
    u16 s = sum16(p, 20);
    // Flipping one bit is enough to make the sum fail, and the rest of the packet stays valid so
    // that no other check can be the one refusing it.
    if (c.bad_ip_csum)
        s ^= 1;
    // The sum is a host-order number, so the high byte is stored first to give wire order.
    p[10] = (u8)(s >> 8);
    p[11] = (u8)s;
    if (!c.igmp.empty())
        memcpy(p + 20, c.igmp.data(), c.igmp.size());
    // Messages shorter than four bytes have no room for a checksum field, so they are left as
    // given.
    if (c.igmp.size() >= 4) {
        // Clears whatever the row had here, because the checksum is computed with its own field at
        // zero.
        p[22] = p[23] = 0;
        // Covers the bytes really present, not the claimed total length. When the two differ, the
        // caller has to redo this checksum itself.
        u16 is = sum16(p + 20, (unsigned int)c.igmp.size());
        if (c.bad_igmp_csum)
            is ^= 1;
        p[22] = (u8)(is >> 8);
        p[23] = (u8)is;
    }
    // The check finds the IP header through the network header offset, which is still unset on a
    // freshly built packet.
    skb_reset_network_header(skb);
    return skb;
}

TEST(IgmpSnoopingCheck, accepts_valid_messages_and_refuses_the_rest)
{
    net_host_start();
    const __be32 all_hosts = ip4(224, 0, 0, 1), g = ip4(239, 1, 1, 1);
    const std::vector<check_case> cases = {
        {"v2 report", {0x16, 0, 0, 0, 239, 1, 1, 1}, g, IPPROTO_IGMP, 0, false, false, 0},
        {"v1 report", {0x12, 0, 0, 0, 239, 1, 1, 1}, g, IPPROTO_IGMP, 0, false, false, 0},
        {"leave", {0x17, 0, 0, 0, 239, 1, 1, 1}, ip4(224, 0, 0, 2), IPPROTO_IGMP, 0, false, false, 0},
        {"v3 report", {0x22, 0, 0, 0, 0, 0, 0, 0}, ip4(224, 0, 0, 22), IPPROTO_IGMP, 0, false, false, 0},
        {"general query to all hosts", {0x11, 100, 0, 0, 0, 0, 0, 0}, all_hosts, IPPROTO_IGMP, 0, false, false, 0},
        {"general query to all routers", {0x11, 100, 0, 0, 0, 0, 0, 0}, ip4(224, 0, 0, 2), IPPROTO_IGMP, 0, false,
         false, -EINVAL},
        {"group query to the group", {0x11, 100, 0, 0, 239, 1, 1, 1}, g, IPPROTO_IGMP, 0, false, false, 0},
        {"v3 query", {0x11, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, all_hosts, IPPROTO_IGMP, 0, false, false, 0},
        {"10-byte query", {0x11, 0, 0, 0, 0, 0, 0, 0, 2, 0}, all_hosts, IPPROTO_IGMP, 0, false, false, -EINVAL},
        {"UDP", {0, 0, 0, 0, 0, 0, 0, 0}, g, IPPROTO_UDP, 0, false, false, -ENOMSG},
        {"unknown type", {0x30, 0, 0, 0, 0, 0, 0, 0}, g, IPPROTO_IGMP, 0, false, false, -ENOMSG},
        {"6 bytes of IGMP", {0x16, 0, 0, 0, 239, 1}, g, IPPROTO_IGMP, 0, false, false, -EINVAL},
        {"bad IGMP checksum", {0x16, 0, 0, 0, 239, 1, 1, 1}, g, IPPROTO_IGMP, 0, false, true, -EINVAL},
        {"bad header checksum", {0x16, 0, 0, 0, 239, 1, 1, 1}, g, IPPROTO_IGMP, 0, true, false, -EINVAL},
        {"total length past the packet", {0x16, 0, 0, 0, 239, 1, 1, 1}, g, IPPROTO_IGMP, 4, false, false, -EINVAL},
    };
    for (const check_case &c : cases) {
        skbuff *skb = check_packet(c);
        EXPECT_EQ(ip_mc_check_igmp(skb), c.want) << c.name;
        kfree_skb(skb);
    }
    // Trailing bytes beyond the total length are not summed.
    check_case c = {"v2 report", {0x16, 0, 0, 0, 239, 1, 1, 1, 0xaa, 0xbb}, g, IPPROTO_IGMP, -2, false, false, 0};
    // Ten message bytes with an extra of -2: the buffer holds 30 bytes while the header claims 28,
    // so 0xaa and 0xbb lie outside the datagram.
    skbuff *skb = check_packet(c);
    u8 *p = skb->data;
    // check_packet summed all ten bytes; the checksum is made again over the eight that count. If
    // the tail were included in the check, this value would no longer fit.
    p[22] = p[23] = 0;
    const u16 is = sum16(p + 20, 8);
    p[22] = (u8)(is >> 8);
    p[23] = (u8)is;
    EXPECT_EQ(ip_mc_check_igmp(skb), 0);
    kfree_skb(skb);
}

// The header sum over every length of header: intact headers pass on to
// the protocol test (UDP: not a message), and a changed byte in any word
// is caught as the byte-wise sum catches it.
TEST(IgmpSnoopingCheck, header_sum_covers_every_word_of_every_header_length)
{
    net_host_start();
    // The header length field counts 32-bit words, so 5 to 15 covers each legal size, from 20 to
    // 60 bytes.
    for (unsigned int ihl = 5; ihl <= 15; ihl++) {
        const unsigned int hlen = ihl * 4, len = hlen + 8;
        skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
        skb_reserve(skb, 32);
        u8 *p = static_cast<u8 *>(skb_put(skb, len));
        // Filler that varies from byte to byte and with the header length, so a sum that skips or
        // repeats a word is unlikely to come out right. The fields the check needs are written
        // over it next.
        for (unsigned int i = 0; i < len; i++)
            p[i] = (u8)(0x9d * (i + ihl) + 0x31);
        p[0] = (u8)(0x40 | ihl);
        p[2] = (u8)(len >> 8);
        p[3] = (u8)len;
        // UDP separates the two outcomes: a good header sum goes on to the protocol test and gives
        // -ENOMSG, a bad one stops earlier with -EINVAL.
        p[9] = IPPROTO_UDP;
        p[10] = p[11] = 0;
        const u16 s = sum16(p, hlen);
        p[10] = (u8)(s >> 8);
        p[11] = (u8)s;
        skb_reset_network_header(skb);
        // A header summed together with its own checksum folds to zero. If this does not hold, the
        // cases below would prove nothing, hence the fatal assertion.
        ASSERT_EQ(sum16(p, hlen), 0) << ihl;
        EXPECT_EQ(ip_mc_check_igmp(skb), -ENOMSG) << ihl;
        for (unsigned int w = 0; w < ihl; w++) {
            // A byte of the word no other check reads: TOS, identification,
            // TTL, then the addresses and options.
            const unsigned int at = w == 0 ? 1 : w == 2 ? 8 : 4 * w;
            // Changes a single bit in this word. For w = 3 that is byte 12, the first byte of the
            // source address; for w = 5 and up it falls in the options.
            p[at] ^= 0x10;
            const int want = sum16(p, hlen) ? -EINVAL : -ENOMSG;
            // Makes sure the reference sum itself notices the change; otherwise the next line
            // could pass with both sides missing it.
            EXPECT_EQ(want, -EINVAL) << ihl << " " << w;
            EXPECT_EQ(ip_mc_check_igmp(skb), want) << "header of " << ihl << " words, word " << w;
            // The same exclusive-or restores the byte, so the next word is tested with one change
            // in the header and not several.
            p[at] ^= 0x10;
        }
        kfree_skb(skb);
    }
}

// --- Interface group state -------------------------------------------------------------

class IgmpGroups : public ::testing::Test {
public:
    // Packets handed to the device. It is static because the transmit callback has no pointer to
    // the fixture, and it carries over between tests, so a test that reads it must zero it first.
    static inline unsigned reports_sent = 0;
    // Takes over the packet as a driver would: it is counted, freed and reported as sent.
    static int count_xmit(skbuff *skb, net_device *)
    {
        reports_sent++;
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    // Open and stop come from the shared fixture and the transmit hook is the counting one. Static
    // storage keeps the table valid for as long as a device points to it.
    static constexpr netdev_ops ops = {
        .ndo_open = fib_fixture_open, .ndo_stop = fib_fixture_stop, .ndo_start_xmit = count_xmit};
    static void setup(net_device *d)
    {
        // The shared setup runs first, so the counting operations are what the device ends up
        // with.
        fib_fixture_setup(d);
        d->dev_ops = &ops;
    }
    static void SetUpTestSuite()
    {
        fib_host_register();
        route_host_start(); // the change timer's reports route
        seam_dst_real_release = true;
        // Per-namespace IPv4 counters, registered for the whole suite and removed again in
        // TearDownTestSuite.
        ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
    }
    static void TearDownTestSuite()
    {
        // Undone in the reverse of the set-up order.
        unregister_pernet_subsys(&ipv4_mib_ops);
        seam_dst_real_release = false;
        fib_host_unregister();
    }
    void SetUp() override
    {
        // The defaults the family's start-up would set.
        ipv4_net(&init_net)->sysctl_igmp_qrv = 2;
        ipv4_net(&init_net)->sysctl_igmp_llm_reports = 1;
        // Has to precede register_netdevice: the IPv4 record read below is created from the
        // device's registration event.
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        dev = alloc_netdev_mqs(0, "mc0", NET_NAME_USER, setup, 1, 1);
        dev->nd_net = &init_net;
        rtnl_lock();
        ASSERT_EQ(register_netdevice(dev), 0);
        // Bringing the device up also joins the all-hosts group, so a test starts with one group
        // already on the list.
        ASSERT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
        // Borrowed from the device: it stays valid until the device is unregistered in TearDown.
        in_dev = __in_dev_get_rtnl(dev);
        rtnl_unlock();
        ASSERT_NE(in_dev, nullptr);
    }
    void TearDown() override
    {
        rtnl_lock();
        unregister_netdevice(dev);
        free_netdev(dev);
        rtnl_unlock();
        // Waits for the deferred frees started by the unregistration before the notifier goes
        // away.
        rcu_barrier();
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        // Minus one turns allocation failures off, so that a test which stopped early cannot pass
        // them on to the next.
        seam_fail_allocations_after(-1);
    }
    // Walks the live list for a group in network byte order. Deleted records sit on mc_tomb and
    // are not searched, so nullptr means no user is joined, not that nothing is owed.
    igmp_group *group(__be32 g)
    {
        for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu)
            if (im->multiaddr == g)
                return im;
        return nullptr;
    }
    // Looks through the live sources alone; an entry that has moved to the group's tomb list is
    // not found.
    igmp_source *source(igmp_group *im, __be32 s)
    {
        for (igmp_source *psf = im->sources; psf; psf = psf->sf_next)
            if (psf->sf_inaddr == s)
                return psf;
        return nullptr;
    }
    net_device *dev = nullptr;
    in_device *in_dev = nullptr;
};

// S3 appears in none of the merge filters, which makes it the probe for a source nobody named.
const __be32 G = ip4(239, 1, 1, 1), S1 = ip4(192, 0, 2, 1), S2 = ip4(192, 0, 2, 2), S3 = ip4(192, 0, 2, 3);

// One user's filter: a join in its mode, then its sources as a new filter.
struct filter_user {
    u32 mode;
    // When empty, the user is left with a bare join: every source in exclude mode.
    std::vector<__be32> sources;
};
// A set of users and the merged state they must give: the number of users in each mode, the
// per-source counts, and the verdict for packets from selected sources.
struct merge_case {
    const char *name;
    std::vector<filter_user> users;
    u32 want_mode;
    unsigned long want_ex, want_in;
    // Must name every live source, because the length of the list is compared too.
    std::vector<std::tuple<__be32, unsigned long, unsigned long>> want_sources; // (addr, include, exclude)
    std::vector<std::pair<__be32, int>> accepts;                                 // (source, joined_for)
};

TEST_F(IgmpGroups, include_and_exclude_users_merge_into_one_filter)
{
    // In exclude mode a source is refused when every exclude user names it and no include user
    // does. With {S1} and {S1, S2}, S1 has 2 of 2 and is refused, while S2 has 1 of 2 and passes.
    // An include user for S1 beside an exclude user for S1 lets S1 through.
    const std::vector<merge_case> cases = {
        {"exclude nothing", {{EX, {}}}, EX, 1, 0, {}, {{S1, 1}, {0, 1}}},
        {"exclude S1", {{EX, {S1}}}, EX, 1, 0, {{S1, 0, 1}}, {{S1, 0}, {S3, 1}}},
        {"exclude S1 twice over", {{EX, {S1}}, {EX, {S1, S2}}}, EX, 2, 0, {{S1, 0, 2}, {S2, 0, 1}},
         {{S1, 0}, {S2, 1}, {S3, 1}}},
        {"exclude S1 beside exclude nothing", {{EX, {S1}}, {EX, {}}}, EX, 2, 0, {{S1, 0, 1}}, {{S1, 1}}},
        {"include S1", {{IN, {S1}}}, IN, 0, 1, {{S1, 1, 0}}, {{S1, 1}, {S3, 0}}},
        {"include S1 and include S2", {{IN, {S1}}, {IN, {S2}}}, IN, 0, 2, {{S1, 1, 0}, {S2, 1, 0}},
         {{S1, 1}, {S2, 1}, {S3, 0}}},
        {"include S1 beside exclude S1", {{IN, {S1}}, {EX, {S1}}}, EX, 1, 1, {{S1, 1, 1}}, {{S1, 1}, {S2, 1}}},
        {"include S2 beside exclude S1", {{IN, {S2}}, {EX, {S1}}}, EX, 1, 1, {{S1, 0, 1}, {S2, 1, 0}},
         {{S1, 0}, {S2, 1}, {S3, 1}}},
    };
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.name);
        rtnl_lock();
        for (const filter_user &u : c.users) {
            igmp_group_join(in_dev, G, u.mode, GFP_KERNEL);
            // The join counted the mode; the sources come as an edit of it.
            if (!u.sources.empty()) {
                // The final 1 marks an edit of a filter already counted, so the mode count is not
                // raised again; the expected counts of one per user depend on it.
                EXPECT_EQ(igmp_group_sources_add(in_dev, &G, u.mode, (int)u.sources.size(), u.sources.data(), 1),
                          0);
            }
        }
        rtnl_unlock();
        igmp_group *im = group(G);
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(im->users, (int)c.users.size());
        EXPECT_EQ(im->sfmode, c.want_mode);
        EXPECT_EQ(im->sfcount[MCAST_EXCLUDE], c.want_ex);
        EXPECT_EQ(im->sfcount[MCAST_INCLUDE], c.want_in);
        // Looking up the expected sources alone would miss an extra entry, so the list length is
        // checked first.
        unsigned int n = 0;
        for (igmp_source *psf = im->sources; psf; psf = psf->sf_next)
            n++;
        EXPECT_EQ(n, c.want_sources.size());
        for (const auto &[addr, inc, exc] : c.want_sources) {
            igmp_source *psf = source(im, addr);
            ASSERT_NE(psf, nullptr);
            EXPECT_EQ(psf->sf_count[MCAST_INCLUDE], inc);
            EXPECT_EQ(psf->sf_count[MCAST_EXCLUDE], exc);
        }
        for (const auto &[src, want] : c.accepts)
            EXPECT_EQ(ip_mc_group_joined_for(in_dev, G, src, IPPROTO_UDP), want) << be32_to_cpu(src);
        // IGMP packets pass for a joined group whatever the source filter says, even where S3 is
        // refused for UDP. The next line shows that the group itself must still be joined.
        EXPECT_EQ(ip_mc_group_joined_for(in_dev, G, S3, IPPROTO_IGMP), 1);
        EXPECT_EQ(ip_mc_group_joined_for(in_dev, ip4(239, 9, 9, 9), S1, IPPROTO_IGMP), 0);
        // Each user leaves with its filter; the group goes with the last.
        rtnl_lock();
        for (const filter_user &u : c.users) {
            // With 0 at the end the mode count goes down together with the sources. This comes
            // before the user count drops, since the group has to be on the list to be found.
            igmp_group_sources_del(in_dev, &G, u.mode, (int)u.sources.size(), u.sources.data(), 0);
            __ip_mc_dec_group(in_dev, G, GFP_KERNEL);
        }
        rtnl_unlock();
        EXPECT_EQ(group(G), nullptr);
    }
}

TEST_F(IgmpGroups, removing_the_last_exclude_user_switches_to_include)
{
    rtnl_lock();
    igmp_group_join(in_dev, G, IN, GFP_KERNEL);
    ASSERT_EQ(igmp_group_sources_add(in_dev, &G, IN, 1, &S1, 1), 0);
    igmp_group_join(in_dev, G, EX, GFP_KERNEL);
    igmp_group *im = group(G);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->sfmode, EX);
    // No sources are given, so this takes away just the exclude count, 1 to 0. The user count
    // stays at two, which is why two leaves follow at the end.
    igmp_group_sources_del(in_dev, &G, EX, 0, nullptr, 0);
    EXPECT_EQ(im->sfmode, IN);
    // A filter change owes robustness change records.
    EXPECT_EQ(im->crcount, in_dev->mr_qrv);
    // The surviving include filter names S1 alone, so S2, accepted while an exclude user was
    // present, is now refused.
    EXPECT_EQ(ip_mc_group_joined_for(in_dev, G, S2, IPPROTO_UDP), 0);
    // A mode count at zero is not taken below it.
    igmp_group_sources_del(in_dev, &G, EX, 0, nullptr, 0);
    EXPECT_EQ(im->sfcount[MCAST_EXCLUDE], 0ul);
    EXPECT_EQ(igmp_group_sources_add(in_dev, &G, IN, 1, &S2, 1), 0);
    const __be32 absent = ip4(239, 9, 9, 9);
    EXPECT_EQ(igmp_group_sources_add(in_dev, &absent, IN, 1, &S1, 1), -ESRCH);
    EXPECT_EQ(igmp_group_sources_add(nullptr, &G, IN, 1, &S1, 1), -ENODEV);
    // One leave for each of the two joins; removing filters did not lower the user count.
    __ip_mc_dec_group(in_dev, G, GFP_KERNEL);
    __ip_mc_dec_group(in_dev, G, GFP_KERNEL);
    rtnl_unlock();
}

TEST_F(IgmpGroups, a_failed_source_addition_is_rolled_back)
{
    rtnl_lock();
    igmp_group_join(in_dev, G, IN, GFP_KERNEL);
    ASSERT_EQ(igmp_group_sources_add(in_dev, &G, IN, 1, &S1, 1), 0);
    igmp_group *im = group(G);
    ASSERT_NE(im, nullptr);
    // The failing call below is a new filter, which would raise this count, so the rollback has to
    // restore it as well as the sources.
    const unsigned long in_before = im->sfcount[MCAST_INCLUDE];
    const __be32 more[3] = {S1, S2, S3};
    // S1 exists; S2 is allocated; S3's allocation fails.
    seam_fail_allocations_after(1);
    // The final 0 makes this a new filter, so the mode count takes part in the rollback.
    EXPECT_EQ(igmp_group_sources_add(in_dev, &G, IN, 3, more, 0), -ENOBUFS);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(im->sfcount[MCAST_INCLUDE], in_before);
    ASSERT_NE(source(im, S1), nullptr);
    // S1 comes before the failing entry and would stand at 2 if its increment were kept; 1 shows
    // that the rollback reached entries which existed before the call.
    EXPECT_EQ(source(im, S1)->sf_count[MCAST_INCLUDE], 1ul);
    EXPECT_EQ(source(im, S2), nullptr);
    EXPECT_EQ(source(im, S3), nullptr);
    __ip_mc_dec_group(in_dev, G, GFP_KERNEL);
    rtnl_unlock();
}

// Lookups have to give the same answers whether they walk the list or use the hash, so membership
// is checked after growth and again after removals.
TEST_F(IgmpGroups, the_hash_comes_with_the_fourth_group_and_stays)
{
    // All-hosts is the first group of an interface that is up.
    ASSERT_NE(group(cpu_to_be32(IGMP_ALL_HOSTS)), nullptr);
    EXPECT_EQ(in_dev->mc_count, 1);
    rtnl_lock();
    ip_mc_inc_group(in_dev, ip4(239, 0, 0, 1));
    ip_mc_inc_group(in_dev, ip4(239, 0, 0, 2));
    // All-hosts and these two make three groups, still without a hash; the next join makes four.
    EXPECT_EQ(in_dev->mc_hash, nullptr);
    ip_mc_inc_group(in_dev, ip4(239, 0, 0, 3));
    EXPECT_NE(in_dev->mc_hash, nullptr);
    for (unsigned int i = 4; i <= 40; i++)
        ip_mc_inc_group(in_dev, ip4(239, 0, 0, i));
    for (unsigned int i = 1; i <= 40; i++)
        EXPECT_EQ(ip_mc_group_joined_for(in_dev, ip4(239, 0, 0, i), S1, IPPROTO_UDP), 1) << i;
    EXPECT_EQ(ip_mc_group_joined_for(in_dev, ip4(239, 0, 0, 41), S1, IPPROTO_UDP), 0);
    // Removes every second group, so lookups of the remaining ones would fail if unlinking broke a
    // hash chain.
    for (unsigned int i = 1; i <= 40; i += 2)
        __ip_mc_dec_group(in_dev, ip4(239, 0, 0, i), GFP_KERNEL);
    EXPECT_NE(in_dev->mc_hash, nullptr);
    for (unsigned int i = 1; i <= 40; i++)
        EXPECT_EQ(ip_mc_group_joined_for(in_dev, ip4(239, 0, 0, i), S1, IPPROTO_UDP), i % 2 == 0 ? 1 : 0) << i;
    for (unsigned int i = 2; i <= 40; i += 2)
        __ip_mc_dec_group(in_dev, ip4(239, 0, 0, i), GFP_KERNEL);
    rtnl_unlock();
    EXPECT_EQ(in_dev->mc_count, 1);
}

TEST_F(IgmpGroups, a_v3_leave_keeps_a_deleted_record_that_a_new_join_takes_back)
{
    rtnl_lock();
    igmp_group_join(in_dev, G, IN, GFP_KERNEL);
    const __be32 both[2] = {S1, S2};
    ASSERT_EQ(igmp_group_sources_add(in_dev, &G, IN, 2, both, 1), 0);
    const u8 qrv = in_dev->mr_qrv;
    // Pins the robustness value the fixture set through the sysctl, so the comparisons with qrv
    // below stand for two records and not for zero.
    ASSERT_EQ(qrv, 2);
    // The user leaves with its filter: both sources were included, so
    // each still owes its block records.
    igmp_group_sources_del(in_dev, &G, IN, 2, both, 0);
    __ip_mc_dec_group(in_dev, G, GFP_KERNEL);
    // Gone for lookups as soon as the last user leaves, although its leave records are still owed.
    EXPECT_EQ(group(G), nullptr);
    igmp_group *rec = in_dev->mc_tomb;
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->multiaddr, G);
    EXPECT_EQ(rec->sfmode, IN);
    EXPECT_EQ(rec->crcount, qrv);
    unsigned int n = 0;
    // Both sources have to be on the deleted list, each with its full count of block records
    // outstanding.
    for (igmp_source *psf = rec->tomb; psf; psf = psf->sf_next, n++)
        EXPECT_EQ(psf->sf_crcount, qrv);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(rec->sources, nullptr);
    // Joining again takes it back; nothing is left on the list.
    igmp_group_join(in_dev, G, EX, GFP_KERNEL);
    // An entry left here would go on reporting a leave for a group that is joined again.
    EXPECT_EQ(in_dev->mc_tomb, nullptr);
    ASSERT_NE(group(G), nullptr);
    EXPECT_EQ(group(G)->crcount, qrv);
    // A query of an older version clears deleted records.
    __ip_mc_dec_group(in_dev, G, GFP_KERNEL);
    // The second leave makes a new deleted record, which gives the clearing call something to
    // remove.
    EXPECT_NE(in_dev->mc_tomb, nullptr);
    igmpv3_deleted_records_clear(in_dev);
    EXPECT_EQ(in_dev->mc_tomb, nullptr);
    rtnl_unlock();
}

// Random edits of two users' filters with the change timer firing in
// between: the source and deleted-source lists stay acyclic, disjoint and
// free of duplicates, and every count matches the users' lists.
TEST_F(IgmpGroups, random_filter_edits_with_reports_keep_the_lists_sound)
{
    // A pool of six keeps collisions frequent, so the same address is often added again while its
    // deleted entry still owes records.
    const __be32 srcs[6] = {ip4(192, 0, 2, 1), ip4(192, 0, 2, 2), ip4(192, 0, 2, 3),
                            ip4(192, 0, 2, 4), ip4(192, 0, 2, 5), ip4(192, 0, 2, 6)};
    std::vector<__be32> blocked; // the exclude user's list
    std::vector<__be32> allowed; // the include user's list, while it is joined
    bool in_joined = false;
    // Set from the run number below, which makes a failing step repeatable.
    u64 seed = 0;
    // A linear congruential generator modulo 2^64. Its low bits repeat after short periods, so the
    // result is drawn from the bits above 33.
    auto rnd = [&seed](unsigned n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (unsigned)((seed >> 33) % n);
    };
    auto has = [](const std::vector<__be32> &v, __be32 a) { return std::find(v.begin(), v.end(), a) != v.end(); };
    // Runs the change timer's handler on this thread if it was pending. del_timer takes it off
    // first, so the handler can arm it again, and nothing happens when no report is due.
    auto fire = [this] {
        if (del_timer(&in_dev->mr_ifc_timer))
            igmp_change_timer_expire(&in_dev->mr_ifc_timer);
    };
    // A fatal assertion in here leaves just the lambda, so the caller has to look at
    // HasFatalFailure before it goes on.
    auto check = [&](unsigned step) {
        igmp_group *im = group(G);
        ASSERT_NE(im, nullptr) << step;
        // Spans both lists, while addrs starts afresh for each: an entry may not be on both, but
        // one address may have a live entry and a separate deleted one.
        std::vector<igmp_source *> seen;
        for (igmp_source **list : {&im->sources, &im->tomb}) {
            std::vector<__be32> addrs;
            unsigned n = 0;
            for (igmp_source *psf = *list; psf; psf = psf->sf_next) {
                // At most six distinct addresses can be on a list, so 64 entries can be reached
                // just by going round in a circle.
                ASSERT_LT(++n, 64u) << "a cycle at step " << step;
                ASSERT_FALSE(std::find(seen.begin(), seen.end(), psf) != seen.end()) << "shared at step " << step;
                ASSERT_FALSE(has(addrs, psf->sf_inaddr)) << "duplicate at step " << step;
                seen.push_back(psf);
                addrs.push_back(psf->sf_inaddr);
            }
        }
        for (__be32 s : srcs) {
            igmp_source *psf = source(im, s);
            // The model keeps one user per mode, so each expected count is 0 or 1.
            const unsigned long ex = has(blocked, s), in = in_joined && has(allowed, s);
            // A source without a live entry counts as zero, which is the right answer when neither
            // user names it.
            EXPECT_EQ(psf ? psf->sf_count[MCAST_EXCLUDE] : 0, ex) << step;
            EXPECT_EQ(psf ? psf->sf_count[MCAST_INCLUDE] : 0, in) << step;
        }
    };
    reports_sent = 0;
    for (unsigned run = 1; run <= 16; run++) {
        seed = run;
        blocked.clear();
        allowed.clear();
        in_joined = false;
        rtnl_lock();
        igmp_group_join(in_dev, G, EX, GFP_KERNEL);
        for (unsigned step = 0; step < 4000; step++) {
            const __be32 s = srcs[rnd(6)];
            // Four of the six values are edits and the other two fire the timer, so about a third
            // of the steps send reports between edits.
            switch (rnd(6)) {
            case 0:
                if (!has(blocked, s)) {
                    EXPECT_EQ(igmp_group_sources_add(in_dev, &G, EX, 1, &s, 1), 0);
                    blocked.push_back(s);
                }
                break;
            case 1:
                if (has(blocked, s)) {
                    igmp_group_sources_del(in_dev, &G, EX, 1, &s, 1);
                    blocked.erase(std::find(blocked.begin(), blocked.end(), s));
                }
                break;
            case 2:
                // The include user joins with a first source and later adds more to the same
                // filter; both use the edit form, as the join has already counted the mode.
                if (!in_joined) {
                    igmp_group_join(in_dev, G, IN, GFP_KERNEL);
                    allowed = {s};
                    EXPECT_EQ(igmp_group_sources_add(in_dev, &G, IN, 1, &s, 1), 0);
                    in_joined = true;
                } else if (!has(allowed, s)) {
                    EXPECT_EQ(igmp_group_sources_add(in_dev, &G, IN, 1, &s, 1), 0);
                    allowed.push_back(s);
                }
                break;
            case 3:
                if (in_joined) {
                    // The whole filter goes with the mode count, and then the user. The exclude
                    // user remains, so the group survives and check can still find it.
                    igmp_group_sources_del(in_dev, &G, IN, (int)allowed.size(), allowed.data(), 0);
                    __ip_mc_dec_group(in_dev, G, GFP_KERNEL);
                    allowed.clear();
                    in_joined = false;
                }
                break;
            default:
                fire();
                break;
            }
            check(step);
            if (HasFatalFailure()) {
                // A broken list cannot be walked to clean up.
                rtnl_unlock();
                return;
            }
        }
        // Lets the records still owed go out; further calls do nothing once the timer is no longer
        // pending.
        for (int i = 0; i < 8; i++)
            fire();
        if (in_joined) {
            igmp_group_sources_del(in_dev, &G, IN, (int)allowed.size(), allowed.data(), 0);
            __ip_mc_dec_group(in_dev, G, GFP_KERNEL);
        }
        // The exclude user leaves last and the group with it, so the next run joins from nothing.
        igmp_group_sources_del(in_dev, &G, EX, (int)blocked.size(), blocked.data(), 0);
        __ip_mc_dec_group(in_dev, G, GFP_KERNEL);
        // The leave puts a deleted record on the interface; without this the next run's join would
        // take its state back.
        igmpv3_deleted_records_clear(in_dev);
        rtnl_unlock();
    }
    // An average of more than 100 packets for each of the 16 runs, which shows that the timer
    // really sent reports while the lists were being edited.
    EXPECT_GT(reports_sent, 1600u);
}

} // namespace
