// The queue directory and the "mq" tree of a queue registered under a test
// device, the "scheduler" file with a test scheduler kind, and kind
// registration.
#include <morvu/blk-mq.h>
#include <morvu/ktest.h>
#include <morvu/module.h>
#include <morvu/module.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "ktest_block.h"
#include "ktest_sysfs.h"
#include "../../block/blk.h"
#include "ktest_scratch.h"

using ktest_block::log_seq;

namespace {

// "kx": a first-in first-out scheduler kind of the cases.
struct kx_data {
    // Holds requests linked through their queue_link, with the next one to dispatch at the front.
    list_head fifo;
};
// Count attachments and detachments of the kind. A case sets both to zero before it compares them.
unsigned kx_inits, kx_exits;

// Builds the state for one queue. The list must be initialised before q->elevator is set, because
// kx_of reaches it through that pointer and the other operations use it without a check.
int kx_init(request_queue *q, iosched_kind *k)
{
    iosched_queue *eq = elevator_alloc(q, k);
    if (!eq)
        return -ENOMEM;
    auto *kd = static_cast<kx_data *>(kzalloc(sizeof(kx_data), GFP_KERNEL));
    INIT_LIST_HEAD(&kd->fifo);
    eq->elevator_data = kd;
    q->elevator = eq;
    kx_inits++;
    return 0;
}

// Frees only the kx_data that kx_init hung on elevator_data; eq itself is not freed here.
void kx_exit(iosched_queue *eq)
{
    kfree(eq->elevator_data);
    kx_exits++;
}

// The data belongs to the request queue, so all of its hardware queues share one list.
kx_data *kx_of(blk_mq_hw_queue *h) { return static_cast<kx_data *>(h->queue->elevator->elevator_data); }

// Empties the caller's list into the shared one. Requests move one at a time, so with at_head a
// batch A, B ends up as B, A in front of the older requests, while without it the batch keeps its
// order at the tail.
void kx_insert(blk_mq_hw_queue *h, list_head *list, bool at_head)
{
    irq_save_guard guard;
    while (!list_empty(list)) {
        request *rq = list_first_entry(list, request, queue_link);
        // The same link serves both lists, so the request has to leave the first before it joins
        // the second. The removal is also what brings the loop to its end.
        list_del_init(&rq->queue_link);
        if (at_head)
            list_add(&rq->queue_link, &kx_of(h)->fifo);
        else
            list_add_tail(&rq->queue_link, &kx_of(h)->fifo);
    }
}

request *kx_dispatch(blk_mq_hw_queue *h)
{
    irq_save_guard guard;
    list_head *fifo = &kx_of(h)->fifo;
    // An empty list is a normal answer here: null means there is nothing to dispatch.
    if (list_empty(fifo))
        return nullptr;
    request *rq = list_first_entry(fifo, request, queue_link);
    list_del_init(&rq->queue_link);
    return rq;
}

bool kx_has_work(blk_mq_hw_queue *h) { return !list_empty(&kx_of(h)->fifo); }

// Operations not set below stay null. The name is kept as a pointer, so the string must outlive
// the kind; the cases pass literals.
iosched_kind make_kind(const char *name, u32 icq_size)
{
    iosched_kind k = {};
    k.ops.init_sched = kx_init;
    k.ops.exit_sched = kx_exit;
    k.ops.insert_requests = kx_insert;
    k.ops.dispatch_request = kx_dispatch;
    k.ops.has_work = kx_has_work;
    k.name = name;
    k.icq_size = icq_size;
    k.icq_align = 4;
    INIT_LIST_HEAD(&k.list);
    return k;
}

iosched_kind kx;

char page_buf[4096];

// The result lies in the shared page_buf and holds only until the next read. A failed read gives a
// fixed text instead, so a comparison cannot match what an earlier read left there.
const char *read_attr(const char *path)
{
    ssize_t n = sysfs_test_read(path, page_buf);
    return n < 0 ? "(error)" : page_buf;
}

// Returns a disk whose queue is already registered, or null with the disk destroyed again, so a
// caller needs just one check.
ktd::disk *registered_disk(const char *name, u32 depth)
{
    ktd::config c;
    c.name = name;
    c.depth = depth;
    c.poll = true;
    // With this set the queue gets an io_timeout file; the case that leaves it out finds none.
    c.timeout_answer = blk_eh_reset_timer;
    c.add_device = true;
    ktd::disk *d = ktd::create(c);
    if (d && blk_register_queue(d->gd)) {
        ktd::destroy(d);
        return nullptr;
    }
    return d;
}

} // namespace

