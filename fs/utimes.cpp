// Time-stamp changes: one core over a path, reached by name or descriptor
// from the utime family of calls in their 32-bit and 64-bit time forms.
#include <morvu/utime.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/namei.h>
#include <morvu/mount.h>
#include <morvu/time.h>
#include <morvu/uaccess.h>
#include <morvu/err.h>
#include <morvu/writeback.h>
#include <morvu/file_lock.h>
#include <morvu/file_table.h>

// UTIME_NOW and UTIME_OMIT lie outside the range of real nanoseconds, so they have to be accepted
// before the range test.
static bool nsec_valid(long nsec)
{
    if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
        return true;
    return nsec >= 0 && nsec <= 999999999;
}

// A null times means the current time for both stamps. The pointer may be set to null below, but
// the caller's array is not modified, so utimes_at_path can pass it again on a retry.
int utimes_apply(const path *p, timespec64 *times)
{
    inode *in = p->dentry->d_inode;
    if (times) {
        if (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))
            return -EINVAL;
        // Two "now" markers equal a null pointer and must take the CHG_TOUCH route: POSIX lets a
        // caller with mere write access set the current time, while explicit times need ownership.
        if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
            times = nullptr;
    }
    // Write access to the mount is held across all the delegation retries and dropped once after
    // the loop.
    int error = mnt_want_write(p->mnt);
    if (error)
        return error;
    iattr attr = {};
    attr.ia_valid = CHG_ATIME | CHG_MTIME | CHG_CTIME;
    if (times) {
        // With access time omitted and modification time given as 5 s, the mask ends up with
        // CHG_MTIME, CHG_MTIME_SET, CHG_CTIME and CHG_TIMES_SET. A "now" marker keeps the plain
        // bit without its _SET partner.
        if (times[0].tv_nsec == UTIME_OMIT) {
            attr.ia_valid &= ~CHG_ATIME;
        } else if (times[0].tv_nsec != UTIME_NOW) {
            attr.ia_atime = times[0];
            attr.ia_valid |= CHG_ATIME_SET;
        }
        if (times[1].tv_nsec == UTIME_OMIT) {
            attr.ia_valid &= ~CHG_MTIME;
        } else if (times[1].tv_nsec != UTIME_NOW) {
            attr.ia_mtime = times[1];
            attr.ia_valid |= CHG_MTIME_SET;
        }
        // Needed on its own because a pair such as "now" and "omit" sets neither _SET bit, yet is
        // still an explicit request.
        attr.ia_valid |= CHG_TIMES_SET;
    } else {
        attr.ia_valid |= CHG_TOUCH;
    }
    for (;;) {
        // Cleared for each attempt, since a non-null value afterwards is what signals a retry. The
        // inode lock is released before the wait below, so the delegation's holder is not blocked
        // by it.
        inode *delegated = nullptr;
        inode_lock(in);
        error = notify_change(p->dentry, &attr, &delegated);
        inode_unlock(in);
        if (!delegated)
            break;
        // Wait for the holder to give the delegation back, then retry.
        constexpr unsigned O_WRONLY = 01;
        constexpr unsigned FL_DELEG = 4;
        error = __break_lease(delegated, O_WRONLY, FL_DELEG);
        iput(delegated);
        if (error)
            break;
    }
    mnt_drop_write(p->mnt);
    return error;
}

static long utimes_at_path(int dfd, const char __user *name, timespec64 *times, int flags)
{
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    unsigned lookup = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : walk_follow;
    if (flags & AT_EMPTY_PATH)
        lookup |= walk_empty;
    for (;;) {
        path p;
        int error = user_path_at_empty(dfd, name, lookup, &p, nullptr);
        if (error)
            return error;
        error = utimes_apply(&p, times);
        path_put(&p);
        // A stale handle is retried once with a forced revalidation; the flag already being set
        // ends the loop the second time.
        if (error != -ESTALE || (lookup & walk_reval))
            return error;
        lookup |= walk_reval;
    }
}

// A descriptor's own file; path-only ones cannot change time stamps.
static long utimes_on_fd(int fd, timespec64 *times)
{
    // The file pointer and two flag bits share one word, which works because the pointer's low two
    // bits are zero. Bit 0 says that a reference was taken and must be dropped with fput.
    unsigned long word = fdget_raw_light(fd);
    file *f = reinterpret_cast<file *>(word & ~3ul);
    if (!f)
        return -EBADF;
    long error = -EBADF;
    if (!(f->f_modebits & fm_path))
        error = utimes_apply(&f->f_location, times);
    if (word & 1)
        fput(f);
    return error;
}

long utimes_at(int dfd, const char __user *name, timespec64 *times, int flags)
{
    // A null name with a real descriptor means the descriptor's own file, and no flags are allowed
    // then. A null name with AT_FDCWD goes on to the path lookup.
    if (!name && dfd != AT_FDCWD) {
        if (flags)
            return -EINVAL;
        return utimes_on_fd(dfd, times);
    }
    return utimes_at_path(dfd, name, times, flags);
}

long utime_syscall(const char __user *name, const old_utimbuf32 __user *times)
{
    timespec64 tv[2];
    if (times) {
        old_utimbuf32 t;
        if (_copy_from_user(&t, times, sizeof(t)))
            return -EFAULT;
        tv[0] = {t.actime, 0};
        tv[1] = {t.modtime, 0};
    }
    return utimes_at_path(AT_FDCWD, name, times ? tv : nullptr, 0);
}

long futimesat_syscall(int dfd, const char __user *name, const old_timeval32 __user *utimes)
{
    timespec64 tv[2];
    if (utimes) {
        old_timeval32 t[2];
        if (_copy_from_user(t, utimes, sizeof(t)))
            return -EFAULT;
        for (int i = 0; i < 2; i++) {
            // Checked before scaling, so the largest result is 999999 * 1000 = 999999000, which is
            // valid and cannot collide with the UTIME_NOW or UTIME_OMIT markers.
            if (t[i].tv_usec < 0 || t[i].tv_usec >= 1000000)
                return -EINVAL;
            tv[i] = {t[i].tv_sec, (long)t[i].tv_usec * 1000};
        }
    }
    return utimes_at(dfd, name, utimes ? tv : nullptr, 0);
}

long utimes_syscall(const char __user *name, const old_timeval32 __user *utimes)
{
    return futimesat_syscall(AT_FDCWD, name, utimes);
}

static long utimensat_common(int dfd, const char __user *name, timespec64 *tv, int flags)
{
    // With both stamps omitted there is nothing to do, so success is returned before the
    // descriptor, name or flags are looked at.
    if (tv && tv[0].tv_nsec == UTIME_OMIT && tv[1].tv_nsec == UTIME_OMIT)
        return 0;
    return utimes_at(dfd, name, tv, flags);
}

long utimensat_syscall(int dfd, const char __user *name, const old_timespec32 __user *t, int flags)
{
    timespec64 tv[2];
    // Both stamps are copied in before any work starts, so a bad user pointer changes nothing.
    if (t && (get_old_timespec32(&tv[0], &t[0]) || get_old_timespec32(&tv[1], &t[1])))
        return -EFAULT;
    return utimensat_common(dfd, name, t ? tv : nullptr, flags);
}

long utimensat_time64_syscall(int dfd, const char __user *name, const kernel_timespec __user *t, int flags)
{
    timespec64 tv[2];
    if (t && (get_timespec64(&tv[0], &t[0]) || get_timespec64(&tv[1], &t[1])))
        return -EFAULT;
    return utimensat_common(dfd, name, t ? tv : nullptr, flags);
}
