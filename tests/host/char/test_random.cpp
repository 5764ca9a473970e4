// The entropy pool and generator over seams: an independent model of the
// first outputs, crediting and readiness, reseeds and batches, the
// interrupt and timing inputs, the boot seed, and the user interfaces
// (getrandom, ioctls, device reads, poll, sysctls).
#include "char/random_test_util.h"
#include "../../../drivers/char/random_internal.h"
#include "random_model.h"
#include <cerrno>

using namespace randtest;

namespace {
// The credit is the bits argument and has nothing to do with the buffer's length or content: the
// same eight bytes can claim 1 bit or 300. The stop flag is cleared again because later calls
// would see it too.
void credit_via_hwrng(size_t bits)
{
    const u8 buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    seam_set_kthread_should_stop(true); // no sleeping afterwards
    add_hwgenerator_randomness(buf, sizeof(buf), bits);
    seam_set_kthread_should_stop(false);
}

struct counting_nb {
    notifier_entry nb{};
    int calls = 0;
};
// The lambdas given to fresh capture nothing and the callback gets no counter, so both meet
// through this pointer. It must be set before the notifier is registered, and the probe must
// outlive any call.
counting_nb *chain_probe;
int count_call(notifier_entry *, unsigned long, void *)
{
    chain_probe->calls++;
    return 0;
}
} // namespace

TEST(random, first_extraction_and_bytes_match_the_independent_model)
{
    fresh([] {
        // The time base is set before the first input because its samples are mixed into the pool;
        // any other start or step changes every expected byte.
        seam_set_time_base(gen::random_tb_start, gen::random_tb_step);
        add_bootloader_randomness(gen::random_pool_input, sizeof(gen::random_pool_input));
        u8 out[32];
        // The order of the two requests is part of the expected data, since an extraction also
        // changes the pool that the next one draws from.
        random_pool_extract(out);
        EXPECT_EQ(memcmp(out, gen::random_first_extraction, 32), 0);
        u8 bytes[100];
        get_random_bytes(bytes, sizeof(bytes));
        EXPECT_EQ(memcmp(bytes, gen::random_first_bytes, 100), 0);
        // Sixteen reads are two extractions: the explicit one above, and the one that keys the
        // generator inside get_random_bytes.
        EXPECT_EQ(seam_time_base_reads(), 16u) << "eight samples per extraction";
    });
}

TEST(random, credits_move_empty_to_early_to_ready_once)
{
    fresh([] {
        counting_nb probe;
        chain_probe = &probe;
        probe.nb.notifier_call = count_call;
        EXPECT_EQ(random_ready_notifier_register(&probe.nb), 0);
        // The thresholds are 128 and 256 bits. 127 falls one short, 1 more reaches early, and a
        // further 128 makes exactly 256 and so ready.
        credit_via_hwrng(127);
        EXPECT_EQ(crng_init_state, CRNG_EMPTY);
        credit_via_hwrng(1);
        EXPECT_EQ(crng_init_state, CRNG_EARLY);
        // Early is not enough for callers who need a seeded generator.
        EXPECT_FALSE(rng_is_initialized());
        credit_via_hwrng(128);
        EXPECT_EQ(crng_init_state, CRNG_READY);
        EXPECT_TRUE(rng_is_initialized());
        credit_via_hwrng(300);
        // Credit stops at 256, so 256 + 300 leaves the count there and does not announce readiness
        // again.
        EXPECT_EQ(input_pool.init_bits, 256u);
        EXPECT_EQ(probe.calls, 1);
        EXPECT_EQ(count(seam_log(), "random: crng init done\n"), 1);
        notifier_entry late{};
        // Once the generator is ready the event will not come again, so a late caller is told so
        // and not put on the chain.
        EXPECT_EQ(random_ready_notifier_register(&late), -EALREADY);
        // One reseed has happened, the one on becoming ready; the 300 bits after it caused none.
        EXPECT_EQ(crng_base.generation, 1u);
    });
    fresh([] {
        credit_via_hwrng(300);
        EXPECT_EQ(crng_init_state, CRNG_READY) << "straight from empty to ready";
        EXPECT_EQ(input_pool.init_bits, 256u);
    });
}

