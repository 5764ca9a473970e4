// Test-side controls of the host stand-ins.
#pragma once
#include <morvu/types.h>

void seam_log_append(const char *s, size_t n);
const char *seam_log();
void seam_log_clear();

// Allocation failure injection: the next n allocations succeed, then all
// fail; -1 turns it off.
void seam_fail_allocations_after(long n);
long seam_live_objects();

// The tick counter: its low word set (the high one kept), or advanced.
void seam_jiffies_set(u32 value);
void seam_jiffies_advance(u32 ticks);

// Level of the newest record since the last seam_log_clear(), -1 if none.
int seam_log_last_level();

// Taint flags set so far, cleared for a test of its own.
void seam_taint_clear();

// ioremap: the last request, the mappings not yet undone, and a failure of
// the next request.
extern phys_addr_t seam_ioremap_addr;
extern unsigned long seam_ioremap_size;
extern int seam_ioremap_live;
extern int seam_ioport_live;
void seam_ioremap_fail_next();

// Sets what the monotonic clock reads (nanoseconds) in a process whose
// timekeeping never started (the time code's own tests start it in a child).
void seam_ktime_set(long long ns);

// A quiescent state followed by the RCU softirq: every callback queued so
// far runs (seam_rcu.cpp).
void seam_rcu_quiescent();

// The DMA layer's platform mask hook: the last mask and the call count.
extern u64 seam_dma_arch_mask;
extern int seam_dma_arch_calls;
