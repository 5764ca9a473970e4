// Packet buffers: allocation paths and charges, release and the clone
// pair, the data boundaries, fragments and queues; clones, copies and
// reshaping; merging, splitting and shifting; extensions, scrubbing and
// the dump.
#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>
#include "skb_test.h"
#include "../../../net/core/skb_internal.h"
#include <morvu/hardirq.h>
#include <morvu/errno.h>
#include <net/sock.h>
#include <net/dev_path.h>
#include <net/nf_conntrack.h>
#include <net/xfrm.h>

namespace {

// Builds packet buffers with known bytes, runs one operation on them and compares lengths,
// offsets, reference counts and charges with numbers worked out by hand or with a second buffer
// that reached the same state another way. Data laid down by linear, add_frag and add_member
// follows a pattern that depends on its position in the packet, so pattern_ok with a start offset
// finds bytes lost, moved or overwritten. Planted values, such as made-up sockets or pointers to
// static records, are cleared before the free, which would otherwise act on them. A closing leak
// check catches a reference dropped too rarely.
struct skbuff_test : skb_env {};

// The size class's usable size in whole 32-byte units.
size_t usable(const void *p) { return ksize(p) & ~31ul; }

// The thresholds of the receive allocators, from the record sizes.
constexpr unsigned int netdev_low = 1024 - SKB_SHINFO_ROOM - NET_SKB_PAD;
// Above this length a 4096-byte page no longer holds the data together with its pad and shared
// information, so the allocator goes back to a size class.
constexpr unsigned int netdev_high = 4096 - SKB_SHINFO_ROOM - NET_SKB_PAD;
// The NAPI allocator puts NET_IP_ALIGN bytes more in front of the data, so both of its limits lie
// that much lower.
constexpr unsigned int napi_low = netdev_low - NET_IP_ALIGN;
constexpr unsigned int napi_high = netdev_high - NET_IP_ALIGN;
// With a 4-byte long, the shared information and the pad take 256 + 64 = 320 bytes: 1024 leaves
// 704 and 4096 leaves 3776. Two alignment bytes less give 702 and 3774. Other word sizes are not
// pinned.
static_assert(sizeof(long) != 4 || (netdev_low == 704 && netdev_high == 3776 && napi_low == 702 && napi_high == 3774));

TEST_F(skbuff_test, empty_buffer_absorbs_the_size_class_slack)
{
    skbuff *skb = __alloc_skb(0, GFP_KERNEL, 0, -1);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->len, 0u);
    EXPECT_EQ(skb_headroom(skb), 0u);
    // A request for zero bytes still gets a whole object. What the shared information leaves of it
    // is tailroom, and the charge counts the object in full plus the record.
    EXPECT_EQ(skb_tailroom(skb), usable(skb->head) - SKB_SHINFO_ROOM);
    EXPECT_EQ(skb->charged_size, usable(skb->head) + SKB_HEAD_CHARGE);
    // Unset is a value of its own, because offset 0 is a valid header position at the start of the
    // head.
    EXPECT_EQ(skb->mac_hdr, SKB_HDR_UNSET);
    EXPECT_EQ(skb->trans_hdr, SKB_HDR_UNSET);
    EXPECT_EQ(atomic_read(&skb_sinfo(skb)->data_refs), 1);
    EXPECT_EQ(refcount_read(&skb->users), 1u);
    EXPECT_EQ((unsigned long)skb->end % 8, 0u) << "the shared information is aligned";
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skbuff_test, receive_allocators_pick_size_class_or_page_fragment)
{
    static net_device dev; // the record is large: not on the stack
    (void)strscpy(dev.name, "eth0", IFNAMSIZ);
    dev.ifindex = 2;
    dev.type = 1;
    napi_context napi = {};
    napi.dev = &dev;
    // The lengths sit on both sides of each limit. Two rows have a length that fits a page
    // fragment but still expect a size class: one because of GFP_KERNEL, one because of GFP_DMA.
    // Changing a threshold means checking both neighbours again.
    struct row {
        bool napi;
        unsigned int len;
        gfp_t gfp;
        bool frag;
    } rows[] = {
        {false, netdev_low, GFP_ATOMIC, false},     {false, netdev_low + 1, GFP_ATOMIC, true},
        {false, netdev_high, GFP_ATOMIC, true},     {false, netdev_high + 1, GFP_ATOMIC, false},
        {false, netdev_low + 1, GFP_KERNEL, false}, {false, netdev_high, GFP_ATOMIC | GFP_DMA, false},
        {true, napi_low, GFP_ATOMIC, false},        {true, napi_low + 1, GFP_ATOMIC, true},
        {true, napi_high, GFP_ATOMIC, true},        {true, napi_high + 1, GFP_ATOMIC, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << (r.napi ? "napi " : "netdev ") << r.len << " gfp " << r.gfp);
        skbuff *skb = r.napi ? __napi_alloc_skb(&napi, r.len, r.gfp) : __netdev_alloc_skb(&dev, r.len, r.gfp);
        ASSERT_NE(skb, nullptr);
        // The NAPI form reserves the alignment bytes itself; on the device form they come only
        // with the _ip_align variant tested below.
        unsigned int pad = r.napi ? NET_SKB_PAD + NET_IP_ALIGN : NET_SKB_PAD;
        EXPECT_EQ(skb->head_is_frag, r.frag);
        EXPECT_EQ(skb_headroom(skb), pad);
        EXPECT_EQ(skb->dev, &dev);
        EXPECT_GE(skb_tailroom(skb), r.len);
        if (r.frag) {
            // A fragment is charged for the piece carved from the page, that is the length with
            // its pad, rounded, plus the shared information, and not for the whole page.
            EXPECT_EQ(skb->charged_size, skb_align32(r.len + pad) + SKB_SHINFO_ROOM + SKB_HEAD_CHARGE);
        }
        kfree_skb(skb);
    }
    skbuff *skb = __netdev_alloc_skb_ip_align(&dev, 100, GFP_ATOMIC);
    // 64 bytes of pad plus 2: behind a 14-byte Ethernet header the IP header then starts at 80, a
    // multiple of 16. Without the 2 it would start at 78.
    EXPECT_EQ(skb_headroom(skb), 66u);
    kfree_skb(skb);
    // A device can opt out of the alignment through this flag, which leaves the plain 64-byte pad.
    dev.priv_flags = IFF_NO_IP_ALIGN;
    skb = __netdev_alloc_skb_ip_align(&dev, 100, GFP_ATOMIC);
    EXPECT_EQ(skb_headroom(skb), 64u);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skbuff_test, build_skb_charges_the_fragment_or_the_usable_size)
{
    // A non-zero size tells build_skb that the memory is a page fragment of that size. The buffer
    // takes the memory over, so there is no separate free for it.
    void *frag = netdev_alloc_frag(2048);
    skbuff *skb = build_skb(frag, 2048);
    EXPECT_EQ(skb->charged_size, 2048 + SKB_HEAD_CHARGE);
    EXPECT_TRUE(skb->head_is_frag);
    EXPECT_EQ(skb_tailroom(skb), 2048 - SKB_SHINFO_ROOM);
    kfree_skb(skb);
    void *area = kmalloc(1024, GFP_KERNEL);
    // Size 0 means memory from kmalloc: the usable size is then looked up from the object, and
    // head_is_frag stays clear so that the free goes back the same way.
    skb = build_skb(area, 0);
    EXPECT_EQ(skb->charged_size, usable(area) + SKB_HEAD_CHARGE);
    EXPECT_FALSE(skb->head_is_frag);
    kfree_skb(skb);
    EXPECT_EQ(build_skb_around(nullptr, area, 0), nullptr);
    expect_no_leaks();
}

TEST_F(skbuff_test, references_and_clones_share_the_data)
{
    kfree_skb(nullptr);
    skbuff *skb = linear(300);
    // A second reference on the record itself, unlike a clone, which is a new record over the same
    // data. The free below takes just this one back.
    skb_get(skb);
    kfree_skb(skb);
    EXPECT_EQ(refcount_read(&skb->users), 1u) << "only a decrement";
    skbuff *c1 = skb_clone(skb, GFP_ATOMIC), *c2 = skb_clone(skb, GFP_ATOMIC);
    ASSERT_TRUE(c1 && c2);
    // The source and its two clones are counted in the shared area, 1 + 2 = 3, while each record
    // keeps its own users count of 1.
    EXPECT_EQ(atomic_read(&skb_sinfo(skb)->data_refs), 3);
    // Cloning marks the source as well as the clone, since from then on neither may write the data
    // in place.
    EXPECT_TRUE(skb->shares_data && c1->shares_data && c2->shares_data);
    EXPECT_TRUE(skb_data_shared(c1));
    // The source goes first on purpose: the data has to outlive the record it was allocated with,
    // until the last holder is freed.
    kfree_skb(skb);
    EXPECT_TRUE(pattern_ok(c1));
    EXPECT_EQ(atomic_read(&skb_sinfo(c2)->data_refs), 2);
    kfree_skb(c1);
    EXPECT_TRUE(pattern_ok(c2));
    kfree_skb(c2);
    expect_no_leaks();
}

TEST_F(skbuff_test, pair_primary_clones_into_its_partner_once)
{
    // The three rounds rotate the order of the frees, so the primary, the partner and the plain
    // clone each go first once: order 1 frees c1, c2, skb. The pair's memory may go back only
    // after both of its records are done.
    for (int order = 0; order < 3; order++) {
        SCOPED_TRACE(order);
        skbuff *skb = alloc_skb_fclone(100, GFP_KERNEL);
        long with_pair = seam_live_objects();
        skbuff *c1 = skb_clone(skb, GFP_ATOMIC);
        EXPECT_EQ(seam_live_objects(), with_pair) << "no allocation for the partner";
        // The partner is the record right behind the primary in the same allocation, which is why
        // the live object count did not move.
        EXPECT_EQ(c1, reinterpret_cast<skbuff *>(reinterpret_cast<skb_fclone_pair *>(skb)) + 1);
        EXPECT_EQ(c1->fclone, SKB_FCLONE_PARTNER);
        // The pair counts its records in use; without the second count, freeing one record would
        // take the other's memory with it.
        EXPECT_EQ(refcount_read(&reinterpret_cast<skb_fclone_pair *>(skb)->pair_refs), 2u);
        skbuff *c2 = skb_clone(skb, GFP_ATOMIC);
        // The partner is taken now, so the second clone needs a record of its own, one more live
        // object.
        EXPECT_EQ(c2->fclone, SKB_FCLONE_NONE);
        EXPECT_EQ(seam_live_objects(), with_pair + 1);
        skbuff *all[3] = {skb, c1, c2};
        for (int i = 0; i < 3; i++)
            kfree_skb(all[(i + order) % 3]);
        EXPECT_EQ(seam_live_objects(), live_before);
    }
    expect_no_leaks();
}

// The partner clone (no call when the header holds no reference) against
// the general one the second clone of the same primary takes: the same
// fields for each source state.
// The run copy of head records: each run's bytes from the source, every
// other byte of the destination untouched, for runs of one word, of the
// most a run takes, and three at once with gaps between them.
template <size_t O0, size_t W0, size_t O1 = 0, size_t W1 = 0, size_t O2 = 0, size_t W2 = 0> void check_runs()
{
    SCOPED_TRACE(testing::Message() << O0 << "+" << W0 << " " << O1 << "+" << W1 << " " << O2 << "+" << W2);
    // The before array keeps the destination's first contents, so the check also sees a write
    // outside the runs and not just a missing one inside them.
    alignas(8) u8 src[192], dst[192], before[192];
    for (unsigned i = 0; i < sizeof src; i++) {
        src[i] = (u8)(i * 13 + 5);
        dst[i] = before[i] = (u8)(0xA0 ^ (i * 7));
    }
    skb_copy_runs<O0, W0, O1, W1, O2, W2>(dst, src);
    for (size_t i = 0; i < sizeof dst; i++) {
        // Offsets are in bytes and widths in 4-byte words: <8, 17, 80, 5, 100, 18> covers bytes 8
        // to 75, 80 to 99 and 100 to 171, and leaves 76 to 79 alone.
        const bool in = (i >= O0 && i < O0 + 4 * W0) || (i >= O1 && i < O1 + 4 * W1) || (i >= O2 && i < O2 + 4 * W2);
        ASSERT_EQ(dst[i], in ? src[i] : before[i]) << "byte " << i;
    }
}

TEST_F(skbuff_test, record_runs_copy_their_words_only)
{
    check_runs<0, 1>();
    check_runs<4, 18>();
    check_runs<100, 18>();
    check_runs<8, 17, 80, 5, 100, 18>();
    check_runs<16, 15, 80, 1, 100, 13>();
    // The first run lies behind the other two, bytes 120 to 127 against 8 to 19 and 40 to 43, so
    // the runs need not come in rising order.
    check_runs<120, 2, 8, 3, 40, 1>();
}

