// Free-space bookkeeping of per-CPU chunks: the allocation and boundary
// bitmaps, the per-page and chunk-wide hint records, the fit search and
// the slot lists. Everything here runs with the chunk lock held
// (interrupts off).
#include "percpu_internal.h"
#include <morvu/bitmap.h>
#include <morvu/bitops.h>
#include <morvu/kernel.h>

namespace {

constexpr int BLOCK = PCPU_BITMAP_BLOCK_BITS;

unsigned long *page_map(percpu_chunk *chunk, int index)
{
    return chunk->alloc_map + (size_t)index * BLOCK / BITS_PER_LONG;
}

bool overlaps(int a, int a_end, int b, int b_end) { return a < b_end && b < a_end; }

int align_up(int x, int a) { return (x + a - 1) & ~(a - 1); }

// Trailing zero bits of a granule offset; 0 counts as best aligned.
int tz(int off) { return __builtin_ctz((unsigned)off); }

// Start of the free range that ends at 'off' within a page's map.
int run_start_before(const unsigned long *map, int off)
{
    if (!off)
        return 0;
    int last = (int)find_last_bit(map, (unsigned long)off);
    return last == off ? 0 : last + 1;
}

} // namespace

int percpu_size_to_slot(int bytes)
{
    if (bytes == percpu_unit_bytes)
        return percpu_slot_count - 1;
    return max(fls((unsigned)bytes) - 3, 1);
}

int percpu_chunk_slot(const percpu_chunk *chunk)
{
    if (chunk->bytes_free < (int)PCPU_MIN_ALLOC_SIZE || !chunk->hint.best_run)
        return 0;
    return percpu_size_to_slot(chunk->hint.best_run * (int)PCPU_MIN_ALLOC_SIZE);
}

void percpu_chunk_move(percpu_chunk *chunk, int slot, bool front)
{
    list_head *head = percpu_slot_list(percpu_chunk_type_of(chunk), slot);
    if (front)
        list_move(&chunk->list, head);
    else
        list_move_tail(&chunk->list, head);
}

// Moves a chunk whose slot was oslot (-1: in no list yet) to its slot now.
// A chunk that grew goes to the front of its new list, one that shrank to
// the back. The reserved chunk sits in no list.
void percpu_chunk_relocate(percpu_chunk *chunk, int oslot)
{
    int nslot = percpu_chunk_slot(chunk);
    if (chunk != percpu_reserved_chunk && oslot != nslot)
        percpu_chunk_move(chunk, nslot, oslot < nslot);
}

void percpu_hint_init(percpu_block_hint *h, int bits)
{
    h->scan_run = 0;
    h->scan_run_start = 0;
    h->best_run = bits;
    h->best_run_start = 0;
    h->head_free = bits;
    h->tail_free = bits;
    h->first_free_bit = 0;
    h->bit_count = bits;
}

void percpu_chunk_hints_init(percpu_chunk *chunk)
{
    percpu_hint_init(&chunk->hint, percpu_chunk_bits(chunk));
    for (int i = 0; i < chunk->page_count; i++)
        percpu_hint_init(&chunk->page_hints[i], BLOCK);
}

// Feeds the free run [start, end) to a hint record.
void percpu_hint_update(percpu_block_hint *h, int start, int end)
{
    int len = end - start;
    h->first_free_bit = min(h->first_free_bit, start);
    if (start == 0)
        h->head_free = len;
    if (end == h->bit_count)
        h->tail_free = len;

    if (len > h->best_run) {
        if (start > h->best_run_start) {
            if (h->best_run > h->scan_run) {
                h->scan_run_start = h->best_run_start;
                h->scan_run = h->best_run;
            } else if (start < h->scan_run_start) {
                h->scan_run = 0;
            }
        } else {
            h->scan_run = 0;
        }
        h->best_run_start = start;
        h->best_run = len;
    } else if (len == h->best_run) {
        // Of two equal runs the better aligned start wins.
        if (h->best_run_start && (!start || tz(start) > tz(h->best_run_start))) {
            h->best_run_start = start;
            if (start < h->scan_run_start && h->best_run > h->scan_run)
                h->scan_run = 0;
        } else if (start > h->scan_run_start || h->best_run > h->scan_run) {
            h->scan_run_start = start;
            h->scan_run = len;
        }
    } else if (start < h->best_run_start &&
               (len > h->scan_run || (len == h->scan_run && start > h->scan_run_start))) {
        h->scan_run_start = start;
        h->scan_run = len;
    }
}

