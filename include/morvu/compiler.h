// Compiler attributes and barriers used throughout the kernel.
#pragma once

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __weak __attribute__((weak))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __maybe_unused [[maybe_unused]]
#define __must_check [[nodiscard]]
// A hot loop that calls out on rare paths saves its registers once, not
// around every pass (the fuzz builds' compiler has no such switch).
#if defined(__clang__)
#define __no_shrink_wrap
#else
#define __no_shrink_wrap __attribute__((optimize("no-shrink-wrap")))
#endif
// A fast path that holds no array and calls out only on its rare branches:
// the stack protector would still give it an empty frame, and scheduling
// before register allocation stretches its values into saved registers.
// A loop of that kind in a function that keeps its guard: the scheduling
// alone is left out.
#if defined(__clang__)
#define __fast_path
#define __fast_loop
#else
#define __fast_path __attribute__((optimize("no-stack-protector", "no-schedule-insns")))
#define __fast_loop __attribute__((optimize("no-schedule-insns")))
#endif

// A hot function with no array and no local whose address is taken: the
// stack protector guards nothing in it, yet this compiler gives even such a
// leaf an empty frame of two instructions.
#if defined(__clang__)
#define __unguarded
#else
#define __unguarded __attribute__((optimize("no-stack-protector")))
#endif

// Start-up code and data: freed once process 1 is about to run the first
// program, so nothing here may be reached afterwards.
#define __init __section(".init.text")
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")

#define barrier() __asm__ __volatile__("" ::: "memory")

#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)
