// Scalable bitmap and tag queue. Allocation and freeing take no lock: bits
// are taken with an atomic test-and-set and freed into the cleared mask,
// which only a search that finds the word full moves back, under the
// word's swap lock with interrupts off.
#include <morvu/sbitmap.h>
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/irqflags.h>
#include <morvu/seq_file.h>
#include <morvu/random.h>

// The allocation and free paths sit under every block request: their
// helpers are inlined so that a tag costs one call.
#define SB_INLINE inline __attribute__((always_inline))

// Returns the first clear bit at or after bit, or depth when there is none. Inverting the word
// turns free bits into ones, so a count of trailing zeros finds the nearest: with word 0b0111 and
// bit 1, free is ...100 and the answer is 3. The early return keeps the shift below 32, and an
// all-ones result is caught first because ctz of zero is undefined.
static SB_INLINE unsigned int find_next_zero32(u32 word, unsigned int depth, unsigned int bit)
{
    if (bit >= depth)
        return depth;
    u32 free = ~word >> bit;
    if (!free)
        return depth;
    bit += (unsigned int)__builtin_ctz(free);
    return bit < depth ? bit : depth;
}

int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int)
{
    if (shift < 0) {
        // Spread even a small bitmap over at least four words.
        shift = 5;
        if (depth >= 4) {
            // Shrinks the word size until four words fit in depth. A depth of 20 steps through
            // 128, 64 and 32 down to 16, giving shift 2: five words of 4 bits. Below a depth of 4
            // the shift stays 5 and one word holds everything.
            while ((4U << shift) > depth)
                shift--;
        }
    }
    // A word is a u32, so at most 1 << 5 bits fit in it.
    if (shift > 5)
        return -EINVAL;
    unsigned int bits_per_word = 1U << shift;

    sb->shift = (unsigned int)shift;
    sb->depth = depth;
    sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
    // An empty bitmap succeeds with no words; searches see map_nr of 0 and return -1 without
    // touching map.
    if (depth == 0) {
        sb->map = nullptr;
        return 0;
    }
    sb->map = static_cast<sbitmap_word_state *>(kcalloc(sb->map_nr, sizeof(*sb->map), flags));
    if (!sb->map)
        return -ENOMEM;
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        // The last word takes what is left over: a depth of 70 with 32-bit words gives 32, 32 and
        // 6.
        sb->map[i].depth = min(depth, bits_per_word);
        depth -= sb->map[i].depth;
        spin_lock_init(&sb->map[i].swap_lock);
    }
    return 0;
}

// Clearing the pointer makes a second call harmless, since kfree accepts null.
void sbitmap_free(sbitmap *sb)
{
    kfree(sb->map);
    sb->map = nullptr;
}

// Returns freed bits to the word and reports whether there were any, so that the caller knows a
// new search is worthwhile. Until this runs, a freed bit is set in both cleared and word.
static bool sbitmap_deferred_clear(sbitmap_word_state *map)
{
    unsigned long flags;
    bool ret = false;

    spin_lock_irqsave(&map->swap_lock, flags);
    if (map->cleared) {
        // The exchange takes the whole mask at once; a bit freed just afterwards stays in cleared
        // for the next round. It must come before the word is changed: were the word cleared
        // first, a new owner could take and free a bit before cleared was emptied, and that free
        // would be lost.
        u32 mask = __atomic_exchange_n(&map->cleared, 0U, __ATOMIC_SEQ_CST);
        __atomic_fetch_and(&map->word, ~mask, __ATOMIC_SEQ_CST);
        ret = true;
    }
    spin_unlock_irqrestore(&map->swap_lock, flags);
    return ret;
}

void sbitmap_resize(sbitmap *sb, unsigned int depth)
{
    unsigned int bits_per_word = 1U << sb->shift;

    // Pending frees are folded in over the old map_nr, before it changes, so words dropped by a
    // shrink keep no leftover cleared bits.
    for (unsigned int i = 0; i < sb->map_nr; i++)
        sbitmap_deferred_clear(&sb->map[i]);
    // The caller keeps depth within the words allocated at initialisation.
    sb->depth = depth;
    sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        sb->map[i].depth = min(depth, bits_per_word);
        depth -= sb->map[i].depth;
    }
}

