// Attribute changes: every change of owner, group, mode, size or times goes
// through notify_change, with the caller holding the inode's i_rwsem.
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/fsnotify.h>
#include <morvu/writeback.h>
#include <morvu/file_lock.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/bug.h>
#include <morvu/err.h>

// Decides whether an attribute change is allowed, settles its final values and passes it on to be
// stored. notify_change checks the request, fills in the times, turns requests to drop set-id bits
// into a mode change, breaks delegations, and calls the file system's setattr or simple_setattr.
// setattr_prepare tests the caller's rights and may trim the requested mode, so it belongs before
// setattr_copy, which writes the values into the inode. Watchers are told only after success.
constexpr int SIGXFSZ = 25;
constexpr int RLIMIT_FSIZE = 1;

bool group_member_or_capable(const inode *in, kgid_t gid)
{
    if (in_group_p(gid))
        return true;
    return capable_wrt_inode_uidgid(in, CAP_FSETID);
}

// With group execute set, the set-group-ID bit goes whoever the caller is; without it, only a
// caller outside the group and lacking CAP_FSETID loses it. Mode 02755 yields CHG_KILL_SGID for
// anyone, 02644 only for such an outsider.
u32 setattr_sgid_drop_check(const inode *in)
{
    umode_t mode = in->i_mode;
    if (!(mode & S_ISGID))
        return 0;
    if (mode & S_IXGRP)
        return CHG_KILL_SGID;
    if (!group_member_or_capable(in, in->i_gid))
        return CHG_KILL_SGID;
    return 0;
}

u32 setattr_should_drop_suidgid(inode *in)
{
    u32 kill = 0;
    if (in->i_mode & S_ISUID)
        kill = CHG_KILL_SUID;
    kill |= setattr_sgid_drop_check(in);
    // The mask counts only for regular files, so a directory keeps its set-group-ID bit, and a
    // caller with CAP_FSETID in the initial namespace strips nothing.
    if (unlikely(kill && !ns_capable(&init_user_ns, CAP_FSETID) && S_ISREG(in->i_mode)))
        return kill;
    return 0;
}

// Security capability attributes are not built: no file carries one.
static int security_capability_present(dentry *) { return 0; }
static int security_capability_remove(dentry *) { return 0; }

// Returns a mask of CHG_KILL_ bits, zero when there is nothing to strip, or a negative error, so
// test the sign before using the bits.
int dentry_privs_to_remove(dentry *d)
{
    inode *in = d_inode(d);
    if (IS_NOSEC(in))
        return 0;
    int mask = (int)setattr_should_drop_suidgid(in);
    int ret = security_capability_present(d);
    if (ret < 0)
        return ret;
    if (ret)
        mask |= (int)CHG_KILL_PRIV;
    return mask;
}

int inode_newsize_ok(const inode *in, loff_t offset)
{
    if (offset < 0)
        return -EINVAL;
    // Only growth is held to the limits. With a limit of 4096, growing from 1000 to 5000 raises
    // SIGXFSZ and gives -EFBIG, while cutting 9000 down to 5000 passes. An unchanged size takes
    // the other branch, which refuses swap files.
    if (in->i_size < offset) {
        u32 limit = task_rlimit(get_current(), RLIMIT_FSIZE);
        if (limit != RLIM_INFINITY && (u64)offset > limit) {
            send_sig(SIGXFSZ, get_current(), 0);
            return -EFBIG;
        }
        if (offset > in->i_sb->s_maxbytes)
            return -EFBIG;
    } else {
        if (IS_SWAPFILE(in))
            return -ETXTBSY;
    }
    return 0;
}

static bool chown_ok(const inode *in, kuid_t uid)
{
    // An owner without the capability may only name the uid the file already has; giving a file
    // away needs CAP_CHOWN.
    if (current_fsuid() == in->i_uid && uid == in->i_uid)
        return true;
    if (capable_wrt_inode_uidgid(in, CAP_CHOWN))
        return true;
    if (in->i_uid == INVALID_UID && ns_capable(in->i_sb->s_user_ns, CAP_CHOWN))
        return true;
    return false;
}

static bool chgrp_ok(const inode *in, kgid_t gid)
{
    // Unlike with the uid, an owner may move the file to any group they belong to.
    if (current_fsuid() == in->i_uid && (in_group_p(gid) || gid == in->i_gid))
        return true;
    if (capable_wrt_inode_uidgid(in, CAP_CHOWN))
        return true;
    if (in->i_gid == INVALID_GID && ns_capable(in->i_sb->s_user_ns, CAP_CHOWN))
        return true;
    return false;
}

