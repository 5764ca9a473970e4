// Debugfs: value files as text, booleans that ignore words they do not
// know, duplicate names, and removal waiting for a read in flight.
#include <morvu/completion.h>
#include <morvu/debugfs.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/ktest.h>
#include <morvu/mount.h>
#include <morvu/string.h>
#include <morvu/dcache.h>
#include <morvu/device.h>
#include <morvu/devres.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include <morvu/swiotlb.h>
#include "ktest_mmu.h"
#include "ktest_threads.h"
#include "ktest_debugfs.h"
#include <morvu/printk.h>


// Exercises debugfs both through its create, lookup, rename and remove calls and through reads and
// writes by path, as a user of the files would see them. Apart from the swiotlb case, which reads
// files that are already there, the tests build a directory of their own with a distinct name and
// remove it at the end. The removal test alone uses threads: the reader, the remover and the test
// meet in one shared record, whose completions fix the order of events. One case times the access
// guard and prints the figure.
KTEST(debugfs, value_files_read_and_write_as_text)
{
    KT_EXPECT(debugfs_initialized());
    dentry *dir = debugfs_create_dir("ktdbgval", nullptr);
    KT_EXPECT(!IS_ERR(dir));
    if (IS_ERR(dir))
        return;
    // The files keep pointers to these variables, so the variables must last until the directory
    // is removed.
    static u8 u8v = 200, u8w = 0;
    static u16 x16v = 0x1f;
    static u32 ro = 7;
    static atomic_t av = ATOMIC_INIT(-5);
    static u32 arr[3] = {3, 40, 500};
    // The second list points at the same numbers but has a length of 0, and so reads as empty
    // text.
    static debugfs_u32_list list = {arr, 3}, none = {arr, 0};
    debugfs_create_u8("u8", 0644, dir, &u8v);
    debugfs_create_u8("u8w", 0644, dir, &u8w);
    debugfs_create_x16("x16", 0644, dir, &x16v);
    debugfs_create_u32("ro", 0444, dir, &ro);
    debugfs_create_atomic_t("atomic", 0644, dir, &av);
    debugfs_create_u32_array("array", 0444, dir, &list);
    debugfs_create_u32_array("empty", 0444, dir, &none);
    static const struct {
        const char *path, *text;
    } reads[] = {
        {"ktdbgval/u8", "200\n"},      {"ktdbgval/x16", "0x001f\n"}, {"ktdbgval/atomic", "-5\n"},
        {"ktdbgval/array", "3 40 500\n"}, {"ktdbgval/empty", ""},
    };
    char buf[32];
    for (const auto &r : reads) {
        KT_EXPECT_EQ(dbg_read(r.path, buf, sizeof(buf)), (ssize_t)strlen(r.text));
        KT_EXPECT_STREQ(buf, r.text);
    }
    // The whole text is accepted, 5 characters, but the variable keeps the low eight bits: 0x1ff
    // becomes 0xff.
    KT_EXPECT_EQ(dbg_write("ktdbgval/u8w", "0x1ff"), 5);
    KT_EXPECT_EQ(u8w, 0xff);
    KT_EXPECT_EQ(dbg_write("ktdbgval/atomic", "-12"), 3);
    KT_EXPECT_EQ(atomic_read(&av), -12);
    // Read-only by mode: no setter.
    KT_EXPECT_EQ(dbg_write("ktdbgval/ro", "9"), -EACCES);
    KT_EXPECT_EQ(ro, 7u);
    debugfs_remove(dir);
    // Removing the directory took the files in it along, and its name can be used again.
    KT_EXPECT(debugfs_lookup("ktdbgval", nullptr) == nullptr);
}

