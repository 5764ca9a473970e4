// Context counts: whether the processor runs an interrupt or a bottom half.
// The word is the running task's (bits 0-7 preemption-disable depth, 8-15
// softirq count, 16-19 hard-interrupt depth).
#pragma once
#include <asm/current.h>

#define PREEMPT_MASK 0xffU
#define SOFTIRQ_OFFSET (1U << 8)
#define HARDIRQ_OFFSET (1U << 16)
#define SOFTIRQ_MASK (0xffU << 8)
#define HARDIRQ_MASK (0xfU << 16)

inline unsigned int preempt_count() { return __preempt_count; }
inline bool in_interrupt() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK); }
inline bool in_irq() { return preempt_count() & HARDIRQ_MASK; }
// Softirqs are being served now (not merely disabled).
inline bool in_serving_softirq() { return preempt_count() & SOFTIRQ_OFFSET; }
