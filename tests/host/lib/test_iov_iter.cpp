// I/O iterators: a model test of navigation and copying over kernel and
// page vectors, the import of user vector arrays, and the queries.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include "support/pa_fixture.h"
#include "seam/seam.h"
#include "seam/seam_pools.h"
#include "support/user_pages.h"
#include <morvu/uio.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {
// Walks iterators at random over real memory and compares each step with a flat byte array, then
// checks edges, queries, duplication and imports with worked cases. A layout builds the segments
// and maps flat positions to real bytes, so data and iterator fields can both be checked. The walk
// starts from a fixed seed, so a failing round and step can be repeated. The import tests pin down
// who owns the vector array afterwards and which error is returned.
struct rng {
    unsigned long long s;
    unsigned next(unsigned n)
    {
        // A linear congruential step modulo 2^64. Its low bits repeat after short periods, so the
        // result is taken from the high ones.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return n ? (unsigned)(s >> 33) % n : 0;
    }
};

// A random layout over real memory: kernel vectors into a byte arena with
// gaps between segments, or page vectors over runs of fixture pages. The
// flat model is the concatenation of the segments' bytes.
struct layout {
    // Selects which of the two vectors is filled; the other stays empty.
    bool pages;
    std::vector<kvec> kv;
    std::vector<bvec> bv;
    // The kernel vectors point into this storage, so it must not be resized once they exist.
    std::vector<unsigned char> arena;
    page *run = nullptr;
    size_t total = 0;

    layout(rng &r, bool use_pages) : pages(use_pages)
    {
        const unsigned n = 1 + r.next(9);
        if (pages) {
            run = alloc_pages(GFP_KERNEL, 3); // eight contiguous pages
            size_t at = 0;
            for (unsigned k = 0; k < n; k++) {
                // About one segment in four is empty, so the iterator has to step over zero
                // lengths. The others reach 5000 bytes and can cross a page boundary.
                size_t len = r.next(4) == 0 ? 0 : 1 + r.next(5000);
                at += r.next(64);
                // Nine long segments could pass the end of the eight pages; one that would not fit
                // becomes empty instead.
                if (at + len > 8 * PAGE_SIZE)
                    len = 0;
                bv.push_back({run + at / PAGE_SIZE, (u32)len, (u32)(at % PAGE_SIZE)});
                at += len;
                total += len;
            }
        } else {
            // Nine segments with their gaps need at most 9 * (16 + 1200) = 10944 bytes, so the
            // arena cannot run out. The fill value marks bytes that no copy may touch.
            arena.assign(16 * 1024, 0xcc);
            size_t at = 0;
            for (unsigned k = 0; k < n; k++) {
                size_t len = r.next(4) == 0 ? 0 : 1 + r.next(1200);
                at += 1 + r.next(16); // a gap shows an overrun
                kv.push_back({arena.data() + at, len});
                at += len;
                total += len;
            }
        }
    }
    ~layout()
    {
        // The order must equal that of the allocation. A copied layout would free the same run
        // twice.
        if (run)
            __free_pages(run, 3);
    }
    size_t nr() const { return pages ? bv.size() : kv.size(); }
    size_t seg_len(size_t k) const { return pages ? bv[k].len : kv[k].len; }
    // Where each byte of the flat stream lives.
    std::vector<unsigned char *> where;
    // Call once, after construction, as it appends. Offsets may run past the first page of a
    // segment, which works because the pages of the run are contiguous.
    void map_bytes()
    {
        for (size_t k = 0; k < nr(); k++)
            for (size_t b = 0; b < seg_len(k); b++)
                where.push_back(pages ? static_cast<unsigned char *>(page_address(bv[k].page)) + bv[k].offset + b
                                      : static_cast<unsigned char *>(kv[k].base) + b);
    }
    unsigned char *byte(size_t pos) { return where[pos]; }
    // A segment boundary, where off-by-one slips hide.
    size_t boundary(rng &r)
    {
        // k may equal the number of segments, so the end of the stream is a possible result. For
        // lengths 10, 20 and 5, k = 2 gives 30.
        size_t k = r.next((unsigned)nr() + 1), pos = 0;
        for (size_t j = 0; j < k; j++)
            pos += seg_len(j);
        return pos;
    }
    void init(iov_iter *i, unsigned dir)
    {
        if (pages)
            iov_iter_bvec(i, dir, bv.data(), bv.size(), total);
        else
            iov_iter_kvec(i, dir, kv.data(), kv.size(), total);
    }
    // The iterator's place in the flat stream, checked against its fields.
    size_t position(const iov_iter *i)
    {
        // The segment index comes from how far the iterator's pointer has moved. With lengths 10,
        // 20 and 5, a pointer at segment 1 and an offset of 7 mean position 17.
        const size_t idx = pages ? (size_t)(i->bvec - bv.data()) : (size_t)(i->kvec - kv.data());
        EXPECT_EQ(idx + i->nr_segs, nr());
        size_t pos = 0;
        for (size_t k = 0; k < idx; k++)
            pos += seg_len(k);
        if (idx < nr()) {
            // The offset may equal the segment's length, as an iterator may rest at the end of one
            // segment rather than at the start of the next.
            EXPECT_LE(i->iov_offset, seg_len(idx));
        } else {
            EXPECT_EQ(i->iov_offset, 0u);
        }
        return pos + i->iov_offset;
    }
};

