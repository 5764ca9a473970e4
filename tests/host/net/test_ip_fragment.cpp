// Output fragmentation: fragment sizes, offsets and flags of the copying way,
// the fragment-list way sending its own buffers, its fallbacks, and the
// counters and clean-up on failure.
#include "ip_out_test.h"

namespace {

// One recorded fragment as its header describes it: payload bytes without the IP header, offset in
// units of 8 bytes, and the more-fragments bit. Tests pass a datagram to ip_do_fragment with
// record_out as the output, the buffers collect in out, and seen() turns them into these.
struct frag_seen {
    unsigned int data;
    unsigned int offset8;
    bool mf;
};

// Gives each test its own device with an MTU of 1500 and a route through it, so a test may change
// dev->mtu freely. A 20-byte header then leaves 1480 bytes of data per fragment, which is 185
// units of 8.
struct IpFragment : ip_out_env {
    net_device *dev = nullptr;
    ipv4_route *rt = nullptr;

    void SetUp() override
    {
        ip_out_env::SetUp();
        dev = make_dev();
        dev->mtu = 1500;
        rt = make_route(dev);
    }

    // The fragments recorded, checked for a valid header and for carrying
    // the datagram's bytes at their offset (first_offset8 the datagram's
    // own offset).
    std::vector<frag_seen> seen(unsigned int first_offset8 = 0)
    {
        std::vector<frag_seen> v;
        // out is read but not emptied, so a test that fragments several datagrams has to free and
        // clear it between them; otherwise the earlier fragments would be checked again.
        for (skbuff *f : out) {
            const iphdr *iph = ip_hdr(f);
            EXPECT_TRUE(header_checksum_ok(f));
            const u16 word = ip_frag_word(iph);
            const unsigned int hlen = ip_hdr_ihl(iph) * 4;
            EXPECT_EQ(be16_to_cpu(iph->tot_len), f->len);
            const unsigned int data = f->len - hlen;
            const unsigned int off8 = word & IP_OFFSET;
            std::vector<u8> b = skb_bytes(f);
            for (unsigned int i = 0; i < data; i++) {
                // The pattern is indexed from the start of the datagram, header included, hence
                // the 20. In the second fragment of a 4000-byte datagram off8 is 185, so its first
                // byte must be the pattern at 185 * 8 + 0 + 20 = 1500.
                const unsigned int at = (off8 - first_offset8) * 8 + i + 20;
                if (b[hlen + i] != pattern_byte(at)) {
                    ADD_FAILURE() << "byte " << i << " of the fragment at " << off8;
                    break;
                }
            }
            v.push_back({data, off8, (word & IP_MF) != 0});
        }
        return v;
    }
};

TEST_F(IpFragment, copying_way_cuts_a_4000_byte_datagram_into_1480_1480_1020)
{
    const u64 creates = stat(IPSTATS_MIB_FRAGCREATES), oks = stat(IPSTATS_MIB_FRAGOKS);
    // The 3980 bytes after the header split into 1480 + 1480 + 1020, at byte offsets 0, 1480 and
    // 2960, which the header carries as 0, 185 and 370.
    skbuff *skb = datagram(4000, 0, rt);
    ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, record_out), 0);
    const std::vector<frag_seen> v = seen();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].data, 1480u);
    EXPECT_EQ(v[1].data, 1480u);
    EXPECT_EQ(v[2].data, 1020u);
    EXPECT_EQ(v[0].offset8, 0u);
    EXPECT_EQ(v[1].offset8, 185u);
    EXPECT_EQ(v[2].offset8, 370u);
    EXPECT_TRUE(v[0].mf && v[1].mf);
    EXPECT_FALSE(v[2].mf);
    for (skbuff *f : out) {
        EXPECT_FALSE(ip_frag_word(ip_hdr(f)) & IP_DF);
        EXPECT_EQ(skb_dst(f), &rt->dst);
        EXPECT_TRUE(IPCB(f)->flags & IPSKB_FRAG_COMPLETE);
    }
    // Creates counts fragments while oks counts datagrams. Both are compared as differences, so
    // counts left by earlier tests do not matter.
    EXPECT_EQ(stat(IPSTATS_MIB_FRAGCREATES) - creates, 3u);
    EXPECT_EQ(stat(IPSTATS_MIB_FRAGOKS) - oks, 1u);
}