// Where a search for 'bits' may start: past a scan run too short for it.
int percpu_hint_skip(const percpu_block_hint *h, int bits)
{
    if (h->scan_run && h->best_run_start > h->scan_run_start && bits > h->scan_run)
        return h->scan_run_start + h->scan_run;
    return h->first_free_bit;
}

// Where a rescan begins: a known scan run becomes the best run and the scan
// goes on after it; otherwise the best run is forgotten and the scan starts
// at the first free granule.
static int rescan_start(percpu_block_hint *h, bool use_scan_run)
{
    if (use_scan_run && h->scan_run) {
        h->best_run_start = h->scan_run_start;
        h->best_run = h->scan_run;
        h->scan_run = 0;
        return h->best_run_start + h->best_run;
    }
    h->best_run = 0;
    return h->first_free_bit;
}

void percpu_page_rescan(percpu_chunk *chunk, int index)
{
    percpu_block_hint *h = &chunk->page_hints[index];
    int start = rescan_start(h, true);
    h->tail_free = 0;
    const unsigned long *map = page_map(chunk, index);
    for (;;) {
        int rs = (int)find_next_zero_bit(map, BLOCK, (unsigned long)start);
        if (rs >= BLOCK)
            break;
        int re = (int)find_next_bit(map, BLOCK, (unsigned long)rs);
        percpu_hint_update(h, rs, re);
        start = re;
    }
}

namespace {

// Next free region of the chunk at or after *off, from the page hints: a
// page's best run inside the page, or a tail run joined with the head runs
// of the pages after it. *bits is 0 and *off the chunk end when none is left.
void next_free_region(percpu_chunk *chunk, int *off, int *bits)
{
    int i = *off / BLOCK;
    int page_off = *off % BLOCK;
    *bits = 0;
    for (; i < chunk->page_count; i++) {
        const percpu_block_hint *h = &chunk->page_hints[i];
        if (*bits) {
            *bits += h->head_free;
            if (h->head_free == BLOCK)
                continue;
            return;
        }
        if (h->best_run && h->best_run_start >= page_off && h->best_run_start + h->best_run < BLOCK) {
            *off = i * BLOCK + h->best_run_start;
            *bits = h->best_run;
            return;
        }
        page_off = 0;
        *bits = h->tail_free;
        *off = (i + 1) * BLOCK - h->tail_free;
    }
}

} // namespace

void percpu_chunk_rescan(percpu_chunk *chunk, bool full)
{
    percpu_block_hint *h = &chunk->hint;
    int off = rescan_start(h, !full);
    int end = percpu_chunk_bits(chunk);
    int bits;
    for (next_free_region(chunk, &off, &bits); off < end; off += bits + 1, next_free_region(chunk, &off, &bits)) {
        if (bits)
            percpu_hint_update(h, off, off + bits);
    }
}

void percpu_empty_pages_mod(percpu_chunk *chunk, int nr)
{
    chunk->empty_pages += nr;
    if (chunk != percpu_reserved_chunk)
        percpu_empty_pop_pages[percpu_chunk_type_of(chunk)] += nr;
}

void percpu_chunk_populated(percpu_chunk *chunk, int start, int end)
{
    int nr = end - start;
    bitmap_set(chunk->populated, (unsigned)start, (unsigned)nr);
    chunk->pages_populated += nr;
    percpu_populated_total += (unsigned long)nr;
    percpu_empty_pages_mod(chunk, nr);
}

void percpu_chunk_depopulated(percpu_chunk *chunk, int start, int end)
{
    int nr = end - start;
    bitmap_clear(chunk->populated, (unsigned)start, (unsigned)nr);
    chunk->pages_populated -= nr;
    percpu_populated_total -= (unsigned long)nr;
    percpu_empty_pages_mod(chunk, -nr);
}