KTEST(block_sysfs, the_scheduler_file_lists_switches_and_refuses_unknown_kinds)
{
    ktd::disk *d = registered_disk("ktd0", 64);
    KT_REQUIRE(d);
    KT_EXPECT_STREQ(read_attr("devices/ktd0/queue/scheduler"), "[none] \n");
    kx = make_kind("kx", 0);
    KT_REQUIRE(elv_register(&kx) == 0);
    KT_EXPECT_STREQ(read_attr("devices/ktd0/queue/scheduler"), "[none] kx \n");
    kx_inits = kx_exits = 0;
    KT_EXPECT_EQ(sysfs_test_write("devices/ktd0/queue/scheduler", "kx\n", 3), 3);
    // The active kind is in brackets and comes first. This form has no space before the newline,
    // unlike the one with none active.
    KT_EXPECT_STREQ(read_attr("devices/ktd0/queue/scheduler"), "[kx] none\n");
    KT_EXPECT_STREQ(read_attr("devices/ktd0/queue/nr_requests"), "128\n");
    KT_EXPECT(sysfs_test_lookup("devices/ktd0/queue/iosched") != nullptr);
    // Writing the name of the active kind succeeds without a second init, and the newline is
    // optional.
    KT_EXPECT_EQ(sysfs_test_write("devices/ktd0/queue/scheduler", "kx", 2), 2);
    KT_EXPECT_EQ(kx_inits, 1u);
    // I/O goes through the scheduler and its tags.
    KT_SCRATCH(char, out, [4096]);
    KT_SCRATCH(char, in, [4096]);
    memset(out, 'k', sizeof(out));
    KT_EXPECT_EQ(ktd::rw(&d->bdev, req_op_write, 8, out, 4096), 0);
    KT_EXPECT_EQ(ktd::rw(&d->bdev, req_op_read, 8, in, 4096), 0);
    KT_EXPECT(!memcmp(in, out, 4096));
    // The first logged request is the write above; a tag of zero or more shows that it held a
    // scheduler tag.
    KT_EXPECT(d->nlog >= 2 && d->log[0].sched_tag >= 0);
    KT_EXPECT_EQ(sysfs_test_write("devices/ktd0/queue/scheduler", "none\n", 5), 5);
    KT_EXPECT_EQ(kx_exits, 1u);
    KT_EXPECT_STREQ(read_attr("devices/ktd0/queue/scheduler"), "[none] kx \n");
    KT_EXPECT_STREQ(read_attr("devices/ktd0/queue/nr_requests"), "64\n");
    KT_EXPECT_EQ(sysfs_test_write("devices/ktd0/queue/scheduler", "none\n", 5), 5);
    char saved[sizeof(module_loader_path)];
    strcpy(saved, module_loader_path);
    // Points the loader at a path with no program, so an attempt to load the missing kind as a
    // module cannot succeed. The path is global and must be put back before the case ends.
    strcpy(module_loader_path, "/kt-no-such-loader");
    KT_EXPECT_EQ(sysfs_test_write("devices/ktd0/queue/scheduler", "mq-deadline\n", 12), -EINVAL);
    strcpy(module_loader_path, saved);
    ktd::destroy(d);
    // The scheduler depth is twice the set's, at most 256.
    const u32 depths[][2] = {{31, 62}, {256, 256}};
    for (const auto &dd : depths) {
        d = registered_disk("ktd1", dd[0]);
        KT_REQUIRE(d);
        KT_EXPECT_EQ(sysfs_test_write("devices/ktd1/queue/scheduler", "kx", 2), 2);
        KT_EXPECT_EQ(d->q->nr_requests, dd[1]);
        ktd::destroy(d);
    }
    // One exit came from the switch to none and one from each of the two disks destroyed with kx
    // still active. The repeated write of none added nothing.
    KT_EXPECT_EQ(kx_exits, 3u);
    // A second kind of the same name leaves no context cache behind.
    iosched_kind twin = make_kind("kx", 32);
    // The twin asks for 32 bytes of context where kx asks for none, so the check of its cache
    // below has something to prove. kx must still be registered here for the names to clash.
    KT_EXPECT_EQ(elv_register(&twin), -EBUSY);
    KT_EXPECT(twin.icq_cache == nullptr);
    elv_unregister(&kx);
}

KTEST_REPORTS(block_sysfs, a_kind_with_a_too_small_context_warns_and_is_refused)
{
    iosched_kind small = make_kind("kxs", 27);
    KT_EXPECT_WARNING_FROM("block/elevator.cpp");
    KT_EXPECT_EQ(elv_register(&small), -EINVAL);
    KT_EXPECT(small.icq_cache == nullptr);
}

