// The common capability rules: whether credentials hold a capability in a
// namespace, the capset and set-uid rules, the capability prctl options,
// the scheduling and time checks, the low-address mapping limit and the
// device check.
#include <morvu/cgroup_bpf.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/sysctl.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/printk.h>

// Decides whether credentials carry a capability and computes the sets they end up with. Changes
// to the current task are made on a copy from prepare_creds that takes effect at commit_creds,
// while exec_caps_from_file fills the credentials carried by the bprm. The exec path gets the file
// attribute through file_caps_read, which drops it when its root uid does not own the caller's
// namespace; the xattr helpers translate that same uid between namespaces on store and read. The
// ambient set must stay within both permitted and inheritable, which capset and exec check with
// WARN_ON.
constexpr int PR_GET_KEEPCAPS = 7;
constexpr int PR_SET_KEEPCAPS = 8;
constexpr int PR_CAPBSET_READ = 23;
constexpr int PR_CAPBSET_DROP = 24;
constexpr int PR_GET_SECUREBITS = 27;
constexpr int PR_SET_SECUREBITS = 28;
constexpr int PR_CAP_AMBIENT = 47;
constexpr unsigned long PR_CAP_AMBIENT_IS_SET = 1;
constexpr unsigned long PR_CAP_AMBIENT_RAISE = 2;
constexpr unsigned long PR_CAP_AMBIENT_LOWER = 3;
constexpr unsigned long PR_CAP_AMBIENT_CLEAR_ALL = 4;
constexpr u32 SECURE_ALL_BITS = 0x55;
constexpr u32 SECURE_ALL_LOCKS = 0xaa;

// Capabilities 0-4, 9, 27 and 32: what file-system uid changes move.
constexpr cap_set CAP_FS_SET = {{0x0800021f, 0x00000001}};

// Walks from the target namespace up through its parents until it meets the namespace of the
// credentials. For credentials at level 0 and a target at level 2, it looks at levels 2, 1 and 0,
// where the effective set decides, but stops at level 1 with a yes if the euid owns that
// namespace.
int cred_has_capability(const credentials *c, const user_namespace *ns, int cap, unsigned int)
{
    const user_namespace *own = c->user_ns;
    for (;;) {
        if (ns == own)
            return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
        // A different namespace at the same level or above cannot be a descendant, so climbing
        // further would never meet own. This also ends the loop before it could step past the top
        // namespace.
        if (ns->level <= own->level)
            return -EPERM;
        // The owner of a child namespace holds every capability in it.
        if (ns->parent == own && ns->owner == c->euid)
            return 0;
        ns = ns->parent;
    }
}

int capability_get(const task_struct *t, cap_set *effective, cap_set *inheritable, cap_set *permitted)
{
    rcu_read_lock();
    const credentials *c = task_cred(t);
    *effective = c->cap_effective;
    *inheritable = c->cap_inheritable;
    *permitted = c->cap_permitted;
    rcu_read_unlock();
    return 0;
}

// Checks the sets asked for against the old credentials before writing, so a -EPERM leaves nc
// untouched. Permitted can only shrink, and effective must fit in the new permitted set.
int capability_set_permission(credentials *nc, const credentials *old, const cap_set *effective,
                              const cap_set *inheritable, const cap_set *permitted)
{
    if (!cap_raised(old->cap_effective, CAP_SETPCAP) &&
        !cap_issubset(*inheritable, cap_or(old->cap_inheritable, old->cap_permitted)))
        return -EPERM;
    if (!cap_issubset(*inheritable, cap_or(old->cap_inheritable, old->cap_bset)))
        return -EPERM;
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;
    nc->cap_effective = *effective;
    nc->cap_inheritable = *inheritable;
    nc->cap_permitted = *permitted;
    // A bit dropped from permitted or inheritable leaves ambient too: with ambient 0x5, permitted
    // 0x7 and inheritable 0x4, ambient becomes 0x4.
    nc->cap_ambient = cap_and(nc->cap_ambient, cap_and(*permitted, *inheritable));
    if (WARN_ON(!cap_issubset(nc->cap_ambient, cap_and(nc->cap_permitted, nc->cap_inheritable))))
        return -EINVAL;
    return 0;
}

