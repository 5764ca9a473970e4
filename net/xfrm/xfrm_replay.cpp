// Anti-replay windows of security associations: the basic 32-bit window,
// the bitmap window and the bitmap window with extended sequence numbers.
// Every operation runs under the state's lock.
#include <net/xfrm.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>

// Numbers outgoing packets and rejects repeated or too old incoming ones for a security
// association. xfrm_init_replay picks one of three operation tables, by whether the state has a
// bitmap structure and uses extended numbers. On input, check and recheck only test a sequence
// number and advance records it, so advance must come last; on output, overflow hands out the next
// number. Both paths can end in notify, which compares the counters with a saved snapshot and
// tells the key managers when they have moved far enough or the timer has run.
constinit xfrm_listeners_fn xfrm_aevent_listeners = nullptr;

static bool xfrm_aevent_is_avail(net_namespace *net)
{
    bool (*fn)(net_namespace *) = READ_ONCE(xfrm_aevent_listeners);
    return fn && fn(net);
}

static bool xfrm_type_uses_seq(const xfrm_state *x)
{
    return x->type && (x->type->flags & XFRM_TYPE_REPLAY_PROT);
}

// Guesses the high half. With window 64 and top 1000 the window starts at 937, so a low half of 5
// must belong to the next round and gives seq_hi + 1. With top 16 the window reaches back across
// the wrap to 0xffffffd1, so 0xfffffff0 belongs to the previous round and gives seq_hi - 1. The
// result is in host order, and 0 without extended numbers.
u32 xfrm_replay_seqhi(xfrm_state *x, __be32 net_seq)
{
    xfrm_replay_state_esn *r = x->replay_esn;
    if (!(x->props.flags & XFRM_STATE_ESN) || !r)
        return 0;
    u32 seq = be32_to_cpu(net_seq);
    u32 top = r->seq;
    u32 w = r->replay_window;
    u32 bottom = top - w + 1;
    u32 hi = r->seq_hi;
    if (top >= w - 1) {
        if (seq < bottom)
            hi++;
    } else if (seq >= bottom) {
        hi--;
    }
    return hi;
}

static void xfrm_send_aevent(xfrm_state *x, int event)
{
    xfrm_km_event c = {};
    c.event = XFRM_MSG_NEWAE;
    c.data.aevent = event;
    c.net = x->xs_net;
    km_state_notify(x, &c);
    // mod_timer returns 0 when the timer was not pending; it runs again from here on, so the
    // deferred mark is no longer needed.
    if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage))
        x->xflags &= ~XFRM_TIME_DEFER;
}

static void xfrm_replay_notify(xfrm_state *x, int event)
{
    switch (event) {
    case XFRM_REPLAY_UPDATE:
        // With replay_maxdiff 32 and 100 in the snapshot, 131 stays quiet and 132 is reported; a
        // limit of 0 turns this off. If the last timer run had nothing to say, the update is sent
        // at once as a timeout event instead.
        if (!x->replay_maxdiff || ((x->replay.seq - x->preplay.seq < x->replay_maxdiff) &&
                                   (x->replay.oseq - x->preplay.oseq < x->replay_maxdiff))) {
            if (!(x->xflags & XFRM_TIME_DEFER))
                return;
            event = XFRM_REPLAY_TIMEOUT;
        }
        break;
    case XFRM_REPLAY_TIMEOUT:
        // Nothing has moved since the last report: the timer isn't rearmed, and the mark makes the
        // next update report and rearm it.
        if (!memcmp(&x->replay, &x->preplay, sizeof(x->replay))) {
            x->xflags |= XFRM_TIME_DEFER;
            return;
        }
        break;
    }
    x->preplay = x->replay;
    xfrm_send_aevent(x, event);
}

static void xfrm_replay_notify_ext(xfrm_state *x, int event)
{
    xfrm_replay_state_esn *r = x->replay_esn;
    xfrm_replay_state_esn *p = x->preplay_esn;
    u32 len = xfrm_replay_state_esn_len(r);
    switch (event) {
    case XFRM_REPLAY_UPDATE:
        if (!x->replay_maxdiff ||
            ((r->seq - p->seq < x->replay_maxdiff) && (r->oseq - p->oseq < x->replay_maxdiff))) {
            if (!(x->xflags & XFRM_TIME_DEFER))
                return;
            event = XFRM_REPLAY_TIMEOUT;
        }
        break;
    case XFRM_REPLAY_TIMEOUT:
        if (!memcmp(r, p, len)) {
            x->xflags |= XFRM_TIME_DEFER;
            return;
        }
        break;
    }
    memcpy(p, r, len);
    xfrm_send_aevent(x, event);
}

