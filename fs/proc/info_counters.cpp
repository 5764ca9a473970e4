// The counter files at the top of /proc: load, memory, processor time and
// events, uptime and softirqs. Counters are read without locks, so one
// file's values may come from slightly different moments.
#include "internal.h"
#include <morvu/cputime.h>
#include <morvu/init.h>
#include <morvu/irq.h>
#include <morvu/interrupt.h>
#include <morvu/math64.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/timekeeping.h>
#include <morvu/vmalloc.h>
#include <asm/irq.h>
#include "info_counters.h"

// Load averages carry 11 fraction bits; half a hundredth is added so the
// two decimals round.
static constexpr unsigned long load_fixed_1 = 1ul << 11;

// The id before the cursor of the reader's pid name space.
int proc_reader_last_pid()
{
    // The cursor is read once without a lock. If the next id to try is 42, the file reports 41.
    return (int)READ_ONCE(task_active_pid_ns(get_current())->pid_idr.idr_next) - 1;
}

static int loadavg_show(seq_file *m, void *)
{
    unsigned long avg[3];
    // 2048 / 200 gives an offset of 10. A raw 4094, just under 2.00, becomes 4104 and prints as
    // 2.00; without the offset it would print as 1.99.
    load_averages_get(avg, load_fixed_1 / 200, 0);
    for (unsigned long a : avg)
        seq_printf(m, "%lu.%02lu ", a >> 11, ((a & (load_fixed_1 - 1)) * 100) >> 11);
    seq_printf(m, "%ld/%d %d\n", (long)runnable_task_count(), nr_threads, proc_reader_last_pid());
    return 0;
}

// Converts pages to kB by shifting: with 4 KiB pages the shift is 2, and 3 pages print as 12. The
// count is widened first so that a large one loses no bits where long has 32.
static void meminfo_line(seq_file *m, const char *label, unsigned long pages)
{
    seq_puts(m, label);
    seq_put_decimal_ull_padded(m, "", (unsigned long long)pages << (PAGE_SHIFT - 10), 8);
    seq_puts(m, " kB\n");
}

static unsigned long node_pages(node_stat_item i) { return (unsigned long)global_node_page_state(i); }
static unsigned long zone_pages(zone_stat_item i) { return (unsigned long)global_zone_page_state(i); }

// Leaves its results in pages. The slab pair is counted in bytes and shifted down here, so callers
// must not shift it again.
void meminfo_figures(meminfo_values *v)
{
    sysinfo_mem i = {};
    si_meminfo(&i);
    swap_space_info(&i);
    v->info = i;
    v->available = (unsigned long)si_mem_available();
    v->swapcache = swap_cache_total_pages();
    // Signed, since the counters are read at different moments and the difference can dip below
    // zero. 1000 file pages less 700 in the swap cache and 310 in buffers gives -10, reported as
    // 0; unsigned it would wrap to a huge figure.
    const long cached = global_node_page_state(NR_FILE_PAGES) - (long)v->swapcache - (long)i.bufferram;
    v->cached = cached < 0 ? 0 : (unsigned long)cached;
    v->sreclaimable = node_pages(NR_SLAB_RECLAIMABLE_B) >> PAGE_SHIFT;
    v->sunreclaim = node_pages(NR_SLAB_UNRECLAIMABLE_B) >> PAGE_SHIFT;
}