KTEST(block_sysfs, queue_files_parse_and_bound_what_is_written)
{
    ktd::disk *d = registered_disk("ktd0", 64);
    KT_REQUIRE(d);
    request_queue *q = d->q;
    // Returns what the write returns: the length of the text, newline included, when it is
    // accepted, else a negative error.
    auto w = [](const char *file, const char *text) {
        char path[96];
        snprintf(path, sizeof(path), "devices/ktd0/queue/%s", file);
        return sysfs_test_write(path, text, strlen(text));
    };
    auto r = [](const char *file) {
        char path[96];
        snprintf(path, sizeof(path), "devices/ktd0/queue/%s", file);
        return read_attr(path);
    };
    KT_EXPECT_STREQ(r("max_hw_sectors_kb"), "127\n");
    // Values outside the bounds are refused, not clamped: 3 is too low, 127 equals the hardware
    // limit and passes, 128 is one too many.
    KT_EXPECT_EQ(w("max_sectors_kb", "3"), -EINVAL);
    KT_EXPECT_EQ(w("max_sectors_kb", "127\n"), 4);
    KT_EXPECT_EQ(w("max_sectors_kb", "128"), -EINVAL);
    // Here a low value is raised instead: 1 is accepted, the queue gets 4, and the result still
    // counts the one character written.
    KT_EXPECT_EQ(w("nr_requests", "1"), 1);
    KT_EXPECT_EQ(q->nr_requests, 4u);
    KT_EXPECT_EQ(w("nr_requests", "64"), 2);
    // Pairs of text written and text read back: 5 is taken as 1, while 2 keeps its own meaning.
    const char *const nomerges[][2] = {{"1", "1\n"}, {"2", "2\n"}, {"5", "1\n"}, {"0", "0\n"}};
    for (const auto &nm : nomerges) {
        KT_EXPECT_EQ(w("nomerges", nm[0]), 1);
        KT_EXPECT_STREQ(r("nomerges"), nm[1]);
    }
    KT_EXPECT_EQ(w("write_cache", "write back\n"), 11);
    KT_EXPECT(blk_queue_flag_test(qflag_write_cache, q));
    KT_EXPECT_STREQ(r("write_cache"), "write back\n");
    KT_EXPECT_EQ(w("write_cache", "writeback"), -EINVAL);
    KT_EXPECT_EQ(w("write_cache", "none"), 4);
    KT_EXPECT(!blk_queue_flag_test(qflag_write_cache, q));
    KT_EXPECT_EQ(w("rq_affinity", "0"), -EINVAL);
    KT_EXPECT_EQ(w("io_poll_delay", "-1"), 2);
    KT_EXPECT_STREQ(r("io_poll_delay"), "-1\n");
    KT_EXPECT_EQ(w("io_poll_delay", "-2"), -EINVAL);
    KT_EXPECT_EQ(w("io_poll_delay", "3"), 1);
    KT_EXPECT_STREQ(r("io_poll_delay"), "3\n");
    KT_EXPECT_EQ(w("io_timeout", "0"), -EINVAL);
    KT_EXPECT_EQ(w("io_timeout", "30000"), 5);
    // The file is in milliseconds and the field in ticks of 10 ms, so 30000 becomes 3000 and reads
    // back as 30000.
    KT_EXPECT_EQ(q->request_timeout, 3000u);
    KT_EXPECT_STREQ(r("io_timeout"), "30000\n");
    KT_EXPECT_EQ(w("discard_max_bytes", "4096"), -EINVAL);
    KT_EXPECT_EQ(w("discard_max_bytes", "0"), 1);
    KT_EXPECT_EQ(w("rotational", "0"), 1);
    // The flag is the inverse of the file: writing 0 to rotational sets it.
    KT_EXPECT(blk_queue_flag_test(qflag_nonrotational, q));
    KT_EXPECT_STREQ(r("zoned"), "none\n");
    KT_EXPECT(sysfs_test_lookup("devices/ktd0/queue/max_open_zones") == nullptr);
    KT_EXPECT(sysfs_test_lookup("devices/ktd0/queue/io_timeout") != nullptr);
    KT_EXPECT_STREQ(read_attr("devices/ktd0/mq/0/nr_tags"), "64\n");
    KT_EXPECT_STREQ(read_attr("devices/ktd0/mq/0/nr_reserved_tags"), "0\n");
    KT_EXPECT_STREQ(read_attr("devices/ktd0/mq/0/cpu_list"), "0\n");
    KT_EXPECT(sysfs_test_lookup("devices/ktd0/mq/0/cpu0") != nullptr);
    ktd::destroy(d);
    KT_EXPECT(sysfs_test_lookup("devices/ktd0") == nullptr);
}

KTEST(block_sysfs, a_queue_without_a_timeout_operation_has_no_io_timeout_file)
{
    ktd::config c;
    c.add_device = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    KT_REQUIRE(blk_register_queue(d->gd) == 0);
    KT_EXPECT(sysfs_test_lookup("devices/ktd0/queue/io_timeout") == nullptr);
    // Shows that the queue directory is there, so the missing io_timeout above is not just a
    // failed registration.
    KT_EXPECT(sysfs_test_lookup("devices/ktd0/queue/nr_requests") != nullptr);
    ktd::destroy(d);
}

KTEST_REPORTS(block_sysfs, registering_a_queue_twice_warns_once_and_completes)
{
    ktd::disk *d = registered_disk("ktd0", 16);
    KT_REQUIRE(d);
    // Taken after registered_disk has done the first registration, so both calls below are repeats
    // and together may log the message once.
    u64 seq = log_seq();
    KT_EXPECT_WARNING_FROM("block/blk-sysfs.cpp");
    KT_EXPECT_EQ(blk_register_queue(d->gd), 0);
    KT_EXPECT_EQ(blk_register_queue(d->gd), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "ktd0 is registering an already registered queue"), 1);
    KT_EXPECT(blk_queue_flag_test(qflag_registered, d->q));
    KT_EXPECT_STREQ(read_attr("devices/ktd0/queue/nr_requests"), "16\n");
    ktd::destroy(d);
}
