// Bad-block lists: ranges of a device that must not be trusted, each
// acknowledged or not, kept sorted and non-overlapping in one page.
#include <morvu/badblocks.h>
#include <morvu/devres.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/mm.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

// Writers mask interrupts first, then take the lock: check runs in
// interrupt context and must not find the count odd forever.
class [[nodiscard]] bb_write_guard {
public:
    explicit bb_write_guard(badblocks *bb) : irq_(), bb_(bb) { write_seqlock(&bb_->lock); }
    ~bb_write_guard() { write_sequnlock(&bb_->lock); }
    bb_write_guard(const bb_write_guard &) = delete;
    bb_write_guard &operator=(const bb_write_guard &) = delete;
private:
    irq_save_guard irq_;
    badblocks *bb_;
};

// [s, s + sectors) in sectors, saturating at the top of the 64-bit range.
u64 range_end(u64 s, int sectors)
{
    u64 end = s + (u64)sectors;
    return end < s ? ~0ull : end;
}

u64 round_up_blocks(u64 sector, int shift)
{
    return (sector >> shift) + ((sector & ((1ull << shift) - 1)) != 0);
}

void update_acked(badblocks *bb)
{
    if (!bb->unacked_exist)
        return;
    for (int i = 0; i < bb->count; i++)
        if (!BB_ACK(bb->page[i]))
            return;
    bb->unacked_exist = 0;
}

void remove_entries(badblocks *bb, int from, int n)
{
    memmove(bb->page + from, bb->page + from + n, (size_t)(bb->count - from - n) * sizeof(u64));
    bb->count -= n;
}

void insert_entry(badblocks *bb, int at, u64 e)
{
    memmove(bb->page + at + 1, bb->page + at, (size_t)(bb->count - at) * sizeof(u64));
    bb->page[at] = e;
    bb->count++;
}

} // namespace

int badblocks_check(badblocks *bb, u64 s, int sectors, u64 *first_bad, int *bad_sectors)
{
    if (sectors <= 0)
        return 0;
    u64 target = range_end(s, sectors);
    if (bb->shift > 0) {
        s >>= bb->shift;
        target = round_up_blocks(target, bb->shift);
    }
    int rv;
    unsigned seq;
    do {
        seq = read_seqbegin(&bb->lock);
        const u64 *p = bb->page;
        int lo = 0, hi = bb->count;
        rv = 0;
        while (hi - lo > 1) {
            int mid = (lo + hi) / 2;
            if (BB_OFFSET(p[mid]) < target)
                lo = mid;
            else
                hi = mid;
        }
        // Ends grow with the index, so the walk stops at the first entry
        // that ends at or before s; the lowest overlap is reported last.
        if (hi > lo) {
            while (lo >= 0 && BB_OFFSET(p[lo]) + (u64)BB_LEN(p[lo]) > s) {
                if (BB_OFFSET(p[lo]) < target) {
                    rv = (rv != -1 && BB_ACK(p[lo])) ? 1 : -1;
                    *first_bad = BB_OFFSET(p[lo]);
                    *bad_sectors = BB_LEN(p[lo]);
                }
                lo--;
            }
        }
    } while (read_seqretry(&bb->lock, seq));
    return rv;
}

