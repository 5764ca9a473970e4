// Open-file records and the per-task descriptor calls: table growth under
// "nr_open", dup over reserved slots and the fork copy, close_range, the
// open-file limit and the deferred final release.
#include <morvu/ktest.h>
#include "ktest_files.h"
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/cred.h>
#include "ktest_cred.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/preempt.h>
#include <morvu/sched.h>
#include <morvu/timer.h>
#include "ktest_threads.h"
#include "ktest_rcu.h"
#include "ktest_assert.h"
#include <morvu/string.h>

namespace {

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// Files that count their final release.
struct release_count {
    int released;
    bool in_irq_at_put;
    bool by_worker; // in process context, in a kernel thread other than the case's
};
constinit release_count rel;
constinit task_struct *case_task;

int count_release(inode *, file *)
{
    rel.released++;
    rel.by_worker = !in_interrupt() && (get_current()->flags & PF_KTHREAD) && get_current() != case_task;
    return 0;
}
constinit const file_operations counted_ops = {.release = count_release};

file *counted_file()
{
    file *f = file_alloc_counted(open_read_write, nullptr);
    if (IS_ERR(f))
        return nullptr;
    f->f_ops = &counted_ops;
    f->f_modebits |= fm_opened;
    return f;
}

using ktest::own_table;

void wait_released(int count)
{
    for (int i = 0; i < 50 && READ_ONCE(rel.released) < count; i++)
        ktest::wait_step(1);
}

} // namespace

// The record takes one reference on the opener's set and its release drops
// it; a record opened with none holds none.
KTEST(files, record_takes_and_drops_one_credentials_reference)
{
    // A set of the case's own: no other task counts on it.
    credentials *c = prepare_creds();
    KT_EXPECT(c != nullptr);
    if (!c)
        return;
    const int before = atomic_read(&c->usage);
    file *f = file_alloc_counted(open_read_write, c);
    KT_EXPECT(!IS_ERR(f));
    if (IS_ERR(f)) {
        put_cred(c);
        return;
    }
    KT_EXPECT(f->f_creds == c);
    KT_EXPECT_EQ(atomic_read(&c->usage), before + 1);
    KT_EXPECT_EQ(atomic_read(&f->f_refcnt), 1);
    fput(f);
    for (int i = 0; i < 50 && atomic_read(&c->usage) != before; i++)
        ktest::wait_step(1);
    KT_EXPECT_EQ(atomic_read(&c->usage), before);
    file *g = file_alloc_counted(open_read_write, nullptr);
    KT_EXPECT(!IS_ERR(g));
    if (!IS_ERR(g)) {
        KT_EXPECT(g->f_creds == nullptr);
        KT_EXPECT_EQ(atomic_read(&c->usage), before);
        fput(g);
    }
    put_cred(c);
}

KTEST(files, table_grows_32_256_512_and_stops_at_nr_open_rounded_up)
{
    own_table o;
    KT_EXPECT(o.t != nullptr);
    if (!o.t)
        return;
    for (int i = 0; i < 32; i++)
        KT_EXPECT_EQ(get_unused_fd_flags(0), i);
    KT_EXPECT_EQ(o.t->fdt->capacity, 32u);
    KT_EXPECT_EQ(fd_alloc_below_limit(0, 1024), 32);
    KT_EXPECT_EQ(o.t->fdt->capacity, 256u);
    for (int i = 33; i < 256; i++)
        (void)fd_alloc_below_limit(0, 1024);
    KT_EXPECT_EQ(fd_alloc_below_limit(0, 1024), 256);
    KT_EXPECT_EQ(o.t->fdt->capacity, 512u);
    // Limited by the caller's limit before any growth.
    KT_EXPECT_EQ(fd_alloc_below_limit(0, 257), -EMFILE);
    put_unused_fd(7);
    KT_EXPECT_EQ(get_unused_fd_flags(open_cloexec), 7);
    KT_EXPECT(fd_get_cloexec(7));
    for (unsigned i = 0; i <= 256; i++)
        put_unused_fd(i);
    KT_EXPECT_EQ(get_unused_fd_flags(0), 0);
    put_unused_fd(0);

    int saved = sysctl_nr_open;
    sysctl_nr_open = 100;
    {
        own_table small;
        file *f = counted_file();
        KT_EXPECT(f != nullptr);
        int fd = get_unused_fd_flags(0);
        fd_install((unsigned)fd, f);
        // The ceiling refuses before the table would grow to 128.
        KT_EXPECT_EQ(dup2_syscall((unsigned)fd, 100), -EBADF);
        for (int i = 1; i < 128; i++)
            KT_EXPECT_EQ(fd_alloc_below_limit(0, 4096), i);
        KT_EXPECT_EQ(small.t->fdt->capacity, 128u);
        KT_EXPECT_EQ(fd_alloc_below_limit(0, 4096), -EMFILE);
        for (unsigned i = 1; i < 128; i++)
            put_unused_fd(i);
    }
    sysctl_nr_open = saved;
}