struct iov_iter_model : ::testing::Test {
    pa_memory mem;
    void SetUp() override { mem.setup(16); }
};
} // namespace

TEST_F(iov_iter_model, random_walks_match_a_flat_model)
{
    rng r{20240601};
    for (int round = 0; round < 300; round++) {
        // Odd rounds use pages and even ones kernel vectors; with the direction chosen by round %
        // 3, six rounds cover each pairing.
        layout l(r, round % 2);
        l.map_bytes();
        // The extra byte keeps data() usable when all segments are empty.
        std::vector<unsigned char> model(l.total + 1); // never empty
        // Memory and model start with the same random bytes, so a later difference comes from the
        // iterator.
        for (size_t p = 0; p < l.total; p++)
            model[p] = *l.byte(p) = (unsigned char)r.next(256);
        iov_iter it;
        l.init(&it, round % 3 ? ITER_SOURCE : ITER_DEST);
        size_t pos = 0;
        iov_iter_saved_state saved;
        size_t saved_pos = 0;
        // Saved at position 0 before the walk, so a rewind has a valid state even if no save step
        // came first.
        iov_iter_save_position(&it, &saved);
        std::vector<unsigned char> buf(l.total + 64);
        for (int step = 0; step < 40; step++) {
            const size_t left = l.total - pos;
            // Reaches up to 39 bytes past the end to test clamping; buf has 64 spare bytes, so the
            // larger request still fits.
            size_t n = r.next((unsigned)left + 40);
            const size_t edge = l.boundary(r);
            // One time in three the move ends exactly on a segment boundary, or at the end of the
            // stream if the boundary lies behind.
            if (r.next(3) == 0)
                n = edge >= pos ? edge - pos : left;
            switch (r.next(6)) {
            case 0:
                iov_iter_advance(&it, n);
                pos += min(n, left);
                break;
            case 1: {
                // Never more than pos, as the iterator cannot go back past its starting point.
                size_t back = r.next((unsigned)pos + 1);
                if (r.next(2) == 0)
                    back = edge <= pos ? pos - edge : pos;
                iov_iter_revert(&it, back);
                pos -= back;
                break;
            }
            case 2: { // copy out of the iterator
                const size_t got = _copy_from_iter(buf.data(), n, &it);
                // Asking for too much gives a short count, not an error.
                ASSERT_EQ(got, min(n, left));
                ASSERT_EQ(memcmp(buf.data(), model.data() + pos, got), 0) << round << "/" << step;
                pos += got;
                break;
            }
            case 3: { // copy into it
                for (size_t k = 0; k < n; k++)
                    buf[k] = (unsigned char)r.next(256);
                const size_t put = _copy_to_iter(buf.data(), n, &it);
                ASSERT_EQ(put, min(n, left));
                // Only the bytes reported as copied enter the model, so a store beyond them shows
                // up in the comparison below.
                memcpy(model.data() + pos, buf.data(), put);
                pos += put;
                break;
            }
            case 4:
                iov_iter_save_position(&it, &saved);
                saved_pos = pos;
                break;
            default: // rewinding goes back to an earlier position
                // After a revert the saved position may lie ahead, and then the step does nothing.
                if (saved_pos <= pos) {
                    iov_iter_rewind_to_saved(&it, &saved);
                    pos = saved_pos;
                }
                break;
            }
            ASSERT_EQ(it.count, l.total - pos) << round << "/" << step;
            ASSERT_EQ(l.position(&it), pos) << round << "/" << step;
            // The whole stream is compared after each step, so a stray write is caught at the step
            // that made it.
            for (size_t p = 0; p < l.total; p++)
                ASSERT_EQ(*l.byte(p), model[p]) << round << "/" << step << " byte " << p;
        }
        if (!l.pages)
            for (size_t k = 0; k + 1 < l.kv.size(); k++) {
                // The gap after each segment was never written.
                const unsigned char *end = static_cast<unsigned char *>(l.kv[k].base) + l.kv[k].len;
                ASSERT_EQ(*end, 0xcc);
            }
    }
}

