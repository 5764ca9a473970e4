// Byte ranges of a packet as they lie: sequential block reads, text search
// over them, scatter-gather lists, splicing into a pipe and locked sends.
#include "skb_test.h"
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/scatterlist.h>
#include <morvu/textsearch.h>
#include <net/sock.h>
#include <morvu/sched.h>
#include <morvu/splice.h>
#include <morvu/mm.h>

namespace {

struct skb_range_test : skb_env {
    // Linear 100, three fragments of 100, a member of 50.
    skbuff *scattered()
    {
        skbuff *skb = linear(100);
        for (int i = 0; i < 3; i++)
            add_frag(skb, 100, 8);
        add_member(skb, linear(50, 0, 400));
        return skb;
    }
};

TEST_F(skb_range_test, sequential_read_from_inside_the_second_fragment)
{
    skbuff *skb = scattered();
    skb_seq_cursor st;
    skb_prepare_seq_read(skb, 250, 450, &st);
    unsigned int consumed = 0, want[] = {50, 100, 50};
    for (unsigned int n : want) {
        const u8 *block;
        unsigned int got = skb_seq_read(consumed, &block, &st);
        ASSERT_GE(got, n);
        for (unsigned int i = 0; i < n; i++)
            ASSERT_EQ(block[i], pattern_byte(250 + consumed + i)) << consumed + i;
        consumed += n;
    }
    const u8 *block;
    EXPECT_EQ(skb_seq_read(consumed, &block, &st), 0u);
    // Stopping early is fine too.
    skb_prepare_seq_read(skb, 10, 20, &st);
    EXPECT_EQ(skb_seq_read(0, &block, &st), 90u) << "the rest of the linear part";
    EXPECT_EQ(block, skb->data + 10);
    skb_abort_seq_read(&st);
    kfree_skb(skb);
    expect_no_leaks();
}

// A search engine that joins the blocks it is fed.
struct joined_priv {
    u8 pattern[8];
    unsigned int len;
};

unsigned int joined_find(textsearch_config *conf, textsearch_state *state)
{
    auto *p = static_cast<joined_priv *>(ts_config_priv(conf));
    std::vector<u8> text;
    const u8 *block;
    for (unsigned int n; (n = conf->get_next_block((unsigned int)text.size(), &block, conf, state)) != 0;)
        text.insert(text.end(), block, block + n);
    conf->finish(conf, state);
    for (size_t i = 0; i + p->len <= text.size(); i++)
        if (!memcmp(text.data() + i, p->pattern, p->len))
            return (unsigned int)i;
    return 0xFFFFFFFFu;
}

TEST_F(skb_range_test, find_text_reports_a_miss_as_all_ones)
{
    skbuff *skb = scattered();
    textsearch_ops ops = {"joined", nullptr, joined_find, nullptr, nullptr, nullptr, nullptr, {}};
    textsearch_config *conf = alloc_ts_config(sizeof(joined_priv), GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(conf));
    conf->ops = &ops;
    auto *p = static_cast<joined_priv *>(ts_config_priv(conf));
    p->len = 4;
    for (unsigned int i = 0; i < 4; i++)
        p->pattern[i] = pattern_byte(297 + i); // across two fragments
    EXPECT_EQ(skb_find_text(skb, 200, 450, conf), 97u);
    EXPECT_EQ(skb_find_text(skb, 200, 299, conf), 0xFFFFFFFFu) << "the match reaches past the range";
    kfree(conf);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_range_test, scatter_lists_mark_the_end_and_limit_nesting)
{
    // Heads in page memory, as scatter entries point at pages.
    auto paged_linear = [](unsigned int n, unsigned int start) {
        skbuff *s = build_skb(netdev_alloc_frag(1024), 1024);
        u8 *d = static_cast<u8 *>(skb_put(s, n));
        for (unsigned int i = 0; i < n; i++)
            d[i] = pattern_byte(start + i);
        return s;
    };
    sg_entry sg[32];
    skbuff *skb = paged_linear(100, 0);
    sg_init_table(sg, 32);
    ASSERT_EQ(skb_to_sgvec(skb, sg, 10, 50), 1);
    EXPECT_TRUE(sg_is_last(&sg[0]));
    EXPECT_EQ(sg[0].length, 50u);
    EXPECT_EQ(static_cast<u8 *>(sg_virt(&sg[0]))[0], pattern_byte(10));
    add_frag(skb, 100);
    add_member(skb, paged_linear(30, 200));
    sg_init_table(sg, 32);
    ASSERT_EQ(skb_to_sgvec(skb, sg, 90, 130), 3);
    EXPECT_EQ(sg[0].length, 10u);
    EXPECT_EQ(sg[1].length, 100u);
    EXPECT_EQ(sg_page(&sg[1]), skb_sinfo(skb)->frags[0].page);
    EXPECT_EQ(sg[2].length, 20u);
    EXPECT_TRUE(sg_is_last(&sg[2]));
    EXPECT_FALSE(sg_is_last(&sg[1]));
    sg_init_table(sg, 2);
    EXPECT_EQ(skb_to_sgvec(skb, sg, 0, 230), -EMSGSIZE) << "the entries run out";
    kfree_skb(skb);

    // 25 buffers, each the only fragment-list member of the one before.
    skbuff *inner = paged_linear(1, 24);
    for (int depth = 23; depth >= 0; depth--) {
        skbuff *outer = paged_linear(1, (unsigned int)depth);
        add_member(outer, inner);
        inner = outer;
    }
    sg_init_table(sg, 32);
    EXPECT_EQ(skb_to_sgvec(inner, sg, 0, (int)inner->len), -EMSGSIZE);
    EXPECT_EQ(skb_to_sgvec(inner, sg, 0, 24), 24) << "short of the 24th level";
    kfree_skb(inner);
    expect_no_leaks();
}

// Sends of a range through a locked sock: pieces of the linear parts by
// message, of fragments by page, partial and refused sends.
TEST_F(skb_range_test, send_through_a_locked_sock)
{
    const struct {
        int offset, len;
        size_t chunk, room;
        int result, sendmsg_calls, sendpage_calls;
    } rows[] = {
        {0, 450, 0, ~(size_t)0, 450, 2, 3},
        {420, 20, 0, ~(size_t)0, 20, 1, 0}, // wholly in the fragment list
        {30, 415, 0, ~(size_t)0, 415, 2, 3},
        {150, 200, 30, ~(size_t)0, 200, 0, 8},
        {50, 100, 0, 70, 70, 1, 2},          // the sock fills up: what was sent
        {50, 100, 0, 0, -EAGAIN, 1, 0},      // nothing sent: the error
        {199, 2, 0, ~(size_t)0, 2, 0, 2},    // across two fragments
    };
    skbuff *skb = scattered();
    sock sk{};
    for (const auto &r : rows) {
        seam_sent_len = 0;
        seam_send_chunk = r.chunk;
        seam_send_room = r.room;
        seam_send_error = -EAGAIN;
        seam_sendmsg_calls = seam_sendpage_calls = 0;
        EXPECT_EQ(skb_send_sock_locked(&sk, skb, r.offset, r.len), r.result) << r.offset;
        EXPECT_EQ(seam_sendmsg_calls, r.sendmsg_calls) << r.offset;
        EXPECT_EQ(seam_sendpage_calls, r.sendpage_calls) << r.offset;
        ASSERT_EQ(seam_sent_len, (size_t)(r.result > 0 ? r.result : 0));
        for (size_t i = 0; i < seam_sent_len; i++)
            ASSERT_EQ(seam_sent[i], pattern_byte(r.offset + i)) << r.offset << " byte " << i;
    }
    seam_send_chunk = 0;
    seam_send_room = ~(size_t)0;
    kfree_skb(skb);
    expect_no_leaks();
}

// Splicing a range into a pipe: the pieces and their bytes, page
// references against copies through the sock's fragment, the 17-piece
// limit and a full pipe.
struct skb_splice_test : skb_range_test {
    sock sk{};

