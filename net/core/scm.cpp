// Socket-level control messages: parsing passed files and credentials out
// of a send, writing control messages into a receiver's buffer, and
// installing passed files as the receiver's descriptors.
#include <net/scm.h>
#include <net/sock.h>
#include <net/cls_cgroup.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

constexpr int CAP_SYS_ADMIN_NR = 21;
constexpr int AF_LOCAL = 1;

void __scm_destroy(scm_record *scm)
{
    scm_file_list *fpl = scm->fp;
    if (!fpl)
        return;
    scm->fp = nullptr;
    for (int i = fpl->count - 1; i >= 0; i--)
        fput(fpl->fp[i]);
    if (fpl->user)
        uid_struct_put(fpl->user);
    kfree(fpl);
}

void scm_release(scm_record *scm)
{
    if (scm->pid)
        put_pid(scm->pid);
    scm->pid = nullptr;
    __scm_destroy(scm);
}

static int scm_fp_copy(const cmsg_header *cmsg, const s32 *fds, bool aligned, scm_record *scm)
{
    int num = (int)((cmsg->cmsg_len - CMSG_HDR_LEN) / sizeof(s32));
    if (num <= 0)
        return 0;
    if (num > SCM_MAX_FD)
        return -EINVAL;
    // The list is sized to what it holds: a queued message keeps it.
    scm_file_list *fpl = scm->fp;
    if (!fpl) {
        // One descriptor, the common case, at a size the compiler knows:
        // straight to its class cache.
        fpl = static_cast<scm_file_list *>(num == 1 ? kmalloc(offsetof(scm_file_list, fp) + sizeof(file *), GFP_KERNEL)
                                                    : kmalloc(offsetof(scm_file_list, fp) + sizeof(file *) * num,
                                                              GFP_KERNEL));
        if (!fpl)
            return -ENOMEM;
        fpl->count = 0;
        fpl->max = (s16)num;
        fpl->user = nullptr;
        scm->fp = fpl;
    } else if (fpl->count + num > fpl->max) {
        if (fpl->count + num > SCM_MAX_FD)
            return -EINVAL;
        auto *grown = static_cast<scm_file_list *>(
            krealloc(fpl, offsetof(scm_file_list, fp) + sizeof(file *) * (fpl->count + num), GFP_KERNEL));
        if (!grown)
            return -ENOMEM;
        fpl = grown;
        fpl->max = (s16)(fpl->count + num);
        scm->fp = fpl;
    }
    for (int i = 0; i < num; i++) {
        s32 fd;
        if (aligned)
            memcpy(&fd, __builtin_assume_aligned(&fds[i], 4), sizeof fd);
        else
            memcpy(&fd, &fds[i], sizeof fd);
        file *f = fd < 0 ? nullptr : fget_raw((unsigned)fd);
        if (!f)
            return -EBADF;
        if (io_uring_file_is_ring(f)) {
            fput(f);
            return -EINVAL;
        }
        fpl->fp[fpl->count++] = f;
    }
    if (!fpl->user)
        fpl->user = uid_struct_get(current_cred()->user);
    return num;
}

static int scm_check_creds(const scm_creds *creds)
{
    const credentials *cred = current_cred();
    kuid_t uid = make_kuid(cred->user_ns, creds->uid);
    kgid_t gid = make_kgid(cred->user_ns, creds->gid);
    if (uid == INVALID_UID || gid == INVALID_GID)
        return -EINVAL;
    task_struct *curr = get_current();
    if ((creds->pid == task_tgid_vnr(curr) || ns_capable(task_active_pid_ns(curr)->user_ns, CAP_SYS_ADMIN_NR)) &&
        (uid == cred->uid || uid == cred->euid || uid == cred->suid || ns_capable_setid(cred->user_ns, CAP_SETUID)) &&
        (gid == cred->gid || gid == cred->egid || gid == cred->sgid || ns_capable_setid(cred->user_ns, CAP_SETGID)))
        return 0;
    return -EPERM;
}

static int scm_creds_copy(const void *data, scm_record *scm)
{
    scm_creds creds;
    memcpy(&creds, data, sizeof creds);
    int err = scm_check_creds(&creds);
    if (err)
        return err;
    scm->creds.pid = creds.pid;
    if (!scm->pid || pid_vnr(scm->pid) != creds.pid) {
        pid_object *p = find_get_pid(creds.pid);
        if (!p)
            return -ESRCH;
        if (scm->pid)
            put_pid(scm->pid);
        scm->pid = p;
    }
    const credentials *cred = current_cred();
    kuid_t uid = make_kuid(cred->user_ns, creds.uid);
    kgid_t gid = make_kgid(cred->user_ns, creds.gid);
    if (uid == INVALID_UID || gid == INVALID_GID)
        return -EINVAL;
    scm->creds.uid = uid;
    scm->creds.gid = gid;
    return 0;
}