// The header copy takes a reference on each counted one the copied fields
// hold (a counted destination, the extension block, a connection record)
// and none for a borrowed destination or bare state bits, alone or
// together.
TEST_F(skbuff_test, header_copy_takes_the_references_the_fields_hold)
{
    static dst route;
    // The alignment keeps the low three bits of the address zero; conntrack_ref stores state bits
    // there.
    alignas(8) static nf_conntrack ct;
    alignas(8) static skb_ext ext;
    struct {
        bool counted_dst, borrowed_dst, with_ext, with_ct;
    } cases[] = {
        {false, false, false, false}, {true, false, false, false}, {false, true, false, false},
        {false, false, true, false},  {false, false, false, true}, {true, false, true, true},
        {false, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.counted_dst << c.borrowed_dst << c.with_ext << c.with_ct);
        // The count of 1 stands for the source's reference. A copy that takes its own makes it 2,
        // and one that must not leaves it at 1.
        atomic_set(&route.__refcnt, 1);
        atomic_set(&ct.use, 1);
        refcount_set(&ext.refs, 1);
        skbuff *from = alloc_skb(64, GFP_KERNEL), *to = alloc_skb(64, GFP_KERNEL);
        ASSERT_TRUE(from && to);
        const unsigned long at = reinterpret_cast<unsigned long>(&route);
        // Bit 0 of dst_ref marks a borrowed destination: the address is the same, but no count
        // belongs to it.
        from->dst_ref = c.counted_dst ? at : c.borrowed_dst ? at | 1 : 0;
        // The low bits carry a tracking state and the rest the record's address. A bare 2 is a
        // state without a record, so there is nothing to count.
        from->conntrack_ref = c.with_ct ? reinterpret_cast<unsigned long>(&ct) | 2 : 2;
        from->ext_active = c.with_ext;
        from->ext = c.with_ext ? &ext : nullptr;
        skb_copy_header(to, from);
        EXPECT_EQ(to->dst_ref, from->dst_ref);
        EXPECT_EQ(to->conntrack_ref, from->conntrack_ref);
        EXPECT_EQ(to->ext_active, from->ext_active);
        EXPECT_EQ(atomic_read(&route.__refcnt), c.counted_dst ? 2 : 1);
        EXPECT_EQ(atomic_read(&ct.use), c.with_ct ? 2 : 1);
        EXPECT_EQ(refcount_read(&ext.refs), c.with_ext ? 2u : 1u);
        // The ext pointer is compared only with ext_active set, because it means nothing
        // otherwise.
        if (c.with_ext) {
            EXPECT_EQ(to->ext, &ext);
        }
        for (skbuff *skb : {from, to}) {
            // The references are forgotten here and not released: the records are static, and the
            // free would drop counts and might try to destroy them. The next round sets the counts
            // again.
            skb->dst_ref = 0;
            skb->conntrack_ref = 0;
            skb->ext_active = 0;
            skb->ext = nullptr;
            kfree_skb(skb);
        }
    }
    expect_no_leaks();
}

// Clones that take the general way (a primary whose header holds a
// reference, into its partner or, the partner taken, a plain record) and a
// morph into a pair partner: each takes exactly the references its copied
// fields hold, gets its own pair role and no socket.
TEST_F(skbuff_test, general_clones_and_morph_take_the_held_references_and_their_own_role)
{
    static dst route;
    alignas(8) static nf_conntrack ct;
    alignas(8) static skb_ext ext;
    struct {
        bool counted_dst, with_ext, with_ct;
    } cases[] = {
        {false, false, false}, {true, false, false}, {false, true, false}, {false, false, true}, {true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.counted_dst << c.with_ext << c.with_ct);
        atomic_set(&route.__refcnt, 1);
        atomic_set(&ct.use, 1);
        refcount_set(&ext.refs, 1);
        // Two pairs are needed: the first gives the source and its partner clone, the second gives
        // a partner record that belongs to other memory and can be morphed.
        skbuff *skb = alloc_skb_fclone(64, GFP_KERNEL), *other = alloc_skb_fclone(64, GFP_KERNEL);
        ASSERT_TRUE(skb && other);
        skb->sk = reinterpret_cast<sock *>(0x5000); // never dereferenced: no destructor
        // With a reference in the header the first clone cannot take the short way into its
        // partner, although the partner is free. The row without references still takes it, which
        // keeps both ways in the comparison.
        skb->dst_ref = c.counted_dst ? reinterpret_cast<unsigned long>(&route) : 0;
        skb->conntrack_ref = c.with_ct ? reinterpret_cast<unsigned long>(&ct) | 2 : 2;
        skb->ext_active = c.with_ext;
        skb->ext = c.with_ext ? &ext : nullptr;
        skbuff *first = skb_clone(skb, GFP_ATOMIC), *second = skb_clone(skb, GFP_ATOMIC);
        // The morph's destination is the other pair's partner.
        skbuff *partner = skb_clone(other, GFP_ATOMIC);
        ASSERT_TRUE(first && second && partner);
        ASSERT_EQ(partner->fclone, SKB_FCLONE_PARTNER);
        // The morph gives up the partner's hold on the other pair's data and then shares that of
        // skb. The record stays where it is, so its pair role must survive the copied fields.
        EXPECT_EQ(skb_morph(partner, skb), partner);
        EXPECT_EQ(first->fclone, SKB_FCLONE_PARTNER);
        EXPECT_EQ(second->fclone, SKB_FCLONE_NONE);
        EXPECT_EQ(partner->fclone, SKB_FCLONE_PARTNER);
        const int holders = 4; // the source, two clones and the morph
        // Source, first, second and partner share one area now. The other pair's area fell from 2
        // back to 1 as the partner left it.
        EXPECT_EQ(atomic_read(&skb_sinfo(skb)->data_refs), holders);
        EXPECT_EQ(atomic_read(&skb_sinfo(other)->data_refs), 1);
        EXPECT_EQ(atomic_read(&route.__refcnt), c.counted_dst ? holders : 1);
        EXPECT_EQ(atomic_read(&ct.use), c.with_ct ? holders : 1);
        EXPECT_EQ(refcount_read(&ext.refs), c.with_ext ? (unsigned)holders : 1u);
        for (const skbuff *n : {first, second, partner}) {
            EXPECT_EQ(n->sk, nullptr);
            EXPECT_EQ(n->dev, skb->dev);
            EXPECT_EQ(n->dst_ref, skb->dst_ref);
            EXPECT_EQ(n->conntrack_ref, skb->conntrack_ref);
            EXPECT_EQ(n->ext_active, skb->ext_active);
            if (c.with_ext) {
                EXPECT_EQ(n->ext, &ext); // read only while active
            }
            EXPECT_EQ(n->data, skb->data);
            EXPECT_EQ(refcount_read(&n->users), 1u);
        }
        // The made-up socket address must be gone before the source is freed.
        skb->sk = nullptr;
        for (skbuff *n : {first, second, partner, skb}) {
            n->dst_ref = 0;
            n->conntrack_ref = 0;
            n->ext_active = 0;
            n->ext = nullptr;
            kfree_skb(n);
        }
        kfree_skb(other);
    }
    expect_no_leaks();
}

// The header copy takes the time stamp, device, control block,
// destination, connection state, queue and the header block; the
// destination keeps its own lengths, flags, data pointers and charge.
TEST_F(skbuff_test, header_copy_takes_the_header_fields_only)
{
    skbuff *from = alloc_skb(100, GFP_KERNEL), *to = alloc_skb(300, GFP_KERNEL);
    ASSERT_TRUE(from && to);
    // The lengths differ on purpose, 60 bytes against 30 behind 16 of headroom, so a length or
    // data pointer copied by mistake shows up below.
    skb_put(from, 60);
    skb_reserve(to, 16);
    skb_put(to, 30);
    from->tstamp = 0x1122334455667788ull;
    from->dev = reinterpret_cast<net_device *>(0x1000);
    for (unsigned i = 0; i < SKB_CB_SIZE; i++)
        from->control_block[i] = (u8)(i * 5 + 3);
    u8 *hb = reinterpret_cast<u8 *>(&from->hdr_block);
    // Gives the bytes from hdr_block through the end of mac_hdr rising values, so a field that is
    // skipped or shifted in the copy breaks the comparison. A field added within this range is
    // covered without a change here.
    for (u8 *b = hb; b < reinterpret_cast<u8 *>(&from->mac_hdr + 1); b++)
        *b = (u8)(b - hb + 0x21);
    from->dst_ref = 0x2000 | 1; // borrowed: no reference to take
    from->conntrack_ref = 5;    // state bits only
    from->queue_index = 9;
    from->link_hdr_len = 14;
    from->writable_hdr_len = 40;
    from->pfmemalloc = 1;
    to->link_hdr_len = 6;
    to->writable_hdr_len = 2;
    // A copy of the whole record before the call; the fields that must not change are compared
    // with it.
    const skbuff keep = *to;
    skb_copy_header(to, from);
    EXPECT_EQ(to->tstamp, from->tstamp);
    EXPECT_EQ(to->dev, from->dev);
    EXPECT_EQ(memcmp(to->control_block, from->control_block, SKB_CB_SIZE), 0);
    // The length is the distance from hdr_block to mac_hdr plus the two bytes of mac_hdr itself,
    // the same range that was filled above.
    EXPECT_EQ(memcmp(&to->hdr_block, &from->hdr_block, offsetof(skbuff, mac_hdr) + sizeof(u16) - offsetof(skbuff, hdr_block)),
              0);
    EXPECT_EQ(to->dst_ref, from->dst_ref);
    EXPECT_EQ(to->conntrack_ref, 5ul);
    EXPECT_EQ(to->queue_index, 9);
    EXPECT_EQ(to->ext_active, 0);
    EXPECT_EQ(to->len, keep.len);
    EXPECT_EQ(to->paged_len, keep.paged_len);
    EXPECT_EQ(to->link_hdr_len, 6);
    EXPECT_EQ(to->writable_hdr_len, 2);
    // The mark describes the memory of the buffer's own head, so a header copy must not bring the
    // source's along.
    EXPECT_EQ(to->pfmemalloc, 0);
    EXPECT_EQ(to->shares_data, keep.shares_data);
    EXPECT_EQ(to->sk, keep.sk);
    EXPECT_EQ(to->destructor, keep.destructor);
    EXPECT_EQ(to->head, keep.head);
    EXPECT_EQ(to->data, keep.data);
    EXPECT_EQ(to->tail, keep.tail);
    EXPECT_EQ(to->end, keep.end);
    EXPECT_EQ(to->charged_size, keep.charged_size);
    EXPECT_EQ(refcount_read(&to->users), 1u);
    // The device and route values are plain numbers, so they are cleared before the free can
    // follow them.
    to->dev = from->dev = nullptr;
    to->dst_ref = from->dst_ref = 0;
    to->conntrack_ref = from->conntrack_ref = 0;
    kfree_skb(from);
    kfree_skb(to);
    expect_no_leaks();
}

TEST_F(skbuff_test, partner_clone_copies_what_the_general_clone_copies)
{
    // Each row changes one thing about the source. The first clone goes into the partner and the
    // second takes a record of its own, and both are checked by the same list, so a field missed
    // on one way only is found.
    struct {
        const char *name;
        bool payload_only, pfmemalloc, noref_dst;
        unsigned long conntrack_state; // low bits only: no entry
    } cases[] = {
        {"plain", false, false, false, 0},
        {"payload only", true, false, false, 0},
        {"reserves", false, true, false, 0},
        {"tracking state", false, false, false, 3},
        {"borrowed destination", false, false, true, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        skbuff *skb = alloc_skb_fclone(200, GFP_KERNEL);
        ASSERT_TRUE(skb);
        skb_reserve(skb, 32);
        skb_put(skb, 100);
        // The headroom is now 32 + 14 = 46 bytes and the linear length 86; the payload-only row
        // counts on the 46.
        skb_pull(skb, 14);
        skb->len += 40; // a paged tail, never read here
        skb->paged_len = 40;
        skb->tstamp = 0x0123456789abcdefull;
        for (unsigned i = 0; i < SKB_CB_SIZE; i++)
            skb->control_block[i] = (u8)(i * 7 + 1);
        u8 *hb = reinterpret_cast<u8 *>(&skb->hdr_block);
        for (u8 *b = hb; b < reinterpret_cast<u8 *>(&skb->mac_hdr + 1); b++)
            *b = (u8)(b - hb + 0x40);
        skb->queue_index = 5;
        skb->link_hdr_len = 14;
        skb->writable_hdr_len = 20;
        skb->payload_only = c.payload_only;
        skb->pfmemalloc = c.pfmemalloc;
        skb->conntrack_ref = c.conntrack_state;
        if (c.noref_dst)
            skb->dst_ref = 0x1000 | 1;
        skbuff *first = skb_clone(skb, GFP_ATOMIC), *second = skb_clone(skb, GFP_ATOMIC);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->fclone, SKB_FCLONE_PARTNER);
        EXPECT_EQ(second->fclone, SKB_FCLONE_NONE);
        EXPECT_EQ(atomic_read(&skb_sinfo(skb)->data_refs), 3);
        EXPECT_TRUE(skb->shares_data);
        for (const skbuff *n : {first, second}) {
            EXPECT_EQ(n->next, nullptr);
            EXPECT_EQ(n->prev, nullptr);
            EXPECT_EQ(n->sk, nullptr);
            EXPECT_EQ(n->dev, skb->dev);
            EXPECT_EQ(n->tstamp, skb->tstamp);
            EXPECT_EQ(memcmp(n->control_block, skb->control_block, SKB_CB_SIZE), 0);
            EXPECT_EQ(memcmp(&n->hdr_block, &skb->hdr_block,
                             offsetof(skbuff, mac_hdr) + sizeof(u16) - offsetof(skbuff, hdr_block)),
                      0);
            EXPECT_EQ(n->dst_ref, skb->dst_ref);
            EXPECT_EQ(n->conntrack_ref, skb->conntrack_ref);
            EXPECT_EQ(n->ext_active, 0);
            EXPECT_EQ(n->queue_index, 5);
            EXPECT_EQ(n->len, skb->len);
            EXPECT_EQ(n->paged_len, 40u);
            EXPECT_EQ(n->link_hdr_len, 14);
            // The clone of a payload-only holder may use the whole headroom, 46 bytes here.
            // Otherwise the source's value of 20 is copied.
            EXPECT_EQ(n->writable_hdr_len, c.payload_only ? skb_headroom(skb) : 20u);
            EXPECT_TRUE(n->shares_data);
            // Being payload-only is a claim of the single holder with a count of its own, so a
            // clone does not inherit it.
            EXPECT_FALSE(n->payload_only);
            EXPECT_FALSE(n->was_peeked);
            EXPECT_EQ(n->pfmemalloc, c.pfmemalloc);
            EXPECT_EQ(n->head_is_frag, skb->head_is_frag);
            EXPECT_EQ(n->destructor, nullptr);
            EXPECT_EQ(n->head, skb->head);
            EXPECT_EQ(n->data, skb->data);
            EXPECT_EQ(n->tail, skb->tail);
            EXPECT_EQ(n->end, skb->end);
            EXPECT_EQ(n->charged_size, skb->charged_size);
            EXPECT_EQ(refcount_read(&n->users), 1u);
        }
        skb->dst_ref = 0;
        // The mark was set without raising the high half of data_refs. Left on, the free would
        // give back a count that was not taken.
        skb->payload_only = 0;
        // Takes back the 40 pretended bytes, since no fragment stands behind them.
        skb->len -= 40;
        skb->paged_len = 0;
        for (skbuff *n : {first, second}) {
            n->dst_ref = 0;
            n->len -= 40;
            n->paged_len = 0;
            kfree_skb(n);
        }
        kfree_skb(skb);
    }
    expect_no_leaks();
}