// Claims a clear bit of one word below depth, starting at hint, and returns its number or -1. With
// wrap, a search that began past bit 0 gets one more pass from the start.
static SB_INLINE int sbitmap_word_find_set(u32 *word, unsigned int depth, unsigned int hint, bool wrap)
{
    unsigned int orig_hint = hint;
    unsigned int nr;

    for (;;) {
        nr = find_next_zero32(__atomic_load_n(word, __ATOMIC_RELAXED), depth, hint);
        if (nr >= depth) {
            if (orig_hint && hint && wrap) {
                // Zeroing orig_hint as well limits the search to a single wrap; the next time the
                // end is reached, it gives up.
                hint = orig_hint = 0;
                continue;
            }
            return -1;
        }
        u32 bit = 1U << nr;
        // The old value decides who won: if the bit was already set, another taker got it between
        // the load and this step, and the search moves on. Acquire order keeps the winner's later
        // accesses after the claim.
        if (!(__atomic_fetch_or(word, bit, __ATOMIC_ACQUIRE) & bit))
            break;
        hint = nr + 1;
        if (hint >= depth - 1)
            hint = 0;
    }
    return (int)nr;
}

// Searches one word and, when it is full, folds in the freed bits and tries again. It gives up
// only when a search fails and no freed bits were pending.
static SB_INLINE int sbitmap_find_bit_in_index(sbitmap *sb, unsigned int index, unsigned int hint, bool wrap)
{
    int nr;
    do {
        nr = sbitmap_word_find_set(&sb->map[index].word, sb->map[index].depth, hint, wrap);
        if (nr != -1)
            break;
    } while (sbitmap_deferred_clear(&sb->map[index]));
    return nr;
}

// Visits each word once, starting at the one that holds the hint and going round. With 32-bit
// words, a hint of 70 starts at word 2; round-robin also starts at bit 6 there, while other
// allocation starts at bit 0.
static SB_INLINE int sb_get(sbitmap *sb, unsigned int alloc_hint, bool round_robin)
{
    int nr = -1;
    if (!sb->map_nr)
        return -1;
    unsigned int index = alloc_hint >> sb->shift;
    if (index >= sb->map_nr)
        index = 0;
    // Only round-robin allocation starts mid-word.
    alloc_hint = round_robin ? alloc_hint & ((1U << sb->shift) - 1) : 0;

    for (unsigned int i = 0; i < sb->map_nr; i++) {
        nr = sbitmap_find_bit_in_index(sb, index, alloc_hint, !round_robin);
        if (nr != -1) {
            // Turns the bit's place in its word into a tag number: bit 6 of word 2 becomes 64 + 6
            // = 70.
            nr += (int)(index << sb->shift);
            break;
        }
        // The offset belongs to the first word only; later ones are searched from bit 0.
        alloc_hint = 0;
        if (++index >= sb->map_nr)
            index = 0;
    }
    return nr;
}

int sbitmap_get(sbitmap *sb, unsigned int alloc_hint, bool round_robin) { return sb_get(sb, alloc_hint, round_robin); }

// Like sbitmap_get, but uses only the first shallow_depth bits of each word, leaving the rest to
// full-depth callers. The limit is per word, not for the whole map.
int sbitmap_get_shallow(sbitmap *sb, unsigned int alloc_hint, unsigned long shallow_depth)
{
    int nr = -1;
    if (!sb->map_nr)
        return -1;
    unsigned int index = alloc_hint >> sb->shift;
    if (index >= sb->map_nr) {
        index = 0;
        alloc_hint = 0;
    }

    for (unsigned int i = 0; i < sb->map_nr; i++) {
        unsigned int depth = (unsigned int)min<unsigned long>(sb->map[index].depth, shallow_depth);
        do {
            // A hint offset beyond the limit is harmless: with offset 20 and depth 8 the first
            // pass finds nothing and the wrap restarts at bit 0.
            nr = sbitmap_word_find_set(&sb->map[index].word, depth,
                                       alloc_hint & ((1U << sb->shift) - 1), true);
        } while (nr == -1 && sbitmap_deferred_clear(&sb->map[index]));
        if (nr != -1) {
            nr += (int)(index << sb->shift);
            break;
        }
        index++;
        alloc_hint = index << sb->shift;
        if (index >= sb->map_nr) {
            index = 0;
            alloc_hint = 0;
        }
    }
    return nr;
}

bool sbitmap_any_bit_set(const sbitmap *sb)
{
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        // A bit that is set in cleared is already freed and doesn't count as in use.
        if (sb->map[i].word & ~sb->map[i].cleared)
            return true;
    }
    return false;
}

// ---- the tag queue ----

static unsigned int sbq_calc_wake_batch(const sbitmap_queue *sbq, unsigned int depth)
{
    unsigned int shift = sbq->sb.shift;
    unsigned int shallow_depth = min(1U << shift, sbq->min_shallow_depth);
    // Counts the tags the shallowest caller can reach, full words first and then the partial one.
    // For depth 100, 32-bit words and a shallow depth of 8 this is 3 * 8 + min(4, 8) = 28. A batch
    // based on the full depth could ask for more frees than such callers can ever cause, leaving
    // sleepers waiting.
    unsigned int usable = (depth >> shift) * shallow_depth + min(depth & ((1U << shift) - 1), shallow_depth);
    return clamp<unsigned int>(usable / SBQ_WAIT_QUEUES, 1, SBQ_WAKE_BATCH);
}

static void sbq_update_wake_batch(sbitmap_queue *sbq, unsigned int depth)
{
    unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);
    if (sbq->wake_batch != wake_batch) {
        // The new batch is published before the counters are reset, so a freer that refills a
        // counter after the reset uses the new size.
        WRITE_ONCE(sbq->wake_batch, wake_batch);
        // The next free wakes someone at once.
        smp_mb();
        for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
            atomic_set(&sbq->ws[i].wait_cnt, 1);
    }
}

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
                            gfp_t flags, int node)
{
    int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node);
    if (ret)
        return ret;

    sbq->alloc_hint = static_cast<unsigned int *>(kzalloc(sizeof(unsigned int), flags));
    if (!sbq->alloc_hint) {
        sbitmap_free(&sbq->sb);
        return -ENOMEM;
    }
    // A random start spreads allocation over the words; round-robin keeps the zero from kzalloc
    // and begins at tag 0. The depth test also avoids a division by zero.
    if (depth && !round_robin)
        *sbq->alloc_hint = prandom_u32() % depth;

    // Must be set before the batch is computed. UINT_MAX means no shallow limit, so whole words
    // count as usable.
    sbq->min_shallow_depth = UINT_MAX;
    sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
    atomic_set(&sbq->wake_index, 0);
    atomic_set(&sbq->ws_active, 0);

    sbq->ws = static_cast<sbq_wait_slot *>(kcalloc(SBQ_WAIT_QUEUES, sizeof(*sbq->ws), flags));
    if (!sbq->ws) {
        kfree(sbq->alloc_hint);
        sbq->alloc_hint = nullptr;
        sbitmap_free(&sbq->sb);
        return -ENOMEM;
    }
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        init_waitqueue_head(&sbq->ws[i].wait);
        atomic_set(&sbq->ws[i].wait_cnt, (int)sbq->wake_batch);
    }
    sbq->round_robin = round_robin;
    return 0;
}

void sbitmap_queue_free(sbitmap_queue *sbq)
{
    kfree(sbq->ws);
    kfree(sbq->alloc_hint);
    sbq->ws = nullptr;
    sbq->alloc_hint = nullptr;
    sbitmap_free(&sbq->sb);
}

void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth)
{
    sbq_update_wake_batch(sbq, depth);
    sbitmap_resize(&sbq->sb, depth);
}

// One aligned word of this processor's own: a plain store is whole.
static SB_INLINE void set_hint(sbitmap_queue *sbq, unsigned int hint) { WRITE_ONCE(*sbq->alloc_hint, hint); }

static SB_INLINE int sbq_get(sbitmap_queue *sbq, bool shallow, unsigned int shallow_depth)
{
    unsigned int hint = *sbq->alloc_hint;
    unsigned int depth = READ_ONCE(sbq->sb.depth);

    // A shrink can leave the stored hint past the end, so a new one is drawn within the current
    // depth.
    if (hint >= depth) {
        hint = depth ? prandom_u32() % depth : 0;
        set_hint(sbq, hint);
    }
    int nr = shallow ? sbitmap_get_shallow(&sbq->sb, hint, shallow_depth)
                     : sb_get(&sbq->sb, hint, sbq->round_robin);
    // After a failure the next search starts at the first word again.
    if (nr == -1) {
        set_hint(sbq, 0);
    } else if ((unsigned int)nr == hint || sbq->round_robin) {
        // Allocation in order from here on.
        hint = (unsigned int)nr + 1;
        // The hint returns to 0 one short of the end: with depth 64, taking tag 62 gives 63, which
        // becomes 0.
        if (hint >= depth - 1)
            hint = 0;
        set_hint(sbq, hint);
    }
    return nr;
}

int __sbitmap_queue_get(sbitmap_queue *sbq) { return sbq_get(sbq, false, 0); }

int __sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth)
{
    WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
    return sbq_get(sbq, true, shallow_depth);
}

// Call this before allocating with a smaller shallow depth, which otherwise sets off the warning
// in __sbitmap_queue_get_shallow and leaves the wake batch sized for deeper callers.
void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
    sbq->min_shallow_depth = min_shallow_depth;
    sbq_update_wake_batch(sbq, sbq->sb.depth);
}