int badblocks_set(badblocks *bb, u64 s, int sectors, int acknowledged)
{
    if (bb->shift < 0)
        return 1;
    if (sectors <= 0)
        return 0;
    int rv = 0;
    u64 end = range_end(s, sectors);
    if (bb->shift > 0) {
        s >>= bb->shift;
        end = round_up_blocks(end, bb->shift);
    }
    // Offsets beyond the entry's 54 bits cannot be recorded.
    if (s >= BB_OFFSET_LIMIT)
        return 1;
    if (end > BB_OFFSET_LIMIT) {
        end = BB_OFFSET_LIMIT;
        rv = 1;
    }
    int ack = !!acknowledged;

    bb_write_guard guard(bb);
    u64 *p = bb->page;
    int lo = 0, hi = bb->count;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (BB_OFFSET(p[mid]) <= s)
            lo = mid;
        else
            hi = mid;
    }
    // Entries i0..i1-1 overlap or touch [s, end); with the new range they
    // make one span [u, v), rewritten as 512-block entries from u.
    int i0 = lo;
    if (bb->count == 0 || BB_OFFSET(p[lo]) > s)
        i0 = 0;
    else if (BB_OFFSET(p[lo]) + (u64)BB_LEN(p[lo]) < s)
        i0 = lo + 1;
    int i1 = i0;
    while (i1 < bb->count && BB_OFFSET(p[i1]) <= end)
        i1++;
    u64 u = s, v = end;
    if (i1 > i0) {
        if (BB_OFFSET(p[i0]) < u)
            u = BB_OFFSET(p[i0]);
        u64 last_end = BB_OFFSET(p[i1 - 1]) + (u64)BB_LEN(p[i1 - 1]);
        if (last_end > v)
            v = last_end;
    }
    // Rewriting the span never needs more entries than covering it takes;
    // when even that does not fit, the old entries stay as they are.
    u64 chunks = (v - u + BB_MAX_LEN - 1) / BB_MAX_LEN;
    if (chunks > (u64)((i1 - i0) + (MAX_BADBLOCKS - bb->count)))
        return 1;
    int k = (int)chunks;

    // An entry the new range covers wholly takes its acknowledgement; any
    // other entry it meets leaves a chunk acknowledged only if both were.
    u64 acked[MAX_BADBLOCKS / 64] = {};
    for (int j = 0; j < k; j++) {
        u64 cs = u + (u64)j * BB_MAX_LEN;
        if (ack || cs >= end || cs + BB_MAX_LEN <= s)
            acked[j / 64] |= 1ull << (j % 64);
    }
    for (int i = i0; i < i1; i++) {
        u64 a = BB_OFFSET(p[i]);
        u64 e = a + (u64)BB_LEN(p[i]);
        if ((a >= s && e <= end) || BB_ACK(p[i]))
            continue;
        for (int j = (int)((a - u) / BB_MAX_LEN); j <= (int)((e - 1 - u) / BB_MAX_LEN); j++)
            acked[j / 64] &= ~(1ull << (j % 64));
    }
    memmove(p + i0 + k, p + i1, (size_t)(bb->count - i1) * sizeof(u64));
    bb->count += k - (i1 - i0);
    for (int j = 0; j < k; j++) {
        u64 cs = u + (u64)j * BB_MAX_LEN;
        u64 ce = cs + BB_MAX_LEN < v ? cs + BB_MAX_LEN : v;
        p[i0 + j] = BB_MAKE(cs, (int)(ce - cs), (int)((acked[j / 64] >> (j % 64)) & 1));
    }
    bb->changed = 1;
    if (!ack)
        bb->unacked_exist = 1;
    else
        update_acked(bb);
    return rv;
}