TEST_F(IpFragment, a_received_non_last_fragment_keeps_more_fragments_on_its_last_fragment)
{
    // The 2000 bytes of data split into 1480 and 520, at offsets 100 and 100 + 185 = 285. More of
    // the original datagram follows this piece, so even its last part must keep the bit, or a
    // receiver would take the datagram to end there.
    skbuff *skb = datagram(2020, IP_MF | 100, rt);
    ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, record_out), 0);
    const std::vector<frag_seen> v = seen(100);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].offset8, 100u);
    EXPECT_EQ(v[1].offset8, 100u + 185u);
    EXPECT_EQ(v[1].data, 520u);
    EXPECT_TRUE(v[0].mf);
    EXPECT_TRUE(v[1].mf);
}

TEST_F(IpFragment, a_forwarded_packet_on_a_1400_byte_device_gives_1376_and_104)
{
    dev->mtu = 1400;
    // 1400 - 20 leaves 1380, which is no multiple of 8, so the first fragment is rounded down to
    // 1376 = 172 * 8. The other 1480 - 1376 = 104 bytes follow at offset 172.
    skbuff *skb = datagram(1500, 0, rt);
    IPCB(skb)->flags = IPSKB_FORWARDED;
    ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, record_out), 0);
    const std::vector<frag_seen> v = seen();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].data, 1376u);
    EXPECT_EQ(v[0].offset8, 0u);
    EXPECT_EQ(v[1].data, 104u);
    EXPECT_EQ(v[1].offset8, 172u);
}

TEST_F(IpFragment, size_rules_of_the_copying_way)
{
    struct row {
        const char *what;
        unsigned int total;
        u16 cb_flags;
        u16 frag_max;
        unsigned int first_data;
        bool df;
    };
    const row rows[] = {
        // Refragmenting a reassembled DF datagram keeps DF on every fragment.
        {"reassembled with DF", 3000, IPSKB_FRAG_PMTU, 0, 1480, true},
        // The largest received fragment sets the size when below the MTU.
        {"largest fragment 1000", 3000, 0, 1000, 976, false},
        {"largest fragment above the MTU", 3000, 0, 1600, 1480, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        skbuff *skb = datagram(r.total, 0, rt);
        // The header is built without DF, so DF on the fragments can only come from the control
        // block. A frag_max of 0 sets no limit, as the first row shows; 1000 allows 980 bytes of
        // data, rounded down to 976.
        IPCB(skb)->flags = r.cb_flags;
        IPCB(skb)->frag_max_size = r.frag_max;
        ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, record_out), 0);
        const std::vector<frag_seen> v = seen();
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v[0].data, r.first_data);
        unsigned int sum = 0;
        for (size_t i = 0; i < v.size(); i++) {
            sum += v[i].data;
            if (i + 1 < v.size()) {
                // Offsets count units of 8 bytes, so only the last fragment may have a length that
                // is not a multiple of 8.
                EXPECT_EQ(v[i].data % 8, 0u);
            }
            EXPECT_EQ((ip_frag_word(ip_hdr(out[i])) & IP_DF) != 0, r.df);
        }
        EXPECT_EQ(sum, r.total - 20);
        for (skbuff *f : out)
            kfree_skb(f);
        out.clear();
    }
}