// Picks the next slot with sleepers, searching round from wake_index, or null if there are none.
// Moving wake_index to the slot found lets later frees count against the same slot.
static sbq_wait_slot *sbq_wake_ptr(sbitmap_queue *sbq)
{
    if (!atomic_read(&sbq->ws_active))
        return nullptr;
    int wake_index = atomic_read(&sbq->wake_index);
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_slot *ws = &sbq->ws[wake_index];
        if (waitqueue_active(&ws->wait)) {
            if (wake_index != atomic_read(&sbq->wake_index))
                atomic_set(&sbq->wake_index, wake_index);
            return ws;
        }
        wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
    }
    return nullptr;
}

// Counts one freed tag; returns true when another freer raced us and the
// step must run again.
static bool sbq_wake_batch_step(sbitmap_queue *sbq)
{
    sbq_wait_slot *ws = sbq_wake_ptr(sbq);
    if (!ws)
        return false;

    // Frees are counted down per slot: with a batch of 4, three frees only lower the count and the
    // fourth wakes up to four exclusive waiters.
    int wait_cnt = atomic_dec_return(&ws->wait_cnt);
    if (wait_cnt > 0)
        return false;

    int wake_batch = (int)READ_ONCE(sbq->wake_batch);
    smp_mb();
    // Several freers can drive the count to zero or below, but only the one whose value is still
    // current refills it and does the wake-up. The others return true and count their free again.
    if (atomic_cmpxchg(&ws->wait_cnt, wait_cnt, wake_batch) != wait_cnt)
        return true;

    int old = atomic_read(&sbq->wake_index);
    // Moves on so that the next batch serves another slot; if another freer has already moved the
    // index, it is left alone.
    atomic_cmpxchg(&sbq->wake_index, old, (old + 1) % SBQ_WAIT_QUEUES);
    wake_up_nr(&ws->wait, wake_batch);
    return false;
}

void sbitmap_queue_wake_up(sbitmap_queue *sbq)
{
    while (sbq_wake_batch_step(sbq))
        ;
}

void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int)
{
    // The user's writes to the tagged object come before the tag is free.
    smp_mb();
    sbitmap_word_state *map = &sbq->sb.map[nr >> sbq->sb.shift];
    // The bit stays set in word, so the tag can't be handed out again until sbitmap_deferred_clear
    // moves it.
    __atomic_fetch_or(&map->cleared, 1U << (nr & ((1U << sbq->sb.shift) - 1)), __ATOMIC_RELAXED);
    // Ordered before the check for waiters.
    smp_mb();
    if (atomic_read(&sbq->ws_active))
        sbitmap_queue_wake_up(sbq);
    // Points the next search at the word just freed into. A tag beyond a shrunken depth is no use
    // as a hint.
    if (!sbq->round_robin && nr < sbq->sb.depth)
        set_hint(sbq, nr);
}

// Wakes every slot that has sleepers, without looking at ws_active or changing the batch counters.
void sbitmap_queue_wake_all(sbitmap_queue *sbq)
{
    smp_mb();
    int wake_index = atomic_read(&sbq->wake_index);
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_slot *ws = &sbq->ws[wake_index];
        if (waitqueue_active(&ws->wait))
            wake_up(&ws->wait);
        wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
    }
}

void sbitmap_add_wait_queue(sbitmap_queue *sbq, sbq_wait_slot *ws, sbq_waiter *sbq_wait)
{
    // The sbq pointer records that this waiter is counted in ws_active, so adding it twice neither
    // counts nor queues it twice.
    if (!sbq_wait->sbq) {
        sbq_wait->sbq = sbq;
        atomic_inc(&sbq->ws_active);
        add_wait_queue(&ws->wait, &sbq_wait->wait);
    }
}

void sbitmap_del_wait_queue(sbq_waiter *sbq_wait)
{
    // The entry is left pointing to itself, so removing it again does no harm; the sbq test keeps
    // ws_active from being lowered twice.
    list_del_init(&sbq_wait->wait.link);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq_wait->sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}

