// Runs every in-kernel test case and prints the summary the harness reads.
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/log_ring.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/sched.h>
#include <morvu/kobject.h>
#include <morvu/of.h>
#include <morvu/mm.h>
#include "ktest_free_pages.h"
#include "ktest_scratch.h"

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

bool ktest_boot_word(const char *word)
{
    size_t n = strlen(word);
    for (const char *p = saved_cmdline; p && *p;) {
        while (*p == ' ')
            p++;
        if (!strncmp(p, word, n) && (p[n] == 0 || p[n] == ' ' || p[n] == '='))
            return true;
        while (*p && *p != ' ')
            p++;
    }
    return false;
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

void ktest_expect_report(const char *text)
{
    printk("ktest: expect %s\n", text);
}

int ktest_log_count(u64 seq, const char *needle, int *level)
{
    static char text[LOG_LINE_MAX];
    log_record_info info;
    log_record_buf r;
    int n = 0;
    for (;; seq = info.seq + 1) {
        log_record_buf_init(&r, &info, text, sizeof(text));
        if (!log_ring_read_valid(log_ring_current, seq, &r))
            break;
        text[min<unsigned>(info.text_len, sizeof(text) - 1)] = 0;
        if (strstr(text, needle))
            n++;
        if (level)
            *level = info.level;
    }
    return n;
}

// Each of these words takes a suite or a comma-separated list of suites.
// "ktest_skip=" leaves suites out: the debug-event probes of the boot head
// stop the emulator when it counts instructions for the benches.
// "ktest_skip=all" leaves every suite out. An entry "SUITE.CASE" leaves
// that case out alone: a boot in a small memory leaves out the cases that
// need more memory, or a layout of it, than that boot has.
static char skip_suites[1024];

// "ktest_manual=" runs those suites' opt-in cases too.
static char manual_suites[128];

// "ktest_only=" runs those suites alone, for a boot that tests an option or
// a trap of its own and reads no other suite's cases, or for a variant boot
// (a memory size, an entry path) that runs the suites it can change: such
// a list runs to some forty suites.
static char only_suites[1024];

template <unsigned N>
static int __init copy_suite_list(char (&dst)[N], const char *s)
{
    unsigned i = 0;
    for (; s && s[i] && i < N - 1; i++)
        dst[i] = s[i];
    dst[i] = 0;
    if (s && s[i])
        printk("ktest: suite list too long, cut after %u characters\n", N - 1);
    return 1;
}
static int __init ktest_skip_setup(char *s) { return copy_suite_list(skip_suites, s); }
bool ktest_all_skipped() { return ktest_str_eq(skip_suites, "all"); }
static int __init ktest_manual_setup(char *s) { return copy_suite_list(manual_suites, s); }
static int __init ktest_only_setup(char *s) { return copy_suite_list(only_suites, s); }
boot_option("ktest_skip=", ktest_skip_setup);
boot_option("ktest_manual=", ktest_manual_setup);
boot_option("ktest_only=", ktest_only_setup);

// "ktest_icount": the boot counts instructions (-icount), so time-base
// figures are exact and cases may compare them; on host time they are noise.
constinit bool ktest_icount;
static int __init ktest_icount_setup(char *)
{
    ktest_icount = true;
    return 1;
}
boot_option("ktest_icount", ktest_icount_setup);

static bool suite_listed(const char *list, const char *suite)
{
    size_t n = strlen(suite);
    for (const char *p = list; *p;) {
        const char *end = p;
        while (*end && *end != ',')
            end++;
        if ((size_t)(end - p) == n && !strncmp(p, suite, n))
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// The entry "SUITE.CASE" names this case.
static bool case_listed(const char *list, const ktest_case *c)
{
    const size_t ns = strlen(c->suite), nc = strlen(c->name);
    for (const char *p = list; *p;) {
        const char *end = p;
        while (*end && *end != ',')
            end++;
        if ((size_t)(end - p) == ns + 1 + nc && !strncmp(p, c->suite, ns) && p[ns] == '.' &&
            !strncmp(p + ns + 1, c->name, nc))
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

static bool reports_enabled;

static int __init ktest_reports_setup(char *)
{
    reports_enabled = true;
    return 1;
}
boot_option("ktest_reports", ktest_reports_setup);

namespace {

constexpr unsigned long SMALL_MEMORY_PAGES = (32u << 20) / PAGE_SIZE;

struct ktest_tally {
    const char *suite;
    int passed, failed;
};

void run_case(const ktest_case *c, ktest_tally *t)
{
    // Suites left out by "ktest_only" go unmentioned: such a boot
    // reports the suites it ran and nothing else.
    if (only_suites[0] && !suite_listed(only_suites, c->suite))
        return;
    // A boot that ends inside a case names the suite it ended in.
    if (!t->suite || !ktest_str_eq(t->suite, c->suite)) {
        // In a small memory the empty slabs that earlier suites left in the
        // caches, their RCU frees still pending and the per-CPU pages are a
        // large share of what is free: each suite starts without them, so
        // that its margin does not depend on the order the suites run in.
        long free = -1;
        if (_totalram_pages < SMALL_MEMORY_PAGES && !suite_listed(skip_suites, c->suite))
            free = ktest::drained_free_pages();
        t->suite = c->suite;
        printk("ktest: suite %s\n", t->suite);
        // What each suite keeps is the difference to the next suite's count.
        if (free >= 0)
            printk("ktest: %ld pages free\n", free);
    }
    if (suite_listed(skip_suites, c->suite) || case_listed(skip_suites, c) ||
        ((c->flags & KTEST_CASE_REPORTS) && !reports_enabled) ||
        ((c->flags & KTEST_CASE_MANUAL) && !suite_listed(manual_suites, c->suite))) {
        printk("ktest: skip %s.%s\n", c->suite, c->name);
        return;
    }
    ktest_ctx kt = {c->name, 0};
    c->fn(&kt);
    ktest::case_buffers_release();
    if (kt.failures) {
        t->failed++;
        printk("ktest: FAIL %s.%s\n", c->suite, c->name);
    } else {
        t->passed++;
        printk("ktest: ok %s.%s\n", c->suite, c->name);
    }
}

// "morvu,ktest-reverse" in /chosen runs the suites last to first, each
// suite's cases still in their own order: a case whose outcome changes
// then depends on what an earlier suite left behind. It is a property of
// the tree, not a boot word, so the command line stays what the tests
// compare it with.
bool suites_reversed()
{
    return of_chosen_node && of_property_present(of_chosen_node, "morvu,ktest-reverse");
}

} // namespace

void ktest_run_all()
{
    ktest_tally t = {nullptr, 0, 0};
    // The cases' threads are children of process 1: with SIGCHLD ignored
    // they are reaped as they exit instead of waiting as zombies.
    k_sigaction &chld = get_current()->sighand->action[SIGCHLD - 1];
    const unsigned long chld_handler = chld.handler;
    chld.handler = 1;
    // Every uevent would start the helper program beside the cases, whose
    // page and task counts it would upset: the cases run without one.
    char saved_helper[UEVENT_HELPER_PATH_LEN];
    memcpy(saved_helper, uevent_helper_path, sizeof(saved_helper));
    uevent_helper_path[0] = '\0';
    if (suites_reversed()) {
        printk("ktest: suites in reverse order\n");
        // A suite is a run of neighbouring cases with one suite name.
        for (const ktest_case *end = __stop_ktest_cases; end > __start_ktest_cases;) {
            const ktest_case *first = end - 1;
            while (first > __start_ktest_cases && ktest_str_eq((first - 1)->suite, first->suite))
                first--;
            for (const ktest_case *c = first; c < end; c++)
                run_case(c, &t);
            end = first;
        }
    } else {
        for (const ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++)
            run_case(c, &t);
    }
    if (_totalram_pages < SMALL_MEMORY_PAGES)
        printk("ktest: %ld pages free at the end\n", ktest::drained_free_pages());
    chld.handler = chld_handler;
    memcpy(uevent_helper_path, saved_helper, sizeof(saved_helper));
    printk("ktest: %d passed, %d failed\n", t.passed, t.failed);
}
