// The hardware-random core with fake sources: registration and the choice
// of the current source, user selection, /dev/hwrng reads, the fill
// thread's credit and its stopping, and managed registration.
#include "char/random_test_util.h"
#include "../../../drivers/char/hw_random/core_internal.h"
#include "../../../drivers/char/random_internal.h"
#include <morvu/device.h>
#include <cerrno>
#include "support/device_fixture.h"

using namespace randtest;

namespace {
// Stands in for a hardware source: it counts its calls, keeps the last arguments and returns a
// known byte pattern, so a test can tell what the core asked of which source. Each body runs in an
// untouched child, calls core_up() first, then registers fakes and looks at the core's globals.
// The fill thread does not run by itself; seam_kthread_run executes its function on request, and
// stop_after makes it end. The fakes are locals of the body, so the core must let go of them
// before it returns.
struct fake {
    // Must stay first, because of() casts the hwrng address back to the fake.
    hwrng rng{};
    int reads = 0, inits = 0, cleanups = 0;
    int bytes = 32;       // per read; 0 for none
    // A negative value means the fake never asks for a stop.
    int stop_after = -1;  // reads before the thread is asked to stop
    int init_err = 0;
    int last_wait = -1;
    size_t last_max = 0;
};

fake *of(hwrng *r) { return reinterpret_cast<fake *>(r); }

int fake_read(hwrng *r, void *data, size_t max, bool wait)
{
    fake *f = of(r);
    f->reads++;
    f->last_wait = wait;
    f->last_max = max;
    // The stop is requested from inside a read, so the thread still handles this read's result
    // before its loop ends. Reads made during registration count too.
    if (f->stop_after >= 0 && f->reads >= f->stop_after)
        seam_set_kthread_should_stop(true);
    // Returns the smaller of bytes and max. Byte i is 0xa0 + i, so a test can tell from a value
    // which position it was read from.
    const size_t n = f->bytes < static_cast<int>(max) ? static_cast<size_t>(f->bytes) : max;
    for (size_t i = 0; i < n; i++)
        static_cast<u8 *>(data)[i] = static_cast<u8>(0xa0 + i);
    return static_cast<int>(n);
}
int fake_init(hwrng *r)
{
    of(r)->inits++;
    return of(r)->init_err;
}
void fake_cleanup(hwrng *r) { of(r)->cleanups++; }

void make(fake &f, const char *name, u16 quality, bool with_init = true)
{
    f.rng.name = name;
    f.rng.read = fake_read;
    f.rng.quality = quality;
    if (with_init) {
        f.rng.init = fake_init;
        f.rng.cleanup = fake_cleanup;
    }
}

std::string attr(ssize_t (*show)(char *))
{
    char buf[256];
    const ssize_t n = show(buf);
    // A negative result becomes "error", so a failed show can be compared like any other text.
    return n < 0 ? "error" : std::string(buf, static_cast<size_t>(n));
}

void core_up() { ASSERT_EQ(hwrng_core_init(), 0); }
} // namespace

TEST(hwrng, no_source_reads_enodev_and_opens_only_for_reading)
{
    fresh([] {
        core_up();
        misc_device *m = misc_device_find(183);
        ASSERT_EQ(m, &hwrng_misc_device);
        EXPECT_STREQ(m->name, "hw_random");
        EXPECT_STREQ(m->nodename, "hwrng");
        EXPECT_STREQ(m->groups[0]->name, "rng_current");
        EXPECT_EQ(m->groups[0]->mode, 0644);
        EXPECT_STREQ(m->groups[1]->name, "rng_available");
        EXPECT_STREQ(m->groups[2]->name, "rng_selected");
        EXPECT_EQ(m->groups[3], nullptr);
        file rd{}, wr{}, rw{};
        // Flag values 1 and 2 are write-only and read-write; both must be refused at open.
        wr.f_oflags = 1;
        rw.f_oflags = 2;
        const file_operations *ops = m->fops;
        EXPECT_EQ(ops->open(nullptr, &rd), 0);
        EXPECT_EQ(ops->open(nullptr, &wr), -EINVAL);
        EXPECT_EQ(ops->open(nullptr, &rw), -EINVAL);
        EXPECT_EQ(ops->llseek, noop_llseek);
        char buf[8];
        EXPECT_EQ(ops->read(&rd, buf, sizeof(buf), nullptr), -ENODEV);
        // A read of no bytes succeeds even without a source, as there is nothing to fetch.
        EXPECT_EQ(ops->read(&rd, buf, 0, nullptr), 0);
        EXPECT_EQ(attr(hwrng_rng_current_show), "none\n");
        EXPECT_EQ(attr(hwrng_rng_available_show), "\n");
        EXPECT_EQ(attr(hwrng_rng_selected_show), "0\n");
        hwrng_core_exit();
        EXPECT_EQ(misc_device_find(183), nullptr);
    });
}

