// Secure computing: strict mode, the classic-program checker for
// seccomp_data, and the seccomp call's queries.
#include <morvu/seccomp.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/cred.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/uaccess.h>
#include <net/filter_classic.h>
#include <asm/ptrace.h>
#include <uapi/unistd.h>

namespace {

constexpr unsigned int SECCOMP_SET_MODE_STRICT = 0;
constexpr unsigned int SECCOMP_SET_MODE_FILTER = 1;
constexpr unsigned int SECCOMP_GET_ACTION_AVAIL = 2;
constexpr unsigned int SECCOMP_GET_NOTIF_SIZES = 3;

// Codes a program may use as they are.
constexpr u8 allowed_codes[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c, 0x14, 0x15, 0x16, 0x1c, 0x1d, 0x24, 0x25, 0x2c, 0x2d, 0x34,
    0x35, 0x3c, 0x3d, 0x44, 0x45, 0x4c, 0x4d, 0x54, 0x5c, 0x60, 0x61, 0x64, 0x6c, 0x74, 0x7c, 0x84, 0x87, 0xa4, 0xac,
};

bool code_allowed(u16 code)
{
    for (u8 c : allowed_codes)
        if (code == c)
            return true;
    return false;
}

// The number of the call in the frame, or -1 when the frame is no call.
int frame_syscall_nr(const pt_regs *regs) { return (regs->trap & ~0xfUL) == 0xc00 ? (int)regs->gpr[0] : -1; }

[[noreturn]] void seccomp_kill_thread(int sig)
{
    get_current()->seccomp.mode = SECCOMP_MODE_DEAD;
    do_exit(sig);
}

} // namespace

int seccomp_check_filter(sock_filter *filter, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++) {
        sock_filter &f = filter[i];
        switch (f.code) {
        case 0x20: // the word at k of seccomp_data
            if (f.k > 63 || (f.k & 3))
                return -EINVAL;
            f.code = 0x21;
            break;
        case 0x80: // the data length into A
            f.code = 0x00;
            f.k = sizeof(seccomp_data);
            break;
        case 0x81: // and into X
            f.code = 0x01;
            f.k = sizeof(seccomp_data);
            break;
        default:
            if (!code_allowed(f.code))
                return -EINVAL;
        }
    }
    return 0;
}

int seccomp_strict_check(pt_regs *regs)
{
    task_struct *me = get_current();
    const int nr = frame_syscall_nr(regs);
    switch (me->seccomp.mode) {
    case SECCOMP_MODE_STRICT:
        if (nr == __NR_read || nr == __NR_write || nr == __NR_exit || nr == __NR_rt_sigreturn)
            return 0;
        seccomp_kill_thread(SIGKILL);
    case SECCOMP_MODE_DEAD:
        WARN_ON_ONCE(true);
        seccomp_kill_thread(SIGKILL);
    default:
        // Filters are not attached in this kernel yet: the flag comes only
        // with strict mode.
        WARN_ON_ONCE(true);
        seccomp_kill_thread(SIGSYS);
    }
}

static long seccomp_set_mode_strict()
{
    task_struct *me = get_current();
    irq_save_guard irq;
    if (me->seccomp.mode != SECCOMP_MODE_DISABLED && me->seccomp.mode != SECCOMP_MODE_STRICT)
        return -EINVAL;
    me->seccomp.mode = SECCOMP_MODE_STRICT;
    task_flag_set(me, TIF_SECCOMP_MASK);
    return 0;
}

