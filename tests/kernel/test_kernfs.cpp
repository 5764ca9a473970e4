// Kernfs active protection with real threads: removal waits for a show in
// flight, two stores removing their own file agree on one remover, and
// poll follows change notification.
#include <morvu/completion.h>
#include <morvu/errno.h>
#include <morvu/kobject.h>
#include <morvu/ktest.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include "ktest_sysfs.h"
#include "ktest_threads.h"
#include "ktest_scratch.h"

namespace {
// Threads run real sysfs reads, writes and removals against one small kobject, and the cases check
// who waits for whom and what each call returns. The callbacks and threads meet through the shared
// state here: completions hold a show open at a known point, counters gather the outcomes, and
// done tells the case how many threads have finished. A case therefore resets this state before it
// creates the object or starts a thread, and reads the results only after the expected number of
// threads is done. The last case uses its own show and needs none of this state.
struct kfs_case {
    completion_event show_entered;
    completion_event show_release;
    int stores_in;
    int removed_true;
    int removed_false;
    bool show_left;
    bool remover_saw_show_left;
    ssize_t read_result;
    int done;
};
kfs_case kc;

attribute kt_slow = {"slow", 0644};

ssize_t kt_show(kobject *, attribute *, char *buf)
{
    complete(&kc.show_entered);
    wait_for_completion(&kc.show_release);
    // Set while the show is still running, so a removal that waited for it must find the flag
    // true.
    WRITE_ONCE(kc.show_left, true);
    return sysfs_emit(buf, "slow\n");
}

ssize_t kt_store(kobject *kobj, attribute *attr, const char *, size_t count)
{
    // Both stores are inside, under their active references, before either
    // asks to remove the file.
    WRITE_ONCE(kc.stores_in, READ_ONCE(kc.stores_in) + 1);
    // Spins until a second store arrives, so a case that writes this file must start two writers;
    // a lone one would never leave.
    while (READ_ONCE(kc.stores_in) < 2)
        yield();
    // Plain removal from here would wait for the active reference this very store holds.
    if (sysfs_remove_file_self(kobj, attr))
        kc.removed_true++;
    else
        kc.removed_false++;
    return (ssize_t)count;
}

constexpr sysfs_ops kt_ops = {kt_show, kt_store};
void kt_release(kobject *kobj) { kfree(kobj); }
constexpr kobject_type_ops kt_type = {
    .release = kt_release,
    .sysfs_ops = &kt_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

// The caller owns the returned reference and ends with kobject_put; null means nothing was left
// behind.
kobject *kt_obj()
{
    auto *k = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
    if (!k)
        return nullptr;
    kobject_init(k, &kt_type);
    if (kobject_add(k, nullptr, "ktkfs") || sysfs_create_file(k, &kt_slow)) {
        // After kobject_init the memory belongs to the reference count, so failure goes through
        // kt_release rather than a direct kfree.
        kobject_put(k);
        return nullptr;
    }
    return k;
}

int reader_thread(void *)
{
    // Static keeps a whole page off the thread's stack, which allows one reader at a time.
    alignas(4096) static char page[4096];
    kc.read_result = sysfs_test_read("ktkfs/slow", page);
    ktest::mark_done(&kc.done);
    do_exit(0);
}

kobject *remove_target;
int remover_thread(void *)
{
    sysfs_remove_file(remove_target, &kt_slow);
    // Sampled right after removal returns: false here would mean it did not wait for the show.
    kc.remover_saw_show_left = READ_ONCE(kc.show_left);
    ktest::mark_done(&kc.done);
    do_exit(0);
}

int storer_thread(void *arg)
{
    auto *tf = static_cast<sysfs_test_file *>(arg);
    (void)sysfs_test_file_write(tf, "1", 1);
    ktest::mark_done(&kc.done);
    do_exit(0);
}

void kc_reset()
{
    // Clearing wipes the completions too, so they are initialised after it.
    kc = {};
    init_completion(&kc.show_entered);
    init_completion(&kc.show_release);
}
} // namespace

KTEST(kernfs, removal_waits_for_a_show_in_flight_and_later_reads_fail)
{
    kc_reset();
    kobject *k = kt_obj();
    KT_EXPECT(k != nullptr);
    if (!k)
        return;
    // Opened before the removal, to tell a stale open file (-ENODEV) from a fresh lookup
    // (-ENOENT).
    sysfs_test_file held;
    KT_EXPECT_EQ(sysfs_test_open(sysfs_test_lookup("ktkfs/slow"), fm_read | fm_can_read, &held), 0);
    KT_EXPECT(ktest::thread_start(reader_thread, nullptr, "ktkread") != nullptr);
    // Without this wait the removal could run first and find no show to wait for.
    wait_for_completion(&kc.show_entered);
    remove_target = k;
    task_struct *rm = ktest::thread_start(remover_thread, nullptr, "ktkrm");
    KT_EXPECT(rm != nullptr);
    // Until the remover sleeps, a done count of 0 could just mean it has not run yet.
    ktest::idle_until_asleep(rm);
    KT_EXPECT_EQ(kc.done, 0); // the remover sleeps in the drain
    complete(&kc.show_release);
    ktest::idle_until(&kc.done, 2);
    KT_EXPECT(kc.remover_saw_show_left);
    KT_EXPECT_EQ(kc.read_result, 5);
    char buf[8];
    KT_EXPECT_EQ(sysfs_test_file_read(&held, buf, sizeof(buf)), -ENODEV);
    sysfs_test_close(&held);
    KT_SCRATCH(char, page, [PAGE_SIZE]); // sysfs_test_read fills a page
    KT_EXPECT_EQ(sysfs_test_read("ktkfs/slow", page), -ENOENT);
    kobject_put(k);
}

KTEST(kernfs, two_stores_removing_their_file_agree_on_one_remover)
{
    kc_reset();
    kobject *k = kt_obj();
    KT_EXPECT(k != nullptr);
    if (!k)
        return;
    static sysfs_test_file a, b;
    kernfs_node *kn = sysfs_test_lookup("ktkfs/slow");
    // Both files are opened before either thread starts, since the first store to succeed removes
    // the node.
    KT_EXPECT_EQ(sysfs_test_open(kn, fm_write | fm_can_write, &a), 0);
    KT_EXPECT_EQ(sysfs_test_open(kn, fm_write | fm_can_write, &b), 0);
    KT_EXPECT(ktest::thread_start(storer_thread, &a, "ktkst1") != nullptr);
    KT_EXPECT(ktest::thread_start(storer_thread, &b, "ktkst2") != nullptr);
    ktest::idle_until(&kc.done, 2);
    KT_EXPECT_EQ(kc.removed_true, 1);
    KT_EXPECT_EQ(kc.removed_false, 1);
    KT_EXPECT(sysfs_test_lookup("ktkfs/slow") == nullptr);
    sysfs_test_close(&a);
    sysfs_test_close(&b);
    kobject_put(k);
}

KTEST(kernfs, poll_reports_a_change_until_the_next_read)
{
    kc_reset();
    // Two reads follow, and each show waits on this completion; a single complete would let only
    // one through.
    complete_all(&kc.show_release); // shows return at once here
    kobject *k = kt_obj();
    KT_EXPECT(k != nullptr);
    if (!k)
        return;
    kernfs_node *kn = sysfs_test_lookup("ktkfs/slow");
    sysfs_test_file tf;
    KT_EXPECT_EQ(sysfs_test_open(kn, fm_read | fm_can_read, &tf), 0);
    KT_SCRATCH(char, page, [4096]);
    KT_EXPECT_EQ(sysfs_test_file_read(&tf, page, sizeof(page)), 5);
    KT_EXPECT_EQ(tf.f->f_ops->poll(tf.f, nullptr), 0x145u);

    int count = atomic_read(&kn->count);
    int after;
    {
        // No switch to the work item between the two calls.
        irq_save_guard irqs;
        kernfs_notify(kn);
        kernfs_notify(kn);
        // Sampled with interrupts still off, before the delivery can drop its reference: a count
        // of 3 must become 4, not 5.
        after = atomic_read(&kn->count);
    }
    // Queued once: one reference for the one pending delivery.
    KT_EXPECT_EQ(after, count + 1);
    KT_EXPECT_EQ(tf.f->f_ops->poll(tf.f, nullptr), 0x14fu);
    // Rewinds so the read runs the show again and returns all 5 bytes, after which poll falls back
    // from 0x14f to 0x145.
    tf.f->f_offset = 0;
    KT_EXPECT_EQ(sysfs_test_file_read(&tf, page, sizeof(page)), 5);
    KT_EXPECT_EQ(tf.f->f_ops->poll(tf.f, nullptr), 0x145u);
    sysfs_test_close(&tf);
    kobject_put(k);
}

namespace {
ssize_t kt_pre_show(kobject *, attribute *, char *buf) { return sysfs_emit(buf, "pre %d\n", 7); }
constexpr sysfs_ops kt_pre_ops = {kt_pre_show, nullptr};
constexpr kobject_type_ops kt_pre_type = {
    .release = kt_release,
    .sysfs_ops = &kt_pre_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};
} // namespace

// The preallocated buffer starts on a page, as sysfs_emit insists.
KTEST(kernfs, preallocated_show_formats_with_sysfs_emit)
{
    auto *k = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
    KT_EXPECT(k != nullptr);
    if (!k)
        return;
    kobject_init(k, &kt_pre_type);
    static attribute pre = {"pre", 0444 | SYSFS_MODE_PREALLOC};
    KT_EXPECT_EQ(kobject_add(k, nullptr, "ktkpre"), 0);
    KT_EXPECT_EQ(sysfs_create_file(k, &pre), 0);
    KT_SCRATCH(char, page, [4096]);
    // "pre 7\n" is 6 bytes, the newline included.
    KT_EXPECT_EQ(sysfs_test_read("ktkpre/pre", page), 6);
    KT_EXPECT_STREQ(page, "pre 7\n");
    kobject_put(k);
}
