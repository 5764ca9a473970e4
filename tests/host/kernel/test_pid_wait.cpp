// The wait encodings on the host: option checks of the two wait calls, the
// targets their pid arguments name, and the exit-code word's causes.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/pid_wait.h>

namespace {

// Runs the pure helpers behind the wait calls over tables of inputs, with no task or child process
// involved. The option checks answer yes or no, the target parsers return 0 or a negative errno
// and fill a wait_target, and the exit-code helpers pack and unpack the status word. Failure
// messages in the loops print the input, which identifies the row.
TEST(WaitEncodings, wait4_takes_only_its_options_and_waitid_needs_an_event)
{
    struct option_case {
        unsigned int options;
        bool wait4_ok;
        bool waitid_ok;
    };
    // Adding wait_exited to the same three flags flips both answers: waitid gains the event it
    // needs, and wait4 meets an option it refuses. The bit 0x10 is refused by both, with or
    // without an event.
    const option_case cases[] = {
        {0, true, false},
        {wait_nohang | wait_stopped | wait_continued, true, true},
        {wait_exited, false, true},
        {wait_nowait | wait_exited, false, true},
        {wait_nothread | wait_all | wait_clone, true, false},
        {wait_nothread | wait_all | wait_clone | wait_exited, false, true},
        {0x10, false, false},
        {0x10 | wait_exited, false, false},
        {wait_nohang, true, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(wait4_options_valid(c.options), c.wait4_ok) << std::hex << c.options;
        EXPECT_EQ(waitid_options_valid(c.options), c.waitid_ok) << std::hex << c.options;
    }
}

TEST(WaitEncodings, wait4_pid_names_any_child_a_group_or_one_child)
{
    struct target_case {
        int upid;
        int ret;
        int type;
        int nr;
    };
    // A negative pid names the group of its absolute value, so -5 gives 5. 0x80000000 has no
    // positive int counterpart and is refused, while its neighbour -2147483647 still negates.
    const target_case cases[] = {
        {-1, 0, wait_type_any, 0},
        {-5, 0, wait_type_pgrp, 5},
        {0, 0, wait_type_pgrp, 0},
        {42, 0, wait_type_thread, 42},
        {(int)0x80000000, -ESRCH, -1, -1},
        {-2147483647, 0, wait_type_pgrp, 2147483647},
    };
    for (const auto &c : cases) {
        // The -1 marks show that a refused pid leaves the target unwritten.
        wait_target t = {-1, -1};
        EXPECT_EQ(wait4_target(c.upid, &t), c.ret) << c.upid;
        EXPECT_EQ(t.type, c.type) << c.upid;
        EXPECT_EQ(t.nr, c.nr) << c.upid;
    }
}

TEST(WaitEncodings, waitid_kinds_and_ids)
{
    struct target_case {
        int which;
        int id;
        int ret;
        int type;
    };
    // p_all ignores its id, p_pid starts at 1, and p_pgid also accepts 0. Kind 4 is unknown.
    const target_case cases[] = {
        {p_all, 99, 0, wait_type_any},  {p_pid, 1, 0, wait_type_thread}, {p_pid, 0, -EINVAL, -1},
        {p_pid, -1, -EINVAL, -1},       {p_pgid, 0, 0, wait_type_pgrp},  {p_pgid, -1, -EINVAL, -1},
        {p_pidfd, 3, 0, wait_type_thread}, {p_pidfd, -1, -EINVAL, -1},   {4, 1, -EINVAL, -1},
    };
    for (const auto &c : cases) {
        wait_target t = {-1, -1};
        EXPECT_EQ(waitid_target(c.which, c.id, &t), c.ret) << c.which << " " << c.id;
        EXPECT_EQ(t.type, c.type) << c.which << " " << c.id;
    }
}

TEST(WaitEncodings, exit_code_words_and_their_causes)
{
    // Only the low 8 bits of an exit code reach the status.
    EXPECT_EQ(exit_code_of_status(256), 0);
    EXPECT_EQ(exit_code_of_status(7), 0x700);
    EXPECT_EQ(exit_code_of_status(-1), 0xff00);
    // The signal goes into the high byte over a low byte of 0x7f: 19 is 0x13, hence 0x137f.
    EXPECT_EQ(stop_code_word(19), 0x137f);
    struct cause_case {
        int code;
        int cause;
        int status;
    };
    // Low seven bits of zero mean a normal exit with the status in the next byte. Otherwise they
    // hold the signal, and 0x80 marks a dump: 0x8b is 0x80 + 11.
    const cause_case cases[] = {
        {0x700, cld_exited, 7}, {0, cld_exited, 0},   {9, cld_killed, 9},
        {0x8b, cld_dumped, 11}, {0xff00, cld_exited, 255},
    };
    for (const auto &c : cases) {
        const wait_cause wc = wait_cause_of(c.code);
        EXPECT_EQ(wc.cause, c.cause) << std::hex << c.code;
        EXPECT_EQ(wc.status, c.status) << std::hex << c.code;
    }
}

} // namespace
