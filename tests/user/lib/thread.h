// Threads for the test programs: a clone sharing everything, running
// fn(arg) on a stack of the caller's and exiting with its result. While
// the thread lives *ctid holds its id; at its exit the kernel clears it and
// wakes a futex waiter, which is what thread_join waits for.
#pragma once
#include "syscall.h"

namespace user_thread {
constexpr unsigned long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
                        CLONE_THREAD = 0x10000, CLONE_SYSVSEM = 0x40000, CLONE_CHILD_CLEARTID = 0x200000,
                        CLONE_CHILD_SETTID = 0x1000000;
constexpr unsigned long SHARED = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                 CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID;
} // namespace user_thread

// The new thread's id, or a negative error.
inline long thread_start(int (*fn)(void *), void *arg, char *stack, unsigned long stack_size, volatile u32 *ctid,
                         unsigned long flags = user_thread::SHARED)
{
    auto *top = reinterpret_cast<unsigned long *>(stack + stack_size - 16);
    top[0] = 0;
    top[2] = reinterpret_cast<unsigned long>(fn);
    top[3] = reinterpret_cast<unsigned long>(arg);
    register long r0 asm("r0") = __NR_clone;
    register long r3 asm("r3") = (long)flags;
    register long r4 asm("r4") = reinterpret_cast<long>(top);
    register long r5 asm("r5") = 0;
    register long r6 asm("r6") = 0;
    register long r7 asm("r7") = reinterpret_cast<long>(ctid);
    asm volatile("sc\n\t"
                 "bns+ 1f\n\t"
                 "neg %1, %1\n\t"
                 "b 2f\n"
                 "1: cmpwi %1, 0\n\t"
                 "bne 2f\n\t"
                 // The new thread, on its own stack.
                 "lwz 12, 8(1)\n\t"
                 "lwz 3, 12(1)\n\t"
                 "mtctr 12\n\t"
                 "bctrl\n\t"
                 "li 0, %7\n\t"
                 "sc\n"
                 "2:"
                 : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7)
                 : "m"(*top), "i"(__NR_exit)
                 : "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "lr", "xer", "memory");
    return r3;
}

inline void thread_join(volatile u32 *ctid)
{
    for (u32 v; (v = *ctid) != 0;)
        (void)sys(__NR_futex, ctid, 0 /* wait */, v, 0, 0, 0);
}