    void SetUp() override
    {
        skb_range_test::SetUp();
        seam_pipe_len = 0;
        seam_pipe_room = 64;
        sk.sk_allocation = GFP_ATOMIC;
    }

    // The bytes the pipe received, in order.
    static std::vector<u8> piped()
    {
        std::vector<u8> v;
        for (unsigned int i = 0; i < seam_pipe_len; i++) {
            const u8 *p = static_cast<const u8 *>(page_address(seam_pipe[i].page)) + seam_pipe[i].offset;
            v.insert(v.end(), p, p + seam_pipe[i].len);
        }
        return v;
    }

    // The pipe releases its pieces; the fragments give back their pages.
    void release_all()
    {
        for (unsigned int i = 0; i < seam_pipe_len; i++)
            put_page(seam_pipe[i].page);
        seam_pipe_len = 0;
        for (page_frag *pf : {&sk.sk_frag, &get_current()->task_frag}) {
            if (pf->frag_page)
                put_page(pf->frag_page);
            *pf = {};
        }
    }
};

TEST_F(skb_splice_test, ranges_become_pieces_with_the_right_bytes)
{
    const struct {
        unsigned int offset, len;
        int result;
        unsigned int pieces;
    } rows[] = {
        {0, 450, 450, 5},   // copied linear part, three fragments, copied member
        {150, 300, 300, 4}, // from inside the second fragment through the member
        {30, 50, 50, 1},    // inside the linear part
        {400, 100, 50, 1},  // only the member; the range runs past the end
        {450, 10, 0, 0},    // nothing at the end
        {120, 0, 0, 0},
    };
    skbuff *skb = scattered();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.offset);
        EXPECT_EQ(skb_splice_bits(skb, &sk, r.offset, nullptr, r.len, 0), r.result);
        EXPECT_EQ(seam_pipe_len, r.pieces);
        std::vector<u8> v = piped();
        ASSERT_EQ(v.size(), (size_t)(r.result > 0 ? r.result : 0));
        for (size_t i = 0; i < v.size(); i++)
            ASSERT_EQ(v[i], pattern_byte(r.offset + i)) << "byte " << i;
        for (unsigned int i = 0; i < seam_pipe_len; i++)
            EXPECT_EQ(seam_pipe[i].ops, &nosteal_pipe_buf_ops);
        release_all();
    }
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_splice_test, a_private_fragment_head_is_referenced_and_a_shared_one_copied)
{
    static net_device dev; // the record is large: not on the stack
    (void)strscpy(dev.name, "eth0", IFNAMSIZ);
    dev.ifindex = 2;
    dev.type = 1;
    skbuff *skb = __netdev_alloc_skb(&dev, 1000, GFP_ATOMIC);
    ASSERT_TRUE(skb->head_is_frag);
    u8 *p = static_cast<u8 *>(skb_put(skb, 200));
    for (unsigned int i = 0; i < 200; i++)
        p[i] = pattern_byte(i);
    page *head = virt_to_page(skb->data);
    const int refs = page_ref_count(compound_head(head));

    EXPECT_EQ(skb_splice_bits(skb, &sk, 10, nullptr, 100, 0), 100);
    ASSERT_EQ(seam_pipe_len, 1u);
    EXPECT_EQ(seam_pipe[0].page, head);
    EXPECT_EQ(seam_pipe[0].offset, (u32)(skb->data - static_cast<u8 *>(page_address(head))) + 10);
    EXPECT_EQ(page_ref_count(compound_head(head)), refs + 1);
    EXPECT_EQ(sk.sk_frag.frag_page, nullptr) << "nothing copied";
    release_all();

    // A clone shares the head: its bytes are copied, here into the task's
    // fragment because the sock's allocations may sleep.
    skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    sk.sk_allocation = GFP_KERNEL;
    EXPECT_EQ(skb_splice_bits(skb, &sk, 0, nullptr, 200, 0), 200);
    ASSERT_EQ(seam_pipe_len, 1u);
    EXPECT_EQ(seam_pipe[0].page, get_current()->task_frag.frag_page);
    EXPECT_EQ(sk.sk_frag.frag_page, nullptr);
    EXPECT_TRUE(piped() == std::vector<u8>(p, p + 200));
    release_all();
    kfree_skb(clone);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_splice_test, adjacent_copies_merge_and_limits_stop_quietly)
{
    // A size-class head and its member copy into one run of the fragment.
    skbuff *skb = linear(60);
    add_member(skb, linear(40, 0, 60));
    EXPECT_EQ(skb_splice_bits(skb, &sk, 0, nullptr, 100, 0), 100);
    ASSERT_EQ(seam_pipe_len, 1u);
    EXPECT_EQ(seam_pipe[0].page, sk.sk_frag.frag_page);
    EXPECT_EQ(seam_pipe[0].len, 100u);
    EXPECT_TRUE(pattern_ok(skb));
    release_all();
    kfree_skb(skb);

    // 18 segments: the seventeenth piece fills the batch.
    skb = linear(10);
    for (int i = 0; i < MAX_SKB_FRAGS; i++)
        add_frag(skb, 100, 0);
    EXPECT_EQ(skb_splice_bits(skb, &sk, 0, nullptr, skb->len, 0), 10 + 16 * 100);
    EXPECT_EQ(seam_pipe_len, 17u);
    release_all();

    // A pipe with two free slots takes two; the rest are released.
    seam_pipe_room = 2;
    EXPECT_EQ(skb_splice_bits(skb, &sk, 10, nullptr, 500, 0), 200);
    release_all();
    seam_pipe_room = 0;
    EXPECT_EQ(skb_splice_bits(skb, &sk, 10, nullptr, 500, 0), -EAGAIN);
    release_all();
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace
