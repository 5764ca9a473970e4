// User-mode helpers: refusals, the empty path, execution and exit results
// of a real program, and the capability sets that only shrink.
#include <morvu/ktest.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/namei.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <morvu/umh.h>
#include <morvu/boot_calls.h>
#include <morvu/sched.h>
#include "ktest_threads.h"

namespace {

// Zeroed at the start of each test that checks it, since the tests share it; the killable-wait
// test also polls it to learn that the helper has finished.
int cleanups;
void count_cleanup(umh_request *) { cleanups++; }

char no_env_end[1] = {};
char *no_env[] = {nullptr};

// A 96-byte program: exit(7).
constexpr u8 exit7_elf[96] = {
    0x7f, 'E',  'L',  'F',  1,    2,    1,    0,    0,    0,    0,    0,    0,    0,    0,    0,    // ident
    0,    2,    0,    20,   0,    0,    0,    1,    0x10, 0,    0,    0x54, 0,    0,    0,    52,   // type, machine, entry
    0,    0,    0,    0,    0,    0,    0,    0,    0,    52,   0,    32,   0,    1,    0,    0,    // phoff.. phnum
    0,    0,    0,    0,    0,    0,    0,    1,    0,    0,    0,    0,    0x10, 0,    0,    0,    // PT_LOAD at 0
    0x10, 0,    0,    0,    0,    0,    0,    96,   0,    0,    0,    96,   0,    0,    0,    5,    // sizes, R+X
    0,    0,    0x10, 0,    0x38, 0,    0,    1,    0x38, 0x60, 0,    7,    0x44, 0,    0,    2,    // li r0,1; li r3,7; sc
};

// Creates or truncates the file with execute permission and reports true only if all 96 bytes were
// written. The deferred put is flushed before returning, so the file is no longer held open for
// writing when a test executes it.
bool put_program(const char *path)
{
    file *f = filp_open(path, (int)(open_creat | open_trunc | open_write_only), 0755);
    if (IS_ERR(f))
        return false;
    loff_t pos = 0;
    ssize_t n = kernel_write(f, exit7_elf, sizeof(exit7_elf), &pos);
    fput(f);
    flush_delayed_fput();
    return n == (ssize_t)sizeof(exit7_elf);
}

// The argument strings are static because a helper may still be using them after this returns, as
// with UMH_WAIT_EXEC or an interrupted wait. Each call overwrites them. A path over 31 characters
// is cut in argv[0] only; a null path still reaches the setup call as null.
int run(const char *path, int wait, void (*cleanup)(umh_request *) = count_cleanup)
{
    static char arg0[32];
    strlcpy(arg0, path ? path : "", sizeof(arg0));
    static char *argv[] = {arg0, nullptr};
    umh_request *r = call_usermodehelper_setup(path, argv, no_env, GFP_KERNEL, nullptr, cleanup, nullptr);
    // The request is not touched after this call, which takes care of freeing it on refusal as
    // well; the cleanup counts in the tests show this.
    return r ? call_usermodehelper_exec(r, wait) : -ENOMEM;
}

} // namespace

KTEST(umh, refusals_and_the_empty_path)
{
    (void)no_env_end;
    cleanups = 0;
    KT_EXPECT_EQ(run(nullptr, UMH_WAIT_EXEC), -EINVAL);
    KT_EXPECT_EQ(cleanups, 1);
    KT_EXPECT_EQ(run("", UMH_WAIT_PROC), 0);
    KT_EXPECT_EQ(cleanups, 2);
    KT_EXPECT_EQ(usermode_helpers_disable(2), 0);
    KT_EXPECT_EQ(run("/ktest-umh-none", UMH_WAIT_EXEC), -EBUSY);
    KT_EXPECT_EQ(cleanups, 3);
    KT_EXPECT_EQ(usermodehelper_read_trylock(), -EAGAIN);
    usermode_helpers_enable(0);
    // A result of 0 means the read lock is now held, so the unlock must follow; the -EAGAIN above
    // took nothing.
    KT_EXPECT_EQ(usermodehelper_read_trylock(), 0);
    usermodehelper_read_unlock();
    KT_EXPECT_EQ(usermode_helpers_disable(0), -EINVAL);
}

