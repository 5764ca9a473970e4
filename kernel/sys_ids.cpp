// The user- and group-id calls: each maps its arguments through the
// caller's user name space, edits a prepared copy of the credentials by
// the rules of its call and commits it, or aborts and changes nothing.
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/uaccess.h>
#include <morvu/errno.h>

// Changes and reports the real, effective, saved and file-system ids of the calling task. The
// setters read the current credentials as old, check the request against old, edit a private copy
// and then hand that copy to commit_creds or abort_creds, so every path after a successful prepare
// gives it up once. User-id changes also go through a capability fix-up, and those that alter the
// real uid move the copy to another accounting record; group-id changes need neither. The
// file-system id follows the effective id except in the two calls that set it alone.
constexpr int CAP_SETGID_NR = 6;
constexpr int CAP_SETUID_NR = 7;
constexpr int FIXUP_SETUID = 1;
constexpr int FIXUP_SETREUID = 2;
constexpr int FIXUP_SETRESUID = 4;
constexpr int FIXUP_SETFSUID = 8;
// As an argument to the two- and three-id calls this value means "leave that id alone", so it is
// tested before a failed mapping counts as an error.
constexpr u32 ID_UNCHANGED = 0xffffffffu;

static bool id_given(u32 id) { return id != ID_UNCHANGED; }

static bool may_setuid(const credentials *old) { return ns_capable_setid(old->user_ns, CAP_SETUID_NR); }
static bool may_setgid(const credentials *old) { return ns_capable_setid(old->user_ns, CAP_SETGID_NR); }

// The prepared set moves to the new real uid's accounting record; the task
// is marked when that user is at its process limit already.
int cred_switch_user(credentials *nc)
{
    // The lookup hands over a reference that nc->user then owns; the old record's reference is
    // dropped. On failure nc still holds its old record, so the caller can abort it normally.
    uid_accounting *up = uid_struct_get_or_create(nc->uid);
    if (!up)
        return -EAGAIN;
    task_struct *curr = get_current();
    // Being at the limit does not fail the call; it just marks the task. The root record is
    // exempt, and a user below the limit clears an earlier mark.
    if ((unsigned)atomic_read(&up->processes) >= task_rlimit(curr, RLIMIT_NPROC) && up != &root_uid_accounting)
        curr->flags |= PF_NPROC_EXCEEDED;
    else
        curr->flags &= ~PF_NPROC_EXCEEDED;
    uid_struct_put(nc->user);
    nc->user = up;
    return 0;
}

// Commits after the capability fix-up, or aborts on any error.
static long uid_change_finish(credentials *nc, const credentials *old, int kind, int err)
{
    if (!err)
        err = capability_fixup_setuid(nc, old, kind);
    if (err) {
        abort_creds(nc);
        return err;
    }
    return commit_creds(nc);
}

long setuid_syscall(u32 uid)
{
    const credentials *old = current_cred();
    const kuid_t kuid = make_kuid(old->user_ns, uid);
    if (kuid == INVALID_UID)
        return -EINVAL;
    credentials *nc = prepare_creds();
    if (!nc)
        return -ENOMEM;
    int err = 0;
    // With the capability, real, saved, effective and file-system ids all change, for good.
    // Without it, only the last two move: from uid 1000, euid and suid 2000, setuid(1000) gives
    // euid 1000 but keeps suid 2000, so a later setuid(2000) is still allowed.
    if (may_setuid(old)) {
        nc->suid = nc->uid = kuid;
        // Accounting follows the real uid, so it is left alone when that does not change.
        if (kuid != old->uid)
            err = cred_switch_user(nc);
    } else if (kuid != old->uid && kuid != old->suid) {
        abort_creds(nc);
        return -EPERM;
    }
    nc->fsuid = nc->euid = kuid;
    return uid_change_finish(nc, old, FIXUP_SETUID, err);
}

long setgid_syscall(u32 gid)
{
    const credentials *old = current_cred();
    const kgid_t kgid = make_kgid(old->user_ns, gid);
    if (kgid == INVALID_GID)
        return -EINVAL;
    credentials *nc = prepare_creds();
    if (!nc)
        return -ENOMEM;
    // The same rule as for setuid: the capability replaces the saved gid too, while an
    // unprivileged caller can only switch between its real and saved gids.
    if (may_setgid(old)) {
        nc->sgid = nc->gid = kgid;
    } else if (kgid != old->gid && kgid != old->sgid) {
        abort_creds(nc);
        return -EPERM;
    }
    nc->fsgid = nc->egid = kgid;
    return commit_creds(nc);
}