TEST(random, generation_skips_all_ones_and_batches_refill_after_a_reseed)
{
    fresh([] {
        credit_via_hwrng(256);
        // One below all ones for a 32-bit unsigned long. The next step would land on all ones,
        // which is never used as a generation, so the count goes on to 0.
        crng_base.generation = 0xFFFFFFFEUL;
        crng_reseed_base();
        EXPECT_EQ(crng_base.generation, 0u);
        (void)get_random_u32();
        EXPECT_EQ(crng_cpu.generation, 0u) << "the per-CPU key follows the base";
        EXPECT_EQ(batch_u32.position, 1u);
        // One value is already taken, so 23 more use up the batch of 24 without a refill; the 25th
        // call refills it and takes the first value.
        for (int i = 0; i < 23; i++)
            (void)get_random_u32();
        EXPECT_EQ(batch_u32.position, 24u);
        (void)get_random_u32();
        EXPECT_EQ(batch_u32.position, 1u) << "24 values per batch";
        EXPECT_EQ(batch_u32.w32[0], 0u) << "handed-out values are wiped";
        crng_reseed_base();
        (void)get_random_u64();
        (void)get_random_u32();
        // Without the generation check this call would take the second value of the old batch and
        // leave the position at 2.
        EXPECT_EQ(batch_u32.position, 1u) << "a reseed refills at the next use";
        EXPECT_EQ(batch_u32.generation, 1u);
        EXPECT_EQ(batch_u64.position, 1u);
    });
}

TEST(random, reseed_interval_grows_with_uptime)
{
    fresh([] {
        credit_via_hwrng(256);
        u8 b[4];
        const unsigned long gen0 = crng_base.generation;
        seam_set_uptime(10); // interval 5 s
        // At 100 ticks a second the 5 s interval is 500 ticks: 400 is too soon, and 501 in total
        // is just past it.
        seam_jiffies_advance(400);
        get_random_bytes(b, 4);
        EXPECT_EQ(crng_base.generation, gen0);
        seam_jiffies_advance(101);
        get_random_bytes(b, 4);
        EXPECT_EQ(crng_base.generation, gen0 + 1);
        seam_set_uptime(200); // past two minutes: 60 s for good
        // 60 s is 6000 ticks, counted from the last reseed: 5000 leaves the generation alone and
        // 6001 raises it. Uptime is set apart from the tick count, so advancing ticks does not
        // change the interval.
        seam_jiffies_advance(5000);
        get_random_bytes(b, 4);
        EXPECT_EQ(crng_base.generation, gen0 + 1);
        seam_jiffies_advance(1001);
        get_random_bytes(b, 4);
        EXPECT_EQ(crng_base.generation, gen0 + 2);
    });
}

