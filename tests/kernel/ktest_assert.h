// Stops a case at its first failed precondition.
#pragma once
#include <morvu/ktest.h>

// Needs a variable named kt in scope and a function returning void. The return leaves that
// function at once, so any cleanup further down is skipped. The do-while makes it one statement,
// usable in an if without braces.
#define KT_ASSERT(cond)                                \
    do {                                               \
        if (!(cond)) {                                 \
            ktest_fail(kt, __FILE__, __LINE__, #cond); \
            return;                                    \
        }                                              \
    } while (0)
// Each operand is evaluated once, so a call with side effects may be passed. Failing values are
// reported as unsigned long long, so -1 appears as 18446744073709551615.
#define KT_ASSERT_EQ(a, b)                                                                                \
    do {                                                                                                  \
        auto ktest_a_ = (a);                                                                              \
        auto ktest_b_ = (b);                                                                              \
        if (!(ktest_a_ == ktest_b_)) {                                                                    \
            ktest_fail_eq(kt, __FILE__, __LINE__, #a " == " #b, (unsigned long long)ktest_a_,             \
                          (unsigned long long)ktest_b_);                                                  \
            return;                                                                                       \
        }                                                                                                 \
    } while (0)