// A head with every copied field its own (seed), holding a counted
// destination, a connection and an extension.
struct exchange_refs {
    dst route;
    // Eight-byte alignment leaves the low bits of the address free for the tracking state that
    // exchange_head adds.
    alignas(8) nf_conntrack ct;
    alignas(8) skb_ext ext;
};
// Builds one head whose values depend on the seed, so two heads with different seeds can be told
// apart field by field. The references to r are planted without raising a count; the caller sets
// the counts to match the number of heads it builds. Returns null if the allocation fails.
skbuff *exchange_head(u8 seed, exchange_refs &r)
{
    skbuff *skb = alloc_skb(200, GFP_KERNEL);
    if (!skb)
        return nullptr;
    // Headroom and length depend on the seed as well: seed 5 gives 21 and 55 bytes, seed 2 gives
    // 18 and 52.
    skb_reserve(skb, 16 + seed);
    u8 *p = static_cast<u8 *>(skb_put(skb, 50 + seed));
    for (unsigned i = 0; i < 50u + seed; i++)
        p[i] = (u8)(i * seed + 1);
    skb->dev = reinterpret_cast<net_device *>(0x1000ul * seed);
    skb->sk = reinterpret_cast<sock *>((unsigned long)seed * 8); // an offset: no destructor
    skb->tstamp = 0x0101010101010101ull * seed;
    for (unsigned i = 0; i < SKB_CB_SIZE; i++)
        skb->control_block[i] = (u8)(i + seed);
    u8 *hb = reinterpret_cast<u8 *>(&skb->hdr_block);
    // Fills the header block through mac_hdr, header offsets included. The offsets are then
    // arbitrary numbers, fit for comparing but not for finding a header.
    for (u8 *b = hb; b < reinterpret_cast<u8 *>(&skb->mac_hdr + 1); b++)
        *b = (u8)(b - hb + seed * 3);
    skb->queue_index = seed;
    skb->link_hdr_len = 14;
    skb->writable_hdr_len = seed;
    skb->pfmemalloc = seed & 1;
    skb->was_peeked = 1;
    skb->dst_ref = reinterpret_cast<unsigned long>(&r.route);
    skb->conntrack_ref = reinterpret_cast<unsigned long>(&r.ct) | 2;
    skb->ext_active = 1;
    skb->ext = &r.ext;
    return skb;
}
// Forgets the planted socket and references before the free, so the static records keep the counts
// that a case has checked. Clearing ext_active is enough to make the ext pointer meaningless.
void drop_exchange_head(skbuff *skb)
{
    skb->sk = nullptr;
    skb->dst_ref = skb->conntrack_ref = 0;
    skb->ext_active = 0;
    kfree_skb(skb);
}

// Every field the clone, the morph and their caller see, the data by its
// offsets and bytes.
void expect_same_head(const skbuff *a, const skbuff *b)
{
    // The device and the list links are left out of this comparison: the exchange leaves them with
    // their record, and the case checks them separately.
    EXPECT_EQ(a->sk, b->sk);
    EXPECT_EQ(a->tstamp, b->tstamp);
    EXPECT_EQ(memcmp(a->control_block, b->control_block, SKB_CB_SIZE), 0);
    EXPECT_EQ(a->dst_ref, b->dst_ref);
    EXPECT_EQ(a->destructor, b->destructor);
    EXPECT_EQ(a->conntrack_ref, b->conntrack_ref);
    EXPECT_EQ(a->len, b->len);
    EXPECT_EQ(a->paged_len, b->paged_len);
    EXPECT_EQ(a->link_hdr_len, b->link_hdr_len);
    EXPECT_EQ(a->writable_hdr_len, b->writable_hdr_len);
    EXPECT_EQ(a->queue_index, b->queue_index);
    EXPECT_EQ(a->shares_data, b->shares_data);
    EXPECT_EQ(a->payload_only, b->payload_only);
    EXPECT_EQ(a->fclone, b->fclone);
    EXPECT_EQ(a->was_peeked, b->was_peeked);
    EXPECT_EQ(a->head_is_frag, b->head_is_frag);
    EXPECT_EQ(a->pfmemalloc, b->pfmemalloc);
    EXPECT_EQ(a->ext_active, b->ext_active);
    EXPECT_EQ(a->ext, b->ext);
    EXPECT_EQ(memcmp(&a->hdr_block, &b->hdr_block, offsetof(skbuff, mac_hdr) + sizeof(u16) - offsetof(skbuff, hdr_block)),
              0);
    EXPECT_EQ(skb_headroom(a), skb_headroom(b));
    EXPECT_EQ(skb_end_offset(a), skb_end_offset(b));
    EXPECT_EQ(skb_bytes(a), skb_bytes(b));
    EXPECT_EQ(a->charged_size, b->charged_size);
    EXPECT_EQ(refcount_read(&a->users), refcount_read(&b->users));
    EXPECT_EQ(atomic_read(&skb_sinfo(a)->data_refs), atomic_read(&skb_sinfo(b)->data_refs));
}

TEST_F(skbuff_test, head_exchange_leaves_what_clone_morph_and_free_leave)
{
    static exchange_refs pr, hr; // the packet's and the head's, shared by both runs
    // Two, because p1 and p2 hold the same packet records and h1 and h2 the same head records. On
    // the long way the packet's count goes 2, 3 with the clone and back to 2 with the morph; the
    // head's goes 2, 3 with the morph and back to 2 when h1 is consumed.
    atomic_set(&pr.route.__refcnt, 2);
    atomic_set(&hr.route.__refcnt, 2);
    atomic_set(&pr.ct.use, 2);
    atomic_set(&hr.ct.use, 2);
    refcount_set(&pr.ext.refs, 2);
    refcount_set(&hr.ext.refs, 2);
    skbuff *p1 = exchange_head(5, pr), *h1 = exchange_head(2, hr);
    skbuff *p2 = exchange_head(5, pr), *h2 = exchange_head(2, hr);
    ASSERT_TRUE(p1 && h1 && p2 && h2);
    // A second holder of the packet: the morph gives it one count all the same.
    refcount_set(&p1->users, 2);
    refcount_set(&p2->users, 2);
    // Taken before the exchange, as the links and the device must still be the same afterwards.
    const skbuff links_p = *p2, links_h = *h2;

    // The long way: the clone keeps the packet's old contents while the morph turns p1 into the
    // head. The order matters, since after the morph p1 no longer refers to its old data.
    skbuff *fp = skb_clone(p1, GFP_ATOMIC);
    ASSERT_NE(fp, nullptr);
    // A clone has no socket, so the owner is moved by hand. Clearing it in the source leaves one
    // record holding it at a time.
    fp->sk = p1->sk;
    p1->sk = nullptr;
    skb_morph(p1, h1);
    p1->sk = h1->sk;
    h1->sk = nullptr;
    consume_skb(h1);

    // One call has to reach the same end: h2 now stands where the clone fp does, and p2 where the
    // morphed p1 does.
    ASSERT_TRUE(skb_exchange_heads(p2, h2));
    {
        SCOPED_TRACE("the clone");
        // This includes the marks a clone leaves behind: shares_data is set although the area has
        // one holder again, and was_peeked is clear although exchange_head set it.
        expect_same_head(fp, h2);
    }
    {
        SCOPED_TRACE("the morphed packet");
        expect_same_head(p1, p2);
    }
    EXPECT_EQ(p2->next, links_p.next);
    EXPECT_EQ(p2->prev, links_p.prev);
    EXPECT_EQ(p2->dev, links_p.dev);
    EXPECT_EQ(h2->next, links_h.next);
    EXPECT_EQ(h2->dev, links_h.dev);
    EXPECT_EQ(atomic_read(&pr.route.__refcnt), 2);
    EXPECT_EQ(atomic_read(&hr.route.__refcnt), 2);
    EXPECT_EQ(atomic_read(&pr.ct.use), 2);
    EXPECT_EQ(atomic_read(&hr.ct.use), 2);
    EXPECT_EQ(refcount_read(&pr.ext.refs), 2u);
    EXPECT_EQ(refcount_read(&hr.ext.refs), 2u);
    for (skbuff *n : {fp, p1, h2, p2})
        drop_exchange_head(n);
    expect_no_leaks();
}

// Does nothing when called; that the field is not null is what the exchange looks at.
void noop_destructor(skbuff *) {}

TEST_F(skbuff_test, head_exchange_refuses_what_it_cannot_carry)
{
    // Each row puts one obstacle on an otherwise exchangeable pair, so a refusal can be traced to
    // that single condition. A new condition in the exchange needs a row here.
    struct {
        const char *name;
        void (*set)(skbuff *skb, skbuff *from);
    } cases[] = {
        {"packet destructor", [](skbuff *s, skbuff *) { s->destructor = noop_destructor; }},
        {"head destructor", [](skbuff *, skbuff *f) { f->destructor = noop_destructor; }},
        {"payload-only packet", [](skbuff *s, skbuff *) { s->payload_only = 1; }},
        {"payload-only head", [](skbuff *, skbuff *f) { f->payload_only = 1; }},
        {"packet in a pair", [](skbuff *s, skbuff *) { s->fclone = SKB_FCLONE_PRIMARY; }},
        {"head in a pair", [](skbuff *, skbuff *f) { f->fclone = SKB_FCLONE_PARTNER; }},
        {"head held twice", [](skbuff *, skbuff *f) { refcount_set(&f->users, 2); }},
        {"zero-copy packet", [](skbuff *s, skbuff *) { skb_sinfo(s)->txflags |= SKBTX_DEV_ZEROCOPY; }},
    };
    static exchange_refs pr, hr;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        skbuff *p = exchange_head(5, pr), *h = exchange_head(2, hr);
        ASSERT_TRUE(p && h);
        c.set(p, h);
        // Whole records are kept and compared, so a refusal must come before the first write to
        // either buffer. The caller then still has both as they were.
        const skbuff before_p = *p, before_h = *h;
        EXPECT_FALSE(skb_exchange_heads(p, h));
        EXPECT_EQ(memcmp(p, &before_p, sizeof(skbuff)), 0);
        EXPECT_EQ(memcmp(h, &before_h, sizeof(skbuff)), 0);
        for (skbuff *n : {p, h}) {
            // Undoes what the row planted before the free. A lone record marked as part of a pair
            // would be freed as one, and a count of 2 would keep the head alive.
            n->destructor = nullptr;
            n->payload_only = 0;
            n->fclone = SKB_FCLONE_NONE;
            refcount_set(&n->users, 1);
            skb_sinfo(n)->txflags = 0;
            drop_exchange_head(n);
        }
    }
    expect_no_leaks();
}

TEST_F(skbuff_test, pull_put_push_and_trim_move_the_boundaries)
{
    // Room for 16 bytes in front and 64 behind: enough for the full push and for the 50 bytes put
    // once all data has been pulled.
    skbuff *skb = linear(100, 16, 0, 64);
    u8 *data = skb->data;
    // One byte more than the packet holds: the pull returns null and moves neither data nor len.
    EXPECT_EQ(skb_pull(skb, 101), nullptr);
    EXPECT_EQ(skb->data, data);
    EXPECT_EQ(skb->len, 100u);
    EXPECT_EQ(skb_push(skb, 16), data - 16);
    EXPECT_EQ(skb->len, 116u);
    // Pulling exactly the length is allowed and leaves an empty buffer with data at tail.
    EXPECT_NE(skb_pull(skb, 116), nullptr);
    EXPECT_EQ(skb->len, 0u);
    EXPECT_EQ(skb->data, skb->tail);
    skb_put(skb, 50);
    skb_trim(skb, 60);
    EXPECT_EQ(skb->len, 50u) << "trimming to a longer length is nothing";
    skb_trim(skb, 20);
    EXPECT_EQ(skb->tail, skb->data + 20);
    u8 *old_tail = skb->tail;
    // Returns where the new bytes start, which is the tail before the call, and 20 + 4 gives the
    // length below.
    EXPECT_EQ(pskb_put(skb, skb, 4), old_tail);
    EXPECT_EQ(skb->len, 24u);
    kfree_skb(skb);
    expect_no_leaks();
}

void dump_log_on_abort(int)
{
    // The panic text goes to the test log, while EXPECT_DEATH matches what the child writes to
    // standard error. The handler copies one to the other.
    const char *l = seam_log();
    (void)!write(2, l, strlen(l));
    // Leaves from inside a signal handler without running exit handlers or destructors. 134 is 128
    // plus 6, the usual status for SIGABRT.
    _exit(134);
}

