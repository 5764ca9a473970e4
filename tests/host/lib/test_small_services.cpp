// The small library services: logical port I/O, pointer-array
// concatenation, constant-time comparison, node masks, BCD, the lock
// debugging and oops-printing switches, and the system-call snapshot.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/logic_pio.h>
#include <morvu/memcat_p.h>
#include <morvu/crypto_memneq.h>
#include <morvu/nodemask.h>
#include <morvu/page_alloc.h>
#include <morvu/bcd.h>
#include <morvu/debug_locks.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/syscall_snapshot.h>
#include <morvu/string.h>

// Gives each of several small, unrelated services a short check of its normal result and its edge
// cases. Some of them rest on global state, such as the port range list, the lock debugging
// switches, the console level and the oops counter. The tests that change it put it back or undo
// their steps before they end, so that the order in which they run does not matter.
TEST(logic_pio, no_registered_range_and_a_fixture_range)
{
    // The number only gives the node an identity to compare; no object lies behind it.
    auto *node = reinterpret_cast<const fwnode_handle *>(0x1234);
    seam_log_clear();
    EXPECT_EQ(logic_pio_find_range(node), nullptr);
    // All ones is the failure value, since zero could be a real port number.
    EXPECT_EQ(logic_pio_translate_hwaddr(node, 0x100, 8), 0xffffffffu);
    EXPECT_EQ(seam_log_last_level(), 3);
    EXPECT_NE(strstr(seam_log(), "LOGIC PIO: IO range not found or invalid\n"), nullptr);

    logic_pio_range r = {{}, const_cast<fwnode_handle *>(node), 0x1000, 0x40, 0x100, LOGIC_PIO_INDIRECT, nullptr,
                         nullptr};
    list_add_tail(&r.list, &io_range_list);
    EXPECT_EQ(logic_pio_find_range(node), &r);
    // The offset 0x10 into the hardware range is added to the range's first port, 0x40, giving
    // 0x50.
    EXPECT_EQ(logic_pio_translate_hwaddr(node, 0x1010, 8), 0x50u);
    seam_log_clear();
    // The start address is the same as before, but 0x200 bytes exceed the range's 0x100.
    EXPECT_EQ(logic_pio_translate_hwaddr(node, 0x1010, 0x200), 0xffffffffu);
    EXPECT_NE(strstr(seam_log(), "LOGIC PIO: resource size 0x00000200 cannot fit in IO range size 0x00000100"),
              nullptr)
        << seam_log();
    // The same range is refused once it is marked as memory-mapped: translating by hardware
    // address is for indirect ranges.
    r.flags = LOGIC_PIO_CPU_MMIO;
    EXPECT_EQ(logic_pio_translate_hwaddr(node, 0x1010, 8), 0xffffffffu);
    // r lives on this stack frame, so it has to leave the global list before the test returns.
    list_del(&r.list);
}

TEST(memcat_p, concatenates_and_terminates)
{
    int x, y, z;
    void *a[] = {&x, &y, nullptr}, *b[] = {&z, nullptr}, *none[] = {nullptr};
    void **c = __memcat_p(a, b);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c[0], &x);
    EXPECT_EQ(c[1], &y);
    EXPECT_EQ(c[2], &z);
    EXPECT_EQ(c[3], nullptr);
    // The result is a new array that the caller frees; the pointers in it still refer to the
    // original objects.
    kfree(c);
    c = __memcat_p(none, none);
    // Two empty inputs still give an allocated array holding just the terminator, so null is left
    // to mean a failed allocation.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c[0], nullptr);
    kfree(c);
    seam_fail_allocations_after(0);
    EXPECT_EQ(__memcat_p(a, b), nullptr);
    seam_fail_allocations_after(-1);
}

TEST(crypto_memneq, finds_every_difference_at_any_alignment)
{
    alignas(8) unsigned char a[40], b[40];
    // Both arrays start out equal, and each round below makes them equal again before it flips a
    // byte.
    for (int i = 0; i < 40; i++)
        a[i] = b[i] = (unsigned char)(i * 7);
    for (size_t off = 0; off < 4; off++)
        for (size_t len = 0; len <= 33; len++) {
            // Length zero compares equal even where the two pointers are aligned differently.
            ASSERT_EQ(__crypto_memneq(a + off, b + (3 - off), 0), 0u);
            ASSERT_EQ(__crypto_memneq(a + off, a + off, len), 0u);
            for (size_t k = 0; k < len; k++) {
                unsigned char saved = b[off + k];
                memcpy(b, a, sizeof(a));
                // A single flipped bit must show at every position. The highest index used is 3 +
                // 32 = 35, inside the 40 bytes.
                b[off + k] ^= 0x80;
                ASSERT_NE(__crypto_memneq(a + off, b + off, len), 0u) << off << " " << len << " " << k;
                b[off + k] = saved;
            }
            memcpy(b, a, sizeof(a));
        }
    // Seven bytes are not a whole number of words, and the only difference is in the last one.
    unsigned char s1[7] = {1, 2, 3, 4, 5, 6, 7}, s2[7] = {1, 2, 3, 4, 5, 6, 8};
    EXPECT_NE(__crypto_memneq(s1, s2, 7), 0u);
    EXPECT_EQ(crypto_memneq(a, b, 16), 0);
}

