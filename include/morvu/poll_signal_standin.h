// Stand-in declarations of the signal code's temporary mask, under its
// names, until that code exists: the p-forms of select and poll install it,
// and the restore-mask flag says the saved mask must come back.
#pragma once
#include <morvu/sched.h>

constexpr unsigned long TLF_RESTORE_SIGMASK = 0x4;
// 0 for a null set, -EINVAL unless the size is 8, -EFAULT; else the blocked
// mask is saved and the restore-mask flag set.
[[nodiscard]] int user_sigmask_install(const sigset64 *umask, size_t sigsetsize);
void current_blocked_set_raw(sigset64 set);