// Both permission checks compare with old, not with the half-edited copy, so a caller can swap its
// real and effective ids in one call.
long setreuid_syscall(u32 ruid, u32 euid)
{
    const credentials *old = current_cred();
    const kuid_t kruid = make_kuid(old->user_ns, ruid), keuid = make_kuid(old->user_ns, euid);
    if ((id_given(ruid) && kruid == INVALID_UID) || (id_given(euid) && keuid == INVALID_UID))
        return -EINVAL;
    credentials *nc = prepare_creds();
    if (!nc)
        return -ENOMEM;
    if (id_given(ruid)) {
        nc->uid = kruid;
        // The saved uid is not accepted here without the capability, unlike for the effective id
        // below.
        if (old->uid != kruid && old->euid != kruid && !may_setuid(old))
            goto perm;
    }
    if (id_given(euid)) {
        nc->euid = keuid;
        if (old->uid != keuid && old->euid != keuid && old->suid != keuid && !may_setuid(old))
            goto perm;
    }
    {
        // The inner scope keeps this initialisation out of the way of the jumps to perm, which C++
        // does not allow to enter a variable's scope past its initialiser.
        int err = 0;
        if (nc->uid != old->uid)
            err = cred_switch_user(nc);
        // From uid 1000, euid and suid 2000, setreuid(2000, 1000) sets suid to the new euid, 1000.
        // Passing -1 and 1000 leaves suid at 2000, because the real id is not given and the euid
        // merely returns to it, so the caller can still switch back.
        if (id_given(ruid) || (id_given(euid) && keuid != old->uid))
            nc->suid = nc->euid;
        nc->fsuid = nc->euid;
        return uid_change_finish(nc, old, FIXUP_SETREUID, err);
    }
perm:
    abort_creds(nc);
    return -EPERM;
}

long setregid_syscall(u32 rgid, u32 egid)
{
    const credentials *old = current_cred();
    const kgid_t krgid = make_kgid(old->user_ns, rgid), kegid = make_kgid(old->user_ns, egid);
    if ((id_given(rgid) && krgid == INVALID_GID) || (id_given(egid) && kegid == INVALID_GID))
        return -EINVAL;
    credentials *nc = prepare_creds();
    if (!nc)
        return -ENOMEM;
    if (id_given(rgid)) {
        nc->gid = krgid;
        if (old->gid != krgid && old->egid != krgid && !may_setgid(old))
            goto perm;
    }
    if (id_given(egid)) {
        nc->egid = kegid;
        if (old->gid != kegid && old->egid != kegid && old->sgid != kegid && !may_setgid(old))
            goto perm;
    }
    // Uses the new effective gid, so this must come after both edits. Setting only the effective
    // gid to the old real gid keeps the saved one.
    if (id_given(rgid) || (id_given(egid) && kegid != old->gid))
        nc->sgid = nc->egid;
    nc->fsgid = nc->egid;
    return commit_creds(nc);
perm:
    abort_creds(nc);
    return -EPERM;
}

namespace {
template <typename Id> bool among(Id v, Id a, Id b, Id c) { return v == a || v == b || v == c; }
} // namespace

long setresuid_syscall(u32 ruid, u32 euid, u32 suid)
{
    const credentials *old = current_cred();
    const kuid_t kr = make_kuid(old->user_ns, ruid), ke = make_kuid(old->user_ns, euid),
                 ks = make_kuid(old->user_ns, suid);
    if ((id_given(ruid) && kr == INVALID_UID) || (id_given(euid) && ke == INVALID_UID) ||
        (id_given(suid) && ks == INVALID_UID))
        return -EINVAL;
    const bool r_same = !id_given(ruid) || kr == old->uid;
    // The file-system uid must match as well, because a full run resets it to the effective uid.
    // With euid 1000 and fsuid 2000, asking for euid 1000 is therefore not a no-op.
    const bool e_same = !id_given(euid) || (ke == old->euid && ke == old->fsuid);
    const bool s_same = !id_given(suid) || ks == old->suid;
    if (r_same && e_same && s_same)
        return 0;
    const bool r_ok = !id_given(ruid) || among(kr, old->uid, old->euid, old->suid);
    const bool e_ok = !id_given(euid) || among(ke, old->uid, old->euid, old->suid);
    const bool s_ok = !id_given(suid) || among(ks, old->uid, old->euid, old->suid);
    // One privilege check covers the three ids: a single id outside the old real, effective and
    // saved set is enough to need it.
    if (!(r_ok && e_ok && s_ok) && !may_setuid(old))
        return -EPERM;
    credentials *nc = prepare_creds();
    if (!nc)
        return -ENOMEM;
    int err = 0;
    if (id_given(ruid)) {
        nc->uid = kr;
        if (kr != old->uid)
            err = cred_switch_user(nc);
    }
    if (id_given(euid))
        nc->euid = ke;
    if (id_given(suid))
        nc->suid = ks;
    // Runs even when no euid was given; the file-system uid then falls back to the unchanged
    // effective uid.
    nc->fsuid = nc->euid;
    return uid_change_finish(nc, old, FIXUP_SETRESUID, err);
}

