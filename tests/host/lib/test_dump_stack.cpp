// The banner before stack and register dumps: task, taint, release and the
// first word of the version; the level prefix reaches the record.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/pid.h>
#include "seam/seam_pid.h"
#include <morvu/string.h>

namespace {
// Builds a throwaway current task, so that the banner's PID and Comm fields are known, and
// compares the captured log text. Construction installs the task and clears the taint and the log;
// destruction puts init_task back before the pid is detached, so the current task is not left
// pointing at a dead object.
struct banner_task {
    task_struct task = {};
    banner_task(const char *comm, int pid)
    {
        strlcpy(task.comm, comm, sizeof(task.comm));
        seam_task_pid_attach(&task, pid);
        seam_current_task = &task;
        seam_taint_clear();
        seam_log_clear();
    }
    ~banner_task()
    {
        seam_current_task = &init_task;
        seam_task_pid_detach(&task);
        seam_taint_clear();
    }
};
} // namespace

TEST(dump_stack, banner_names_task_taint_release_and_version_word)
{
    banner_task t("kworker/u2:1", 7);
    dump_stack_banner(KERN_WARNING);
    EXPECT_STREQ(seam_log(), "CPU: 0 PID: 7 Comm: kworker/u2:1 Not tainted 0.1 #1\n");
    EXPECT_EQ(seam_log_last_level(), 4);
    seam_log_clear();
    // The log was cleared just before, so the second comparison sees one banner alone, now with
    // "Tainted:" in place of "Not tainted".
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
    show_regs_banner(KERN_DEFAULT);
    EXPECT_STREQ(seam_log(), "CPU: 0 PID: 7 Comm: kworker/u2:1 Tainted: (host) 0.1 #1\n");
}

TEST(dump_stack, dump_follows_the_banner_with_the_call_trace)
{
    banner_task t("swapper", 0);
    dump_stack();
    EXPECT_STREQ(seam_log(), "CPU: 0 PID: 0 Comm: swapper Not tainted 0.1 #1\nCall Trace:\n");
}
