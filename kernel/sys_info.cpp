// The system-name calls with their older forms, the host and domain names,
// system information, the processor query, the creation mask and the
// personality word.
#include <morvu/resource.h>
#include <morvu/utsname.h>
#include <morvu/nsproxy.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/fs_struct.h>
#include <morvu/page_alloc.h>
#include <morvu/timekeeping.h>
#include <morvu/uaccess.h>
#include <morvu/rwsem.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/bitops.h>
#include <morvu/errno.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/init.h>

// Answers queries about the system and the calling task by building the result in a kernel-side
// record and copying it out in one go. The name calls share uts_copy, which takes a snapshot under
// the read lock, and then adjust that snapshot by the caller's personality, so the stored names
// never change. Both name setters go through host_field_set, which edits the stored record under
// the write lock. The rest read or swap a single word, or return fixed values.
void swap_space_info(sysinfo_mem *info);

constexpr int CAP_SYS_ADMIN_NR = 21;
constexpr unsigned int PER_COMPAT32 = 8;
constexpr unsigned int UNAME26 = 0x20000;
constexpr unsigned int PER_MASK = 0xff;
constexpr unsigned int HOST_NAME_MAX = 64;
constexpr u32 SI_LOAD_SHIFT = 16;

static uts_namespace *current_uts_ns() { return get_current()->ns_proxy->uts_ns; }

void uts_copy(uts_name_record *out)
{
    // The lock covers just the memory copy. The copy to user space, which may fault and sleep, is
    // left to the callers, after the lock is dropped.
    down_read(&uts_names_lock);
    memcpy(out, &current_uts_ns()->name, sizeof(*out));
    up_read(&uts_names_lock);
}

static void machine_override(char *field)
{
    if ((get_current()->personality & PER_MASK) == PER_COMPAT32) {
        // Clearing six bytes first removes the tail of a longer name such as "ppc64" and leaves
        // "ppc" terminated. The field must hold at least six bytes.
        memset(field, 0, 6);
        memcpy(field, "ppc", 3);
    }
}

static void release_override(char *field, size_t size)
{
    if (get_current()->personality & UNAME26)
        (void)uname_release_override(field, size, UTS_RELEASE);
}