long setresgid_syscall(u32 rgid, u32 egid, u32 sgid)
{
    const credentials *old = current_cred();
    const kgid_t kr = make_kgid(old->user_ns, rgid), ke = make_kgid(old->user_ns, egid),
                 ks = make_kgid(old->user_ns, sgid);
    if ((id_given(rgid) && kr == INVALID_GID) || (id_given(egid) && ke == INVALID_GID) ||
        (id_given(sgid) && ks == INVALID_GID))
        return -EINVAL;
    const bool r_same = !id_given(rgid) || kr == old->gid;
    const bool e_same = !id_given(egid) || (ke == old->egid && ke == old->fsgid);
    const bool s_same = !id_given(sgid) || ks == old->sgid;
    // Returns before a copy is prepared, so a request that changes nothing cannot fail for lack of
    // memory or privilege.
    if (r_same && e_same && s_same)
        return 0;
    const bool r_ok = !id_given(rgid) || among(kr, old->gid, old->egid, old->sgid);
    const bool e_ok = !id_given(egid) || among(ke, old->gid, old->egid, old->sgid);
    const bool s_ok = !id_given(sgid) || among(ks, old->gid, old->egid, old->sgid);
    if (!(r_ok && e_ok && s_ok) && !may_setgid(old))
        return -EPERM;
    credentials *nc = prepare_creds();
    if (!nc)
        return -ENOMEM;
    if (id_given(rgid))
        nc->gid = kr;
    if (id_given(egid))
        nc->egid = ke;
    if (id_given(sgid))
        nc->sgid = ks;
    nc->fsgid = nc->egid;
    return commit_creds(nc);
}

// Returns the previous file-system uid on success and on every failure alike, so a caller learns
// the outcome only by calling again. An id that does not map changes nothing and so serves as a
// query.
long setfsuid_syscall(u32 uid)
{
    const credentials *old = current_cred();
    const long old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
    const kuid_t kuid = make_kuid(old->user_ns, uid);
    if (kuid == INVALID_UID)
        return old_fsuid;
    credentials *nc = prepare_creds();
    if (!nc)
        return old_fsuid;
    if (among(kuid, old->uid, old->euid, old->suid) || kuid == old->fsuid || may_setuid(old)) {
        // An unchanged id, a refused one and a failed fix-up all fall through to the abort below.
        if (kuid != old->fsuid) {
            nc->fsuid = kuid;
            if (capability_fixup_setuid(nc, old, FIXUP_SETFSUID) == 0) {
                (void)commit_creds(nc);
                return old_fsuid;
            }
        }
    }
    abort_creds(nc);
    return old_fsuid;
}

long setfsgid_syscall(u32 gid)
{
    const credentials *old = current_cred();
    const long old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
    const kgid_t kgid = make_kgid(old->user_ns, gid);
    if (kgid == INVALID_GID)
        return old_fsgid;
    credentials *nc = prepare_creds();
    if (!nc)
        return old_fsgid;
    // The last test sends an unchanged id to the abort path, so no new credentials are committed
    // for nothing.
    if ((among(kgid, old->gid, old->egid, old->sgid) || kgid == old->fsgid || may_setgid(old)) &&
        kgid != old->fsgid) {
        nc->fsgid = kgid;
        (void)commit_creds(nc);
        return old_fsgid;
    }
    abort_creds(nc);
    return old_fsgid;
}

long getuid_syscall() { return from_kuid_munged(current_user_ns(), current_cred()->uid); }
long geteuid_syscall() { return from_kuid_munged(current_user_ns(), current_cred()->euid); }
long getgid_syscall() { return from_kgid_munged(current_user_ns(), current_cred()->gid); }
long getegid_syscall() { return from_kgid_munged(current_user_ns(), current_cred()->egid); }

// Stops at the first copy that fails; values stored before it stay in the caller's memory.
static long store_three(u32 *a, u32 va, u32 *b, u32 vb, u32 *c, u32 vc)
{
    if (_copy_to_user(a, &va, sizeof(va)) || _copy_to_user(b, &vb, sizeof(vb)) || _copy_to_user(c, &vc, sizeof(vc)))
        return -EFAULT;
    return 0;
}

long getresuid_syscall(u32 *ruid, u32 *euid, u32 *suid)
{
    // Ids are reported as the caller's own user name space sees them, the reverse of the mapping
    // the setters apply.
    const credentials *c = current_cred();
    user_namespace *ns = current_user_ns();
    return store_three(ruid, from_kuid_munged(ns, c->uid), euid, from_kuid_munged(ns, c->euid), suid,
                       from_kuid_munged(ns, c->suid));
}

long getresgid_syscall(u32 *rgid, u32 *egid, u32 *sgid)
{
    const credentials *c = current_cred();
    user_namespace *ns = current_user_ns();
    return store_three(rgid, from_kgid_munged(ns, c->gid), egid, from_kgid_munged(ns, c->egid), sgid,
                       from_kgid_munged(ns, c->sgid));
}