TEST(hwrng, registration_rules_and_the_thread_follows_quality)
{
    fresh([] {
        core_up();
        fake a, b, bad;
        make(a, "a", 0);
        make(b, "a", 0);
        EXPECT_EQ(hwrng_register(&bad.rng), -EINVAL) << "no name";
        bad.rng.name = "x";
        EXPECT_EQ(hwrng_register(&bad.rng), -EINVAL) << "no read callback";
        ASSERT_EQ(hwrng_register(&a.rng), 0);
        // The duplicate name is refused though b is another record; names are how users select a
        // source.
        EXPECT_EQ(hwrng_register(&b.rng), -EEXIST);
        EXPECT_EQ(hwrng_current, &a.rng);
        EXPECT_EQ(a.inits, 1);
        EXPECT_EQ(seam_kthreads_created(), 0) << "quality 0, default 0: no thread";
        EXPECT_EQ(a.reads, 1) << "early randomness";
        // The early read must not wait, since it happens during registration.
        EXPECT_EQ(a.last_wait, 0);
        EXPECT_EQ(a.last_max, 16u);
        fake c;
        make(c, "c", 2000);
        ASSERT_EQ(hwrng_register(&c.rng), 0);
        EXPECT_EQ(hwrng_current, &c.rng) << "better quality takes over";
        // Quality is counted in 1024ths of a bit per bit. Unclamped, 2000 would credit 32 * 8 *
        // 2000 / 1024 = 500 bits for the 256 received.
        EXPECT_EQ(hwrng_current_quality, 1024) << "clamped";
        EXPECT_EQ(a.cleanups, 1) << "the old current's last reference went";
        ASSERT_EQ(seam_kthreads_created(), 1);
        EXPECT_EQ(attr(hwrng_rng_available_show), "c a \n");
        // The thread: each 32-byte read credits 256 bits at quality 1024.
        c.stop_after = 1;
        seam_kthread_run(hwrng_fill_thread);
        // The stop request belongs to the seam, not to one thread, and would still be seen later
        // if left set.
        seam_set_kthread_should_stop(false);
        EXPECT_EQ(input_pool.init_bits, 256u);
        EXPECT_TRUE(rng_is_initialized());
        EXPECT_EQ(c.last_wait, 1);
        EXPECT_EQ(c.last_max, 32u);
        // Unregistering the last sources stops the thread; each returns after
        // its cleanup.
        task_struct *t = hwrng_fill_thread;
        hwrng_unregister(&c.rng);
        EXPECT_EQ(c.cleanups, 1);
        // With c gone the core falls back to a, which is initialised again; that is why a's
        // cleanups reach 2 at the end.
        EXPECT_EQ(hwrng_current, &a.rng);
        EXPECT_TRUE(seam_kthread_stopped(t)) << "quality 0 again: stopped";
        EXPECT_EQ(hwrng_fill_thread, nullptr);
        hwrng_unregister(&a.rng);
        EXPECT_EQ(a.cleanups, 2);
        EXPECT_EQ(hwrng_current, nullptr);
    });
}