long uname_syscall(uts_name_record *uname)
{
    uts_name_record tmp;
    uts_copy(&tmp);
    release_override(tmp.release, sizeof(tmp.release));
    machine_override(tmp.machine);
    return _copy_to_user(uname, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

long olduname_syscall(void *name)
{
    if (!name)
        return -EFAULT;
    uts_name_record tmp;
    uts_copy(&tmp);
    release_override(tmp.release, sizeof(tmp.release));
    machine_override(tmp.machine);
    // The older layout is the same record without its domain name. This check proves that the five
    // fields before it are exactly the first 5 * UTS_NAME_LEN bytes.
    static_assert(offsetof(uts_name_record, domainname) == 5 * UTS_NAME_LEN);
    return _copy_to_user(name, &tmp, 5 * UTS_NAME_LEN) ? -EFAULT : 0;
}

long oldolduname_syscall(void *name)
{
    if (!name)
        return -EFAULT;
    uts_name_record tmp;
    uts_copy(&tmp);
    char out[5][OLD_UTS_LEN + 1];
    const char *fields[5] = {tmp.sysname, tmp.nodename, tmp.release, tmp.version, tmp.machine};
    for (int i = 0; i < 5; i++) {
        memcpy(out[i], fields[i], OLD_UTS_LEN);
        // Longer names are cut to OLD_UTS_LEN characters, so the terminator has to be added by
        // hand.
        out[i][OLD_UTS_LEN] = 0;
    }
    // The overrides come after the cut and work on the short fields, so the release text is fitted
    // to the smaller size.
    machine_override(out[4]);
    release_override(out[2], sizeof(out[2]));
    return _copy_to_user(name, out, sizeof(out)) ? -EFAULT : 0;
}

static long host_field_set(char *(*field)(uts_name_record *), int index, const char *uname, int len)
{
    // The capability is needed in the user name space that owns the names, not necessarily in the
    // initial one.
    if (!ns_capable(current_uts_ns()->user_ns, CAP_SYS_ADMIN_NR))
        return -EPERM;
    if (len < 0 || (unsigned)len > HOST_NAME_MAX)
        return -EINVAL;
    char tmp[HOST_NAME_MAX];
    // Copied before the lock is taken, so a fault on the user page neither holds up readers nor
    // leaves the name half written.
    if (_copy_from_user(tmp, uname, (unsigned long)len))
        return -EFAULT;
    down_write(&uts_names_lock);
    char *f = field(&current_uts_ns()->name);
    memcpy(f, tmp, (size_t)len);
    // The input carries no terminator. For a length of 5 the remaining UTS_NAME_LEN - 5 bytes are
    // zeroed, which ends the string and removes the old name's tail; length 0 empties the name.
    memset(f + len, 0, UTS_NAME_LEN - (size_t)len);
    up_write(&uts_names_lock);
    uts_sysctl_notify(index);
    return 0;
}

long sethostname_syscall(const char *name, int len)
{
    return host_field_set([](uts_name_record *r) { return r->nodename; }, UTS_PROC_HOSTNAME, name, len);
}

long setdomainname_syscall(const char *name, int len)
{
    return host_field_set([](uts_name_record *r) { return r->domainname; }, UTS_PROC_DOMAINNAME, name, len);
}

long sysinfo_syscall(sysinfo_record *info)
{
    sysinfo_record si;
    // Clears padding as well as fields, since the whole record is copied to user space.
    memset(&si, 0, sizeof(si));
    const ktime_t boot = ktime_get_boottime();
    // Rounds up to whole seconds: 1.5 s gives 2, while exactly 2 s stays 2.
    si.uptime = (u32)((boot + 999999999) / 1000000000);
    unsigned long loads[3];
    // The shift is 16 - 11 = 5, so a load of 1.0 kept with 11 fraction bits, 2048, is reported as
    // 65536.
    load_averages_get(loads, 0, SI_LOAD_SHIFT - 11);
    for (int i = 0; i < 3; i++)
        si.loads[i] = (u32)loads[i];
    si.procs = (u16)nr_threads;
    sysinfo_mem mem = {};
    si_meminfo(&mem);
    swap_space_info(&mem);
    si.totalram = (u32)mem.totalram;
    si.freeram = (u32)mem.freeram;
    si.sharedram = (u32)mem.sharedram;
    si.bufferram = (u32)mem.bufferram;
    si.totalswap = (u32)mem.totalswap;
    si.freeswap = (u32)mem.freeswap;
    si.totalhigh = (u32)mem.totalhigh;
    si.freehigh = (u32)mem.freehigh;
    si.mem_unit = mem.mem_unit;
    // Must follow the copying above, as it works on the finished record, including mem_unit.
    sysinfo_scale_to_bytes(&si);
    return _copy_to_user(info, &si, sizeof(si)) ? -EFAULT : 0;
}

// Reports processor 0 and node 0. Either pointer may be null to skip that value, and the third
// argument is ignored.
long getcpu_syscall(u32 *cpu, u32 *node, void *)
{
    const u32 zero = 0;
    if (cpu && _copy_to_user(cpu, &zero, sizeof(zero)))
        return -EFAULT;
    if (node && _copy_to_user(node, &zero, sizeof(zero)))
        return -EFAULT;
    return 0;
}

long umask_syscall(int mask)
{
    fs_struct *fs = get_current()->fs;
    // Keeps just the nine permission bits, so 01777 is stored as 0777. The exchange returns the
    // old mask in the same atomic step, so two tasks sharing the record cannot both get the same
    // old value.
    return __atomic_exchange_n(&fs->umask, mask & 0777, __ATOMIC_SEQ_CST);
}

long personality_syscall(unsigned int persona)
{
    task_struct *curr = get_current();
    const unsigned int old = curr->personality;
    // All ones is a query: the word is returned and left as it was.
    if (persona != 0xffffffffu)
        curr->personality = persona;
    return old;
}

// One execution domain is all this system knows.
static int execdomains_show(seq_file *m, void *)
{
    seq_puts(m, "0-0\tMorvu           \t[kernel]\n");
    return 0;
}

static int execdomains_proc_init()
{
    proc_create_single_data("execdomains", 0, nullptr, execdomains_show, nullptr);
    return 0;
}
fs_startup_call(execdomains_proc_init);