TEST(small_services, next_node_and_bcd)
{
    nodemask_t m = {{1}};
    // The search begins after node 0, finds nothing higher and starts again from the bottom.
    EXPECT_EQ(__next_node_in(0, &m), 0) << "wraps round to the one node";
    // Starting from -1 makes node 0 the first candidate.
    EXPECT_EQ(__next_node_in(-1, &m), 0);
    EXPECT_EQ(_bcd2bin(0x59), 59u);
    EXPECT_EQ(_bin2bcd(59), 0x59);
    // 99 is the largest number that two decimal digits in one byte can hold.
    for (unsigned v = 0; v < 100; v++)
        ASSERT_EQ(_bcd2bin(_bin2bcd(v)), v);
}

TEST(small_services, lock_debugging_goes_off_once_and_makes_the_console_verbose)
{
    const int saved_level = console_loglevel;
    debug_locks = 1;
    debug_locks_silent = 0;
    console_loglevel = 4;
    // The result is 1 only for the call that turns the switch off while reports are not silenced;
    // that call also raises the console level to 15.
    EXPECT_EQ(debug_locks_off(), 1);
    EXPECT_EQ(debug_locks, 0);
    EXPECT_EQ(console_loglevel, 15);
    console_loglevel = 4;
    EXPECT_EQ(debug_locks_off(), 0) << "a second call changes nothing";
    EXPECT_EQ(console_loglevel, 4);
    debug_locks = 1;
    debug_locks_silent = 1;
    // In silent mode the switch still goes off, but the caller is told not to report and the
    // console level stays.
    EXPECT_EQ(debug_locks_off(), 0);
    EXPECT_EQ(debug_locks, 0);
    EXPECT_EQ(console_loglevel, 4);
    debug_locks = 1;
    debug_locks_silent = 0;
    console_loglevel = 0; // a silenced console stays silent
    EXPECT_EQ(debug_locks_off(), 1);
    EXPECT_EQ(console_loglevel, 0);
    // Lock debugging goes back on for the tests that follow.
    debug_locks = 1;
    console_loglevel = saved_level;
}

TEST(small_services, oops_progress_nests)
{
    const int before = oops_in_progress;
    oops_progress_toggle(true);
    oops_progress_toggle(true);
    // It is a counter and not a flag, so an inner off would leave an outer on in force.
    EXPECT_EQ(oops_in_progress, before + 2);
    oops_progress_toggle(false);
    oops_progress_toggle(false);
    EXPECT_EQ(oops_in_progress, before);
}

namespace {
// The saved frame as the exception entry lays it out, word by word (the
// C library's own pt_regs is in scope on the big-endian build).
struct frame_words {
    unsigned long w[46] = {};
    // Word indexes into the frame; the general registers take words 0 to 31.
    enum { NIP = 32, ORIG_GPR3 = 34, TRAP = 40 };
    const pt_regs *regs() const { return reinterpret_cast<const pt_regs *>(w); }
};
} // namespace

TEST(small_services, syscall_snapshot_from_a_frame)
{
    frame_words f;
    // Each register holds its own number plus 0x100, so a result shows which register it came
    // from.
    for (int i = 0; i < 32; i++)
        f.w[i] = 0x100 + i;
    // Register 3 is reused for the return value, so the first argument is expected from this saved
    // copy: 0x77 and not 0x103.
    f.w[frame_words::ORIG_GPR3] = 0x77;
    f.w[frame_words::NIP] = 0x10001234;
    f.w[frame_words::TRAP] = 0xc01; // the system-call vector with a flag bit
    syscall_snapshot s;
    // Fills the result with a pattern, so a field the call does not write shows up in the
    // comparisons.
    memset(&s, 0xee, sizeof(s));
    ASSERT_EQ(syscall_snapshot_collect(f.regs(), &s), 0);
    EXPECT_EQ(s.nr, 0x100);
    EXPECT_EQ(s.sp, 0x101u);
    EXPECT_EQ(s.instruction_pointer, 0x10001234u);
    const u64 want[6] = {0x77, 0x104, 0x105, 0x106, 0x107, 0x108};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(s.args[i], want[i]) << i;
    f.w[frame_words::TRAP] = 0x900; // interrupted outside a system call
    ASSERT_EQ(syscall_snapshot_collect(f.regs(), &s), 0);
    EXPECT_EQ(s.nr, -1);
    EXPECT_EQ(s.sp, 0x101u);
    EXPECT_EQ(s.instruction_pointer, 0x10001234u);
    // s still held the arguments of the first snapshot, so they must have been cleared and not
    // just left alone.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(s.args[i], 0u);
    // Close to the system-call vector but not equal to it: the low flag bit of 0xc01 is ignored,
    // while 0x20 makes this another trap.
    f.w[frame_words::TRAP] = 0xc20;
    ASSERT_EQ(syscall_snapshot_collect(f.regs(), &s), 0);
    EXPECT_EQ(s.nr, -1);
    EXPECT_EQ(syscall_snapshot_collect(nullptr, &s), -11); // -EAGAIN: no saved frame
}
