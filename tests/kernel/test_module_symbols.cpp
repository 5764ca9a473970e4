// The symbols modules resolve against: the kernel's export table found by
// binary search, with the lookup's figure for the bench run.
#include <morvu/ktest.h>
#include <morvu/module.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include "ktest_threads.h"

KTEST(module_symbols, kernel_exports_are_found_by_name_and_others_are_not)
{
    module *owner = reinterpret_cast<module *>(1);
    // Exports go by link name.
    const kernel_symbol *s = module_find_symbol("_Z6printkPKcz", &owner);
    KT_EXPECT(s != nullptr);
    KT_EXPECT(owner == nullptr);
    KT_EXPECT(s && s->value == reinterpret_cast<unsigned long>(&printk));
    s = module_find_symbol("strlen", &owner);
    KT_EXPECT(s && s->value == reinterpret_cast<unsigned long>(&strlen));
    KT_EXPECT(module_find_symbol("strle", &owner) == nullptr);
    KT_EXPECT(module_find_symbol("printk", &owner) == nullptr);
    KT_EXPECT(module_find_symbol("module_find_symbol", &owner) == nullptr);

    // Guest instructions per lookup (time base at 400 MHz, one instruction
    // per ns under -icount shift=0).
    constexpr unsigned N = 200;
    unsigned hits = 0;
    const unsigned long t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        hits += module_find_symbol("memset", &owner) != nullptr;
    const unsigned long t = ktest::tb() - t0;
    KT_EXPECT_EQ(hits, N);
    printk("bench: modules: kernel symbol lookup %lu instructions\n", t * 5 / 2 / N);
}