int setattr_prepare(dentry *d, iattr *attr)
{
    inode *in = d_inode(d);
    u32 ia_valid = attr->ia_valid;
    // The size check stands outside the CHG_FORCE test, so a forced change still obeys the limits.
    if (ia_valid & CHG_SIZE) {
        int error = inode_newsize_ok(in, attr->ia_size);
        if (error)
            return error;
    }
    if (!(ia_valid & CHG_FORCE)) {
        if ((ia_valid & CHG_UID) && !chown_ok(in, attr->ia_uid))
            return -EPERM;
        if ((ia_valid & CHG_GID) && !chgrp_ok(in, attr->ia_gid))
            return -EPERM;
        if (ia_valid & CHG_MODE) {
            if (!inode_owner_or_capable(in))
                return -EPERM;
            // The group tested is the one the file will have after this request. A caller outside
            // it does not get an error: the set-group-ID bit is quietly taken out of the requested
            // mode.
            kgid_t gid = (ia_valid & CHG_GID) ? attr->ia_gid : in->i_gid;
            if (!group_member_or_capable(in, gid))
                attr->ia_mode = (umode_t)(attr->ia_mode & ~S_ISGID);
        }
        if ((ia_valid & (CHG_MTIME_SET | CHG_ATIME_SET | CHG_TIMES_SET)) && !inode_owner_or_capable(in))
            return -EPERM;
    }
    if (ia_valid & CHG_KILL_PRIV) {
        int error = security_capability_remove(d);
        if (error)
            return error;
    }
    return 0;
}

// Writes only the fields whose flag is set. The group goes in before the mode because the
// set-group-ID test reads i_gid and must see the new group. CHG_SIZE is not acted on, so a size
// change has to be carried out separately.
void setattr_copy(inode *in, const iattr *attr)
{
    u32 ia_valid = attr->ia_valid;
    if (ia_valid & CHG_UID)
        in->i_uid = attr->ia_uid;
    if (ia_valid & CHG_GID)
        in->i_gid = attr->ia_gid;
    if (ia_valid & CHG_ATIME)
        in->i_atime = attr->ia_atime;
    if (ia_valid & CHG_MTIME)
        in->i_mtime = attr->ia_mtime;
    if (ia_valid & CHG_CTIME)
        in->i_ctime = attr->ia_ctime;
    if (ia_valid & CHG_MODE) {
        umode_t mode = attr->ia_mode;
        if (!group_member_or_capable(in, in->i_gid))
            mode = (umode_t)(mode & ~S_ISGID);
        in->i_mode = mode;
    }
}

static u32 notify_change_event_mask(u32 ia_valid)
{
    u32 mask = 0;
    if (ia_valid & (CHG_UID | CHG_GID))
        mask |= FS_ATTRIB;
    if (ia_valid & CHG_SIZE)
        mask |= FS_MODIFY;
    // Both times together count as an attribute change; one alone is reported as a read or a
    // write. A request with CHG_SIZE and CHG_MTIME therefore gives just FS_MODIFY.
    if ((ia_valid & (CHG_ATIME | CHG_MTIME)) == (CHG_ATIME | CHG_MTIME))
        mask |= FS_ATTRIB;
    else if (ia_valid & CHG_ATIME)
        mask |= FS_ACCESS;
    else if (ia_valid & CHG_MTIME)
        mask |= FS_MODIFY;
    if (ia_valid & CHG_MODE)
        mask |= FS_ATTRIB;
    return mask;
}

static void notify_change_event(dentry *d, u32 ia_valid)
{
    u32 mask = notify_change_event_mask(ia_valid);
    inode *in = d_inode(d);
    if (!mask || !fsnotify_sb_has_watchers(in->i_sb))
        return;
    if (S_ISDIR(in->i_mode))
        mask |= FS_ISDIR;
    if (IS_ROOT(d) || (S_ISDIR(in->i_mode) && !(d->d_flags & DF_PARENT_WATCHED)))
        fsnotify(mask, in, FSNOTIFY_EVENT_INODE, nullptr, nullptr, in, 0);
    else
        __fsnotify_parent(d, mask, in, FSNOTIFY_EVENT_INODE);
}