static int meminfo_show(seq_file *m, void *)
{
    meminfo_values v;
    meminfo_figures(&v);
    // Read once into locals, so that Active and Inactive equal the sums of the split lines printed
    // after them.
    const unsigned long act_anon = node_pages(NR_ACTIVE_ANON), inact_anon = node_pages(NR_INACTIVE_ANON);
    const unsigned long act_file = node_pages(NR_ACTIVE_FILE), inact_file = node_pages(NR_INACTIVE_FILE);

    meminfo_line(m, "MemTotal:       ", v.info.totalram);
    meminfo_line(m, "MemFree:        ", v.info.freeram);
    meminfo_line(m, "MemAvailable:   ", v.available);
    meminfo_line(m, "Buffers:        ", v.info.bufferram);
    meminfo_line(m, "Cached:         ", v.cached);
    meminfo_line(m, "SwapCached:     ", v.swapcache);
    meminfo_line(m, "Active:         ", act_anon + act_file);
    meminfo_line(m, "Inactive:       ", inact_anon + inact_file);
    meminfo_line(m, "Active(anon):   ", act_anon);
    meminfo_line(m, "Inactive(anon): ", inact_anon);
    meminfo_line(m, "Active(file):   ", act_file);
    meminfo_line(m, "Inactive(file): ", inact_file);
    meminfo_line(m, "Unevictable:    ", node_pages(NR_UNEVICTABLE));
    meminfo_line(m, "Mlocked:        ", zone_pages(NR_MLOCK));
    meminfo_line(m, "SwapTotal:      ", v.info.totalswap);
    meminfo_line(m, "SwapFree:       ", v.info.freeswap);
    meminfo_line(m, "Dirty:          ", node_pages(NR_DIRTY));
    meminfo_line(m, "Writeback:      ", node_pages(NR_WRITEBACK));
    meminfo_line(m, "AnonPages:      ", node_pages(NR_ANON_MAPPED));
    meminfo_line(m, "Mapped:         ", node_pages(NR_FILE_MAPPED));
    meminfo_line(m, "Shmem:          ", v.info.sharedram);
    meminfo_line(m, "KReclaimable:   ", v.sreclaimable + node_pages(NR_KERNEL_MISC_RECLAIMABLE));
    meminfo_line(m, "Slab:           ", v.sreclaimable + v.sunreclaim);
    meminfo_line(m, "SReclaimable:   ", v.sreclaimable);
    meminfo_line(m, "SUnreclaim:     ", v.sunreclaim);
    // This counter is already in kB, so it is printed directly rather than through meminfo_line.
    seq_printf(m, "KernelStack:    %8lu kB\n", node_pages(NR_KERNEL_STACK_KB));
    meminfo_line(m, "PageTables:     ", zone_pages(NR_PAGETABLE));
    meminfo_line(m, "NFS_Unstable:   ", 0);
    meminfo_line(m, "Bounce:         ", zone_pages(NR_BOUNCE));
    meminfo_line(m, "WritebackTmp:   ", node_pages(NR_WRITEBACK_TEMP));
    meminfo_line(m, "CommitLimit:    ", overcommit_limit_pages());
    meminfo_line(m, "Committed_AS:   ", vm_memory_committed());
    seq_printf(m, "VmallocTotal:   %8lu kB\n", (vmalloc_limit() - vmalloc_base()) >> 10);
    meminfo_line(m, "VmallocUsed:    ", (unsigned long)__atomic_load_n(&vmalloc_pages_total, __ATOMIC_RELAXED));
    meminfo_line(m, "VmallocChunk:   ", 0);
    meminfo_line(m, "Percpu:         ", percpu_pages_used());
    return 0;
}

// User clock ticks of 1/100 s.
static u64 ns_to_user_ticks(u64 ns) { return div_u64(ns, 10000000u); }

// Fixes the column order of the cpu lines, which readers take by position. stat_show indexes it up
// to NR_STATS, so a new kind of time needs an entry here.
static constexpr cpu_usage_stat stat_order[] = {
    CPUTIME_USER, CPUTIME_NICE,    CPUTIME_SYSTEM, CPUTIME_IDLE,  CPUTIME_IOWAIT,
    CPUTIME_IRQ,  CPUTIME_SOFTIRQ, CPUTIME_STEAL,  CPUTIME_GUEST, CPUTIME_GUEST_NICE,
};

static const char stat_zeros[] = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";

// Writes n zero counts in blocks of at most 16, two bytes each: n = 40 writes 32, 32 and 16 bytes.
static void stat_zero_run(seq_file *m, unsigned int n)
{
    while (n) {
        const unsigned int k = n < 16 ? n : 16;
        seq_write(m, stat_zeros, 2 * k);
        n -= k;
    }
}

