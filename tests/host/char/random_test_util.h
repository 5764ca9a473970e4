// Each case runs in a child of a process forked before the first case ran,
// so the generator's state is the image's: any case of this process may
// have fed or drawn from it since (devices mix in their addresses,
// protocols draw numbers), and a child forked now would inherit that.
#pragma once
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include "seam/host_names.h"
#include "seam/host_names_random.h"
#include "seam/seam.h"
#include "seam/seam_random.h"
#include <morvu/jiffies.h>

namespace randtest {
using body_fn = void (*)();

// The untouched process: it reads a body to run, forks a child that runs
// it, and answers with the child's failure text, a zero byte and its wait
// status.
struct untouched {
    int requests = -1, answers = -1;
    pid_t pid = -1;

    static void run_one(body_fn fn, int out)
    {
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            seam_random_reset();
            seam_jiffies_set(1000);
            seam_log_clear();
            fn();
        }
        std::string text;
        int failed = 0;
        for (int i = 0; i < results.size(); i++) {
            const auto &r = results.GetTestPartResult(i);
            if (r.failed()) {
                failed++;
                text += std::string(r.file_name() ? r.file_name() : "?") + ":" + std::to_string(r.line_number()) +
                        ": " + r.message() + "\n";
            }
        }
        for (size_t done = 0; done < text.size();) {
            ssize_t n = write(out, text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        _exit(failed ? 1 : 0);
    }

    static void serve(int in, int out)
    {
        body_fn fn;
        while (read(in, &fn, sizeof(fn)) == (ssize_t)sizeof(fn)) {
            pid_t child = fork();
            if (child == 0) {
                close(in);
                run_one(fn, out);
            }
            int status = -1;
            if (child < 0 || waitpid(child, &status, 0) != child)
                status = -1;
            const char end = 0;
            if (write(out, &end, 1) != 1 || write(out, &status, sizeof(status)) != (ssize_t)sizeof(status))
                break;
        }
        _exit(0);
    }

    void start()
    {
        int req[2], ans[2];
        if (pipe(req) != 0 || pipe(ans) != 0)
            return;
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            close(req[1]);
            close(ans[0]);
            serve(req[0], ans[1]);
        }
        close(req[0]);
        close(ans[1]);
        if (pid < 0) {
            close(req[1]);
            close(ans[0]);
            return;
        }
        requests = req[1];
        answers = ans[0];
    }

    void stop()
    {
        if (pid <= 0)
            return;
        close(requests);
        close(answers);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

inline untouched &untouched_process()
{
    static untouched u;
    return u;
}

// Forked once every static constructor has run and before the first case.
struct untouched_env : ::testing::Environment {
    void SetUp() override { untouched_process().start(); }
    void TearDown() override { untouched_process().stop(); }
};
inline ::testing::Environment *const untouched_registered = ::testing::AddGlobalTestEnvironment(new untouched_env);

// The body captures nothing: it runs in a process that never saw this
// case's frame.
inline void fresh(body_fn fn)
{
    untouched &u = untouched_process();
    ASSERT_GT(u.pid, 0) << "no untouched process to run the case in";
    ASSERT_EQ(write(u.requests, &fn, sizeof(fn)), (ssize_t)sizeof(fn));
    std::string text;
    char c;
    while (read(u.answers, &c, 1) == 1 && c != 0)
        text += c;
    int status = -1;
    ASSERT_EQ(read(u.answers, &status, sizeof(status)), (ssize_t)sizeof(status)) << text;
    const bool child_passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(child_passed) << "wait status " << status << "\n" << text;
}

inline int count(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}
} // namespace randtest
