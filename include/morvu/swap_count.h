// The arithmetic of swap areas, free of kernel state so that the host
// checks it: the header page at slot 0, the one-byte slot counts with their
// base-128 continuation digits, and the swap-in read-ahead window.
#pragma once
#include <morvu/types.h>
#include <uapi/errno.h>

// --- The header page ---------------------------------------------------------

constexpr unsigned SWAP_HEADER_VERSION_OFF = 1024;
constexpr unsigned SWAP_HEADER_LAST_PAGE_OFF = 1028;
constexpr unsigned SWAP_HEADER_NR_BAD_OFF = 1032;
constexpr unsigned SWAP_HEADER_UUID_OFF = 1036;
constexpr unsigned SWAP_HEADER_LABEL_OFF = 1052;
constexpr unsigned SWAP_HEADER_BADPAGES_OFF = 1536;
constexpr unsigned SWAP_HEADER_MAGIC_OFF = 4086;
constexpr unsigned SWAP_HEADER_BADPAGES_MAX = 637;
static_assert(SWAP_HEADER_BADPAGES_OFF + SWAP_HEADER_BADPAGES_MAX * 4 == 4084);
static_assert(SWAP_HEADER_MAGIC_OFF + 10 == 4096);
constexpr u32 SWAP_AREA_MAX_PAGES = 0x1000000;

// Why a header was refused; each has its own log line (or none).
enum class swap_header_fault {
    none,
    no_signature,  // "Unable to find swap-space signature"
    bad_version,   // "Unable to handle swap header version %d"
    empty,         // "Empty swap-file"
    too_short,     // "Swap area shorter than signature indicates"
    silent,        // too many bad pages, or bad pages on a regular file
};

struct swap_header_info {
    u32 version;
    u32 last_page;
    u32 nr_badpages;
    u32 maxpages;  // slots the area will have
    bool truncated; // last_page was cut to the largest area
};

inline u32 swap_header_word(const u8 *page, unsigned off)
{
    u32 v;
    __builtin_memcpy(&v, page + off, 4);
    return v;
}
inline void swap_header_word_set(u8 *page, unsigned off, u32 v) { __builtin_memcpy(page + off, &v, 4); }
inline u32 swap_header_badpage(const u8 *page, unsigned i) { return swap_header_word(page, SWAP_HEADER_BADPAGES_OFF + 4 * i); }

// Checks the 4096-byte header page in place: a header written in the other
// byte order is turned into ours. dev_pages is the size of what holds it in
// pages (0: unknown).
inline swap_header_fault swap_header_check(u8 *page, u64 dev_pages, bool regular_file, swap_header_info *out)
{
    *out = {};
    if (__builtin_memcmp(page + SWAP_HEADER_MAGIC_OFF, "SWAPSPACE2", 10) != 0)
        return swap_header_fault::no_signature;
    u32 version = swap_header_word(page, SWAP_HEADER_VERSION_OFF);
    if (__builtin_bswap32(version) == 1) {
        const unsigned offs[] = {SWAP_HEADER_VERSION_OFF, SWAP_HEADER_LAST_PAGE_OFF, SWAP_HEADER_NR_BAD_OFF};
        for (unsigned off : offs)
            swap_header_word_set(page, off, __builtin_bswap32(swap_header_word(page, off)));
        const u32 nr = swap_header_word(page, SWAP_HEADER_NR_BAD_OFF);
        if (nr > SWAP_HEADER_BADPAGES_MAX)
            return swap_header_fault::silent;
        for (u32 i = 0; i < nr; i++) {
            const unsigned off = SWAP_HEADER_BADPAGES_OFF + 4 * i;
            swap_header_word_set(page, off, __builtin_bswap32(swap_header_word(page, off)));
        }
        version = 1;
    }
    out->version = version;
    if (version != 1)
        return swap_header_fault::bad_version;
    out->last_page = swap_header_word(page, SWAP_HEADER_LAST_PAGE_OFF);
    out->nr_badpages = swap_header_word(page, SWAP_HEADER_NR_BAD_OFF);
    if (!out->last_page)
        return swap_header_fault::empty;
    // A page-table entry names offsets below SWAP_AREA_MAX_PAGES only: an
    // area of exactly that many slots ends at last_page - 1.
    if (out->last_page > SWAP_AREA_MAX_PAGES) {
        out->truncated = true;
        out->maxpages = SWAP_AREA_MAX_PAGES;
    } else if (out->last_page == SWAP_AREA_MAX_PAGES) {
        out->maxpages = SWAP_AREA_MAX_PAGES;
    } else {
        out->maxpages = out->last_page + 1;
    }
    if (dev_pages && dev_pages < out->maxpages)
        return swap_header_fault::too_short;
    if (out->nr_badpages && regular_file)
        return swap_header_fault::silent;
    if (out->nr_badpages > SWAP_HEADER_BADPAGES_MAX)
        return swap_header_fault::silent;
    return swap_header_fault::none;
}