// The request is rewritten in place: times, mode and ia_valid may all differ on return. If a kill
// flag took effect, CHG_MODE is now set beside it, so a caller that retries must fill the request
// in afresh or the BUG_ON below fires.
int notify_change(dentry *d, iattr *attr, inode **delegated_inode)
{
    inode *in = d->d_inode;
    umode_t mode = in->i_mode;
    u32 ia_valid = attr->ia_valid;

    WARN_ON_ONCE(!inode_is_locked(in));
    if (ia_valid & (CHG_MODE | CHG_UID | CHG_GID | CHG_TIMES_SET)) {
        if (IS_IMMUTABLE(in) || IS_APPEND(in))
            return -EPERM;
    }
    // Touching to the current time needs only write permission when the caller is not the owner,
    // and append-only files allow it. Explicit times are held to ownership in setattr_prepare.
    if (ia_valid & CHG_TOUCH) {
        if (IS_IMMUTABLE(in))
            return -EPERM;
        if (!inode_owner_or_capable(in)) {
            int error = inode_permission(in, perm_write);
            if (error)
                return error;
        }
    }
    if (ia_valid & CHG_MODE) {
        if (S_ISLNK(in->i_mode))
            return -EOPNOTSUPP;
        // dentry_privs_to_remove trusts this flag to skip its checks, so it must be cleared before
        // a set-id bit can appear, or that bit would be overlooked.
        if (attr->ia_mode & (S_ISUID | S_ISGID))
            in->i_flags &= ~IFL_NOSEC;
    }
    // One clock reading serves ctime and each time not given explicitly, so they come out equal.
    timespec64 now = current_time(in);
    attr->ia_ctime = now;
    if (!(ia_valid & CHG_ATIME_SET))
        attr->ia_atime = now;
    else
        attr->ia_atime = timestamp_truncate(attr->ia_atime, in);
    if (!(ia_valid & CHG_MTIME_SET))
        attr->ia_mtime = now;
    else
        attr->ia_mtime = timestamp_truncate(attr->ia_mtime, in);
    if (ia_valid & CHG_KILL_PRIV) {
        int error = security_capability_present(d);
        if (error < 0)
            return error;
        if (!error)
            ia_valid &= ~CHG_KILL_PRIV;
    }
    BUG_ON((ia_valid & (CHG_KILL_SUID | CHG_KILL_SGID)) && (ia_valid & CHG_MODE));
    if ((ia_valid & CHG_KILL_SUID) && (mode & S_ISUID)) {
        ia_valid |= CHG_MODE;
        attr->ia_mode = (umode_t)(in->i_mode & ~S_ISUID);
    }
    if ((ia_valid & CHG_KILL_SGID) && (mode & S_ISGID)) {
        // An earlier CHG_MODE means the branch above has already built a mode. For 06755 with both
        // kill flags, it left 02755 and this step must continue from that to reach 0755; rereading
        // i_mode would bring the set-user-ID bit back.
        if (!(ia_valid & CHG_MODE)) {
            ia_valid |= CHG_MODE;
            attr->ia_mode = in->i_mode;
        }
        attr->ia_mode = (umode_t)(attr->ia_mode & ~S_ISGID);
    }
    attr->ia_valid = ia_valid;
    // Kill flags that found no bit to clear leave nothing to store, so the file system is not
    // called.
    if (!(ia_valid & ~(CHG_KILL_SUID | CHG_KILL_SGID)))
        return 0;
    if ((ia_valid & CHG_UID) && !kuid_has_mapping(in->i_sb->s_user_ns, attr->ia_uid))
        return -EOVERFLOW;
    if ((ia_valid & CHG_GID) && !kgid_has_mapping(in->i_sb->s_user_ns, attr->ia_gid))
        return -EOVERFLOW;
    // An inode whose owner is invalid can be changed only by a request that also supplies a new
    // owner; the group follows the same rule.
    if (!(ia_valid & CHG_UID) && in->i_uid == INVALID_UID)
        return -EOVERFLOW;
    if (!(ia_valid & CHG_GID) && in->i_gid == INVALID_GID)
        return -EOVERFLOW;
    // Comes after the checks above so that a request they refuse does not disturb a delegation
    // holder.
    int error = break_deleg(in, delegated_inode);
    if (error)
        return error;
    if (in->i_op->setattr)
        error = in->i_op->setattr(d, attr);
    else
        error = simple_setattr(d, attr);
    if (!error)
        notify_change_event(d, ia_valid);
    return error;
}

// Delegation leases are broken for writing without waiting; the caller
// waits on the stored inode and retries.
int break_deleg(inode *in, inode **delegated_inode)
{
    if (!in->i_flctx)
        return 0;
    constexpr unsigned O_WRONLY_NONBLOCK = 01 | 04000;
    constexpr unsigned FL_DELEG = 4;
    int error = __break_lease(in, O_WRONLY_NONBLOCK, FL_DELEG);
    // The reference taken here keeps the inode alive while the caller waits, and the caller must
    // drop it. With a null delegated_inode only the error is returned.
    if (error == -EWOULDBLOCK && delegated_inode) {
        *delegated_inode = in;
        ihold(in);
    }
    return error;
}
