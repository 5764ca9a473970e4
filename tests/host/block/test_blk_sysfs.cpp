// The queue attributes' parsers on a queue record of the test's own: what
// each store accepts, what it refuses and what the show gives back.
#include <string>
#include "block_fixture.h"

namespace {

// The length leaves out the terminating zero, and a store that succeeds returns it, so "127\n"
// gives 4. An unknown or read-only name gives -EIO instead of a call through a null pointer.
ssize_t store(request_queue *q, const char *name, const char *text)
{
    queue_attr_entry *e = queue_attr_find(name);
    EXPECT_NE(e, nullptr) << name;
    if (!e || !e->store)
        return -EIO;
    return e->store(q, text, strlen(text));
}

// The buffer is shared by all calls, so the text is copied out by the returned length. Errors
// become text too, which lets one string comparison cover both outcomes.
std::string show(request_queue *q, const char *name)
{
    static char page[4096];
    queue_attr_entry *e = queue_attr_find(name);
    if (!e || !e->show)
        return "(none)";
    ssize_t n = e->show(q, page);
    return n < 0 ? "(error " + std::to_string(n) + ")" : std::string(page, (size_t)n);
}

} // namespace

TEST(blk_sysfs, forty_files_in_order_and_two_never_shown)
{
    EXPECT_EQ(queue_attr_count, 40u);
    EXPECT_STREQ(queue_attrs[0]->attr.name, "nr_requests");
    EXPECT_STREQ(queue_attrs[8]->attr.name, "scheduler");
    EXPECT_STREQ(queue_attrs[39]->attr.name, "io_timeout");
    fake_queue fq;
    // The result is a file mode, and 0 hides the file. A hidden attribute can still be found by
    // name, so tests can call its store directly.
    EXPECT_EQ(queue_attr_visible(&fq.q, queue_attr_find("max_open_zones")), 0);
    EXPECT_EQ(queue_attr_visible(&fq.q, queue_attr_find("io_timeout")), 0);
    EXPECT_EQ(queue_attr_visible(&fq.q, queue_attr_find("nomerges")), 0644);
    EXPECT_EQ(queue_attr_visible(&fq.q, queue_attr_find("fua")), 0444);
}

TEST(blk_sysfs, the_soft_request_size_stays_between_a_page_and_the_hardware_limit)
{
    fake_queue fq;
    // The default of 255 sectors is 127.5 KiB, shown rounded down. That makes 127 the largest
    // value accepted, and 3 falls below the 4 KiB page.
    EXPECT_EQ(show(&fq.q, "max_hw_sectors_kb"), "127\n");
    EXPECT_EQ(store(&fq.q, "max_sectors_kb", "3"), -EINVAL);
    EXPECT_EQ(store(&fq.q, "max_sectors_kb", "127\n"), 4);
    EXPECT_EQ(store(&fq.q, "max_sectors_kb", "128"), -EINVAL);
    EXPECT_EQ(store(&fq.q, "max_sectors_kb", "4"), 1);
    EXPECT_EQ(fq.q.limits.max_sectors, 8u);
    EXPECT_EQ(fq.bdi.io_limit_pages, 1u);
    // 64 sectors are 32 KiB, and this device limit now takes over from the larger hardware limit
    // as the ceiling.
    fq.q.limits.max_device_sectors = 64;
    EXPECT_EQ(store(&fq.q, "max_sectors_kb", "33"), -EINVAL);
    EXPECT_EQ(store(&fq.q, "max_sectors_kb", "32"), 2);
    EXPECT_EQ(store(&fq.q, "max_sectors_kb", "x"), -EINVAL);
}

TEST(blk_sysfs, flag_files_read_back_what_was_written)
{
    fake_queue fq;
    // 5 is accepted and reads back as 1, so the file gives the resulting mode and not the number
    // written.
    const char *const nomerges[][2] = {{"1", "1\n"}, {"2", "2\n"}, {"5", "1\n"}, {"0", "0\n"}};
    for (auto &n : nomerges) {
        EXPECT_EQ(store(&fq.q, "nomerges", n[0]), 1);
        EXPECT_EQ(show(&fq.q, "nomerges"), n[1]);
    }
    // A trailing newline is allowed and counted, 10 + 1 = 11, but the words must match exactly:
    // "writeback" without its space is refused.
    EXPECT_EQ(store(&fq.q, "write_cache", "write back\n"), 11);
    EXPECT_EQ(show(&fq.q, "write_cache"), "write back\n");
    EXPECT_EQ(store(&fq.q, "write_cache", "writeback"), -EINVAL);
    EXPECT_EQ(store(&fq.q, "write_cache", "write through"), 13);
    EXPECT_EQ(show(&fq.q, "write_cache"), "write through\n");
    EXPECT_EQ(store(&fq.q, "rq_affinity", "1"), -EINVAL);
    EXPECT_EQ(store(&fq.q, "rotational", "0"), 1);
    EXPECT_EQ(show(&fq.q, "rotational"), "0\n");
    EXPECT_EQ(store(&fq.q, "iostats", "1"), 1);
    EXPECT_EQ(show(&fq.q, "iostats"), "1\n");
    EXPECT_EQ(store(&fq.q, "io_poll", "1"), -EINVAL);
    EXPECT_EQ(show(&fq.q, "zoned"), "none\n");
    EXPECT_EQ(show(&fq.q, "discard_zeroes_data"), "0\n");
}

