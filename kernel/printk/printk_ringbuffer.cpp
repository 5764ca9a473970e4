// The lockless log ring. Every change of a head, tail or state word is a
// compare-and-exchange with full ordering; writers keep interrupts off from
// reserve to commit and tolerate being overtaken at any step. Readers copy a
// record and then check that its descriptor did not change meanwhile.
#include <morvu/log_ring.h>
#include <morvu/atomic.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/string.h>

namespace {

// Text blocks start with the id of the record that owns them.
struct text_block {
    // Names the owning descriptor. data_make_reusable reads it at the tail and compares that
    // descriptor's begin with the position, as the word may be left over from older use.
    u32 id;
    char data[];
};

inline u32 load(const u32 *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
// On failure *old receives the value found, so a loop such as the one in desc_reserve retries
// without another load.
inline bool cmpxchg_u32(u32 *p, u32 *old, u32 val)
{
    return __atomic_compare_exchange_n(p, old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
// For one-shot transitions: a lost race means giving up, so the value found is dropped.
inline bool try_cmpxchg(u32 *p, u32 old, u32 val) { return cmpxchg_u32(p, &old, val); }

inline u32 desc_count(const log_desc_ring *dr) { return 1u << dr->count_bits; }
// Ids keep counting across wraps and the low bits pick the slot: with count_bits 3, id 13 lands in
// slot 13 & 7 = 5.
inline u32 desc_index(const log_desc_ring *dr, u32 id) { return id & (desc_count(dr) - 1); }
inline u32 desc_id(u32 v) { return v & LOG_DESC_ID_MASK; }
// The id that used the same slot one wrap earlier: 13 gives 5 with 8 descriptors. The mask keeps
// the result in range when the subtraction goes below zero.
inline u32 desc_id_prev_wrap(const log_desc_ring *dr, u32 id) { return desc_id(id - desc_count(dr)); }
// n may be an id or a sequence number. log_ring_init lines the two up so that both lead to the
// same slot, which lets ring_read find a record by its number.
inline log_desc *to_desc(const log_desc_ring *dr, u64 n) { return &dr->descs[n & (desc_count(dr) - 1)]; }
inline log_record_info *to_info(const log_desc_ring *dr, u64 n)
{
    return &dr->infos[n & (desc_count(dr) - 1)];
}

inline u32 text_size(const log_text_ring *tr) { return 1u << tr->size_bits; }
// A position holds a wrap count above size_bits and an array offset below: with size_bits 6, lpos
// 130 is offset 2 in wrap 2, which starts at 128.
inline u32 text_index(const log_text_ring *tr, u32 lpos) { return lpos & (text_size(tr) - 1); }
inline u32 text_wraps(const log_text_ring *tr, u32 lpos) { return lpos >> tr->size_bits; }
inline u32 text_wrap_start(const log_text_ring *tr, u32 lpos) { return lpos & ~(text_size(tr) - 1); }
// Block positions are multiples of 4, so the low bit is free to mark a position that has no block.
inline bool lpos_dataless(u32 lpos) { return lpos & 1u; }
inline bool blk_dataless(const log_text_pos *p) { return lpos_dataless(p->begin) && lpos_dataless(p->next); }
inline text_block *to_block(const log_text_ring *tr, u32 lpos)
{
    return reinterpret_cast<text_block *>(&tr->data[text_index(tr, lpos)]);
}
// Adds the leading id and rounds up: 5 bytes of text take ALIGN(9, 4) = 12. The padding is why
// readers go by text_len and not by the block size.
inline u32 to_blk_size(unsigned int size) { return ALIGN((u32)size + (u32)sizeof(text_block), 4u); }

// True while lpos has not reached the position it must reach.
inline bool need_more_space(const log_text_ring *tr, u32 lpos, u32 target)
{
    // Unsigned wrap covers the reached and the passed case. In a 64-byte ring, lpos 100 and target
    // 112 give 11, true; lpos 112 or 120 gives a huge value, false.
    return target - lpos - 1 < text_size(tr);
}

// Id and state share one word, so an exchange that expects both fails once the slot has been
// recycled, even if the state is the same again.
log_desc_state get_desc_state(u32 id, u32 state_val)
{
    if (id != desc_id(state_val))
        return desc_miss;
    return (log_desc_state)(state_val >> LOG_DESC_STATE_SHIFT);
}

// A consistent copy of a descriptor, with the sequence number and caller id
// of its info when asked.
log_desc_state desc_read(log_desc_ring *dr, u32 id, log_desc *out, u64 *seq_out, u32 *caller_id_out)
{
    log_desc *d = to_desc(dr, id);
    log_record_info *info = to_info(dr, id);
    u32 sv = load(&d->state_var);
    log_desc_state st = get_desc_state(id, sv);
    // The fields may be changing under a writer, so just state_var is filled in. Callers must not
    // use text_pos, the sequence number or the caller id after these two results.
    if (st == desc_miss || st == desc_reserved)
        goto out;
    out->text_pos = d->text_pos;
    if (seq_out)
        *seq_out = READ_ONCE(info->seq);
    if (caller_id_out)
        *caller_id_out = READ_ONCE(info->caller_id);
    // Orders the copies before the second look at the state word. A slot recycled during the copy
    // now shows as desc_miss, a reopened one as desc_reserved; without this check a mix of two
    // records could pass as valid.
    smp_mb();
    sv = load(&d->state_var);
    st = get_desc_state(id, sv);
out:
    // Hands back the word that decided the result; desc_push_tail takes the id found in a missed
    // slot from it.
    out->state_var = sv;
    return st;
}

void desc_make_reusable(log_desc_ring *dr, u32 id)
{
    // Failure can be ignored: the expected word includes the id, so another CPU has already moved
    // this record on.
    try_cmpxchg(&to_desc(dr, id)->state_var, LOG_DESC_SV(id, desc_finalized),
                LOG_DESC_SV(id, desc_reusable));
}

void desc_make_final(log_desc_ring *dr, u32 id)
{
    // Has no effect on a record that is still reserved. log_ring_commit finalizes that one itself
    // when it sees that the head has moved past it.
    try_cmpxchg(&to_desc(dr, id)->state_var, LOG_DESC_SV(id, desc_committed),
                LOG_DESC_SV(id, desc_finalized));
}

// Makes the blocks from lpos_begin up to lpos_end reusable; stops at a block
// whose record is unfinished or whose area was already reused.
bool data_make_reusable(log_ring *rb, u32 lpos_begin, u32 lpos_end, u32 *lpos_out)
{
    log_text_ring *tr = &rb->text_ring;
    log_desc_ring *dr = &rb->desc_ring;
    log_desc desc;
    while (need_more_space(tr, lpos_begin, lpos_end)) {
        // If the area was reused meanwhile, this can be a piece of newer text instead of an id.
        // The state and begin checks below stop the walk in that case.
        u32 id = READ_ONCE(to_block(tr, lpos_begin)->id);
        switch (desc_read(dr, id, &desc, nullptr, nullptr)) {
        case desc_miss:
        case desc_reserved:
        case desc_committed:
            return false;
        case desc_finalized:
            if (desc.text_pos.begin != lpos_begin)
                return false;
            desc_make_reusable(dr, id);
            break;
        case desc_reusable:
            if (desc.text_pos.begin != lpos_begin)
                return false;
            break;
        }
        // For a block that wrapped, next also skips the unused end of the array.
        lpos_begin = desc.text_pos.next;
    }
    *lpos_out = lpos_begin;
    return true;
}

// Moves the text tail to lpos or beyond, retiring the records in between. False means that the
// block at the tail cannot be retired now.
bool data_push_tail(log_ring *rb, u32 lpos)
{
    log_text_ring *tr = &rb->text_ring;
    if (lpos_dataless(lpos))
        return true;
    u32 tail_lpos = load(&tr->tail_lpos);
    while (need_more_space(tr, tail_lpos, lpos)) {
        u32 next_lpos;
        if (!data_make_reusable(rb, tail_lpos, lpos, &next_lpos)) {
            // The walk may have failed because another CPU moved the tail and the area was reused.
            // A changed tail is worth a retry from there; an unchanged one is not.
            u32 now = load(&tr->tail_lpos);
            if (now == tail_lpos)
                return false;
            tail_lpos = now;
            continue;
        }
        // A lost exchange loads the winner's tail into tail_lpos, and the loop condition then
        // tells whether that is already far enough.
        if (cmpxchg_u32(&tr->tail_lpos, &tail_lpos, next_lpos))
            break;
    }
    return true;
}

// Retires the oldest record so that desc_reserve can take its slot: first the state, then the
// text, then tail_id.
bool desc_push_tail(log_ring *rb, u32 tail_id)
{
    log_desc_ring *dr = &rb->desc_ring;
    log_desc desc;
    switch (desc_read(dr, tail_id, &desc, nullptr, nullptr)) {
    case desc_miss:
        // One wrap behind: a writer is still reserving it. Anything else:
        // someone already recycled it.
        return desc_id(desc.state_var) != desc_id_prev_wrap(dr, tail_id);
    case desc_reserved:
    case desc_committed:
        return false;
    case desc_finalized:
        desc_make_reusable(dr, tail_id);
        break;
    case desc_reusable:
        break;
    }
    // The text has to go before the descriptor is recycled. Otherwise the block's id would lead to
    // a descriptor that no longer describes it, and data_make_reusable would stop there with a
    // miss.
    if (!data_push_tail(rb, desc.text_pos.next))
        return false;
    // tail_id has to name a finalized or reusable record, because ring_first_seq loops until it
    // sees one. With the next record unfinished the tail stays, and the call fails unless another
    // CPU has moved it.
    log_desc_state st = desc_read(dr, desc_id(tail_id + 1), &desc, nullptr, nullptr);
    if (st == desc_finalized || st == desc_reusable)
        try_cmpxchg(&dr->tail_id, tail_id, desc_id(tail_id + 1));
    else if (load(&dr->tail_id) == tail_id)
        return false;
    return true;
}

bool desc_reserve(log_ring *rb, u32 *id_out)
{
    log_desc_ring *dr = &rb->desc_ring;
    u32 head_id = load(&dr->head_id);
    u32 id, id_prev_wrap;
    do {
        id = desc_id(head_id + 1);
        id_prev_wrap = desc_id_prev_wrap(dr, id);
        // With 8 descriptors and head 12, id 13 needs the slot of id 5. If 5 is still the tail, it
        // must be retired before head_id may move.
        if (id_prev_wrap == load(&dr->tail_id) && !desc_push_tail(rb, id_prev_wrap))
            return false;
    } while (!cmpxchg_u32(&dr->head_id, &head_id, id));

    log_desc *d = to_desc(dr, id);
    // Zero is a slot unused since log_ring_init cleared it. Otherwise the record one wrap back
    // must have been made reusable.
    u32 prev = load(&d->state_var);
    if (WARN_ON_ONCE(prev && prev != LOG_DESC_SV(id_prev_wrap, desc_reusable)))
        return false;
    if (WARN_ON_ONCE(!cmpxchg_u32(&d->state_var, &prev, LOG_DESC_SV(id, desc_reserved))))
        return false;
    *id_out = id;
    return true;
}

// Next position for a block of size bytes at lpos: a block never crosses the
// end of the array; one that would is placed at the start of the next wrap.
u32 get_next_lpos(const log_text_ring *tr, u32 lpos, u32 size)
{
    u32 next = lpos + size;
    // In a 64-byte ring a 12-byte block at 40 ends at 52. At 56 it would end at 68, so it is
    // placed at 64 and ends at 76. A block ending exactly at 64 moves too, as 64 counts as the
    // next wrap.
    if (text_wraps(tr, lpos) == text_wraps(tr, next))
        return next;
    return text_wrap_start(tr, next) + size;
}

// Takes a block at the head of the text ring and stores its range in *pos. Null comes back for
// size 0 as well as for failure, so callers also look at the size.
char *data_alloc(log_ring *rb, unsigned int size, log_text_pos *pos, u32 id)
{
    log_text_ring *tr = &rb->text_ring;
    if (size == 0) {
        pos->begin = pos->next = LOG_EMPTY_LPOS;
        return nullptr;
    }
    u32 blk_size = to_blk_size(size);
    u32 begin = load(&tr->head_lpos);
    u32 next;
    do {
        next = get_next_lpos(tr, begin, blk_size);
        // The tail must be within one ring size of the new head: with 64 bytes and next 140,
        // everything before 76 has to be free before head_lpos moves.
        if (!data_push_tail(rb, next - text_size(tr))) {
            pos->begin = pos->next = LOG_FAILED_LPOS;
            return nullptr;
        }
    } while (!cmpxchg_u32(&tr->head_lpos, &begin, next));

    text_block *blk = to_block(tr, begin);
    WRITE_ONCE(blk->id, id);
    // The text of a wrapping block sits at the array start, so the id goes there too. The one at
    // begin is still needed, because the tail walk looks for it there.
    if (text_wraps(tr, begin) != text_wraps(tr, next)) {
        blk = to_block(tr, 0);
        WRITE_ONCE(blk->id, id);
    }
    pos->begin = begin;
    pos->next = next;
    return blk->data;
}

// Where a block's text lies and how long it may be; null for no data.
const char *get_data(const log_text_ring *tr, const log_text_pos *pos, unsigned int *data_size)
{
    // An empty record is valid and yields a non-null pointer; a record whose text could not be
    // allocated yields null below.
    if (pos->begin == LOG_EMPTY_LPOS && pos->next == LOG_EMPTY_LPOS) {
        *data_size = 0;
        return "";
    }
    if (lpos_dataless(pos->begin) || lpos_dataless(pos->next))
        return nullptr;
    const text_block *blk;
    u32 size;
    if (text_wraps(tr, pos->begin) == text_wraps(tr, pos->next) && pos->begin < pos->next) {
        blk = to_block(tr, pos->begin);
        size = pos->next - pos->begin;
    } else if (text_wraps(tr, pos->begin + text_size(tr)) == text_wraps(tr, pos->next)) {
        // begin is one wrap behind next, so the text starts at offset 0. In a 64-byte ring, begin
        // 56 and next 76 give a size of 12, of which 8 are text.
        blk = to_block(tr, 0);
        size = text_index(tr, pos->next);
    } else {
        WARN_ON_ONCE(1);
        return nullptr;
    }
    u32 begin = pos->begin, next = pos->next;
    // A size below that of the id would wrap around in the subtraction that follows.
    if (WARN_ON_ONCE(!IS_ALIGNED(begin, 4u) || !IS_ALIGNED(next, 4u) || size < sizeof(text_block)))
        return nullptr;
    *data_size = size - sizeof(text_block);
    return blk->data;
}

// Counts the unused array end of a wrapping block as well: in a 64-byte ring, begin 56 and next 76
// give 12 + 64 - 56 = 20.
unsigned int space_used(const log_text_ring *tr, const log_text_pos *pos)
{
    if (lpos_dataless(pos->begin))
        return 0;
    if (text_wraps(tr, pos->begin) == text_wraps(tr, pos->next))
        return pos->next - pos->begin;
    return text_index(tr, pos->next) + text_size(tr) - text_index(tr, pos->begin);
}

// Grows the newest block in place to hold size bytes of text.
char *data_realloc(log_ring *rb, unsigned int size, log_text_pos *pos, u32 id)
{
    log_text_ring *tr = &rb->text_ring;
    unsigned int data_size;
    char *old = const_cast<char *>(get_data(tr, pos, &data_size));
    if (!old)
        return nullptr;
    // The end of a block can move as long as nothing was allocated after it. The exchange on
    // head_lpos checks this again, in case another CPU allocates in between.
    if (load(&tr->head_lpos) != pos->next)
        return nullptr;
    u32 next = get_next_lpos(tr, pos->begin, to_blk_size(size));
    if (next == pos->next)
        return old;
    if (!data_push_tail(rb, next - text_size(tr)))
        return nullptr;
    if (!try_cmpxchg(&tr->head_lpos, pos->next, next))
        return nullptr;
    char *buf = old;
    if (text_wraps(tr, pos->begin) != text_wraps(tr, next)) {
        text_block *blk = to_block(tr, 0);
        WRITE_ONCE(blk->id, id);
        buf = blk->data;
        // The block wraps for the first time, so its text has to follow it to the array start. If
        // it wrapped before, old already points there.
        if (text_wraps(tr, pos->begin) == text_wraps(tr, pos->next))
            memmove(buf, old, data_size);
    }
    pos->next = next;
    return buf;
}

// Leaves room for the id that a wrapping block also keeps at its old position. In a 64-byte ring
// 56 bytes of text make a block of 60 and pass; 57 make 64 and fail.
bool data_check_size(const log_text_ring *tr, unsigned int size)
{
    return size == 0 || to_blk_size(size) <= text_size(tr) - sizeof(text_block);
}

// The exchange publishes what the writer stored before it. A reserved record belongs to one
// writer, so finding another state here means that a rule was broken.
void commit_state(log_reservation *e, log_desc_state state)
{
    log_desc *d = to_desc(&e->rb->desc_ring, e->id);
    if (!try_cmpxchg(&d->state_var, LOG_DESC_SV(e->id, desc_reserved), LOG_DESC_SV(e->id, state)))
        WARN_ON_ONCE(1);
}

// Takes the newest record back for writing. A finalized record does not qualify, so what readers
// may already have seen is not extended.
log_desc *desc_reopen_last(log_desc_ring *dr, u32 caller_id, u32 *id_out)
{
    u32 id = load(&dr->head_id);
    log_desc desc;
    u32 cid;
    if (desc_read(dr, id, &desc, nullptr, &cid) != desc_committed || cid != caller_id)
        return nullptr;
    log_desc *d = to_desc(dr, id);
    if (!try_cmpxchg(&d->state_var, LOG_DESC_SV(id, desc_committed), LOG_DESC_SV(id, desc_reserved)))
        return nullptr;
    *id_out = id;
    return d;
}

// 0: valid; -ENOENT: the record exists but has no data; -EINVAL: no such
// record (not written, unfinished, or the slot holds another one).
int desc_read_finalized_seq(log_desc_ring *dr, u32 id, u64 seq, log_desc *desc)
{
    u64 s;
    log_desc_state st = desc_read(dr, id, desc, &s, nullptr);
    // s is unset after a miss or a reserved result, so the state tests must come before the
    // comparison.
    if (st == desc_miss || st == desc_reserved || st == desc_committed || s != seq)
        return -EINVAL;
    if (st == desc_reusable ||
        (desc->text_pos.begin == LOG_FAILED_LPOS && desc->text_pos.next == LOG_FAILED_LPOS))
        return -ENOENT;
    return 0;
}

bool copy_data(const log_text_ring *tr, const log_text_pos *pos, u16 len, char *buf,
               unsigned int buf_size, unsigned int *line_count)
{
    // With no text and no line count wanted, the block is not looked at and cannot make the read
    // fail.
    if ((!buf || !buf_size) && !line_count)
        return true;
    unsigned int data_size;
    const char *data = get_data(tr, pos, &data_size);
    if (!data || data_size < len)
        return false;
    if (line_count) {
        // Counts separators plus one, so an empty record is one line and "a\nb" is two.
        unsigned int lines = 1;
        for (unsigned int i = 0; i < len; i++)
            lines += data[i] == '\n';
        *line_count = lines;
    }
    if (buf && buf_size)
        memcpy(buf, data, min<unsigned int>(len, buf_size));
    return true;
}

int ring_read(log_ring *rb, u64 seq, log_record_buf *r, unsigned int *line_count)
{
    log_desc_ring *dr = &rb->desc_ring;
    log_record_info *info = to_info(dr, seq);
    // Whatever id the slot holds is taken; the comparison with seq then rejects a slot that holds
    // another record.
    u32 id = desc_id(load(&to_desc(dr, seq)->state_var));
    log_desc desc;
    int err = desc_read_finalized_seq(dr, id, seq, &desc);
    if (err)
        return err;
    if (r && r->info)
        memcpy(r->info, info, sizeof(*info));
    u16 len = READ_ONCE(info->text_len);
    if (!copy_data(&rb->text_ring, &desc.text_pos, len, r ? r->text_buf : nullptr,
                   r ? r->text_buf_size : 0, line_count))
        return -ENOENT;
    // The copies may have been overwritten while they were made. Descriptors are retired before
    // their text area is handed out, so one that is still valid here vouches for the copy.
    return desc_read_finalized_seq(dr, id, seq, &desc);
}

// Sequence number of the oldest record the descriptor ring still holds.
u64 ring_first_seq(log_ring *rb)
{
    log_desc_ring *dr = &rb->desc_ring;
    log_desc desc;
    u64 seq;
    for (;;) {
        // The tail can move between the two reads. The slot may then show a miss or an unfinished
        // record, and the loop starts over from the new tail.
        u32 id = load(&dr->tail_id);
        log_desc_state st = desc_read(dr, id, &desc, &seq, nullptr);
        if (st == desc_finalized || st == desc_reusable)
            return seq;
    }
}

bool ring_read_valid(log_ring *rb, u64 *seq, log_record_buf *r, unsigned int *line_count)
{
    int err;
    while ((err = ring_read(rb, *seq, r, line_count))) {
        u64 tail = ring_first_seq(rb);
        // A reader overtaken by writers jumps to the oldest record, and a record without data is
        // stepped over. One that is unfinished or not yet written ends the search, so readers do
        // not pass it by.
        if (*seq < tail)
            *seq = tail;
        else if (err == -ENOENT)
            (*seq)++;
        else
            return false;
    }
    return true;
}

} // namespace

void log_ring_init(log_ring *rb, char *text_buf, unsigned int textbits, log_desc *descs,
                   unsigned int descbits, log_record_info *infos)
{
    u32 count = 1u << descbits;
    memset(descs, 0, count * sizeof(*descs));
    memset(infos, 0, count * sizeof(*infos));
    rb->desc_ring = {descbits, descs, infos, log_desc0_id(descbits), log_desc0_id(descbits)};
    rb->text_ring = {textbits, text_buf, log_text0_lpos(textbits), log_text0_lpos(textbits)};
    rb->fail = 0;
    // Head and tail both start at this placeholder, which looks like a retired record, so the
    // first reservation and ring_first_seq need no special case.
    descs[count - 1].state_var = LOG_DESC_SV(log_desc0_id(descbits), desc_reusable);
    descs[count - 1].text_pos = {LOG_FAILED_LPOS, LOG_FAILED_LPOS};
    // Makes the first record number 0: with 8 descriptors, log_ring_reserve computes -8 + 8.
    infos[0].seq = -(u64)count;
    infos[count - 1].seq = 0;
}

// On success interrupts stay off until one of the commit calls, and r points into the ring. On
// failure they are restored and *r is zeroed.
bool log_ring_reserve(log_reservation *e, log_ring *rb, log_record_buf *r)
{
    log_desc_ring *dr = &rb->desc_ring;
    if (!data_check_size(&rb->text_ring, r->text_buf_size))
        goto fail;
    local_irq_save(e->irqflags);
    u32 id;
    if (!desc_reserve(rb, &id)) {
        __atomic_add_fetch(&rb->fail, 1, __ATOMIC_SEQ_CST);
        local_irq_restore(e->irqflags);
        goto fail;
    }
    {
        log_desc *d = to_desc(dr, id);
        log_record_info *info = to_info(dr, id);
        // The number from the slot's last use is the base of the new one, so it must be read
        // before the info is cleared.
        u64 seq = info->seq;
        memset(info, 0, sizeof(*info));
        e->rb = rb;
        e->id = id;
        // In a ring of 8, slot 3 first gets 3 and later 3 + 8 = 11. In slot 0 a zero is a real
        // number and becomes 8.
        if (seq == 0 && desc_index(dr, id) != 0)
            info->seq = desc_index(dr, id);
        else
            info->seq = seq + desc_count(dr);
        // The previous record can no longer be extended once a newer one
        // exists.
        if (info->seq > 0)
            desc_make_final(dr, desc_id(id - 1));
        r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_pos, id);
        if (r->text_buf_size && !r->text_buf) {
            // The descriptor is already taken, so it is committed without text; left reserved, it
            // would block the tail. The commit also restores interrupts.
            log_ring_commit(e);
            goto fail;
        }
        r->info = info;
        e->text_space = space_used(&rb->text_ring, &d->text_pos);
    }
    return true;
fail:
    memset(r, 0, sizeof(*r));
    return false;
}

// Extends the newest record if caller_id wrote it and it is not finalized. text_buf_size goes in
// as the extra room wanted and comes back as old plus new text, which max_size limits.
bool log_ring_reserve_in_last(log_reservation *e, log_ring *rb, log_record_buf *r,
                              u32 caller_id, unsigned int max_size)
{
    log_desc_ring *dr = &rb->desc_ring;
    log_text_ring *tr = &rb->text_ring;
    local_irq_save(e->irqflags);
    u32 id;
    log_desc *d = desc_reopen_last(dr, caller_id, &id);
    if (!d) {
        local_irq_restore(e->irqflags);
        goto fail;
    }
    {
        log_record_info *info = to_info(dr, id);
        e->rb = rb;
        e->id = id;
        // desc_reopen_last compared the id before it owned the record, so the check is repeated
        // now that nobody else can change it.
        if (caller_id != info->caller_id)
            goto fail_commit;
        if (blk_dataless(&d->text_pos)) {
            if (WARN_ON_ONCE(info->text_len != 0)) {
                pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
                info->text_len = 0;
            }
            if (!data_check_size(tr, r->text_buf_size) || r->text_buf_size > max_size)
                goto fail_commit;
            r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_pos, id);
        } else {
            unsigned int data_size;
            if (!get_data(tr, &d->text_pos, &data_size))
                goto fail_commit;
            if (WARN_ON_ONCE(info->text_len > data_size)) {
                pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len,
                             data_size);
                info->text_len = data_size;
            }
            // Adds the text length and not the padded room: 5 bytes in a 12-byte block plus 10 new
            // ones ask for 15, not 18.
            r->text_buf_size += info->text_len;
            if (!data_check_size(tr, r->text_buf_size) || r->text_buf_size > max_size)
                goto fail_commit;
            r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_pos, id);
        }
        if (r->text_buf_size && !r->text_buf)
            goto fail_commit;
        r->info = info;
        e->text_space = space_used(tr, &d->text_pos);
    }
    return true;
