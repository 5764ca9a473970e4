// The memory groups' statistics: per-CPU deltas folded into the group and
// its ancestors past 32 pages (32 pages of bytes for the byte items), the
// events likewise, the fold at free, and the memory.stat text.
#include <gtest/gtest.h>
#undef EDEADLOCK
#include <morvu/err.h>
#include <morvu/memcontrol.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// root_memcg -> parent -> child. The tests add to the child and read the parent to see what was
// passed up. The child is taken down first, since its parent must outlive it.
struct two_groups {
    mem_cgroup *parent = nullptr, *child = nullptr;
    two_groups()
    {
        parent = memcg_css_alloc(&root_memcg);
        EXPECT_FALSE(IS_ERR(parent));
        child = memcg_css_alloc(parent);
        EXPECT_FALSE(IS_ERR(child));
        EXPECT_EQ(memcg_css_online(parent), 0);
        EXPECT_EQ(memcg_css_online(child), 0);
    }
    ~two_groups()
    {
        for (mem_cgroup *m : {child, parent}) {
            memcg_css_offline(m);
            memcg_css_free(m);
        }
    }
};

TEST(memcg_stat, page_items_fold_past_32_into_every_ancestor)
{
    two_groups g;
    // The root's total outlives this test and may not start at zero, so the checks use the
    // difference.
    const long root_before = memcg_page_state(&root_memcg, NR_FILE_PAGES);
    // The delta reaches 32 but does not pass it, so no total moves. The next page makes it 33, and
    // the whole delta is folded, not just the excess.
    for (int i = 0; i < 32; i++)
        memcg_stat_add(g.child, NR_FILE_PAGES, 1);
    EXPECT_EQ(memcg_page_state(g.child, NR_FILE_PAGES), 0) << "32 pages stay in the delta";
    EXPECT_EQ(memcg_page_state(g.parent, NR_FILE_PAGES), 0);
    EXPECT_EQ(memcg_page_state_local(g.child, NR_FILE_PAGES), 0);
    memcg_stat_add(g.child, NR_FILE_PAGES, 1);
    EXPECT_EQ(memcg_page_state(g.child, NR_FILE_PAGES), 33);
    EXPECT_EQ(memcg_page_state(g.parent, NR_FILE_PAGES), 33);
    EXPECT_EQ(memcg_page_state(&root_memcg, NR_FILE_PAGES), root_before + 33);
    // The local value is the group's own share: 33 in the child, nothing in the parent, whose
    // total of 33 came from below.
    EXPECT_EQ(memcg_page_state_local(g.child, NR_FILE_PAGES), 33);
    EXPECT_EQ(memcg_page_state_local(g.parent, NR_FILE_PAGES), 0) << "the parent's own value";

    // A decrease folds as soon as its size passes the threshold.
    memcg_stat_add(g.child, NR_FILE_PAGES, 20);
    // The 20 were still in the delta, so it becomes 20 - 60 = -40. Its size is above 32, and the
    // totals go to 33 - 40 = -7.
    memcg_stat_add(g.child, NR_FILE_PAGES, -60);
    EXPECT_EQ(memcg_page_state(g.child, NR_FILE_PAGES), 33 - 40);
    EXPECT_EQ(memcg_page_state(g.parent, NR_FILE_PAGES), 33 - 40);
    // These 7 pages stay in the delta, so the total keeps reading -7 until the explicit fold
    // brings it to 0.
    memcg_stat_add(g.child, NR_FILE_PAGES, 7);
    EXPECT_EQ(memcg_page_state(g.child, NR_FILE_PAGES), -7) << "no clamping of totals";
    memcg_stat_fold(g.child);
    EXPECT_EQ(memcg_page_state(g.child, NR_FILE_PAGES), 0);
    EXPECT_EQ(memcg_page_state(&root_memcg, NR_FILE_PAGES), root_before);
}

TEST(memcg_stat, byte_items_fold_past_32_pages_of_bytes)
{
    two_groups g;
    // Exactly 131072 bytes: at the threshold, not past it. The 8 bytes added next push the delta
    // over.
    memcg_stat_add(g.child, NR_SLAB_UNRECLAIMABLE_B, 32 * 4096);
    EXPECT_EQ(memcg_page_state(g.child, NR_SLAB_UNRECLAIMABLE_B), 0);
    memcg_stat_add(g.child, NR_SLAB_UNRECLAIMABLE_B, 8);
    EXPECT_EQ(memcg_page_state(g.parent, NR_SLAB_UNRECLAIMABLE_B), 32 * 4096 + 8);
    // The delta is -131072, again just at the threshold. The explicit fold then leaves 131080 -
    // 131072 = 8 in the parent.
    memcg_stat_add(g.child, NR_SLAB_UNRECLAIMABLE_B, -(32 * 4096));
    EXPECT_EQ(memcg_page_state(g.parent, NR_SLAB_UNRECLAIMABLE_B), 32 * 4096 + 8) << "a decrease batches too";
    memcg_stat_fold(g.child);
    EXPECT_EQ(memcg_page_state(g.parent, NR_SLAB_UNRECLAIMABLE_B), 8);
    // One byte past the threshold in size: 8 - 131081 = -131073.
    memcg_stat_add(g.child, NR_SLAB_UNRECLAIMABLE_B, -(32 * 4096 + 9));
    EXPECT_EQ(memcg_page_state(g.parent, NR_SLAB_UNRECLAIMABLE_B), -(32 * 4096 + 1)) << "past the threshold it folds";
    memcg_stat_add(g.child, NR_SLAB_UNRECLAIMABLE_B, 32 * 4096 + 1);
    EXPECT_EQ(memcg_page_state(g.parent, NR_SLAB_UNRECLAIMABLE_B), 0);
    // The delta was already empty, so this fold must change nothing; a leftover would show in the
    // parent here.
    memcg_stat_fold(g.child);
    EXPECT_EQ(memcg_page_state(g.parent, NR_SLAB_UNRECLAIMABLE_B), 0);
}