// --- Slot counts ---------------------------------------------------------------

constexpr u8 SWAP_COUNT_CACHED = 0x40;
constexpr u8 SWAP_COUNT_MAX = 0x3e;
constexpr u8 SWAP_COUNT_BAD = 0x3f;
constexpr u8 SWAP_COUNT_SHMEM = 0xbf;
constexpr u8 SWAP_COUNT_CONTINUED = 0x80;
constexpr u8 SWAP_CONT_DIGIT_MAX = 0x7f;

inline u8 swap_count_of(u8 b) { return b & (u8)~SWAP_COUNT_CACHED; }

// The continuation digits of one slot, lowest first: digit(i) points at the
// slot's byte in the i-th continuation page, or is null past the last page.
// Returns what swap_count_continue's callers need (see there).
template <typename Digit>
bool swap_count_continue_digits(Digit digit, u8 count)
{
    if (count == SWAP_COUNT_MAX) {
        // First overflow: the lowest digit starts at 1.
        u8 *d = digit(0);
        if (!d)
            return false;
        *d = 1;
        return true;
    }
    if (count == (SWAP_COUNT_MAX | SWAP_COUNT_CONTINUED)) {
        unsigned i = 0;
        u8 *d = digit(0);
        while (d && *d == (SWAP_CONT_DIGIT_MAX | SWAP_COUNT_CONTINUED))
            d = digit(++i);
        if (!d)
            return false;
        if (*d == SWAP_CONT_DIGIT_MAX) {
            d = digit(++i);
            if (!d)
                return false;
            *d = 0;
        }
        *d = (u8)(*d + 1);
        while (i > 0)
            *digit(--i) = SWAP_COUNT_CONTINUED;
        return true;
    }
    // Decrement, count is 0x80: borrow from the first non-zero digit.
    unsigned i = 0;
    u8 *d = digit(0);
    while (d && *d == SWAP_COUNT_CONTINUED)
        d = digit(++i);
    if (!d || !*d)
        return false;
    *d = (u8)(*d - 1);
    const bool zero = (*d & SWAP_CONT_DIGIT_MAX) == 0 && !(*d & SWAP_COUNT_CONTINUED);
    u8 c = zero ? 0 : SWAP_COUNT_CONTINUED;
    while (i > 0) {
        *digit(--i) = (u8)(SWAP_CONT_DIGIT_MAX | c);
        c = SWAP_COUNT_CONTINUED;
    }
    return c == SWAP_COUNT_CONTINUED;
}

// Adds one use (1 or SWAP_COUNT_SHMEM) or the cached mark to byte b.
// cont(count) carries into the continuation digits when the low digit
// overflows and returns false when a continuation page is missing.
// Returns 0 with *out set, or -ENOENT, -EEXIST, -EINVAL, -ENOMEM.
template <typename Carry>
int swap_count_dup(u8 b, u8 usage, Carry cont, u8 *out)
{
    u8 cached = b & SWAP_COUNT_CACHED;
    u8 count = swap_count_of(b);
    if (count == SWAP_COUNT_BAD)
        return -ENOENT;
    if (usage == SWAP_COUNT_CACHED) {
        if (!cached && count)
            cached = SWAP_COUNT_CACHED;
        else if (cached)
            return -EEXIST;
        else
            return -ENOENT;
    } else if (b) {
        if ((count & ~SWAP_COUNT_CONTINUED) < SWAP_COUNT_MAX)
            count = (u8)(count + usage);
        else if ((count & ~SWAP_COUNT_CONTINUED) > SWAP_COUNT_MAX)
            return -EINVAL;
        else if (cont(count))
            count = SWAP_COUNT_CONTINUED;
        else
            return -ENOMEM;
    } else {
        return -ENOENT;
    }
    *out = (u8)(count | cached);
    return 0;
}

// Drops one use of byte b; borrow(count) takes one from the continuation
// digits and says whether higher digits remain.
template <typename Borrow>
u8 swap_count_put(u8 b, Borrow borrow)
{
    u8 count = swap_count_of(b);
    const u8 cached = b & SWAP_COUNT_CACHED;
    if (count == SWAP_COUNT_SHMEM) {
        count = 0;
    } else if ((count & ~SWAP_COUNT_CONTINUED) <= SWAP_COUNT_MAX) {
        if (count == SWAP_COUNT_CONTINUED)
            count = borrow(count) ? (SWAP_COUNT_MAX | SWAP_COUNT_CONTINUED) : SWAP_COUNT_MAX;
        else
            count = (u8)(count - 1);
    }
    return (u8)(count | cached);
}

