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