TEST(memcg_stat, node_totals_and_events_batch_the_same_way)
{
    two_groups g;
    // One call feeds two totals, the node's and the group's, and both must have folded at the 33rd
    // page.
    for (int i = 0; i < 33; i++)
        memcg_lruvec_stat_add(g.child, NR_DIRTY, 1);
    EXPECT_EQ(memcg_node_page_state(g.child, NR_DIRTY), 33);
    EXPECT_EQ(memcg_node_page_state(g.parent, NR_DIRTY), 33);
    EXPECT_EQ(memcg_page_state(g.parent, NR_DIRTY), 33) << "the group statistic moves with it";

    memcg_events_count(g.child, PGFAULT, 32);
    EXPECT_EQ(memcg_events(g.parent, PGFAULT), 0u);
    memcg_events_count(g.child, PGFAULT, 1);
    EXPECT_EQ(memcg_events(g.child, PGFAULT), 33u);
    EXPECT_EQ(memcg_events(g.parent, PGFAULT), 33u);
    // Two events are far below the threshold, so they reach the parent through the explicit fold.
    memcg_events_count(g.child, PGMAJFAULT, 2);
    memcg_stat_fold(g.child);
    EXPECT_EQ(memcg_events(g.parent, PGMAJFAULT), 2u);
    // Takes the pages back in the same batch size: the 33rd decrease passes the threshold, so
    // nothing is left pending.
    for (int i = 0; i < 33; i++)
        memcg_lruvec_stat_add(g.child, NR_DIRTY, -1);
    EXPECT_EQ(memcg_node_page_state(g.child, NR_DIRTY), 0);
}

// The value of "name " in text, -1 when the line is missing.
long long line_value(const char *text, const char *name)
{
    // The newline in front keeps a name from matching the end of a longer one, and the space
    // behind keeps "slab" from matching "slab_reclaimable". The first line of the text has no
    // newline before it and is compared without one.
    char key[48];
    snprintf(key, sizeof(key), "\n%s ", name);
    const char *p = !strncmp(text, key + 1, strlen(key + 1)) ? text - 1 : strstr(text, key);
    return p ? strtoll(p + strlen(key), nullptr, 10) : -1;
}

TEST(memcg_stat, stat_text_scales_items_and_sums_slab_and_reclaim_events)
{
    two_groups g;
    // Deltas are in each item's own unit: pages for most, kilobytes for the kernel stack, bytes
    // for the two slab items. The text must give bytes for all of them, so 40 anon pages become
    // 163840, 16 KB of stack become 16384, and the slab values stay as they are.
    const struct {
        int item;
        long delta;
    } adds[] = {
        {NR_ANON_MAPPED, 40},     {NR_FILE_PAGES, 50},       {NR_KERNEL_STACK_KB, 16},
        {NR_DIRTY, 35},           {NR_WRITEBACK, 34},        {NR_SHMEM, 36},
        {MEMCG_SOCK, 33},         {NR_SLAB_RECLAIMABLE_B, 200000}, {NR_SLAB_UNRECLAIMABLE_B, 300000},
    };
    for (const auto &a : adds)
        memcg_stat_add(g.child, a.item, a.delta);
    memcg_events_count(g.child, PGSCAN_KSWAPD, 40);
    memcg_events_count(g.child, PGSCAN_DIRECT, 50);
    memcg_events_count(g.child, PGSTEAL_DIRECT, 3);
    // Some amounts, such as 16 for the stack and 3 steal events, are below the threshold and would
    // be missing from the text without this fold.
    memcg_stat_fold(g.child);

    static char text[4096];
    // Formatted for the parent, although all was added to the child: the text shows totals of the
    // subtree.
    const size_t len = memcg_stat_format(g.parent, text, sizeof(text));
    EXPECT_EQ(len, strlen(text));
    const char *head = "anon 163840\nfile 204800\nkernel_stack 16384\npercpu 0\nsock 135168\nshmem 147456\n";
    EXPECT_EQ(strncmp(text, head, strlen(head)), 0) << text;
    EXPECT_EQ(line_value(text, "file_dirty"), 35 * 4096);
    EXPECT_EQ(line_value(text, "file_writeback"), 34 * 4096);
    EXPECT_EQ(line_value(text, "slab_reclaimable"), 200000);
    // The sum of both slab items, 200000 + 300000.
    EXPECT_EQ(line_value(text, "slab"), 500000);
    EXPECT_NE(strstr(text, "slab_unreclaimable 300000\nslab 500000\nworkingset_refault_anon 0\n"), nullptr)
        << "slab follows slab_unreclaimable";
    // Background and direct scanning are added up: 40 + 50.
    EXPECT_EQ(line_value(text, "pgscan"), 90);
    EXPECT_EQ(line_value(text, "pgsteal"), 3);
    EXPECT_EQ(line_value(text, "pgfault"), 0);
    const char *tail = "pgactivate 0\npgdeactivate 0\npglazyfree 0\npglazyfreed 0\n";
    EXPECT_EQ(strcmp(text + len - strlen(tail), tail), 0) << "the events end the text";

    // Takes the amounts out again and folds, so that the root's totals return to what they were.
    for (const auto &a : adds)
        memcg_stat_add(g.child, a.item, -a.delta);
    memcg_stat_fold(g.child);
}

} // namespace