// The control buffer of a send is in kernel memory by now (the socket call
// copied it in), so the walk reads it directly.
static int scm_parse(socket *sock, msg_header *msg, scm_record *scm)
{
    const u8 *buf = static_cast<const u8 *>(msg->msg_control);
    size_t total = msg->msg_controllen;
    // Headers start at 4-byte steps: from an aligned buffer they are read
    // by words, not bytes.
    const bool aligned = ((uintptr_t)buf & 3) == 0;
    for (size_t off = 0; total >= CMSG_HDR_LEN && off <= total - CMSG_HDR_LEN;) {
        cmsg_header cmsg;
        if (aligned)
            memcpy(&cmsg, __builtin_assume_aligned(buf + off, 4), sizeof cmsg);
        else
            memcpy(&cmsg, buf + off, sizeof cmsg);
        if (cmsg.cmsg_len < CMSG_HDR_LEN || cmsg.cmsg_len > total - off)
            return -EINVAL;
        if (cmsg.cmsg_level == SOL_SOCKET_LEVEL) {
            const u8 *data = buf + off + CMSG_HDR_LEN;
            int err;
            switch (cmsg.cmsg_type) {
            case SCM_RIGHTS:
                if (!sock->ops || sock->ops->family != AF_LOCAL)
                    return -EINVAL;
                err = scm_fp_copy(&cmsg, reinterpret_cast<const s32 *>(data), aligned, scm);
                if (err < 0)
                    return err;
                break;
            case SCM_CREDENTIALS:
                if (cmsg.cmsg_len != CMSG_HDR_LEN + sizeof(scm_creds))
                    return -EINVAL;
                err = scm_creds_copy(data, scm);
                if (err)
                    return err;
                break;
            default:
                return -EINVAL;
            }
        }
        off += cmsg_align(cmsg.cmsg_len);
    }
    if (scm->fp && !scm->fp->count) {
        kfree(scm->fp);
        scm->fp = nullptr;
    }
    return 0;
}

int __scm_send(socket *sock, msg_header *msg, scm_record *scm)
{
    int err = scm_parse(sock, msg, scm);
    if (err)
        scm_release(scm);
    return err;
}

int put_cmsg(msg_header *msg, int level, int type, int len, const void *data)
{
    if (!msg->msg_control || msg->msg_controllen < CMSG_HDR_LEN) {
        msg->msg_flags |= MSG_CTRUNC_FLAG;
        return 0;
    }
    if (WARN_ON_ONCE(len < 0))
        return -EFAULT;
    size_t cmlen = CMSG_HDR_LEN + (size_t)len;
    if (msg->msg_controllen < cmlen) {
        msg->msg_flags |= MSG_CTRUNC_FLAG;
        cmlen = msg->msg_controllen;
    }
    cmsg_header h = {(u32)cmlen, level, type};
    if (msg->msg_control_is_user) {
        u8 __user *to = static_cast<u8 __user *>(msg->msg_control_user);
        if (_copy_to_user(to, &h, sizeof h) || _copy_to_user(to + CMSG_HDR_LEN, data, cmlen - CMSG_HDR_LEN))
            return -EFAULT;
    } else {
        u8 *to = static_cast<u8 *>(msg->msg_control);
        memcpy(to, &h, sizeof h);
        memcpy(to + CMSG_HDR_LEN, data, cmlen - CMSG_HDR_LEN);
    }
    size_t step = cmsg_space((size_t)len);
    if (step > msg->msg_controllen)
        step = msg->msg_controllen;
    msg->msg_control = static_cast<u8 *>(msg->msg_control) + step;
    msg->msg_controllen -= step;
    return 0;
}

void put_cmsg_scm_timestamping64(msg_header *msg, const scm_timestamping_internal *tss)
{
    s64 out[6];
    for (int i = 0; i < 3; i++) {
        out[2 * i] = tss->ts[i].tv_sec;
        out[2 * i + 1] = tss->ts[i].tv_nsec;
    }
    (void)put_cmsg(msg, SOL_SOCKET_LEVEL, SCM_TIMESTAMPING_NEW, sizeof out, out);
}

void put_cmsg_scm_timestamping(msg_header *msg, const scm_timestamping_internal *tss)
{
    s32 out[6];
    for (int i = 0; i < 3; i++) {
        out[2 * i] = (s32)tss->ts[i].tv_sec;
        out[2 * i + 1] = (s32)tss->ts[i].tv_nsec;
    }
    (void)put_cmsg(msg, SOL_SOCKET_LEVEL, SCM_TIMESTAMPING_OLD, sizeof out, out);
}

