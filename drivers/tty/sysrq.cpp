// Magic SysRq. Keys come only from /proc/sysrq-trigger here; handle_sysrq
// is the checked entry for a keyboard or break path. Dispatch may run in
// any context: it reads a slot once and takes no lock; registration swaps
// one slot and waits a grace period before the old record may go.
#include <morvu/sysrq.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/hardirq.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/mmzone.h>
#include <morvu/mutex.h>
#include <morvu/oom.h>
#include <morvu/panic.h>
#include <morvu/pm_qos.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/rcupdate.h>
#include <morvu/reboot.h>
#include <morvu/sched.h>
#include <morvu/show_mem.h>
#include <morvu/signal_pgrp.h>
#include <morvu/timer_list.h>
#include <morvu/uaccess.h>
#include <morvu/workqueue.h>
#include <asm/irq.h>
#include <asm/processor.h>

constinit u8 sysrq_always_enabled = 0;
namespace {
constinit int sysrq_enable_value = 1;
}

int sysrq_mask() { return sysrq_always_enabled ? 1 : sysrq_enable_value; }

int sysrq_toggle_support(int enable_mask)
{
    sysrq_enable_value = enable_mask;
    return 0;
}

static void sysrq_loglevel(int key)
{
    int level = key - '0';
    console_loglevel = 7;
    pr_info("sysrq: Loglevel set to %d\n", level);
    console_loglevel = level;
}

static void sysrq_reboot(int)
{
    arch_local_irq_enable();
    emergency_restart();
}

static void sysrq_crash(int) { panic("sysrq triggered crash\n"); }

// Every process but init and the kernel threads, as a kernel sender.
static void sysrq_signal_all(int sig)
{
    for (list_head *l = init_task.tasks.next; l != &init_task.tasks; l = l->next) {
        task_struct *p = container_of(l, task_struct, tasks);
        if ((p->flags & PF_KTHREAD) || p->pid == 1)
            continue;
        (void)group_signal_send_checked(sig, signal_info_kernel(), p, PIDTYPE_TGID);
    }
}

static void sysrq_term(int)
{
    sysrq_signal_all(15);
    console_loglevel = 10;
}

static void sysrq_kill(int)
{
    sysrq_signal_all(9);
    console_loglevel = 10;
}

static void sysrq_oom_work_fn(work_item *)
{
    mutex_lock(&oom_global_mutex);
    oom_control req{};
    req.zonelist = NODE_DATA(0)->node_zonelists;
    req.nodemask = nullptr;
    req.memcg = nullptr;
    req.gfp_mask = 0xcc0;
    req.order = -1;
    if (!oom_select_and_kill(&req))
        pr_info("sysrq: OOM request ignored. No task eligible\n");
    mutex_unlock(&oom_global_mutex);
}

namespace {
constinit work_item sysrq_oom_work = WORK_ITEM_INIT(sysrq_oom_work, sysrq_oom_work_fn);
}

static void sysrq_oom(int) { (void)queue_work(system_wq, &sysrq_oom_work); }
static void sysrq_thaw(int) { start_emergency_thaw(); }
static void sysrq_show_mem(int) { show_mem_summary(0, nullptr); }
static void sysrq_rt_nice(int) { rt_tasks_normalize(); }
static void sysrq_show_regs(int)
{
    if (in_hardirq() && __irq_regs)
        ppc_show_regs(__irq_regs);
}
static void sysrq_timers(int) { timer_list_dump(); }
static void sysrq_sync(int) { sync_emergency_queue(); }
static void sysrq_show_state(int)
{
    tasks_dump_by_state(0);
    workqueues_dump_busy();
}
static void sysrq_remount(int) { start_emergency_remount(); }
static void sysrq_show_blocked(int) { tasks_dump_by_state(2); }
static void sysrq_poweroff(int key) { sysrq_poweroff_op.handler(u8(key)); }

