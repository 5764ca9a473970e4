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
    // Runs only when "ktest_manual=SUITE" names its suite: cases that wait
    // for input or provoke warnings on purpose.
    bool manual;
};

// Present only in the test image.
extern void ktest_run_all() __weak;

void ktest_fail(ktest_ctx *kt, const char *file, int line, const char *what);
void ktest_fail_eq(ktest_ctx *kt, const char *file, int line, const char *what,
                   unsigned long long a, unsigned long long b);
void ktest_fail_str(ktest_ctx *kt, const char *file, int line, const char *what,
                    const char *a, const char *b);
bool ktest_str_eq(const char *a, const char *b);

#define KTEST_CASE(suite, name, manual)                                                  \
    static void ktest_fn_##suite##_##name(ktest_ctx *kt);                                \
    __attribute__((used, section(".ktest_cases"))) static const ktest_case               \
        ktest_rec_##suite##_##name = {#suite, #name, ktest_fn_##suite##_##name, manual}; \
    static void ktest_fn_##suite##_##name([[maybe_unused]] ktest_ctx *kt)
#define KTEST(suite, name) KTEST_CASE(suite, name, false)
#define KTEST_MANUAL(suite, name) KTEST_CASE(suite, name, true)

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