void percpu_hints_after_alloc(percpu_chunk *chunk, int off, int bits)
{
    int s = off / BLOCK, e = (off + bits - 1) / BLOCK;
    int s_off = off % BLOCK, e_off = (off + bits - 1) % BLOCK + 1;
    percpu_block_hint *sh = &chunk->page_hints[s];
    int newly_used = 0;

    if (sh->best_run == BLOCK)
        newly_used++;
    if (s_off == sh->first_free_bit)
        sh->first_free_bit = (int)find_next_zero_bit(page_map(chunk, s), BLOCK,
                                                     (unsigned long)min(s_off + bits, BLOCK));
    if (overlaps(sh->scan_run_start, sh->scan_run_start + sh->scan_run, s_off, s_off + bits))
        sh->scan_run = 0;
    if (overlaps(sh->best_run_start, sh->best_run_start + sh->best_run, s_off, s_off + bits)) {
        if (!s_off)
            sh->head_free = 0;
        percpu_page_rescan(chunk, s);
    } else {
        sh->head_free = min(sh->head_free, s_off);
        sh->tail_free = s == e ? min(sh->tail_free, BLOCK - e_off) : 0;
    }

    if (s != e) {
        percpu_block_hint *eh = &chunk->page_hints[e];
        int full_end = e; // first page past those the area fills
        if (eh->best_run == BLOCK)
            newly_used++;
        eh->first_free_bit = (int)find_next_zero_bit(page_map(chunk, e), BLOCK, (unsigned long)e_off);
        if (e_off == BLOCK) {
            full_end = e + 1;
        } else {
            if (e_off > eh->scan_run_start)
                eh->scan_run = 0;
            eh->head_free = 0;
            if (e_off > eh->best_run_start)
                percpu_page_rescan(chunk, e);
            else
                eh->tail_free = min(eh->tail_free, BLOCK - e_off);
        }
        newly_used += e - s - 1;
        for (int i = s + 1; i < full_end; i++) {
            percpu_block_hint *h = &chunk->page_hints[i];
            h->scan_run = 0;
            h->best_run = 0;
            h->head_free = 0;
            h->tail_free = 0;
        }
    }

    if (newly_used)
        percpu_empty_pages_mod(chunk, -newly_used);

    percpu_block_hint *ch = &chunk->hint;
    if (overlaps(ch->scan_run_start, ch->scan_run_start + ch->scan_run, off, off + bits))
        ch->scan_run = 0;
    if (overlaps(ch->best_run_start, ch->best_run_start + ch->best_run, off, off + bits))
        percpu_chunk_rescan(chunk, false);
}

void percpu_hints_after_free(percpu_chunk *chunk, int off, int bits)
{
    int s = off / BLOCK, e = (off + bits - 1) / BLOCK;
    int s_off = off % BLOCK, e_off = (off + bits - 1) % BLOCK + 1;
    percpu_block_hint *sh = &chunk->page_hints[s];
    percpu_block_hint *eh = &chunk->page_hints[e];

    // The whole free range around the freed area.
    int start = s_off == sh->best_run_start + sh->best_run ? sh->best_run_start
                                                           : run_start_before(page_map(chunk, s), s_off);
    int end = e_off == eh->best_run_start ? eh->best_run_start + eh->best_run
                                          : (int)find_next_bit(page_map(chunk, e), BLOCK, (unsigned long)e_off);
    int newly_empty = 0;

    if (s == e) {
        percpu_hint_update(sh, start, end);
        if (start == 0 && end == BLOCK)
            newly_empty++;
    } else {
        percpu_hint_update(sh, start, BLOCK);
        percpu_hint_update(eh, 0, end);
        if (start == 0)
            newly_empty++;
        if (end == BLOCK)
            newly_empty++;
        newly_empty += e - s - 1;
        for (int i = s + 1; i < e; i++)
            percpu_hint_init(&chunk->page_hints[i], BLOCK);
    }

    if (newly_empty)
        percpu_empty_pages_mod(chunk, newly_empty);

    if (s != e || end - start >= BLOCK)
        percpu_chunk_rescan(chunk, true);
    else
        percpu_hint_update(&chunk->hint, s * BLOCK + start, s * BLOCK + end);
}

namespace {

// Is [off, off + bits) in populated pages? If not, *next is the first
// page after the first unpopulated one that is populated.
bool region_populated(const percpu_chunk *chunk, int off, int bits, int *next)
{
    int first = off / BLOCK, last = (off + bits - 1) / BLOCK;
    int gap = (int)find_next_zero_bit(chunk->populated, (unsigned long)last + 1, (unsigned long)first);
    if (gap > last)
        return true;
    *next = (int)find_next_bit(chunk->populated, (unsigned long)chunk->page_count, (unsigned long)gap);
    return false;
}

// Next candidate region from *off for bits granules at align: returns
// the candidate's start in *off, or the chunk end when none is left.
void next_fit_region(percpu_chunk *chunk, int bits, int align, int *off)
{
    int i = *off / BLOCK;
    int page_off = *off % BLOCK;
    int carried = 0;
    for (; i < chunk->page_count; i++) {
        const percpu_block_hint *h = &chunk->page_hints[i];
        if (carried) {
            carried += h->head_free;
            if (carried >= bits)
                return;
            if (h->head_free == BLOCK)
                continue;
        }
        int pad = align_up(h->best_run_start, align) - h->best_run_start;
        if (h->best_run && h->best_run_start >= page_off && h->best_run >= pad + bits) {
            *off = i * BLOCK + percpu_hint_skip(h, bits);
            return;
        }
        page_off = 0;
        int tail = align_up(BLOCK - h->tail_free, align);
        carried = BLOCK - tail;
        *off = i * BLOCK + tail;
        if (carried >= bits)
            return;
    }
    *off = percpu_chunk_bits(chunk);
}

} // namespace