// --- Where a non-rotating area's next scan starts ----------------------------

// The next-slot hint after a scan that ended before slot next: kept while it
// stays in the same block of 16384 slots (one swap-cache space) as the old
// hint, else moved to the start of a block picked by random within the
// area's free range, so that scans spread over the spaces. A full area
// keeps the old hint.
inline u32 swap_next_slot_hint(u32 old_hint, u32 next, u32 lowest, u32 highest, u32 random)
{
    constexpr u32 block = 16384;
    if (old_hint / block == next / block)
        return next;
    if (highest <= lowest)
        return old_hint;
    u32 pick = lowest + random % (highest - lowest + 1);
    pick -= pick % block;
    return pick < lowest ? lowest : pick;
}

// --- Read-ahead window -----------------------------------------------------------

// Pages to read around cur, from the previous position, the hits and the
// largest and previous windows.
inline unsigned swap_ra_window(unsigned long prev, unsigned long cur, unsigned hits, unsigned max, unsigned last)
{
    unsigned pages;
    if (!hits) {
        pages = (cur == prev + 1 || cur + 1 == prev) ? 2 : 1;
    } else {
        pages = 4;
        while (pages < hits + 2)
            pages <<= 1;
    }
    if (pages > max)
        pages = max;
    if (pages < last / 2)
        pages = last / 2;
    return pages;
}

// --- Read-ahead by address within a region -------------------------------------

// A region's read-ahead word: the page of the last swap fault (bits 12-31),
// the window then (bits 6-11) and the hits since (bits 0-5). A region that
// never faulted reads as 4 hits.
struct swap_ra_info {
    unsigned long addr;
    unsigned window;
    unsigned hits;
};

inline swap_ra_info swap_ra_info_unpack(u32 word)
{
    if (!word)
        word = 4;
    return {word & ~0xffful, (word >> 6) & 0x3f, word & 0x3f};
}

inline u32 swap_ra_info_pack(unsigned long addr, unsigned window, unsigned hits)
{
    return (u32)(addr & ~0xffful) | ((window & 0x3f) << 6) | (hits > 63 ? 63 : hits);
}

// The page numbers [*first, *last) read around page cur for a window of
// pages, moving with the direction from prev, kept inside the region's pages
// [start, end) and inside the 4 MB span of one page table around cur.
inline void swap_ra_region_place(unsigned long cur, unsigned long prev, unsigned window, unsigned long start,
                                 unsigned long end, unsigned long *first, unsigned long *last)
{
    unsigned long lo, hi;
    if (cur == prev + 1) {
        lo = cur;
        hi = cur + window;
    } else if (prev == cur + 1) {
        lo = cur + 1 >= window ? cur + 1 - window : 0;
        hi = cur + 1;
    } else {
        const unsigned long left = (window - 1) / 2;
        lo = cur >= left ? cur - left : 0;
        hi = cur + window - left;
    }
    const unsigned long span = cur & ~0x3fful;
    if (lo < start)
        lo = start;
    if (lo < span)
        lo = span;
    if (hi > end)
        hi = end;
    if (hi > span + 0x400)
        hi = span + 0x400;
    *first = lo;
    *last = hi;
}

// --- Swap files mapped block by block --------------------------------------------

struct swap_blockmap_result {
    u32 pages;    // slots mapped, the header's included
    u64 span;     // device pages from the lowest to the highest slot's
    int extents;  // extents made
    bool holes;   // a block was unmapped or could not be mapped
};