TEST_F(skbuff_test, put_past_the_end_is_the_over_panic)
{
    skbuff *skb = linear(10);
    // A put of exactly this many bytes would still fit, so one more is the smallest overrun.
    unsigned int room = skb_tailroom(skb);
    EXPECT_DEATH(
        {
            signal(SIGABRT, dump_log_on_abort);
            skb_put(skb, room + 1);
        },
        "skbuff: skb_over_panic: text:.* len:[0-9]+ put:[0-9]+ head:.* data:.* tail:0x[0-9a-f]+ end:0x[0-9a-f]+ "
        "dev:<NULL>");
    // The statement runs in a child process, so the parent's buffer is unharmed and can be freed
    // below. The buffer has no headroom, so one byte is enough to go under the head.
    EXPECT_DEATH(
        {
            signal(SIGABRT, dump_log_on_abort);
            skb_push(skb, 1);
        },
        "skbuff: skb_under_panic:");
    kfree_skb(skb);
}

TEST_F(skbuff_test, trim_of_a_paged_buffer_warns_and_keeps_it)
{
    skbuff *skb = linear(10);
    add_frag(skb, 100);
    seam_log_clear();
    // The plain trim can only move the linear tail, so with paged data it warns and leaves 10 +
    // 100 bytes. pskb_trim drops the fragment and then reaches 5.
    skb_trim(skb, 5);
    EXPECT_TRUE(log_has("WARNING"));
    EXPECT_EQ(skb->len, 110u);
    EXPECT_EQ(pskb_trim(skb, 5), 0);
    EXPECT_EQ(skb->len, 5u);
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 0);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skbuff_test, frags_allocation_limits_and_order_fallback)
{
    int err = 0;
    // Seventeen single pages fill the 17 fragment slots exactly. One byte more would need an
    // eighteenth page, which is the -EMSGSIZE case below.
    skbuff *skb = alloc_skb_with_frags(64, 17 * 4096, 0, &err, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 17);
    // With the paged bytes taken off, the charge is that of an ordinary head.
    EXPECT_EQ(skb->charged_size - 17 * 4096, usable(skb->head) + SKB_HEAD_CHARGE);
    kfree_skb(skb);
    EXPECT_EQ(alloc_skb_with_frags(64, 17 * 4096 + 1, 0, &err, GFP_KERNEL), nullptr);
    EXPECT_EQ(err, -EMSGSIZE);

    skb = alloc_skb_with_frags(64, 17 * 4096, 2, &err, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 5) << "four blocks of four pages and one page";
    EXPECT_EQ(skb_sinfo(skb)->frags[0].size, 4u * 4096);
    EXPECT_EQ(skb_sinfo(skb)->frags[4].size, 4096u);
    kfree_skb(skb);

    // No block above order 0 is left: every fragment is a single page.
    std::vector<struct page *> held;
    // Takes pages until none is left, the emergency reserves included, because a remaining larger
    // block would let the next allocation succeed without the fallback.
    for (struct page *p; (p = alloc_page(GFP_KERNEL | __GFP_NOWARN | __GFP_MEMALLOC)) != nullptr;)
        held.push_back(p);
    // Free pages of even frame number only: no two of them are buddies.
    std::vector<struct page *> kept;
    for (struct page *p : held) {
        if (page_to_pfn(p) % 2 == 0)
            __free_page(p);
        else
            kept.push_back(p);
    }
    // Order 3 is asked for, but single pages are all there is, so each block attempt must fall
    // back and the buffer still gets its 17 pages.
    skb = alloc_skb_with_frags(64, 17 * 4096, 3, &err, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 17);
    for (int i = 0; i < 17; i++)
        EXPECT_EQ(skb_sinfo(skb)->frags[i].size, 4096u);
    kfree_skb(skb);
    // The even pages went back earlier, so just the odd ones remain to be returned before the leak
    // check.
    for (struct page *p : kept)
        __free_page(p);
    expect_no_leaks();
}

TEST_F(skbuff_test, append_pagefrags_merges_even_when_full)
{
    skbuff *skb = linear(10);
    struct page *p = alloc_page(GFP_KERNEL);
    // Pieces of 100 bytes at a distance of 200 leave gaps, so no two of them merge and each takes
    // a slot and a page reference.
    for (int i = 0; i < MAX_SKB_FRAGS; i++)
        ASSERT_EQ(skb_append_pagefrags(skb, p, i * 200, 100), 0);
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, MAX_SKB_FRAGS);
    // 16 * 200 + 100 = 3300 is the byte right after the last piece, so it grows to 150 without a
    // new slot. Offset 4000 continues nothing and finds no free slot.
    EXPECT_EQ(skb_append_pagefrags(skb, p, 16 * 200 + 100, 50), 0) << "continues the last fragment";
    EXPECT_EQ(skb_sinfo(skb)->frags[16].size, 150u);
    EXPECT_EQ(skb_append_pagefrags(skb, p, 4000, 10), -EMSGSIZE);
    // The test's own reference plus one per slot; neither the merge nor the refused append took
    // another.
    EXPECT_EQ(page_ref_count(p), 1 + MAX_SKB_FRAGS);
    kfree_skb(skb);
    __free_page(p);
    expect_no_leaks();
}

// A list free counts the fragments' references per page head while they
// follow each other: a tail page and its head are one run, another page
// ends it, a destructor sees every earlier buffer's references dropped,
// and a data area shared with a clone is released by its last holder.
int list_dtor_calls, list_dtor_refs_a, list_dtor_refs_c;
// The pages the destructor looks at. They are file-wide because a destructor gets nothing but the
// buffer.
struct page *list_page_a, *list_page_c;
void list_dtor(skbuff *)
{
    // Records the page counts at the moment it runs, which shows which references the list free
    // had already dropped by then.
    list_dtor_calls++;
    list_dtor_refs_a = page_ref_count(list_page_a);
    list_dtor_refs_c = page_ref_count(list_page_c);
}

TEST_F(skbuff_test, list_free_drops_fragment_references_per_page_head)
{
    struct page *a = alloc_page(GFP_KERNEL);
    // A compound block of two pages: a reference taken on the second page is counted on the first,
    // so c and tail share one counter.
    struct page *c = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
    struct page *only = alloc_page(GFP_KERNEL); // its one reference goes with the list
    ASSERT_TRUE(a && c && only);
    list_page_a = a;
    list_page_c = c;
    list_dtor_calls = 0;
    struct page *const tail = c + 1;
    const std::vector<std::vector<struct page *>> frags = {
        {a, a}, {tail, c}, {a}, {tail}, {tail, only}, {c},
    };
    std::vector<skbuff *> bufs;
    for (const auto &pages : frags) {
        skbuff *skb = linear(10);
        int i = 0;
        for (struct page *pg : pages) {
            // The reference from the allocation passes to the buffer here, so the page must be
            // freed with the list and is not freed by the test.
            if (pg != only)
                get_page(pg);
            skb_add_rx_frag(skb, i, pg, i * 100, 100, 100);
            i++;
        }
        bufs.push_back(skb);
    }
    // One reference from the allocation and three fragments. Page c has five fragments, through
    // either of its two pages, which gives 6.
    EXPECT_EQ(page_ref_count(a), 4);
    EXPECT_EQ(page_ref_count(c), 6);
    bufs[3]->destructor = list_dtor;
    // The fifth buffer's area is shared with a clone later in the list.
    skbuff *clone = skb_clone(bufs[4], GFP_KERNEL);
    ASSERT_NE(clone, nullptr);
    // Placed right behind its source, so the fifth buffer's fragments are released when the clone
    // goes and not with the fifth buffer itself.
    bufs.insert(bufs.begin() + 5, clone);
    for (size_t i = 0; i + 1 < bufs.size(); i++)
        bufs[i]->next = bufs[i + 1];
    bufs.back()->next = nullptr;
    kfree_skb_list(bufs[0]);
    EXPECT_EQ(list_dtor_calls, 1);
    // When the fourth buffer's destructor runs, page a is down from 4 to 1 and page c from 6 to 4.
    // Its own fragment is still held, since the destructor comes before the data is released.
    EXPECT_EQ(list_dtor_refs_a, 1) << "the first three buffers' references dropped before the destructor";
    EXPECT_EQ(list_dtor_refs_c, 4) << "the second buffer's two dropped, the later three held";
    EXPECT_EQ(page_ref_count(a), 1);
    EXPECT_EQ(page_ref_count(c), 1);
    __free_page(a);
    __free_pages(c, 1);
    expect_no_leaks();
}

// The list free's one-test path for plain segments and its general steps
// beside it, against the single frees of the same buffers: a list of
// every kind that leaves the one-test path (a page-fragment head, a
// destructor, an extension, a shared area, a pair, a fragment list, a
// buffer another holder keeps) between plain ones over the same pages
// leaves the same page counts, the destructor the same counts to see, the
// kept buffer intact and nothing else behind (the destructor records as
// in the case above).
TEST_F(skbuff_test, list_free_leaves_what_the_single_frees_leave)
{
    struct page *a = alloc_page(GFP_KERNEL);
    struct page *c = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
    ASSERT_TRUE(a && c);
    list_page_a = a;
    list_page_c = c;
    // Takes one page reference per fragment and uses the next free slot, so a buffer can be given
    // several.
    auto frag = [](skbuff *skb, struct page *pg) {
        get_page(pg);
        skb_add_rx_frag(skb, skb_sinfo(skb)->nr_frags, pg, 0, 100, 100);
    };
    struct observed {
        int refs_a, refs_c, dtor_calls, dtor_a, dtor_c;
        bool kept_ok;
    };
    // Three ways to free the same buffers. The last does by hand what a free consists of, a
    // decrement and then the release of the record, and serves as the yardstick.
    enum form { list, single, unref_then_body };
    auto run = [&](form f) -> observed {
        // The records are file-wide and carry over from the run before, so they start from zero
        // here.
        list_dtor_calls = list_dtor_refs_a = list_dtor_refs_c = 0;
        std::vector<skbuff *> bufs;
        skbuff *plain = linear(10);
        frag(plain, a);
        frag(plain, a);
        bufs.push_back(plain);
        // One byte over the size class limit, so the head comes from a page fragment.
        skbuff *fraghead = __netdev_alloc_skb(nullptr, netdev_low + 1, GFP_ATOMIC);
        EXPECT_TRUE(fraghead && fraghead->head_is_frag);
        frag(fraghead, c + 1);
        bufs.push_back(fraghead);
        skbuff *state_only = linear(10);
        state_only->conntrack_ref = 5; // a tracking state, no entry
        frag(state_only, a);
        bufs.push_back(state_only);
        skbuff *dtor = linear(10);
        dtor->destructor = list_dtor;
        frag(dtor, c);
        bufs.push_back(dtor);
        skbuff *ext = linear(10);
        EXPECT_NE(skb_ext_add(ext, skb_ext_bridge), nullptr);
        frag(ext, a);
        bufs.push_back(ext);
        skbuff *shared = linear(10);
        frag(shared, c + 1);
        bufs.push_back(shared);
        // The clone shares the area, so the fragment's single page reference goes with whichever
        // of the two is freed last.
        bufs.push_back(skb_clone(shared, GFP_KERNEL));
        skbuff *pair = alloc_skb_fclone(64, GFP_KERNEL);
        bufs.push_back(pair);
        bufs.push_back(skb_clone(pair, GFP_KERNEL));
        skbuff *holder = linear(10);
        add_member(holder, linear(20));
        bufs.push_back(holder);
        // The extra reference keeps this buffer alive through the free. Its count and bytes are
        // checked afterwards.
        skbuff *kept = skb_get(linear(40));
        bufs.push_back(kept);
        skbuff *last = linear(10);
        frag(last, a);
        bufs.push_back(last);
        for (skbuff *s : bufs)
            EXPECT_NE(s, nullptr);
        for (size_t i = 0; i + 1 < bufs.size(); i++)
            bufs[i]->next = bufs[i + 1];
        bufs.back()->next = nullptr;
        switch (f) {
        case list:
            kfree_skb_list(bufs[0]);
            break;
        case single:
            // Goes through the vector and not the next links, since a link cannot be read once its
            // buffer is freed.
            for (skbuff *s : bufs)
                kfree_skb(s);
            break;
        case unref_then_body:
            for (skbuff *s : bufs)
                if (refcount_dec_and_test(&s->users))
                    __kfree_skb(s);
            break;
        }
        observed o = {page_ref_count(a), page_ref_count(c), list_dtor_calls, list_dtor_refs_a, list_dtor_refs_c,
                      refcount_read(&kept->users) == 1 && pattern_ok(kept, 0)};
        // The link may still point at a buffer that is gone.
        kept->next = nullptr;
        kfree_skb(kept);
        return o;
    };
    // The yardstick's own numbers are pinned first. Comparing the three forms with each other
    // alone would pass if all were wrong in the same way.
    const observed want = run(unref_then_body);
    EXPECT_EQ(want.refs_a, 1);
    EXPECT_EQ(want.refs_c, 1);
    EXPECT_EQ(want.dtor_calls, 1);
    // Page a starts at 1 + 5 fragments and page c at 1 + 3. The buffers before the destructor drop
    // three of a and one of c, which leaves 3 and 3.
    EXPECT_EQ(want.dtor_a, 3) << "the buffers before it dropped theirs, its own and the later ones' held";
    EXPECT_EQ(want.dtor_c, 3);
    EXPECT_TRUE(want.kept_ok);
    for (form f : {list, single}) {
        SCOPED_TRACE(f == list ? "kfree_skb_list" : "kfree_skb");
        const observed got = run(f);
        EXPECT_EQ(got.refs_a, want.refs_a);
        EXPECT_EQ(got.refs_c, want.refs_c);
        EXPECT_EQ(got.dtor_calls, want.dtor_calls);
        EXPECT_EQ(got.dtor_a, want.dtor_a);
        EXPECT_EQ(got.dtor_c, want.dtor_c);
        EXPECT_TRUE(got.kept_ok);
    }
    __free_page(a);
    __free_pages(c, 1);
    expect_no_leaks();
}

