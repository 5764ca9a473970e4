// /proc and /proc/sys with real sleepers: removal and unregistration wait
// for calls in flight, a file left open is released once, poll reports each
// change once, and an oversized write never reaches the handler.
#include <morvu/ktest.h>
#include <morvu/completion.h>
#include <morvu/errno.h>
#include <morvu/proc_fs.h>
#include <morvu/sysctl.h>
#include <morvu/printk.h>
#include <morvu/uio.h>
#include <morvu/fs_context.h>
#include <morvu/syslog.h>
#include <morvu/log_ring.h>
#include <morvu/init.h>
#include <morvu/string.h>
#include <morvu/utsname.h>
#include "ktest_proc.h"
#include "ktest_threads.h"
#include "../../fs/proc/internal.h"
#include "ktest_scratch.h"

using ktest::idle_until;
using ktest::idle_until_asleep;
using ktest::mark_done;
using ktest::thread_start;

namespace {

// Holds sleeping_read inside the registrant's code until the test lets it go. It is initialised
// anew at the start of the test, before any thread can wait on it.
completion_event read_go;
int reads_entered, releases;

// Counts the entry before sleeping, so the test can tell that the call has arrived while it is
// still in flight. It leaves the buffer and offset alone; the 3 is only a value to recognise in
// the caller.
ssize_t sleeping_read(file *, char *, size_t, loff_t *)
{
    reads_entered++;
    wait_for_completion(&read_go);
    return 3;
}

int counting_release(inode *, file *)
{
    releases++;
    return 0;
}

constexpr proc_ops sleeping_ops = {.read = sleeping_read, .release = counting_release};

// Shared by the test and both threads. Reader and remover each mark the same done counter, so the
// test waits for the value 2.
struct reader_case {
    file f;
    ssize_t first_read;
    int done;
    bool removed;
};

int reader_thread(void *arg)
{
    auto *c = static_cast<reader_case *>(arg);
    char buf[8];
    // Goes through the open file's operations and not straight to sleeping_read, so that procfs
    // knows a call is in flight and removal has something to wait for.
    c->first_read = c->f.f_ops->read(&c->f, buf, sizeof buf, &c->f.f_offset);
    // The result is stored first, since the test reads it as soon as the counter is full.
    mark_done(&c->done);
    do_exit(0);
}

int remover_thread(void *arg)
{
    auto *c = static_cast<reader_case *>(arg);
    remove_proc_entry("ktest-sleepy", nullptr);
    // Set only once remove_proc_entry has returned, so a false value while this thread sleeps
    // means that the removal is still waiting.
    c->removed = true;
    mark_done(&c->done);
    do_exit(0);
}

} // namespace

KTEST(proc, removal_waits_for_a_sleeping_read_and_releases_the_open_file)
{
    static reader_case c;
    c = {};
    init_completion(&read_go);
    reads_entered = releases = 0;
    KT_EXPECT(proc_create("ktest-sleepy", 0444, nullptr, &sleeping_ops) != nullptr);
    KT_EXPECT_EQ(ktest::proc_test_open("ktest-sleepy", &c.f), 0);
    task_struct *reader = thread_start(reader_thread, &c, "preader");
    KT_EXPECT(reader != nullptr);
    // The reader has to be asleep in the member before the remover starts. If the removal came
    // first, the read would be turned away with -EIO and nothing would be in flight.
    idle_until_asleep(reader);
    KT_EXPECT_EQ(reads_entered, 1);
    task_struct *remover = thread_start(remover_thread, &c, "premover");
    KT_EXPECT(remover != nullptr);
    idle_until_asleep(remover);
    // The remover sleeps while the read is inside the registrant's code.
    KT_EXPECT(!c.removed);
    // The file is open, but its release must not run while another call is still using the
    // registrant's code.
    KT_EXPECT_EQ(releases, 0);
    complete(&read_go);
    idle_until(&c.done, 2);
    KT_EXPECT_EQ(c.first_read, 3);
    KT_EXPECT(c.removed);
    // The removal itself released the file that was left open. That is why the close further down
    // must leave the count at 1.
    KT_EXPECT_EQ(releases, 1);
    // Later calls fail without reaching the registrant; the close calls
    // nothing more.
    char buf[4];
    KT_EXPECT_EQ(c.f.f_ops->read(&c.f, buf, sizeof buf, &c.f.f_offset), -EIO);
    KT_EXPECT_EQ(reads_entered, 1);
    ktest::proc_test_close(&c.f);
    KT_EXPECT_EQ(releases, 1);
    KT_EXPECT(!ktest::proc_test_exists("ktest-sleepy"));
}