fail_commit:
    // Puts the reopened record back with the text it had, and restores interrupts; the path
    // straight to fail has done that already.
    log_ring_commit(e);
fail:
    memset(r, 0, sizeof(*r));
    return false;
}

// A committed record can still be extended by log_ring_reserve_in_last, and readers do not get it
// until it is finalized.
void log_ring_commit(log_reservation *e)
{
    commit_state(e, desc_committed);
    local_irq_restore(e->irqflags);
    // A newer record was reserved meanwhile: nobody will extend this one.
    if (load(&e->rb->desc_ring.head_id) != e->id)
        desc_make_final(&e->rb->desc_ring, e->id);
}

// Makes the record readable at once and closes it to extension, whether or not a newer one exists.
void log_ring_final_commit(log_reservation *e)
{
    commit_state(e, desc_finalized);
    local_irq_restore(e->irqflags);
}

unsigned int log_ring_text_space(const log_reservation *e)
{
    return e->text_space;
}

bool log_ring_read_valid(log_ring *rb, u64 seq, log_record_buf *r)
{
    // seq is a local copy here, so a caller learns from the sequence number in the info that
    // records were skipped.
    return ring_read_valid(rb, &seq, r, nullptr);
}

bool log_ring_read_valid_info(log_ring *rb, u64 seq, log_record_info *info, unsigned int *line_count)
{
    log_record_buf r;
    log_record_buf_init(&r, info, nullptr, 0);
    return ring_read_valid(rb, &seq, &r, line_count);
}

// 0 also stands for a ring with nothing to read, so it does not prove that record 0 exists.
u64 log_ring_first_valid_seq(log_ring *rb)
{
    u64 seq = 0;
    if (!ring_read_valid(rb, &seq, nullptr, nullptr))
        return 0;
    return seq;
}

// Walks over the readable records from the oldest on, so the cost grows with their number. It
// stops at an unfinished record even if later ones are complete.
u64 log_ring_next_seq(log_ring *rb)
{
    u64 seq = 0;
    while (ring_read_valid(rb, &seq, nullptr, nullptr))
        seq++;
    return seq;
}