TEST(blk_sysfs, numbers_with_their_own_rules)
{
    fake_queue fq;
    blk_mq_ops ops{};
    EXPECT_EQ(store(&fq.q, "io_poll_delay", "3"), -EINVAL); // not multi-queue
    fq.q.mq_ops = &ops;
    EXPECT_EQ(store(&fq.q, "io_poll_delay", "3"), -EINVAL); // no poll operation
    // The delay can be stored only when the queue has multi-queue operations with a poll function,
    // so the two refusals above come from the queue and not from the number.
    ops.poll_completions = [](blk_mq_hw_queue *) { return 0; };
    // -1 is a special setting that reads back unchanged; -2 is refused. Other values are
    // microseconds, kept as nanoseconds.
    EXPECT_EQ(store(&fq.q, "io_poll_delay", "-1"), 2);
    EXPECT_EQ(show(&fq.q, "io_poll_delay"), "-1\n");
    EXPECT_EQ(store(&fq.q, "io_poll_delay", "-2"), -EINVAL);
    EXPECT_EQ(store(&fq.q, "io_poll_delay", "3"), 1);
    EXPECT_EQ(fq.q.poll_delay_ns, 3000);
    EXPECT_EQ(show(&fq.q, "io_poll_delay"), "3\n");
    // A delay whose nanoseconds pass the signed word is refused.
    EXPECT_EQ(store(&fq.q, "io_poll_delay", "2147484"), -EINVAL);
    EXPECT_EQ(store(&fq.q, "io_poll_delay", "2147483"), 7);
    EXPECT_EQ(fq.q.poll_delay_ns, 2147483000);
    EXPECT_EQ(store(&fq.q, "io_timeout", "0"), -EINVAL);
    EXPECT_EQ(store(&fq.q, "io_timeout", "30000"), 5);
    // The file takes milliseconds and the queue keeps ticks: 30000 ms become 3000 ticks of 10 ms.
    EXPECT_EQ(fq.q.request_timeout, 3000u);
    EXPECT_EQ(show(&fq.q, "io_timeout"), "30000\n");
    // Without a discard granularity only 0 is accepted. Once it is 4096, sizes must be multiples
    // of it, so 1000 fails.
    EXPECT_EQ(store(&fq.q, "discard_max_bytes", "4096"), -EINVAL);
    EXPECT_EQ(store(&fq.q, "discard_max_bytes", "0"), 1);
    fq.q.limits.discard_granularity = 4096;
    fq.q.limits.max_hw_discard_sectors = 16;
    EXPECT_EQ(store(&fq.q, "discard_max_bytes", "1000"), -EINVAL);
    // 1048576 bytes are 2048 sectors, but the hardware takes only 16. The value is lowered without
    // an error, and the file then shows 16 * 512 = 8192.
    EXPECT_EQ(store(&fq.q, "discard_max_bytes", "1048576"), 7);
    EXPECT_EQ(fq.q.limits.max_discard_sectors, 16u);
    EXPECT_EQ(show(&fq.q, "discard_max_bytes"), "8192\n");
    EXPECT_EQ(store(&fq.q, "read_ahead_kb", "256"), 3);
    // 256 KiB make 64 pages of 4 KiB.
    EXPECT_EQ(fq.bdi.readahead_pages, 64u);
    EXPECT_EQ(show(&fq.q, "read_ahead_kb"), "256\n");
    EXPECT_EQ(store(&fq.q, "wbt_lat_usec", "10"), -EINVAL);
    // Reading fails as well as writing on this queue; -22 is -EINVAL as formatted by the show
    // helper.
    EXPECT_EQ(show(&fq.q, "wbt_lat_usec"), "(error -22)");
}
