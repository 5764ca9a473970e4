// Runs every in-kernel test case and prints the summary the harness reads.
#include <morvu/ktest.h>
#include <morvu/printk.h>

extern const ktest_case __start_ktest_cases[];
extern const ktest_case __stop_ktest_cases[];

bool ktest_str_eq(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

void ktest_fail(ktest_ctx *kt, const char *file, int line, const char *what)
{
    kt->failures++;
    printk("ktest: %s: %s:%d: expected %s\n", kt->name, file, line, what);
}

void ktest_fail_eq(ktest_ctx *kt, const char *file, int line, const char *what,
                   unsigned long long a, unsigned long long b)
{
    kt->failures++;
    printk("ktest: %s: %s:%d: expected %s (0x%llx vs 0x%llx)\n", kt->name, file, line, what, a, b);
}

void ktest_fail_str(ktest_ctx *kt, const char *file, int line, const char *what,
                    const char *a, const char *b)
{
    kt->failures++;
    printk("ktest: %s: %s:%d: expected %s (\"%s\" vs \"%s\")\n", kt->name, file, line, what,
           a ? a : "(null)", b ? b : "(null)");
}

void ktest_run_all()
{
    int passed = 0, failed = 0;
    for (const ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++) {
        ktest_ctx kt = {c->name, 0};
        c->fn(&kt);
        if (kt.failures) {
            failed++;
            printk("ktest: FAIL %s.%s\n", c->suite, c->name);
        } else {
            passed++;
            printk("ktest: ok %s.%s\n", c->suite, c->name);
        }
    }
    printk("ktest: %d passed, %d failed\n", passed, failed);
}
