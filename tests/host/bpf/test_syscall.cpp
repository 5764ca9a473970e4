// The bpf system call's entry: gate, size rule, copy, the command table's
// tail tests and privileges, the second-structure tail check and the
// statistics count behind the sysctl.
#include "bpf_asm.h"
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include "seam/seam_uaccess.h"

// Sends records from a user buffer through bpf_syscall_dispatch and reads from the error how far
// each one got. Where a record should pass the entry, the tests pick a command that then fails
// with a known code of its own. The capability flag, the sysctl, the simulated fault range and the
// statistics key are globals shared between tests, so each is put back to its resting value. The
// last tests call the second-structure tail check and the sysctl handler directly.
extern bool seam_capable;

using namespace bpf_asm;

namespace {

struct bpf_syscall : bpf_env {
    // Larger than the 4096-byte limit, so a call with size 4097 still describes real memory and is
    // refused for its size alone.
    alignas(8) u8 user[8192] = {};
    void SetUp() override
    {
        bpf_env::SetUp();
        seam_capable = true;
        sysctl_unprivileged_bpf_disabled = 2;
    }
    void TearDown() override
    {
        seam_capable = true;
        sysctl_unprivileged_bpf_disabled = 2;
        // The range points into this fixture's buffer and must not stay set after it.
        seam_set_user_fault_range(nullptr, 0);
        bpf_env::TearDown();
    }
    long call(int cmd, unsigned size) { return bpf_syscall_dispatch(cmd, user, size); }
};

// Command 13 (program by id) reached with id 0 answers -ENOENT: it stands
// for a record that got through the entry.
TEST_F(bpf_syscall, size_rule)
{
    EXPECT_EQ(call(13, 0), -ENOENT) << "size 0: an all-zero record";
    EXPECT_EQ(call(13, 120), -ENOENT);
    EXPECT_EQ(call(13, 121), -ENOENT) << "a zero byte past 120";
    EXPECT_EQ(call(13, 4096), -ENOENT);
    EXPECT_EQ(call(13, 4097), -E2BIG);
    // A nonzero byte counts only when the size covers it: offset 120 is inside a size of 121 and
    // outside a size of 120.
    user[120] = 1;
    EXPECT_EQ(call(13, 121), -E2BIG);
    EXPECT_EQ(call(13, 120), -ENOENT) << "the byte lies outside the size";
    user[120] = 0;
    user[4095] = 1;
    EXPECT_EQ(call(13, 4096), -E2BIG);
    EXPECT_EQ(call(13, 4095), -ENOENT);
    user[4095] = 0;
    // Bytes beyond the given size never reach the command.
    user[16] = 1;
    EXPECT_EQ(call(13, 16), -ENOENT);
    // Command 13 uses bytes 0 to 3. Byte 16 is past its fields but within the 120-byte record, so
    // the command's tail test answers, with -EINVAL instead of the size rule's -E2BIG.
    EXPECT_EQ(call(13, 17), -EINVAL);
}

TEST_F(bpf_syscall, faults)
{
    // One unreadable byte at offset 100: a size of 120 copies it, a size of 100 stops just before
    // it.
    seam_set_user_fault_range(user + 100, 1);
    EXPECT_EQ(call(13, 120), -EFAULT);
    EXPECT_EQ(call(13, 100), -ENOENT);
    seam_set_user_fault_range(user + 200, 1);
    EXPECT_EQ(call(13, 300), -EFAULT) << "a fault while checking the tail";
}

TEST_F(bpf_syscall, command_numbers_and_tails)
{
    // Commands run from 0 to 35, so 36 is the first number past the table.
    EXPECT_EQ(call(36, 0), -EINVAL);
    EXPECT_EQ(call(-1, 0), -EINVAL);
    user[16] = 1;
    EXPECT_EQ(call(7, 120), -EINVAL) << "open-pinned ends at 16";
    EXPECT_EQ(call(10, 120), -EBADF) << "test run ends at 72: its program is looked up";
    user[16] = 0;
    // Each command's last field: a byte at its end offset is refused, one
    // just before it passes the tail test.
    const unsigned ends[] = {64, 32, 32, 16, 24, 116, 16, 16, 20, 12, 72, 8, 8, 4, 12, 16, 28, 12,
                             28, 4, 48, 24, 4, 8, 56, 56, 56, 56, 28, 16, 4, 8, 4, 8, 4, 12};
    // A new command needs its end offset added here, or the build stops.
    static_assert(sizeof(ends) / sizeof(ends[0]) == BPF_CMD_COUNT);
    for (int cmd = 0; cmd < (int)BPF_CMD_COUNT; cmd++) {
        memset(user, 0, 120);
        // The first byte past the command's fields, such as 4 for command 13 or 116 for command 5.
        // All of them lie below 120, so the size rule does not step in.
        user[ends[cmd]] = 1;
        EXPECT_EQ(call(cmd, 120), -EINVAL) << cmd;
        user[ends[cmd]] = 0;
    }
}

TEST_F(bpf_syscall, gate_and_command_privileges)
{
    seam_capable = false;
    // Even the unknown command 36 gets -EPERM, so the gate comes before the command lookup.
    for (int cmd : {0, 1, 3, 15, 36})
        EXPECT_EQ(call(cmd, 0), -EPERM) << "unprivileged use disabled: " << cmd;
    sysctl_unprivileged_bpf_disabled = 1;
    EXPECT_EQ(call(0, 0), -EPERM);
    // The gate is open now; these commands ask for the privilege themselves.
    sysctl_unprivileged_bpf_disabled = 0;
    for (int cmd : {11, 12, 13, 14, 16, 18, 19, 20, 23, 30, 31, 32})
        EXPECT_EQ(call(cmd, 0), -EPERM) << cmd;
    // From here on, any answer other than -EPERM means that an unprivileged caller got into the
    // command.
    EXPECT_EQ(call(6, 0), -EINVAL) << "pin reached: descriptor 0 holds no object";
    user[11] = 1;
    EXPECT_EQ(call(7, 120), -EINVAL) << "open-pinned reached: its object_handle must be 0";
    user[11] = 0;
    EXPECT_EQ(call(15, 0), -EBADF) << "information reached: no descriptor table here";
    EXPECT_EQ(call(5, 0), -E2BIG) << "program load reached: no instructions";
    EXPECT_EQ(call(17, 0), -EBADF) << "raw tracepoint open reached: no descriptor table here";
    EXPECT_EQ(call(0, 0), -EINVAL) << "map create reached: type 0 has no table";
    EXPECT_EQ(call(1, 0), -EBADF) << "lookup reached: no descriptor table here";
    EXPECT_EQ(call(36, 0), -EINVAL);
    // Command 11 ends at byte 8, so byte 12 is in its tail.
    user[12] = 1;
    EXPECT_EQ(call(11, 120), -EINVAL) << "the tail test comes before the privilege";
    // The commands left to try were refused above without the privilege.
    seam_capable = true;
    sysctl_unprivileged_bpf_disabled = 2;
    for (int cmd : {13, 30})
        EXPECT_EQ(call(cmd, 0), -ENOENT) << "open by id reached: no id 0: " << cmd;
    EXPECT_EQ(call(18, 0), -EINVAL) << "type-information load reached: an empty blob";
    EXPECT_EQ(call(19, 0), -ENOENT) << "open by id reached: no id 0";
}

TEST_F(bpf_syscall, enable_stats_checks_its_type)
{
    // The last byte of the 4-byte field, which reads as 1 when the high byte is stored first.
    user[3] = 1;
    EXPECT_EQ(call(32, 120), -EINVAL) << "stats_type 1";
    EXPECT_EQ(static_key_count(&bpf_stats_enabled_key), 0);
}

TEST_F(bpf_syscall, second_structure_tail_check)
{
    EXPECT_EQ(bpf_user_struct_tail_check(user, 100, 4097), -E2BIG);
    // Arguments are the known size, then the given size. A given size below the known one has no
    // tail to check.
    EXPECT_EQ(bpf_user_struct_tail_check(user, 100, 50), 0);
    EXPECT_EQ(bpf_user_struct_tail_check(user, 100, 300), 0);
    user[250] = 1;
    EXPECT_EQ(bpf_user_struct_tail_check(user, 100, 300), -E2BIG);
    EXPECT_EQ(bpf_user_struct_tail_check(user, 100, 250), 0);
    // With a known size of 251, byte 250 belongs to the structure and is no longer tail.
    EXPECT_EQ(bpf_user_struct_tail_check(user, 251, 300), 0);
    user[250] = 0;
    seam_set_user_fault_range(user + 200, 1);
    EXPECT_EQ(bpf_user_struct_tail_check(user, 100, 300), -EFAULT);
}

// Acts as a write of text to the sysctl. The handler takes a writable buffer, so the text is
// copied, and the length leaves out the terminating zero.
int stats_write(const char *text)
{
    sysctl_entry e = {"bpf_stats_enabled", nullptr, sizeof(int), 0644, nullptr, sysctl_bpf_stats_handler,
                      nullptr, nullptr, nullptr};
    std::string buf(text);
    buf.push_back('\0');
    size_t len = strlen(text);
    loff_t pos = 0;
    return sysctl_bpf_stats_handler(&e, 1, buf.data(), &len, &pos);
}

TEST_F(bpf_syscall, stats_sysctl_counts_with_open_files)
{
    EXPECT_EQ(static_key_count(&bpf_stats_enabled_key), 0);
    EXPECT_EQ(stats_write("1"), 0);
    // Repeating the write must not add a second unit, since one write of 0 has to undo it.
    EXPECT_EQ(stats_write("1"), 0);
    EXPECT_EQ(static_key_count(&bpf_stats_enabled_key), 1) << "one unit for the sysctl";
    static_key_slow_inc(&bpf_stats_enabled_key); // an open "bpf-stats" file
    EXPECT_EQ(stats_write("0"), 0);
    EXPECT_EQ(static_key_count(&bpf_stats_enabled_key), 1) << "the file keeps statistics on";
    // The sysctl's unit is already gone, so this write must not take the one held by the file.
    EXPECT_EQ(stats_write("0"), 0);
    EXPECT_EQ(static_key_count(&bpf_stats_enabled_key), 1);
    EXPECT_EQ(stats_write("2"), -EINVAL);
    seam_capable = false;
    EXPECT_EQ(stats_write("1"), -EPERM);
    seam_capable = true;
    // With the switch on, runs are counted in the program's statistics.
    bpf_prog *fp = bpf_prog_alloc(4096, 0);
    fp->len = 2;
    fp->insnsi[0] = mov64i(0, 3);
    fp->insnsi[1] = exit_();
    // The record is built by hand, so the interpreter entry is set here before the first run.
    fp->run_entry = bpf_interp_entries[0];
    EXPECT_EQ(bpf_prog_run(fp, nullptr), 3u);
    EXPECT_EQ(bpf_prog_run(fp, nullptr), 3u);
    EXPECT_EQ(fp->aux->run_stats->run_cnt, 2u);
    // Takes the last unit, the one standing for the open file, which switches counting off and
    // leaves the key at 0 for later tests.
    static_key_slow_dec(&bpf_stats_enabled_key);
    EXPECT_EQ(bpf_prog_run(fp, nullptr), 3u);
    EXPECT_EQ(fp->aux->run_stats->run_cnt, 2u) << "off: not counted";
    bpf_prog_free_memory(fp);
}

} // namespace
