// The boot CPU's masks and the speculation-mitigation mode.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/smp.h>

// One-word bitmaps, bit 0 for CPU 0.
extern cpumask __cpu_possible_mask;
extern cpumask __cpu_present_mask;
extern cpumask __cpu_online_mask;
extern cpumask __cpu_active_mask;
extern atomic_t __num_online_cpus;

void cpu_set_online(unsigned int cpu, bool online);
inline unsigned int num_online_cpus() { return (unsigned int)atomic_read(&__num_online_cpus); }
inline bool cpu_online(unsigned int cpu) { return cpu < 32 && (__cpu_online_mask.bits[0] >> cpu) & 1; }

// "mitigations=": 0 off, 1 auto (the default), 2 auto with SMT disabled.
constexpr int CPU_MITIGATIONS_OFF = 0;
constexpr int CPU_MITIGATIONS_AUTO = 1;
constexpr int CPU_MITIGATIONS_AUTO_NOSMT = 2;
extern int cpu_mitigations_mode;
bool cpu_mitigations_off();
bool cpu_mitigations_auto_nosmt();
int mitigations_option(char *arg);