static int stat_show(seq_file *m, void *)
{
    u64 t[NR_STATS];
    for (unsigned i = 0; i < NR_STATS; i++)
        t[i] = ns_to_user_ticks(kcpustat.cpustat[stat_order[i]]);
    // This trailing space and the leading one of the first number put two after "cpu". The cpu0
    // line reuses the same sample, so both lines agree.
    seq_puts(m, "cpu ");
    for (u64 v : t)
        seq_put_decimal_ull(m, " ", v);
    seq_puts(m, "\ncpu0");
    for (u64 v : t)
        seq_put_decimal_ull(m, " ", v);

    // The amount from ppc_irq_stat_sum has no column of its own, so the columns need not add up to
    // this total.
    seq_put_decimal_ull(m, "\nintr ", (u64)kstat.irqs_sum + ppc_irq_stat_sum(0));
    for (unsigned int irq = 0; irq < nr_irqs;) {
        const unsigned int next = irq_next_allocated(irq);
        // At irq 3 with 6 the next allocated, 3 to 5 print as zeros and 6 with its count. The run
        // comes before the limit check so that unallocated numbers at the end still get their
        // columns.
        stat_zero_run(m, next - irq);
        if (next >= nr_irqs)
            break;
        seq_put_decimal_ull(m, " ", irq_total_count(next));
        irq = next + 1;
    }

    timespec64 boot;
    getboottime64(&boot);
    seq_printf(m, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
               (unsigned long long)context_switch_count(), (unsigned long long)boot.tv_sec, total_forks,
               (unsigned long)runnable_task_count(), (unsigned long)iowait_task_count());

    // One reading of the vectors: a softirq between two would leave the
    // total apart from its parts.
    unsigned int softirqs[NR_SOFTIRQS];
    // 64 bits wide, because the counters can add up past the range of one: two at 3,000,000,000
    // already do.
    u64 sum = 0;
    for (unsigned int i = 0; i < NR_SOFTIRQS; i++) {
        softirqs[i] = READ_ONCE(kstat.softirqs[i]);
        sum += softirqs[i];
    }
    seq_put_decimal_ull(m, "softirq ", sum);
    for (unsigned int c : softirqs)
        seq_put_decimal_ull(m, " ", c);
    seq_putc(m, '\n');
    return 0;
}

// Two bytes per interrupt number is what a zero column takes, so 512 numbers ask for 1152 + 1024 =
// 2176 bytes.
static int stat_open(inode *, file *f) { return single_open_size(f, stat_show, nullptr, 1152 + 2 * nr_irqs); }

static constexpr proc_ops stat_proc_ops = {
    .flags = PROC_FLAG_PERMANENT,
    .open = stat_open,
    .read_iter = seq_read_iter,
    .lseek = seq_lseek,
    .release = single_release,
};

// Cuts off rather than rounds: 12,349,999,999 ns prints as 12.34.
static void seconds_and_hundredths(seq_file *m, u64 ns, char end)
{
    u32 rem;
    const u64 s = div_u64_rem32(ns, 1000000000u, &rem);
    seq_printf(m, "%lu.%02lu%c", (unsigned long)s, (unsigned long)(rem / 10000000u), end);
}

static int uptime_show(seq_file *m, void *)
{
    seconds_and_hundredths(m, (u64)ktime_get_boottime(), ' ');
    seconds_and_hundredths(m, kcpustat.cpustat[CPUTIME_IDLE], '\n');
    return 0;
}

static int softirqs_show(seq_file *m, void *)
{
    seq_printf(m, "%20sCPU%-8d\n", "", 0);
    for (unsigned int i = 0; i < NR_SOFTIRQS; i++)
        seq_printf(m, "%12s: %10u\n", softirq_names[i], kstat.softirqs[i]);
    return 0;
}

// Step 0 creates four files and any other value the softirqs file. Each step may run once: a
// repeat would be refused as a duplicate name, with a warning.
void proc_counter_files_init(int step)
{
    switch (step) {
    case 0:
        proc_create_single_data("loadavg", 0, nullptr, loadavg_show, nullptr);
        proc_create_single_data("meminfo", 0, nullptr, meminfo_show, nullptr);
        proc_create("stat", 0, nullptr, &stat_proc_ops);
        proc_create_single_data("uptime", 0, nullptr, uptime_show, nullptr);
        break;
    default:
        proc_create_single_data("softirqs", 0, nullptr, softirqs_show, nullptr);
        break;
    }
}