static long seccomp_action_avail(const void *uaction)
{
    u32 action;
    if (_copy_from_user(&action, uaction, sizeof(action)))
        return -EFAULT;
    switch (action) {
    case SECCOMP_RET_KILL_PROCESS:
    case SECCOMP_RET_KILL_THREAD:
    case SECCOMP_RET_TRAP:
    case SECCOMP_RET_ERRNO:
    case SECCOMP_RET_USER_NOTIF:
    case SECCOMP_RET_TRACE:
    case SECCOMP_RET_LOG:
    case SECCOMP_RET_ALLOW:
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

static long seccomp_notif_sizes_get(void *usizes)
{
    const seccomp_notif_sizes sizes = {80, 24, sizeof(seccomp_data)};
    return _copy_to_user(usizes, &sizes, sizeof(sizes)) ? -EFAULT : 0;
}

long seccomp_syscall(unsigned int op, unsigned int flags, void *uargs)
{
    switch (op) {
    case SECCOMP_SET_MODE_STRICT:
        if (flags || uargs)
            return -EINVAL;
        return seccomp_set_mode_strict();
    case SECCOMP_SET_MODE_FILTER:
        // Attaching filters needs the classic-program runner over
        // seccomp_data, which this kernel does not have yet.
        return -EINVAL;
    case SECCOMP_GET_ACTION_AVAIL:
        if (flags)
            return -EINVAL;
        return seccomp_action_avail(uargs);
    case SECCOMP_GET_NOTIF_SIZES:
        if (flags)
            return -EINVAL;
        return seccomp_notif_sizes_get(uargs);
    default:
        return -EINVAL;
    }
}

long seccomp_mode_get() { return get_current()->seccomp.mode; }

long seccomp_prctl_set(unsigned long mode, void *filter)
{
    switch (mode) {
    case SECCOMP_MODE_STRICT:
        return seccomp_syscall(SECCOMP_SET_MODE_STRICT, 0, nullptr);
    case SECCOMP_MODE_FILTER:
        return seccomp_syscall(SECCOMP_SET_MODE_FILTER, 0, filter);
    default:
        return -EINVAL;
    }
}

// The sysctls.

constinit u32 seccomp_actions_logged = 0xbf;

namespace {

struct seccomp_log_name {
    u32 bit;
    const char *name;
};
constexpr seccomp_log_name seccomp_log_names[] = {
    {0x1, "kill_process"}, {0x2, "kill_thread"}, {0x4, "trap"}, {0x8, "errno"},
    {0x80, "user_notif"},  {0x10, "trace"},      {0x20, "log"},  {0x40, "allow"},
};
constexpr u32 SECCOMP_LOG_ALLOW = 0x40;
constexpr size_t SECCOMP_NAMES_MAX = 64;

} // namespace

void seccomp_names_from_mask(u32 mask, char *buf, size_t size)
{
    size_t len = 0;
    buf[0] = '\0';
    for (const auto &n : seccomp_log_names) {
        if (!(mask & n.bit))
            continue;
        len += (size_t)snprintf(buf + len, len < size ? size - len : 0, "%s%s", len ? " " : "", n.name);
    }
}

int seccomp_mask_from_names(const char *text, u32 *mask)
{
    char line[SECCOMP_NAMES_MAX];
    (void)strscpy(line, text, 63); // at most 62 characters
    if (char *nl = strchr(line, '\n'))
        *nl = '\0';
    u32 m = 0;
    char *cur = line;
    while (cur && *cur) {
        char *next = strchr(cur, ' ');
        if (next)
            *next++ = '\0';
        if (!*cur)
            break; // an empty name ends the list
        u32 bit = 0;
        for (const auto &n : seccomp_log_names)
            if (!strcmp(cur, n.name))
                bit = n.bit;
        if (!bit || bit == SECCOMP_LOG_ALLOW)
            return -EINVAL;
        m |= bit;
        cur = next;
    }
    *mask = m;
    return 0;
}

static int seccomp_actions_logged_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    char names[SECCOMP_NAMES_MAX] = {};
    sysctl_entry mine = *e;
    mine.data = names;
    mine.maxlen = sizeof(names);
    if (!write) {
        seccomp_names_from_mask(READ_ONCE(seccomp_actions_logged), names, sizeof(names));
        return proc_dostring(&mine, 0, buf, lenp, ppos);
    }
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    int r = proc_dostring(&mine, 1, buf, lenp, ppos);
    if (r)
        return r;
    u32 mask;
    r = seccomp_mask_from_names(names, &mask);
    if (r)
        return r;
    WRITE_ONCE(seccomp_actions_logged, mask);
    return 0;
}

static char seccomp_actions_avail[] = "kill_process kill_thread trap errno user_notif trace log allow";

static constinit sysctl_entry seccomp_sysctl_table[] = {
    {.name = "actions_avail", .data = seccomp_actions_avail, .maxlen = sizeof(seccomp_actions_avail),
     .mode = 0444, .child_table = nullptr, .proc_handler = proc_dostring, .poll_record = nullptr,
     .handler_arg1 = nullptr, .handler_arg2 = nullptr},
    {.name = "actions_logged", .data = nullptr, .maxlen = SECCOMP_NAMES_MAX, .mode = 0644,
     .child_table = nullptr, .proc_handler = seccomp_actions_logged_handler, .poll_record = nullptr,
     .handler_arg1 = nullptr, .handler_arg2 = nullptr},
    {},
};

static int seccomp_sysctl_register()
{
    if (!register_sysctl("kernel/seccomp", seccomp_sysctl_table))
        pr_warn("seccomp: sysctl registration failed\n");
    return 0;
}
device_startup_call(seccomp_sysctl_register);