KTEST(umh, execution_and_exit_results_of_a_program)
{
    cleanups = 0;
    KT_EXPECT_EQ(run("/ktest-umh-none", UMH_WAIT_EXEC), -ENOENT);
    KT_EXPECT(put_program("/ktest-umh"));
    KT_EXPECT_EQ(run("/ktest-umh", UMH_WAIT_EXEC), 0);
    // The wait status as the wait calls report it.
    KT_EXPECT_EQ(run("/ktest-umh", UMH_WAIT_PROC), 0x700);
    // 0x700 is exit code 7 shifted left by 8 bits, with no signal in the low bits. With no kill
    // pending, the killable wait gives the same result as the plain one.
    KT_EXPECT_EQ(run("/ktest-umh", UMH_WAIT_PROC | UMH_KILLABLE), 0x700);
    // One failed execution and three successful ones, each cleaned up once.
    KT_EXPECT_EQ(cleanups, 4);
    KT_EXPECT_EQ(boot_unlink("/ktest-umh"), 0);
}

KTEST(umh, an_abandoned_killable_wait_leaves_the_running_count_at_0)
{
    cleanups = 0;
    KT_EXPECT(put_program("/ktest-umh-k"));
    task_struct *self = get_current();
    // The signal is pending before the wait begins, so the wait is given up instead of returning
    // the exit status.
    ktest::signal_set(self, SIGKILL);
    const int r = run("/ktest-umh-k", UMH_WAIT_PROC | UMH_KILLABLE);
    ktest::signal_clear(self);
    KT_EXPECT_EQ(r, -ERESTARTSYS);
    // Switching helpers off waits for the running count to reach 0.
    KT_EXPECT_EQ(usermode_helpers_disable(2), 0);
    usermode_helpers_enable(0);
    // The helper goes on alone and frees the request, cleanup first.
    ktest::idle_until(&cleanups, 1);
    KT_EXPECT_EQ(cleanups, 1);
    KT_EXPECT_EQ(boot_unlink("/ktest-umh-k"), 0);
}

KTEST(umh, capability_sets_can_only_shrink)
{
    // Bits cleared through the handler cannot be set again through it, so the test restores the
    // set by direct assignment at the end.
    u64 saved = umh_bset;
    sysctl_entry e = {};
    e.name = "bset";
    e.data = &umh_bset;
    e.maxlen = 2 * sizeof(unsigned long);
    e.mode = 0600;
    char text[32];
    // On input the room in the buffer, on return the bytes produced: 15 here, so the terminator
    // goes to text[15]. Length and position are set anew before each call.
    size_t len = sizeof(text);
    loff_t pos = 0;
    KT_EXPECT_EQ(umh_cap_sysctl_handler(&e, 0, text, &len, &pos), 0);
    text[len] = 0;
    KT_EXPECT_STREQ(text, "4294967295\t511\n");
    char zero[] = "0\t0\n";
    len = strlen(zero);
    pos = 0;
    KT_EXPECT_EQ(umh_cap_sysctl_handler(&e, 1, zero, &len, &pos), 0);
    KT_EXPECT_EQ(umh_bset, 0ull);
    // The write succeeds, yet no bit comes back: the new set is limited to what the old one held,
    // here 0.
    char ones[] = "4294967295\t4294967295\n";
    len = strlen(ones);
    pos = 0;
    KT_EXPECT_EQ(umh_cap_sysctl_handler(&e, 1, ones, &len, &pos), 0);
    KT_EXPECT_EQ(umh_bset, 0ull);
    umh_bset = saved;
}