namespace {

completion_event release_go;
int slow_releases;

// Like sleeping_read, it counts before it waits. The test can thus see one call in progress and
// would notice a second one at once.
int slow_release(inode *, file *)
{
    slow_releases++;
    wait_for_completion(&release_go);
    return 0;
}

constexpr proc_ops slow_release_ops = {.release = slow_release};

// Closer and remover share the counter; it reaches 2 only when both have come back.
struct close_case {
    file f;
    int done;
};

int closer_thread(void *arg)
{
    auto *c = static_cast<close_case *>(arg);
    ktest::proc_test_close(&c->f);
    mark_done(&c->done);
    do_exit(0);
}

int slow_remover_thread(void *arg)
{
    auto *c = static_cast<close_case *>(arg);
    remove_proc_entry("ktest-closing", nullptr);
    mark_done(&c->done);
    do_exit(0);
}

} // namespace

// Here the close starts first and sleeps in the member's release. The removal finds that release
// already running, so it must neither call it again nor return before it ends.
KTEST(proc, close_racing_removal_releases_once_and_the_later_party_waits)
{
    static close_case c;
    c = {};
    init_completion(&release_go);
    slow_releases = 0;
    KT_EXPECT(proc_create("ktest-closing", 0444, nullptr, &slow_release_ops) != nullptr);
    KT_EXPECT_EQ(ktest::proc_test_open("ktest-closing", &c.f), 0);
    task_struct *closer = thread_start(closer_thread, &c, "pcloser");
    idle_until_asleep(closer); // inside release
    KT_EXPECT_EQ(slow_releases, 1);
    task_struct *remover = thread_start(slow_remover_thread, &c, "premover");
    idle_until_asleep(remover); // waits for the close to finish
    // Zero shows that neither party has finished: the closer sits in release, and the remover
    // waits for it although it made no call of its own.
    KT_EXPECT_EQ(c.done, 0);
    complete(&release_go);
    idle_until(&c.done, 2);
    KT_EXPECT_EQ(slow_releases, 1);
}

namespace {

completion_event handler_go;
// Raised by both handlers on entry; each test that reads it sets it to zero first.
int handler_calls;
bool unregistered;
int sleepy_value = 5;
// The wait queue initialiser needs the object's own name because an empty queue refers to itself.
// The event count starts at 0.
sysctl_poll ktest_poll = {{0}, WAIT_QUEUE_INIT(ktest_poll.wait)};

// Sleeps first and then does the ordinary integer transfer, so the read that was held up still
// returns the real value.
int sleeping_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    handler_calls++;
    wait_for_completion(&handler_go);
    return proc_dointvec(e, write, buf, lenp, ppos);
}

int counting_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    handler_calls++;
    return proc_dointvec(e, write, buf, lenp, ppos);
}

// The empty last entry ends the table; registration is given no length.
sysctl_entry sleepy_table[] = {
    {"sleepy", &sleepy_value, sizeof(int), 0644, nullptr, sleeping_handler, nullptr, nullptr, nullptr},
    {},
};

// Backed by the same integer as the other table, but with a poll object attached, which
// sysctl_poll_notify uses to announce changes.
sysctl_entry polled_table[] = {
    {"polled", &sleepy_value, sizeof(int), 0644, nullptr, counting_handler, &ktest_poll, nullptr, nullptr},
    {},
};

struct sysctl_case {
    file f;
    sysctl_table_header *header;
    ssize_t read_result;
    int done;
};