// A new descriptor for f whose number is written at slot first; nothing
// stays installed when that write fails. The descriptor takes the list's
// reference, so the file is done with before it is installed: another
// thread may close it at once.
static int scm_install_fd(file *f, s32 __user *slot, unsigned int flags)
{
    int fd = get_unused_fd_flags(flags & MSG_CMSG_CLOEXEC_FLAG ? open_cloexec : 0);
    if (fd < 0)
        return fd;
    s32 nr = fd;
    if (_copy_to_user(slot, &nr, sizeof nr)) {
        put_unused_fd((unsigned)fd);
        return -EFAULT;
    }
    sock_file_received(f);
    fd_install((unsigned)fd, f);
    return 0;
}

void scm_detach_fds(msg_header *msg, scm_record *scm)
{
    scm_file_list *fpl = scm->fp;
    if (!fpl)
        return;
    if (WARN_ON_ONCE(!msg->msg_control_is_user)) {
        // Kernel buffers cannot receive files; the list still goes.
        __scm_destroy(scm);
        return;
    }
    int fit = msg->msg_controllen > CMSG_HDR_LEN ? (int)((msg->msg_controllen - CMSG_HDR_LEN) / sizeof(s32)) : 0;
    int want = fit < fpl->count ? fit : fpl->count;
    u8 __user *base = static_cast<u8 __user *>(msg->msg_control_user);
    int done = 0;
    if (want == 1) {
        // One descriptor: its header and number in one copy before it is
        // installed. Anything that fails is left to the general steps,
        // which write the same bytes again.
        const unsigned int oflags = msg->msg_flags & MSG_CMSG_CLOEXEC_FLAG ? open_cloexec : 0;
        const int fd = get_unused_fd_flags(oflags);
        if (fd >= 0) {
            struct {
                cmsg_header h;
                s32 nr;
            } one = {{(u32)(CMSG_HDR_LEN + sizeof(s32)), SOL_SOCKET_LEVEL, SCM_RIGHTS}, fd};
            static_assert(sizeof one == CMSG_HDR_LEN + sizeof(s32));
            if (!_copy_to_user(base, &one, sizeof one)) {
                sock_file_received(fpl->fp[0]);
                fd_install((unsigned)fd, fpl->fp[0]);
                done = 1;
                size_t step = cmsg_space(sizeof(s32));
                if (step > msg->msg_controllen)
                    step = msg->msg_controllen;
                msg->msg_control = base + step;
                msg->msg_controllen -= step;
                want = 0;
            } else {
                put_unused_fd((unsigned)fd);
            }
        }
    }
    // The header goes first, so no descriptor is installed that the
    // receiver could not learn about.
    cmsg_header h = {(u32)(CMSG_HDR_LEN + sizeof(s32) * want), SOL_SOCKET_LEVEL, SCM_RIGHTS};
    if (want > 0 && !_copy_to_user(base, &h, sizeof h)) {
        s32 __user *slots = reinterpret_cast<s32 __user *>(base + CMSG_HDR_LEN);
        while (done < want && !scm_install_fd(fpl->fp[done], slots + done, msg->msg_flags))
            done++;
        if (done < want) {
            // The length names only what was installed.
            u32 len = (u32)(CMSG_HDR_LEN + sizeof(s32) * done);
            (void)_copy_to_user(base, &len, sizeof len);
        }
        if (done) {
            size_t step = cmsg_space(sizeof(s32) * done);
            if (step > msg->msg_controllen)
                step = msg->msg_controllen;
            msg->msg_control = base + step;
            msg->msg_controllen -= step;
        }
    }
    if (done < fpl->count)
        msg->msg_flags |= MSG_CTRUNC_FLAG;
    // The installed ones went with their references; the rest are dropped.
    for (int i = fpl->count - 1; i >= done; i--)
        fput(fpl->fp[i]);
    fpl->count = 0;
    __scm_destroy(scm);
}

scm_file_list *scm_fp_dup(const scm_file_list *fpl)
{
    if (!fpl)
        return nullptr;
    size_t size = offsetof(scm_file_list, fp) + sizeof(file *) * fpl->count;
    auto *n = static_cast<scm_file_list *>(kmalloc(size, GFP_KERNEL));
    if (!n)
        return nullptr;
    memcpy(n, fpl, size);
    for (int i = 0; i < fpl->count; i++)
        file_get(n->fp[i]);
    n->max = n->count;
    if (n->user)
        uid_struct_get(n->user);
    return n;
}