void xfrm_replay_timer_handler(wheel_timer *t)
{
    xfrm_state *x = container_of(t, xfrm_state, rtimer);
    spin_lock(&x->lock);
    if (x->km.state == XFRM_STATE_VALID) {
        if (xfrm_aevent_is_avail(x->xs_net))
            x->repl->notify(x, XFRM_REPLAY_TIMEOUT);
        else
            x->xflags |= XFRM_TIME_DEFER;
    }
    spin_unlock(&x->lock);
}

// Inline: without listeners it is one load and a test.
[[gnu::always_inline]] static inline void xfrm_replay_updated(xfrm_state *x)
{
    if (unlikely(READ_ONCE(xfrm_aevent_listeners) != nullptr) && xfrm_aevent_is_avail(x->xs_net))
        x->repl->notify(x, XFRM_REPLAY_UPDATE);
}

// Basic window: bit d of the bitmap is sequence top - d.

static int xfrm_replay_overflow(xfrm_state *x, skbuff *skb)
{
    if (!xfrm_type_uses_seq(x))
        return 0;
    xfrm_seq_cb_data *cb = xfrm_seq_cb(skb);
    cb->low = ++x->replay.oseq;
    cb->hi = 0;
    // Zero after the increment means the 32-bit counter wrapped. Stepping back to 0xffffffff makes
    // each later call fail as well, so no number is handed out twice.
    if (!x->replay.oseq && !(x->props.extra_flags & XFRM_SA_XFLAG_OSEQ_MAY_WRAP)) {
        x->replay.oseq--;
        return -EOVERFLOW;
    }
    xfrm_replay_updated(x);
    return 0;
}

__unguarded static int xfrm_replay_check(xfrm_state *x, skbuff *, __be32 net_seq)
{
    u32 seq = be32_to_cpu(net_seq);
    u32 w = x->props.replay_window;
    if (!w)
        return 0;
    if (!seq)
        return -EINVAL;
    if (seq > x->replay.seq)
        return 0;
    u32 diff = x->replay.seq - seq;
    // With window 32 and top 100, sequence 69 is tested at bit 31, and 68 is too old.
    if (diff >= w) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    if (x->replay.bitmap & (1u << diff)) {
        x->stats.replay++;
        return -EINVAL;
    }
    return 0;
}

__unguarded static void xfrm_replay_advance(xfrm_state *x, __be32 net_seq)
{
    u32 seq = be32_to_cpu(net_seq);
    u32 w = x->props.replay_window;
    if (!w)
        return;
    if (seq > x->replay.seq) {
        u32 diff = seq - x->replay.seq;
        // From top 100 to 103 the bitmap moves up by 3, leaving 100 at bit 3 and 103 at bit 0. A
        // jump of the window size or more keeps only the new bit, which also avoids a shift by 32.
        x->replay.bitmap = diff < w ? (x->replay.bitmap << diff) | 1 : 1;
        x->replay.seq = seq;
    } else {
        u32 diff = x->replay.seq - seq;
        if (diff < 32)
            x->replay.bitmap |= 1u << diff;
    }
    xfrm_replay_updated(x);
}

// Bitmap windows: the bits rotate, the highest sequence at (top - 1) mod w.

// An empty window (top 0) puts its top at w - 1, so that the first
// sequence lands where the next position computation looks for it even
// when w does not divide 2^32.
static u32 xfrm_replay_top_pos(u32 top, u32 w) { return top ? (top - 1) % w : w - 1; }

static u32 xfrm_replay_bit(u32 top, u32 w, u32 diff)
{
    // With window 64 and top 70 the top sits at bit 5; sequence 60, diff 10, wraps round to 64 - 5
    // = 59. diff must be below w.
    u32 pos = xfrm_replay_top_pos(top, w);
    return pos >= diff ? pos - diff : w - (diff - pos);
}