KTEST(files, dup_family_and_reserved_slots_across_the_fork_copy)
{
    own_table o;
    rel = {};
    file *a = counted_file(), *b = counted_file();
    KT_EXPECT(a && b);
    if (!a || !b)
        return;
    int fa = get_unused_fd_flags(0), fb = get_unused_fd_flags(0);
    fd_install((unsigned)fa, a);
    fd_install((unsigned)fb, b);
    int reserved = get_unused_fd_flags(0);
    KT_EXPECT_EQ(reserved, 2);

    struct {
        unsigned oldfd, newfd;
        int flags;
        long want;
    } const cases[] = {
        {0, 5, 0x1, -EINVAL},             // only O_CLOEXEC is a flag
        {0, 0, 0, -EINVAL},               // equal descriptors
        {9, 5, 0, -EBADF},                // nothing to duplicate
        {0, 2, 0, -EBUSY},                // reserved, not installed
        {0, 1024, 0, -EBADF},             // at RLIMIT_NOFILE
        {0, 6, (int)open_cloexec, 6},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(dup3_syscall(c.oldfd, c.newfd, c.flags), c.want);
    KT_EXPECT(fd_get_cloexec(6));
    KT_EXPECT_EQ(dup2_syscall(1, 1), 1);
    KT_EXPECT_EQ(dup2_syscall(4, 4), -EBADF);
    KT_EXPECT_EQ(dup_syscall(1), 3);
    KT_EXPECT_EQ(dup_syscall(20), -EBADF);

    // The copy a fork makes: installed files gain a reference, the slot a
    // sibling reserved is free in the child.
    int err = 1;
    files_table *child = files_struct_dup(o.t, ~0u, &err);
    KT_EXPECT(child != nullptr);
    KT_EXPECT_EQ(err, 0);
    if (child) {
        KT_EXPECT(!fd_is_open(child->fdt, 2));
        KT_EXPECT(fd_is_open(child->fdt, 3) && child->fdt->fd[3] == b);
        KT_EXPECT(child->fdt->close_on_exec[0] & (1u << 6));
        KT_EXPECT_EQ(atomic_read(&a->f_refcnt), 4); // fds 0 and 6, twice
        fd_close_on_exec_all(child);
        KT_EXPECT(!fd_is_open(child->fdt, 6) && !child->fdt->fd[6]);
        files_struct_put(child);
    }
    put_unused_fd((unsigned)reserved);
    // dup2 over an installed file closes the one that was there.
    KT_EXPECT_EQ(dup2_syscall(0, 1), 1);
    flush_delayed_fput();
    KT_EXPECT_EQ(rel.released, 0); // b is still at 3
    KT_EXPECT_EQ(close_syscall(3), 0);
    flush_delayed_fput();
    KT_EXPECT_EQ(rel.released, 1);
    KT_EXPECT_EQ(close_syscall(3), -EBADF);
}

KTEST(files, close_range_closes_upward_and_refuses_bad_ranges)
{
    own_table o;
    rel = {};
    for (int i = 0; i < 40; i++) {
        file *f = counted_file();
        KT_EXPECT(f != nullptr);
        if (!f)
            return;
        fd_install((unsigned)get_unused_fd_flags(0), f);
    }
    KT_EXPECT_EQ(close_range_syscall(5, 4, 0), -EINVAL);
    KT_EXPECT_EQ(close_range_syscall(3, 10, 0x4), -EINVAL);
    KT_EXPECT_EQ(close_range_syscall(3, ~0u, 0), 0);
    flush_delayed_fput();
    KT_EXPECT_EQ(rel.released, 37);
    for (unsigned fd = 0; fd < 3; fd++)
        KT_EXPECT(fd_is_open(o.t->fdt, fd));
    KT_EXPECT(!fd_is_open(o.t->fdt, 3));
    // Unsharing a table that only this task holds closes in place.
    KT_EXPECT_EQ(close_range_syscall(1, ~0u, close_range_unshare), 0);
    KT_EXPECT(o.me->files == o.t);
    // Shared: the task gets a private copy and the other holder keeps all.
    files_table *other = files_struct_get(o.me);
    KT_EXPECT_EQ(close_range_syscall(0, ~0u, close_range_unshare), 0);
    KT_EXPECT(o.me->files != other);
    KT_EXPECT(!fd_is_open(o.me->files->fdt, 0));
    KT_EXPECT(fd_is_open(other->fdt, 0));
    files_struct_put(other);
    flush_delayed_fput();
    KT_EXPECT_EQ(rel.released, 40);
}

KTEST(files, file_max_refuses_unprivileged_opens_and_logs_each_new_high)
{
    static const cred_fs_identity user = {1000, 1000, 0, {}, 0};
    static const cred_fs_identity admin = {1000, 1000, 0, {}, 1ull << 21};
    unsigned long saved = files_stat_max;
    // A release an earlier case deferred would lower the count midway.
    flush_delayed_fput();
    files_stat_max = (unsigned long)files_open_count() + 1;
    u64 seq = log_seq();
    file *held[3] = {};
    cred_fs_override = &user;
    held[0] = file_alloc_counted(0, nullptr);
    file *refused = file_alloc_counted(0, nullptr);
    file *again = file_alloc_counted(0, nullptr);
    cred_fs_override = &admin;
    held[1] = file_alloc_counted(0, nullptr);
    cred_fs_override = &user;
    file *higher = file_alloc_counted(0, nullptr);
    cred_fs_override = nullptr;
    held[2] = file_alloc_uncounted(0, nullptr);
    KT_EXPECT(!IS_ERR(held[0]) && !IS_ERR(held[1]) && !IS_ERR(held[2]));
    KT_EXPECT_EQ(PTR_ERR(refused), -ENFILE);
    KT_EXPECT_EQ(PTR_ERR(again), -ENFILE);
    KT_EXPECT_EQ(PTR_ERR(higher), -ENFILE);
    // Once for the count at the first refusal and once for the higher one.
    KT_EXPECT_EQ(ktest_log_count(seq, "VFS: file-max limit"), 2);
    KT_EXPECT_EQ(files_stat_read().nr_free_files, 0ul);
    long before = files_open_count();
    for (file *f : held)
        if (!IS_ERR(f))
            fput(f);
    flush_delayed_fput();
    KT_EXPECT_EQ(files_open_count(), before - 2); // the uncounted one never counted
    files_stat_max = saved;
}

namespace {
constinit wheel_timer irq_put_timer;
constinit file *irq_put_file;

void irq_put(wheel_timer *)
{
    rel.in_irq_at_put = in_interrupt();
    fput(irq_put_file);
    // Never in the context of the last reference.
    if (rel.released)
        rel.in_irq_at_put = false;
}
} // namespace

KTEST(files, a_file_put_in_interrupt_context_is_released_by_the_deferred_run)
{
    // The release comes from the list's run in a worker, queued a tick
    // after the put; a run another file queued earlier takes this one
    // along sooner, so the tick it lands on is no part of the contract.
    flush_delayed_fput();
    rel = {};
    case_task = get_current();
    irq_put_file = counted_file();
    KT_EXPECT(irq_put_file != nullptr);
    if (!irq_put_file)
        return;
    timer_setup(&irq_put_timer, irq_put, 0);
    (void)mod_timer(&irq_put_timer, jiffies + 1);
    wait_released(1);
    KT_EXPECT(rel.in_irq_at_put);
    KT_EXPECT_EQ(rel.released, 1);
    KT_EXPECT(rel.by_worker);
    // The run is done with the file before the next case counts files.
    flush_delayed_fput();
}

namespace {
struct held_release {
    int entered, go, left, calling, flushed, left_at_flush, done;
    file *f;
};
constinit held_release hr;

int held_release_op(inode *, file *)
{
    WRITE_ONCE(hr.entered, 1);
    while (!READ_ONCE(hr.go)) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        (void)schedule_timeout(1);
    }
    WRITE_ONCE(hr.left, 1);
    return 0;
}
constinit const file_operations held_ops = {.release = held_release_op};

int put_held(void *)
{
    fput(hr.f);
    ktest::mark_done(&hr.done);
    do_exit(0);
}

int flush_held(void *)
{
    WRITE_ONCE(hr.calling, 1);
    flush_delayed_fput();
    WRITE_ONCE(hr.left_at_flush, READ_ONCE(hr.left));
    WRITE_ONCE(hr.flushed, 1);
    ktest::mark_done(&hr.done);
    do_exit(0);
}
} // namespace

