// The clone3 record through the user-copy seam: sizes, the zero tail, the
// big-endian fields and the flag, signal and stack rules.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include <morvu/clone.h>
#include <morvu/nsproxy.h>
#include <morvu/byteorder.h>
#include <morvu/errno.h>

namespace {

// A record with room beyond the 88 bytes the kernel reads.
struct user_record {
    clone3_user_args args;
    // The record comes to 4104 bytes, so even the refused size of 4097 stays inside the object.
    unsigned char tail[4096 - sizeof(clone3_user_args) + 8];
};

user_record record(u64 flags, u64 exit_signal)
{
    user_record r;
    // The whole record is cleared, tail included, since a stray nonzero byte beyond the known
    // fields would turn an accepted size into -E2BIG.
    memset(&r, 0, sizeof(r));
    r.args.flags = cpu_to_be64(flags);
    r.args.exit_signal = cpu_to_be64(exit_signal);
    return r;
}

TEST(Clone3Args, sizes_and_the_tail_beyond_the_known_record)
{
    struct size_case {
        size_t size;
        bool dirty_tail;
        int expect;
    };
    // Sizes from 64 to 4096 are accepted. Below 88 the missing fields count as zero; above 88 the
    // surplus bytes must be zero. 4097 is refused whatever it holds.
    const size_case cases[] = {
        {72, false, 0},  {64, false, 0},  {88, false, 0},      {96, false, 0},
        {96, true, -E2BIG}, {4096, false, 0}, {4097, false, -E2BIG}, {56, false, -EINVAL},
        {0, false, -EINVAL},
    };
    for (const size_case &c : cases) {
        user_record r = record(CLONE_VM, 17);
        if (c.dirty_tail)
            r.tail[7] = 1;
        clone_request k;
        int ids[MAX_PID_NS_LEVEL];
        EXPECT_EQ(fetch_clone3_args(&k, &r, c.size, ids), c.expect) << c.size << (c.dirty_tail ? " dirty" : "");
        if (c.expect == 0) {
            EXPECT_EQ(k.flags, CLONE_VM);
            EXPECT_EQ(k.exit_signal, 17);
        }
    }
}

TEST(Clone3Args, a_short_record_reads_as_zero_and_fields_come_big_endian)
{
    user_record r = record(0, 0);
    r.args.stack = cpu_to_be64(0x1000);
    r.args.stack_size = cpu_to_be64(0x2000);
    r.args.tls = cpu_to_be64(0x1234567800000042ull);  // only the low word counts
    r.args.cgroup = cpu_to_be64(5);                    // beyond a 64-byte record
    clone_request k;
    int ids[MAX_PID_NS_LEVEL];
    // The 5 is present in memory, but a size of 64 ends before cgroup, so it must not be read. The
    // same record at 88 bytes yields it.
    ASSERT_EQ(fetch_clone3_args(&k, &r, 64, ids), 0);
    EXPECT_EQ(k.stack, 0x1000u);
    EXPECT_EQ(k.stack_size, 0x2000u);
    EXPECT_EQ(k.tls, 0x42u);
    EXPECT_EQ(k.cgroup, 0);
    ASSERT_EQ(fetch_clone3_args(&k, &r, 88, ids), 0);
    EXPECT_EQ(k.cgroup, 5);
}

TEST(Clone3Args, requested_ids_signals_and_cgroups_are_checked_when_fetched)
{
    static int wanted[2] = {7, 1};
    struct field_case {
        const char *what;
        u64 flags, exit_signal, set_tid, set_tid_size, cgroup;
        size_t size;
        int expect;
    };
    // The record carries pointers as 64-bit integers, so the address is converted before it is
    // stored.
    const u64 ids = reinterpret_cast<uintptr_t>(wanted);
    // Several values would pass if they were narrowed before the check: 0x111 cut to a byte is
    // signal 17, and a count of 1 << 32 cut to 32 bits is 0. 0x80000000 does not fit a
    // non-negative int. A size of 80 ends where cgroup begins, so the flag is refused there though
    // the field holds 0.
    const field_case cases[] = {
        {"signal 64", 0, 64, 0, 0, 0, 88, 0},
        {"signal 65", 0, 65, 0, 0, 0, 88, -EINVAL},
        {"signal above a byte", 0, 0x111, 0, 0, 0, 88, -EINVAL},
        {"ids without a count", 0, 0, ids, 0, 0, 88, -EINVAL},
        {"count without ids", 0, 0, 0, 2, 0, 88, -EINVAL},
        {"33 ids", 0, 0, ids, 33, 0, 88, -EINVAL},
        {"count with a high word", 0, 0, ids, 1ull << 32, 0, 88, -EINVAL},
        {"cgroup too large", CLONE_INTO_CGROUP, 0, 0, 0, 0x80000000ull, 88, -EINVAL},
        {"cgroup in a short record", CLONE_INTO_CGROUP, 0, 0, 0, 0, 80, -EINVAL},
        {"cgroup", CLONE_INTO_CGROUP, 0, 0, 0, 3, 88, 0},
    };
    for (const field_case &c : cases) {
        user_record r = record(c.flags, c.exit_signal);
        r.args.set_tid = cpu_to_be64(c.set_tid);
        r.args.set_tid_size = cpu_to_be64(c.set_tid_size);
        r.args.cgroup = cpu_to_be64(c.cgroup);
        clone_request k;
        int out[MAX_PID_NS_LEVEL];
        EXPECT_EQ(fetch_clone3_args(&k, &r, c.size, out), c.expect) << c.what;
    }
    // The copy of the ids is checked only on a host with four-byte pointers; elsewhere this block
    // does nothing.
    if (sizeof(void *) == 4) {
        user_record r = record(0, 0);
        r.args.set_tid = cpu_to_be64(ids);
        r.args.set_tid_size = cpu_to_be64(2);
        clone_request k;
        int out[MAX_PID_NS_LEVEL] = {};
        ASSERT_EQ(fetch_clone3_args(&k, &r, 88, out), 0);
        // The request points into the caller's array, so that array has to live as long as the
        // request does.
        EXPECT_EQ(k.set_tid, out);
        EXPECT_EQ(out[0], 7);
        EXPECT_EQ(out[1], 1);
    }
}

TEST(Clone3Args, flags_and_stacks_that_creation_never_sees)
{
    struct valid_case {
        const char *what;
        u64 flags;
        int exit_signal;
        unsigned long stack, size;
        bool valid;
    };
    // The stack cases meet at 0xc0000000: 0xbffff000 + 0x1000 ends exactly there and is accepted,
    // one byte more is refused. 0x1000 + 0xfffff000 is 0 in 32 bits, so a test of the sum alone
    // would let it pass. Stack and size must be both zero or both set.
    const valid_case cases[] = {
        {"plain", 0, 17, 0, 0, true},
        {"new time namespace", CLONE_NEWTIME, 0, 0, 0, true},
        {"signal byte", 0x11, 0, 0, 0, false},
        {"detached", CLONE_DETACHED, 0, 0, 0, false},
        {"above 32 bits", 1ull << 34, 0, 0, 0, false},
        {"clear sighand", CLONE_CLEAR_SIGHAND, 0, 0, 0, true},
        {"clear and share sighand", CLONE_CLEAR_SIGHAND | CLONE_SIGHAND | CLONE_VM, 0, 0, 0, false},
        {"thread with a signal", CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, 17, 0, 0, false},
        {"parent with a signal", CLONE_PARENT, 17, 0, 0, false},
        {"thread", CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, 0, 0, 0, true},
        {"size without stack", 0, 0, 0, 4096, false},
        {"stack without size", 0, 0, 0x10000, 0, false},
        {"stack", 0, 0, 0x10000, 0x1000, true},
        {"stack up to the end", 0, 0, 0xbffff000ul, 0x1000, true},
        {"stack past the end", 0, 0, 0xbffff000ul, 0x1001, false},
        {"size wraps", 0, 0, 0x1000, 0xfffff000ul, false},
    };
    for (const valid_case &c : cases) {
        // Clearing the request makes the four fields set below the only difference between cases.
        clone_request k = {};
        k.flags = c.flags;
        k.exit_signal = c.exit_signal;
        k.stack = c.stack;
        k.stack_size = c.size;
        EXPECT_EQ(clone3_args_valid(&k), c.valid) << c.what;
        if (c.valid && c.stack) {
            // The check also rewrites the request: it comes in with the lowest address and leaves
            // with the top, 0x10000 + 0x1000 = 0x11000. It is therefore not a pure test that can
            // be repeated on the same request.
            EXPECT_EQ(k.stack, c.stack + c.size) << c.what;
        }
    }
}

} // namespace