void sbitmap_prepare_to_wait(sbitmap_queue *sbq, sbq_wait_slot *ws, sbq_waiter *sbq_wait, int state)
{
    if (!sbq_wait->sbq) {
        // Counted before it is queued, because sbq_wake_ptr ignores all slots while ws_active is
        // zero. Repeated calls in a wait loop count the waiter once, and sbitmap_finish_wait
        // undoes that.
        atomic_inc(&sbq->ws_active);
        sbq_wait->sbq = sbq;
    }
    prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(sbitmap_queue *sbq, sbq_wait_slot *ws, sbq_waiter *sbq_wait)
{
    finish_wait(&ws->wait, &sbq_wait->wait);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}

// ---- debug output ----

static unsigned int word_weight(const sbitmap *sb, bool cleared)
{
    unsigned int w = 0;
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        // Shifting a 32-bit value by 32 is undefined, so a full word gets its mask separately.
        u32 mask = sb->map[i].depth >= 32 ? ~0U : (1U << sb->map[i].depth) - 1;
        w += (unsigned int)__builtin_popcount((cleared ? sb->map[i].cleared : sb->map[i].word) & mask);
    }
    return w;
}

void sbitmap_show(const sbitmap *sb, seq_file *m)
{
    // Freed bits waiting in cleared are still set in word, so they are subtracted to give the tags
    // really in use.
    unsigned int busy = word_weight(sb, false) - word_weight(sb, true);
    unsigned int cleared = word_weight(sb, true);
    seq_put_decimal_ull(m, "depth=", sb->depth);
    seq_put_decimal_ull(m, "\nbusy=", busy);
    seq_put_decimal_ull(m, "\ncleared=", cleared);
    seq_put_decimal_ull(m, "\nbits_per_word=", 1U << sb->shift);
    seq_put_decimal_ull(m, "\nmap_nr=", sb->map_nr);
    seq_putc(m, '\n');
}

// Prints one byte of a hex dump: every 16 bytes a new line starts with the offset, and a space
// precedes each pair of bytes.
static void emit_byte(seq_file *m, unsigned int offset, u8 byte)
{
    if ((offset & 0xf) == 0) {
        if (offset != 0)
            seq_putc(m, '\n');
        seq_put_hex_value(m, nullptr, offset, 8);
        seq_putc(m, ':');
    }
    if ((offset & 0x1) == 0)
        seq_putc(m, ' ');
    seq_put_hex_value(m, nullptr, byte, 2);
}

void sbitmap_bitmap_show(const sbitmap *sb, seq_file *m)
{
    u8 byte = 0;
    unsigned int byte_bits = 0;
    unsigned int offset = 0;

    for (unsigned int i = 0; i < sb->map_nr; i++) {
        u32 word = sb->map[i].word & ~sb->map[i].cleared;
        unsigned int word_bits = sb->map[i].depth;
        // Bits go out least significant first, packed into bytes.
        while (word_bits > 0) {
            // Takes what the current byte still needs or the word still has, whichever is less.
            // Bytes may span words: with 4-bit words, word 0 fills the low half of byte 0 and word
            // 1 the high half.
            unsigned int bits = min(8 - byte_bits, word_bits);
            byte |= (u8)((word & ((1U << bits) - 1)) << byte_bits);
            byte_bits += bits;
            if (byte_bits == 8) {
                emit_byte(m, offset, byte);
                byte = 0;
                byte_bits = 0;
                offset++;
            }
            word = bits < 32 ? word >> bits : 0;
            word_bits -= bits;
        }
    }
    // A depth that isn't a multiple of 8 leaves a partial last byte, printed with its upper bits
    // zero.
    if (byte_bits) {
        emit_byte(m, offset, byte);
        offset++;
    }
    if (offset)
        seq_putc(m, '\n');
}

void sbitmap_queue_show(const sbitmap_queue *sbq, seq_file *m)
{
    sbitmap_show(&sbq->sb, m);
    seq_puts(m, "alloc_hint={");
    // One processor: one hint.
    seq_put_decimal_ull(m, nullptr, *sbq->alloc_hint);
    seq_puts(m, "}\n");
    seq_put_decimal_ull(m, "wake_batch=", sbq->wake_batch);
    seq_put_decimal_ll(m, "\nwake_index=", atomic_read(&sbq->wake_index));
    seq_put_decimal_ll(m, "\nws_active=", atomic_read(&sbq->ws_active));
    seq_puts(m, "\nws={\n");
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        const sbq_wait_slot *ws = &sbq->ws[i];
        seq_put_decimal_ll(m, "\t{.wait_cnt=", atomic_read(&ws->wait_cnt));
        seq_puts(m, waitqueue_active(&ws->wait) ? ", .wait=active},\n" : ", .wait=inactive},\n");
    }
    seq_puts(m, "}\n");
    seq_put_decimal_ll(m, "round_robin=", sbq->round_robin);
    seq_put_decimal_ull(m, "\nmin_shallow_depth=", sbq->min_shallow_depth);
    seq_putc(m, '\n');
}
