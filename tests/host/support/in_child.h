// Runs a check in a child process, for cases that change state other tests
// must not see (a filled key, a replaced log ring). The body answers null
// when all held, or what went wrong.
#pragma once
#include <cstdio>
#include <unistd.h>
#include <gtest/gtest.h>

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
