// Shrinker passes: the pressure arithmetic, deferral, stop results, the
// cgroup loop's bit handling, registration and drop_caches.
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#undef EDEADLOCK // the kernel's value follows
#include <morvu/memcontrol.h>
#include <morvu/mmzone.h>
#include <morvu/radix-tree.h>
#include <morvu/shrinker.h>

namespace {

// A cache of 'objects' items whose scan frees what it is asked to.
struct fake_cache {
    shrinker s{};
    unsigned long objects = 0;
    std::vector<unsigned long> scans; // nr_to_scan of each call
    unsigned long scan_result = 0;    // 0: free nr_to_scan
    bool report_empty = false;
    int empty_reports_left = 0;       // count reports empty this many more times

    static fake_cache *of(shrinker *s) { return reinterpret_cast<fake_cache *>(s); }
    static unsigned long count(shrinker *s, shrink_control *)
    {
        fake_cache *c = of(s);
        if (c->report_empty || c->empty_reports_left > 0) {
            c->empty_reports_left--;
            return shrinker_count_empty;
        }
        return c->objects;
    }
    static unsigned long scan(shrinker *s, shrink_control *sc)
    {
        fake_cache *c = of(s);
        c->scans.push_back(sc->nr_to_scan);
        if (c->scan_result)
            return c->scan_result;
        unsigned long n = sc->nr_to_scan < c->objects ? sc->nr_to_scan : c->objects;
        c->objects -= n;
        return n;
    }
    fake_cache(unsigned long n, int seeks, unsigned flags = 0) : objects(n)
    {
        s.count_objects = count;
        s.scan_objects = scan;
        s.seeks = seeks;
        s.flags = flags;
    }
};
static_assert(offsetof(fake_cache, s) == 0);

struct shrinker_fixture : ::testing::Test {
    void SetUp() override
    {
        if (!radix_tree_node_cachep)
            radix_tree_cache_init();
        seam_log_clear();
        memset(vm_event_states, 0, sizeof(vm_event_states));
    }
};

TEST_F(shrinker_fixture, pass_follows_pressure_and_defers_the_rest)
{
    struct row {
        unsigned long objects;
        int priority;
        size_t calls;
        unsigned long last_scan;
        int deferred;
    } rows[] = {
        { 1000, 12, 0, 0, 0 },   // delta 0: nothing scanned or deferred
        { 1000, 0, 15, 128, 80 }, // 2000 asked, 15 x 128 scanned, 80 left over
        { 50, 0, 1, 100, 0 },     // below one batch but not below the cache: one call
    };
    for (const row &r : rows) {
        fake_cache c(r.objects, 2);
        c.scan_result = 128; // every call reports a full batch freed
        ASSERT_EQ(shrinker_prepare(&c.s), 0);
        shrink_control sc = { GFP_KERNEL, 0, 0, 0, nullptr };
        shrinker_run(&sc, &c.s, r.priority);
        EXPECT_EQ(c.scans.size(), r.calls) << r.objects << "@" << r.priority;
        if (r.calls) {
            EXPECT_EQ(c.scans.back(), r.last_scan);
        }
        EXPECT_EQ(atomic_read(&c.s.nr_deferred[0]), r.deferred);
        shrinker_discard_prepared(&c.s);
    }
}

TEST_F(shrinker_fixture, deferred_work_is_taken_over_by_the_next_pass)
{
    fake_cache c(1000, 2);
    c.scan_result = 1;
    ASSERT_EQ(shrinker_prepare(&c.s), 0);
    atomic_set(&c.s.nr_deferred[0], 300);
    shrink_control sc = { GFP_KERNEL, 0, 0, 0, nullptr };
    // Priority 12 alone asks for nothing; the 300 deferred are worked off
    // in whole batches and the 44 left are deferred again.
    EXPECT_EQ(shrinker_run(&sc, &c.s, 12), 2ul);
    EXPECT_EQ(c.scans.size(), 2u);
    EXPECT_EQ(atomic_read(&c.s.nr_deferred[0]), 44);
    EXPECT_EQ(vm_event_states[SLABS_SCANNED], 256ul);

    // A light pass over a large backlog does at most half the cache.
    c.scans.clear();
    atomic_set(&c.s.nr_deferred[0], 5000);
    shrinker_run(&sc, &c.s, 12);
    EXPECT_EQ(c.scans.size(), 3u); // 500 asked: 3 x 128
    EXPECT_EQ(atomic_read(&c.s.nr_deferred[0]), 5000 - 384);
    shrinker_discard_prepared(&c.s);
}

TEST_F(shrinker_fixture, stop_result_ends_pass_and_defers_everything)
{
    fake_cache c(1000, 2);
    c.scan_result = shrinker_scan_stop;
    ASSERT_EQ(shrinker_prepare(&c.s), 0);
    shrink_control sc = { GFP_KERNEL, 0, 0, 0, nullptr };
    EXPECT_EQ(shrinker_run(&sc, &c.s, 0), 0ul);
    EXPECT_EQ(c.scans.size(), 1u);
    EXPECT_EQ(atomic_read(&c.s.nr_deferred[0]), 2000);
    EXPECT_EQ(vm_event_states[SLABS_SCANNED], 0ul);
    shrinker_discard_prepared(&c.s);
}

TEST_F(shrinker_fixture, negative_total_is_reported_and_scans_the_cache)
{
    fake_cache c(100, 2);
    ASSERT_EQ(shrinker_prepare(&c.s), 0);
    atomic_set(&c.s.nr_deferred[0], INT_MIN);
    shrink_control sc = { GFP_KERNEL, 0, 0, 0, nullptr };
    EXPECT_EQ(shrinker_run(&sc, &c.s, 0), 100ul);
    const std::string log = seam_log();
    EXPECT_NE(log.find("vmscan: shrink_slab: "), std::string::npos) << log;
    EXPECT_NE(log.find(" negative objects to delete nr=-2147483448\n"), std::string::npos) << log;
    // The deferred count taken was negative: nothing is added back.
    EXPECT_EQ(atomic_read(&c.s.nr_deferred[0]), 0);
    shrinker_discard_prepared(&c.s);
}

TEST_F(shrinker_fixture, zero_seeks_and_empty_counts)
{
    fake_cache c(1000, 0);
    ASSERT_EQ(shrinker_prepare(&c.s), 0);
    shrink_control sc = { GFP_KERNEL, 0, 0, 0, nullptr };
    EXPECT_EQ(shrinker_run(&sc, &c.s, 12), 500ul - 500ul % 128); // half the cache per pass
    c.objects = 0;
    c.scans.clear();
    EXPECT_EQ(shrinker_run(&sc, &c.s, 0), 0ul);
    c.report_empty = true;
    EXPECT_EQ(shrinker_run(&sc, &c.s, 0), shrinker_count_empty);
    EXPECT_TRUE(c.scans.empty());
    shrinker_discard_prepared(&c.s);
}

TEST_F(shrinker_fixture, registration_states_and_global_loop)
{
    fake_cache a(50, 2), b(20, 2), never(10, 2);
    ASSERT_EQ(register_shrinker(&a.s), 0);
    ASSERT_EQ(shrinker_prepare(&b.s), 0);
    // Prepared but not active: not called.
    EXPECT_EQ(slab_shrink_global(GFP_KERNEL, 0, nullptr, 0), 50ul);
    shrinker_activate_prepared(&b.s);
    a.objects = 50;
    EXPECT_EQ(slab_shrink_global(GFP_KERNEL, 0, nullptr, 0), 70ul);
    unregister_shrinker(&never.s); // never prepared: nothing happens
    EXPECT_EQ(never.s.nr_deferred, nullptr);

    // A held writer makes the loop give up at once.
    down_write(&shrinker_lock);
    a.objects = 50;
    EXPECT_EQ(slab_shrink_global(GFP_KERNEL, 0, nullptr, 0), 0ul);
    up_write(&shrinker_lock);

    unregister_shrinker(&a.s);
    unregister_shrinker(&b.s);
    EXPECT_EQ(a.s.nr_deferred, nullptr);
    EXPECT_TRUE(list_empty(&shrinker_list));
}

// A task that queues on the lock while the loop runs ends the loop after
// the shrinker in progress.
TEST_F(shrinker_fixture, queued_waiter_stops_the_global_loop)
{
    static rw_sem_waiter writer;
    static bool queue_on_scan;
    struct queueing_cache : fake_cache {
        queueing_cache() : fake_cache(50, 2) { s.scan_objects = scan_and_queue; }
        static unsigned long scan_and_queue(shrinker *s, shrink_control *sc)
        {
            if (queue_on_scan && list_empty(&writer.link))
                list_add_tail(&writer.link, &shrinker_lock.waiters);
            return scan(s, sc);
        }
    } a, b;
    INIT_LIST_HEAD(&writer.link);
    writer.type = 0;
    queue_on_scan = true;
    ASSERT_EQ(register_shrinker(&a.s), 0);
    ASSERT_EQ(register_shrinker(&b.s), 0);
    EXPECT_EQ(slab_shrink_global(GFP_KERNEL, 0, nullptr, 0), 50ul);
    EXPECT_EQ(a.scans.size() + b.scans.size(), 1u);
    list_del_init(&writer.link);
    // With no one queued both are called.
    queue_on_scan = false;
    a.objects = b.objects = 50;
    EXPECT_EQ(slab_shrink_global(GFP_KERNEL, 0, nullptr, 0), 100ul);
    unregister_shrinker(&a.s);
    unregister_shrinker(&b.s);
}

TEST_F(shrinker_fixture, prepare_failure_leaves_nothing_allocated)
{
    fake_cache c(10, 2, shrinker_flag_per_memcg);
    // Spare id-map nodes other users preloaded are not this test's.
    radix_tree_drain_cpu_reserve(0);
    const long live = seam_live_objects();
    seam_fail_allocations_after(0);
    EXPECT_EQ(shrinker_prepare(&c.s), -ENOMEM);
    radix_tree_drain_cpu_reserve(0);
    seam_fail_allocations_after(1); // the deferred array, then the id's tree node
    EXPECT_EQ(shrinker_prepare(&c.s), -ENOMEM);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(c.s.nr_deferred, nullptr);
    EXPECT_EQ(seam_live_objects(), live);
}

TEST_F(shrinker_fixture, memcg_ids_are_lowest_free_and_released)
{
    fake_cache a(1, 2, shrinker_flag_per_memcg), b(1, 2, shrinker_flag_per_memcg);
    ASSERT_EQ(register_shrinker(&a.s), 0);
    ASSERT_EQ(register_shrinker(&b.s), 0);
    EXPECT_EQ(b.s.id, a.s.id + 1);
    EXPECT_GE(shrinker_id_limit, b.s.id + 1);
    const int first = a.s.id;
    unregister_shrinker(&a.s);
    fake_cache c(1, 2, shrinker_flag_per_memcg);
    ASSERT_EQ(shrinker_prepare(&c.s), 0);
    EXPECT_EQ(c.s.id, first);
    shrinker_discard_prepared(&c.s);
    unregister_shrinker(&b.s);
}

TEST_F(shrinker_fixture, memcg_loop_clears_bit_only_when_still_empty)
{
    unsigned long map[1] = { 0 };
    mem_cgroup group{};
    group.kmemcg_id = 0;
    group.shrinker_map = map;
    group.online = true;
    fake_cache c(40, 2, shrinker_flag_per_memcg | shrinker_flag_not_slab);
    fake_cache placeholder(40, 2, shrinker_flag_per_memcg | shrinker_flag_not_slab);
    ASSERT_EQ(register_shrinker(&c.s), 0);
    ASSERT_EQ(shrinker_prepare(&placeholder.s), 0); // id held by the placeholder

    struct row {
        int empty_reports;
        bool bit_after;
        unsigned long freed;
    } rows[] = { { 2, false, 0 }, { 1, true, 40 }, { 0, true, 40 } };
    for (const row &r : rows) {
        c.objects = 40;
        c.empty_reports_left = r.empty_reports;
        map[0] = (1ul << c.s.id) | (1ul << placeholder.s.id);
        EXPECT_EQ(slab_shrink_memcg(GFP_KERNEL, 0, &group, 0), r.freed) << r.empty_reports;
        EXPECT_EQ(!!(map[0] & (1ul << c.s.id)), r.bit_after) << r.empty_reports;
        EXPECT_TRUE(map[0] & (1ul << placeholder.s.id)) << "a placeholder is skipped, not cleared";
    }

    // A bit naming no shrinker is cleared.
    const int gone = c.s.id;
    unregister_shrinker(&c.s);
    map[0] = 1ul << gone;
    EXPECT_EQ(slab_shrink_memcg(GFP_KERNEL, 0, &group, 0), 0ul);
    EXPECT_EQ(map[0], 0ul);
    shrinker_discard_prepared(&placeholder.s);
}

TEST_F(shrinker_fixture, drop_caches_repeats_until_little_is_freed)
{
    fake_cache c(1000, 2);
    ASSERT_EQ(register_shrinker(&c.s), 0);
    slab_caches_drop();
    // Passes go on while more than 10 objects come back; the last pass
    // scans the 10 or fewer that remain whole.
    EXPECT_EQ(c.objects, 0ul);
    EXPECT_GT(c.scans.size(), 1u);
    unregister_shrinker(&c.s);
}

} // namespace