namespace {
constexpr sysrq_action loglevel_op = {sysrq_loglevel, "loglevel(0-9)", "Changing Loglevel", SYSRQ_ENABLE_LOG};
constexpr sysrq_action reboot_op = {sysrq_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT};
constexpr sysrq_action crash_op = {sysrq_crash, "crash(c)", "Trigger a crash", SYSRQ_ENABLE_DUMP};
constexpr sysrq_action term_op = {sysrq_term, "terminate-all-tasks(e)", "Terminate All Tasks", SYSRQ_ENABLE_SIGNAL};
constexpr sysrq_action oom_op = {sysrq_oom, "memory-full-oom-kill(f)", "Manual OOM execution", SYSRQ_ENABLE_SIGNAL};
constexpr sysrq_action kill_op = {sysrq_kill, "kill-all-tasks(i)", "Kill All Tasks", SYSRQ_ENABLE_SIGNAL};
constexpr sysrq_action thaw_op = {sysrq_thaw, "thaw-filesystems(j)", "Emergency Thaw of all frozen filesystems",
                                  SYSRQ_ENABLE_SIGNAL};
constexpr sysrq_action show_mem_op = {sysrq_show_mem, "show-memory-usage(m)", "Show Memory", SYSRQ_ENABLE_DUMP};
constexpr sysrq_action rt_nice_op = {sysrq_rt_nice, "nice-all-RT-tasks(n)", "Nice All RT Tasks", SYSRQ_ENABLE_RTNICE};
constexpr sysrq_action show_regs_op = {sysrq_show_regs, "show-registers(p)", "Show Regs", SYSRQ_ENABLE_DUMP};
constexpr sysrq_action timers_op = {sysrq_timers, "show-all-timers(q)",
                                    "Show clockevent devices & pending hrtimers (no others)", 0};
constexpr sysrq_action sync_op = {sysrq_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC};
constexpr sysrq_action show_state_op = {sysrq_show_state, "show-task-states(t)", "Show State", SYSRQ_ENABLE_DUMP};
constexpr sysrq_action remount_op = {sysrq_remount, "unmount(u)", "Emergency Remount R/O", SYSRQ_ENABLE_REMOUNT};
constexpr sysrq_action show_blocked_op = {sysrq_show_blocked, "show-blocked-tasks(w)", "Show Blocked State",
                                          SYSRQ_ENABLE_DUMP};
// The power-off code owns the texts of 'o'; this record carries them with
// the table's handler signature.
constexpr sysrq_action poweroff_op = {sysrq_poweroff, "poweroff(o)", "Power Off", SYSRQ_ENABLE_BOOT};

constinit const sysrq_action *sysrq_action_table[SYSRQ_KEY_SLOTS] = {
    &loglevel_op, &loglevel_op, &loglevel_op, &loglevel_op, &loglevel_op, // 0-4
    &loglevel_op, &loglevel_op, &loglevel_op, &loglevel_op, &loglevel_op, // 5-9
    nullptr,                                                              // a
    &reboot_op,                                                           // b
    &crash_op,                                                            // c
    nullptr,                                                              // d
    &term_op,                                                             // e
    &oom_op,                                                              // f
    nullptr, nullptr,                                                     // g h
    &kill_op,                                                             // i
    &thaw_op,                                                             // j
    nullptr, nullptr,                                                     // k l
    &show_mem_op,                                                         // m
    &rt_nice_op,                                                          // n
    nullptr,                                                              // o: added at start-up
    &show_regs_op,                                                        // p
    &timers_op,                                                           // q
    nullptr,                                                              // r
    &sync_op,                                                             // s
    &show_state_op,                                                       // t
    &remount_op,                                                          // u
    nullptr,                                                              // v
    &show_blocked_op,                                                     // w
    nullptr, nullptr, nullptr,                                            // x y z
};
} // namespace

int sysrq_key_slot(int key)
{
    if (key >= '0' && key <= '9')
        return key - '0';
    if (key >= 'a' && key <= 'z')
        return key - 'a' + 10;
    if (key >= 'A' && key <= 'Z')
        return key - 'A' + 36;
    return -1;
}

void sysrq_dispatch(int key, bool check_mask)
{
    bool suppressed = printk_suppressed;
    printk_suppressed = false;
    int orig_level = console_loglevel;
    console_loglevel = 7;

    int slot = sysrq_key_slot(key);
    const sysrq_action *op = slot >= 0 ? __atomic_load_n(&sysrq_action_table[slot], __ATOMIC_ACQUIRE) : nullptr;
    if (op) {
        if (check_mask && !sysrq_always_enabled && sysrq_enable_value != 1 &&
            !(sysrq_enable_value & op->enable_mask)) {
            pr_info("sysrq: This sysrq operation is disabled.\n");
            console_loglevel = orig_level;
        } else {
            pr_info("sysrq: %s\n", op->action_msg);
            console_loglevel = orig_level;
            op->handler(key);
        }
    } else {
        pr_info("sysrq: HELP : ");
        for (unsigned int i = 0; i < SYSRQ_KEY_SLOTS; i++) {
            const sysrq_action *a = sysrq_action_table[i];
            if (!a)
                continue;
            bool seen = false;
            for (unsigned int j = 0; j < i && !seen; j++)
                seen = sysrq_action_table[j] == a;
            if (!seen)
                pr_cont("%s ", a->help_msg);
        }
        pr_cont("\n");
        console_loglevel = orig_level;
    }
    printk_suppressed = suppressed;
}

void handle_sysrq(int key)
{
    if (sysrq_enable_value || sysrq_always_enabled)
        sysrq_dispatch(key, true);
}

static int sysrq_swap(int key, const sysrq_action *expected, const sysrq_action *replacement)
{
    int slot = sysrq_key_slot(key);
    int ret;
    if (slot < 0) {
        ret = expected ? -1 : 0;
    } else {
        const sysrq_action *want = expected;
        ret = __atomic_compare_exchange_n(&sysrq_action_table[slot], &want, replacement, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE)
                  ? 0
                  : -1;
    }
    synchronize_rcu();
    return ret;
}

int register_sysrq_key(int key, const sysrq_action *op) { return sysrq_swap(key, nullptr, op); }
int unregister_sysrq_key(int key, const sysrq_action *op) { return sysrq_swap(key, op, nullptr); }

static ssize_t sysrq_trigger_write(file *, const char *ubuf, size_t count, loff_t *)
{
    if (!count)
        return 0;
    u8 c;
    if (_copy_from_user(&c, ubuf, 1))
        return -EFAULT;
    sysrq_dispatch(c, false);
    return ssize_t(count);
}

namespace {
constexpr proc_ops sysrq_trigger_proc_ops = {
    .write = sysrq_trigger_write,
    .lseek = noop_llseek,
};
} // namespace

static int sysrq_always_enabled_setup(char *)
{
    sysrq_always_enabled = 1;
    pr_info("sysrq: sysrq always enabled.\n");
    return 1;
}
boot_option("sysrq_always_enabled", sysrq_always_enabled_setup);

int sysrq_proc_init()
{
    if (!proc_create("sysrq-trigger", 0200, nullptr, &sysrq_trigger_proc_ops))
        pr_err("sysrq: Failed to register proc interface\n");
    // The power-off key of the power code.
    (void)register_sysrq_key('o', &poweroff_op);
    return 0;
}
device_startup_call(sysrq_proc_init);
