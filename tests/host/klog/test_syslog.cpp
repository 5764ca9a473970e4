// The syslog actions over the log ring: partial and whole reads, clearing,
// the unread size, the console-level actions and the permission rule; and
// the log dumpers' windows over the ring.
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/syslog.h>
#include <morvu/kmsg_dump.h>
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/string.h>
#include <morvu/init.h>

// Exercises the syslog actions, the log dumpers and the devkmsg boot option against the one log
// ring that printk fills. The Syslog fixture moves the reader and clear positions to the ring's
// end before each test, so a test sees just the records it prints itself. read() turns an action's
// bytes or its error into a string, and record_dump() gathers a dumper's lines in a global. The
// modes and levels under test are globals too: the fixture restores some, and tests put others
// back by hand.
extern bool seam_capable;

namespace {

constexpr int einval = 22, eperm = 1;

class Syslog : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_time = printk_time;
        printk_time = false;
        saved_levels[0] = console_loglevel;
        saved_levels[1] = minimum_console_loglevel;
        // Reader and clear position past everything other tests printed.
        u64 next = log_ring_next_seq(log_ring_current);
        syslog_next_seq = log_clear_seq = next;
        // Goes with the reader position: a leftover offset would make the first read start inside
        // a record.
        syslog_partial_len = 0;
        dmesg_restrict = 1;
        seam_capable = true;
    }
    void TearDown() override
    {
        printk_time = saved_time;
        console_loglevel = saved_levels[0];
        minimum_console_loglevel = saved_levels[1];
        dmesg_restrict = 1;
        seam_capable = true;
    }
    static std::string read(int action, int len)
    {
        std::string buf((size_t)len, '\0');
        int n = syslog_action_do(action, buf.data(), len, SYSLOG_FROM_READER);
        // A negative result becomes text such as "error -1", so one string comparison covers data
        // and failures.
        return n < 0 ? "error " + std::to_string(n) : buf.substr(0, (size_t)n);
    }
    bool saved_time;
    int saved_levels[2];
};

TEST_F(Syslog, a_short_read_returns_the_start_of_a_record_and_the_next_the_rest)
{
    printk(KERN_INFO "first record\n");
    printk(KERN_ERR "second\n");
    // Prefixes and newlines count: 16 + 10 = 26 bytes.
    EXPECT_EQ(syslog_action_do(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER),
              (int)(strlen("<6>first record\n") + strlen("<3>second\n")));
    EXPECT_EQ(syslog_action_do(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 2) << "records for /proc/kmsg";
    EXPECT_EQ(read(SYSLOG_ACTION_READ, 5), "<6>fi");
    // Five of the 16 bytes are gone, which leaves 11 + 10 = 21.
    EXPECT_EQ(syslog_action_do(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER),
              (int)(strlen("rst record\n") + strlen("<3>second\n")));
    EXPECT_EQ(read(SYSLOG_ACTION_READ, 100), "rst record\n<3>second\n") << "the rest of the record comes first";
    EXPECT_EQ(syslog_action_do(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 0);
}

TEST_F(Syslog, read_all_keeps_the_newest_records_that_fit_and_clear_moves_on)
{
    printk(KERN_INFO "one\n");
    printk(KERN_INFO "two\n");
    printk(KERN_INFO "three\n");
    EXPECT_EQ(read(SYSLOG_ACTION_READ_ALL, 1000), "<6>one\n<6>two\n<6>three\n");
    // The last two records take 7 + 9 = 16 bytes; the first would make it 23, so it is dropped
    // whole rather than cut.
    EXPECT_EQ(read(SYSLOG_ACTION_READ_ALL, 20), "<6>two\n<6>three\n");
    EXPECT_EQ(read(SYSLOG_ACTION_READ_CLEAR, 1000), "<6>one\n<6>two\n<6>three\n");
    EXPECT_EQ(read(SYSLOG_ACTION_READ_ALL, 1000), "");
    printk(KERN_INFO "four\n");
    EXPECT_EQ(syslog_action_do(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(read(SYSLOG_ACTION_READ_ALL, 1000), "");
    EXPECT_EQ(read(SYSLOG_ACTION_READ, 1000), "<6>one\n<6>two\n<6>three\n<6>four\n") << "clearing leaves the reader";
}

TEST_F(Syslog, argument_errors)
{
    struct arg_case {
        int action, len;
        bool null_buf;
        int result;
    };
    // For the console level the number travels in len, so 0 and 9 are bad levels, not bad sizes;
    // 11 and -1 name no action. A read of length 0 is no error and returns 0.
    const arg_case cases[] = {
        {SYSLOG_ACTION_READ, 10, true, -einval},      {SYSLOG_ACTION_READ, -1, false, -einval},
        {SYSLOG_ACTION_READ, 0, false, 0},            {SYSLOG_ACTION_READ_ALL, -1, false, -einval},
        {SYSLOG_ACTION_CONSOLE_LEVEL, 0, true, -einval}, {SYSLOG_ACTION_CONSOLE_LEVEL, 9, true, -einval},
        {11, 0, true, -einval},                       {-1, 0, true, -einval},
    };
    char buf[16];
    for (const arg_case &c : cases)
        EXPECT_EQ(syslog_action_do(c.action, c.null_buf ? nullptr : buf, c.len, SYSLOG_FROM_READER), c.result)
            << c.action << " " << c.len;
    EXPECT_EQ(syslog_action_do(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), (int)log_buf_len_get());
}

TEST_F(Syslog, console_level_actions)
{
    minimum_console_loglevel = 1;
    console_loglevel = 7;
    ASSERT_EQ(syslog_action_do(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, 1);
    minimum_console_loglevel = 3;
    ASSERT_EQ(syslog_action_do(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 2, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, 3) << "never below the minimum";
    console_loglevel = 6;
    ASSERT_EQ(syslog_action_do(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
    // The change to 5 shows that a second console-off lowers the level but keeps the 6 saved by
    // the first; saving again would make the later console-on restore 5.
    console_loglevel = 5;
    ASSERT_EQ(syslog_action_do(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, 3);
    ASSERT_EQ(syslog_action_do(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, 6) << "the level the first console-off saved";
    console_loglevel = 4;
    ASSERT_EQ(syslog_action_do(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, 4) << "nothing saved any more";
}

TEST_F(Syslog, unprivileged_callers_may_only_read_all_without_dmesg_restrict)
{
    printk(KERN_INFO "x\n");
    // dmesg_restrict is still 1 from SetUp, so without the capability even reading all is refused.
    seam_capable = false;
    EXPECT_EQ(read(SYSLOG_ACTION_READ_ALL, 100), "error -1");
    EXPECT_EQ(syslog_action_do(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), -eperm);
    dmesg_restrict = 0;
    EXPECT_EQ(read(SYSLOG_ACTION_READ_ALL, 100), "<6>x\n");
    EXPECT_GT(syslog_action_do(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(read(SYSLOG_ACTION_READ, 100), "error -1");
    EXPECT_EQ(syslog_action_do(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), -eperm);
    // /proc/kmsg was checked at open: only its open action is checked.
    EXPECT_EQ(syslog_action_do(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC), -eperm);
    EXPECT_EQ(syslog_action_do(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 1);
}

std::string dumped;
void record_dump(kmsg_dumper_rec *d, kmsg_dump_reason reason)
{
    dumped = std::string(kmsg_dump_reason_str(reason)) + ":";
    char line[128];
    size_t len;
    // Each call moves the dumper on to its next line until none is left; false leaves out the
    // level prefix such as "<6>".
    while (kmsg_dump_get_line(d, false, line, sizeof(line), &len))
        dumped += std::string(line, len);
}

TEST_F(Syslog, dumpers_get_the_log_from_the_last_clear_for_their_reasons)
{
    kmsg_dumper_rec d{};
    EXPECT_EQ(kmsg_dump_register(&d), -einval) << "no callback";
    d.dump = record_dump;
    ASSERT_EQ(kmsg_dump_register(&d), 0);
    EXPECT_EQ(kmsg_dump_register(&d), -16);
    printk(KERN_INFO "a\n");
    printk(KERN_INFO "b\n");
    dumped.clear();
    kmsg_dumpers_run(KMSG_DUMP_PANIC);
    EXPECT_EQ(dumped, "Panic:a\nb\n");
    // The callback assigns this string whenever it runs, so an empty one after the next run proves
    // it was not called.
    dumped.clear();
    kmsg_dumpers_run(KMSG_DUMP_SHUTDOWN);
    EXPECT_EQ(dumped, "") << "beyond the default maximum reason (oops)";
    // Lifts the reason limit for a dumper that sets none; put back by hand, as the fixture does
    // not restore it.
    always_kmsg_dump = true;
    kmsg_dumpers_run(KMSG_DUMP_SHUTDOWN);
    always_kmsg_dump = false;
    // The same lines come again: a new run starts at the clear position, not where the panic dump
    // ended.
    EXPECT_EQ(dumped, "Shutdown:a\nb\n");
    EXPECT_FALSE(d.active);
    char line[16];
    // The 99 shows that the refused call still sets the length to 0.
    size_t len = 99;
    EXPECT_FALSE(kmsg_dump_get_line(&d, false, line, sizeof(line), &len)) << "only while dumping";
    EXPECT_EQ(len, 0u);
    // d lives on this stack frame and must leave the dumper list before the test returns.
    EXPECT_EQ(kmsg_dump_unregister(&d), 0);
    EXPECT_EQ(kmsg_dump_unregister(&d), -einval);
    EXPECT_STREQ(kmsg_dump_reason_str((kmsg_dump_reason)9), "Unknown");
}

TEST_F(Syslog, dump_buffers_come_newest_block_first)
{
    kmsg_dumper_rec d{};
    d.dump = record_dump;
    for (const char *t : {"r1\n", "r2\n", "r3\n"})
        printk(KERN_INFO "%s", t);
    // This dumper is not registered; marking it active by hand lets the calls be made outside a
    // dump, and the rewind then sets the window over the three records.
    d.active = true;
    kmsg_dump_rewind(&d);
    // One record with its prefix takes 6 bytes and two take 12, so 8 bytes hold one record for
    // each call.
    char buf[8];
    size_t len;
    ASSERT_TRUE(kmsg_dump_get_buffer(&d, true, buf, sizeof(buf), &len));
    EXPECT_EQ(std::string(buf, len), "<6>r3\n");
    ASSERT_TRUE(kmsg_dump_get_buffer(&d, true, buf, sizeof(buf), &len));
    EXPECT_EQ(std::string(buf, len), "<6>r2\n");
    ASSERT_TRUE(kmsg_dump_get_buffer(&d, true, buf, sizeof(buf), &len));
    EXPECT_EQ(std::string(buf, len), "<6>r1\n");
    EXPECT_FALSE(kmsg_dump_get_buffer(&d, true, buf, sizeof(buf), &len));
}

TEST_F(Syslog, the_devkmsg_option_sets_and_locks_the_mode)
{
    int (*handler)(char *) = nullptr;
    // The handler is reached through the boot option table; if it stays null, the option is not
    // registered.
    for (const boot_option_record *p = boot_options.start; p < boot_options.end; p++)
        if (!strcmp(p->option, "printk.devkmsg="))
            handler = p->handler;
    ASSERT_NE(handler, nullptr);
    struct mode_case {
        const char *value;
        unsigned int mode;
        const char *text;
    };
    const mode_case cases[] = {
        {"on", KMSG_DEV_ON | KMSG_DEV_LOCKED, "on"},
        {"off", KMSG_DEV_OFF | KMSG_DEV_LOCKED, "off"},
        {"ratelimit", KMSG_DEV_RATELIMIT | KMSG_DEV_LOCKED, "ratelimit"},
    };
    for (const mode_case &c : cases) {
        kmsg_dev_mode = 0;
        strcpy(devkmsg_log_str, "ratelimit");
        char buf[16];
        strcpy(buf, c.value);
        EXPECT_EQ(handler(buf), 1);
        EXPECT_EQ(kmsg_dev_mode, c.mode) << c.value;
        EXPECT_STREQ(devkmsg_log_str, c.text);
    }
    kmsg_dev_mode = KMSG_DEV_ON;
    seam_log_clear();
    char bad[] = "sometimes";
    EXPECT_EQ(handler(bad), 1);
    EXPECT_EQ(kmsg_dev_mode, KMSG_DEV_ON) << "a bad word changes nothing";
    EXPECT_NE(std::string(seam_log()).find("printk: printk.devkmsg: bad option string 'sometimes'"), std::string::npos);
    // Matching goes by prefix: "offline" begins with "off", so the result is 3, not 7.
    EXPECT_EQ(kmsg_dev_mode_parse("offline"), 3) << "the length of the word matched";
    // The fixture does not cover these two, so later tests rely on this reset.
    kmsg_dev_mode = 0;
    strcpy(devkmsg_log_str, "ratelimit");
}

} // namespace