TEST(random, interrupt_storm_schedules_one_spill_and_the_spill_credits)
{
    fresh([] {
        seam_set_irq_frame(0xc0012340);
        seam_jiffies_set(5000);
        // The next timed spill is put a full second ahead while the clock stands still, so in the
        // loops below it is the count of 1024 that triggers a spill.
        irq_randomness.due = 5000 + HZ;
        // A copy of the pool, to show that the first 1023 interrupts are mixed in even though
        // nothing is scheduled yet.
        const u32 before[4] = {irq_randomness.pool[0], irq_randomness.pool[1], irq_randomness.pool[2],
                               irq_randomness.pool[3]};
        for (int i = 0; i < 1023; i++)
            add_interrupt_randomness(42);
        EXPECT_EQ(seam_timers_armed(), 0) << "fewer than 1024 in the same second";
        EXPECT_NE(memcmp(before, irq_randomness.pool, sizeof(before)), 0);
        add_interrupt_randomness(42);
        EXPECT_EQ(seam_timers_armed(), 1);
        // The flag shares the word with the count. While it is set, further interrupts are mixed
        // and counted but arm no second timer.
        EXPECT_TRUE(irq_randomness.count & MIX_INFLIGHT);
        for (int i = 0; i < 5000; i++)
            add_interrupt_randomness(42);
        EXPECT_EQ(seam_timers_armed(), 1) << "at most one pending spill";
        EXPECT_EQ(seam_timers_fire_due(), 1);
        // The spill resets the whole word, the in-flight flag included, so the next one can be
        // scheduled.
        EXPECT_EQ(irq_randomness.count, 0u);
        EXPECT_EQ(input_pool.init_bits, 64u) << "6024 interrupts: 64 bits at most";
        // An interrupt a second after the spill waits; one past it spills
        // again, crediting 1 bit.
        seam_jiffies_advance(100);
        add_interrupt_randomness(7);
        EXPECT_EQ(seam_timers_armed(), 0) << "not past a second yet";
        seam_jiffies_advance(1);
        // Two interrupts are far below 1024, so here the time alone triggers the spill. It is
        // worth the minimum of 1 bit, and 64 + 1 = 65.
        add_interrupt_randomness(7);
        EXPECT_EQ(seam_timers_fire_due(), 1);
        EXPECT_EQ(input_pool.init_bits, 65u);
    });
}

TEST(random, timing_input_credits_the_smallest_difference)
{
    fresh([] {
        // The last event is placed at -30000 and the clock at 0, so the first difference is 30000.
        random_timing_state st = {-30000, 0, 0};
        seam_jiffies_set(0);
        // Deltas 30000, then 1000 twice (delta2 0): the second credits nothing.
        random_timing_add(&st, 1);
        const unsigned int first = input_pool.init_bits;
        // 30000 >> 1 = 15000 would be 14 bits, but one event is credited 11 at most.
        EXPECT_EQ(first, 11u);
        seam_jiffies_advance(1000);
        random_timing_add(&st, 2);
        seam_jiffies_advance(1000);
        random_timing_add(&st, 3);
        EXPECT_EQ(input_pool.init_bits, first + 9u + 0u) << "min(1000, 29000, ...) >> 1 = 500: 9 bits, then 0";
        // In an interrupt handler the estimate feeds the fast pool's count.
        seam_set_hardirq(true);
        // The step from 1000 down to 17 keeps the higher differences at 983, so 17 is the smallest
        // and 17 >> 1 = 8 gives 4 bits. In a handler these raise the interrupt count, and the
        // input pool's credit stays as it was.
        seam_jiffies_advance(17);
        const unsigned int count = irq_randomness.count;
        random_timing_add(&st, 4);
        EXPECT_GT(irq_randomness.count, count);
        EXPECT_EQ(input_pool.init_bits, first + 9u);
    });
}

TEST(random, boot_seed_credit_waits_for_the_options)
{
    // Static so that the lambdas can use it without a capture. Nearly all of it is zero, which
    // does not matter: credit goes by length.
    static constexpr u8 seed[64] = {9};
    fresh([] {
        add_bootloader_randomness(seed, sizeof(seed));
        // The bytes are mixed in at once, but whether they count is left open until
        // random_boot_init has the options.
        EXPECT_EQ(input_pool.init_bits, 0u);
        random_trust_bootloader = true; // the early option, parsed later
        EXPECT_EQ(random_boot_init("console=ttyS0"), 0);
        EXPECT_TRUE(rng_is_initialized()) << "64 bytes credit 256 bits once trusted";
        EXPECT_EQ(count(seam_log(), "random: crng init done\n"), 1);
    });
    fresh([] {
        add_bootloader_randomness(seed, 16);
        random_trust_cpu = true;
        EXPECT_EQ(random_boot_init(""), 0);
        EXPECT_EQ(input_pool.init_bits, 0u) << "untrusted seed, no processor source";
        random_trust_bootloader = true;
        add_bootloader_randomness(seed, 16); // later calls decide at once
        // The first 16 bytes stay uncredited although trust came later; the second call alone
        // gives 16 * 8 = 128 bits, just enough for early.
        EXPECT_EQ(input_pool.init_bits, 128u);
        EXPECT_EQ(crng_init_state, CRNG_EARLY);
    });
    fresh([] {
        char on[] = "on", bad[] = "maybe";
        EXPECT_EQ(random_trust_bootloader_option(on), 0);
        EXPECT_TRUE(random_trust_bootloader);
        // A word that is no boolean is reported as an error and leaves the setting as it was.
        EXPECT_NE(random_trust_cpu_option(bad), 0);
        EXPECT_FALSE(random_trust_cpu);
    });
}