KTEST(files, flushing_the_deferred_releases_waits_for_a_run_in_progress)
{
    flush_delayed_fput();
    hr = {};
    hr.f = file_alloc_counted(open_read_write, nullptr);
    KT_EXPECT(!IS_ERR(hr.f));
    if (IS_ERR(hr.f))
        return;
    hr.f->f_ops = &held_ops;
    hr.f->f_modebits |= fm_opened;
    // A kernel thread's put goes to the deferred run, whose release is
    // held until the flush has been asked for.
    KT_EXPECT(ktest::thread_start(put_held, nullptr, "kt_put") != nullptr);
    for (int i = 0; i < 200 && !READ_ONCE(hr.entered); i++)
        ktest::wait_step(1);
    KT_EXPECT(READ_ONCE(hr.entered));
    bool started = ktest::thread_start(flush_held, nullptr, "kt_flush") != nullptr;
    KT_EXPECT(started);
    for (int i = 0; started && i < 200 && !READ_ONCE(hr.calling); i++)
        ktest::wait_step(1);
    for (int i = 0; i < 5; i++)
        ktest::wait_step(1);
    KT_EXPECT(!READ_ONCE(hr.flushed));
    WRITE_ONCE(hr.go, 1);
    ktest::idle_until(&hr.done, started ? 2 : 1);
    KT_EXPECT(hr.left_at_flush);
    KT_EXPECT_EQ(hr.left, 1);
}