int percpu_find_fit(percpu_chunk *chunk, int bits, int align, bool atomic)
{
    const percpu_block_hint *ch = &chunk->hint;
    int pad = align_up(ch->best_run_start, align) - ch->best_run_start;
    if (pad + bits > ch->best_run)
        return -1;
    int end = percpu_chunk_bits(chunk);
    int off = percpu_hint_skip(ch, bits);
    for (;;) {
        next_fit_region(chunk, bits, align, &off);
        if (off >= end)
            return -1;
        int next;
        if (!atomic || region_populated(chunk, off, bits, &next))
            return off;
        if (next >= chunk->page_count)
            return -1;
        off = next * BLOCK;
    }
}

namespace {

// First aligned clear run of nr bits in map[start, size); returns its start
// or a value past size. The longest (best aligned) free stretch skipped on
// the way is left in *stretch_off / *stretch_bits.
int find_zero_area(const unsigned long *map, int size, int start, int nr, int align, int *stretch_off,
                   int *stretch_bits)
{
    for (;;) {
        int index = align_up((int)find_next_zero_bit(map, (unsigned long)size, (unsigned long)start), align);
        int end = index + nr;
        if (end > size)
            return end;
        int set = (int)find_next_bit(map, (unsigned long)end, (unsigned long)index);
        if (set >= end)
            return index;
        int len = set - index;
        if (len > *stretch_bits ||
            (len == *stretch_bits && *stretch_off && (!index || tz(index) > tz(*stretch_off)))) {
            *stretch_off = index;
            *stretch_bits = len;
        }
        start = set + 1;
    }
}

} // namespace

int percpu_alloc_area(percpu_chunk *chunk, int bits, int align, int start)
{
    percpu_block_hint *ch = &chunk->hint;
    int oslot = percpu_chunk_slot(chunk);
    int map_bits = percpu_chunk_bits(chunk);
    int end = min(start + bits + BLOCK, map_bits);
    int stretch_off = 0, stretch_bits = 0;
    int off = find_zero_area(chunk->alloc_map, end, start, bits, align, &stretch_off, &stretch_bits);
    if (off >= end)
        return -1;

    // A stretch passed over inside one page is a free run the hints may
    // not know: give it to that page.
    if (stretch_bits) {
        int s = stretch_off / BLOCK, s_off = stretch_off % BLOCK;
        if (s_off + stretch_bits <= BLOCK)
            percpu_hint_update(&chunk->page_hints[s], run_start_before(page_map(chunk, s), s_off),
                               s_off + stretch_bits);
    }

    bitmap_set(chunk->alloc_map, (unsigned)off, (unsigned)bits);
    __set_bit((unsigned long)off, chunk->bound_map);
    bitmap_clear(chunk->bound_map, (unsigned)off + 1, (unsigned)bits - 1);
    __set_bit((unsigned long)(off + bits), chunk->bound_map);
    chunk->bytes_free -= bits * (int)PCPU_MIN_ALLOC_SIZE;
    if (off == ch->first_free_bit)
        ch->first_free_bit = (int)find_next_zero_bit(chunk->alloc_map, (unsigned long)map_bits,
                                                     (unsigned long)(off + bits));
    percpu_hints_after_alloc(chunk, off, bits);
    percpu_chunk_relocate(chunk, oslot);
    return off * (int)PCPU_MIN_ALLOC_SIZE;
}

// Frees the area at byte offset off; returns its size in bytes.
int percpu_free_area(percpu_chunk *chunk, int off)
{
    int oslot = percpu_chunk_slot(chunk);
    int map_bits = percpu_chunk_bits(chunk);
    int start = off / (int)PCPU_MIN_ALLOC_SIZE;
    int end = (int)find_next_bit(chunk->bound_map, (unsigned long)map_bits + 1, (unsigned long)start + 1);
    int bits = end - start;
    bitmap_clear(chunk->alloc_map, (unsigned)start, (unsigned)bits);
    chunk->bytes_free += bits * (int)PCPU_MIN_ALLOC_SIZE;
    chunk->hint.first_free_bit = min(chunk->hint.first_free_bit, start);
    percpu_hints_after_free(chunk, start, bits);
    percpu_chunk_relocate(chunk, oslot);
    return bits * (int)PCPU_MIN_ALLOC_SIZE;
}
