// Task records on the host: the thread limit from the memory size, the
// "threads-max" handler and the "coredump_filter=" option.
#include <cerrno>
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include <morvu/sched.h>
#include <morvu/init.h>
#include <morvu/sysctl.h>
#include <morvu/string.h>

// These declarations are written out by hand and have to follow the definitions whenever a
// parameter or type changes.
void threads_limit_set(u64 ram_pages);
int threads_max_sysctl_handler(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern unsigned long default_dump_filter;

namespace {

TEST(TaskRecords, thread_limit_is_one_task_per_64_kb_within_bounds)
{
    struct limit_case {
        u64 pages;
        int threads;
    };
    // 256 MB is 65536 pages of 4 KB, and at 64 KB a task that gives 4096. 1 MB would give 16 and
    // is raised to 20. 2^52 pages are 2^64 bytes, which wraps to 0 in a u64, so the ceiling has to
    // be chosen before the multiplication.
    const limit_case cases[] = {
        {(1u << 20) / 4096, 20},       // 1 MB: the floor
        {(128u << 20) / 4096, 2048},
        {(256u << 20) / 4096, 4096},
        {1ULL << 40, 0x3fffffff},      // the ceiling
        {1ULL << 52, 0x3fffffff},      // too large to multiply
        {0, 20},
    };
    // The limit is a global shared with other tests. Only EXPECT checks follow, because a failed
    // ASSERT would return before the restore.
    int saved = max_threads;
    for (const limit_case &c : cases) {
        threads_limit_set(c.pages);
        EXPECT_EQ(max_threads, c.threads) << c.pages;
    }
    max_threads = saved;
}

TEST(TaskRecords, threads_max_accepts_only_the_valid_range)
{
    int saved = max_threads;
    max_threads = 4096;
    // No pointer in this entry leads to max_threads, so the handler has to reach the variable by
    // itself.
    sysctl_entry table = {"threads-max", nullptr, sizeof(int), 0644, nullptr, nullptr, nullptr, nullptr, nullptr};
    struct write_case {
        const char *text;
        int result, after;
    };
    // Each write starts from what the one before left, so the refused texts have to come first,
    // while 4096 still stands. 1073741823 is 0x3fffffff, the largest value accepted.
    const write_case cases[] = {
        {"0", -EINVAL, 4096}, {"1073741824", -EINVAL, 4096}, {"x", -EINVAL, 4096},
        {"1", 0, 1},          {"1073741823", 0, 0x3fffffff},  {"5000", 0, 5000},
    };
    for (const write_case &c : cases) {
        char buf[32];
        strcpy(buf, c.text);
        size_t len = strlen(buf);
        loff_t pos = 0;
        EXPECT_EQ(threads_max_sysctl_handler(&table, 1, buf, &len, &pos), c.result) << c.text;
        EXPECT_EQ(max_threads, c.after) << c.text;
    }
    max_threads = saved;
}

TEST(TaskRecords, coredump_filter_shifts_into_the_filter_bits)
{
    int (*handler)(char *) = nullptr;
    // The handler is looked up by its option text among the registered boot records, so this also
    // checks that the option is registered.
    for (const boot_option_record *p = boot_options.start; p < boot_options.end; p++)
        if (!strcmp(p->option, "coredump_filter="))
            handler = p->handler;
    ASSERT_NE(handler, nullptr);
    unsigned long saved = default_dump_filter;
    EXPECT_EQ(saved, 0x8cu);
    struct filter_case {
        const char *text;
        unsigned long word;
    };
    // The number is shifted left by two and cut to nine bits: 0x23 gives 0x8c, the default, and
    // 0xffffffff gives the same 0x7fc as 0x1ff. Text that is no number clears the filter, and the
    // handler still returns 1.
    const filter_case cases[] = {{"0x23", 0x8c}, {"0x1ff", 0x7fc}, {"0xffffffff", 0x7fc}, {"7", 0x1c}, {"junk", 0}};
    for (const filter_case &c : cases) {
        char buf[16];
        strcpy(buf, c.text);
        EXPECT_EQ(handler(buf), 1);
        EXPECT_EQ(default_dump_filter, c.word) << c.text;
    }
    default_dump_filter = saved;
}

} // namespace
