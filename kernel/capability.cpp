// Capability tests for the rest of the kernel, and the capget and capset
// calls.
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/uaccess.h>
#include <morvu/pid.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/printk.h>

// Each capability test here comes down to cred_has_capability, whose zero result means granted and
// is turned into true. Tests of the running task go through one helper that also marks the task,
// while tests of other tasks read their credentials under the RCU read lock. capget and capset
// first settle the header's version, which fixes how many data elements cross the user boundary,
// then convert between per-word elements and three separate sets. capset changes a prepared copy
// of the credentials, which ends up either aborted or committed.
constinit int file_caps_enabled = 1;
// How %pK shows kernel addresses to a caller (kernel.kptr_restrict).
constinit int kptr_restrict;

static int file_caps_disable(char *)
{
    file_caps_enabled = 0;
    return 1;
}
boot_option("no_file_caps", file_caps_disable);

static bool ns_capable_common(user_namespace *ns, int cap, unsigned int opts)
{
    // A number out of range is a bug in the calling kernel code, so it stops here instead of
    // counting as a refusal. The cast makes -1 print as 4294967295.
    if (unlikely(!cap_valid(cap))) {
        pr_crit("capability: capable() called with invalid cap=%u\n", (unsigned int)cap);
        BUG();
    }
    if (cred_has_capability(current_cred(), ns, cap, opts) != 0)
        return false;
    // Set only once the test has succeeded, so a refused request leaves no mark on the task.
    get_current()->flags |= PF_SUPERPRIV;
    return true;
}

bool capable(int cap) { return ns_capable_common(&init_user_ns, cap, 0); }
bool ns_capable(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, 0); }
bool ns_capable_noaudit(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }

bool inode_ids_mapped_in_ns(const user_namespace *ns, const inode *in)
{
    return kuid_has_mapping(ns, in->i_uid) && kgid_has_mapping(ns, in->i_gid);
}

bool capable_wrt_inode_uidgid(const inode *in, int cap)
{
    user_namespace *ns = current_user_ns();
    // The capability counts only in the caller's own namespace, so both ids of the inode must also
    // map there.
    return ns_capable(ns, cap) && inode_ids_mapped_in_ns(ns, in);
}

bool file_ns_capable(const file *f, user_namespace *ns, int cap)
{
    if (WARN_ON_ONCE(!cap_valid(cap)))
        return false;
    // The credentials stored in the file decide, not those of the task now using it, and
    // PF_SUPERPRIV is left alone.
    return cred_has_capability(f->f_creds, ns, cap, 0) == 0;
}

bool task_has_capability_in_ns(task_struct *t, user_namespace *ns, int cap)
{
    rcu_read_lock();
    bool ok = cred_has_capability(task_cred(t), ns, cap, 0) == 0;
    rcu_read_unlock();
    return ok;
}

bool has_capability(task_struct *t, int cap) { return task_has_capability_in_ns(t, &init_user_ns, cap); }

bool task_has_capability_quiet(const task_struct *t, int cap)
{
    rcu_read_lock();
    bool ok = cred_has_capability(task_cred(t), &init_user_ns, cap, CAP_OPT_NOAUDIT) == 0;
    rcu_read_unlock();
    return ok;
}

bool tracer_has_ptrace_capability(task_struct *t, user_namespace *ns)
{
    rcu_read_lock();
    const credentials *tracer = READ_ONCE(t->ptracer_cred);
    // No recorded tracer credentials counts as a pass. The single READ_ONCE load makes the null
    // test and the check use the same pointer.
    bool ok = !tracer || cred_has_capability(tracer, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
    rcu_read_unlock();
    return ok;
}

// The number of data elements of the header's version, or an error with
// the preferred version written back.
static int capability_version_check(cap_user_header *header, unsigned int *elements)
{
    static constinit bool warned_legacy, warned_v2;
    u32 version;
    if (_copy_from_user(&version, &header->version, sizeof(version)))
        return -EFAULT;
    switch (version) {
    case CAPABILITY_VERSION_1:
        if (!warned_legacy) {
            warned_legacy = true;
            pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                    get_current()->comm);
        }
        *elements = 1;
        return 0;
    case CAPABILITY_VERSION_2:
        if (!warned_v2) {
            warned_v2 = true;
            pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
                    get_current()->comm);
        }
        *elements = 2;
        return 0;
    case CAPABILITY_VERSION_3:
        *elements = 2;
        return 0;
    default:
        // An unknown version still fails, but the caller learns which one to use. *elements stays
        // unset on every error path.
        version = CAPABILITY_VERSION_3;
        if (_copy_to_user(&header->version, &version, sizeof(version)))
            return -EFAULT;
        return -EINVAL;
    }
}

long capget_syscall(cap_user_header *header, cap_user_data *data)
{
    unsigned int elements;
    int err = capability_version_check(header, &elements);
    // Null data makes this a version probe: -EINVAL becomes 0 because the preferred version has
    // been written back, while -EFAULT is still reported.
    if (!data)
        return err == -EINVAL ? 0 : err;
    if (err)
        return err;
    int pid;
    if (_copy_from_user(&pid, &header->pid, sizeof(pid)))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;
    cap_set e, i, p;
    task_struct *self = get_current();
    if (pid == 0 || pid == __task_pid_nr_ns(self, PIDTYPE_PID, nullptr)) {
        (void)capability_get(self, &e, &i, &p);
    } else {
        // No reference is taken on the task, so the lock must span both the lookup and the read.
        // After the unlock t is only compared with null.
        rcu_read_lock();
        task_struct *t = task_lookup_by_vnr(pid);
        if (t)
            (void)capability_get(t, &e, &i, &p);
        rcu_read_unlock();
        if (!t)
            return -ESRCH;
    }
    cap_user_data out[2];
    for (unsigned int n = 0; n < 2; n++)
        out[n] = {.effective = e.word[n], .permitted = p.word[n], .inheritable = i.word[n]};
    // Both words were filled above, but a version 1 caller receives only out[0] and never sees the
    // second word.
    if (_copy_to_user(data, out, sizeof(out[0]) * elements))
        return -EFAULT;
    return 0;
}

long capset_syscall(cap_user_header *header, const cap_user_data *data)
{
    unsigned int elements;
    int err = capability_version_check(header, &elements);
    if (err)
        return err;
    int pid;
    if (_copy_from_user(&pid, &header->pid, sizeof(pid)))
        return -EFAULT;
    if (pid != 0 && pid != __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr))
        return -EPERM;
    // Zeroed because version 1 fills only in[0]; the second word of each set is then requested as
    // empty.
    cap_user_data in[2] = {};
    if (_copy_from_user(in, data, sizeof(in[0]) * elements))
        return -EFAULT;
    cap_set e, i, p;
    for (unsigned int n = 0; n < 2; n++) {
        e.word[n] = in[n].effective;
        p.word[n] = in[n].permitted;
        i.word[n] = in[n].inheritable;
    }
    e.word[1] &= CAP_WORD1_VALID;
    p.word[1] &= CAP_WORD1_VALID;
    i.word[1] &= CAP_WORD1_VALID;
    credentials *nc = prepare_creds();
    if (!nc)
        return -ENOMEM;
    // On refusal the prepared copy must be dropped here; otherwise commit_creds takes it over and
    // supplies the result.
    err = capability_set_permission(nc, current_cred(), &e, &i, &p);
    if (err) {
        abort_creds(nc);
        return err;
    }
    return commit_creds(nc);
}
