// Membarrier on one processor: no other processor runs the caller's
// threads, so the barriers themselves are the call; what remains is the
// registration that private commands require, kept in the address space's
// word and mirrored in the run queue for the switch.
#include "sched.h"
#include <morvu/membarrier.h>
#include <morvu/mutex.h>
#include <morvu/errno.h>
#include <morvu/task_mm.h>

// Serves the membarrier system call for the caller's address space. Registration sets the state
// bits, copies the word to the run queue and sets a ready bit last; the private commands test just
// that bit and fail with -EPERM without it. The global commands succeed at once, and
// membarrier_state_reset_on_exec clears both copies of the word.
constexpr int SUPPORTED_COMMANDS = MEMBARRIER_CMD_GLOBAL | MEMBARRIER_CMD_GLOBAL_EXPEDITED |
                                   MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED | MEMBARRIER_CMD_PRIVATE_EXPEDITED |
                                   MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED |
                                   MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE |
                                   MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE;
// The mask is returned to user space by the query, so a changed command value stops the build.
static_assert(SUPPORTED_COMMANDS == 127);

static DEFINE_MUTEX(membarrier_ipi_mutex);

static unsigned int state_read(const mm_struct *mm) { return __atomic_load_n(&mm->membarrier_state, __ATOMIC_RELAXED); }
static void state_or(mm_struct *mm, unsigned int bits) { __atomic_or_fetch(&mm->membarrier_state, bits, __ATOMIC_SEQ_CST); }

static void runqueue_copy(mm_struct *mm)
{
    // No switch can come between reading the word and storing the copy.
    irq_save_guard irq;
    runqueue.membarrier_state = state_read(mm);
}

static int register_global_expedited(mm_struct *mm)
{
    if (state_read(mm) & MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY)
        return 0;
    // The order matters: a thread that finds the ready bit set may skip registration, so the run
    // queue's copy must be made by then.
    state_or(mm, MEMBARRIER_STATE_GLOBAL_EXPEDITED);
    runqueue_copy(mm);
    state_or(mm, MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY);
    return 0;
}

static int register_private_expedited(mm_struct *mm, bool sync_core)
{
    unsigned int ready = sync_core ? MEMBARRIER_STATE_SYNC_CORE_READY : MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY;
    // Core-serialising registration includes the plain private bit, but each kind has its own
    // ready bit, so one does not by itself admit the other command.
    unsigned int registered = MEMBARRIER_STATE_PRIVATE_EXPEDITED | (sync_core ? MEMBARRIER_STATE_SYNC_CORE : 0);
    if (state_read(mm) & ready)
        return 0;
    state_or(mm, registered);
    runqueue_copy(mm);
    state_or(mm, ready);
    return 0;
}

// The processor serialises itself on the way back to user space.
static void sync_core_local() {}

static int private_expedited_sync_core(mm_struct *mm)
{
    if (!(state_read(mm) & MEMBARRIER_STATE_SYNC_CORE_READY))
        return -EPERM;
    mutex_lock(&membarrier_ipi_mutex);
    if (runqueue.curr->mm == mm)
        sync_core_local();
    mutex_unlock(&membarrier_ipi_mutex);
    return 0;
}

int membarrier_syscall(int cmd, unsigned int flags)
{
    // Not in the supported set: whatever its flags, it ends in -EINVAL, here or in the switch.
    if (cmd == MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ) {
        if (flags > 1)
            return -EINVAL;
    } else if (flags) {
        return -EINVAL;
    }
    mm_struct *mm = get_current()->mm;
    switch (cmd) {
    case MEMBARRIER_CMD_QUERY:
        return SUPPORTED_COMMANDS;
    case MEMBARRIER_CMD_GLOBAL:
    case MEMBARRIER_CMD_GLOBAL_EXPEDITED:
        return 0;
    case MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED:
        return register_global_expedited(mm);
    case MEMBARRIER_CMD_PRIVATE_EXPEDITED:
        return state_read(mm) & MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY ? 0 : -EPERM;
    case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED:
        return register_private_expedited(mm, false);
    case MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE:
        return private_expedited_sync_core(mm);
    case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
        return register_private_expedited(mm, true);
    default:
        return -EINVAL;
    }
}

// The new program starts unregistered and must register again before it uses a private command.
void membarrier_state_reset_on_exec(mm_struct *mm)
{
    __atomic_store_n(&mm->membarrier_state, 0u, __ATOMIC_SEQ_CST);
    irq_save_guard irq;
    runqueue.membarrier_state = 0;
}