TEST_F(iov_iter_model, advance_and_revert_at_segment_edges)
{
    unsigned char a[10], b[20], c[5];
    kvec v[3] = {{a, 10}, {b, 20}, {c, 5}};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, v, 3, 35);
    iov_iter_advance(&it, 10);
    // Using up a segment exactly moves on to the next one at offset 0.
    EXPECT_EQ(it.kvec, &v[1]);
    EXPECT_EQ(it.iov_offset, 0u);
    EXPECT_EQ(it.nr_segs, 2u);
    EXPECT_EQ(it.count, 25u);
    iov_iter_advance(&it, 7);
    // From position 17 back to 5: 7 bytes in the second segment, then 5 more into the first, which
    // leaves 35 - 5 = 30.
    iov_iter_revert(&it, 12);
    EXPECT_EQ(it.kvec, &v[0]);
    EXPECT_EQ(it.nr_segs, 3u);
    EXPECT_EQ(it.iov_offset, 5u);
    EXPECT_EQ(it.count, 30u);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 5u);
    seam_log_clear();
    iov_iter_revert(&it, IO_MAX_COUNT + 1);
    EXPECT_EQ(it.count, 30u) << "an impossible revert changes nothing";
    EXPECT_NE(std::string(seam_log()).find("WARNING"), std::string::npos);
    // Only 30 bytes remain, so the advance stops there with no segments left.
    iov_iter_advance(&it, 100);
    EXPECT_EQ(it.count, 0u);
    EXPECT_EQ(it.nr_segs, 0u);
}