// A head of head_data bytes (header extra) with members of the given
// sizes, each with headroom for a header and the link layer.
skbuff *fraglist_datagram(ipv4_route *rt, unsigned int head_data, std::initializer_list<unsigned int> members)
{
    skbuff *skb = ip_out_env::datagram(20 + head_data, 0, rt);
    unsigned int at = 20 + head_data;
    for (unsigned int m : members) {
        // The position in the whole datagram is passed on, so the pattern runs unbroken from the
        // head into the members and seen() can check it. After a 1480-byte head the first member
        // starts at 1500.
        skbuff *f = ip_out_env::linear(m, 64 + 20, at);
        skb_reset_network_header(f);
        ip_out_env::add_member(skb, f);
        at += m;
    }
    // The head was built with only its own length. The total must cover the members as well, and
    // the checksum must be made after the length it covers.
    ip_hdr(skb)->tot_len = cpu_to_be16((u16)skb->len);
    ip_send_check(ip_hdr(skb));
    return skb;
}

TEST_F(IpFragment, fragment_list_way_sends_its_own_buffers)
{
    skbuff *skb = fraglist_datagram(rt, 1480, {1480, 1020});
    // The members are noted now because sending takes the list off the head.
    skbuff *m1 = skb_sinfo(skb)->fraglist, *m2 = m1->next;
    const long live = seam_live_objects();
    const u64 creates = stat(IPSTATS_MIB_FRAGCREATES), oks = stat(IPSTATS_MIB_FRAGOKS);
    ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, record_out), 0);
    // No buffer was made: the head and the members are what went out.
    EXPECT_EQ(seam_live_objects(), live);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], skb);
    EXPECT_EQ(out[1], m1);
    EXPECT_EQ(out[2], m2);
    const std::vector<frag_seen> v = seen();
    EXPECT_EQ(v[0].data, 1480u);
    EXPECT_EQ(v[1].offset8, 185u);
    EXPECT_EQ(v[2].offset8, 370u);
    EXPECT_TRUE(v[0].mf && v[1].mf);
    EXPECT_FALSE(v[2].mf);
    EXPECT_EQ(skb_sinfo(skb)->fraglist, nullptr);
    EXPECT_EQ(stat(IPSTATS_MIB_FRAGCREATES) - creates, 3u);
    EXPECT_EQ(stat(IPSTATS_MIB_FRAGOKS) - oks, 1u);
}

TEST_F(IpFragment, fragment_list_falls_back_to_copying_on_bad_geometry)
{
    struct row {
        const char *what;
        unsigned int head;
        std::initializer_list<unsigned int> members;
    };
    // Each row breaks one condition for sending the buffers as they are: 1001 is no multiple of 8,
    // so the next offset could not be expressed; 1488 + 20 = 1508 exceeds the MTU; 1004 is 4 more
    // than 125 units. Copying refills the fragments instead, the first row coming out as 1480,
    // 1480 and 21.
    const row rows[] = {
        {"odd member that is not last", 1480, {1001, 500}},
        {"member above the MTU", 1480, {1488, 8}},
        {"head not a multiple of 8", 1004, {1480}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        skbuff *skb = fraglist_datagram(rt, r.head, r.members);
        unsigned int total = skb->len;
        ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, record_out), 0);
        const std::vector<frag_seen> v = seen();
        unsigned int sum = 0;
        for (size_t i = 0; i < v.size(); i++) {
            sum += v[i].data;
            EXPECT_EQ(skb_sinfo(out[i])->fraglist, nullptr);
            if (i + 1 < v.size()) {
                EXPECT_EQ(v[i].data, 1480u);
            }
        }
        EXPECT_EQ(sum, total - 20);
        for (skbuff *f : out)
            kfree_skb(f);
        out.clear();
    }
}

