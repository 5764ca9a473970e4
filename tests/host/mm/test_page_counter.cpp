// Hierarchical page counters: all-or-nothing charges up the chain, the
// limit test, protection handed to the parent, the size parser and the
// protection share with sizes past 32-bit products.
#include <gtest/gtest.h>
#undef EDEADLOCK
#include <morvu/errno.h>
#include <morvu/page_counter.h>

namespace {

struct counter_chain : ::testing::Test {
    page_counter top, mid, leaf;
    void SetUp() override
    {
        page_counter_init(&top, nullptr);
        page_counter_init(&mid, &top);
        page_counter_init(&leaf, &mid);
    }
};

TEST_F(counter_chain, refusal_high_up_leaves_every_level_unchanged_and_names_the_refuser)
{
    page_counter_add_pages(&leaf, 10);
    top.max = 12;
    page_counter *fail = nullptr;
    EXPECT_FALSE(page_counter_try_add_pages(&leaf, 3, &fail));
    EXPECT_EQ(fail, &top);
    EXPECT_EQ(page_counter_read(&leaf), 10u);
    EXPECT_EQ(page_counter_read(&mid), 10u);
    EXPECT_EQ(page_counter_read(&top), 10u);
    EXPECT_EQ(top.failcnt, 1u);
    EXPECT_EQ(mid.failcnt, 0u);
    EXPECT_EQ(leaf.failcnt, 0u);
    // Reaching the limit exactly is allowed; the watermark follows.
    EXPECT_TRUE(page_counter_try_add_pages(&leaf, 2, &fail));
    EXPECT_EQ(page_counter_read(&top), 12u);
    EXPECT_EQ(top.max_usage, 12u);
    page_counter_sub_pages(&leaf, 12);
    EXPECT_EQ(page_counter_read(&top), 0u);
    EXPECT_EQ(top.max_usage, 12u);
}

TEST_F(counter_chain, limit_at_usage_holds_and_one_below_is_busy)
{
    page_counter_add_pages(&mid, 40);
    EXPECT_EQ(page_counter_set_limit(&mid, 40), 0);
    EXPECT_EQ(mid.max, 40u);
    EXPECT_EQ(page_counter_set_limit(&mid, 39), -EBUSY);
    EXPECT_EQ(mid.max, 40u);
}

TEST_F(counter_chain, protection_reaches_the_parent_and_leaves_it_when_lowered)
{
    // No setting and nothing protected: the parent's sum is never touched.
    atomic_set(&mid.children_min_protected, 7);
    page_counter_add_pages(&leaf, 50);
    EXPECT_EQ(atomic_read(&mid.children_min_protected), 7);
    atomic_set(&mid.children_min_protected, 0);

    page_counter_store_min(&leaf, 100);
    EXPECT_EQ(atomic_read(&leaf.min_protected), 50);
    EXPECT_EQ(atomic_read(&mid.children_min_protected), 50);
    page_counter_store_low(&leaf, 20);
    EXPECT_EQ(atomic_read(&mid.children_low_protected), 20);
    page_counter_store_min(&leaf, 0);
    EXPECT_EQ(atomic_read(&mid.children_min_protected), 0);
    EXPECT_EQ(atomic_read(&leaf.min_protected), 0);
}

TEST(page_counter_parse, keyword_suffixes_truncation_and_saturation)
{
    struct {
        const char *text;
        int ret;
        unsigned long pages;
    } cases[] = {
        {"max", 0, PAGE_COUNTER_MAX}, {"4k", 0, 1},      {"4095", 0, 0},           {"8M", 0, 2048},
        {"0x2000", 0, 2},             {"1G ", -EINVAL, 0}, {"100E", 0, PAGE_COUNTER_MAX}, {"abc", -EINVAL, 0},
        {"", -EINVAL, 0},             {"-1", -EINVAL, 0},
    };
    for (const auto &c : cases) {
        unsigned long pages = 12345;
        const int ret = page_counter_parse_limit(c.text, "max", &pages);
        EXPECT_EQ(ret, c.ret) << c.text;
        if (!ret) {
            EXPECT_EQ(pages, c.pages) << c.text;
        }
    }
    unsigned long pages = 0;
    EXPECT_EQ(page_counter_parse_limit("-1", "-1", &pages), 0);
    EXPECT_EQ(pages, PAGE_COUNTER_MAX);
}

TEST(page_counter_share, overcommitted_recursive_and_wide_products)
{
    // Two children of min 100 under a parent of effective 100 share it.
    EXPECT_EQ(protection_share(100, 200, 100, 100, 200, false), 50u);
    // The parent's unclaimed protection goes to unprotected usage.
    EXPECT_EQ(protection_share(100, 200, 0, 100, 0, true), 50u);
    EXPECT_EQ(protection_share(100, 200, 0, 100, 0, false), 0u);
    // 512 MB of usage: 131072 pages, products past 2^32.
    const unsigned long big = 131072;
    EXPECT_EQ(protection_share(big, 2 * big, big, big, 2 * big, false), big / 2);
    EXPECT_EQ(protection_share(big, 2 * big, 0, big, 0, true), big / 2);
}

} // namespace
