// Timer descriptors: their system calls and the clock-set notification.
#pragma once
#include <morvu/types.h>
#include <morvu/time.h>

// Every cancel-on-set descriptor learns that the real clock was set.
void timerfd_notify_clock_set();

long timerfd_create_syscall(int clockid, int flags);
long timerfd_settime_syscall(int ufd, int flags, const old_itimerspec32 __user *utmr, old_itimerspec32 __user *otmr);
long timerfd_settime64_syscall(int ufd, int flags, const kernel_itimerspec __user *utmr, kernel_itimerspec __user *otmr);
long timerfd_gettime_syscall(int ufd, old_itimerspec32 __user *otmr);
long timerfd_gettime64_syscall(int ufd, kernel_itimerspec __user *otmr);
