// The System V limits under /proc/sys/kernel: every entry acts on the
// caller's IPC name space, at the field that lies where the entry's data
// lies in the initial record.
#include <morvu/ipc.h>
#include <morvu/shm.h>
#include <morvu/sysctl.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

// Serves the System V limits by copying a table entry, aiming the copy at the caller's IPC name
// space and letting a generic proc handler parse or print it. Handlers change only that local
// copy, because the table is shared by all callers. The distance from the start of
// init_ipc_ns_record carries over: data at byte 40 there becomes byte 40 of the caller's record.
// The semaphore and forced-removal handlers add checks or actions around that step, and
// auto_msgmni stores nothing.
sysctl_entry ipc_entry_for_caller(const sysctl_entry *e)
{
    sysctl_entry t = *e;
    const char *base = reinterpret_cast<const char *>(&init_ipc_ns_record);
    t.data = reinterpret_cast<char *>(current_ipc_ns()) + (static_cast<const char *>(e->data) - base);
    return t;
}

// The bounds travel with the copied entry, so a write outside them is refused before the caller's
// field changes.
int ipc_sysctl_int_minmax_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    sysctl_entry t = ipc_entry_for_caller(e);
    return proc_dointvec_minmax(&t, write, buf, lenp, ppos);
}

// The number of blank-separated words of a written text.
int count_words(const char *text, size_t len)
{
    // A word is counted where a blank gives way to text, so runs of blanks add nothing: "250
    // 32000 32 128\n" gives 4 and blanks alone give 0.
    int words = 0;
    bool in_word = false;
    for (size_t i = 0; i < len && text[i]; i++) {
        const bool blank = text[i] == ' ' || text[i] == '\t' || text[i] == '\n';
        if (!blank && !in_word)
            words++;
        in_word = !blank;
    }
    return words;
}

// The four semaphore limits change together or not at all: a text of
// another count of numbers is refused too.
int ipc_sysctl_sem_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    // The parser by itself would accept fewer numbers and leave the rest as they were, so the
    // count is checked before it runs.
    if (write && count_words(static_cast<const char *>(buf), *lenp) != 4)
        return -EINVAL;
    sysctl_entry t = ipc_entry_for_caller(e);
    int *live = static_cast<int *>(t.data);
    int vals[4];
    // Parsing goes into a copy preloaded with the live values: a read prints the current numbers,
    // and a text that fails halfway leaves the name space untouched.
    memcpy(vals, live, sizeof(vals));
    t.data = vals;
    int ret = proc_dointvec(&t, write, buf, lenp, ppos);
    if (!write || ret)
        return ret;
    // Only the fourth number has a range, 0 to ipcmni_limit inclusive.
    if (vals[3] < 0 || vals[3] > ipcmni_limit)
        return -ERANGE;
    memcpy(live, vals, sizeof(vals));
    return 0;
}

int ipc_sysctl_ulong_minmax_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    sysctl_entry t = ipc_entry_for_caller(e);
    return proc_doulongvec_minmax(&t, write, buf, lenp, ppos);
}

// Setting forced removal sweeps the orphans at once; only a successful
// write of 1 does, a read changes nothing.
int ipc_sysctl_rmid_forced_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    sysctl_entry t = ipc_entry_for_caller(e);
    const int ret = proc_dointvec_minmax(&t, write, buf, lenp, ppos);
    // t.data points at the caller's own field, so this sees the value just stored.
    if (write && !ret && *static_cast<int *>(t.data) == 1)
        shmseg_destroy_orphans(current_ipc_ns());
    return ret;
}

bool auto_msgmni_noted;

// The entry has no data pointer, so ipc_entry_for_caller has no offset to work from. A write is
// checked against 0 and 1 and dropped; a read shows 0.
int ipc_sysctl_auto_msgmni_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    int dummy = 0;
    sysctl_entry t = *e;
    t.data = &dummy;
    int ret = proc_dointvec_minmax(&t, write, buf, lenp, ppos);
    if (write && !ret && !auto_msgmni_noted) {
        auto_msgmni_noted = true;
        pr_info("writing to auto_msgmni has no effect");
    }
    return ret;
}

// Data pointers must lie inside init_ipc_ns_record for handlers that redirect them, and the size
// must match the type the handler parses. The all-null row ends the table.
constinit sysctl_entry ipc_kernel_table[] = {
    {"shmmax", &init_ipc_ns_record.shm_ctlmax, sizeof(unsigned long), 0644, nullptr, ipc_sysctl_ulong_minmax_handler,
     nullptr, nullptr, nullptr},
    {"shmall", &init_ipc_ns_record.shm_ctlall, sizeof(unsigned long), 0644, nullptr, ipc_sysctl_ulong_minmax_handler,
     nullptr, nullptr, nullptr},
    {"shmmni", &init_ipc_ns_record.shm_ctlmni, sizeof(int), 0644, nullptr, ipc_sysctl_int_minmax_handler, nullptr,
     SYSCTL_ZERO, &ipcmni_limit},
    {"shm_rmid_forced", &init_ipc_ns_record.shm_rmid_forced, sizeof(int), 0644, nullptr,
     ipc_sysctl_rmid_forced_handler, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
    {"msgmax", &init_ipc_ns_record.msg_ctlmax, sizeof(int), 0644, nullptr, ipc_sysctl_int_minmax_handler, nullptr,
     SYSCTL_ZERO, SYSCTL_INT_MAX},
    {"msgmni", &init_ipc_ns_record.msg_ctlmni, sizeof(int), 0644, nullptr, ipc_sysctl_int_minmax_handler, nullptr,
     SYSCTL_ZERO, &ipcmni_limit},
    {"auto_msgmni", nullptr, sizeof(int), 0644, nullptr, ipc_sysctl_auto_msgmni_handler, nullptr, SYSCTL_ZERO,
     SYSCTL_ONE},
    {"msgmnb", &init_ipc_ns_record.msg_ctlmnb, sizeof(int), 0644, nullptr, ipc_sysctl_int_minmax_handler, nullptr,
     SYSCTL_ZERO, SYSCTL_INT_MAX},
    {"sem", &init_ipc_ns_record.sem_ctls, 4 * sizeof(int), 0644, nullptr, ipc_sysctl_sem_handler, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

sysctl_table_header *ipc_sysctl_register() { return register_sysctl("kernel", ipc_kernel_table); }

int ipc_sysctl_startup()
{
    (void)ipc_sysctl_register();
    return 0;
}
