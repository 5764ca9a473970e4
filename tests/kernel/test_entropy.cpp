// The generator and the hardware-random device as the booted image has
// them: getrandom into user memory, the warning of an early urandom read,
// /dev/hwrng without a source. The file sorts before the other suites that
// wait for the generator, so the early read still finds it not ready.
#include <morvu/kdev_t.h>
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/random.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/byteorder.h>
#include <morvu/irqflags.h>
#include <asm/irq.h>
#include <asm/ptrace.h>
#include <asm/time.h>
#include "ktest_mmu.h"
#include "../../drivers/char/random_internal.h"
#include "../../drivers/char/hw_random/core_internal.h"

namespace {
constexpr unsigned int GRND_NONBLOCK = 1, GRND_INSECURE = 4;

bool all_zero(const u8 *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}
} // namespace

KTEST(random, getrandom_fills_exactly_the_user_range)
{
    ktest_user_page m;
    KT_EXPECT_EQ(random_syscall_getrandom(m.user(100), 64, GRND_INSECURE), 64);
    KT_EXPECT(!all_zero(m.kernel(100), 64));
    KT_EXPECT(all_zero(m.kernel(0), 100) && all_zero(m.kernel(164), 4096 - 164));
    u8 first[64];
    memcpy(first, m.kernel(100), 64);
    KT_EXPECT_EQ(random_syscall_getrandom(m.user(100), 64, GRND_INSECURE), 64);
    KT_EXPECT(memcmp(first, m.kernel(100), 64) != 0);
    KT_EXPECT_EQ(random_syscall_getrandom(m.user(0), 0, GRND_INSECURE), 0);
    KT_EXPECT_EQ(random_syscall_getrandom(m.user(0), 16, 8), -EINVAL);
    // The range runs into the unmapped page after the test page.
    KT_EXPECT_EQ(random_syscall_getrandom(m.user(4096 - 8), 16, GRND_INSECURE), 8);
    KT_EXPECT_EQ(random_syscall_getrandom(reinterpret_cast<char *>(0xc0000000), 16, GRND_INSECURE), -EFAULT);
    // Once ready, the blocking form does not block.
    KT_EXPECT_EQ(wait_for_random_bytes(), 0);
    KT_EXPECT_EQ(random_syscall_getrandom(m.user(200), 32, GRND_NONBLOCK), 32);
}

KTEST(random, hwrng_device_without_a_source)
{
    // Opened as any major-10 node is: the misc layer hands the file over.
    static file f;
    static inode node;
    node.i_rdev = MKDEV(MISC_MAJOR, 183);
    ktest_user_page m;
    KT_EXPECT_EQ(misc_dev_open(&node, &f), 0);
    KT_EXPECT(f.f_ops == &hwrng_dev_ops);
    KT_EXPECT(f.private_data == &hwrng_misc_device);
    KT_EXPECT_EQ(f.f_ops->read(&f, m.user(0), 16, &f.f_offset), -ENODEV);
    f.f_oflags = 1;
    KT_EXPECT_EQ(misc_dev_open(&node, &f), -EINVAL);
    char buf[32];
    KT_EXPECT_EQ(hwrng_rng_current_show(buf), 5);
    KT_EXPECT_STREQ(buf, "none\n");
    KT_EXPECT(hwrng_misc_device.minor == 183);
    KT_EXPECT_STREQ(hwrng_misc_device.name, "hw_random");
}

namespace {
u32 rol(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

// The interrupt fast mix written out from its rounds, to check the pool's
// words against.
void model_fast_mix(u32 v[4], u32 t, u32 r)
{
    auto round = [v] {
        v[0] += v[1]; v[1] = rol(v[1], 5); v[1] ^= v[0]; v[0] = rol(v[0], 16);
        v[2] += v[3]; v[3] = rol(v[3], 8); v[3] ^= v[2];
        v[0] += v[3]; v[3] = rol(v[3], 7); v[3] ^= v[0];
        v[2] += v[1]; v[1] = rol(v[1], 13); v[1] ^= v[2]; v[2] = rol(v[2], 16);
    };
    v[3] ^= t;
    round();
    v[0] ^= t;
    v[3] ^= r;
    round();
    v[0] ^= r;
}

struct fast_mix_probe {
    u32 before[4], after[4];
    u32 tb0, tb1;
};

// Whether some time-base value read during the call, with the address r,
// turns the pool as it was into the pool as it is.
bool mixed_with(const fast_mix_probe &p, u32 r)
{
    for (u32 t = p.tb0; t - p.tb0 <= p.tb1 - p.tb0; t++) {
        u32 v[4] = {p.before[0], p.before[1], p.before[2], p.before[3]};
        model_fast_mix(v, t, r);
        if (!memcmp(v, p.after, sizeof(v)))
            return true;
    }
    return false;
}

constexpr int probe_irq = 0x1234;

// Not a tail call: the interrupt input's caller is this function.
noinline void feed_from_here()
{
    add_interrupt_randomness(probe_irq);
    asm volatile("" ::: "memory");
}

// One call with interrupts off (nothing else touches the pool), the time
// base read around it; retried while the emulator lingers between reads.
template <typename F> bool probe_call(fast_mix_probe &p, pt_regs *frame, F call)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        irq_save_guard irq;
        pt_regs *old = set_irq_regs(frame);
        memcpy(p.before, irq_randomness.pool, sizeof(p.before));
        p.tb0 = ppc_read_tbl();
        call();
        p.tb1 = ppc_read_tbl();
        memcpy(p.after, irq_randomness.pool, sizeof(p.after));
        set_irq_regs(old);
        if (p.tb1 - p.tb0 < 4096)
            return true;
    }
    return false;
}
} // namespace

// Interrupt input mixes the time base with the interrupted instruction's
// address, or without saved registers its caller's return address, each
// xor the byte-swapped interrupt number.
KTEST(random, interrupt_input_mixes_the_interrupted_or_calling_address)
{
    fast_mix_probe p;
    static pt_regs frame;
    frame.nip = 0xc0123450;
    KT_EXPECT(probe_call(p, &frame, [] { add_interrupt_randomness(probe_irq); }));
    KT_EXPECT(mixed_with(p, 0xc0123450 ^ swab32(probe_irq)));
    KT_EXPECT(!mixed_with(p, 0xc0123450 ^ probe_irq));

    KT_EXPECT(probe_call(p, nullptr, feed_from_here));
    const unsigned long fn = reinterpret_cast<unsigned long>(&feed_from_here);
    unsigned long found = 0;
    for (unsigned long ra = fn + 4; ra < fn + 128 && !found; ra += 4)
        if (mixed_with(p, static_cast<u32>(ra) ^ swab32(probe_irq)))
            found = ra;
    KT_EXPECT(found != 0);
}

// Before the generator is ready a urandom read still succeeds, and says so
// on the console (checked by the emulator test). Cases run last first, so
// this one runs before the getrandom case waits for the generator.
KTEST(random, urandom_read_before_ready_succeeds)
{
    if (rng_is_initialized())
        return;
    u8 buf[16] = {};
    kvec v = {buf, sizeof(buf)};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(buf));
    kiocb k = {};
    KT_EXPECT_EQ(urandom_read_iter(&k, &it), 16);
    KT_EXPECT(!all_zero(buf, sizeof(buf)));
}
