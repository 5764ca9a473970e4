// The clone3 record: fetched from user space with its size rules, then
// checked before any creation starts.
#include <morvu/clone.h>
#include <morvu/nsproxy.h>
#include <morvu/uaccess.h>
#include <morvu/byteorder.h>
#include <morvu/string.h>
#include <morvu/errno.h>

// Turns the big-endian clone3 record in user memory into a clone_request, then checks its flags
// and stack. fetch_clone3_args has to succeed before clone3_args_valid runs, and the latter also
// rewrites the stack field from lowest address to end address. The request points at the caller's
// set_tid array, which must outlive it.
constexpr unsigned long CLONE_STACK_END = 0xc0000000ul;

template <typename T> static T *user_ptr(u64 v)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(static_cast<u32>(v)));
}

int fetch_clone3_args(clone_request *kargs, const void *uargs, size_t usize, int *set_tid)
{
    if (usize > CLONE3_ARGS_SIZE_MAX)
        return -E2BIG;
    if (usize < CLONE3_ARGS_SIZE_MIN)
        return -EINVAL;
    // A longer record is accepted only if the bytes beyond the known fields are zero; a nonzero
    // byte gives -E2BIG, a failed read its own error.
    if (usize > sizeof(clone3_user_args)) {
        int zero = check_zeroed_user(static_cast<const char *>(uargs) + sizeof(clone3_user_args),
                                     usize - sizeof(clone3_user_args));
        if (zero <= 0)
            return zero ? zero : -E2BIG;
    }
    clone3_user_args raw;
    // Fields that a shorter record does not reach read as zero.
    memset(&raw, 0, sizeof(raw));
    const size_t n = usize < sizeof(raw) ? usize : sizeof(raw);
    if (_copy_from_user(&raw, uargs, n))
        return -EFAULT;
    const u64 flags = be64_to_cpu(raw.flags), exit_signal = be64_to_cpu(raw.exit_signal);
    const u64 ids = be64_to_cpu(raw.set_tid), nr_ids = be64_to_cpu(raw.set_tid_size);
    const u64 cgroup = be64_to_cpu(raw.cgroup);
    // Bounds the copy into set_tid below, for which the caller must provide MAX_PID_NS_LEVEL
    // entries.
    if (nr_ids > MAX_PID_NS_LEVEL)
        return -EINVAL;
    if ((ids && !nr_ids) || (!ids && nr_ids))
        return -EINVAL;
    if ((exit_signal & ~0xffull) || exit_signal > 64)
        return -EINVAL;
    // The descriptor must fit a non-negative int, and the full record is required so that a
    // zero-filled field is not taken for descriptor 0.
    if ((flags & CLONE_INTO_CGROUP) && (cgroup > 0x7fffffffull || usize < sizeof(clone3_user_args)))
        return -EINVAL;
    *kargs = {
        .flags = flags,
        .pidfd = user_ptr<int>(be64_to_cpu(raw.pidfd)),
        .child_tid = user_ptr<int>(be64_to_cpu(raw.child_tid)),
        .parent_tid = user_ptr<int>(be64_to_cpu(raw.parent_tid)),
        .exit_signal = (int)exit_signal,
        .stack = (u32)be64_to_cpu(raw.stack),
        .stack_size = (u32)be64_to_cpu(raw.stack_size),
        .tls = (u32)be64_to_cpu(raw.tls),
        .set_tid = set_tid,
        .set_tid_size = (size_t)nr_ids,
        .cgroup = (int)cgroup,
        .io_thread = 0,
        .cgrp = nullptr,
        .cset = nullptr,
    };
    // The request is already filled in at this point, so a caller must ignore it on error.
    if (nr_ids && _copy_from_user(set_tid, user_ptr<int>(ids), (size_t)nr_ids * sizeof(int)))
        return -EFAULT;
    return 0;
}

static bool clone3_stack_valid(clone_request *kargs)
{
    if (kargs->stack == 0)
        return kargs->stack_size == 0;
    if (kargs->stack_size == 0)
        return false;
    // Subtracting from the limit avoids the wrap that adding base and size could cause.
    if (kargs->stack_size > CLONE_STACK_END || kargs->stack > CLONE_STACK_END - kargs->stack_size)
        return false;
    // Base 0x10000000 with size 0x4000 becomes 0x10004000. A second call would add the size again,
    // so a request is checked once.
    kargs->stack += kargs->stack_size;
    return true;
}

bool clone3_args_valid(clone_request *kargs)
{
    const u64 flags = kargs->flags;
    if (flags & ~(0xffffffffull | CLONE_CLEAR_SIGHAND | CLONE_INTO_CGROUP))
        return false;
    // The legacy exit-signal byte, except the new-time flag that lives there.
    if (flags & (CLONE_DETACHED | (0xffull & ~CLONE_NEWTIME)))
        return false;
    if ((flags & (CLONE_SIGHAND | CLONE_CLEAR_SIGHAND)) == (CLONE_SIGHAND | CLONE_CLEAR_SIGHAND))
        return false;
    // A thread or a sibling cannot choose its own exit signal.
    if ((flags & (CLONE_THREAD | CLONE_PARENT)) && kargs->exit_signal)
        return false;
    // Comes last because it alone changes the request.
    return clone3_stack_valid(kargs);
}