// Adjusts capabilities after a uid change, with root meaning uid 0 of the old credentials'
// namespace. nc must already hold the new ids, as the rules compare them with the old ones.
int capability_fixup_setuid(credentials *nc, const credentials *old, int kind)
{
    const kuid_t root = make_kuid(old->user_ns, 0);
    if (current_cred()->securebits & SECBIT_NO_SETUID_FIXUP)
        return 0;
    switch (kind) {
    case LSM_SETID_ID:
    case LSM_SETID_RE:
    case LSM_SETID_RES:
        // Permitted is lost only when the last of the three uids leaves root: going from 0, 0, 0
        // to 1000, 1000, 0 keeps it, though the euid test below still empties effective.
        // SECBIT_KEEP_CAPS saves permitted here but not ambient.
        if ((old->uid == root || old->euid == root || old->suid == root) &&
            nc->uid != root && nc->euid != root && nc->suid != root) {
            if (!(old->securebits & SECBIT_KEEP_CAPS)) {
                nc->cap_permitted = CAP_EMPTY_SET;
                nc->cap_effective = CAP_EMPTY_SET;
            }
            nc->cap_ambient = CAP_EMPTY_SET;
        }
        if (old->euid == root && nc->euid != root)
            nc->cap_effective = CAP_EMPTY_SET;
        if (old->euid != root && nc->euid == root)
            nc->cap_effective = nc->cap_permitted;
        return 0;
    case LSM_SETID_FS:
        if (old->fsuid == root && nc->fsuid != root)
            nc->cap_effective = cap_drop(nc->cap_effective, CAP_FS_SET);
        if (old->fsuid != root && nc->fsuid == root)
            nc->cap_effective = cap_or(nc->cap_effective, cap_and(nc->cap_permitted, CAP_FS_SET));
        return 0;
    default:
        return -EINVAL;
    }
}

// Reads come straight from the current credentials; a change is validated first and then made on a
// copy, so a refused request has nothing to undo.
int capability_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    const credentials *old = current_cred();
    credentials *nc;
    switch (option) {
    case PR_GET_KEEPCAPS:
        return (old->securebits & SECBIT_KEEP_CAPS) ? 1 : 0;
    case PR_SET_KEEPCAPS:
        if (arg2 > 1)
            return -EINVAL;
        if (old->securebits & SECBIT_KEEP_CAPS_LOCKED)
            return -EPERM;
        if (!(nc = prepare_creds()))
            return -ENOMEM;
        if (arg2)
            nc->securebits |= SECBIT_KEEP_CAPS;
        else
            nc->securebits &= ~SECBIT_KEEP_CAPS;
        return commit_creds(nc);
    case PR_CAPBSET_READ:
        // The bound is tested on the unsigned long, before the narrowing cast to int, so a huge
        // argument cannot wrap into a valid capability number.
        if (arg2 > (unsigned long)CAP_LAST_CAP)
            return -EINVAL;
        return cap_raised(old->cap_bset, (int)arg2) ? 1 : 0;
    case PR_CAPBSET_DROP:
        if (!ns_capable(old->user_ns, CAP_SETPCAP))
            return -EPERM;
        if (arg2 > (unsigned long)CAP_LAST_CAP)
            return -EINVAL;
        if (!(nc = prepare_creds()))
            return -ENOMEM;
        cap_lower(nc->cap_bset, (int)arg2);
        return commit_creds(nc);
    case PR_GET_SECUREBITS:
        return (int)old->securebits;
    case PR_SET_SECUREBITS: {
        const u32 cur = old->securebits, locks = cur & SECURE_ALL_LOCKS;
        // A locked bit is the bit just below its lock.
        const u32 locked_bits = (locks >> 1) & SECURE_ALL_BITS;
        // Refuses changing a locked bit, dropping a lock, setting a bit above the low eight, or
        // lacking CAP_SETPCAP. With cur 0x03, locks is 0x02 and locked_bits is 0x01, so 0x02 and
        // 0x01 are both refused, while 0x13 passes the bit tests.
        if (((cur ^ arg2) & locked_bits) || (locks & ~arg2) || (arg2 & ~0xfful) ||
            !cap_raised(old->cap_effective, CAP_SETPCAP))
            return -EPERM;
        if (!(nc = prepare_creds()))
            return -ENOMEM;
        nc->securebits = (u32)arg2;
        return commit_creds(nc);
    }
    case PR_CAP_AMBIENT:
        if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
            if (arg3 | arg4 | arg5)
                return -EINVAL;
            if (!(nc = prepare_creds()))
                return -ENOMEM;
            nc->cap_ambient = CAP_EMPTY_SET;
            return commit_creds(nc);
        }
        if (arg3 > (unsigned long)CAP_LAST_CAP || arg4 || arg5)
            return -EINVAL;
        if (arg2 == PR_CAP_AMBIENT_IS_SET)
            return cap_raised(old->cap_ambient, (int)arg3) ? 1 : 0;
        if (arg2 != PR_CAP_AMBIENT_RAISE && arg2 != PR_CAP_AMBIENT_LOWER)
            return -EINVAL;
        // Raising needs the bit in both permitted and inheritable, which keeps the ambient rule
        // true; lowering needs no privilege.
        if (arg2 == PR_CAP_AMBIENT_RAISE &&
            (!cap_raised(old->cap_permitted, (int)arg3) || !cap_raised(old->cap_inheritable, (int)arg3) ||
             (old->securebits & SECBIT_NO_CAP_AMBIENT_RAISE)))
            return -EPERM;
        if (!(nc = prepare_creds()))
            return -ENOMEM;
        if (arg2 == PR_CAP_AMBIENT_RAISE)
            cap_raise(nc->cap_ambient, (int)arg3);
        else
            cap_lower(nc->cap_ambient, (int)arg3);
        return commit_creds(nc);
    default:
        return -ENOSYS;
    }
}

