// In-kernel test cases, linked into the test image only. Each case is a
// record in the ".ktest_cases" section; the runner prints one line per case
// and a closing "N passed, N failed".
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

struct ktest_ctx {
    const char *name;
    int failures;
};

struct ktest_case {
    const char *suite;
    const char *name;
    void (*fn)(ktest_ctx *kt);
    unsigned flags;
};

// The case provokes warnings or bug reports on purpose: it runs only when
// the command line holds "ktest_reports", so a plain boot of the test image
// prints none.
#define KTEST_CASE_REPORTS 1u
// The case waits for input, runs long or needs a tree of its own: it runs
// only when "ktest_manual=SUITE" names its suite.
#define KTEST_CASE_MANUAL 2u

// Present only in the test image.
extern void ktest_run_all() __weak;
// True when "ktest_skip=all" leaves every suite out: the test image then
// boots on as the product image does, into the programs of its archive.
extern bool ktest_all_skipped() __weak;
// True when the command line holds "ktest_icount" (the benches' boots).
extern bool ktest_icount;
inline bool ktest_suites_run() { return ktest_run_all && !(ktest_all_skipped && ktest_all_skipped()); }

void ktest_fail(ktest_ctx *kt, const char *file, int line, const char *what);
void ktest_fail_eq(ktest_ctx *kt, const char *file, int line, const char *what,
                   unsigned long long a, unsigned long long b);
void ktest_fail_str(ktest_ctx *kt, const char *file, int line, const char *what,
                    const char *a, const char *b);
bool ktest_str_eq(const char *a, const char *b);
// True when the saved command line holds the word, alone or as "word=...".
bool ktest_boot_word(const char *word);

// A report the case provokes on purpose, named by text its first line holds:
// the emulator harness accepts that line once, inside this case only, and
// fails the case when it does not appear.
void ktest_expect_report(const char *text);
#define KT_EXPECT_WARNING_FROM(file) ktest_expect_report("WARNING: CPU: 0 PID: 1 at " file ":")

// Log records from sequence number seq on whose text holds needle; level,
// when given, takes the level of the newest record read.
int ktest_log_count(u64 seq, const char *needle, int *level = nullptr);

#define __KTEST(suite, name, flags)                                                      \
    static void ktest_fn_##suite##_##name(ktest_ctx *kt);                                \
    __attribute__((used, section(".ktest_cases"))) static const ktest_case               \
        ktest_rec_##suite##_##name = {#suite, #name, ktest_fn_##suite##_##name, (flags)}; \
    static void ktest_fn_##suite##_##name([[maybe_unused]] ktest_ctx *kt)

#define KTEST(suite, name) __KTEST(suite, name, 0)
#define KTEST_REPORTS(suite, name) __KTEST(suite, name, KTEST_CASE_REPORTS)
#define KTEST_MANUAL(suite, name) __KTEST(suite, name, KTEST_CASE_MANUAL)

#define KT_EXPECT(cond)                                            \
    do {                                                           \
        if (!(cond))                                               \
            ktest_fail(kt, __FILE__, __LINE__, #cond);             \
    } while (0)

#define KT_EXPECT_EQ(a, b)                                                         \
    do {                                                                           \
        auto ktest_a_ = (a);                                                       \
        auto ktest_b_ = (b);                                                       \
        if (!(ktest_a_ == ktest_b_))                                               \
            ktest_fail_eq(kt, __FILE__, __LINE__, #a " == " #b,                    \
                          (unsigned long long)ktest_a_, (unsigned long long)ktest_b_); \
    } while (0)

#define KT_EXPECT_STREQ(a, b)                                              \
    do {                                                                   \
        const char *ktest_a_ = (a);                                        \
        const char *ktest_b_ = (b);                                        \
        if (!ktest_str_eq(ktest_a_, ktest_b_))                             \
            ktest_fail_str(kt, __FILE__, __LINE__, #a " == " #b, ktest_a_, ktest_b_); \
    } while (0)