// A payload-only holder gives back its high count with its own: each free
// form leaves the other holders' counts exact, and the area goes with
// the last of them, payload-only or not, whatever the record's pair role.
TEST_F(skbuff_test, payload_only_holder_drops_both_counts_in_every_free)
{
    // Called through a pointer so that one sequence of checks serves the three forms. A single
    // buffer is a list of one here, its next link being null.
    struct {
        const char *name;
        void (*free)(skbuff *);
    } forms[] = {
        {"kfree_skb", kfree_skb},
        {"__kfree_skb", __kfree_skb},
        {"kfree_skb_list", kfree_skb_list},
    };
    for (const auto &f : forms) {
        for (const bool pair : {false, true}) {
            SCOPED_TRACE(testing::Message() << f.name << (pair ? " pair" : " plain"));
            skbuff *skb = pair ? alloc_skb_fclone(64, GFP_KERNEL) : linear(10);
            ASSERT_NE(skb, nullptr);
            skbuff *a = skb_clone(skb, GFP_ATOMIC), *b = skb_clone(skb, GFP_ATOMIC);
            ASSERT_TRUE(a && b);
            // The pointer stays good after the source is freed, because the area lives until b,
            // its last holder, is gone.
            atomic_t *refs = &skb_sinfo(skb)->data_refs;
            ASSERT_EQ(atomic_read(refs), 3);
            // Two payload-only holders, as the receive merge makes them.
            a->payload_only = b->payload_only = 1;
            // The low 16 bits count all holders and the high 16 the payload-only ones: 3 and 2.
            // Freeing a takes 0x10001 off and gives 0x10002, freeing the plain holder takes 1 off
            // and gives 0x10001.
            atomic_set(refs, 0x20003);
            f.free(a);
            EXPECT_EQ(atomic_read(refs), 0x10002);
            f.free(skb);
            EXPECT_EQ(atomic_read(refs), 0x10001);
            // The last holder is payload-only: the area goes with it.
            f.free(b);
            expect_no_leaks();
        }
    }
}

// A list longer than two of the free's batches, of every record kind the
// batches count (plain records, pair primaries and partners freed one by
// one, areas shared with a clone, buffers another holder keeps): each
// object returned once, none lost, the kept buffers' bytes intact.
TEST_F(skbuff_test, list_free_past_two_batches_returns_every_object_once)
{
    // Six kinds of step repeat 25 times. A round adds seven records, three plain ones, a pair, a
    // clone and a kept buffer, so the list is 175 long.
    constexpr int count = 150;
    std::vector<skbuff *> kept;
    skbuff *head = nullptr, **tail = &head;
    auto push = [&](skbuff *s) {
        *tail = s;
        // The tail points at the last link itself, so an append needs no walk and the empty list
        // no special case.
        tail = &s->next;
    };
    // Steps 0 and 2 of a round come before step 3, so the clone made there finds a plain buffer
    // already in the list.
    skbuff *last_plain = nullptr;
    for (int i = 0; i < count; i++) {
        switch (i % 6) {
        case 1: {
            // A pair primary and, later in the list, its partner.
            skbuff *pair = alloc_skb_fclone(64, GFP_KERNEL);
            ASSERT_NE(pair, nullptr);
            skbuff *partner = skb_clone(pair, GFP_KERNEL);
            ASSERT_NE(partner, nullptr);
            ASSERT_EQ(partner->fclone, SKB_FCLONE_PARTNER);
            push(pair);
            push(partner);
            break;
        }
        case 3:
            // A clone of a plain buffer earlier in the list: the area's
            // last holder frees it.
            push(skb_clone(last_plain, GFP_KERNEL));
            break;
        case 5:
            kept.push_back(skb_get(linear(40)));
            push(kept.back());
            break;
        default:
            last_plain = linear(20 + (unsigned)i);
            ASSERT_NE(last_plain, nullptr);
            push(last_plain);
            break;
        }
    }
    *tail = nullptr;
    kfree_skb_list(head);
    // The list gave up its reference on these and left the test's, so they are intact and freed
    // one by one.
    for (skbuff *s : kept) {
        EXPECT_EQ(refcount_read(&s->users), 1u);
        EXPECT_TRUE(pattern_ok(s, 0));
        s->next = nullptr;
        kfree_skb(s);
    }
    expect_no_leaks();
}

TEST_F(skbuff_test, napi_consume_defers_and_bulk_frees)
{
    // Budget 0 in hard-interrupt context: the device layer frees later.
    skbuff *skb = linear(10);
    // Raises the interrupt part of the counter for the one call, since the free looks at the
    // current context to decide what it may do at once.
    preempt_count_add(HARDIRQ_OFFSET);
    napi_consume_skb(skb, 0);
    preempt_count_sub(HARDIRQ_OFFSET);
    EXPECT_EQ(softnet.completion_queue, skb);
    EXPECT_TRUE(pattern_ok(skb)) << "not freed at once";
    // The transmit softirq empties the completion queue, and the deferred buffer is freed there.
    net_tx_softirq(nullptr);
    EXPECT_EQ(softnet.completion_queue, nullptr);

    int bulk = seam_bulk_frees;
    // One short of a full cache: the records are collected and nothing is returned yet. The next
    // one fills the last slot, and the whole batch goes back in a single bulk free, leaving a
    // count of 0.
    for (int i = 0; i < SKB_NAPI_CACHE_SLOTS - 1; i++)
        napi_consume_skb(linear(10), 64);
    EXPECT_EQ(seam_bulk_frees, bulk);
    EXPECT_EQ(skb_napi_cache.skb_count, (u32)SKB_NAPI_CACHE_SLOTS - 1);
    napi_consume_skb(linear(10), 64);
    EXPECT_EQ(seam_bulk_frees, bulk + 1);
    EXPECT_EQ(skb_napi_cache.skb_count, 0u);
    // A pair member and a shared buffer are not collected.
    skbuff *pair = alloc_skb_fclone(10, GFP_KERNEL);
    napi_consume_skb(pair, 64);
    skb = linear(10);
    skb_get(skb);
    // With a second holder this is a mere decrement. The next call drops the last reference, and
    // then the record does enter the cache.
    napi_consume_skb(skb, 64);
    EXPECT_EQ(skb_napi_cache.skb_count, 0u);
    napi_consume_skb(skb, 64);
    EXPECT_EQ(skb_napi_cache.skb_count, 1u);
    expect_no_leaks();
}

TEST_F(skbuff_test, queue_keeps_order_and_length)
{
    skb_queue q;
    skb_queue_head_init(&q);
    EXPECT_EQ(skb_dequeue(&q), nullptr);
    EXPECT_EQ(skb_dequeue_tail(&q), nullptr);
    skbuff *a = linear(1), *b = linear(2), *c = linear(3), *d = linear(4);
    skb_queue_tail(&q, b);
    // The calls give b, then a b, then a b d, and the append places c behind b: a b c d.
    skb_queue_head(&q, a);
    skb_queue_tail(&q, d);
    skb_append(b, c, &q);
    EXPECT_EQ(skb_queue_len(&q), 4u);
    skb_unlink(c, &q);
    // Both links are cleared on removal, so the buffer can be queued again, as happens below.
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(c->prev, nullptr);
    EXPECT_EQ(skb_dequeue(&q), a);
    EXPECT_EQ(skb_dequeue_tail(&q), d);
    EXPECT_EQ(skb_peek(&q), b);
    EXPECT_EQ(skb_queue_len(&q), 1u);
    skb_queue_tail(&q, a);
    skb_queue_tail(&q, c);
    skb_queue_tail(&q, d);
    // The purge frees the four buffers it finds, b, a, c and d, so the case has no frees of its
    // own.
    skb_queue_purge(&q);
    EXPECT_TRUE(skb_queue_empty(&q));
    EXPECT_EQ(skb_queue_len(&q), 0u);
    expect_no_leaks();
}

TEST_F(skbuff_test, rbtree_free_sums_the_charges)
{
    rb_root root = {nullptr};
    unsigned int sum = 0;
    skbuff *prev = nullptr;
    for (int i = 0; i < 5; i++) {
        skbuff *skb = linear(100 + i);
        sum += skb->charged_size;
        // A right-leaning chain is a valid tree shape for the walk.
        rb_node **link = prev ? &prev->rbnode.rb_right : &root.rb_node;
        // The parent's address with a zero low bit is a red node, the state rb_insert_color
        // expects of a new one. It may rotate the tree, but the newest buffer stays the rightmost
        // and has no right child for the next round.
        skb->rbnode.__rb_parent_color = prev ? reinterpret_cast<unsigned long>(&prev->rbnode) : 0;
        skb->rbnode.rb_left = skb->rbnode.rb_right = nullptr;
        *link = &skb->rbnode;
        rb_insert_color(&skb->rbnode, &root);
        prev = skb;
    }
    // Returns the sum of the charges, taken before the buffers are gone, so a caller can uncharge
    // them in one step.
    EXPECT_EQ(skb_rbtree_free_all(&root), sum);
    EXPECT_EQ(root.rb_node, nullptr);
    expect_no_leaks();
}

// ---------------------------------------------------------------------------
// Clones, copies and reshaping

sock *fake_sock()
{
    auto *sk = new sock();
    refcount_set(&sk->sk_refcnt, 1);
    // Starts at 1 for the socket itself, so returning a buffer's charge brings it back to 1 and
    // not to zero, where the socket would be let go.
    refcount_set(&sk->sk_wmem_alloc, 1);
    sk->sk_rcvbuf = 1 << 20;
    sk->sk_write_space = sock_default_write_space;
    skb_queue_head_init(&sk->sk_error_queue);
    return sk;
}

TEST_F(skbuff_test, expand_head_keeps_a_socket_charge_and_grows_an_unowned_one)
{
    for (bool owned : {false, true}) {
        SCOPED_TRACE(owned);
        sock *sk = fake_sock();
        skbuff *skb = linear(200, 10);
        skb_reset_network_header(skb);
        skb->mac_hdr = SKB_HDR_UNSET;
        if (owned)
            skb_set_owner_w(skb, sk);
        u32 charge = skb->charged_size;
        unsigned int old_end = skb_end_offset(skb);
        u16 net = skb->net_hdr, trans = skb->trans_hdr;
        ASSERT_EQ(pskb_expand_head(skb, 64, 500, GFP_ATOMIC), 0);
        // A socket was charged this very number and gets the same one back on the free, so it must
        // not change while a socket owns the buffer. Without an owner the charge follows the
        // larger head.
        EXPECT_EQ(skb->charged_size, owned ? charge : charge + skb_end_offset(skb) - old_end);
        EXPECT_EQ(skb_headroom(skb), 74u);
        // The old tailroom was the end offset less 10 bytes of headroom and 200 of data; the 500
        // come on top.
        EXPECT_GE(skb_tailroom(skb), 500u + (old_end - 210));
        EXPECT_EQ(skb->net_hdr, net + 64);
        // The shift is applied without looking at the value, so the sum is cut to 16 bits as the
        // field does. The link header offset is treated differently and stays unset.
        EXPECT_EQ(skb->trans_hdr, (u16)(trans + 64)) << "an unset transport offset shifts too";
        EXPECT_EQ(skb->mac_hdr, SKB_HDR_UNSET);
        EXPECT_TRUE(pattern_ok(skb));
        kfree_skb(skb);
        // The destructor gave back exactly what skb_set_owner_w took. The round without an owner
        // did not touch the count.
        EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u);
        delete sk;
    }
    expect_no_leaks();
}