static bool bmp_test(const xfrm_replay_state_esn *r, u32 bit) { return r->bmp[bit / 32] & (1u << (bit % 32)); }
static void bmp_set(xfrm_replay_state_esn *r, u32 bit) { r->bmp[bit / 32] |= 1u << (bit % 32); }
static void bmp_clear(xfrm_replay_state_esn *r, u32 bit) { r->bmp[bit / 32] &= ~(1u << (bit % 32)); }

// Moves the top diff places up: the bits between the old and new tops are
// cleared, the new top's bit set.
static void xfrm_replay_bmp_move(xfrm_replay_state_esn *r, u32 diff)
{
    // r->seq must still hold the old top, so callers store the new one afterwards. With window 64,
    // top 10 and diff 3, bits 10 and 11 are cleared and 12 is set.
    u32 w = r->replay_window;
    u32 pos = xfrm_replay_top_pos(r->seq, w);
    if (diff < w) {
        for (u32 i = 1; i < diff; i++)
            bmp_clear(r, (pos + i) % w);
        bmp_set(r, (pos + diff) % w);
    } else {
        u32 words = (w - 1) / 32;
        for (u32 i = 0; i <= words; i++)
            r->bmp[i] = 0;
        // Where the new top's position will be computed, without the
        // 32-bit overflow of pos + diff.
        bmp_set(r, xfrm_replay_top_pos(r->seq + diff, w));
    }
}

static int xfrm_replay_overflow_bmp(xfrm_state *x, skbuff *skb)
{
    if (!xfrm_type_uses_seq(x))
        return 0;
    xfrm_replay_state_esn *r = x->replay_esn;
    xfrm_seq_cb_data *cb = xfrm_seq_cb(skb);
    cb->low = ++r->oseq;
    cb->hi = 0;
    if (!r->oseq && !(x->props.extra_flags & XFRM_SA_XFLAG_OSEQ_MAY_WRAP)) {
        r->oseq--;
        return -EOVERFLOW;
    }
    xfrm_replay_updated(x);
    return 0;
}

static int xfrm_replay_check_bmp(xfrm_state *x, skbuff *, __be32 net_seq)
{
    xfrm_replay_state_esn *r = x->replay_esn;
    u32 seq = be32_to_cpu(net_seq);
    u32 w = r->replay_window;
    if (!w)
        return 0;
    if (!seq)
        return -EINVAL;
    if (seq > r->seq)
        return 0;
    u32 diff = r->seq - seq;
    if (diff >= w) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    if (bmp_test(r, xfrm_replay_bit(r->seq, w, diff))) {
        x->stats.replay++;
        return -EINVAL;
    }
    return 0;
}

static void xfrm_replay_advance_bmp(xfrm_state *x, __be32 net_seq)
{
    xfrm_replay_state_esn *r = x->replay_esn;
    u32 seq = be32_to_cpu(net_seq);
    u32 w = r->replay_window;
    if (!w)
        return;
    if (seq > r->seq) {
        xfrm_replay_bmp_move(r, seq - r->seq);
        r->seq = seq;
    } else {
        u32 diff = r->seq - seq;
        if (diff < w)
            bmp_set(r, xfrm_replay_bit(r->seq, w, diff));
    }
    xfrm_replay_updated(x);
}

// Extended sequence numbers: the high half is never sent, it is guessed
// from where the low half lies relative to the window.

static int xfrm_replay_overflow_esn(xfrm_state *x, skbuff *skb)
{
    if (!xfrm_type_uses_seq(x))
        return 0;
    xfrm_replay_state_esn *r = x->replay_esn;
    xfrm_seq_cb_data *cb = xfrm_seq_cb(skb);
    cb->low = ++r->oseq;
    cb->hi = r->oseq_hi;
    // A wrap of the low half carries into the high half, and the packet goes out with low 0 and
    // the new high half. Only when both halves wrap is the step undone and the packet refused.
    if (!r->oseq) {
        cb->hi = ++r->oseq_hi;
        if (!r->oseq_hi) {
            r->oseq--;
            r->oseq_hi--;
            return -EOVERFLOW;
        }
    }
    xfrm_replay_updated(x);
    return 0;
}