int sysctl_reader(void *arg)
{
    auto *c = static_cast<sysctl_case *>(arg);
    char buf[16];
    c->read_result = ktest::proc_test_read_file(&c->f, buf, sizeof buf);
    mark_done(&c->done);
    do_exit(0);
}

// Sets the flag after the unregistration returns, in the same way as remover_thread, so the test
// can tell waiting from finished.
int sysctl_unregisterer(void *arg)
{
    auto *c = static_cast<sysctl_case *>(arg);
    unregister_sysctl_table(c->header);
    unregistered = true;
    mark_done(&c->done);
    do_exit(0);
}

} // namespace

// The sysctl form of the removal test: a reader is put to sleep in the handler, the table is
// unregistered from a second thread, and only then is the handler let go.
KTEST(proc, sysctl_unregistration_waits_for_a_sleeping_handler)
{
    static sysctl_case c;
    c = {};
    init_completion(&handler_go);
    handler_calls = 0;
    unregistered = false;
    c.header = register_sysctl("ktest", sleepy_table);
    KT_EXPECT(c.header != nullptr);
    KT_EXPECT_EQ(ktest::proc_test_open("sys/ktest/sleepy", &c.f), 0);
    task_struct *reader = thread_start(sysctl_reader, &c, "sreader");
    // Waiting here makes sure that the handler is entered before the unregistration begins; in the
    // other order the read would get -ENOENT.
    idle_until_asleep(reader);
    KT_EXPECT_EQ(handler_calls, 1);
    task_struct *unreg = thread_start(sysctl_unregisterer, &c, "sunreg");
    idle_until_asleep(unreg);
    KT_EXPECT(!unregistered);
    complete(&handler_go);
    idle_until(&c.done, 2);
    KT_EXPECT(unregistered);
    KT_EXPECT_EQ(c.read_result, 2); // "5\n"
    // The open file now answers -ENOENT and poll reports the hang-up.
    char buf[8];
    KT_EXPECT_EQ(ktest::proc_test_read_file(&c.f, buf, sizeof buf), -ENOENT);
    KT_EXPECT_EQ(c.f.f_ops->poll(&c.f, nullptr), 0x18u);
    // The file outlived its table, and closing it must still work after the header is gone.
    ktest::proc_test_close(&c.f);
    KT_EXPECT(!ktest::proc_test_exists("sys/ktest/sleepy"));
}

KTEST(proc, sysctl_poll_reports_each_notification_once_and_big_writes_fail_first)
{
    sysctl_table_header *h = register_sysctl("ktest", polled_table);
    KT_EXPECT(h != nullptr);
    file f;
    KT_EXPECT_EQ(ktest::proc_test_open("sys/ktest/polled", &f), 0);
    // A fresh open counts as up to date, so the first poll gives the quiet answer. The null table
    // means that poll only reports and queues no waiter.
    KT_EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x145u);
    sysctl_poll_notify(&ktest_poll);
    KT_EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x4bu);
    // Reporting a change also consumes it: the same file polled again without a new notification
    // is quiet.
    KT_EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x145u);
    sysctl_poll_notify(&ktest_poll);
    sysctl_poll_notify(&ktest_poll);
    // Two notifications between polls merge into one report, because a file only compares the
    // event count with the one it last saw.
    KT_EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x4bu);
    KT_EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x145u);

    // 4 MiB is refused before any buffer or handler.
    handler_calls = 0;
    static char one_byte = '1';
    // The vector claims 4 MiB with a single byte behind it. That works only as long as the size is
    // refused before anything is copied.
    kvec v = {&one_byte, 4194304};
    iov_iter iter;
    // ITER_SOURCE means that the data flows out of the vector, as a write needs.
    iov_iter_kvec(&iter, ITER_SOURCE, &v, 1, 4194304);
    kiocb iocb = {};
    iocb.ki_filp = &f;
    KT_EXPECT_EQ(f.f_ops->write_iter(&iocb, &iter), -ENOMEM);
    KT_EXPECT_EQ(handler_calls, 0);
    ktest::proc_test_close(&f);
    unregister_sysctl_table(h);
}