int badblocks_clear(badblocks *bb, u64 s, int sectors)
{
    if (sectors <= 0)
        return 0;
    u64 target = range_end(s, sectors);
    if (bb->shift > 0) {
        // A partly cleared block stays bad.
        s = round_up_blocks(s, bb->shift);
        target >>= bb->shift;
    }
    if (target <= s)
        return 0;

    bb_write_guard guard(bb);
    u64 *p = bb->page;
    int lo = 0, hi = bb->count;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (BB_OFFSET(p[mid]) < target)
            lo = mid;
        else
            hi = mid;
    }
    if (hi > lo) {
        u64 a = BB_OFFSET(p[lo]);
        u64 end = a + (u64)BB_LEN(p[lo]);
        if (end > target && a < target) {
            int ack = BB_ACK(p[lo]);
            if (a < s) {
                if (bb->count >= MAX_BADBLOCKS)
                    return -ENOSPC;
                insert_entry(bb, lo, BB_MAKE(a, (int)(s - a), ack));
                lo++;
            }
            p[lo] = BB_MAKE(target, (int)(end - target), ack);
            hi = lo;
            lo--;
        }
        while (lo >= 0 && BB_OFFSET(p[lo]) + (u64)BB_LEN(p[lo]) > s && BB_OFFSET(p[lo]) < target) {
            if (BB_OFFSET(p[lo]) < s) {
                p[lo] = BB_MAKE(BB_OFFSET(p[lo]), (int)(s - BB_OFFSET(p[lo])), BB_ACK(p[lo]));
                break;
            }
            lo--;
        }
        // Everything strictly between lo and hi was covered by the range.
        if (hi - lo > 1)
            remove_entries(bb, lo + 1, hi - lo - 1);
    }
    update_acked(bb);
    bb->changed = 1;
    return 0;
}

void ack_all_badblocks(badblocks *bb)
{
    if (!bb->page || bb->changed)
        return;
    bb_write_guard guard(bb);
    if (bb->changed || !bb->unacked_exist)
        return;
    for (int i = 0; i < bb->count; i++)
        if (!BB_ACK(bb->page[i]))
            bb->page[i] = BB_MAKE(BB_OFFSET(bb->page[i]), BB_LEN(bb->page[i]), 1);
    bb->unacked_exist = 0;
}

ssize_t badblocks_show(badblocks *bb, char *page, int unack)
{
    if (bb->shift < 0)
        return 0;
    size_t len;
    unsigned seq;
    do {
        seq = read_seqbegin(&bb->lock);
        len = 0;
        for (int i = 0; i < bb->count && len < PAGE_SIZE; i++) {
            u64 e = bb->page[i];
            if (unack && BB_ACK(e))
                continue;
            len += (size_t)scnprintf(page + len, PAGE_SIZE - len, "%llu %u\n",
                                     (unsigned long long)(BB_OFFSET(e) << bb->shift),
                                     (unsigned)BB_LEN(e) << bb->shift);
        }
        if (unack && len == 0)
            bb->unacked_exist = 0;
    } while (read_seqretry(&bb->lock, seq));
    return (ssize_t)len;
}

ssize_t badblocks_store(badblocks *bb, const char *page, size_t len, int unack)
{
    unsigned long long sector;
    int length;
    char newline;
    switch (sscanf(page, "%llu %d%c", &sector, &length, &newline)) {
    case 3:
        if (newline != '\n')
            return -EINVAL;
        [[fallthrough]];
    case 2:
        if (length <= 0)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    if (badblocks_set(bb, sector, length, !unack))
        return -ENOSPC;
    return (ssize_t)len;
}

int badblocks_init(badblocks *bb, int enable)
{
    bb->dev = nullptr;
    bb->count = 0;
    bb->unacked_exist = 0;
    bb->changed = 0;
    bb->shift = enable ? 0 : -1;
    bb->lock = SEQLOCK_INIT;
    bb->page = static_cast<u64 *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!bb->page) {
        bb->shift = -1;
        return -ENOMEM;
    }
    return 0;
}

int devm_init_badblocks(device *dev, badblocks *bb)
{
    if (!bb)
        return -EINVAL;
    bb->dev = dev;
    bb->count = 0;
    bb->unacked_exist = 0;
    bb->changed = 0;
    bb->shift = 0;
    bb->lock = SEQLOCK_INIT;
    bb->page = static_cast<u64 *>(devm_kzalloc(dev, PAGE_SIZE, GFP_KERNEL));
    if (!bb->page) {
        bb->shift = -1;
        return -ENOMEM;
    }
    return 0;
}

void badblocks_exit(badblocks *bb)
{
    if (!bb)
        return;
    if (bb->dev)
        devm_kfree(bb->dev, bb->page);
    else
        kfree(bb->page);
    bb->page = nullptr;
}