// Changing another task's scheduling needs its permitted set within ours,
// or CAP_SYS_NICE in its namespace.
static int sched_change_permission(task_struct *p)
{
    rcu_read_lock();
    const credentials *target = task_cred(p);
    bool within = cap_issubset(target->cap_permitted, current_cred()->cap_permitted);
    user_namespace *ns = target->user_ns;
    rcu_read_unlock();
    if (within || ns_capable(ns, CAP_SYS_NICE))
        return 0;
    return -EPERM;
}

int setnice_permission(task_struct *p, int) { return sched_change_permission(p); }
int setscheduler_permission(task_struct *p) { return sched_change_permission(p); }
int setioprio_permission(task_struct *p, int) { return sched_change_permission(p); }

int ptrace_traceme_permission(task_struct *parent)
{
    rcu_read_lock();
    const credentials *pc = task_cred(parent), *c = current_cred();
    // The parent is to be the tracer, so its credentials are the ones tested. In a shared
    // namespace a permitted set that covers the child's is enough; otherwise it needs
    // CAP_SYS_PTRACE over the child's namespace.
    bool ok = (pc->user_ns == c->user_ns && cap_issubset(c->cap_permitted, pc->cap_permitted)) ||
              cred_has_capability(pc, c->user_ns, CAP_SYS_PTRACE, 0) == 0;
    rcu_read_unlock();
    return ok ? 0 : -EPERM;
}

