// The sequential-file engine over a fake producer, and the room rules of
// the output operations.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "seam/host_names.h"
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include "seam/seam.h"
#include <morvu/fs.h>
#include <morvu/seq_file.h>
#include <morvu/uio.h>

namespace {

// Records are strings; a record index past the end ends the file.
struct producer {
    std::vector<std::string> records;
    bool stuck_next = false; // next leaves the index alone
    int shows = 0;
};

// The iterator handed back is a pointer straight into records, so the vector must not change while
// a read is under way.
void *p_start(seq_file *m, loff_t *pos)
{
    auto *p = static_cast<producer *>(m->private_data);
    return *pos < (loff_t)p->records.size() ? &p->records[(size_t)*pos] : nullptr;
}
void p_stop(seq_file *, void *) {}
// With stuck_next set, the following record is returned but *pos keeps its old value. The engine
// then has to move the index itself, or it would show the same record again later.
void *p_next(seq_file *m, void *, loff_t *pos)
{
    auto *p = static_cast<producer *>(m->private_data);
    if (!p->stuck_next)
        ++*pos;
    else if (*pos + 1 >= (loff_t)p->records.size())
        return nullptr;
    loff_t next = p->stuck_next ? *pos + 1 : *pos;
    return next < (loff_t)p->records.size() ? &p->records[(size_t)next] : nullptr;
}
// Success is returned even if the text did not fit. The engine learns of that from the buffer's
// fill state and shows the record again, so shows may exceed the number of records.
int p_show(seq_file *m, void *v)
{
    static_cast<producer *>(m->private_data)->shows++;
    seq_puts(m, static_cast<std::string *>(v)->c_str());
    return 0;
}
constexpr seq_operations p_ops = {p_start, p_stop, p_next, p_show};

struct seq_fixture {
    file f = {};
    producer prod;
    seq_fixture()
    {
        // The flag is static because the engine's start must run once per process, while a fixture
        // is built for every engine test.
        static bool started;
        if (!started) {
            seq_file_start();
            started = true;
        }
        EXPECT_EQ(seq_open(&f, &p_ops), 0);
        m()->private_data = &prod;
    }
    ~seq_fixture() { seq_release(nullptr, &f); }
    seq_file *m() { return static_cast<seq_file *>(f.private_data); }
    // Performs one read at the file's current offset and stores the new position back, so
    // successive calls continue where the last stopped. An error comes back as an empty string,
    // the same as end of file.
    std::string read(size_t len)
    {
        std::string out(len, '\0');
        kvec kv = {out.data(), len};
        iov_iter iter;
        iov_iter_kvec(&iter, ITER_DEST, &kv, 1, len);
        kiocb io = {};
        io.ki_filp = &f;
        io.ki_pos = f.f_offset;
        ssize_t n = seq_read_iter(&io, &iter);
        f.f_offset = io.ki_pos;
        out.resize(n > 0 ? (size_t)n : 0);
        return out;
    }
};

// The text equals the 4096-byte buffer, and an exact fill counts as overflow. The record is
// therefore shown again into 8192 bytes, and the tail still fits in the same read.
TEST(SeqFileEngine, a_record_that_fills_the_buffer_exactly_is_retried_at_twice_the_size)
{
    seq_fixture s;
    s.prod.records = {std::string(4096, 'x'), "tail\n"};
    std::string got = s.read(10000);
    EXPECT_EQ(got, std::string(4096, 'x') + "tail\n");
    EXPECT_EQ(s.m()->size, 8192u);
}

TEST(SeqFileEngine, a_5000_byte_record_is_shown_whole)
{
    seq_fixture s;
    s.prod.records = {std::string(5000, 'y')};
    EXPECT_EQ(s.read(6000), std::string(5000, 'y'));
    EXPECT_EQ(s.m()->size, 8192u);
    EXPECT_EQ(s.read(100), "") << "end of file";
}

TEST(SeqFileEngine, seek_into_a_record_returns_its_rest_first_and_position_zero_restarts)
{
    seq_fixture s;
    s.prod.records = {"record-0\n", "record-1\n", "record-2\n"};
    // Records are nine bytes long, so offset 13 lies four bytes into the second: "reco" is skipped
    // and "rd-1\n" comes first.
    EXPECT_EQ(seq_lseek(&s.f, 13, 0), 13);
    EXPECT_EQ(s.read(5), "rd-1\n");
    EXPECT_EQ(s.read(100), "record-2\n");
    EXPECT_EQ(seq_lseek(&s.f, -1, 0), -EINVAL);
    EXPECT_EQ(seq_lseek(&s.f, 0, 2), -EINVAL);
    // The offset is set by hand here, without seq_lseek, so the read itself must notice position
    // zero and start over.
    s.f.f_offset = 0;
    EXPECT_EQ(s.read(9), "record-0\n");
    EXPECT_EQ(s.read(4), "reco") << "a short read leaves the rest for the next";
    EXPECT_EQ(s.read(100), "rd-1\nrecord-2\n");
}

// All three records must come out once and in order although p_next never moves the index, and the
// log must carry the warning.
TEST(SeqFileEngine, a_next_that_does_not_advance_is_warned_about_and_advanced)
{
    seq_fixture s;
    s.prod.records = {"a\n", "b\n", "c\n"};
    s.prod.stuck_next = true;
    seam_log_clear();
    EXPECT_EQ(s.read(100), "a\nb\nc\n");
    EXPECT_NE(std::string(seam_log()).find("seq_file: buggy .next function"), std::string::npos) << seam_log();
}

TEST(SeqFileOutput, room_rules_of_each_operation)
{
    // The same eight bytes serve m, p and q in turn; each new seq_file starts with a count of
    // zero.
    char buf[8];
    seq_file m{buf, sizeof(buf)};
    seq_puts(&m, "1234567");
    EXPECT_FALSE(seq_has_overflowed(&m));
    seq_putc(&m, 'z');
    EXPECT_EQ(m.count, 8u) << "the last byte may be written by seq_putc";
    seq_putc(&m, 'w');
    EXPECT_EQ(m.count, 8u) << "a full buffer changes nothing";

    seq_file p{buf, sizeof(buf)};
    seq_puts(&p, "12345678");
    EXPECT_TRUE(seq_has_overflowed(&p)) << "an exact fill counts as overflow";
    seq_file q{buf, sizeof(buf)};
    seq_printf(&q, "%s", "12345678");
    EXPECT_TRUE(seq_has_overflowed(&q));

    char big[64];
    struct {
        unsigned long long v;
        unsigned width;
        const char *text;
    } hex[] = {{0x1f, 4, "001f"}, {0, 0, "0"}, {0xabcdef, 2, "abcdef"}};
    // The width is a minimum number of digits: 0x1f at 4 is padded to "001f", while 0xabcdef at 2
    // keeps all six. Zero still prints one digit.
    for (auto &c : hex) {
        seq_file h{big, sizeof(big)};
        seq_put_hex_value(&h, nullptr, c.v, c.width);
        EXPECT_EQ(std::string(big, h.count), c.text);
    }
    seq_file e{big, 4};
    seq_put_hex_value(&e, nullptr, 0x1234, 0);
    EXPECT_EQ(e.count, 4u) << "an exact fill is allowed";
    seq_file d{big, sizeof(big)};
    // The delimiter goes before the number, and a null one adds nothing. The last call pads 7 with
    // spaces to three columns.
    seq_put_decimal_ll(&d, " ", -5);
    seq_put_decimal_ull(&d, ",", 1234567890123ull);
    seq_put_decimal_ull_padded(&d, nullptr, 7, 3);
    EXPECT_EQ(std::string(big, d.count), " -5,1234567890123  7");
}

TEST(SeqFileOutput, hex_dump_with_row_size_20_uses_16_bytes_a_row)
{
    unsigned char bytes[32];
    for (int i = 0; i < 32; i++)
        bytes[i] = (unsigned char)i;
    char buf[512];
    seq_file m{buf, sizeof(buf)};
    seq_hex_dump(&m, "p:", 2, 20, 1, bytes, sizeof(bytes), false);
    std::string text(buf, m.count);
    EXPECT_EQ(text, "p:00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
                    "p:00000010: 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f\n");
}

// Source and result share one buffer, so the write position must not pass the part still to be
// read. An escape turns one byte into four ("\040" for a space), which uses up the gap in front of
// the path.
TEST(ManglePath, escapes_in_place_while_room_is_left)
{
    char buf[32] = {};
    // The path sits at the end of the buffer; the escaped text goes to its front.
    memcpy(buf + 16, "/a b/c", 7);
    char *end = mangle_path(buf, buf + 16, " ");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(buf, (size_t)(end - buf)), "/a\\040b/c");
    char tight[16] = {};
    // With a gap of two, "a" lands at index 0 and the escape would fill 1 to 4, overwriting the
    // unread "b" at index 4.
    memcpy(tight + 2, "a b", 4);
    EXPECT_EQ(mangle_path(tight, tight + 2, " "), nullptr) << "no room for the escape";
    char plain[16] = {};
    memcpy(plain + 4, "abc", 4);
    end = mangle_path(plain, plain + 4, "\\");
    EXPECT_EQ(std::string(plain, (size_t)(end - plain)), "abc");
}

} // namespace