// Walks a file of 1 << blkbits byte blocks one page at a time: a page
// whose blocks are not page-aligned on the disk or not contiguous there is
// skipped, one block further on. map(block, &disk) gives the disk block (0
// for a hole) or an error; add(slot, disk page) makes the slot's extent and
// returns what add_swap_extent does. At most max slots are mapped. Returns
// the extents made or a negative error (holes: -EINVAL).
template <typename Map, typename Add>
int swap_blockmap_walk(unsigned blkbits, u64 file_size, u32 max, Map map, Add add, swap_blockmap_result *out)
{
    *out = {};
    if (blkbits > 12)
        return -EINVAL;
    const u64 per_page = 1u << (12 - blkbits);
    const u64 last_block = file_size >> blkbits;
    u64 probe = 0, lowest = ~0ull, highest = 0;
    u32 page_no = 0;
    int extents = 0;
    while (probe + per_page <= last_block && page_no < max) {
        u64 first;
        if (map(probe, &first) || !first) {
            out->holes = true;
            return -EINVAL;
        }
        if (first & (per_page - 1)) {
            probe++;
            continue;
        }
        bool split = false;
        for (u64 i = 1; i < per_page; i++) {
            u64 b;
            if (map(probe + i, &b) || !b) {
                out->holes = true;
                return -EINVAL;
            }
            if (b != first + i) {
                split = true;
                break;
            }
        }
        if (split) {
            probe++;
            continue;
        }
        first /= per_page;
        // The header's page is read through the file, never through a slot.
        if (page_no) {
            lowest = first < lowest ? first : lowest;
            highest = first > highest ? first : highest;
        }
        const int r = add(page_no, first);
        if (r < 0)
            return r;
        extents += r;
        page_no++;
        probe += per_page;
    }
    out->span = lowest <= highest ? 1 + highest - lowest : 0;
    out->pages = page_no ? page_no : 1;
    out->extents = extents;
    return extents;
}

// --- Clusters of 256 slots -----------------------------------------------------------

constexpr u32 SWAP_CLUSTER_PAGES = 256;
constexpr u32 SWAP_CLUSTER_COLUMNS = 64;
constexpr u8 CLUSTER_FREE = 1;
constexpr u8 CLUSTER_NEXT_NULL = 2;

// 24 bits of data (a used cluster's slot count, or the next cluster's
// index on a list) over 8 bits of flags.
struct swap_cluster {
    u32 v;
};
inline u32 cluster_data(swap_cluster c) { return c.v >> 8; }
inline u8 cluster_flags(swap_cluster c) { return (u8)c.v; }
inline void cluster_set(swap_cluster *c, u32 data, u8 flags) { c->v = data << 8 | flags; }
inline void cluster_set_data(swap_cluster *c, u32 data) { c->v = data << 8 | (c->v & 0xff); }
inline bool cluster_is_free(swap_cluster c) { return cluster_flags(c) & CLUSTER_FREE; }

// A singly linked list through the table's data fields.
struct swap_cluster_list {
    swap_cluster head, tail;
};
inline void cluster_list_init(swap_cluster_list *l)
{
    cluster_set(&l->head, 0, CLUSTER_NEXT_NULL);
    cluster_set(&l->tail, 0, CLUSTER_NEXT_NULL);
}
inline bool cluster_list_empty(const swap_cluster_list *l) { return cluster_flags(l->head) & CLUSTER_NEXT_NULL; }
inline u32 cluster_list_first(const swap_cluster_list *l) { return cluster_data(l->head); }
inline void cluster_list_add_tail(swap_cluster_list *l, swap_cluster *table, u32 idx)
{
    if (cluster_list_empty(l)) {
        cluster_set(&l->head, idx, 0);
        cluster_set(&l->tail, idx, 0);
        return;
    }
    cluster_set_data(&table[cluster_data(l->tail)], idx);
    cluster_set_data(&l->tail, idx);
}
inline u32 cluster_list_del_first(swap_cluster_list *l, const swap_cluster *table)
{
    const u32 idx = cluster_data(l->head);
    if (cluster_data(l->tail) == idx)
        cluster_list_init(l);
    else
        cluster_set_data(&l->head, cluster_data(table[idx]));
    return idx;
}

// Puts every cluster with no used slot on the free list, column by column
// from the one holding next_slot, so that consecutive clusters taken lie
// far apart in the table.
inline void cluster_free_list_build(swap_cluster_list *free, swap_cluster *table, u32 nr_clusters, u32 next_slot)
{
    cluster_list_init(free);
    const u32 col = (next_slot / SWAP_CLUSTER_PAGES) % SWAP_CLUSTER_COLUMNS;
    const u32 rows = (nr_clusters + SWAP_CLUSTER_COLUMNS - 1) / SWAP_CLUSTER_COLUMNS;
    for (u32 k = 0; k < SWAP_CLUSTER_COLUMNS; k++) {
        const u32 j = (k + col) % SWAP_CLUSTER_COLUMNS;
        for (u32 i = 0; i < rows; i++) {
            const u32 idx = i * SWAP_CLUSTER_COLUMNS + j;
            if (idx >= nr_clusters || cluster_data(table[idx]))
                continue;
            cluster_set(&table[idx], 0, CLUSTER_FREE);
            cluster_list_add_tail(free, table, idx);
        }
    }
}