KTEST(proc, information_files_show_the_running_system)
{
    KT_SCRATCH(char, buf, [4096]);
    KT_EXPECT(ktest::proc_test_read("cpuinfo", buf, sizeof buf) > 0);
    // The 20 characters compared end at the second colon, so the processor's name after it is left
    // open.
    KT_EXPECT(!strncmp(buf, "processor\t: 0\ncpu\t\t: ", 20));
    KT_EXPECT(ktest::proc_test_read("interrupts", buf, sizeof buf) > 0);
    KT_EXPECT(strstr(buf, "\nLOC: ") != nullptr);
    KT_EXPECT(strstr(buf, "  Local timer interrupts for timer event device\n") != nullptr);
    KT_EXPECT(ktest::proc_test_read("version", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(buf, "Morvu version " UTS_RELEASE " (morvu@build) " UTS_VERSION "\n");
    long n = ktest::proc_test_read("cmdline", buf, sizeof buf);
    KT_EXPECT(n > 0 && buf[n - 1] == '\n');
    // The file is the saved command line plus one newline, hence the extra 1.
    KT_EXPECT_EQ((size_t)n, strlen(saved_cmdline) + 1);
    // The fixed part of the tree, in name order.
    KT_EXPECT(ktest::proc_test_list("tty", buf, sizeof buf) > 0);
    // Names under tty are ordered by length first and by letters second: ldisc has five, driver
    // and ldiscs six, drivers seven.
    KT_EXPECT_STREQ(buf, "ldisc\ndriver\nldiscs\ndrivers\n");
    KT_EXPECT(ktest::proc_test_exists("fs/nfsd"));
    KT_EXPECT(ktest::proc_test_exists("sys/kernel/pid_max"));
    // No board tree here has run-time services: no rtas under powerpc.
    KT_EXPECT(ktest::proc_test_exists("powerpc"));
    // A listing of 0 bytes shows a directory that exists but has no entries.
    KT_EXPECT_EQ(ktest::proc_test_list("powerpc", buf, sizeof buf), 0);
    KT_EXPECT(!ktest::proc_test_exists("rtas"));
}

namespace {

// Does no work, so what remains in the timing is the cost of the call path around it.
ssize_t empty_read(file *, char *, size_t, loff_t *) { return 0; }
constexpr proc_ops empty_read_ops = {.read = empty_read};
int bench_value = 12345;
sysctl_entry bench_table[] = {
    {"bench", &bench_value, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

} // namespace

KTEST(proc, bench_use_count_wrapped_read_and_one_int_sysctl_read)
{
    constexpr unsigned long rounds = 64;
    proc_dir_entry *de = proc_create("ktest-bench", 0444, nullptr, &empty_read_ops);
    KT_EXPECT(de != nullptr);
    unsigned long t0 = ktest::tb();
    for (unsigned long i = 0; i < rounds; i++) {
        // The entry is left only if entering succeeded, which keeps the use count balanced.
        if (proc_entry_enter(de))
            proc_entry_leave(de);
    }
    unsigned long enter_leave = ktest::tb() - t0;
    printk("bench: proc proc_entry_enter+proc_entry_leave %lu instructions\n", ktest::per_op(enter_leave, rounds));

    file f;
    KT_EXPECT_EQ(ktest::proc_test_open("ktest-bench", &f), 0);
    char buf[16];
    // The member's own call, made the way the wrapper makes it: through a
    // pointer the compiler cannot resolve (a direct call would be inlined
    // away, leaving nothing to subtract).
    ssize_t (*volatile member)(file *, char *, size_t, loff_t *) = empty_read;
    t0 = ktest::tb();
    for (unsigned long i = 0; i < rounds; i++)
        (void)member(&f, buf, sizeof buf, &f.f_offset);
    unsigned long direct = ktest::tb() - t0;
    t0 = ktest::tb();
    for (unsigned long i = 0; i < rounds; i++)
        (void)f.f_ops->read(&f, buf, sizeof buf, &f.f_offset);
    unsigned long wrapped = ktest::tb() - t0;
    // The counts are unsigned, so a direct loop that happened to take longer would give a huge
    // difference. That case is reported as 0.
    printk("bench: proc wrapped read over the member's own cost %lu instructions\n",
           ktest::per_op(wrapped > direct ? wrapped - direct : 0, rounds));
    // Closed before the removal, so that no open file is left for it to release.
    ktest::proc_test_close(&f);
    remove_proc_entry("ktest-bench", nullptr);

    sysctl_table_header *h = register_sysctl("ktest", bench_table);
    KT_EXPECT(h != nullptr);
    const sysctl_entry *e = &h->table[0];
    ssize_t n = 0;
    t0 = ktest::tb();
    for (unsigned long i = 0; i < rounds; i++) {
        // Vector, iterator and position are rebuilt in each round because a read uses them up.
        // With the position left past 0, the next read would give end of file instead of the
        // number.
        kvec v = {buf, sizeof buf};
        iov_iter iter;
        iov_iter_kvec(&iter, ITER_DEST, &v, 1, sizeof buf);
        loff_t pos = 0;
        n = sysctl_call_handler(h, e, &iter, &pos, 0);
    }
    unsigned long handler = ktest::tb() - t0;
    // Five digits of 12345 and a newline.
    KT_EXPECT_EQ(n, 6);
    printk("bench: sysctl sysctl_call_handler one-int read %lu instructions\n", ktest::per_op(handler, rounds));
    unregister_sysctl_table(h);
}

KTEST(proc, non_blocking_kmsg_read_with_nothing_unread_is_eagain)
{
    file f;
    KT_EXPECT_EQ(ktest::proc_test_open("kmsg", &f), 0);
    // Sets the non-blocking flag on the open file; otherwise the read would sleep until a record
    // arrived.
    f.f_oflags |= 0x800;
    const u64 saved = syslog_next_seq;
    // Moves the shared read position to the end of the log, so nothing is unread. A record logged
    // between here and the poll would upset both results.
    syslog_next_seq = log_ring_next_seq(log_ring_current);
    char buf[8];
    ssize_t r = f.f_ops->read(&f, buf, sizeof buf, &f.f_offset);
    unsigned int mask = f.f_ops->poll(&f, nullptr);
    // The position is global, so it is put back before the results are checked.
    syslog_next_seq = saved;
    KT_EXPECT_EQ(r, -EAGAIN);
    KT_EXPECT_EQ(mask, 0u);
    // With the old position restored there are unread records again, and the same file polls as
    // readable.
    KT_EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x41u);
    ktest::proc_test_close(&f);
}

namespace {

int files_a = 10, files_b = 20;
// Beta stands before alpha here, while the directory listing is expected in alphabetical order, so
// the order of the table does not show through.
sysctl_entry ktest_files_table[] = {
    {"beta", &files_b, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"alpha", &files_a, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};


// A second mount with one option; its root, holding an active reference.
dentry *mount_with(const char *key, const char *value)
{
    fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
    if (IS_ERR(fc))
        return nullptr;
    dentry *root = nullptr;
    // Both calls return 0 on success. The option is parsed first because the tree is built from
    // what the context holds.
    if (!vfs_parse_fs_string(fc, key, value, strlen(value)) && !vfs_get_tree(fc)) {
        // The context drops its own reference to the root when it is put, so the caller needs a
        // separate one.
        root = dentry_get(fc->root);
        // Keeps the super block alive after the context is gone; unmount gives this reference back
        // through deactivate_super.
        atomic_inc(&root->d_sb->s_active);
        // vfs_get_tree returns with the umount lock held for writing.
        up_write(&root->d_sb->s_umount);
    }
    put_fs_context(fc);
    return root;
}

void unmount(dentry *root)
{
    // Read before dput, after which the root may no longer be used. The dentry reference has to go
    // before the super block is shut down.
    super_block *sb = root->d_sb;
    dput(root);
    deactivate_super(sb);
}

int hello_show(seq_file *m, void *)
{
    seq_puts(m, "hello\n");
    return 0;
}

constexpr proc_ops permanent_ops = {.flags = PROC_FLAG_PERMANENT};

} // namespace

KTEST(proc, sysctl_files_read_write_list_and_check_access)
{
    sysctl_table_header *h = register_sysctl("ktestfiles", ktest_files_table);
    KT_EXPECT(h != nullptr);
    static char buf[64];
    KT_EXPECT_EQ(ktest::proc_test_read("sys/ktestfiles/alpha", buf, sizeof buf), 3);
    KT_EXPECT_STREQ(buf, "10\n");
    // Six bytes for "alpha" with its newline and five for "beta" make 11.
    KT_EXPECT_EQ(ktest::proc_test_list("sys/ktestfiles", buf, sizeof buf), 11);
    KT_EXPECT_STREQ(buf, "alpha\nbeta\n");
    file f;
    KT_EXPECT_EQ(ktest::proc_test_open("sys/ktestfiles/alpha", &f), 0);
    KT_EXPECT_EQ(ktest::proc_test_write_file(&f, "42"), 2);
    KT_EXPECT_EQ(files_a, 42);
    // Text that is not a number is refused as a whole, and the check after it shows that the
    // earlier 42 stays.
    KT_EXPECT_EQ(ktest::proc_test_write_file(&f, "abc"), -EINVAL);
    KT_EXPECT_EQ(files_a, 42);
    inode *in = file_inode(&f);
    KT_EXPECT_EQ(in->i_mode, S_IFREG | 0644);
    // Execute is refused whatever the mode; /proc/sys refuses write.
    KT_EXPECT_EQ(in->i_op->permission(in, 1), -EACCES);
    KT_EXPECT_EQ(in->i_op->permission(in, 2), 0);
    iattr chmod = {};
    chmod.ia_valid = CHG_MODE;
    // The mode comes from the table entry, so changing it through the file system is refused.
    KT_EXPECT_EQ(in->i_op->setattr(f.f_location.dentry, &chmod), -EPERM);
    ktest::proc_test_close(&f);
    dentry *sys = ktest::proc_test_walk("sys");
    KT_EXPECT(sys != nullptr);
    KT_EXPECT_EQ(d_inode(sys)->i_op->permission(d_inode(sys), 2), -EACCES);
    // Reading and searching the directory are both allowed; the two bits are asked for in one
    // call.
    KT_EXPECT_EQ(d_inode(sys)->i_op->permission(d_inode(sys), 4 | 1), 0);
    dput(sys);
    dentry *beta = ktest::proc_test_walk("sys/ktestfiles/beta");
    KT_EXPECT(beta != nullptr);
    // Beta is 0444, so the caller that may write alpha gets no write access here.
    KT_EXPECT_EQ(d_inode(beta)->i_op->permission(d_inode(beta), 2), -EACCES);
    dput(beta);
    unregister_sysctl_table(h);
    KT_EXPECT(!ktest::proc_test_exists("sys/ktestfiles/alpha"));
}

KTEST(proc, kernel_random_directory_shows_the_generator)
{
    static char buf[128];
    KT_EXPECT_EQ(ktest::proc_test_read("sys/kernel/random/poolsize", buf, sizeof buf), 4);
    KT_EXPECT_STREQ(buf, "256\n");
    KT_EXPECT_EQ(ktest::proc_test_read("sys/kernel/random/urandom_min_reseed_secs", buf, sizeof buf), 3);
    KT_EXPECT_STREQ(buf, "60\n");
    // boot_id stays, uuid changes at each read; both are the text form.
    static char first[64], second[64];
    // The text form has 32 hex digits and 4 dashes, 36 characters, and the newline makes 37.
    KT_EXPECT_EQ(ktest::proc_test_read("sys/kernel/random/boot_id", first, sizeof first), 37);
    KT_EXPECT_EQ(ktest::proc_test_read("sys/kernel/random/boot_id", second, sizeof second), 37);
    KT_EXPECT_STREQ(first, second);
    // Eight digits, a dash, four digits and a dash put the version digit at index 14.
    KT_EXPECT_EQ(first[14], '4');
    KT_EXPECT_EQ(ktest::proc_test_read("sys/kernel/random/uuid", first, sizeof first), 37);
    KT_EXPECT_EQ(ktest::proc_test_read("sys/kernel/random/uuid", second, sizeof second), 37);
    KT_EXPECT(strcmp(first, second) != 0);
    KT_EXPECT(ktest::proc_test_list("sys/kernel/random", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(buf, "boot_id\nentropy_avail\npoolsize\nurandom_min_reseed_secs\nuuid\nwrite_wakeup_threshold\n");
}

// A subset mount hides ordinary entries in two places, at name lookup and at open. The test checks
// both, and then that a remount changes only the option it names.
KTEST(proc, pid_subset_mount_refuses_entries_but_opens_permanent_files_and_remount_keeps_options)
{
    proc_dir_entry *dir = proc_mkdir("ktest-subset", nullptr);
    KT_EXPECT(dir != nullptr);
    KT_EXPECT(proc_create("perm", 0, dir, &permanent_ops) != nullptr);
    KT_EXPECT(proc_create_single_data("plain", 0, dir, hello_show, nullptr) != nullptr);
    dentry *root = mount_with("subset", "pid");
    KT_EXPECT(root != nullptr);
    // Lookup by name fails on this mount, so the entries are walked on the ordinary one below.
    KT_EXPECT(ktest::proc_test_walk_from(root, "ktest-subset") == nullptr);
    dentry *plain = ktest::proc_test_walk("ktest-subset/plain");
    dentry *perm = ktest::proc_test_walk("ktest-subset/perm");
    KT_EXPECT(plain && perm);
    // Inodes of the entries on the subset mount, reached another way.
    inode *pi = proc_inode_for_entry(root->d_sb, proc_entry_get(PDE(d_inode(plain))));
    // Each inode is made on the subset mount's super block from a fresh entry reference;
    // afterwards only the inode is put.
    inode *qi = proc_inode_for_entry(root->d_sb, proc_entry_get(PDE(d_inode(perm))));
    static file f;
    f = {};
    // Open makes its own check: the plain entry is refused although its inode is already in hand,
    // while the permanent one opens.
    KT_EXPECT_EQ(pi->i_fop->open(pi, &f), -ENOENT);
    KT_EXPECT_EQ(qi->i_fop->open(qi, &f), 0);
    iput(pi);
    iput(qi);
    dput(plain);
    dput(perm);

    // A remount that names only gid keeps subset.
    fs_context *fc = fs_context_for_reconfigure(root, 0, 0);
    KT_EXPECT(!IS_ERR(fc));
    KT_EXPECT_EQ(vfs_parse_fs_string(fc, "gid", "7", 1), 0);
    // As a remount calls it: under the umount lock.
    down_write(&root->d_sb->s_umount);
    KT_EXPECT_EQ(proc_remount_apply(fc), 0);
    up_write(&root->d_sb->s_umount);
    put_fs_context(fc);
    proc_mount_info *info = proc_sb_info(root->d_sb);
    // The gid is the new value, while pid_only still holds the 1 from the first mount.
    KT_EXPECT_EQ(info->pid_gid, 7u);
    KT_EXPECT_EQ(info->pid_only, 1u);
    // Each mount has its own super block.
    KT_EXPECT(root->d_sb != ktest::proc_test_root()->d_sb);
    unmount(root);
    // A permanent entry never goes; this one is the test's own.
    proc_child_find(dir, "perm", 4)->flags &= (u8)~PROC_FLAG_PERMANENT;
    // Takes the directory together with both entries in it, perm only because its permanent flag
    // has just been cleared.
    proc_remove(dir);
    KT_EXPECT(!ktest::proc_test_exists("ktest-subset"));
}