static int xfrm_replay_check_esn(xfrm_state *x, skbuff *, __be32 net_seq)
{
    xfrm_replay_state_esn *r = x->replay_esn;
    u32 seq = be32_to_cpu(net_seq);
    u32 w = r->replay_window;
    u32 top = r->seq;
    if (!w)
        return 0;
    // Number 0 is invalid only at the very start; once the high half has moved on, a low half of 0
    // is an ordinary number.
    if (!seq && !r->seq_hi && top < w - 1)
        return -EINVAL;
    u32 bottom = top - w + 1;
    // Either the window lies within one round, and anything outside it counts as new, or it spans
    // the wrap, and only the gap between top and bottom is new. For the rest top - seq is right
    // modulo 2^32: top 10 and 0xfffffff0 give 26.
    if (top >= w - 1) {
        if (seq > top || seq < bottom)
            return 0;
    } else if (seq > top && seq < bottom) {
        return 0;
    }
    u32 diff = top - seq;
    if (diff >= w) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    if (bmp_test(r, xfrm_replay_bit(top, w, diff))) {
        x->stats.replay++;
        return -EINVAL;
    }
    return 0;
}

static int xfrm_replay_recheck_esn(xfrm_state *x, skbuff *skb, __be32 net_seq)
{
    // The window may have moved since the first check and changed the guess, which then no longer
    // matches the high half kept with the packet. Here hi is in network order, while the output
    // side stores it in host order.
    if (xfrm_seq_cb(skb)->hi != cpu_to_be32(xfrm_replay_seqhi(x, net_seq))) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    return xfrm_replay_check_esn(x, skb, net_seq);
}

static void xfrm_replay_advance_esn(xfrm_state *x, __be32 net_seq)
{
    xfrm_replay_state_esn *r = x->replay_esn;
    u32 seq = be32_to_cpu(net_seq);
    u32 w = r->replay_window;
    if (!w)
        return;
    // Must be derived before r->seq changes. From top 0xfffffff0, a low half of 5 in the next
    // round gives wrap 1 and a move of 5 - 0xfffffff0 = 21 places.
    u32 seq_hi = xfrm_replay_seqhi(x, net_seq);
    s32 wrap = (s32)(seq_hi - r->seq_hi);
    if ((!wrap && seq > r->seq) || wrap > 0) {
        xfrm_replay_bmp_move(r, seq - r->seq);
        r->seq = seq;
        if (wrap > 0)
            r->seq_hi++;
    } else {
        u32 diff = r->seq - seq;
        if (diff < w)
            bmp_set(r, xfrm_replay_bit(r->seq, w, diff));
    }
    xfrm_replay_updated(x);
}

static constexpr xfrm_replay_ops xfrm_replay_legacy = {
    .advance = xfrm_replay_advance,
    .check = xfrm_replay_check,
    .recheck = xfrm_replay_check,
    .notify = xfrm_replay_notify,
    .overflow = xfrm_replay_overflow,
};

static constexpr xfrm_replay_ops xfrm_replay_bmp = {
    .advance = xfrm_replay_advance_bmp,
    .check = xfrm_replay_check_bmp,
    .recheck = xfrm_replay_check_bmp,
    .notify = xfrm_replay_notify_ext,
    .overflow = xfrm_replay_overflow_bmp,
};

static constexpr xfrm_replay_ops xfrm_replay_esn = {
    .advance = xfrm_replay_advance_esn,
    .check = xfrm_replay_check_esn,
    .recheck = xfrm_replay_recheck_esn,
    .notify = xfrm_replay_notify_ext,
    .overflow = xfrm_replay_overflow_esn,
};

int xfrm_init_replay(xfrm_state *x)
{
    xfrm_replay_state_esn *r = x->replay_esn;
    if (r) {
        // Each window bit needs a place: a bmp_len of 4 allows a window of at most 128.
        if (r->replay_window > r->bmp_len * 32)
            return -EINVAL;
        if (x->props.flags & XFRM_STATE_ESN) {
            // xfrm_replay_seqhi places a number relative to the window, which a size of 0 would
            // make meaningless.
            if (!r->replay_window)
                return -EINVAL;
            x->repl = &xfrm_replay_esn;
        } else {
            x->repl = &xfrm_replay_bmp;
        }
        return 0;
    }
    // One bitmap word: a larger window would shift past it.
    if (x->props.replay_window > 32)
        return -EINVAL;
    x->repl = &xfrm_replay_legacy;
    return 0;
}