int settime_permission(const timespec64 *) { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

int vm_admin_reserve_check(mm_struct *, long)
{
    return cred_has_capability(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0 ? 1 : 0;
}

constinit unsigned long dac_mmap_min_addr = 4096;
constinit unsigned long mmap_min_addr_enforced = 4096;

int mmap_addr_permission(unsigned long addr)
{
    // With the default limit of 4096, address 4095 needs CAP_SYS_RAWIO and 4096 does not.
    if (addr >= dac_mmap_min_addr)
        return 0;
    return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

int mmap_min_addr_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    int ret = proc_doulongvec_minmax(e, write, buf, lenp, ppos);
    // The second variable is a copy, so it has to be refreshed after the handler may have changed
    // dac_mmap_min_addr.
    mmap_min_addr_enforced = dac_mmap_min_addr;
    return ret;
}

// Device programs of the task's cgroup decide; with none attached
// anywhere the check costs one test.
int devcgroup_check_permission(short type, u32 major, u32 minor, short access)
{
    if (!cgroup_bpf_enabled())
        return 0;
    return cgroup_bpf_run_device_filter(type, major, minor, access, BPF_CGROUP_DEVICE) ? -EPERM : 0;
}

// Exec credentials: the capability sets and ids a program starts with.
#include <morvu/binfmts.h>
#include <morvu/capability_file.h>
#include <morvu/dcache.h>
#include <morvu/fs.h>
#include <morvu/mount.h>
#include <morvu/string.h>
#include <morvu/xattr.h>
#include <asm/current.h>

static bool cap_ambient_invariant_ok(const credentials *c)
{
    return cap_issubset(c->cap_ambient, cap_and(c->cap_permitted, c->cap_inheritable));
}

// The file's capabilities into the new permitted set: 0, -ENODATA when
// there are none to apply, or the exec's error.
static int exec_caps_apply_file(bprm *b, const file *f, bool *effective, bool *has_fcap)
{
    credentials *nc = b->cred;
    if (!file_caps_enabled || !f)
        return -ENODATA;
    const mount *m = f->f_location.mnt;
    // On a mount that bars set-uid, or a file system whose namespace is neither the caller's own
    // nor an ancestor of it, the file counts as having no capabilities and the exec still goes on.
    if (!mount_allows_setuid(m) || !in_userns(m->mnt_sb->s_user_ns, current_user_ns()))
        return -ENODATA;
    file_caps fc;
    int ret = file_caps_read(f->f_location.dentry, &fc);
    if (ret == -EINVAL)
        pr_notice("Invalid argument reading file caps for %s\n", b->filename);
    if (ret)
        return ret;
    *effective = fc.magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
    *has_fcap = (fc.magic_etc & VFS_CAP_REVISION_MASK) != 0;
    // Permitted gets what the file grants within the bounding set, plus what file and caller share
    // as inheritable. With bounding 0xf, file permitted 0x12 and both inheritable sets 0x20, the
    // result is 0x22; an effective-flagged file would then fail the test below, as 0x10 is
    // missing.
    nc->cap_permitted = cap_or(cap_and(nc->cap_bset, fc.permitted), cap_and(nc->cap_inheritable, fc.inheritable));
    // An effective-flagged program that cannot have everything it names
    // would run believing it holds capabilities it lacks.
    if (*effective && !cap_issubset(fc.permitted, nc->cap_permitted)) {
        nc->cap_permitted = {};
        return -EPERM;
    }
    return 0;
}

// Works in a fixed order: file capabilities, root's full set, limits for an unsafe exec, then
// ambient and effective. The order matters, because later steps narrow or add to the permitted set
// left by earlier ones.
int exec_caps_from_file(bprm *b, const file *f)
{
    const credentials *old = current_cred();
    credentials *nc = b->cred;
    if (WARN_ON(!cap_ambient_invariant_ok(old)))
        return -EPERM;

    bool has_fcap = false;
    bool effective = false;
    nc->cap_permitted = {};
    int ret = exec_caps_apply_file(b, f, &effective, &has_fcap);
    if (ret == -ENODATA) {
        has_fcap = false;
        effective = false;
    } else if (ret) {
        nc->cap_permitted = {};
        return ret;
    }

    const kuid_t root = make_kuid(nc->user_ns, 0);
    if (!(nc->securebits & SECBIT_NOROOT)) {
        if (has_fcap && nc->euid == root && nc->uid != root) {
            pr_info_once("warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all "
                         "capabilities.\n",
                         b->filename);
        } else if (nc->euid == root || nc->uid == root) {
            // Real or effective root gets the bounding set plus the old inheritable set, but only
            // an euid of root makes them effective at once.
            nc->cap_permitted = cap_or(old->cap_bset, old->cap_inheritable);
            if (nc->euid == root)
                effective = true;
        }
    }

    if (!cap_issubset(nc->cap_permitted, old->cap_permitted))
        b->per_clear |= PER_CLEAR_ON_SETID;
    // The new effective ids are compared with the old real ids, so a task already running with an
    // euid different from its uid counts as set-id even if this exec changes no id.
    const bool is_setid = nc->euid != old->uid || nc->egid != old->gid;

    // A privilege-raising exec that is unsafe (shared fs_struct, no_new_privs,
    // or a tracer without the capability over the new namespace) keeps the
    // caller's ids and permitted set.
    if ((is_setid || !cap_issubset(nc->cap_permitted, old->cap_permitted)) &&
        ((b->unsafe & ~LSM_UNSAFE_PTRACE) ||
         ((b->unsafe & LSM_UNSAFE_PTRACE) && !tracer_has_ptrace_capability(get_current(), nc->user_ns)))) {
        // The new ids survive only when the caller has CAP_SETUID in the new namespace and
        // no_new_privs is not set; the permitted set is cut back in either case.
        if (!ns_capable(nc->user_ns, CAP_SETUID) || (b->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
            nc->euid = nc->uid;
            nc->egid = nc->gid;
        }
        nc->cap_permitted = cap_and(nc->cap_permitted, old->cap_permitted);
    }

    nc->suid = nc->fsuid = nc->euid;
    nc->sgid = nc->fsgid = nc->egid;
    // Ambient is cleared before it is merged below, so a set-id program or one with file
    // capabilities does not also receive the caller's ambient set.
    if (has_fcap || is_setid)
        nc->cap_ambient = {};
    nc->cap_permitted = cap_or(nc->cap_permitted, nc->cap_ambient);
    // Without the effective flag the program starts with just the ambient set effective and has to
    // raise the rest of permitted itself.
    nc->cap_effective = effective ? nc->cap_permitted : nc->cap_ambient;
    if (WARN_ON(!cap_ambient_invariant_ok(nc)))
        return -EPERM;
    nc->securebits &= ~SECBIT_KEEP_CAPS;
    if (WARN_ON(!cap_ambient_invariant_ok(nc)))
        return -EPERM;

    if (is_setid ||
        (nc->uid != root && (effective || !cap_issubset(nc->cap_permitted, nc->cap_ambient))))
        b->flags |= BPRM_SECUREEXEC;
    return 0;
}

// The "security.capability" attribute: little-endian words, version and
// flags first, the root uid last in revision 3.
static u32 fcap_word(const u8 *p, unsigned i)
{
    p += 4 * i;
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static void fcap_put_word(u8 *p, unsigned i, u32 v)
{
    p += 4 * i;
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

// The size must match the revision exactly before any later word is read. out is cleared first and
// filled only once these checks have passed, so a malformed value leaves it empty.
int file_caps_decode(const void *value, size_t size, const user_namespace *fs_ns, file_caps *out)
{
    *out = {};
    if (size < 4)
        return -EINVAL;
    const u8 *p = static_cast<const u8 *>(value);
    const u32 magic = fcap_word(p, 0);
    u32 stored_root = 0;
    unsigned words;
    switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
        if (size != XATTR_CAPS_SZ_1)
            return -EINVAL;
        words = 1;
        break;
    case VFS_CAP_REVISION_2:
        if (size != XATTR_CAPS_SZ_2)
            return -EINVAL;
        words = 2;
        break;
    case VFS_CAP_REVISION_3:
        if (size != XATTR_CAPS_SZ_3)
            return -EINVAL;
        words = 2;
        stored_root = fcap_word(p, 5);
        break;
    default:
        return -EINVAL;
    }
    out->magic_etc = magic;
    out->rootid = make_kuid(fs_ns, stored_root);
    // Permitted and inheritable alternate after the first word: words 1 and 2 hold the low halves,
    // 3 and 4 the high ones. Revision 1 stops after word 2 and leaves the high halves zero.
    for (unsigned w = 0; w < words; w++) {
        out->permitted.word[w] = fcap_word(p, 1 + 2 * w);
        out->inheritable.word[w] = fcap_word(p, 2 + 2 * w);
    }
    out->permitted.word[1] &= CAP_WORD1_VALID;
    out->inheritable.word[1] &= CAP_WORD1_VALID;
    return 0;
}

// True when root is uid 0 in ns or in one of its ancestors, so file capabilities set by an outer
// namespace's root also count in the namespaces nested in it.
bool file_caps_root_owns(const user_namespace *ns, kuid_t root)
{
    if (root == INVALID_UID)
        return false;
    for (; ns; ns = ns->parent)
        if (from_kuid(ns, root) == 0)
            return true;
    return false;
}

// Rewrite a valid revision 2 or 3 value in the other form (or the same).
static int fcap_reencode(const u8 *in, bool v3, u32 root, u8 *out)
{
    const u32 magic = fcap_word(in, 0);
    fcap_put_word(out, 0, (v3 ? VFS_CAP_REVISION_3 : VFS_CAP_REVISION_2) | (magic & VFS_CAP_FLAGS_EFFECTIVE));
    for (unsigned i = 1; i < 5; i++)
        fcap_put_word(out, i, fcap_word(in, i));
    if (!v3)
        return (int)XATTR_CAPS_SZ_2;
    fcap_put_word(out, 5, root);
    return (int)XATTR_CAPS_SZ_3;
}

static bool fcap_v2_or_v3(const u8 *p, size_t size)
{
    if (size < 4)
        return false;
    const u32 rev = fcap_word(p, 0) & VFS_CAP_REVISION_MASK;
    return (rev == VFS_CAP_REVISION_2 && size == XATTR_CAPS_SZ_2) ||
           (rev == VFS_CAP_REVISION_3 && size == XATTR_CAPS_SZ_3);
}

// Shows the value as seen from reader_ns. A root uid that maps to, say, 1000 there is returned as
// revision 3 with 1000; one that maps to 0, or is uid 0 of an ancestor, comes back as revision 2
// without a root uid. Otherwise the reader has no number for the owner, hence -EOVERFLOW.
int file_caps_encode_for_reader(const void *value, size_t size, const user_namespace *fs_ns,
                                const user_namespace *reader_ns, u8 out[XATTR_CAPS_SZ_MAX])
{
    const u8 *p = static_cast<const u8 *>(value);
    if (!fcap_v2_or_v3(p, size))
        return -EINVAL;
    const u32 stored = size == XATTR_CAPS_SZ_3 ? fcap_word(p, 5) : 0;
    const kuid_t root = make_kuid(fs_ns, stored);
    const u32 seen = root == INVALID_UID ? INVALID_UID : from_kuid(reader_ns, root);
    if (seen != INVALID_UID && seen != 0)
        return fcap_reencode(p, true, seen, out);
    if (file_caps_root_owns(reader_ns, root))
        return fcap_reencode(p, false, 0, out);
    return -EOVERFLOW;
}

// Maps the root uid from the caller's numbering to the file system's. If the caller's uid 0 is
// kuid 100000 and the file system uses the initial namespace, a revision 2 value is stored as
// revision 3 with root 100000, unless keep_v2 is set. Returns the length written to out.
int file_caps_encode_for_store(const void *value, size_t size, const user_namespace *caller_ns,
                               const user_namespace *fs_ns, bool keep_v2, u8 out[XATTR_CAPS_SZ_MAX])
{
    const u8 *p = static_cast<const u8 *>(value);
    if (!p || !fcap_v2_or_v3(p, size))
        return -EINVAL;
    if (keep_v2 && size == XATTR_CAPS_SZ_2) {
        memcpy(out, p, XATTR_CAPS_SZ_2);
        return (int)XATTR_CAPS_SZ_2;
    }
    const u32 asked = size == XATTR_CAPS_SZ_3 ? fcap_word(p, 5) : 0;
    const kuid_t root = make_kuid(caller_ns, asked);
    if (root == INVALID_UID)
        return -EINVAL;
    const u32 fs_root = from_kuid(fs_ns, root);
    if (fs_root == INVALID_UID)
        return -EINVAL;
    return fcap_reencode(p, true, fs_root, out);
}

int file_caps_read(dentry *d, file_caps *out)
{
    *out = {};
    inode *in = d ? d_inode(d) : nullptr;
    if (!in)
        return -ENODATA;
    u8 buf[XATTR_CAPS_SZ_MAX];
    const ssize_t n = __vfs_getxattr(d, in, "security.capability", buf, sizeof(buf));
    if (n == -ENODATA || n == -EOPNOTSUPP)
        return -ENODATA;
    if (n < 0)
        return (int)n;
    const user_namespace *fs_ns = in->i_sb->s_user_ns;
    int ret = file_caps_decode(buf, (size_t)n, fs_ns, out);
    if (ret)
        return ret;
    // Capabilities owned by a root the caller cannot see are not its own.
    if (!file_caps_root_owns(current_user_ns(), out->rootid)) {
        *out = {};
        return -ENODATA;
    }
    return 0;
}

// Asks for the size only, by passing no buffer. The answer is 1, 0 or a negative error, so callers
// must not read every nonzero value as yes.
int inode_has_file_caps(dentry *d)
{
    inode *in = d ? d_inode(d) : nullptr;
    if (!in)
        return 0;
    const ssize_t n = __vfs_getxattr(d, in, "security.capability", nullptr, 0);
    if (n == -ENODATA || n == -EOPNOTSUPP)
        return 0;
    if (n < 0)
        return (int)n;
    return n > 0;
}

static bool is_fcap_name(const char *name) { return !strcmp(name, "security.capability"); }
static bool is_security_name(const char *name) { return !strncmp(name, "security.", 9); }

int security_xattr_set_permission(dentry *d, const char *name, const void *, size_t)
{
    // The capability attribute passes here because file_caps_convert_on_set makes its own check
    // with CAP_SETFCAP.
    if (!is_security_name(name) || is_fcap_name(name))
        return 0;
    return ns_capable(d->d_sb->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int security_xattr_remove_permission(dentry *d, const char *name)
{
    if (!is_security_name(name))
        return 0;
    if (is_fcap_name(name)) {
        inode *in = d_inode(d);
        if (!in)
            return -EINVAL;
        return capable_wrt_inode_uidgid(in, CAP_SETFCAP) ? 0 : -EPERM;
    }
    return ns_capable(d->d_sb->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

// On success *value points at buf, so buf must live as long as the caller uses the value. The
// returned length replaces the original size, since a revision 2 value can grow into revision 3.
int file_caps_convert_on_set(dentry *d, const void **value, size_t size, u8 buf[XATTR_CAPS_SZ_MAX])
{
    inode *in = d_inode(d);
    const u8 *p = static_cast<const u8 *>(*value);
    if (!p || !fcap_v2_or_v3(p, size))
        return -EINVAL;
    if (!capable_wrt_inode_uidgid(in, CAP_SETFCAP))
        return -EPERM;
    user_namespace *fs_ns = in->i_sb->s_user_ns;
    const bool keep_v2 = ns_capable(fs_ns, CAP_SETFCAP);
    int ret = file_caps_encode_for_store(p, size, current_user_ns(), fs_ns, keep_v2, buf);
    if (ret > 0)
        *value = buf;
    return ret;
}

ssize_t file_caps_getxattr(dentry *d, void *buf, size_t size)
{
    inode *in = d_inode(d);
    u8 raw[XATTR_CAPS_SZ_MAX];
    const ssize_t n = __vfs_getxattr(d, in, "security.capability", raw, sizeof(raw));
    if (n < 0)
        return n;
    u8 seen[XATTR_CAPS_SZ_MAX];
    const int len = file_caps_encode_for_reader(raw, (size_t)n, in->i_sb->s_user_ns, current_user_ns(), seen);
    // A size of zero asks only for the length, so buf is not touched. This is the converted
    // length, which can differ from the stored one.
    if (len < 0 || !size)
        return len;
    if (size < (size_t)len)
        return -ERANGE;
    memcpy(buf, seen, (size_t)len);
    return len;
}