TEST(hwrng, user_selection_sticks_until_an_empty_write)
{
    fresh([] {
        core_up();
        fake a, b, c;
        make(a, "a", 10);
        make(b, "b", 20);
        make(c, "c", 30);
        ASSERT_EQ(hwrng_register(&a.rng), 0);
        ASSERT_EQ(hwrng_register(&b.rng), 0);
        EXPECT_EQ(attr(hwrng_rng_current_show), "b\n");
        // A store returns the length written, here 2, and the newline is not part of the name
        // compared.
        EXPECT_EQ(hwrng_rng_current_store("a\n", 2), 2);
        EXPECT_EQ(attr(hwrng_rng_current_show), "a\n");
        EXPECT_EQ(attr(hwrng_rng_selected_show), "1\n");
        ASSERT_EQ(hwrng_register(&c.rng), 0);
        EXPECT_EQ(hwrng_current, &a.rng) << "the user's choice holds";
        // An unknown name counts as a successful write but changes nothing.
        EXPECT_EQ(hwrng_rng_current_store("nosuch", 6), 6);
        EXPECT_EQ(hwrng_current, &a.rng);
        // An empty write drops the user's choice and goes back to the best quality, c with 30.
        EXPECT_EQ(hwrng_rng_current_store("\n", 1), 1);
        EXPECT_EQ(hwrng_current, &c.rng);
        EXPECT_EQ(attr(hwrng_rng_selected_show), "0\n");
        // A failing init leaves the current source and reports the error;
        // the flag stays set.
        fake d;
        make(d, "d", 5);
        d.init_err = -EIO;
        ASSERT_EQ(hwrng_register(&d.rng), 0);
        EXPECT_EQ(hwrng_rng_current_store("d", 1), -EIO);
        EXPECT_EQ(hwrng_current, &c.rng);
        EXPECT_EQ(attr(hwrng_rng_selected_show), "1\n");
        seam_set_lock_interrupted(true);
        EXPECT_EQ(hwrng_rng_current_store("a", 1), -512);
        EXPECT_EQ(attr(hwrng_rng_available_show), "error");
        seam_set_lock_interrupted(false);
        // When c goes, just d is left and its init still fails. The thread must be stopped all the
        // same once the list is empty.
        for (fake *f : {&a, &b, &c, &d})
            hwrng_unregister(&f->rng);
        task_struct *t = seam_kthread_last();
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(seam_kthread_stopped(t));
    });
}

TEST(hwrng, failed_init_on_registration_leaves_nothing_listed)
{
    fresh([] {
        core_up();
        fake a;
        make(a, "a", 100);
        a.init_err = -EIO;
        // The record must be taken off the list again on failure, or the list would keep pointing
        // to a source that never started.
        EXPECT_EQ(hwrng_register(&a.rng), -EIO);
        EXPECT_TRUE(list_empty(&hwrng_list));
        EXPECT_EQ(hwrng_current, nullptr);
        a.init_err = 0;
        EXPECT_EQ(hwrng_register(&a.rng), 0) << "the same record registers again";
        hwrng_unregister(&a.rng);
    });
}

TEST(hwrng, reads_serve_leftover_bytes_before_calling_the_source)
{
    fresh([] {
        core_up();
        fake a;
        make(a, "a", 0);
        ASSERT_EQ(hwrng_register(&a.rng), 0);
        file f{};
        char buf[40];
        // Registration has already read once, so the count is compared with this start value and
        // not with 0.
        const int before = a.reads;
        // One source read fills 32 bytes; 5 are handed out from the end, which leaves 27. The
        // first byte returned is therefore the one at offset 27.
        EXPECT_EQ(hwrng_dev_read(&f, buf, 5, nullptr), 5);
        EXPECT_EQ(hwrng_data_avail, 27u);
        EXPECT_EQ(static_cast<u8>(buf[0]), 0xa0 + 27) << "the tail of the unread part";
        EXPECT_EQ(hwrng_dev_read(&f, buf, 27, nullptr), 27);
        EXPECT_EQ(a.reads, before + 1) << "served without calling the source";
        // The leftover is used up, so this read calls the source first and then fails while
        // copying to the caller.
        seam_set_user_fault_range(buf, 1);
        EXPECT_EQ(hwrng_dev_read(&f, buf, 4, nullptr), -EFAULT);
        seam_set_user_fault_range(nullptr, 0);
        EXPECT_EQ(hwrng_dev_read(&f, buf, 40, nullptr), 40) << "across two source reads";
        a.bytes = 0;
        // Drops the bytes left over from the read before, which would otherwise be served although
        // the source gives none.
        hwrng_data_avail = 0;
        file nb{};
        nb.f_oflags = open_nonblock;
        EXPECT_EQ(hwrng_dev_read(&nb, buf, 4, nullptr), -EAGAIN);
        hwrng_unregister(&a.rng);
    });
}