TEST_F(skbuff_test, clone_of_payload_only_holder_may_write_its_headroom)
{
    skbuff *skb = linear(100, 40);
    skb->payload_only = 1;
    skbuff *c = skb_clone(skb, GFP_ATOMIC);
    EXPECT_EQ(c->writable_hdr_len, 40u);
    // The mark was set without its count in the high half of data_refs, so it is taken off before
    // the free would give that count back.
    skb->payload_only = 0;
    // The clone writes its data area only after making it private.
    EXPECT_TRUE(skb_data_shared(c));
    ASSERT_EQ(skb_ensure_writable(c, 20), 0);
    // Writing made the clone copy the head, which also ended its share of the old area: that count
    // is back to 1.
    EXPECT_FALSE(skb_data_shared(c));
    EXPECT_NE(c->head, skb->head);
    EXPECT_EQ(atomic_read(&skb_sinfo(skb)->data_refs), 1);
    kfree_skb(c);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skbuff_test, pull_tail_across_fragments_and_a_shared_member)
{
    skbuff *skb = linear(100);
    add_frag(skb, 200);
    add_frag(skb, 300);
    // The third argument is where the pattern starts: 100 + 200 + 300 = 600 bytes come before this
    // member.
    skbuff *member = linear(400, 0, 600);
    add_member(skb, member);
    skb_get(member); // someone else holds the member too
    // 550 bytes more make the linear part 650: both fragments go in whole and 50 bytes come from
    // the member, which leaves 350 of its 400. The length of the packet stays 1000.
    ASSERT_NE(__pskb_pull_tail(skb, 200 + 300 + 50), nullptr);
    EXPECT_EQ(skb_headlen(skb), 650u);
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 0);
    EXPECT_EQ(skb->len, 1000u);
    skbuff *first = skb_sinfo(skb)->fraglist;
    EXPECT_NE(first, member) << "the shared member was replaced by a pulled clone";
    EXPECT_EQ(first->len, 350u);
    // The other holder must see its member unchanged, so the pull may not shorten the shared
    // record.
    EXPECT_EQ(member->len, 400u);
    EXPECT_TRUE(pattern_ok(skb));
    EXPECT_TRUE(pattern_ok(member, 600));
    kfree_skb(skb);
    EXPECT_EQ(refcount_read(&member->users), 1u);
    kfree_skb(member);

    // Consuming a whole first member frees it.
    skb = linear(10);
    add_member(skb, linear(20, 0, 10));
    add_member(skb, linear(30, 0, 30));
    // Of the 25 bytes, 20 use up the first member and 5 come from the second, which keeps 25 of
    // its 30.
    ASSERT_NE(__pskb_pull_tail(skb, 25), nullptr);
    EXPECT_EQ(skb_sinfo(skb)->fraglist->len, 25u);
    EXPECT_EQ(skb_sinfo(skb)->fraglist->next, nullptr);
    EXPECT_TRUE(pattern_ok(skb));
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skbuff_test, untrusted_mark_for_a_partly_pulled_size_class_member)
{
    skbuff *skb = linear(10);
    add_member(skb, linear(40, 0, 10));
    // Ten of the member's 40 bytes move into the linear part, so the member no longer has the
    // layout the segment size was set for. The mark asks for the segmentation fields to be checked
    // again before use.
    skb_sinfo(skb)->gso_size = 20;
    ASSERT_NE(__pskb_pull_tail(skb, 10), nullptr);
    EXPECT_TRUE(skb_sinfo(skb)->gso_type & SKB_GSO_DODGY);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skbuff_test, trim_into_the_linear_part_drops_everything_paged)
{
    skbuff *skb = linear(100);
    add_frag(skb, 100);
    add_member(skb, linear(50, 0, 200));
    // The cut at 60 lies within the 100 linear bytes, so the fragment and the member are both
    // released and not shortened.
    ASSERT_EQ(___pskb_trim(skb, 60), 0);
    EXPECT_EQ(skb->len, 60u);
    EXPECT_EQ(skb->paged_len, 0u);
    EXPECT_EQ(skb->tail, skb->data + 60);
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 0);
    EXPECT_EQ(skb_sinfo(skb)->fraglist, nullptr);
    EXPECT_EQ(skb->charged_size, SKB_TRUESIZE(skb_end_offset(skb))) << "recomputed by the shrink";
    kfree_skb(skb);

    // Inside the second fragment, and inside the fragment list.
    skb = linear(10);
    add_frag(skb, 10);
    add_frag(skb, 10);
    add_member(skb, linear(10, 0, 30));
    add_member(skb, linear(10, 0, 40));
    skb->sk = reinterpret_cast<sock *>(1); // a socket keeps its buffers paged
    ASSERT_EQ(pskb_trim(skb, 25), 0);
    // The socket value is a bare number and must be gone before something follows it.
    skb->sk = nullptr;
    // 25 is 10 linear bytes, the first fragment of 10 and 5 of the second. The two members start
    // at 30 and go entirely.
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 2);
    EXPECT_EQ(skb_sinfo(skb)->frags[1].size, 5u);
    EXPECT_EQ(skb_sinfo(skb)->fraglist, nullptr);
    EXPECT_TRUE(pattern_ok(skb));
    // Unowned, the small paged rest is pulled into the tailroom.
    ASSERT_EQ(pskb_trim(skb, 22), 0);
    // At 22 bytes 12 are still paged. Without an owner they are copied behind the linear part and
    // the fragments are released.
    EXPECT_FALSE(skb_is_nonlinear(skb));
    EXPECT_TRUE(pattern_ok(skb));
    kfree_skb(skb);
    skb = linear(10);
    add_member(skb, linear(10, 0, 10));
    add_member(skb, linear(10, 0, 20));
    skb->sk = reinterpret_cast<sock *>(1);
    ASSERT_EQ(pskb_trim(skb, 15), 0);
    skb->sk = nullptr;
    EXPECT_EQ(skb->len, 15u);
    // The cut at 15 leaves 5 bytes of the first member and releases the second one.
    EXPECT_EQ(skb_sinfo(skb)->fraglist->len, 5u);
    EXPECT_EQ(skb_sinfo(skb)->fraglist->next, nullptr);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skbuff_test, pad_zeroes_after_the_data)
{
    skbuff *skb = linear(10);
    // Leaves 0xAA in the tailroom and trims back over it, so the zeroes found later were written
    // by the pad and were not there by chance.
    skb_put(skb, 4);
    memset(skb->data + 10, 0xAA, 4);
    skb_trim(skb, 10);
    ASSERT_EQ(__skb_pad(skb, 4, false), 0);
    // The pad writes behind the data without adding to the length.
    EXPECT_EQ(skb->len, 10u);
    EXPECT_EQ(memcmp(skb->data + 10, "\0\0\0\0", 4), 0);
    add_frag(skb, 50);
    ASSERT_EQ(__skb_pad(skb, 8, false), 0);
    EXPECT_FALSE(skb_is_nonlinear(skb)) << "paged data was pulled to pad";
    EXPECT_TRUE(pattern_ok(skb));
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skbuff_test, cow_data_copies_a_shared_member_and_all_after_it)
{
    skbuff *skb = linear(100, 0);
    // The result counts the buffers that hold the data, here one. The last of them is reported
    // through the pointer, and that is skb itself.
    EXPECT_EQ(skb_cow_data(skb, 16, &skb), 1) << "linear private buffer with room";
    skbuff *trailer = nullptr;
    add_member(skb, linear(10, 0, 100));
    skbuff *shared = linear(10, 0, 110);
    add_member(skb, shared);
    // The extra reference makes this member shared, so it may not be written and has to be
    // replaced by a copy.
    skb_get(shared);
    skbuff *last = linear(10, 0, 120);
    add_member(skb, last);
    // Four is the head and its three members. The first member is private and may stay, while from
    // the shared one on the chain is rebuilt.
    EXPECT_EQ(skb_cow_data(skb, 0, &trailer), 4);
    skbuff *m = skb_sinfo(skb)->fraglist;
    EXPECT_NE(m->next, shared);
    EXPECT_NE(m->next->next, last) << "a member after a shared one is copied too";
    EXPECT_EQ(trailer, m->next->next);
    EXPECT_TRUE(pattern_ok(skb));
    kfree_skb(skb);
    // The packet gave up its reference when it took the copy, so what is left is the one taken
    // above.
    kfree_skb(shared);
    expect_no_leaks();
}

TEST_F(skbuff_test, extract_past_the_linear_part)
{
    skbuff *skb = linear(100);
    add_frag(skb, 200);
    add_frag(skb, 300);
    // Starts 50 bytes into the first fragment, so the result has no linear data and its length is
    // paged throughout.
    skbuff *e = pskb_extract(skb, 150, 250, GFP_ATOMIC);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(skb_headlen(e), 0u);
    EXPECT_EQ(e->len, e->paged_len);
    EXPECT_EQ(e->len, 250u);
    EXPECT_TRUE(pattern_ok(e, 150));
    EXPECT_TRUE(pattern_ok(skb)) << "the source is unchanged";
    kfree_skb(e);
    // Starts inside the linear part: 60 bytes come from there and 40 from the first fragment.
    e = pskb_extract(skb, 40, 100, GFP_ATOMIC);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->len, 100u);
    EXPECT_TRUE(pattern_ok(e, 40));
    kfree_skb(e);
    add_member(skb, linear(100, 0, 600));
    // Bytes 650 to 689 lie inside the member, which covers 600 to 699, so the cut runs through the
    // fragment list.
    e = pskb_extract(skb, 650, 40, GFP_ATOMIC);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(pattern_ok(e, 650));
    kfree_skb(e);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skbuff_test, copies_are_private_and_keep_the_offsets)
{
    skbuff *skb = linear(100, 32);
    add_frag(skb, 60);
    skb_reset_network_header(skb);
    skb->mark = 7;
    skbuff *c = skb_copy(skb, GFP_ATOMIC);
    EXPECT_FALSE(skb_is_nonlinear(c));
    EXPECT_EQ(skb_headroom(c), 32u);
    EXPECT_EQ(c->net_hdr, skb->net_hdr);
    EXPECT_EQ(c->mark, 7u);
    EXPECT_TRUE(pattern_ok(c));
    kfree_skb(c);
    c = skb_copy_expand(skb, 8, 20, GFP_ATOMIC);
    EXPECT_EQ(skb_headroom(c), 8u);
    EXPECT_GE(skb_tailroom(c), 20u);
    // The offset follows the data: the header sat 32 bytes into the old head and sits 8 into the
    // new one.
    EXPECT_EQ(c->net_hdr, 8u);
    EXPECT_TRUE(pattern_ok(c));
    kfree_skb(c);
    // The 32 bytes already there cover the 16 asked for, so only the linear part is copied and the
    // fragments are shared. The request for 100 below needs a larger head.
    c = skb_realloc_headroom(skb, 16);
    EXPECT_NE(c->head, skb->head) << "private linear part";
    EXPECT_EQ(skb_sinfo(c)->frags[0].page, skb_sinfo(skb)->frags[0].page) << "shared fragments";
    EXPECT_TRUE(pattern_ok(c));
    kfree_skb(c);
    c = skb_realloc_headroom(skb, 100);
    EXPECT_GE(skb_headroom(c), 100u);
    EXPECT_TRUE(pattern_ok(c));
    kfree_skb(c);
    skb_sinfo(skb)->gso_type = SKB_GSO_FRAGLIST;
    // Such a packet carries its segments as members of the fragment list; a linear copy would lose
    // their borders, so it is refused with null.
    EXPECT_EQ(skb_copy(skb, GFP_ATOMIC), nullptr);
    kfree_skb(skb);
    expect_no_leaks();
}

// A linear packet's copy and the copy of the same bytes held partly in a
// fragment agree on everything: headroom bytes, data, offsets and the
// segmentation fields.
TEST_F(skbuff_test, a_linear_copy_matches_the_copy_of_the_same_bytes_in_a_fragment)
{
    // 3 puts the data on an odd address, and 0 leaves no headroom to copy, so neither may depend
    // on word alignment.
    for (const unsigned int headroom : {0u, 3u, 32u}) {
        skbuff *lin = linear(160, headroom);
        skbuff *paged = linear(100, headroom);
        add_frag(paged, 60);
        for (skbuff *skb : {lin, paged}) {
            // The headroom is filled as well, because the copy takes it along and the comparison
            // below starts at head.
            for (unsigned int i = 0; i < headroom; i++)
                skb->head[i] = (u8)(0xa0 + i);
            skb_set_network_header(skb, 14);
            skb->mark = 9;
            skb_sinfo(skb)->gso_size = 1400;
            skb_sinfo(skb)->gso_segs = 3;
            skb_sinfo(skb)->gso_type = SKB_GSO_UDP_L4;
        }
        skbuff *a = skb_copy(lin, GFP_ATOMIC), *b = skb_copy(paged, GFP_ATOMIC);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        for (skbuff *c : {a, b}) {
            EXPECT_FALSE(skb_is_nonlinear(c));
            EXPECT_EQ(c->len, 160u);
            EXPECT_EQ(c->tail, c->data + c->len) << "headroom " << headroom;
            EXPECT_EQ(skb_headroom(c), headroom);
            EXPECT_EQ(c->net_hdr, lin->net_hdr);
            EXPECT_EQ(c->mark, 9u);
            EXPECT_EQ(skb_sinfo(c)->gso_size, 1400u);
            EXPECT_EQ(skb_sinfo(c)->gso_segs, 3u);
            EXPECT_EQ(skb_sinfo(c)->gso_type, SKB_GSO_UDP_L4);
            EXPECT_TRUE(pattern_ok(c));
        }
        // Both heads have the same headroom, so one comparison from head covers the headroom and
        // the 160 data bytes.
        EXPECT_EQ(memcmp(a->head, b->head, headroom + 160), 0) << "headroom " << headroom;
        EXPECT_EQ(memcmp(a->head, lin->head, headroom), 0);
        kfree_skb(a);
        kfree_skb(b);
        kfree_skb(lin);
        kfree_skb(paged);
    }
    expect_no_leaks();
}