TEST(random, getrandom_flags_waiting_and_faults)
{
    fresh([] {
        char buf[200];
        // 8 is no known flag, and 6 joins 2 and 4, which exclude each other. Both are refused
        // before readiness is looked at; flag 1 alone is valid and fails because it may not wait.
        EXPECT_EQ(random_syscall_getrandom(buf, 10, 8), -EINVAL);
        EXPECT_EQ(random_syscall_getrandom(buf, 10, 6), -EINVAL);
        EXPECT_EQ(random_syscall_getrandom(buf, 10, 1), -EAGAIN);
        EXPECT_EQ(random_syscall_getrandom(buf, 0, 1), -EAGAIN) << "length 0 only after the wait";
        EXPECT_EQ(random_syscall_getrandom(buf, 0, 4), 0);
        EXPECT_EQ(random_syscall_getrandom(buf, 100, 4), 100) << "insecure: never blocks";
        EXPECT_FALSE(rng_is_initialized());
        // Blocking: the wait makes timing entropy, one bit per tick.
        seam_set_schedule_ticks(true);
        EXPECT_EQ(random_syscall_getrandom(buf, 200, 0), 200);
        EXPECT_TRUE(rng_is_initialized());
        // At one bit per tick an empty pool needs 256 rounds through the scheduler to become
        // ready.
        EXPECT_GE(seam_schedule_calls(), 256);
        EXPECT_EQ(random_syscall_getrandom(buf, 0, 0), 0);
        // The second half of the buffer now faults. A copy that got somewhere returns its count,
        // and one that faults on its first byte returns the error.
        seam_set_user_fault_range(buf + 100, 100);
        EXPECT_EQ(random_syscall_getrandom(buf, 200, 0), 100) << "the bytes before the fault";
        EXPECT_EQ(random_syscall_getrandom(buf + 100, 20, 0), -EFAULT);
    });
    fresh([] {
        seam_set_signal_pending(true);
        EXPECT_EQ(wait_for_random_bytes(), -512) << "-ERESTARTSYS";
    });
}

