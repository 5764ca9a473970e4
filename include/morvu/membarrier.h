// The membarrier call. One processor: the commands reduce to registration
// in the address space's state word and its copy in the run queue.
#pragma once

struct mm_struct;

constexpr unsigned int MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY = 0x1;
constexpr unsigned int MEMBARRIER_STATE_PRIVATE_EXPEDITED = 0x2;
constexpr unsigned int MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY = 0x4;
constexpr unsigned int MEMBARRIER_STATE_GLOBAL_EXPEDITED = 0x8;
constexpr unsigned int MEMBARRIER_STATE_SYNC_CORE_READY = 0x10;
constexpr unsigned int MEMBARRIER_STATE_SYNC_CORE = 0x20;

constexpr int MEMBARRIER_CMD_QUERY = 0;
constexpr int MEMBARRIER_CMD_GLOBAL = 1;
constexpr int MEMBARRIER_CMD_GLOBAL_EXPEDITED = 2;
constexpr int MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED = 4;
constexpr int MEMBARRIER_CMD_PRIVATE_EXPEDITED = 8;
constexpr int MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED = 16;
constexpr int MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE = 32;
constexpr int MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE = 64;
constexpr int MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ = 128;

// System call 365, for the calling task's address space.
int membarrier_syscall(int cmd, unsigned int flags);
// The new address space of an exec starts unregistered.
void membarrier_state_reset_on_exec(mm_struct *mm);
