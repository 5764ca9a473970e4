// A process forked once every static constructor has run and before the
// first case, for cases that need kernel state no earlier case touched and
// that the kernel cannot reset (a generator's pool, a table filled once).
// Each such case runs in a child of it.
#pragma once
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>


// The untouched process: it reads a body to run, forks a child that runs
// it, and answers with the child's failure text, a zero byte and its wait
// status.
struct untouched {
    struct request {
        void (*prepare)();
        void (*body)();
    };
    int requests = -1, answers = -1;
    pid_t pid = -1;

    static void run_one(const request &req, int out)
    {
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            if (req.prepare)
                req.prepare();
            req.body();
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
        request req;
        while (read(in, &req, sizeof(req)) == (ssize_t)sizeof(req)) {
            pid_t child = fork();
            if (child == 0) {
                close(in);
                run_one(req, out);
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

// Runs prepare (when given) and then body, whose gtest checks decide the
// case, in a child of the untouched process. Neither captures anything.
inline void in_untouched_child(void (*prepare)(), void (*body)())
{
    untouched &u = untouched_process();
    ASSERT_GT(u.pid, 0) << "no untouched process to run the case in";
    const untouched::request req = {prepare, body};
    ASSERT_EQ(write(u.requests, &req, sizeof(req)), (ssize_t)sizeof(req));
    std::string text;
    char c;
    while (read(u.answers, &c, 1) == 1 && c != 0)
        text += c;
    int status = -1;
    ASSERT_EQ(read(u.answers, &status, sizeof(status)), (ssize_t)sizeof(status)) << text;
    const bool child_passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(child_passed) << "wait status " << status << "\n" << text;
}