TEST_F(iov_iter_model, queries)
{
    // Two bytes from 0xfff touch two pages. The queries work on the numbers alone, so the
    // addresses need not exist.
    iovec one = {reinterpret_cast<void *>(0xfff), 2};
    iov_iter it;
    iov_iter_init(&it, ITER_DEST, &one, 1, 2);
    EXPECT_EQ(iov_iter_npages(&it, 16), 2);
    EXPECT_EQ(iov_iter_npages(&it, 1), 1);
    EXPECT_EQ(iov_iter_alignment(&it), 0xfffu | 2u);
    EXPECT_EQ(iov_iter_gap_alignment(&it), 0u) << "one segment covering the whole count";
    iovec two[3] = {{reinterpret_cast<void *>(0x1000), 0x200}, {reinterpret_cast<void *>(0x3000), 0}, {reinterpret_cast<void *>(0x5100), 0x100}};
    iov_iter_init(&it, ITER_DEST, two, 3, 0x300);
    // The result is 0x5300. It lacks bit 0x2000, so the address 0x3000 of the empty segment had no
    // part in it.
    EXPECT_EQ(iov_iter_gap_alignment(&it), 0x300u | 0x5100u);
    EXPECT_EQ(iov_iter_npages(&it, 16), 2);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 0x200u);
    iov_iter_discard(&it, ITER_DEST, 50);
    EXPECT_EQ(iov_iter_npages(&it, 16), 0);
    seam_log_clear();
    // A discard iterator has no segments whose gaps could be measured, so the query warns and
    // returns all ones.
    EXPECT_EQ(iov_iter_gap_alignment(&it), ~0ul);
    EXPECT_NE(std::string(seam_log()).find("WARNING"), std::string::npos);
    page *p = alloc_pages(GFP_KERNEL, 1);
    bvec bv[2] = {{p, 6000, 100}, {p, 10, 3}};
    iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 6010);
    // 6000 bytes from offset 100 split into 3996 and 2004, and the last vector adds one piece. The
    // first page counts twice because two pieces lie in it.
    EXPECT_EQ(iov_iter_npages(&it, 16), 3) << "page pieces count one each";
    EXPECT_EQ(iov_iter_alignment(&it), 100u | (4096u - 100u) | (6000u - 3996u) | 3u | 10u);
    __free_pages(p, 1);
}

TEST_F(iov_iter_model, dup_and_rewind_by_kind)
{
    unsigned char a[8], b[8];
    kvec v[2] = {{a, 8}, {b, 8}};
    iov_iter it, copy;
    iov_iter_kvec(&it, ITER_SOURCE, v, 2, 16);
    iov_iter_advance(&it, 9);
    // The duplicate holds its own array of the remaining segments only: at position 9 that is just
    // b, with 7 bytes left. The caller frees the returned array.
    const void *segs = dup_iter(&copy, &it, GFP_KERNEL);
    ASSERT_NE(segs, nullptr);
    EXPECT_NE(segs, static_cast<const void *>(&v[1]));
    EXPECT_EQ(copy.kvec[0].base, static_cast<void *>(b));
    EXPECT_EQ(copy.count, 7u);
    kfree(segs);

    iov_iter_saved_state st;
    iov_iter_kvec(&it, ITER_SOURCE, v, 2, 16);
    iov_iter_save_position(&it, &st);
    iov_iter_advance(&it, 12);
    iov_iter_rewind_to_saved(&it, &st); // kernel vectors: restored after a once-only warning
    EXPECT_EQ(it.kvec, &v[0]);
    EXPECT_EQ(it.count, 16u);
    EXPECT_EQ(it.nr_segs, 2u);

    iov_iter d;
    iov_iter_discard(&d, ITER_DEST, 10);
    // There is no array to duplicate, so null is not a failure here: the copy is still filled in.
    EXPECT_EQ(dup_iter(&copy, &d, GFP_KERNEL), nullptr);
    EXPECT_EQ(copy.count, 10u);
    iov_iter_save_position(&d, &st);
    d.count = 3;
    iov_iter_rewind_to_saved(&d, &st);
    EXPECT_EQ(d.count, 3u) << "a discard iterator is left unchanged";
}