// Records come back from the cache holding what their last user left: a
// new one is zero in every field its allocation does not set. The dirtied
// fields are those the release of an unopened record never reads.
KTEST(files, a_recycled_record_starts_zeroed)
{
    constexpr int n = 32;
    file *f[n];
    for (int round = 0; round < 2; round++) {
        for (auto &x : f) {
            x = file_alloc_uncounted(open_read_write, nullptr);
            KT_ASSERT(!IS_ERR(x));
        }
        for (file *x : f) {
            KT_EXPECT_EQ(x->f_offset, 0ll);
            KT_EXPECT_EQ(x->f_version, 0ull);
            KT_EXPECT(x->private_data == nullptr && x->f_pagecache == nullptr && x->f_owner.pid_ref == nullptr);
            KT_EXPECT_EQ(x->f_write_hint, 0u);
            KT_EXPECT_EQ(x->f_wb_err + x->f_sb_err, 0u);
            const auto *ra = reinterpret_cast<const unsigned char *>(&x->f_ra);
            KT_EXPECT(ra[0] == 0 && !memcmp(ra, ra + 1, sizeof(x->f_ra) - 1));
            KT_EXPECT_EQ(atomic_read(&x->f_refcnt), 1);
            KT_EXPECT_EQ(x->f_modebits & (fm_read | fm_write | fm_no_account), fm_read | fm_write | fm_no_account);
            x->f_offset = 0x12345678;
            x->f_version = 77;
            x->private_data = x;
            x->f_pagecache = reinterpret_cast<address_space *>(x);
            x->f_write_hint = 3;
            x->f_wb_err = x->f_sb_err = 9;
            memset(&x->f_ra, 0xa5, sizeof(x->f_ra));
        }
        for (file *x : f)
            fput(x);
        flush_delayed_fput();
        ktest::rcu_flush();
    }
}