TEST(hwrng, thread_warns_without_data_and_creation_failure_is_reported)
{
    fresh([] {
        core_up();
        fake a;
        make(a, "a", 512);
        a.bytes = 0;
        // The early read at registration is the first of the three, which leaves two for the
        // thread and so at least two warnings.
        a.stop_after = 3;
        ASSERT_EQ(hwrng_register(&a.rng), 0);
        seam_kthread_run(hwrng_fill_thread);
        seam_set_kthread_should_stop(false);
        EXPECT_GE(count(seam_log(), "hwrng: no data available\n"), 2);
        EXPECT_EQ(input_pool.init_bits, 0u);
        hwrng_unregister(&a.rng);
    });
    fresh([] {
        core_up();
        // The thread is optional: registration still succeeds and the source becomes current. The
        // pointer must end up null, so that unregistering does not try to stop a thread that was
        // never made.
        seam_kthread_fail_create(true);
        fake a;
        make(a, "a", 512);
        ASSERT_EQ(hwrng_register(&a.rng), 0);
        EXPECT_NE(std::string(seam_log()).find("hwrng_fill thread creation failed\n"), std::string::npos);
        EXPECT_EQ(hwrng_fill_thread, nullptr);
        EXPECT_EQ(hwrng_current, &a.rng);
        hwrng_unregister(&a.rng);
    });
}

TEST(hwrng, selecting_a_quality_0_source_stops_the_thread_outside_the_list_mutex)
{
    fresh([] {
        core_up();
        fake good, zero;
        make(good, "good", 700);
        make(zero, "zero", 0);
        ASSERT_EQ(hwrng_register(&good.rng), 0);
        // A quality of 0 does not displace 700, so good stays current and its thread keeps running
        // until the user selects zero.
        ASSERT_EQ(hwrng_register(&zero.rng), 0);
        task_struct *t = hwrng_fill_thread;
        ASSERT_NE(t, nullptr);
        // The thread's exit takes the list mutex: stopping it with the
        // mutex held would deadlock, which this seam turns into a BUG.
        EXPECT_EQ(hwrng_rng_current_store("zero", 4), 4);
        EXPECT_TRUE(seam_kthread_stopped(t));
        EXPECT_EQ(hwrng_fill_thread, nullptr);
        EXPECT_FALSE(mutex_is_locked(&hwrng_list_mutex));
        EXPECT_EQ(hwrng_current, &zero.rng);
        hwrng_unregister(&good.rng);
        hwrng_unregister(&zero.rng);
    });
}

TEST(hwrng, managed_registration_unregisters_with_the_device)
{
    fresh([] {
        core_up();
        device dev{};
        test_device_init(&dev, "rngdev");
        fake a, b;
        make(a, "a", 0);
        make(b, "b", 0);
        ASSERT_EQ(devm_hwrng_register(&dev, &a.rng), 0);
        ASSERT_EQ(devm_hwrng_register(&dev, &b.rng), 0);
        // The refused second registration must not disturb the first: b is still there to be
        // unregistered on the next line.
        EXPECT_EQ(devm_hwrng_register(&dev, &b.rng), -EEXIST);
        devm_hwrng_unregister(&dev, &b.rng);
        EXPECT_EQ(attr(hwrng_rng_available_show), "a \n");
        devres_release_every(&dev);
        EXPECT_TRUE(list_empty(&hwrng_list));
        // b had no better quality than a, so a stayed current and is cleaned up when the device's
        // resources are released.
        EXPECT_EQ(a.cleanups, 1);
        const long live = seam_live_objects();
        // Makes the next allocation fail. The call must then neither register the source nor leave
        // an object behind, which the unchanged live count shows.
        seam_fail_allocations_after(0);
        EXPECT_EQ(devm_hwrng_register(&dev, &a.rng), -ENOMEM);
        seam_fail_allocations_after(-1);
        EXPECT_EQ(seam_live_objects(), live);
    });
}