TEST(iov_iter_import, vector_arrays)
{
    // On entry iovp names the caller's array of eight. On return it is null if nothing has to be
    // freed, otherwise it is an allocated array that the caller must free.
    iovec fast[8], *iovp = fast;
    iov_iter it;
    // None: an empty iterator, nothing to free.
    EXPECT_EQ(import_iovec(ITER_DEST, nullptr, 0, 8, &iovp, &it), 0);
    EXPECT_EQ(iovp, nullptr);
    EXPECT_EQ(it.count, 0u);
    // Too many.
    iovp = fast;
    EXPECT_EQ(import_iovec(ITER_DEST, nullptr, IOV_MAX_SEGS + 1, 8, &iovp, &it), -EINVAL);
    EXPECT_EQ(iovp, nullptr);
    // The total is held to the largest request; later vectors give 0.
    iovec user[3] = {{reinterpret_cast<void *>(0x1000), IO_MAX_COUNT},
                     {reinterpret_cast<void *>(0x1000), IO_MAX_COUNT},
                     {reinterpret_cast<void *>(0x2000), 5}};
    iovp = fast;
    EXPECT_EQ(import_iovec(ITER_DEST, user, 3, 8, &iovp, &it), (ssize_t)IO_MAX_COUNT);
    EXPECT_EQ(iovp, nullptr);
    EXPECT_EQ(it.iov, fast);
    // The first vector used up the whole allowance, so the later ones are cut to zero but stay in
    // the array.
    EXPECT_EQ(fast[1].len, 0u);
    EXPECT_EQ(fast[2].len, 0u);
    EXPECT_EQ(it.count, IO_MAX_COUNT);
    // A negative length fails before any range check.
    iovec neg[2] = {{reinterpret_cast<void *>(USER_SPACE_END + 0ul), 1}, {nullptr, (size_t)1 << (sizeof(size_t) * 8 - 1)}};
    iovp = fast;
    EXPECT_EQ(import_iovec(ITER_DEST, neg, 2, 8, &iovp, &it), -EINVAL);
    EXPECT_EQ(iovp, nullptr);
    // A vector outside user memory, from an allocated array.
    std::vector<iovec> many(20, iovec{reinterpret_cast<void *>(0x4000), 16});
    // The last vector begins 8 bytes below the end of user memory and is 16 long. Twenty vectors
    // do not fit in fast, so an allocated array has to be released on this error.
    many[19].base = reinterpret_cast<void *>(USER_SPACE_END - 8);
    const long live = seam_live_objects();
    iovp = fast;
    EXPECT_EQ(import_iovec(ITER_SOURCE, many.data(), 20, 8, &iovp, &it), -EFAULT);
    EXPECT_EQ(iovp, nullptr);
    EXPECT_EQ(seam_live_objects(), live) << "nothing stays allocated";
    many[19].base = reinterpret_cast<void *>(0x4000);
    iovp = fast;
    // With the address put right the import succeeds with 320 bytes, and the array now belongs to
    // the caller.
    EXPECT_EQ(import_iovec_common(ITER_SOURCE, many.data(), 20, 8, &iovp, &it, true), 20 * 16);
    ASSERT_NE(iovp, nullptr);
    EXPECT_NE(iovp, fast);
    EXPECT_EQ(it.iov, iovp);
    EXPECT_EQ(iov_iter_rw(&it), ITER_SOURCE);
    kfree(iovp);
    // The array has to be allocated for 20 vectors, so the forced failure must come back as
    // -ENOMEM with a null pointer.
    seam_fail_allocations_after(0);
    iovp = fast;
    EXPECT_EQ(import_iovec(ITER_SOURCE, many.data(), 20, 8, &iovp, &it), -ENOMEM);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(iovp, nullptr);
}

TEST(iov_iter_import, an_unreadable_array_and_a_single_range)
{
    user_fault_area a;
    // The one vector ends right at the faulting edge: a count of 1 is readable, while a count of 2
    // reads into the fault.
    iovec *uvec = reinterpret_cast<iovec *>(a.edge()) - 1;
    *uvec = {reinterpret_cast<void *>(0x1000), 4};
    iovec fast[4], *iovp = fast;
    iov_iter it;
    EXPECT_EQ(import_iovec(ITER_DEST, uvec, 2, 4, &iovp, &it), -EFAULT);
    EXPECT_EQ(iovp, nullptr);
    iovp = fast;
    EXPECT_EQ(import_iovec_common(ITER_DEST, uvec, 2, 4, &iovp, &it, true), -EFAULT);
    iovp = fast;
    EXPECT_EQ(import_iovec(ITER_DEST, uvec, 1, 4, &iovp, &it), 4);

    iovec one;
    // The length is cut to the largest request before the range check; uncut, it would wrap past
    // the end of the address space.
    EXPECT_EQ(import_single_range(ITER_DEST, reinterpret_cast<void *>(0x1000), ~(size_t)0, &one, &it), 0);
    EXPECT_EQ(one.len, IO_MAX_COUNT);
    EXPECT_EQ(it.count, IO_MAX_COUNT);
    EXPECT_EQ(import_single_range(ITER_DEST, reinterpret_cast<void *>(USER_SPACE_END), 1, &one, &it), -EFAULT);
    // Two bytes fit below the limit and the third does not.
    EXPECT_EQ(import_single_range(ITER_DEST, reinterpret_cast<void *>(USER_SPACE_END - 2), 3, &one, &it), -EFAULT);
}

