// What the start routine left behind, and the cache maintenance for
// instruction fetch, checked on the machine.
#include <morvu/ktest.h>
#include <morvu/init.h>
#include <morvu/page_alloc.h>
#include <morvu/smp.h>
#include <morvu/string.h>
#include <morvu/irqflags.h>

// Tests of the state start-up must leave behind, plus the instruction cache flush. Each test
// stands alone: most read globals set during boot and compare them with fixed expected values,
// while the call, DMA channel and page table cache tests also exercise live services. The flush
// test writes two machine words into a page, flushes and calls them, so a stale cache line shows
// up as a wrong return value.
extern "C" void flush_icache_range(unsigned long start, unsigned long stop);

KTEST(startup, command_line_copies_and_state)
{
    KT_EXPECT(saved_cmdline != nullptr);
    KT_EXPECT_EQ(strlen(saved_cmdline), strlen(boot_cmdline));
    KT_EXPECT(!strcmp(saved_cmdline, boot_cmdline));
    KT_EXPECT(!strcmp(init_argv[0], "init"));
    KT_EXPECT(!strcmp(init_envp[0], "HOME=/"));
    KT_EXPECT_EQ(system_state, 1);
    KT_EXPECT_EQ(gfp_allowed_mask, (gfp_t)GFP_ALL_MASK);
    KT_EXPECT(!irqs_disabled());
}

KTEST(startup, option_table_has_the_start_up_options)
{
    int found = 0;
    for (const boot_option_record *p = boot_options.start; p < boot_options.end; p++) {
        if (!strcmp(p->option, "init=") && !p->early)
            found++;
        if (!strcmp(p->option, "debug") && p->early)
            found++;
        if (!strcmp(p->option, "kernelcore") && p->early)
            found++;
    }
    KT_EXPECT_EQ(found, 3);
}

namespace {
int cpu_calls;
// Adds 1 with interrupts off and 100 with them on, so a total of exactly 1 proves both a single
// run and the right context.
void count_call(void *) { cpu_calls += irqs_disabled() ? 1 : 100; }
} // namespace

KTEST(startup, cross_cpu_calls_and_dma_channels)
{
    cpu_calls = 0;
    // CPU 1 must be refused without running the function; a run here would push the count past 1.
    KT_EXPECT_EQ(smp_call_function_single(1, count_call, nullptr, 1), -6);
    KT_EXPECT_EQ(smp_call_function_single(0, count_call, nullptr, 1), 0);
    KT_EXPECT_EQ(cpu_calls, 1);
    KT_EXPECT_EQ(request_dma(2, "ktest"), 0);
    KT_EXPECT_EQ(request_dma(2, "other"), -16);
    free_dma(2);
}

// Code written through the data cache runs only after the flush.
KTEST(startup, flush_icache_range_makes_new_code_visible)
{
    unsigned long page_va = __get_free_pages(GFP_KERNEL, 0);
    auto *code = reinterpret_cast<u32 *>(page_va + 100);
    code[0] = 0x3860002a; // li r3,42
    code[1] = 0x4e800020; // blr
    flush_icache_range(reinterpret_cast<unsigned long>(code), reinterpret_cast<unsigned long>(code + 2));
    auto fn = reinterpret_cast<int (*)()>(code);
    KT_EXPECT_EQ(fn(), 42);
    // Only the first word changes; the return after it is still the one flushed earlier.
    code[0] = 0x3860002b; // li r3,43
    // An unaligned range of one byte still covers the line.
    flush_icache_range(reinterpret_cast<unsigned long>(code) + 1, reinterpret_cast<unsigned long>(code) + 2);
    KT_EXPECT_EQ(fn(), 43);
    // An empty range must be accepted and simply return.
    flush_icache_range(page_va, page_va);
    free_pages(page_va, 0);
}

struct kmem_cache;
extern kmem_cache *pgtable_cache[16];
void pgtable_cache_add(unsigned int order);

KTEST(startup, page_table_cache_is_created_once)
{
    kmem_cache *c = pgtable_cache[10];
    KT_EXPECT(c != nullptr);
    pgtable_cache_add(10);
    KT_EXPECT(pgtable_cache[10] == c);
}

// The test reads live memory through these fields, so their order and widths must agree with the
// definition behind drmem_info.
struct drmem_lmb {
    u64 base_addr;
    u32 drc_index;
    u32 aa_index;
    u32 flags;
};
struct drmem_lmb_info {
    drmem_lmb *lmbs;
    int n_lmbs;
    u64 lmb_size;
};
extern drmem_lmb_info drmem_info;

// The emulator test adds a description of two sets (2 and 1 blocks of 16 MB);
// the board trees have none.
KTEST(startup, dynamic_memory_description)
{
    if (!drmem_info.lmb_size) {
        KT_EXPECT_EQ(drmem_info.n_lmbs, 0);
        return;
    }
    KT_EXPECT_EQ(drmem_info.lmb_size, 0x1000000ull);
    KT_EXPECT_EQ(drmem_info.n_lmbs, 3);
    // A failed expectation does not stop the test, so this keeps a wrong count from leading to
    // reads past the array.
    if (drmem_info.n_lmbs == 3) {
        KT_EXPECT_EQ(drmem_info.lmbs[1].base_addr, 0x11000000ull);
        KT_EXPECT_EQ(drmem_info.lmbs[1].drc_index, 0x81u);
        KT_EXPECT_EQ(drmem_info.lmbs[2].base_addr, 0x20000000ull);
        KT_EXPECT_EQ(drmem_info.lmbs[2].flags, 8u);
    }
}
