// The old multiplexed entry: one call number and five argument words reach
// every System V operation.
#include <morvu/ipc.h>
#include <morvu/msg.h>
#include <morvu/sem.h>
#include <morvu/shm.h>
#include <morvu/errno.h>
#include <morvu/time.h>
#include <morvu/uaccess.h>

namespace {
constexpr unsigned int SEMOP = 1, SEMGET = 2, SEMCTL = 3, SEMTIMEDOP = 4;
constexpr unsigned int MSGSND = 11, MSGRCV = 12, MSGGET = 13, MSGCTL = 14;
constexpr unsigned int SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24;

// The buffer and type of a version-0 receive.
struct msgrcv_block {
    u32 msgp;
    s32 msgtyp;
};
static_assert(sizeof(msgrcv_block) == 8);
} // namespace

long ipc_multiplex(unsigned int call, int first, unsigned long second, unsigned long third, void __user *ptr,
                   long fifth)
{
    const unsigned int version = call >> 16;
    switch (call & 0xffff) {
    case SEMOP:
        return sem_do_ops(first, static_cast<sembuf_rec __user *>(ptr), (unsigned int)second, nullptr);
    case SEMTIMEDOP:
        if (fifth) {
            timespec64 ts;
            if (get_old_timespec32(&ts, reinterpret_cast<const old_timespec32 __user *>(fifth)))
                return -EFAULT;
            return sem_do_ops(first, static_cast<sembuf_rec __user *>(ptr), (unsigned int)second, &ts);
        }
        return sem_do_ops(first, static_cast<sembuf_rec __user *>(ptr), (unsigned int)second, nullptr);
    case SEMGET:
        return semget_syscall(first, (int)second, (int)third);
    case SEMCTL: {
        if (!ptr)
            return -EINVAL;
        u32 word;
        if (_copy_from_user(&word, ptr, sizeof(word)))
            return -EFAULT;
        int cmd = (int)third;
        const int v = ipc_split_version(&cmd);
        return semset_control(first, (int)second, cmd, v, word);
    }
    case MSGSND:
        return msgsnd_syscall(first, ptr, second, (int)third);
    case MSGRCV:
        if (version == 0) {
            if (!ptr)
                return -EINVAL;
            msgrcv_block b;
            if (_copy_from_user(&b, ptr, sizeof(b)))
                return -EFAULT;
            return msgrcv_syscall(first, reinterpret_cast<void __user *>((unsigned long)b.msgp), second, b.msgtyp,
                                  (int)third);
        }
        return msgrcv_syscall(first, ptr, second, fifth, (int)third);
    case MSGGET:
        return msgget_syscall(first, (int)second);
    case MSGCTL: {
        int cmd = (int)second;
        if (cmd < 0)
            return -EINVAL;
        const int v = ipc_split_version(&cmd);
        return msgq_control(first, cmd, v, ptr);
    }
    case SHMAT: {
        if (version == 1)
            return -EINVAL;
        unsigned long addr = 0;
        const long err = shmseg_attach(first, (unsigned long)ptr, (int)second, &addr);
        if (err)
            return err;
        const u32 word = (u32)addr;
        return _copy_to_user(reinterpret_cast<void __user *>(third), &word, sizeof(word)) ? -EFAULT : 0;
    }
    case SHMDT:
        return shmdt_syscall((unsigned long)ptr);
    case SHMGET:
        return shmget_syscall(first, second, (int)third);
    case SHMCTL: {
        int cmd = (int)second;
        if (cmd < 0)
            return -EINVAL;
        const int v = ipc_split_version(&cmd);
        return shmseg_control(first, cmd, v, ptr);
    }
    default:
        return -ENOSYS;
    }
}