// One vector takes its own path: every answer, the count, the clamp and
// the iterator as the general import (the entry-by-entry one, and the
// allocated array) makes them.
TEST(iov_iter_import, one_vector_as_the_general_import)
{
    user_fault_area a;
    // From base 0x1000 this length ends exactly at USER_SPACE_END. The next value has only the top
    // bit set, which is negative when read as a signed size.
    const size_t huge = USER_SPACE_END - 0x1000ul;
    const size_t neg = (size_t)1 << (sizeof(size_t) * 8 - 1);
    const struct row {
        unsigned long base;
        size_t len;
        bool unreadable; // the vector itself crosses into the faulting page
    } rows[] = {
        {0x1000, 1, false},
        {0x1000, 0, false},
        {0x1000, IO_MAX_COUNT + 0x800, false}, // held to the largest request
        {0x1000, huge, false},                 // ends at the limit
        {0x1000, huge + 1, false},             // one past the limit
        {USER_SPACE_END, 0, false},            // at the limit, empty
        {USER_SPACE_END - 2, 3, false},
        {0x1000, neg, false},                  // negative length
        {USER_SPACE_END, neg, false},          // negative length before the range
        {0x1000, 4, true},
    };
    for (const row &r : rows) {
        iovec *uvec = reinterpret_cast<iovec *>(a.edge()) - (r.unreadable ? 0 : 1);
        // The vector straddles the edge: its first half can be read, its second half faults. The
        // row's base and length are not used then.
        if (r.unreadable)
            uvec = reinterpret_cast<iovec *>(a.edge() - sizeof(iovec) / 2);
        else
            *uvec = {reinterpret_cast<void *>(r.base), r.len};
        iovec fast[4], *iovp = fast;
        iov_iter it = {};
        const ssize_t got = import_iovec(ITER_SOURCE, uvec, 1, 4, &iovp, &it);
        EXPECT_EQ(iovp, nullptr) << r.base << " " << r.len;
        iovec gfast[4], *giovp = gfast;
        iov_iter git = {};
        EXPECT_EQ(import_iovec_common(ITER_SOURCE, uvec, 1, 4, &giovp, &git, true), got) << r.base << " " << r.len;
        // With no array from the caller and room for 0 vectors, even a single one needs an
        // allocation, so success must return a pointer to free.
        iovec *kiovp = nullptr;
        iov_iter kit = {};
        EXPECT_EQ(import_iovec(ITER_SOURCE, uvec, 1, 0, &kiovp, &kit), got) << r.base << " " << r.len;
        // A failed import leaves no array and no iterator to compare.
        if (got < 0) {
            EXPECT_EQ(kiovp, nullptr);
            continue;
        }
        ASSERT_NE(kiovp, nullptr);
        EXPECT_EQ(it.iov, fast);
        // Equal results are not enough: type, count and the clamped vector must agree too, so that
        // callers cannot tell which path ran.
        EXPECT_EQ(it.type, git.type);
        EXPECT_EQ(it.count, git.count);
        EXPECT_EQ(it.nr_segs, 1u);
        EXPECT_EQ(it.iov_offset, 0u);
        EXPECT_EQ(fast[0].base, gfast[0].base);
        EXPECT_EQ(fast[0].len, gfast[0].len);
        EXPECT_EQ(fast[0].len, kiovp[0].len);
        EXPECT_EQ((size_t)got, fast[0].len);
        kfree(kiovp);
    }
}
