// The forwarding-table notifier's and the rules core's start-up for host
// tests, once per run whichever suite comes first.
#pragma once
#include <gtest/gtest.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>

inline void fib_host_start_notifier()
{
    static bool started;
    if (!started) {
        started = true;
        EXPECT_EQ(fib_notifier_init(), 0);
    }
}

inline void fib_host_start_rules()
{
    fib_host_start_notifier();
    static bool started;
    if (!started) {
        started = true;
        EXPECT_EQ(fib_rules_init(), 0);
    }
}