TEST(random, ioctls_check_privilege_pointers_and_lengths)
{
    fresh([] {
        // Starts at -1 so that reading back 0 proves the value was stored.
        int v = -1;
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x40045200, reinterpret_cast<unsigned long>(&v)), 0);
        EXPECT_EQ(v, 0);
        seam_set_user_fault_range(&v, sizeof(v));
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x40045200, reinterpret_cast<unsigned long>(&v)), -EFAULT);
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x80045201, reinterpret_cast<unsigned long>(&v)), -EFAULT);
        // An empty range takes the fault away again.
        seam_set_user_fault_range(nullptr, 0);
        v = 40;
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x80045201, reinterpret_cast<unsigned long>(&v)), 0);
        EXPECT_EQ(input_pool.init_bits, 40u);
        v = -1;
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x80045201, reinterpret_cast<unsigned long>(&v)), -EINVAL);
        // A reseed request before the generator is ready has nothing to work with and fails; the
        // same command succeeds at the end, once 256 bits are credited.
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x20005207, 0), -ENODATA);
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x20005204, 0), 0);
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x20005206, 0), 0);
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x12345678, 0), -EINVAL);

        // The layout the command expects: the credit in bits, the length in bytes, then the data
        // straight after.
        struct {
            int bits, len;
            u8 data[16];
        } add = {8, 16, {1, 2, 3}};
        // Taken before the negative length is tried, so the comparison shows the call failed
        // before touching the pool.
        const blake2s_state pool = input_pool.hash;
        add.len = -1;
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x80085203, reinterpret_cast<unsigned long>(&add)), -EINVAL);
        EXPECT_EQ(memcmp(&pool, &input_pool.hash, sizeof(pool)), 0) << "nothing mixed";
        add.len = 16;
        // The first eight bytes are readable and the rest fault. A partial copy earns no credit,
        // so the count stays at 40; the full copy then adds 8.
        seam_set_user_fault_range(add.data + 8, 8);
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x80085203, reinterpret_cast<unsigned long>(&add)), -EFAULT);
        EXPECT_EQ(input_pool.init_bits, 40u);
        seam_set_user_fault_range(nullptr, 0);
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x80085203, reinterpret_cast<unsigned long>(&add)), 0);
        EXPECT_EQ(input_pool.init_bits, 48u);

        seam_set_capable(false);
        // These five change the generator's state and need the privilege. Reading the count does
        // not, as the call after the loop shows.
        for (unsigned int cmd : {0x80045201u, 0x80085203u, 0x20005204u, 0x20005206u, 0x20005207u})
            EXPECT_EQ(random_dev_ioctl(nullptr, cmd, reinterpret_cast<unsigned long>(&add)), -EPERM) << cmd;
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x40045200, reinterpret_cast<unsigned long>(&v)), 0);
        seam_set_capable(true);
        credit_via_hwrng(256);
        // Read after the credit, because becoming ready reseeds and raises the generation by
        // itself.
        const unsigned long g = crng_base.generation;
        EXPECT_EQ(random_dev_ioctl(nullptr, 0x20005207, 0), 0);
        EXPECT_EQ(crng_base.generation, g + 1);
    });
}

TEST(random, device_reads_poll_and_urandom_warnings)
{
    fresh([] {
        file f{};
        f.f_oflags = open_nonblock;
        // Two ways of refusing to wait, one through the file's flags and one through the request's
        // own; blocking sets neither.
        kiocb nonblock{}, blocking{}, nowait{};
        nonblock.ki_filp = &f;
        nowait.ki_flags = iocb_nowait;
        char buf[64];
        iovec iov;
        iov_iter it;
        ASSERT_EQ(import_single_range(ITER_DEST, buf, sizeof(buf), &iov, &it), 0);
        EXPECT_EQ(random_dev_read_iter(&nonblock, &it), -EAGAIN);
        EXPECT_EQ(random_dev_read_iter(&nowait, &it), -EAGAIN);
        // Before readiness the device polls as writable, since input is welcome; afterwards it
        // polls as readable instead.
        EXPECT_EQ(random_dev_poll(&f, nullptr), EPOLLOUT | EPOLLWRNORM);
        // urandom never waits: 10 warnings in all, 3 a second.
        for (int sec = 0; sec < 6; sec++) {
            // Five reads in each of six seconds make 30. Three a second are logged until the total
            // of 10 is reached in the fourth second, which leaves 20 for the message printed on
            // becoming ready.
            for (int i = 0; i < 5; i++) {
                ASSERT_EQ(import_single_range(ITER_DEST, buf, 16, &iov, &it), 0);
                EXPECT_EQ(urandom_read_iter(&blocking, &it), 16);
            }
            // 101 ticks is just over a second, which opens a new window for the rate limit.
            seam_jiffies_advance(101);
        }
        const std::string log = seam_log();
        EXPECT_EQ(count(log, "random: seamtask: uninitialized urandom read (16 bytes read)\n"), 10);
        credit_via_hwrng(256);
        EXPECT_NE(std::string(seam_log()).find("random: 20 urandom warning(s) missed due to ratelimiting\n"),
                  std::string::npos);
        EXPECT_EQ(random_dev_poll(&f, nullptr), EPOLLIN | EPOLLRDNORM);
        ASSERT_EQ(import_single_range(ITER_DEST, buf, sizeof(buf), &iov, &it), 0);
        EXPECT_EQ(random_dev_read_iter(&nonblock, &it), 64);
        ASSERT_EQ(import_single_range(ITER_DEST, buf, 0, &iov, &it), 0);
        EXPECT_EQ(random_dev_read_iter(&blocking, &it), 0);
    });
}

