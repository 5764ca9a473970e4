// The scatterlist cursor: fast-forwarding, copies across pages and entries,
// and the flush of pages written.
#include "crypto_pages.h"
#include <morvu/crypto/scatterwalk.h>

namespace {

// Checks the cursor functions against small lists whose entries are given as {offset, length}.
// Fast-forwarding is judged by the entry it returns, copies by comparing the list's bytes with a
// flat buffer in both directions, and flushing by page flags set before a copy and looked at after
// it.
class CryptoScatterwalk : public CryptoPages {};

TEST_F(CryptoScatterwalk, fast_forward_lands_on_entries_or_splits_one)
{
    sg_buf buf({{0, 100}, {200, 50}, {10, 30}});
    sg_entry tmp[2];
    EXPECT_EQ(scatterwalk_ffwd(tmp, buf.sg(), 0), buf.sg());
    // 150 = 100 + 50 is exactly where the third entry starts, so that entry itself is returned and
    // tmp is not needed.
    EXPECT_EQ(scatterwalk_ffwd(tmp, buf.sg(), 150), &buf.ents[2]);
    EXPECT_EQ(scatterwalk_ffwd(tmp, buf.sg(), 100), &buf.ents[1]);
    // 20 bytes into the second entry: tmp[0] describes the rest of it, offset 200 + 20 and length
    // 50 - 20, and the list continues with the third entry.
    sg_entry *s = scatterwalk_ffwd(tmp, buf.sg(), 120);
    EXPECT_EQ(s, tmp);
    EXPECT_EQ(tmp[0].offset, 220u);
    EXPECT_EQ(tmp[0].length, 30u);
    EXPECT_EQ(sg_next(tmp), &buf.ents[2]);
    s = scatterwalk_ffwd(tmp, buf.sg(), 170);
    EXPECT_EQ(s->length, 10u);
    EXPECT_EQ(sg_next(s), nullptr); // the last entry: the copy ends there
    EXPECT_EQ(buf.ents[2].length, 30u); // the list itself is not changed
}

TEST_F(CryptoScatterwalk, copies_cross_pages_and_entries)
{
    // The first entry has 6 bytes before the page break at 4096 and 14 after it; the second
    // crosses a break after 4096 bytes.
    sg_buf buf({{4090, 20}, {0, 5000}, {300, 7}});
    std::vector<u8> data(5027), got(5027);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 13 + 1);
    // 19 is the last byte of the first entry, 20 the first of the second, and 5020 the first of
    // the third.
    for (unsigned int start : {0u, 3u, 19u, 20u, 4100u, 5020u}) {
        unsigned int n = 5027 - start;
        scatterwalk_map_and_copy(data.data() + start, buf.sg(), start, n, SCATTERWALK_TO_SG);
        std::vector<u8> all = buf.read();
        EXPECT_EQ(memcmp(all.data() + start, data.data() + start, n), 0) << start;
        memset(got.data(), 0, got.size());
        scatterwalk_map_and_copy(got.data(), buf.sg(), start, n, SCATTERWALK_FROM_SG);
        EXPECT_EQ(memcmp(got.data(), data.data() + start, n), 0) << start;
    }
    // Short copies: inside one page of an entry, across its page break, at
    // and across entry boundaries, at the very end.
    const struct {
        // {0, 6} stops exactly at the page break and {0, 7} goes one byte over it. 4116 = 20 +
        // 4096 is the break inside the second entry.
        unsigned int start, n;
    } shorts[] = {{0, 6}, {0, 7}, {5, 2}, {19, 2}, {20, 10}, {26, 7}, {4116, 8}, {5020, 7}, {5026, 1}};
    for (const auto &c : shorts) {
        std::vector<u8> pattern(c.n);
        for (unsigned int i = 0; i < c.n; i++)
            pattern[i] = (u8)(c.start + 7 * i + 5);
        std::vector<u8> want = buf.read();
        memcpy(want.data() + c.start, pattern.data(), c.n);
        scatterwalk_map_and_copy(pattern.data(), buf.sg(), c.start, c.n, SCATTERWALK_TO_SG);
        EXPECT_EQ(buf.read(), want) << c.start << "+" << c.n;
        // The extra byte catches a read that writes past its length.
        std::vector<u8> back(c.n + 1, 0xee);
        scatterwalk_map_and_copy(back.data(), buf.sg(), c.start, c.n, SCATTERWALK_FROM_SG);
        EXPECT_EQ(memcmp(back.data(), pattern.data(), c.n), 0) << c.start << "+" << c.n;
        EXPECT_EQ(back[c.n], 0xee);
    }
    std::vector<u8> before = buf.read();
    scatterwalk_map_and_copy(got.data(), buf.sg(), 10, 0, SCATTERWALK_TO_SG);
    EXPECT_EQ(buf.read(), before);
}

TEST_F(CryptoScatterwalk, written_pages_are_flushed_unless_slab_pages)
{
    // 96 bytes lie in the first page and 104 in the second.
    sg_buf buf({{4000, 200}});
    page *first = buf.blocks[0], *second = first + 1;
    u8 data[200] = {};
    for (bool slab : {false, true}) {
        for (page *p : {first, second}) {
            // A flush shows as this flag being cleared, so it has to be set before each copy.
            SetPageFlag(p, PG_arch_1);
            if (slab)
                SetPageFlag(p, PG_slab);
        }
        scatterwalk_map_and_copy(data, buf.sg(), 0, 200, SCATTERWALK_TO_SG);
        EXPECT_EQ(PageFlag(first, PG_arch_1), slab);
        EXPECT_EQ(PageFlag(second, PG_arch_1), slab);
        for (page *p : {first, second})
            ClearPageFlag(p, PG_slab);
    }
    // A short write flushes the one page it lands in.
    for (page *p : {first, second})
        SetPageFlag(p, PG_arch_1);
    // Byte 100 of the list is past the 96 in the first page, so only the second is touched.
    scatterwalk_map_and_copy(data, buf.sg(), 100, 10, SCATTERWALK_TO_SG);
    EXPECT_TRUE(PageFlag(first, PG_arch_1));
    EXPECT_FALSE(PageFlag(second, PG_arch_1));
    scatterwalk_map_and_copy(data, buf.sg(), 0, 10, SCATTERWALK_TO_SG);
    EXPECT_FALSE(PageFlag(first, PG_arch_1));
    // Reading flushes nothing.
    SetPageFlag(first, PG_arch_1);
    scatterwalk_map_and_copy(data, buf.sg(), 0, 200, SCATTERWALK_FROM_SG);
    EXPECT_TRUE(PageFlag(first, PG_arch_1));
    ClearPageFlag(first, PG_arch_1);
    ClearPageFlag(second, PG_arch_1);
}

} // namespace