KTEST(debugfs, booleans_ignore_words_they_do_not_know)
{
    static bool flag = false;
    dentry *dir = debugfs_create_dir("ktdbgbool", nullptr);
    debugfs_create_bool("flag", 0644, dir, &flag);
    char buf[8];
    KT_EXPECT_EQ(dbg_read("ktdbgbool/flag", buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(buf, "N\n");
    // The write reports all 5 characters as taken although the value stays as it was, so a caller
    // cannot tell from the result that the word was ignored.
    KT_EXPECT_EQ(dbg_write("ktdbgbool/flag", "maybe"), 5);
    KT_EXPECT(!flag);
    KT_EXPECT_EQ(dbg_write("ktdbgbool/flag", "1"), 1);
    KT_EXPECT(flag);
    // Cleared so that the next write has something to change.
    flag = false;
    KT_EXPECT_EQ(dbg_write("ktdbgbool/flag", "y"), 1);
    KT_EXPECT(flag);
    KT_EXPECT_EQ(dbg_read("ktdbgbool/flag", buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(buf, "Y\n");
    debugfs_remove(dir);
}

// Prints "debugfs: File 'dup' in directory 'ktdbgdup' already present!".
KTEST_REPORTS(debugfs, a_name_taken_twice_is_refused)
{
    dentry *dir = debugfs_create_dir("ktdbgdup", nullptr);
    dentry *a = debugfs_create_file("dup", 0444, dir, nullptr, nullptr);
    KT_EXPECT(!IS_ERR(a));
    // The error comes back inside the pointer; the first file stays in place, as the lookup below
    // shows.
    KT_EXPECT(debugfs_create_file("dup", 0444, dir, nullptr, nullptr) == ERR_PTR<dentry>(-EEXIST));
    KT_EXPECT(debugfs_create_dir("ktdbgdup", nullptr) == ERR_PTR<dentry>(-EEXIST));
    dentry *found = debugfs_lookup("dup", dir);
    KT_EXPECT(found == a);
    // A lookup that finds something returns a reference, which has to be dropped.
    if (found)
        dput(found);
    KT_EXPECT(debugfs_lookup("missing", dir) == nullptr);
    debugfs_remove(dir);
}

namespace {
// Shared by the test, the reader and the remover. entered tells that the read has begun, and
// release lets it go on.
struct slow_case {
    completion_event entered, release;
    // read_left is set as slow_read() finishes. The remover copies it once debugfs_remove()
    // returns, which records which of the two came first.
    bool read_left, remover_saw_read_left;
    ssize_t read_result;
    // Counts finished threads; the test waits for 2.
    int done;
    // Opened before the removal and used again after it.
    file *held;
    dentry *dir;
};
slow_case sc;

// Blocks inside the read until the test completes release. It leaves the buffer alone, so the
// callers here can pass null.
ssize_t slow_read(file *, char *, size_t count, loff_t *)
{
    complete(&sc.entered);
    wait_for_completion(&sc.release);
    WRITE_ONCE(sc.read_left, true);
    return static_cast<ssize_t>(count);
}

constexpr file_operations slow_fops = {
    .read = slow_read,
};

int slow_reader(void *)
{
    loff_t pos = 0;
    // Goes through the open file's own operations, not slow_read() directly, so debugfs knows that
    // a read is in flight.
    sc.read_result = sc.held->f_ops->read(sc.held, nullptr, 3, &pos);
    // Must come before do_exit(), which does not return.
    ktest::mark_done(&sc.done);
    do_exit(0);
}

int slow_remover(void *)
{
    debugfs_remove(sc.dir);
    sc.remover_saw_read_left = READ_ONCE(sc.read_left);
    ktest::mark_done(&sc.done);
    do_exit(0);
}
} // namespace

KTEST(debugfs, removal_waits_for_a_read_in_flight)
{
    // Clears the results of an earlier run; the completions are set up afterwards, since this
    // wipes them too.
    sc = {};
    init_completion(&sc.entered);
    init_completion(&sc.release);
    sc.dir = debugfs_create_dir("ktdbgslow", nullptr);
    KT_EXPECT(!IS_ERR(debugfs_create_file("slow", 0444, sc.dir, nullptr, &slow_fops)));
    sc.held = dbg_open("ktdbgslow/slow", 0);
    KT_EXPECT(!IS_ERR(sc.held));
    if (IS_ERR(sc.held))
        return;
    KT_EXPECT(ktest::thread_start(slow_reader, nullptr, "ktdbgread") != nullptr);
    // The remover is started once the read is known to be inside slow_read(); otherwise the
    // removal could win and there would be nothing to wait for.
    wait_for_completion(&sc.entered);
    task_struct *rm = ktest::thread_start(slow_remover, nullptr, "ktdbgrm");
    KT_EXPECT(rm != nullptr);
    // A remover that has gone to sleep is blocked in debugfs_remove(), so the check of done is not
    // merely early.
    ktest::idle_until_asleep(rm);
    KT_EXPECT_EQ(sc.done, 0); // the remover waits for the read
    complete(&sc.release);
    ktest::idle_until(&sc.done, 2);
    KT_EXPECT(sc.remover_saw_read_left);
    KT_EXPECT_EQ(sc.read_result, 3);
    loff_t pos = 0;
    // The file is still open but its entry is gone, so debugfs answers with -EIO and does not
    // enter slow_read() again.
    KT_EXPECT_EQ(sc.held->f_ops->read(sc.held, nullptr, 3, &pos), -EIO);
    // Closes the file at once, with no deferred work left behind.
    __fput_sync(sc.held);
    KT_EXPECT(dbg_open("ktdbgslow/slow", 0) == ERR_PTR<file>(-ENOENT));
}

KTEST(debugfs, rename_moves_an_entry_and_refuses_taken_names_and_own_subtrees)
{
    static char text[64];
    static u32 value = 9;
    dentry *a = debugfs_create_dir("ktdbgmv_a", nullptr);
    dentry *b = debugfs_create_dir("ktdbgmv_b", nullptr);
    dentry *sub = debugfs_create_dir("sub", a);
    debugfs_create_u32("f", 0444, a, &value);
    debugfs_create_u32("taken", 0444, b, &value);
    dentry *f = debugfs_lookup("f", a);
    KT_EXPECT(f != nullptr);
    // A successful rename returns the same dentry, now in b under the name g.
    KT_EXPECT(debugfs_rename(a, f, b, "g") == f);
    KT_EXPECT(dbg_read("ktdbgmv_b/g", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(text, "9\n");
    KT_EXPECT(debugfs_lookup("f", a) == nullptr);
    // f lives in b by now, so b is both the old and the new parent. The name taken is in use
    // there.
    KT_EXPECT_EQ(PTR_ERR(debugfs_rename(b, f, b, "taken")), -EINVAL);
    // A directory cannot move below itself.
    KT_EXPECT_EQ(PTR_ERR(debugfs_rename(a->d_parent, a, sub, "loop")), -EINVAL);
    // Drops the reference from the lookup before the directories are removed.
    dput(f);
    debugfs_remove(a);
    debugfs_remove(b);
}

// The device arrives as the data pointer; the text shows that the right one was passed.
static int devm_record(seq_file *s, void *data)
{
    seq_printf(s, "dev %s\n", dev_name(static_cast<device *>(data)));
    return 0;
}

KTEST(debugfs, device_managed_seq_file_reads_its_record)
{
    static char text[64];
    static device dev;
    device_initialize(&dev);
    (void)dev_set_name(&dev, "%s", "ktdbgdev");
    dentry *dir = debugfs_create_dir("ktdbgdevm", nullptr);
    debugfs_create_devm_seqfile(&dev, "state", dir, devm_record);
    KT_EXPECT(dbg_read("ktdbgdevm/state", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(text, "dev ktdbgdev\n");
    // Creating the file left a resource on the device's list, which is what ties it to the device.
    KT_EXPECT(!list_empty(&dev.devres_head));
    // The directory goes first, so no file is left that could reach a resource released by the
    // next step.
    debugfs_remove(dir);
    (void)devres_release_every(&dev);
    KT_EXPECT(list_empty(&dev.devres_head));
}

// Figures for the closing note of the benchmark run; not asserted.
KTEST(debugfs, bench_guarded_access)
{
    constexpr unsigned N = 64;
    static u32 value;
    dentry *dir = debugfs_create_dir("ktdbgbench", nullptr);
    debugfs_create_u32("v", 0444, dir, &value);
    dentry *d = debugfs_lookup("v", dir);
    KT_EXPECT(d != nullptr);
    if (!d)
        return;
    // The first access makes the guard; time the ones after it.
    if (!debugfs_file_get(d))
        debugfs_file_put(d);
    unsigned long t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++) {
        // Zero means that access was granted, and just then is a matching put due.
        if (!debugfs_file_get(d))
            debugfs_file_put(d);
    }
    unsigned long ticks = ktest::tb() - t0;
    dput(d);
    debugfs_remove(dir);
    // Turns the ticks of all 64 rounds into instructions for one get and put.
    printk("bench: debugfs_file_get+put %lu instructions\n", ktest::per_op(ticks, N));
}

// The bounce buffer's two counters, read-only, in decimal.
KTEST(debugfs, swiotlb_counters_read_as_decimal)
{
    char buf[32], want[32];
    KT_EXPECT(dbg_read("swiotlb/io_tlb_nslabs", buf, sizeof(buf)) > 0);
    snprintf(want, sizeof(want), "%lu\n", io_tlb_nslabs);
    KT_EXPECT_STREQ(buf, want);
    KT_EXPECT(dbg_read("swiotlb/io_tlb_used", buf, sizeof(buf)) > 0);
    // The counter is read once through the file and once directly, so the comparison needs it to
    // stay unchanged in between.
    snprintf(want, sizeof(want), "%lu\n", io_tlb_used);
    KT_EXPECT_STREQ(buf, want);
    KT_EXPECT(dbg_write("swiotlb/io_tlb_used", "7") < 0); // no write side
}