TEST(random, long_transfers_yield_and_stop_on_signals_at_page_boundaries)
{
    fresh([] {
        credit_via_hwrng(256);
        static char big[3 * 4096 + 100];
        iovec iov;
        iov_iter it;
        ASSERT_EQ(import_single_range(ITER_DEST, big, sizeof(big), &iov, &it), 0);
        EXPECT_EQ(random_fill_user(&it), static_cast<ssize_t>(sizeof(big)));
        // One yield after each full page; the last 100 bytes end the transfer without another.
        EXPECT_EQ(seam_cond_resched_calls(), 3);
        seam_signal_after(1); // arrives during the first yield
        ASSERT_EQ(import_single_range(ITER_DEST, big, sizeof(big), &iov, &it), 0);
        // The signal is checked after a page and before the yield. It arrives in the yield after
        // the first page, so the second is still copied and the check after it stops the transfer.
        EXPECT_EQ(random_fill_user(&it), 2 * 4096);
        // The pending signal has to be cleared, or the next transfer would stop after its first
        // page.
        seam_set_signal_pending(false);
        seam_signal_after(1);
        ASSERT_EQ(import_single_range(ITER_SOURCE, big, sizeof(big), &iov, &it), 0);
        EXPECT_EQ(random_pool_write_user(&it), 4096 * 2) << "writes stop alike";
        seam_set_signal_pending(false);
        seam_set_user_fault_range(big, 1);
        ASSERT_EQ(import_single_range(ITER_SOURCE, big, 10, &iov, &it), 0);
        EXPECT_EQ(random_dev_write_iter(nullptr, &it), -EFAULT);
    });
}

TEST(random, sysctl_uuids_and_read_only_integers)
{
    fresh([] {
        // Reads an entry through its handler as a file read would: len goes in as the room in buf
        // and comes back as the bytes produced.
        auto read = [](unsigned int i) {
            char buf[64] = {};
            size_t len = sizeof(buf);
            loff_t pos = 0;
            const sysctl_entry &e = random_sysctl_table[i];
            EXPECT_EQ(e.proc_handler(&e, 0, buf, &len, &pos), 0);
            return std::string(buf, len);
        };
        EXPECT_STREQ(random_sysctl_table[4].name, "boot_id");
        const std::string a = read(4), b = read(4), u1 = read(5), u2 = read(5);
        // 36 characters of UUID and a newline. Entry 4 keeps its value for later reads, while
        // entry 5 makes a new one each time.
        EXPECT_EQ(a.size(), 37u);
        EXPECT_EQ(a, b);
        EXPECT_NE(u1, u2);
        // Eight digits, a dash, four digits and a dash come first, so index 14 is the version
        // digit.
        EXPECT_EQ(a[14], '4') << "version 4";
        char w[] = "123\n";
        size_t len = 4;
        loff_t pos = 0;
        for (unsigned int i : {4u, 5u})
            EXPECT_EQ(random_sysctl_table[i].proc_handler(&random_sysctl_table[i], 1, w, &len, &pos), -EPERM);
        const sysctl_entry &t = random_sysctl_table[2];
        // Unlike the UUIDs, the integers accept a write and drop it: the call returns 0 and the
        // value is still 256, not 123.
        EXPECT_EQ(t.proc_handler(&t, 1, w, &len, &pos), 0);
        EXPECT_EQ(*static_cast<int *>(t.data), 256);
        EXPECT_EQ(*static_cast<int *>(random_sysctl_table[0].data), 256);
        EXPECT_EQ(*static_cast<int *>(random_sysctl_table[3].data), 60);
    });
}
