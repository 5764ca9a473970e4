// Runs a check in a child process, for cases that change state other tests
// must not see (a filled key, a replaced log ring). The body answers null
// when all held, or what went wrong.
#pragma once
#include <cstdio>
#include <unistd.h>
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

template <typename F>
void in_child(F body)
{
    EXPECT_EXIT(
        {
            const char *why = body();
            if (why)
                fprintf(stderr, "%s\n", why);
            fflush(stderr);
            _exit(why ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same for a body of gtest checks: the child's failures are printed
// where the parent shows them, and any of them fails the case.
template <typename F>
void checks_in_child(F body)
{
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
                body();
            }
            int failed = 0;
            for (int i = 0; i < results.size(); i++) {
                const auto &r = results.GetTestPartResult(i);
                if (r.failed()) {
                    failed++;
                    fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                            r.message());
                }
            }
            fflush(stderr);
            _exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