TEST_F(IpFragment, an_owned_fragment_list_moves_the_charge_to_its_members)
{
    proto prot{};
    prot.obj_size = sizeof(inet_sock);
    sock *sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
    sock_init_data(nullptr, sk);
    skbuff *skb = fraglist_datagram(rt, 1480, {1480, 16});
    skb_set_owner_w(skb, sk);
    // The count holds 1 besides the charged bytes, hence the + 1 in the comparison below and the 1
    // that remains once the buffers are freed.
    const unsigned int charged = (unsigned int)refcount_read(&sk->sk_wmem_alloc);
    ASSERT_EQ(ip_do_fragment(&init_net, sk, skb, record_out), 0);
    ASSERT_EQ(out.size(), 3u);
    for (skbuff *f : out) {
        EXPECT_EQ(f->sk, sk);
        EXPECT_EQ(f->destructor, sock_wfree);
    }
    unsigned int sum = 0;
    for (skbuff *f : out)
        sum += f->charged_size;
    // Every byte of the charge is still held, now spread over the fragments.
    EXPECT_EQ(sum + 1, charged);
    for (skbuff *f : out)
        kfree_skb(f);
    out.clear();
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1);
    sock_put(sk);
}

TEST_F(IpFragment, an_output_error_stops_the_walk_and_frees_the_rest)
{
    for (bool fraglist : {false, true}) {
        SCOPED_TRACE(fraglist ? "fragment list" : "copying");
        const long live = seam_live_objects();
        const u64 fails = stat(IPSTATS_MIB_FRAGFAILS), creates = stat(IPSTATS_MIB_FRAGCREATES);
        // Both forms need four fragments, so failing at the second leaves some unsent. The refused
        // buffer is in out as well and is the test's to free, but it does not count as created.
        skbuff *skb = fraglist ? fraglist_datagram(rt, 1480, {1480, 1480, 8}) : datagram(4500, 0, rt);
        fail_output_at = 2;
        EXPECT_EQ(ip_do_fragment(&init_net, nullptr, skb, record_out), -ENOBUFS);
        EXPECT_EQ(out.size(), 2u);
        EXPECT_EQ(stat(IPSTATS_MIB_FRAGFAILS) - fails, 1u);
        EXPECT_EQ(stat(IPSTATS_MIB_FRAGCREATES) - creates, 1u);
        for (skbuff *f : out)
            kfree_skb(f);
        out.clear();
        EXPECT_EQ(seam_live_objects(), live);
        fail_output_at = 0;
    }
}

TEST_F(IpFragment, an_allocation_failure_frees_the_datagram_and_counts_a_failure)
{
    const long live = seam_live_objects();
    const u64 fails = stat(IPSTATS_MIB_FRAGFAILS);
    skbuff *skb = datagram(4000, 0, rt);
    // Armed only once the datagram exists, so that the failure falls inside ip_do_fragment, and
    // lifted straight after the call.
    seam_fail_allocations_after(2);
    EXPECT_EQ(ip_do_fragment(&init_net, nullptr, skb, record_out), -ENOMEM);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(stat(IPSTATS_MIB_FRAGFAILS) - fails, 1u);
    EXPECT_LT(out.size(), 3u);
    for (skbuff *f : out)
        kfree_skb(f);
    out.clear();
    EXPECT_EQ(seam_live_objects(), live);
}

TEST_F(IpFragment, incremental_ttl_checksum_patch)
{
    struct row {
        u16 before, after;
    };
    // Either side of each carry: none below 0xFFFF, one from there up.
    const row rows[] = {{0x1234, 0x1334}, {0xFEFE, 0xFFFE}, {0xFEFF, 0x0000}, {0xFF00, 0x0001}, {0xFFFF, 0x0100}};
    for (const row &r : rows) {
        iphdr h{};
        h.ttl = 5;
        h.check = cpu_to_be16(r.before);
        ip_decrease_ttl(&h);
        EXPECT_EQ(be16_to_cpu(h.check), r.after) << std::hex << r.before;
        EXPECT_EQ(h.ttl, 4);
    }
    // On a real header the patch agrees with a full recomputation.
    skbuff *skb = datagram(100, 0, nullptr);
    iphdr *iph = ip_hdr(skb);
    ip_decrease_ttl(iph);
    EXPECT_TRUE(header_checksum_ok(skb));
    kfree_skb(skb);
}

} // namespace
