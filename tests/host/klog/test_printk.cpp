// printk: levels and markers, continuation, truncation, and the plain and
// extended text forms of records.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_time.h"
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/string.h>
#include <morvu/jiffies.h>

// Sends messages through printk() and its variants and compares the stored records, or the text
// formatted from them, with exact values. The fixture notes the next sequence number at the start,
// and nth() reads records relative to it, so whatever is already in the ring does not matter. A
// record becomes readable only when it is closed, by a newline or by a later message, and several
// cases print one more line for that purpose. Cases that replace the ring itself run in a child
// process, since the switch cannot be undone.
extern u64 seam_sched_clock_ns;

namespace {

// Holds a copy of the text, so it stays valid after the reading buffer is gone and the ring has
// moved on.
struct record {
    log_record_info info;
    std::string text;
};

// The records stored since the fixture started.
class printk_test : public ::testing::Test {
protected:
    u64 start;
    void SetUp() override
    {
        pr_cont("\n"); // closes a record an earlier test left open
        start = log_ring_next_seq(log_ring_current);
        seam_sched_clock_ns = 0;
    }
    bool nth(u64 n, record *out)
    {
        char buf[LOG_LINE_MAX];
        log_record_buf r;
        log_record_buf_init(&r, &out->info, buf, sizeof(buf));
        // The sequence number is compared as well as the result, so that a read which delivers
        // some other record does not count as the one asked for.
        if (!log_ring_read_valid(log_ring_current, start + n, &r) || out->info.seq != start + n)
            return false;
        out->text.assign(buf, out->info.text_len);
        return true;
    }
};

// The formatter rewrites the buffer in place, so it is given copies of both text and info, and one
// record can be formatted several times. A smaller size pretends that the buffer is shorter.
std::string plain(const record &rec, bool syslog, bool time, size_t size = LOG_LINE_MAX)
{
    char buf[LOG_LINE_MAX];
    memcpy(buf, rec.text.data(), rec.text.size());
    log_record_info info = rec.info;
    log_record_buf r;
    log_record_buf_init(&r, &info, buf, size);
    size_t n = log_format_text(&r, syslog, time);
    // The result leaves out the terminator, which must nevertheless be there.
    EXPECT_EQ(strlen(buf), n);
    return std::string(buf, n);
}

} // namespace

TEST_F(printk_test, level_markers_set_level_and_are_stripped)
{
    // In the second row both markers are removed but only the first sets the level. In the fourth,
    // "\001x" is no level marker and stays in the text.
    struct {
        const char *msg;
        int level;
        const char *text;
        u8 flags;
    } cases[] = {
        {KERN_ERR "abc\n", 3, "abc", LOG_NEWLINE},
        {KERN_WARNING KERN_INFO "first wins\n", 4, "first wins", LOG_NEWLINE},
        {"no marker\n", 4, "no marker", LOG_NEWLINE}, // the default level
        {KERN_DEBUG "\001x stays\n", 7, "\001x stays", LOG_NEWLINE},
    };
    // The marker arrives through "%s", so it has to be recognised in the formatted text and not in
    // the format string.
    for (auto &c : cases)
        printk("%s", c.msg);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        record rec;
        ASSERT_TRUE(nth(i, &rec)) << i;
        EXPECT_EQ(rec.info.level, cases[i].level) << i;
        EXPECT_EQ(rec.text, cases[i].text) << i;
        EXPECT_EQ(rec.info.flags, cases[i].flags) << i;
        EXPECT_EQ(rec.info.facility, 0) << i;
    }
}

TEST_F(printk_test, default_level_follows_the_console_setting)
{
    int saved = default_message_loglevel;
    // 6 differs from the usual default of 4, so the check cannot pass by accident.
    default_message_loglevel = 6;
    printk("plain\n");
    default_message_loglevel = saved;
    record rec;
    ASSERT_TRUE(nth(0, &rec));
    EXPECT_EQ(rec.info.level, 6);
}

TEST_F(printk_test, continuation_appends_to_open_record_of_same_caller)
{
    printk(KERN_INFO "abc");
    record rec;
    EXPECT_FALSE(nth(0, &rec)); // still open
    pr_cont("def");
    pr_cont("ghi\n");
    ASSERT_TRUE(nth(0, &rec));
    EXPECT_EQ(rec.text, "abcdefghi");
    EXPECT_EQ(rec.info.level, 6);
    // Three calls, one record: it keeps the first call's level and is marked complete by the last
    // one's newline.
    EXPECT_EQ(rec.info.flags, LOG_NEWLINE);
    // After a complete line a fragment starts a record of its own.
    pr_cont("late\n");
    ASSERT_TRUE(nth(1, &rec));
    EXPECT_EQ(rec.text, "late");
    // LOG_CONT marks a fragment that found nothing to join. It has no level of its own either and
    // gets the default, 4.
    EXPECT_EQ(rec.info.flags, LOG_NEWLINE | LOG_CONT);
    EXPECT_EQ(rec.info.level, 4);
}

TEST_F(printk_test, longest_message_is_kept_whole_and_longer_ones_are_cut)
{
    std::string s(991, 'x');
    printk("%s\n", s.c_str());
    // Two characters more than the line above. Both y's and the newline are lost, so the stored
    // text equals s and the newline flag is missing.
    printk("%s\n", (s + "yy").c_str());
    printk("end\n"); // the cut record stays open until the next one
    record rec;
    ASSERT_TRUE(nth(0, &rec));
    EXPECT_EQ(rec.text.size(), 991u);
    EXPECT_EQ(rec.info.flags, LOG_NEWLINE);
    ASSERT_TRUE(nth(1, &rec));
    EXPECT_EQ(rec.text, s); // cut by the formatter, so no newline either
    EXPECT_EQ(rec.info.flags, 0);
}

TEST_F(printk_test, stored_device_information_marks_the_record_complete)
{
    log_dev_info dev = {};
    strcpy(dev.subsystem, "net");
    strcpy(dev.device, "n2");
    // vprintk_emit() takes a va_list, which only a variadic function can make, hence the wrapper.
    auto emit = [&](const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        int n = vprintk_emit(3, 5, &dev, fmt, ap);
        va_end(ap);
        return n;
    };
    // Six bytes: the marker's two and "kept". For facility 3 the marker is ordinary text, and the
    // level stays the 5 passed in.
    EXPECT_EQ(emit("\001" "6kept"), 6);
    record rec;
    ASSERT_TRUE(nth(0, &rec));
    EXPECT_EQ(rec.text, "\001" "6kept"); // markers are only read for facility 0
    EXPECT_EQ(rec.info.facility, 3);
    EXPECT_EQ(rec.info.level, 5);
    // The text has no newline, yet the record counts as complete, so no later fragment can be
    // appended to it.
    EXPECT_EQ(rec.info.flags, LOG_NEWLINE);
    EXPECT_STREQ(rec.info.dev_info.device, "n2");
}

TEST_F(printk_test, suppressed_log_stores_nothing)
{
    printk_suppressed = true;
    EXPECT_EQ(printk("gone\n"), 0);
    printk_suppressed = false;
    // The sequence number has not moved, so the message was not even stored as an empty record.
    EXPECT_EQ(log_ring_next_seq(log_ring_current), start);
}

TEST_F(printk_test, plain_form_prefixes_every_line)
{
    // 12345678901 ns is 12.345678901 s; the digits below a microsecond are cut off, not rounded.
    seam_sched_clock_ns = 12345678901ULL;
    printk(KERN_NOTICE "a\nb\n");
    record rec;
    ASSERT_TRUE(nth(0, &rec));
    EXPECT_EQ(plain(rec, false, true), "[   12.345678] a\n[   12.345678] b\n");
    EXPECT_EQ(plain(rec, true, true), "<5>[   12.345678] a\n<5>[   12.345678] b\n");
    EXPECT_EQ(plain(rec, true, false), "<5>a\n<5>b\n");
    EXPECT_EQ(plain(rec, false, false), "a\nb\n");
    // The stamp "[   12.345678] " is 15 characters and appears once per line; "a\nb" adds 3 and
    // the closing newline 1. The sum, 34, is the length of the first text above, without a
    // terminator.
    EXPECT_EQ(log_plain_size(&rec.info, 2, false, true), 15u * 2 + 3 + 1);
    char prefix[LOG_PREFIX_MAX];
    rec.info.facility = 3;
    EXPECT_EQ(log_format_prefix(&rec.info, true, false, prefix), 4u);
    // 3 * 8 + 5 = 29: the facility is part of the number, which for facility 0 is just the level.
    EXPECT_STREQ(prefix, "<29>");
}

TEST_F(printk_test, plain_form_cuts_what_does_not_fit)
{
    // Built by hand and never stored, so the text, its length and the level are all that the
    // formatter has to go by.
    record rec = {};
    rec.text = "hello\nworld";
    rec.info.text_len = rec.text.size();
    rec.info.level = 4;
    // Too small for the rest: the current line is cut, later ones dropped.
    EXPECT_EQ(plain(rec, true, false, 12), "<4>hello\n");
    // 9 + 3 for the prefix leaves 4 of 16: two characters, the newline and the terminator.
    EXPECT_EQ(plain(rec, true, false, 16), "<4>hello\n<4>wo\n");
    // Of 8 bytes the prefix takes 3 and newline and terminator 2, which leaves three characters of
    // "hello".
    EXPECT_EQ(plain(rec, true, false, 8), "<4>hel\n");
    // Not even the prefix and a newline fit.
    EXPECT_EQ(plain(rec, true, false, 4), "");
}

TEST_F(printk_test, extended_form_escapes_and_lists_device_keys)
{
    log_record_info info = {};
    info.seq = 42;
    info.ts_nsec = 1234567;
    info.facility = 1;
    info.level = 6;
    info.flags = LOG_CONT;
    char buf[LOG_EXT_MAX];
    size_t n = log_format_ext_header(buf, sizeof(buf), &info);
    // 1 * 8 + 6 = 14, then the sequence number, then 1234567 ns as 1234 whole microseconds, then
    // "c" for the continuation flag.
    EXPECT_EQ(std::string(buf, n), "14,42,1234,c;");
    log_dev_info dev = {};
    strcpy(dev.subsystem, "pci");
    const char text[] = "a\\b\tc\x7f";
    // sizeof counts the literal's terminator, so 1 is taken off; otherwise a zero byte would be
    // formatted too.
    n = log_format_ext_body(buf, sizeof(buf), text, sizeof(text) - 1, &dev);
    // The backslash is escaped as well, so a reader can tell an escape from text that merely looks
    // like one. The device line starts with a blank to set it apart from the message.
    EXPECT_EQ(std::string(buf, n), "a\\x5cb\\x09c\\x7f\n SUBSYSTEM=pci\n");
    n = log_format_ext_body(buf, 3, text, sizeof(text) - 1, nullptr);
    EXPECT_EQ(n, 3u); // stops at the buffer's end
}

TEST_F(printk_test, seam_log_shows_the_text_printed)
{
    seam_log_clear();
    pr_err("one %d\n", 1);
    pr_info("two\n");
    EXPECT_STREQ(seam_log(), "one 1\ntwo\n");
    // There is no newline here, yet the log shows the line as finished. Reading it a second time
    // must not add another newline.
    pr_info("open");
    EXPECT_STREQ(seam_log(), "one 1\ntwo\nopen\n");
    EXPECT_STREQ(seam_log(), "one 1\ntwo\nopen\n");
}

TEST_F(printk_test, safe_context_defers_messages_until_flushed)
{
    printk_safe_context_enter();
    // The result counts the markers: 2 + 8 for the first line with its newline and 2 + 3 for "two"
    // make 15.
    EXPECT_EQ(printk(KERN_ERR "inner %d\n" KERN_INFO "two", 1), 15);
    printk_safe_context_exit();
    record rec;
    EXPECT_FALSE(nth(0, &rec)); // nothing stored yet
    // The flush comes after leaving the context, because inside it messages are put aside and not
    // stored.
    printk_safe_flush();
    // A level marker inside the text starts a line of its own; a partial
    // last line is closed by a continuation newline.
    ASSERT_TRUE(nth(0, &rec));
    EXPECT_EQ(rec.text, "inner 1");
    EXPECT_EQ(rec.info.level, 3);
    ASSERT_TRUE(nth(1, &rec));
    EXPECT_EQ(rec.text, "two");
    EXPECT_EQ(rec.info.level, 6);
    // "two" had no newline of its own; the flag comes from the one added by the flush.
    EXPECT_EQ(rec.info.flags, LOG_NEWLINE);
    printk_safe_flush();
    EXPECT_FALSE(nth(2, &rec)); // the buffer was emptied
}

TEST_F(printk_test, full_safe_buffer_counts_lost_messages)
{
    std::string chunk(900, 'q');
    printk_safe_context_enter();
    int stored = 0;
    // A message that does not fit returns 0 or less, so stored counts those kept without the case
    // knowing the buffer's size.
    for (int i = 0; i < 12; i++)
        stored += printk("%s\n", chunk.c_str()) > 0;
    printk_safe_context_exit();
    // Makes sure the buffer did overflow; otherwise the count checked below would mean nothing.
    EXPECT_LT(stored, 12);
    seam_log_clear();
    printk_safe_flush();
    std::string log = seam_log();
    EXPECT_NE(log.find("Lost " + std::to_string(12 - stored) + " message(s)!\n"), std::string::npos)
        << log.substr(log.size() > 80 ? log.size() - 80 : 0);
}

TEST(printk_ratelimit, timed_limit_passes_once_per_interval)
{
    seam_jiffies_set(1000);
    unsigned long word = 0;
    EXPECT_TRUE(printk_timed_ratelimit(&word, 100)); // a zero word always passes
    EXPECT_EQ(word, 1000ul);
    seam_jiffies_advance(10); // 100 ms is 10 ticks: not more than the interval
    EXPECT_FALSE(printk_timed_ratelimit(&word, 100));
    EXPECT_EQ(word, 1000ul);
    // Now 11 ticks have gone by since the last pass, which is more than 10.
    seam_jiffies_advance(1);
    EXPECT_TRUE(printk_timed_ratelimit(&word, 100));
    // The word moves only when a call passes; a refused call leaves it, so repeated tries do not
    // put off the next pass.
    EXPECT_EQ(word, 1011ul);
    // 15 ms rounds up to 2 ticks.
    seam_jiffies_advance(2);
    // Two ticks are not more than the rounded interval of two, so the call is refused.
    EXPECT_FALSE(printk_timed_ratelimit(&word, 15));
}

TEST(printk_ratelimit, shared_limit_lets_ten_through_per_five_seconds)
{
    seam_jiffies_set(50000);
    int passed = 0;
    for (int i = 0; i < 15; i++)
        passed += __printk_ratelimit("tester") != 0;
    EXPECT_EQ(passed, 10);
    // One tick past the interval, so that the next call opens a new window.
    seam_jiffies_advance(5 * HZ + 1);
    seam_log_clear();
    EXPECT_TRUE(__printk_ratelimit("tester"));
    // Of the 15 calls 10 passed; the remaining 5 are reported by the first call of the new window.
    EXPECT_NE(std::string(seam_log()).find("tester: 5 callbacks suppressed"), std::string::npos)
        << seam_log();
}

#include "support/pa_fixture.h"
#include "support/in_child.h"

namespace {
// Early memory of mb megabytes for the final ring.
void early_memory(unsigned mb)
{
    size_t size = (size_t)mb << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Physical address 0 now maps to the start of the buffer, so early allocations land in memory
    // this process owns.
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_reset();
    // With 0 megabytes no region is added, and any early allocation must fail.
    if (mb)
        memblock_add(0, (phys_addr_t)size);
}

int option(const char *text)
{
    char buf[32];
    // The handler takes a writable string, hence the copy; text may be at most 31 characters long.
    strcpy(buf, text);
    return log_buf_len_setup(buf);
}
} // namespace

TEST(log_buf_lenDeathTest, size_is_rounded_up_and_must_exceed_the_static_ring)
{
    // The function returns null when all went well, or the statement that did not hold.
    in_child([]() -> const char * {
        if (log_buf_len_setup(nullptr) != -EINVAL)
            return "a missing value is malformed";
        // 100k is 102400 bytes, and the next power of two is 131072, the size of the static ring.
        // Nothing is pending, because only a larger ring is worth a switch.
        if (option("100k") != 0 || log_buf_len_pending() != 0)
            return "100k rounds to 131072, no larger than the static ring";
        if (option("0") != 0 || option("zz") != 0 || log_buf_len_pending() != 0)
            return "a size of 0 is ignored";
        // 600k is 614400 bytes, and the next power of two is 1048576.
        if (option("600k") != 0 || log_buf_len_pending() != 1u << 20)
            return "600k rounds up to 1M";
        seam_log_clear();
        if (option("3G") != 0 || log_buf_len_pending() != 1u << 31)
            return "above 2G is cut to 2G";
        if (std::string(seam_log()).find("printk: log_buf over 2G is not supported.\n") == std::string::npos)
            return "the cut is reported";
        return nullptr;
    });
}

TEST(log_buf_lenDeathTest, final_ring_takes_the_records_of_the_static_one)
{
    in_child([]() -> const char * {
        // The memory has to exist before log_buf_setup() asks for it; the option itself only notes
        // the size.
        early_memory(16);
        printk(KERN_INFO "before the final ring\n");
        // The message was the last one stored, so its sequence number is before - 1.
        u64 before = log_ring_next_seq(log_ring_current);
        log_ring *static_ring = log_ring_current;
        if (option("1M") != 0)
            return "option";
        seam_log_clear();
        log_buf_setup();
        if (log_ring_current == static_ring || log_buf_len_get() != 1u << 20)
            return "the 1M ring is current";
        // One descriptor for each 32 bytes of text: 2^20 / 2^5 = 2^15.
        if (log_ring_current->desc_ring.count_bits != 15 || log_ring_current->text_ring.size_bits != 20)
            return "32768 descriptors over 1048576 bytes";
        // Every record, in order and with its level, survived the copy.
        char text[LOG_LINE_MAX];
        log_record_info info;
        log_record_buf r;
        log_record_buf_init(&r, &info, text, sizeof(text));
        // The record is looked up by its old number, so the copy must keep the sequence numbers
        // and not start again from 0.
        if (!log_ring_read_valid(log_ring_current, before - 1, &r) || info.seq != before - 1 ||
            info.level != 6 || std::string(text, info.text_len) != "before the final ring")
            return "the last record before the switch is in the new ring";
        std::string log = seam_log();
        if (log.find("printk: log_buf_len: 1048576 bytes\n") == std::string::npos ||
            log.find("printk: early log buf free: ") == std::string::npos)
            return "the size and the free space of the static ring are reported";
        if (log.find("dropped") != std::string::npos)
            return "nothing was dropped";
        log_buf_setup(); // only once
        if (log_buf_len_get() != 1u << 20)
            return "a second call changes nothing";
        return nullptr;
    });
}

TEST(log_buf_lenDeathTest, missing_early_memory_keeps_the_static_ring)
{
    in_child([]() -> const char * {
        early_memory(0);
        log_ring *static_ring = log_ring_current;
        // 4M is 4194304 bytes, the number in the message expected below.
        if (option("4M") != 0)
            return "option";
        seam_log_clear();
        log_buf_setup();
        // The length reported must still be that of the static ring, 2^17 bytes, and not the size
        // that was asked for.
        if (log_ring_current != static_ring || log_buf_len_get() != 1u << 17)
            return "the static ring stays";
        if (std::string(seam_log()).find("printk: log_buf_len: 4194304 text bytes not available\n") ==
            std::string::npos)
            return "the failed allocation is reported";
        return nullptr;
    });
}
