// Each case runs in a child process that starts the program afresh, so the
// generator's state is the image's: any case in the parent may have fed or
// drawn from it (devices mix in their addresses, protocols draw numbers),
// and a forked child would inherit that.
#pragma once
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include "seam/host_names.h"
#include "seam/host_names_random.h"
#include "seam/seam.h"
#include "seam/seam_random.h"
#include <morvu/jiffies.h>

namespace randtest {
template <typename F>
void fresh(F body)
{
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The child's own failures, printed where the parent shows them.
            ::testing::TestPartResultArray results;
            int failed = 0;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
                seam_random_reset();
                seam_jiffies_set(1000);
                seam_log_clear();
                body();
            }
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
    GTEST_FLAG_SET(death_test_style, style);
}

inline int count(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}
} // namespace randtest
