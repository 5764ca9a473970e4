// Anti-replay windows: the basic, bitmap and extended-sequence kinds, the
// output counters and the change notifications.
#include <gtest/gtest.h>
#include <set>
#include <vector>
#include <cstdlib>
#include "seam/host_names.h"
#include <net/xfrm.h>
#include <morvu/errno.h>

namespace {

// Keeps the name as a pointer, so the string has to outlive the type; the callers pass literals.
xfrm_type make_type(const char *name, u8 proto, u8 flags)
{
    xfrm_type t = {};
    t.description = name;
    t.proto = proto;
    t.flags = flags;
    return t;
}
// The replay flag is what makes the overflow hook number packets. The output counter test swaps in
// a type without it.
const xfrm_type seq_type = make_type("seq", 50, XFRM_TYPE_REPLAY_PROT);

// One association with its replay window, packet buffer and snapshot. The constructor arguments
// choose the kind of window, and init() has to succeed before check, recheck or advance, which go
// through x.repl. Do not copy it: the destructor frees both extended records.
struct replay_state {
    xfrm_state x = {};
    xfrm_replay_state_esn *esn = nullptr;
    xfrm_replay_state_esn *pesn = nullptr;
    skbuff skb = {};

    // A basic window when words is 0, else an extended record.
    replay_state(u32 window, u32 words = 0, bool esn_flag = false)
    {
        x.type = &seq_type;
        if (words) {
            // The bitmap of 32-bit words follows the record, hence the extra words * 4 bytes.
            // calloc starts it with top 0 and nothing seen. The snapshot gets the same size
            // because the two records are compared over their full length.
            esn = static_cast<xfrm_replay_state_esn *>(calloc(1, sizeof(*esn) + words * 4));
            pesn = static_cast<xfrm_replay_state_esn *>(calloc(1, sizeof(*esn) + words * 4));
            esn->bmp_len = pesn->bmp_len = words;
            esn->replay_window = pesn->replay_window = window;
            x.replay_esn = esn;
            x.preplay_esn = pesn;
            if (esn_flag)
                x.props.flags |= XFRM_STATE_ESN;
        } else {
            x.props.replay_window = (u8)window;
        }
    }
    ~replay_state()
    {
        // Both pointers are null for a basic window, and free accepts that.
        free(esn);
        free(pesn);
    }
    int init() { return xfrm_init_replay(&x); }
    int check(u32 seq) { return x.repl->check(&x, &skb, cpu_to_be32(seq)); }
    // Puts the high half assumed for this packet into the buffer's control block, in network
    // order. recheck compares it with the one the window gives now and refuses a mismatch.
    int recheck(u32 seq, u32 hi)
    {
        xfrm_seq_cb(&skb)->hi = cpu_to_be32(hi);
        return x.repl->recheck(&x, &skb, cpu_to_be32(seq));
    }
    // Moves the window without a check, so a test can place the top directly.
    void advance(u32 seq) { x.repl->advance(&x, cpu_to_be32(seq)); }
    // What the input path does: check, then advance on success.
    bool receive(u32 seq)
    {
        if (check(seq))
            return false;
        advance(seq);
        return true;
    }
};

TEST(XfrmReplay, basic_window_refuses_old_and_repeated_sequences)
{
    replay_state r(32);
    ASSERT_EQ(r.init(), 0);
    // With top 100 and window 32 the numbers 69 to 100 are inside. 68 is exactly 32 behind and
    // counts as a window miss, while 69 is 31 behind and is accepted once.
    r.advance(100);
    EXPECT_EQ(r.check(68), -EINVAL);
    EXPECT_EQ(r.x.stats.replay_window, 1u);
    EXPECT_EQ(r.x.stats.replay, 0u);
    EXPECT_EQ(r.check(69), 0);
    r.advance(69);
    EXPECT_EQ(r.check(69), -EINVAL);
    EXPECT_EQ(r.x.stats.replay, 1u);
    EXPECT_EQ(r.check(100), -EINVAL) << "the top itself was seen";
    EXPECT_EQ(r.x.stats.replay, 2u);
    EXPECT_EQ(r.check(0), -EINVAL);
    EXPECT_EQ(r.x.stats.replay_window, 1u);
    EXPECT_EQ(r.x.stats.replay, 2u) << "sequence 0 is refused without a count";
    // Any number above the top is new, however far ahead. check() alone does not move the window.
    EXPECT_EQ(r.check(5000), 0);
}

TEST(XfrmReplay, init_refuses_windows_that_do_not_fit)
{
    replay_state basic(33);
    EXPECT_EQ(basic.init(), -EINVAL) << "one bitmap word holds 32";
    // Two words hold 64 bits, so a window of 65 is one too many; the 64 used for the last record
    // fits exactly.
    replay_state bmp(65, 2);
    EXPECT_EQ(bmp.init(), -EINVAL);
    replay_state esn0(0, 2, true);
    EXPECT_EQ(esn0.init(), -EINVAL) << "ESN needs a window";
    replay_state ok(64, 2, true);
    EXPECT_EQ(ok.init(), 0);
}

TEST(XfrmReplay, zero_window_accepts_everything)
{
    // Words 0 gives the basic kind and words 2 the bitmap kind. With window 0 both must accept a
    // repeated number and also sequence 0, which a nonzero window refuses.
    for (u32 words : {0u, 2u}) {
        replay_state r(0, words);
        ASSERT_EQ(r.init(), 0);
        r.advance(50);
        EXPECT_EQ(r.check(50), 0);
        EXPECT_EQ(r.check(0), 0);
    }
}

TEST(XfrmReplay, bitmap_jump_past_the_window_clears_the_map)
{
    replay_state r(64, 2);
    ASSERT_EQ(r.init(), 0);
    for (u32 s = 1; s <= 10; s++)
        ASSERT_TRUE(r.receive(s));
    EXPECT_NE(r.esn->bmp[0], 0u);
    r.advance(200);
    EXPECT_EQ(r.esn->seq, 200u);
    // 199 % 64 is 7, so only bit 7 of word 0 may be set after the jump. Numbers 1 to 10 had set
    // other bits of that word, which must be gone.
    u32 bit = (200 - 1) % 64;
    EXPECT_EQ(r.esn->bmp[bit / 32], 1u << (bit % 32));
    EXPECT_EQ(r.esn->bmp[1 - bit / 32], 0u);
    EXPECT_EQ(r.check(200), -EINVAL);
    // The window now covers 200 - 64 + 1 = 137 up to 200. 136 is the one refusal counted as a
    // window miss, since 200 was refused as a repeat.
    EXPECT_EQ(r.check(137), 0) << "the bottom of the window";
    EXPECT_EQ(r.check(136), -EINVAL);
    EXPECT_EQ(r.x.stats.replay_window, 1u);
}

// Random arrivals around a moving top, judged against the set of accepted
// numbers: a sequence is new when above the top, or inside the window and
// not seen before (and, without ESN, refused below the window).
void model_run(u32 window, u32 words, bool esn, unsigned int seed)
{
    replay_state r(window, words, esn);
    ASSERT_EQ(r.init(), 0);
    std::set<u32> seen;
    u32 top = 0;
    // A fixed seed makes a run repeatable, so the step printed on failure can be reached again.
    srand(seed);
    for (int i = 0; i < 4000; i++) {
        u32 s;
        // Six picks in ten go 1 to 3 past the top. Three go back inside the window or, without
        // ESN, up to three numbers further, once the top is large enough that the subtraction
        // cannot pass below 0. The last one lands 0 to 3 windows ahead, where 0 repeats the top.
        int pick = rand() % 10;
        if (pick < 6)
            s = top + 1 + rand() % 3;
        else if (pick < 9)
            // For ESN a number below the window counts as the next
            // subspace: stay inside the window there.
            s = top > window + 4 ? top - (u32)(rand() % (esn ? window : window + 4)) : top + 1;
        else
            s = top + (u32)(rand() % (window * 3 + 1));
        // Only possible while the top is still 0. The model would call 0 new, but the window
        // refuses it, so it is left out.
        if (!s)
            continue;
        // The subtraction is evaluated only for s at or below top, so the unsigned difference
        // cannot wrap.
        bool expect = s > top || (top - s < window && !seen.count(s));
        bool got = r.receive(s);
        // A fatal failure leaves model_run only; the caller goes on with its next window.
        ASSERT_EQ(got, expect) << "window " << window << " top " << top << " seq " << s << " step " << i;
        if (got) {
            seen.insert(s);
            if (s > top)
                top = s;
        }
    }
}

TEST(XfrmReplay, windows_agree_with_a_model)
{
    // 20 uses part of the basic word and 32 all of it. 100 needs four words because three hold
    // only 96 bits, which leaves 28 bits of the map unused.
    model_run(32, 0, false, 1);
    model_run(20, 0, false, 2);
    model_run(64, 2, false, 3);
    model_run(128, 4, false, 4);
    // A window that does not divide 2^32, from an empty start.
    model_run(100, 4, false, 5);
    model_run(64, 2, true, 6);
    model_run(100, 4, true, 7);
}

TEST(XfrmReplay, esn_high_half_follows_the_window)
{
    replay_state r(10, 1, true);
    ASSERT_EQ(r.init(), 0);
    // Window 10 with top 5 reaches back to 5 - 9, that is 0xfffffffc in the previous subspace.
    // 0xfffffffe lies at or above that bottom, so its high half is 3 - 1; 20 is below it and stays
    // in subspace 3.
    r.esn->seq = 5;
    r.esn->seq_hi = 3;
    EXPECT_EQ(xfrm_replay_seqhi(&r.x, cpu_to_be32(0xfffffffeu)), 2u) << "window spans two subspaces";
    EXPECT_EQ(xfrm_replay_seqhi(&r.x, cpu_to_be32(20)), 3u);
    // With top 1000 the bottom is 991. 995 is inside and keeps 3, while 990 is taken as a number
    // from after the next wrap.
    r.esn->seq = 1000;
    EXPECT_EQ(xfrm_replay_seqhi(&r.x, cpu_to_be32(995)), 3u);
    EXPECT_EQ(xfrm_replay_seqhi(&r.x, cpu_to_be32(990)), 4u) << "below the window: the next subspace";
    replay_state plain(10, 1);
    ASSERT_EQ(plain.init(), 0);
    EXPECT_EQ(xfrm_replay_seqhi(&plain.x, cpu_to_be32(1)), 0u);
}

TEST(XfrmReplay, esn_advance_wraps_into_the_next_subspace)
{
    replay_state r(32, 1, true);
    ASSERT_EQ(r.init(), 0);
    r.esn->seq = 0xfffffff0u;
    r.esn->seq_hi = 7;
    EXPECT_EQ(r.check(0xfffffff1u), 0);
    r.advance(0xfffffff1u);
    // 3 lies below the window's bottom: it belongs to high half 8.
    EXPECT_EQ(r.recheck(3, 7), -EINVAL) << "a guessed high half that does not match";
    EXPECT_EQ(r.x.stats.replay_window, 1u);
    EXPECT_EQ(r.recheck(3, 8), 0);
    // Moves the top 18 numbers on, across the wrap. The window of 32 now reaches back to
    // 0xffffffe4 in subspace 7, so both numbers checked at the end are still inside and only the
    // bitmap separates them.
    r.advance(3);
    EXPECT_EQ(r.esn->seq, 3u);
    EXPECT_EQ(r.esn->seq_hi, 8u);
    EXPECT_EQ(r.check(3), -EINVAL);
    EXPECT_EQ(r.check(0xfffffff1u), -EINVAL) << "seen in the previous subspace";
    EXPECT_EQ(r.check(0xfffffff5u), 0) << "inside the window, not seen";
}

TEST(XfrmReplay, esn_zero_sequence_at_the_start_is_refused)
{
    replay_state r(32, 1, true);
    ASSERT_EQ(r.init(), 0);
    EXPECT_EQ(r.check(0), -EINVAL);
    // Both counters are unsigned, so a zero sum means neither one moved.
    EXPECT_EQ(r.x.stats.replay_window + r.x.stats.replay, 0u);
}

TEST(XfrmReplay, output_counters_overflow)
{
    replay_state basic(32);
    ASSERT_EQ(basic.init(), 0);
    // The first call hands out 0xffffffff. The next would give 0, so it is refused and the counter
    // stays at its maximum instead of wrapping.
    basic.x.replay.oseq = 0xfffffffeu;
    EXPECT_EQ(basic.x.repl->overflow(&basic.x, &basic.skb), 0);
    EXPECT_EQ(xfrm_seq_cb(&basic.skb)->low, 0xffffffffu);
    EXPECT_EQ(basic.x.repl->overflow(&basic.x, &basic.skb), -EOVERFLOW);
    EXPECT_EQ(basic.x.replay.oseq, 0xffffffffu);
    basic.x.props.extra_flags = XFRM_SA_XFLAG_OSEQ_MAY_WRAP;
    EXPECT_EQ(basic.x.repl->overflow(&basic.x, &basic.skb), 0) << "wrap permitted";
    EXPECT_EQ(basic.x.replay.oseq, 0u);

    replay_state esn(32, 1, true);
    ASSERT_EQ(esn.init(), 0);
    // A full low half is no overflow with ESN: 4:0xffffffff carries to 5:0. Only when both halves
    // are full is the call refused, with both left as they were.
    esn.esn->oseq = 0xffffffffu;
    esn.esn->oseq_hi = 4;
    EXPECT_EQ(esn.x.repl->overflow(&esn.x, &esn.skb), 0);
    EXPECT_EQ(xfrm_seq_cb(&esn.skb)->low, 0u);
    EXPECT_EQ(xfrm_seq_cb(&esn.skb)->hi, 5u);
    esn.esn->oseq = 0xffffffffu;
    esn.esn->oseq_hi = 0xffffffffu;
    EXPECT_EQ(esn.x.repl->overflow(&esn.x, &esn.skb), -EOVERFLOW);
    EXPECT_EQ(esn.esn->oseq, 0xffffffffu);
    EXPECT_EQ(esn.esn->oseq_hi, 0xffffffffu);

    // A type without sequence numbers leaves the counter alone.
    const xfrm_type plain = make_type("plain", 108, 0);
    // Declared after plain, so it is destroyed first and x.type never dangles.
    replay_state comp(32);
    comp.x.type = &plain;
    ASSERT_EQ(comp.init(), 0);
    EXPECT_EQ(comp.x.repl->overflow(&comp.x, &comp.skb), 0);
    EXPECT_EQ(comp.x.replay.oseq, 0u);
}

// Each entry packs the message code above the low 8 bits and the reason into them, so one
// comparison checks both.
std::vector<u32> events;
int record_notify(xfrm_state *, const xfrm_km_event *c)
{
    events.push_back(c->event << 8 | c->data.aevent);
    return 0;
}
// Installed as the listener hook, so notifications are not held back for want of a receiver.
bool always_listening(net_namespace *) { return true; }

// Registers a recording key manager around each test. km is a member, so TearDown has to
// unregister it before the fixture goes; events is global and is emptied at every start.
class XfrmReplayNotify : public ::testing::Test {
protected:
    xfrm_key_manager km = {};
    void SetUp() override
    {
        events.clear();
        km.notify = record_notify;
        ASSERT_EQ(xfrm_register_km(&km), 0);
        xfrm_aevent_listeners = always_listening;
    }
    void TearDown() override
    {
        xfrm_aevent_listeners = nullptr;
        xfrm_unregister_km(&km);
    }
};

TEST_F(XfrmReplayNotify, updates_are_sent_past_the_difference)
{
    replay_state r(32);
    ASSERT_EQ(r.init(), 0);
    r.advance(1);
    EXPECT_TRUE(events.empty()) << "maximum difference 0, nothing deferred";
    // With 3 allowed, the advance to 3 reaches the limit, sends one update and moves the snapshot
    // to 3. The advance to 5 is then only 2 away and stays silent.
    r.x.replay_maxdiff = 3;
    r.advance(2);
    EXPECT_TRUE(events.empty()) << "2 below the snapshot's 0 + 3";
    r.advance(3);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (XFRM_MSG_NEWAE << 8) | XFRM_REPLAY_UPDATE);
    EXPECT_EQ(r.x.preplay.seq, 3u);
    r.advance(5);
    EXPECT_EQ(events.size(), 1u) << "measured from the new snapshot";
}

TEST_F(XfrmReplayNotify, timeout_with_nothing_new_defers)
{
    replay_state r(64, 2);
    ASSERT_EQ(r.init(), 0);
    // The window equals its snapshot, so there is nothing to report. The timeout is remembered in
    // the defer flag instead.
    r.x.repl->notify(&r.x, XFRM_REPLAY_TIMEOUT);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(r.x.xflags & XFRM_TIME_DEFER);
    // A small update now goes out as the deferred timeout.
    r.advance(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (XFRM_MSG_NEWAE << 8) | XFRM_REPLAY_TIMEOUT);
    // Compares the record together with its bitmap, which shows that the snapshot covers more than
    // the top.
    EXPECT_EQ(memcmp(r.esn, r.pesn, xfrm_replay_state_esn_len(r.esn)), 0) << "snapshot taken";
}

} // namespace