// The copy without the route is the full copy in every other field and
// byte, and takes no reference on the route; the connection and extension
// references it holds are taken as the full copy takes them.
TEST_F(skbuff_test, an_unrouted_copy_is_the_copy_without_the_route_or_its_reference)
{
    static dst route;
    alignas(8) static nf_conntrack ct;
    alignas(8) static skb_ext ext;
    // The rows cross a linear or partly paged source with no route, a counted one or a borrowed
    // one, and with or without connection and extension references.
    struct {
        bool paged, counted_dst, borrowed_dst, refs;
    } cases[] = {
        {false, false, false, false}, {false, true, false, false}, {false, false, true, false},
        {false, true, false, true},   {true, true, false, false},  {true, false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.paged << c.counted_dst << c.borrowed_dst << c.refs);
        atomic_set(&route.__refcnt, 1);
        atomic_set(&ct.use, 1);
        refcount_set(&ext.refs, 1);
        skbuff *skb = linear(c.paged ? 100 : 160, 40);
        if (c.paged)
            add_frag(skb, 60);
        for (unsigned int i = 0; i < 40; i++)
            skb->head[i] = (u8)(0x50 + i);
        skb_set_network_header(skb, 14);
        skb->mark = 5;
        skb->priority = 3;
        memset(skb->control_block, 0x6c, sizeof(skb->control_block));
        skb_sinfo(skb)->gso_size = 700;
        skb_sinfo(skb)->gso_segs = 2;
        skb->link_hdr_len = 14;
        skb_sinfo(skb)->txflags = SKBTX_HW_TSTAMP;
        skb_sinfo(skb)->hwtstamp = 0x0102030405060708ull;
        skb_sinfo(skb)->ts_key = 77;
        const unsigned long at = reinterpret_cast<unsigned long>(&route);
        skb->dst_ref = c.counted_dst ? at : c.borrowed_dst ? at | 1 : 0;
        skb->conntrack_ref = c.refs ? reinterpret_cast<unsigned long>(&ct) | 2 : 2;
        skb->ext_active = c.refs;
        skb->ext = c.refs ? &ext : nullptr;

        skbuff *full = skb_copy(skb, GFP_ATOMIC);
        ASSERT_NE(full, nullptr);
        // Read after the full copy has taken its reference, so the later comparison shows the
        // effect of the unrouted copy alone.
        const int route_refs = atomic_read(&route.__refcnt);
        skbuff *bare = skb_copy_unrouted(skb, GFP_ATOMIC);
        ASSERT_NE(bare, nullptr);
        EXPECT_EQ(bare->dst_ref, 0ul);
        EXPECT_EQ(full->dst_ref, skb->dst_ref);
        EXPECT_EQ(atomic_read(&route.__refcnt), route_refs) << "no reference for the unrouted copy";
        // Source, full copy and unrouted copy hold one reference each, which makes 3.
        EXPECT_EQ(atomic_read(&ct.use), c.refs ? 3 : 1);
        EXPECT_EQ(refcount_read(&ext.refs), c.refs ? 3u : 1u);
        EXPECT_FALSE(skb_is_nonlinear(bare));
        EXPECT_EQ(bare->len, full->len);
        EXPECT_EQ(skb_headroom(bare), skb_headroom(full));
        EXPECT_EQ(skb_tailroom(bare), skb_tailroom(full));
        EXPECT_EQ(bare->charged_size, full->charged_size);
        EXPECT_EQ(memcmp(bare->head, full->head, skb_headroom(full) + full->len), 0);
        EXPECT_EQ(bare->net_hdr, full->net_hdr);
        EXPECT_EQ(bare->mac_hdr, full->mac_hdr);
        EXPECT_EQ(bare->mark, full->mark);
        EXPECT_EQ(bare->priority, full->priority);
        EXPECT_EQ(bare->dev, full->dev);
        EXPECT_EQ(bare->conntrack_ref, full->conntrack_ref);
        EXPECT_EQ(bare->ext_active, full->ext_active);
        EXPECT_EQ(memcmp(bare->control_block, full->control_block, sizeof(full->control_block)), 0);
        EXPECT_EQ(skb_sinfo(bare)->gso_size, skb_sinfo(full)->gso_size);
        EXPECT_EQ(skb_sinfo(bare)->gso_segs, skb_sinfo(full)->gso_segs);
        // From here on the source is the measure and not the full copy: the header copy leaves
        // link_hdr_len alone, as an earlier case shows.
        EXPECT_EQ(bare->link_hdr_len, skb->link_hdr_len);
        EXPECT_EQ(skb_sinfo(bare)->txflags, skb_sinfo(skb)->txflags);
        EXPECT_EQ(skb_sinfo(bare)->hwtstamp, skb_sinfo(skb)->hwtstamp);
        EXPECT_EQ(skb_sinfo(bare)->ts_key, skb_sinfo(skb)->ts_key);
        EXPECT_EQ(refcount_read(&bare->users), 1u);
        for (skbuff *n : {full, bare, skb}) {
            n->dst_ref = 0;
            n->conntrack_ref = 0;
            n->ext_active = 0;
            n->ext = nullptr;
            kfree_skb(n);
        }
    }
    expect_no_leaks();
}

// A linear packet's unrouted copy stands for its clone made writable
// (clone, then pskb_expand_head with no growth), less the route: every
// field of the record and of the shared information a caller reads, on
// plain sources and on unusual ones (a head already shared by a clone,
// header references, the reserve mark, time stamps, a pair primary, and
// a source whose record holds what a copy's never does: an owner and its
// destructor, a queue link, a peeked mark, a writable header length).
// Headroom and data lengths cover whole lines, words, a half-word and a
// byte past them.
TEST_F(skbuff_test, an_unrouted_copy_of_a_linear_packet_is_its_clone_made_writable)
{
    static dst route;
    alignas(8) static nf_conntrack ct;
    alignas(8) static skb_ext ext;
    // Only its address is used, to make the source look owned; the destructor planted with it does
    // nothing.
    static sock owner;
    struct {
        bool shared, refs, reserves, stamped, pair, foreign;
        unsigned int len;
    } cases[] = {
        {false, false, false, false, false, false, 64}, {true, false, false, false, false, false, 64},
        {false, true, false, false, false, false, 64},  {false, false, true, true, false, false, 64},
        {true, true, true, true, false, false, 64},     {false, false, false, true, true, false, 64},
        {false, false, false, false, false, true, 64},  {true, true, false, false, false, true, 67},
        {false, false, false, false, false, false, 1},  {false, false, false, true, false, true, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.shared << c.refs << c.reserves << c.stamped << c.pair << c.foreign
                                        << " " << c.len);
        atomic_set(&route.__refcnt, 1);
        atomic_set(&ct.use, 1);
        refcount_set(&ext.refs, 1);
        skbuff *skb = c.pair ? alloc_skb_fclone(200, GFP_KERNEL) : linear(c.len, 48);
        if (c.pair) {
            // Gives the pair primary the same headroom and length as the plain sources get from
            // linear.
            skb_reserve(skb, 48);
            memset(skb_put(skb, c.len), 0x3c, c.len);
        }
        for (unsigned int i = 0; i < 48; i++)
            skb->head[i] = (u8)(0x90 + i);
        // Data steps back 14 bytes just long enough to record the link header there. len is left
        // alone, so both moves have to stay together.
        skb->data -= 14;
        skb_reset_mac_header(skb);
        skb->data += 14;
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 20);
        skb->link_hdr_len = 14;
        skb->tstamp = 0x1234567887654321ull;
        memset(skb->control_block, 0x5d, sizeof(skb->control_block));
        skb->mark = 9;
        skb->priority = 4;
        skb->hash = 0xabcdef01;
        skb->iif = 3;
        skb->vlan_tci = 0x123;
        skb->queue_index = 2;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb->pkttype = 1;
        skb->ip_summed = 1;
        skb->dst_ref = reinterpret_cast<unsigned long>(&route);
        skb->conntrack_ref = c.refs ? reinterpret_cast<unsigned long>(&ct) | 2 : 2;
        skb->ext_active = c.refs;
        skb->ext = c.refs ? &ext : nullptr;
        skb->pfmemalloc = c.reserves;
        if (c.stamped) {
            skb_sinfo(skb)->txflags = SKBTX_HW_TSTAMP | SKBTX_SCHED_TSTAMP;
            skb_sinfo(skb)->hwtstamp = 0x1122334455667788ull;
            skb_sinfo(skb)->ts_key = 0x31;
        }
        skb_sinfo(skb)->gso_segs = 1;
        if (c.foreign) {
            skb->sk = &owner;
            skb->destructor = [](skbuff *) {};
            // A link to itself is merely a value that is not null, which the copy must not take
            // over.
            skb->prev = skb;
            skb->was_peeked = 1;
            skb->writable_hdr_len = 20;
        }
        skbuff *holder = c.shared ? skb_clone(skb, GFP_ATOMIC) : nullptr;
        ASSERT_EQ(c.shared, holder != nullptr);

        // The reference buffer: a clone shares the data, and the expansion by nothing gives it a
        // head of its own. Dropping its route afterwards leaves what the unrouted copy should be.
        skbuff *ref = skb_clone(skb, GFP_ATOMIC);
        ASSERT_NE(ref, nullptr);
        ASSERT_EQ(pskb_expand_head(ref, 0, 0, GFP_ATOMIC), 0);
        skb_dst_drop(ref);
        // Read after the clone's route reference has come and gone, so a change from here on is
        // due to the copy alone.
        const int route_refs = atomic_read(&route.__refcnt);
        skbuff *n = skb_copy_unrouted(skb, GFP_ATOMIC);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(atomic_read(&route.__refcnt), route_refs);
        // Source, reference buffer and copy make 3, and the earlier clone in the shared rows adds
        // one more.
        EXPECT_EQ(atomic_read(&ct.use), c.refs ? 3 + c.shared : 1);
        EXPECT_EQ(refcount_read(&ext.refs), c.refs ? 3u + c.shared : 1u);

        EXPECT_EQ(n->next, nullptr);
        EXPECT_EQ(n->prev, nullptr);
        EXPECT_EQ(n->dev, ref->dev);
        EXPECT_EQ(n->sk, nullptr);
        EXPECT_EQ(n->destructor, nullptr);
        EXPECT_EQ(n->dst_ref, ref->dst_ref);
        EXPECT_EQ(n->tstamp, ref->tstamp);
        EXPECT_EQ(memcmp(n->control_block, ref->control_block, sizeof(n->control_block)), 0);
        EXPECT_EQ(n->conntrack_ref, ref->conntrack_ref);
        EXPECT_EQ(n->len, ref->len);
        EXPECT_EQ(n->paged_len, ref->paged_len);
        EXPECT_EQ(n->link_hdr_len, ref->link_hdr_len);
        EXPECT_EQ(n->writable_hdr_len, ref->writable_hdr_len);
        EXPECT_EQ(n->queue_index, ref->queue_index);
        EXPECT_EQ(n->ext_active, ref->ext_active);
        EXPECT_EQ(n->shares_data, ref->shares_data);
        EXPECT_EQ(n->payload_only, ref->payload_only);
        EXPECT_EQ(n->was_peeked, ref->was_peeked);
        EXPECT_EQ(n->head_is_frag, ref->head_is_frag);
        EXPECT_EQ(n->pfmemalloc, ref->pfmemalloc);
        EXPECT_FALSE(n->shares_data);
        // A record of its own: no pair role, whatever the source's.
        EXPECT_EQ(n->fclone, SKB_FCLONE_NONE);
        EXPECT_EQ(n->pfmemalloc, c.reserves);
        // The header block, the header offsets included, word for word.
        EXPECT_EQ(memcmp(&n->hdr_block, &ref->hdr_block, offsetof(skbuff, tail) - offsetof(skbuff, hdr_block)), 0);
        EXPECT_EQ(skb_headroom(n), skb_headroom(ref));
        EXPECT_EQ(skb_tailroom(n), skb_tailroom(ref));
        EXPECT_EQ(n->end - n->head, ref->end - ref->head);
        // Compares from the head to the end of the data, headroom included.
        EXPECT_EQ(memcmp(n->head, ref->head, (size_t)(ref->tail - ref->head)), 0);
        EXPECT_EQ(n->charged_size, ref->charged_size);
        EXPECT_EQ(refcount_read(&n->users), refcount_read(&ref->users));
        // The extension pointer means something only with an extension.
        EXPECT_EQ(n->ext_active ? n->ext : nullptr, ref->ext_active ? ref->ext : nullptr);
        const skb_shinfo *a = skb_sinfo(n), *b = skb_sinfo(ref);
        EXPECT_EQ(a->metadata_len, b->metadata_len);
        EXPECT_EQ(a->nr_frags, b->nr_frags);
        EXPECT_EQ(a->txflags, b->txflags);
        EXPECT_EQ(a->gso_size, b->gso_size);
        EXPECT_EQ(a->gso_segs, b->gso_segs);
        EXPECT_EQ(a->fraglist, b->fraglist);
        EXPECT_EQ(a->hwtstamp, b->hwtstamp);
        EXPECT_EQ(a->gso_type, b->gso_type);
        EXPECT_EQ(a->ts_key, b->ts_key);
        EXPECT_EQ(atomic_read(&a->data_refs), atomic_read(&b->data_refs));
        // The source is left as it was.
        EXPECT_EQ(skb->dst_ref, reinterpret_cast<unsigned long>(&route));
        // The source and, in the shared rows, its earlier clone. The reference buffer left the
        // area when it was expanded.
        EXPECT_EQ(atomic_read(&skb_sinfo(skb)->data_refs), c.shared ? 2 : 1);
        EXPECT_EQ(skb->sk, c.foreign ? &owner : nullptr);
        // Removes the planted owner, destructor and link from the source before it is freed.
        skb->sk = nullptr;
        skb->destructor = nullptr;
        skb->prev = nullptr;

        for (skbuff *x : {n, ref, skb, holder}) {
            if (!x)
                continue;
            x->dst_ref = 0;
            x->conntrack_ref = 0;
            x->ext_active = 0;
            x->ext = nullptr;
            kfree_skb(x);
        }
    }
    expect_no_leaks();
}

// ---------------------------------------------------------------------------
// Merging, splitting and shifting

TEST_F(skbuff_test, coalesce_copies_steals_or_refuses)
{
    bool stolen;
    int delta;
    skbuff *to = linear(100, 0, 0, 1000);
    skbuff *from = linear(50, 0, 100);
    ASSERT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
    EXPECT_FALSE(stolen);
    // The 50 bytes fit in the tailroom and were copied, so no memory changed hands: delta is 0 and
    // the source still belongs to the caller.
    EXPECT_EQ(delta, 0);
    EXPECT_TRUE(pattern_ok(to));
    kfree_skb(from);

    // A page-fragment head larger than the room is stolen.
    from = build_skb(netdev_alloc_frag(4096), 4096);
    // Ten bytes more than fit, so copying is out and taking over the head is what remains.
    unsigned int n = skb_tailroom(to) + 10;
    u8 *p = static_cast<u8 *>(skb_put(from, n));
    for (unsigned int i = 0; i < n; i++)
        p[i] = pattern_byte(150 + i);
    u32 from_charge = from->charged_size;
    ASSERT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
    EXPECT_TRUE(stolen);
    // The data memory moves to the target with its charge, while the source's record stays behind,
    // so its part is taken off.
    EXPECT_EQ(delta, (int)(from_charge - SKB_HEAD_CHARGE));
    EXPECT_TRUE(pattern_ok(to));
    // With stolen set, the record is freed but not the data, which the target now refers to.
    kfree_skb_partial(from, stolen);

    // Refusals leave both as they were.
    skbuff *clone = skb_clone(to, GFP_ATOMIC);
    from = linear(5000);
    // A clone shares its data with another holder, so nothing may be appended to it.
    EXPECT_FALSE(skb_try_coalesce(clone, from, &stolen, &delta));
    kfree_skb(clone);
    kfree_skb(from);
    skbuff *t2 = linear(10);
    for (int i = 0; i < 16; i++)
        add_frag(t2, 10);
    from = build_skb(netdev_alloc_frag(2048), 2048);
    skb_put(from, 100);
    add_frag(from, 10);
    u32 len_before = t2->len;
    // The linear part would take a slot as well: 16 + 1 + 1 is one more than the 17 there are.
    EXPECT_FALSE(skb_try_coalesce(t2, from, &stolen, &delta)) << "16 + 1 with a linear source";
    kfree_skb(from);
    from = alloc_skb(0, GFP_KERNEL);
    add_frag(from, 10);
    add_frag(from, 10);
    EXPECT_FALSE(skb_try_coalesce(t2, from, &stolen, &delta)) << "18 without";
    EXPECT_EQ(t2->len, len_before);
    EXPECT_EQ(skb_sinfo(t2)->nr_frags, 16);
    kfree_skb(from);
    kfree_skb(t2);
    kfree_skb(to);
    expect_no_leaks();
}

TEST_F(skbuff_test, split_in_the_linear_part_and_inside_a_fragment)
{
    skbuff *skb = linear(100);
    add_frag(skb, 100);
    add_frag(skb, 100);
    skbuff *b1 = alloc_skb(200, GFP_KERNEL);
    // The cut falls exactly between the linear part and the first fragment, so both fragments move
    // whole and skb keeps its linear bytes.
    skb_split(skb, b1, 100);
    EXPECT_EQ(skb->len, 100u);
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 0);
    EXPECT_EQ(skb_sinfo(b1)->nr_frags, 2);
    EXPECT_EQ(b1->len, 200u);
    EXPECT_TRUE(pattern_ok(b1, 100));
    kfree_skb(b1);
    kfree_skb(skb);

    skb = linear(100);
    add_frag(skb, 100);
    add_frag(skb, 100);
    struct page *shared = skb_sinfo(skb)->frags[0].page;
    int refs = page_ref_count(shared);
    b1 = alloc_skb(0, GFP_KERNEL);
    skb_split(skb, b1, 150);
    // The cut at 150 goes through the middle of the first fragment. Both buffers now refer to that
    // page, which takes one more reference.
    EXPECT_EQ(page_ref_count(shared), refs + 1);
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 1);
    EXPECT_EQ(skb_sinfo(b1)->nr_frags, 2);
    EXPECT_EQ(skb_sinfo(b1)->frags[0].page, shared);
    EXPECT_TRUE(pattern_ok(skb));
    EXPECT_TRUE(pattern_ok(b1, 150));
    kfree_skb(b1);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skbuff_test, shift_within_continuing_pages_moves_descriptors_only)
{
    struct page *p = alloc_page(GFP_KERNEL);
    skbuff *tgt = alloc_skb(0, GFP_KERNEL), *src = alloc_skb(0, GFP_KERNEL);
    // With the one from the allocation there are two references, one for each buffer's fragment.
    get_page(p);
    skb_add_rx_frag(tgt, 0, p, 0, 100, 100);
    skb_add_rx_frag(src, 0, p, 100, 300, 300);
    // The source's fragment starts where the target's ends, at 100, so the target grows to 220 in
    // place and the source shrinks to 180 from offset 220. No slot and no reference is needed.
    EXPECT_EQ(skb_shift_frags(tgt, src, 120), 120);
    EXPECT_EQ(skb_sinfo(tgt)->frags[0].size, 220u);
    EXPECT_EQ(skb_sinfo(src)->frags[0].offset, 220u);
    EXPECT_EQ(skb_sinfo(src)->frags[0].size, 180u);
    EXPECT_EQ(tgt->len, 220u);
    EXPECT_EQ(src->len, 180u);
    EXPECT_EQ(src->ip_summed, ip_summed_partial);
    // The rest moves whole: the pair merges and the source's reference goes.
    EXPECT_EQ(skb_shift_frags(tgt, src, 180), 180);
    EXPECT_EQ(skb_sinfo(tgt)->nr_frags, 1);
    EXPECT_EQ(skb_sinfo(src)->nr_frags, 0);
    // The emptied source gave its reference back, and the one left goes with the target.
    EXPECT_EQ(page_ref_count(p), 1);
    kfree_skb(src);
    kfree_skb(tgt);
    expect_no_leaks();
}

TEST_F(skbuff_test, gro_merge_dispositions_and_size_limit)
{
    // Builds a segment with hdr bytes of headers still in front. data_offset tells the merge where
    // the payload starts, and the kind of head decides which way the merge goes.
    auto segment = [](bool frag_head, unsigned int hdr, unsigned int payload) {
        skbuff *s = frag_head ? build_skb(netdev_alloc_frag(2048), 2048) : alloc_skb(2048, GFP_ATOMIC);
        skb_put(s, hdr + payload);
        skb_gro_cb(s)->data_offset = (s32)hdr;
        return s;
    };
    skbuff *p = segment(false, 40, 1000);
    // While nothing is chained, the packet is its own last buffer.
    skb_gro_cb(p)->last = p;
    skb_pull(p, 40);

    // Headers ending in the paged part: fragments move, the rest is freed.
    skbuff *s = alloc_skb(64, GFP_ATOMIC);
    skb_put(s, 20);
    add_frag(s, 1000);
    // The headers take 40 bytes but only 20 are linear, so the other 20 are cut off the fragment:
    // 1000 - 20 = 980.
    skb_gro_cb(s)->data_offset = 40;
    ASSERT_EQ(skb_gro_merge(p, s), 0);
    EXPECT_EQ(skb_gro_cb(s)->free, GRO_FREE_SKB);
    EXPECT_EQ(skb_sinfo(p)->nr_frags, 1);
    EXPECT_EQ(skb_sinfo(p)->frags[0].size, 980u);
    EXPECT_EQ(p->len, 1000u + 980);
    kfree_skb(s);

    // A page-fragment head is referenced, its data area kept.
    s = segment(true, 40, 1000);
    ASSERT_EQ(skb_gro_merge(p, s), 0);
    // The payload lies in the head itself, which becomes a fragment of p. Just the record may be
    // freed, hence the partial free below.
    EXPECT_EQ(skb_gro_cb(s)->free, GRO_FREE_SKB_KEEP_HEAD);
    EXPECT_EQ(skb_sinfo(p)->nr_frags, 2);
    EXPECT_EQ(skb_sinfo(p)->frags[1].size, 1000u);
    kfree_skb_partial(s, true);

    // Otherwise the segment is chained and made payload-only.
    s = segment(false, 40, 1000);
    u32 p_charge = p->charged_size;
    ASSERT_EQ(skb_gro_merge(p, s), 0);
    EXPECT_EQ(skb_sinfo(p)->fraglist, s);
    EXPECT_TRUE(s->payload_only);
    // One holder in the low half and one payload-only holder in the high half, as s has given up
    // its headers.
    EXPECT_EQ(atomic_read(&skb_sinfo(s)->data_refs), 0x10001);
    EXPECT_EQ(p->charged_size, p_charge + s->charged_size);
    // Later fragments go to the last chained buffer, which grows too.
    skbuff *s2 = segment(true, 40, 1000);
    u32 s_len = s->len, p_len = p->len;
    ASSERT_EQ(skb_gro_merge(p, s2), 0);
    // Payload has to stay in order, so once s is chained the next fragment goes behind its data
    // and not into the slots of p, which come before the chain.
    EXPECT_EQ(skb_sinfo(s)->nr_frags, 1);
    EXPECT_EQ(s->len, s_len + 1000);
    EXPECT_EQ(p->len, p_len + 1000);
    kfree_skb_partial(s2, true);
    skbuff *s3 = segment(false, 40, 1000);
    ASSERT_EQ(skb_gro_merge(p, s3), 0);
    EXPECT_EQ(s->next, s3);
    // One for each of the five merges so far.
    EXPECT_EQ(skb_gro_cb(p)->count, 5);

    skbuff *big = alloc_skb(0, GFP_ATOMIC);
    skb_gro_cb(big)->data_offset = 0;
    // Just enough to make the total 65536, the first length refused. No data stands behind it, and
    // the value is cleared again before the free.
    big->len = 65536 - p->len;
    u32 len_before = p->len;
    EXPECT_EQ(skb_gro_merge(p, big), -E2BIG);
    EXPECT_EQ(skb_gro_merge_list(p, big), -E2BIG);
    EXPECT_EQ(p->len, len_before);
    big->len = 0;
    kfree_skb(big);
    kfree_skb(p);
    expect_no_leaks();
}

// ---------------------------------------------------------------------------
// Extensions, scrubbing, the dump

TEST_F(skbuff_test, extensions_grow_the_block_and_copy_a_shared_one)
{
    xfrm_state x = {};
    refcount_set(&x.refcnt, 1);
    skbuff *skb = linear(10);
    auto *sp = static_cast<sec_path *>(skb_ext_add(skb, skb_ext_sec_path));
    ASSERT_NE(sp, nullptr);
    // The block's own header takes one chunk of 8 bytes, so the first extension starts at 8.
    EXPECT_EQ(reinterpret_cast<char *>(sp) - reinterpret_cast<char *>(skb->ext), 8);
    // One chunk of header and eight for the security path. The next extension therefore starts at
    // 9 * 8 = 72 and adds four chunks, which makes 13.
    EXPECT_EQ(skb->ext->chunks, 9);
    sp->len = 1;
    sp->xvec[0] = &x;
    // The block needs a reference of its own, which it drops when it goes. The first one stays
    // with the test, so the record on the stack does not reach zero.
    xfrm_state_hold(&x);
    void *br = skb_ext_add(skb, skb_ext_bridge);
    EXPECT_EQ(reinterpret_cast<char *>(br) - reinterpret_cast<char *>(skb->ext), 9 * 8);
    EXPECT_EQ(skb->ext->chunks, 13);
    EXPECT_EQ(skb_ext_add(skb, skb_ext_bridge), br) << "an existing extension as is";

    skbuff *c = skb_clone(skb, GFP_ATOMIC);
    EXPECT_EQ(c->ext, skb->ext);
    EXPECT_EQ(refcount_read(&skb->ext->refs), 2u);
    skb_ext *old = skb->ext;
    // The extension exists already, but the caller may write to what it gets back, so a block
    // shared with another buffer is copied first.
    skb_ext_add(c, skb_ext_bridge);
    EXPECT_NE(c->ext, old) << "copied before change";
    EXPECT_EQ(skb->ext, old);
    EXPECT_EQ(refcount_read(&old->refs), 1u);
    // The test's own reference and one for each of the two blocks.
    EXPECT_EQ(refcount_read(&x.refcnt), 3u) << "each block holds its own state reference";
    kfree_skb(c);
    EXPECT_EQ(refcount_read(&x.refcnt), 2u);

    __skb_ext_del(skb, skb_ext_bridge);
    EXPECT_EQ(skb->ext_active, 1u << skb_ext_sec_path);
    // With the last extension gone the block itself is released, and with it its hold on the
    // state.
    __skb_ext_del(skb, skb_ext_sec_path);
    EXPECT_EQ(skb->ext, nullptr);
    EXPECT_EQ(refcount_read(&x.refcnt), 1u);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skbuff_test, scrub_keeps_mark_and_time_unless_crossing)
{
    skbuff *skb = linear(10);
    for (bool xnet : {false, true}) {
        // Set again in each round, because the round before has cleared part of it.
        skb->mark = 5;
        skb->tstamp = 99;
        skb->pkttype = 3;
        skb->iif = 4;
        skb_scrub_packet(skb, xnet);
        EXPECT_EQ(skb->pkttype, 0u);
        EXPECT_EQ(skb->iif, 0);
        EXPECT_EQ(skb->mark, xnet ? 0u : 5u);
        EXPECT_EQ(skb->tstamp, xnet ? 0u : 99u);
    }
    dst d;
    // The single count belongs to the buffer, so the scrub drops the last reference and the
    // release is seen in the counter.
    atomic_set(&d.__refcnt, 1);
    skb->dst_ref = reinterpret_cast<unsigned long>(&d);
    int before = seam_dst_releases;
    skb_scrub_packet(skb, false);
    EXPECT_EQ(skb->dst_ref, 0u);
    EXPECT_EQ(seam_dst_releases, before + 1);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skbuff_test, dump_shows_304_linear_bytes_and_unset_offsets)
{
    skbuff *skb = linear(1500, 16);
    // The transport offset is left unset, so the network header has a start but no known length:
    // net=(16,-1).
    skb->net_hdr = 16;
    seam_log_clear();
    skb_dump(KERN_ERR, skb, false);
    std::string log = seam_log();
    EXPECT_NE(log.find("skb len=1500 headroom=16 headlen=1500 tailroom="), std::string::npos);
    EXPECT_NE(log.find("mac=(-1,-1) net=(16,-1) trans=-1"), std::string::npos);
    EXPECT_EQ(log.find("skb headroom: "), std::string::npos);
    // 19 rows of 16 bytes are 304. The last one starts at 18 * 16 = 0x120, so there must be no row
    // at 0x130.
    EXPECT_EQ(log_count("skb linear:   "), 19) << "304 bytes in rows of 16";
    EXPECT_NE(log.find("skb linear:   00000120: "), std::string::npos);
    EXPECT_EQ(log.find("skb linear:   00000130: "), std::string::npos);
    seam_log_clear();
    skb_dump(KERN_ERR, skb, true);
    EXPECT_EQ(log_count("skb headroom: "), 1);
    // The full dump shows all 1500 bytes: 93 whole rows and one of 12 bytes. The 16 bytes of
    // headroom fill one row.
    EXPECT_EQ(log_count("skb linear:   "), 94);
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace
