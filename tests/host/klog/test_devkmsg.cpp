// /dev/kmsg over the host log ring: records read one per call in the
// extended form, writes with and without a "<N>" prefix, the overwritten
// reader's one -EPIPE, and the "printk_devkmsg" sysctl.
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/syslog.h>
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/fs.h>
#include <morvu/file.h>
#include <morvu/uio.h>
#include <morvu/sysctl.h>
#include <morvu/poll.h>
#include <morvu/string.h>

// Calls the operations of kmsg_dev_ops directly on hand-built file objects, with no file system in
// between. Writes pass through an iterator into the log ring and are checked by reading the ring;
// reads hand back what printk() stored. Each open file has its own place in the log, so the order
// of seeks, polls and reads on one object matters. The device mode and the simulated rights are
// global: the fixture starts each case with the device on and the rights granted, and resets both
// afterwards.
extern bool seam_capable;

namespace {

constexpr int einval = 22, eperm = 1, epipe = 32, eagain = 11, espipe = 29;

// Opens on construction and keeps the result in opened, so a refused open can be tested as well.
// Release is called only after a successful open, since a failed one leaves nothing to release.
struct kmsg_file {
    file f{};
    int opened;
    explicit kmsg_file(u32 oflags = 0)
    {
        // Without the non-blocking flag a read at the end of the log would wait for a record that
        // this single thread can never write.
        f.f_oflags = oflags | open_nonblock;
        f.f_ops = &kmsg_dev_ops;
        opened = kmsg_dev_ops.open(nullptr, &f);
    }
    ~kmsg_file()
    {
        if (!opened)
            (void)kmsg_dev_ops.release(nullptr, &f);
    }
    // Returns the record's text or "error -11" and the like, so one comparison covers both
    // outcomes; res receives the raw result when a case needs it.
    std::string read(size_t len = 8192, ssize_t *res = nullptr)
    {
        std::string buf(len, '\0');
        ssize_t n = kmsg_dev_ops.read(&f, buf.data(), len, nullptr);
        if (res)
            *res = n;
        return n < 0 ? "error " + std::to_string(n) : buf.substr(0, (size_t)n);
    }
    ssize_t write(const char *text)
    {
        kvec v = {const_cast<char *>(text), strlen(text)};
        iov_iter it;
        // ITER_SOURCE makes the kvec the side that data is taken from. Its length leaves out the
        // terminator.
        iov_iter_kvec(&it, ITER_SOURCE, &v, 1, v.len);
        kiocb iocb{};
        iocb.ki_filp = &f;
        return kmsg_dev_ops.write_iter(&iocb, &it);
    }
};

struct stored_record {
    unsigned facility, level;
    std::string text;
};
// The record at seq, once a later one has closed it.
stored_record record_at(u64 seq)
{
    // Text written without a newline leaves its record open, and an open record cannot be read
    // from the ring.
    printk(KERN_INFO "closing record\n");
    static char text[1024];
    log_record_info info;
    log_record_buf r;
    log_record_buf_init(&r, &info, text, sizeof(text));
    EXPECT_TRUE(log_ring_read_valid(log_ring_current, seq, &r));
    return {info.facility, info.level, std::string(text, info.text_len)};
}

class Devkmsg : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Rate limiting is what TearDown goes back to; with it in force, a case with several
        // writes in a row could lose some.
        kmsg_dev_mode = KMSG_DEV_ON;
        seam_capable = true;
    }
    void TearDown() override
    {
        kmsg_dev_mode = KMSG_DEV_RATELIMIT;
        // The mode and the word the sysctl shows for it are separate variables and have to be
        // reset together.
        strcpy(devkmsg_log_str, "ratelimit");
        seam_capable = true;
    }
};

TEST_F(Devkmsg, a_write_takes_level_and_facility_from_its_prefix)
{
    kmsg_file k(open_write_only);
    ASSERT_EQ(k.opened, 0);
    // The prefix is facility times 8 plus level: 14 is 1 * 8 + 6 and 27 is 3 * 8 + 3. "<6>" names
    // facility 0 yet is stored under 1, so a writer cannot pass for the kernel. A prefix without a
    // number stays in the text.
    struct {
        const char *written;
        unsigned facility, level;
        const char *stored;
    } cases[] = {
        {"<14>hello", 1, 6, "hello"},
        {"<6>hello", 1, 6, "hello"},
        {"<27>daemon", 3, 3, "daemon"},
        {"<x>odd", 1, (unsigned)default_message_loglevel, "<x>odd"},
        {"plain", 1, (unsigned)default_message_loglevel, "plain"},
    };
    for (const auto &c : cases) {
        const u64 seq = log_ring_next_seq(log_ring_current);
        // The result counts the prefix although it is not stored: "<14>hello" returns 9 for five
        // stored characters.
        EXPECT_EQ(k.write(c.written), (ssize_t)strlen(c.written));
        const stored_record r = record_at(seq);
        EXPECT_EQ(r.facility, c.facility) << c.written;
        EXPECT_EQ(r.level, c.level) << c.written;
        EXPECT_EQ(r.text, c.stored);
    }
    std::string big(993, 'a');
    // An overlong write is refused as a whole, unlike printk(), which cuts the text.
    EXPECT_EQ(k.write(big.c_str()), -einval);
    kmsg_dev_mode = KMSG_DEV_OFF;
    const u64 seq = log_ring_next_seq(log_ring_current);
    EXPECT_EQ(k.write("dropped"), 7) << "accepted and ignored";
    EXPECT_EQ(log_ring_next_seq(log_ring_current), seq);
    kmsg_file off;
    // Switched off, the device refuses a new open, while the file opened earlier still accepts
    // writes and drops them.
    EXPECT_EQ(off.opened, -eperm);
}

TEST_F(Devkmsg, each_read_returns_one_record_and_a_short_buffer_loses_it)
{
    kmsg_file k;
    ASSERT_EQ(k.opened, 0);
    // Whence 2 is the end of the log, so records from earlier cases are not read here.
    EXPECT_EQ(kmsg_dev_ops.llseek(&k.f, 0, 2), 0);
    EXPECT_EQ(k.read(), "error " + std::to_string(-eagain));
    EXPECT_EQ(kmsg_dev_ops.poll(&k.f, nullptr), 0u) << "nothing to read";
    printk(KERN_INFO "first\n");
    printk(KERN_ERR "second\n");
    EXPECT_EQ(kmsg_dev_ops.poll(&k.f, nullptr), POLLIN | POLLRDNORM);
    std::string one = k.read();
    EXPECT_EQ(one.substr(0, 2), "6,");
    EXPECT_EQ(one.substr(one.find(';')), ";first\n");
    ssize_t res;
    // Four bytes cannot hold the record. The call fails, but the reader has moved past the record
    // all the same.
    EXPECT_EQ(k.read(4, &res), "error " + std::to_string(-einval));
    EXPECT_EQ(k.read(), "error " + std::to_string(-eagain)) << "the second record was skipped";
    // A non-zero offset is refused with -ESPIPE. An offset of zero gets as far as the whence
    // check, where 1, the current position, is invalid.
    EXPECT_EQ(kmsg_dev_ops.llseek(&k.f, 1, 0), -espipe);
    EXPECT_EQ(kmsg_dev_ops.llseek(&k.f, 0, 1), -einval);
}

TEST_F(Devkmsg, an_overtaken_reader_gets_epipe_once_then_the_oldest_record)
{
    kmsg_file k;
    ASSERT_EQ(k.opened, 0);
    EXPECT_EQ(kmsg_dev_ops.llseek(&k.f, 0, 2), 0);
    // Far more records than the ring holds, so the one this reader would get next is overwritten.
    for (int i = 0; i < 10000; i++)
        printk(KERN_INFO "filler %d\n", i);
    EXPECT_EQ(kmsg_dev_ops.poll(&k.f, nullptr), POLLIN | POLLRDNORM | POLLERR | POLLPRI);
    // The failing read also moves the reader to the oldest record left, which is why the next poll
    // shows no error bits.
    EXPECT_EQ(k.read(), "error " + std::to_string(-epipe));
    EXPECT_EQ(kmsg_dev_ops.poll(&k.f, nullptr), POLLIN | POLLRDNORM) << "the gap is reported once";
    const u64 oldest = log_ring_first_valid_seq(log_ring_current);
    const std::string rec = k.read();
    const size_t a = rec.find(',') + 1;
    // The sequence number is the second field, between the first two commas.
    EXPECT_EQ(rec.substr(a, rec.find(',', a) - a), std::to_string(oldest));
    EXPECT_NE(k.read().find("filler"), std::string::npos) << "the reader goes on in order";
}

TEST_F(Devkmsg, a_file_without_a_reader_polls_as_invalid)
{
    file f{};
    // The file was never opened, so it carries no reader state to poll.
    EXPECT_EQ(kmsg_dev_ops.poll(&f, nullptr), POLLERR | POLLNVAL);
}

TEST_F(Devkmsg, opening_for_reading_needs_syslog_rights)
{
    seam_capable = false;
    dmesg_restrict = 1;
    kmsg_file reader;
    EXPECT_EQ(reader.opened, -eperm);
    kmsg_file writer(open_write_only);
    EXPECT_EQ(writer.opened, 0);
    // Rights matter only while the restriction is on; with it lifted the same caller may read.
    dmesg_restrict = 0;
    kmsg_file open_reader;
    EXPECT_EQ(open_reader.opened, 0);
    dmesg_restrict = 1;
}

TEST_F(Devkmsg, the_sysctl_takes_only_a_mode_word_and_not_once_locked)
{
    sysctl_entry e{};
    e.name = "printk_devkmsg";
    e.data = devkmsg_log_str;
    e.maxlen = sizeof(devkmsg_log_str);
    e.mode = 0644;
    kmsg_dev_mode = KMSG_DEV_RATELIMIT;
    // The rows build on each other: a refused word must leave the mode and the text of the row
    // before. "onward" shows that a mere beginning of "on" is not accepted.
    struct {
        const char *written;
        int result;
        unsigned mode;
        const char *text;
    } cases[] = {
        {"on\n", 0, KMSG_DEV_ON, "on"},
        {"off\n", 0, KMSG_DEV_OFF, "off"},
        {"onward\n", -einval, KMSG_DEV_OFF, "off"},
        {"never\n", -einval, KMSG_DEV_OFF, "off"},
        {"on", -einval, KMSG_DEV_OFF, "off"}, // the written length counts a terminator
        {"ratelimit\n", 0, KMSG_DEV_RATELIMIT, "ratelimit"},
    };
    for (const auto &c : cases) {
        char buf[16];
        strcpy(buf, c.written);
        // The length is handed over by address, so it is set afresh for each row, as is the
        // position.
        size_t len = strlen(buf);
        loff_t pos = 0;
        EXPECT_EQ(devkmsg_sysctl_set(&e, 1, buf, &len, &pos), c.result) << c.written;
        EXPECT_EQ(kmsg_dev_mode, c.mode) << c.written;
        EXPECT_STREQ(devkmsg_log_str, c.text);
    }
    kmsg_dev_mode = KMSG_DEV_ON | KMSG_DEV_LOCKED;
    char buf[] = "off\n";
    size_t len = 4;
    loff_t pos = 0;
    EXPECT_EQ(devkmsg_sysctl_set(&e, 1, buf, &len, &pos), -einval);
    // Even a valid word is refused once locked, and the lock bit itself stays set.
    EXPECT_EQ(kmsg_dev_mode, KMSG_DEV_ON | KMSG_DEV_LOCKED);
}

} // namespace
