// The sysctl value handlers: text in and out of their variables, the limits,
// the strict-position policy and the special handlers.
#include <cerrno>
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/sysctl.h>
#include <morvu/jump_label.h>
#include <morvu/panic.h>
#include <morvu/string.h>

// Calls sysctl handlers directly, as a read or write of the control file would, and checks the
// returned text, length and position along with the variable behind the entry. Tests build an
// entry around a local variable, then pass it to do_write or do_read, which hand back what the
// handler left in an io_result. The strictness setting, this capability switch and the log are
// shared, so the fixture resets them before each test. Tests that change other kernel variables
// save and restore them by hand.
extern bool seam_capable;
unsigned int pipe_size_round(unsigned int size);

namespace {

struct io_result {
    int ret;
    // As the handler leaves it: bytes taken from a write or produced by a read.
    size_t len;
    loff_t pos;
    std::string text; // read: what was produced
};

// Calls h itself and not the handler stored in the entry, so the two must be given alike. The
// length leaves out the terminator, as a write from user space would.
io_result do_write(sysctl_handler h, const sysctl_entry &e, const char *text, loff_t pos = 0)
{
    std::string buf(text);
    buf.push_back('\0');
    size_t len = strlen(text);
    int ret = h(&e, 1, buf.data(), &len, &pos);
    return {ret, len, pos, {}};
}

// Eight guard characters follow the room offered, so a handler that writes too far is caught on
// each read.
io_result do_read(sysctl_handler h, const sysctl_entry &e, size_t room = 64, loff_t pos = 0)
{
    std::string buf(room + 8, '#');
    size_t len = room;
    int ret = h(&e, 0, buf.data(), &len, &pos);
    // Nothing past the room given.
    EXPECT_EQ(buf.substr(room), std::string(8, '#'));
    // After an error the buffer has no meaning, so the text is left empty.
    return {ret, len, pos, buf.substr(0, ret ? 0 : len)};
}

// The name appears in the warning about writes at a non-zero position, which a test below looks
// for.
sysctl_entry entry(void *data, int maxlen, sysctl_handler h, void *min = nullptr, void *max = nullptr)
{
    return {"value", data, maxlen, 0644, nullptr, h, nullptr, min, max};
}

class Sysctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Strict is the starting point: a number written at a non-zero position is accepted but
        // not stored.
        sysctl_writes_strict = 1;
        seam_capable = true;
        seam_log_clear();
    }
    void TearDown() override
    {
        sysctl_writes_strict = 1;
        seam_capable = true;
    }
};

TEST_F(Sysctl, int_read_gives_value_and_newline_then_end_of_file)
{
    int v[3] = {-7, 0, 2147483647};
    sysctl_entry e = entry(v, sizeof(v), proc_dointvec);
    io_result r = do_read(proc_dointvec, e);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.text, "-7\t0\t2147483647\n");
    // Two characters for -7, one for 0, ten for the maximum, two tabs and a newline make 16.
    EXPECT_EQ(r.pos, 16);
    // Reading on from the returned position must give nothing, or a reader looping to end of file
    // would not stop.
    io_result again = do_read(proc_dointvec, e, 64, r.pos);
    EXPECT_EQ(again.ret, 0);
    EXPECT_EQ(again.len, 0u);
    // Output is cut at the room given, without the newline.
    EXPECT_EQ(do_read(proc_dointvec, e, 5).text, "-7\t0\t");
    EXPECT_EQ(do_read(proc_dointvec, e, 4).text, "-7\t0");
}

TEST_F(Sysctl, int_writes_parse_numbers_against_the_converter)
{
    struct write_case {
        const char *text;
        int ret;
        int first;
        // Includes blanks around the number: the row with 12 takes all nine characters.
        size_t consumed;
    };
    // The prefix chooses the base, so 010 is 8. INT_MIN passes while 2147483648 does not, because
    // the sign decides the limit. 4294967296 would become 0 if it were cut to 32 bits. A number
    // may have 20 characters but not 21, even when the extra ones are leading zeros.
    const write_case cases[] = {
        {"0x10", 0, 16, 4},
        {"010", 0, 8, 3},
        {"-2147483648", 0, INT_MIN, 11},
        {"2147483647\n", 0, INT_MAX, 11},
        {"2147483648", -EINVAL, 99, 0},
        {"4294967296", -EINVAL, 99, 0},
        {"  \t 12  \n", 0, 12, 9},
        {"-", -EINVAL, 99, 0},
        {"-x", -EINVAL, 99, 0},
        {"", 0, 99, 0}, // an empty write does nothing
        {"   ", -EINVAL, 99, 0},
        {"12x", -EINVAL, 99, 0},
        {"12,3", -EINVAL, 99, 0},
        {"0x", -EINVAL, 99, 0},
        {"000000000000000000001", -EINVAL, 99, 0},
        {"00000000000000000001", 0, 1, 20},
    };
    for (const write_case &c : cases) {
        // 99 marks a variable that was not stored to, since no row writes that value.
        int v[1] = {99};
        sysctl_entry e = entry(v, sizeof(v), proc_dointvec);
        io_result r = do_write(proc_dointvec, e, c.text);
        EXPECT_EQ(r.ret, c.ret) << c.text;
        EXPECT_EQ(v[0], c.first) << c.text;
        if (!c.ret) {
            EXPECT_EQ(r.len, c.consumed) << c.text;
            EXPECT_EQ(r.pos, (loff_t)c.consumed) << c.text;
        }
    }
}

TEST_F(Sysctl, vector_write_stops_at_the_element_limit_and_at_a_bad_element)
{
    int v[2] = {0, 0};
    sysctl_entry e = entry(v, sizeof(v), proc_dointvec);
    io_result r = do_write(proc_dointvec, e, "1 2 3");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    // The two numbers and the blanks after them are taken, and the 3 is left unread without an
    // error.
    EXPECT_EQ(r.len, 4u);

    // Earlier elements keep their new values.
    int w[3] = {9, 9, 9};
    sysctl_entry f = entry(w, sizeof(w), proc_dointvec);
    // A vector write is not undone on failure: 5 is stored before the x is met.
    EXPECT_EQ(do_write(proc_dointvec, f, "5 x 6").ret, -EINVAL);
    EXPECT_EQ(w[0], 5);
    EXPECT_EQ(w[1], 9);
}

TEST_F(Sysctl, minmax_refuses_out_of_range_and_stores_nothing)
{
    int min = 0, max = 10;
    struct minmax_case {
        const char *text;
        int ret, after;
    };
    // Both limits are themselves allowed. The refused rows must leave the 3 in place.
    const minmax_case cases[] = {{"-5", -EINVAL, 3}, {"11", -EINVAL, 3}, {"0", 0, 0}, {"10", 0, 10}};
    for (const minmax_case &c : cases) {
        int v = 3;
        sysctl_entry e = entry(&v, sizeof(v), proc_dointvec_minmax, &min, &max);
        EXPECT_EQ(do_write(proc_dointvec_minmax, e, c.text).ret, c.ret) << c.text;
        EXPECT_EQ(v, c.after) << c.text;
    }
    // modules_disabled's limits 1..1: only 1 may be written.
    int m = 0;
    // Equal limits make a one-way switch: the 0 it starts with cannot be written back.
    sysctl_entry md = entry(&m, sizeof(m), proc_dointvec_minmax, SYSCTL_ONE, SYSCTL_ONE);
    EXPECT_EQ(do_write(proc_dointvec_minmax, md, "0").ret, -EINVAL);
    EXPECT_EQ(do_write(proc_dointvec_minmax, md, "2").ret, -EINVAL);
    EXPECT_EQ(do_write(proc_dointvec_minmax, md, "1").ret, 0);
    EXPECT_EQ(m, 1);
}

TEST_F(Sysctl, non_zero_position_follows_the_writes_strict_policy)
{
    int v = 1;
    sysctl_entry e = entry(&v, sizeof(v), proc_dointvec);
    io_result r = do_write(proc_dointvec, e, "5", 3);
    EXPECT_EQ(r.ret, 0);
    // The write looks complete to the caller, with one byte taken and the position moved from 3 to
    // 4, though the value stays.
    EXPECT_EQ(r.len, 1u);
    EXPECT_EQ(r.pos, 4);
    EXPECT_EQ(v, 1);

    char s[16] = "abc";
    sysctl_entry str = {"hostname", s, sizeof(s), 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr};
    // Strings differ from numbers here: a strict write at the current end appends, so a long
    // string can be written in pieces.
    EXPECT_EQ(do_write(proc_dostring, str, "def", 3).ret, 0);
    EXPECT_STREQ(s, "abcdef");
    // Beyond the string's end nothing is stored.
    EXPECT_EQ(do_write(proc_dostring, str, "x", 8).ret, 0);
    EXPECT_STREQ(s, "abcdef");

    // In this mode the position is ignored and the value is stored, with a warning.
    sysctl_writes_strict = 0;
    EXPECT_EQ(do_write(proc_dointvec, e, "5", 3).ret, 0);
    EXPECT_EQ(v, 5);
    EXPECT_NE(strstr(seam_log(), "wrote to value when file position was not 0!\n"
                                 "This will not be supported in the future. To silence this\n"
                                 "warning, set kernel.sysctl_writes_strict = -1\n"),
              nullptr);
    // Without this the first warning would still be found by the search below.
    seam_log_clear();
    EXPECT_EQ(do_write(proc_dointvec, e, "6", 3).ret, 0);
    EXPECT_EQ(v, 6);
    EXPECT_EQ(strstr(seam_log(), "wrote to"), nullptr) << "warned once only";

    // This mode also ignores the position for strings, so the new text replaces the old one
    // instead of being joined at offset 3.
    sysctl_writes_strict = -1;
    EXPECT_EQ(do_write(proc_dostring, str, "zz", 3).ret, 0);
    EXPECT_STREQ(s, "zz");
}

TEST_F(Sysctl, string_reads_and_writes_stay_inside_the_buffer)
{
    char s[5] = "abc";
    sysctl_entry e = {"s", s, sizeof(s), 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr};
    EXPECT_EQ(do_read(proc_dostring, e).text, "abc\n");
    EXPECT_EQ(do_read(proc_dostring, e, 64, 1).text, "bc\n");
    EXPECT_EQ(do_read(proc_dostring, e, 2).text, "ab");
    EXPECT_EQ(do_read(proc_dostring, e, 64, 5).len, 0u);
    EXPECT_EQ(do_write(proc_dostring, e, "toolong").ret, 0);
    // Five bytes hold four characters and the terminator.
    EXPECT_STREQ(s, "tool");
    io_result r = do_write(proc_dostring, e, "hi\nthere");
    EXPECT_STREQ(s, "hi");
    // The stored string ends at the newline, but the rest counts as consumed, so a caller that
    // loops will not send "there" as a second value.
    EXPECT_EQ(r.pos, 8) << "the position moves by the whole text";
    // An unterminated buffer is read only up to its length.
    memcpy(s, "wxyzq", 5);
    EXPECT_EQ(do_read(proc_dostring, e).text, "wxyzq\n");
}

TEST_F(Sysctl, jiffies_converters)
{
    int j = 500;
    sysctl_entry e = entry(&j, sizeof(j), proc_dointvec_jiffies);
    // The tests assume 100 ticks a second, so 500 ticks read as 5 seconds.
    EXPECT_EQ(do_read(proc_dointvec_jiffies, e).text, "5\n");
    EXPECT_EQ(do_write(proc_dointvec_jiffies, e, "3").ret, 0);
    EXPECT_EQ(j, 300);
    // 21474836 seconds make 2147483600 ticks, just under INT_MAX. One second more would pass it.
    EXPECT_EQ(do_write(proc_dointvec_jiffies, e, "21474836").ret, 0);
    EXPECT_EQ(do_write(proc_dointvec_jiffies, e, "21474837").ret, -EINVAL);
    EXPECT_EQ(j, 2147483600);

    sysctl_entry ms = entry(&j, sizeof(j), proc_dointvec_ms_jiffies);
    EXPECT_EQ(do_write(proc_dointvec_ms_jiffies, ms, "15").ret, 0);
    // A tick is 10 ms, so 15 ms takes two ticks and reads back as 20.
    EXPECT_EQ(j, 2) << "milliseconds round up to whole ticks";
    EXPECT_EQ(do_read(proc_dointvec_ms_jiffies, ms).text, "20\n");
    EXPECT_EQ(do_write(proc_dointvec_ms_jiffies, ms, "-10").ret, -EINVAL);

    sysctl_entry hz = entry(&j, sizeof(j), proc_dointvec_userhz_jiffies);
    // At this tick rate the value passes through unchanged, and negative numbers are allowed,
    // unlike in the millisecond handler.
    EXPECT_EQ(do_write(proc_dointvec_userhz_jiffies, hz, "-42").ret, 0);
    EXPECT_EQ(do_read(proc_dointvec_userhz_jiffies, hz).text, "-42\n");
    EXPECT_EQ(do_write(proc_dointvec_userhz_jiffies, hz, "4294967295").ret, -EINVAL);
    EXPECT_EQ(j, -42) << "an int-sized value is refused, not wrapped";

    unsigned long ul[2] = {100, 7};
    sysctl_entry lms = entry(ul, sizeof(ul), proc_doulongvec_ms_jiffies_minmax);
    EXPECT_EQ(do_read(proc_doulongvec_ms_jiffies_minmax, lms).text, "1000\t70\n");
    EXPECT_EQ(do_write(proc_doulongvec_ms_jiffies_minmax, lms, "2500").ret, 0);
    // 2500 ms are 250 ticks. The write names one element, so the second keeps its value.
    EXPECT_EQ(ul[0], 250ul);
}

TEST_F(Sysctl, ulong_vector_skips_negatives_and_checks_unsigned_limits)
{
    unsigned long v[2] = {5, 6};
    unsigned long min = 2, max = 1000;
    sysctl_entry e = entry(v, sizeof(v), proc_doulongvec_minmax, &min, &max);
    // The negative number is dropped but still uses up its place: 7 goes to the second element,
    // not the first.
    EXPECT_EQ(do_write(proc_doulongvec_minmax, e, "-5 7").ret, 0);
    EXPECT_EQ(v[0], 5ul);
    EXPECT_EQ(v[1], 7ul);
    // One below the minimum of 2, and then one above the maximum of 1000.
    EXPECT_EQ(do_write(proc_doulongvec_minmax, e, "1").ret, -EINVAL);
    EXPECT_EQ(do_write(proc_doulongvec_minmax, e, "1001").ret, -EINVAL);
    EXPECT_EQ(v[0], 5ul);
    EXPECT_EQ(do_read(proc_doulongvec_minmax, e).text, "5\t7\n");
}

TEST_F(Sysctl, single_unsigned_handlers)
{
    unsigned int u = 4;
    sysctl_entry e = entry(&u, sizeof(u), proc_douintvec);
    io_result r = do_write(proc_douintvec, e, " 4294967295 junk");
    EXPECT_EQ(r.ret, 0) << "text after the number is ignored";
    // The full length of the text, not the 12 characters up to the junk.
    EXPECT_EQ(r.len, 16u);
    EXPECT_EQ(r.pos, 0) << "a good write leaves length and position";
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(do_read(proc_douintvec, e).text, "4294967295\n");
    EXPECT_EQ(do_write(proc_douintvec, e, "-1").ret, -EINVAL);
    EXPECT_EQ(do_write(proc_douintvec, e, " ").ret, -EINVAL);

    // This handler takes a single value, so an entry with room for two is refused even for
    // reading.
    unsigned int two[2] = {};
    sysctl_entry arr = entry(two, sizeof(two), proc_douintvec);
    io_result bad = do_read(proc_douintvec, arr);
    EXPECT_EQ(bad.ret, -EINVAL);
    EXPECT_EQ(bad.len, 0u);

    unsigned int min = 10, max = 20;
    sysctl_entry mm = entry(&u, sizeof(u), proc_douintvec_minmax, &min, &max);
    EXPECT_EQ(do_write(proc_douintvec_minmax, mm, "21").ret, -EINVAL);
    EXPECT_EQ(do_write(proc_douintvec_minmax, mm, "15").ret, 0);
    EXPECT_EQ(u, 15u);

    u8 b = 7;
    sysctl_entry u8e = entry(&b, 1, proc_dou8vec_minmax);
    EXPECT_EQ(do_read(proc_dou8vec_minmax, u8e).text, "7\n");
    EXPECT_EQ(do_write(proc_dou8vec_minmax, u8e, "256").ret, -EINVAL);
    EXPECT_EQ(do_write(proc_dou8vec_minmax, u8e, "255").ret, 0);
    EXPECT_EQ(b, 255);
    // The limit itself does not fit in a byte, so the write is refused although 1 would be in
    // range.
    unsigned int big = 256;
    sysctl_entry u8bad = entry(&b, 1, proc_dou8vec_minmax, nullptr, &big);
    EXPECT_EQ(do_write(proc_dou8vec_minmax, u8bad, "1").ret, -EINVAL);
    sysctl_entry u8wide = entry(&u, 4, proc_dou8vec_minmax);
    // The entry must be exactly one byte wide, and reads are held to that as well.
    EXPECT_EQ(do_read(proc_dou8vec_minmax, u8wide).ret, -EINVAL);

    unsigned int pipe = 0;
    sysctl_entry pe = entry(&pipe, sizeof(pipe), sysctl_pipe_max_size_handler);
    EXPECT_EQ(do_write(sysctl_pipe_max_size_handler, pe, "5000").ret, 0);
    // 5000 is rounded up to a power of two. The largest 32-bit value has no such power above it
    // that fits, so it is refused.
    EXPECT_EQ(pipe, 8192u);
    EXPECT_EQ(do_write(sysctl_pipe_max_size_handler, pe, "4294967295").ret, -EINVAL);
}

TEST_F(Sysctl, bool_elements_are_bytes)
{
    u8 b[3] = {0, 5, 0};
    sysctl_entry e = entry(b, sizeof(b), proc_dobool);
    // A stored 5 reads as 1, because just zero or non-zero counts. Writes store 1 for a non-zero
    // number, negative ones included.
    EXPECT_EQ(do_read(proc_dobool, e).text, "0\t1\t0\n");
    EXPECT_EQ(do_write(proc_dobool, e, "7 0 -3").ret, 0);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 1);
}

TEST_F(Sysctl, nothing_happens_without_data_length_or_at_a_read_position)
{
    int v = 3;
    const sysctl_handler handlers[] = {proc_dointvec, proc_douintvec, proc_doulongvec_minmax, proc_dostring,
                                       proc_do_large_bitmap};
    for (sysctl_handler h : handlers) {
        sysctl_entry none = entry(nullptr, 4, h);
        // A length of 0 tells the caller that nothing was done, without an error.
        EXPECT_EQ(do_read(h, none).len, 0u);
        sysctl_entry zero = entry(&v, 0, h);
        // The data pointer is good here but the entry has no length, so the variable must not be
        // touched.
        EXPECT_EQ(do_write(h, zero, "1").len, 0u);
        EXPECT_EQ(v, 3);
    }
    sysctl_entry e = entry(&v, sizeof(v), proc_dointvec);
    // A read that does not start at 0 is taken as the end of the file.
    EXPECT_EQ(do_read(proc_dointvec, e, 64, 1).len, 0u);
    EXPECT_EQ(do_read(proc_dointvec, e, 0).len, 0u);
}

TEST_F(Sysctl, large_bitmap_reads_runs_and_parses_ranges)
{
    unsigned long map[2] = {};
    map[0] = (1UL << 1) | (1UL << 2) | (1UL << 3) | (1UL << 5);
    // The length of a bitmap entry is in bits, not bytes: 64 allows the numbers 0 to 63.
    sysctl_entry e = entry(map, 64, proc_do_large_bitmap);
    EXPECT_EQ(do_read(proc_do_large_bitmap, e).text, "1-3,5\n");

    struct bitmap_case {
        const char *text;
        int ret;
        const char *after;
    };
    // The rows build on each other, since a refused write must leave the map of the row before it.
    // An accepted write at position 0 replaces the map as a whole, so writing 0,63 removes 7, 9
    // and 10.
    const bitmap_case cases[] = {
        {"8-4", -EINVAL, "1-3,5\n"},   {"64", -EINVAL, "1-3,5\n"},      {"-1", -EINVAL, "1-3,5\n"},
        {"0-64", -EINVAL, "1-3,5\n"},  {"\n\n7,9-10\n", 0, "7,9-10\n"}, {"0,63", 0, "0,63\n"},
        {"1-", -EINVAL, "0,63\n"},     {"2-2", 0, "2\n"},
    };
    for (const bitmap_case &c : cases) {
        EXPECT_EQ(do_write(proc_do_large_bitmap, e, c.text).ret, c.ret) << c.text;
        EXPECT_EQ(do_read(proc_do_large_bitmap, e).text, c.after) << c.text;
    }
    // At a non-zero position the bits are added.
    EXPECT_EQ(do_write(proc_do_large_bitmap, e, "4", 9).ret, 0);
    // Bit 2 was left by the last row, and 4 joins it.
    EXPECT_EQ(do_read(proc_do_large_bitmap, e).text, "2,4\n");
}

TEST_F(Sysctl, large_bitmap_leaves_an_item_at_the_cut_for_the_next_call)
{
    unsigned long map[1] = {};
    sysctl_entry e = entry(map, 32, proc_do_large_bitmap);
    // 4094 newlines, then "1,2": the cut falls inside "1,2".
    std::string text(4094, '\n');
    // The text is 4097 bytes, one more than the 4096 taken in one call, so the last item arrives
    // without its end.
    text += "1,2";
    io_result r = do_write(proc_do_large_bitmap, e, text.c_str());
    EXPECT_EQ(r.ret, 0);
    // Only the newlines are reported as taken. Parsing what had arrived could store a number cut
    // short, so the item is left for the caller to send again.
    EXPECT_EQ(r.len, 4094u);
    EXPECT_EQ(map[0], 0ul);
    // Continues from the returned position, so these bits are added to the map: 1 and 2 give 0x6.
    io_result rest = do_write(proc_do_large_bitmap, e, "1,2", r.pos);
    EXPECT_EQ(rest.ret, 0);
    EXPECT_EQ(map[0], 0x6ul);
}

TEST_F(Sysctl, capability_guarded_handlers)
{
    int v = 0;
    sysctl_entry e = entry(&v, sizeof(v), sysctl_int_minmax_sysadmin, SYSCTL_ZERO, SYSCTL_ONE);
    seam_capable = false;
    EXPECT_EQ(do_write(sysctl_int_minmax_sysadmin, e, "1").ret, -EPERM);
    // Reading needs no capability.
    EXPECT_EQ(do_read(sysctl_int_minmax_sysadmin, e).text, "0\n");
    seam_capable = true;
    // The limits hold for a capable writer too.
    EXPECT_EQ(do_write(sysctl_int_minmax_sysadmin, e, "2").ret, -EINVAL);
    EXPECT_EQ(do_write(sysctl_int_minmax_sysadmin, e, "1").ret, 0);
    EXPECT_EQ(v, 1);

    int bpf = 0;
    sysctl_entry be = entry(&bpf, sizeof(bpf), sysctl_bpf_unpriv_handler);
    EXPECT_EQ(do_write(sysctl_bpf_unpriv_handler, be, "3").ret, -EINVAL);
    EXPECT_EQ(do_write(sysctl_bpf_unpriv_handler, be, "2").ret, 0);
    // 2 may still be changed to 1. After that 0 is refused, but writing 1 again is accepted
    // because it changes nothing.
    EXPECT_EQ(do_write(sysctl_bpf_unpriv_handler, be, "1").ret, 0);
    EXPECT_EQ(do_write(sysctl_bpf_unpriv_handler, be, "0").ret, -EPERM) << "1 is one-way";
    EXPECT_EQ(do_write(sysctl_bpf_unpriv_handler, be, "1").ret, 0);
    EXPECT_EQ(bpf, 1);

    static_key key = STATIC_KEY_INIT_FALSE;
    // The data is the key itself while the length is that of an int, since the handler exchanges a
    // 0 or 1 with the user and switches the key to match.
    sysctl_entry ke = entry(&key, sizeof(int), sysctl_static_key_handler);
    EXPECT_EQ(do_read(sysctl_static_key_handler, ke).text, "0\n");
    EXPECT_EQ(do_write(sysctl_static_key_handler, ke, "1").ret, 0);
    EXPECT_TRUE(static_key_enabled(&key));
    EXPECT_EQ(do_write(sysctl_static_key_handler, ke, "2").ret, -EINVAL);
    seam_capable = false;
    EXPECT_EQ(do_write(sysctl_static_key_handler, ke, "0").ret, -EPERM);
    // The refused write must not have switched the key off.
    EXPECT_TRUE(static_key_enabled(&key));
}

TEST_F(Sysctl, taint_handler_adds_bits_and_honours_the_user_taint_lock)
{
    const unsigned long saved = tainted_mask, saved_pot = panic_on_taint;
    const bool saved_nut = panic_on_taint_nousertaint;
    tainted_mask = 0;
    // The entry has no data pointer because the handler works on tainted_mask directly.
    sysctl_entry e = {"tainted", nullptr, sizeof(long), 0644, nullptr, sysctl_taint_handler,
                      nullptr, nullptr, nullptr};
    EXPECT_EQ(do_write(sysctl_taint_handler, e, "4101").ret, 0); // bits 0, 2 and 12
    EXPECT_EQ(tainted_mask, 4101ul);
    EXPECT_EQ(do_write(sysctl_taint_handler, e, "1").ret, 0);
    EXPECT_EQ(tainted_mask, 4101ul) << "bits are never cleared";
    EXPECT_EQ(do_read(sysctl_taint_handler, e).text, "4101\n");
    // Bits above the 18 flags are not added.
    EXPECT_EQ(do_write(sysctl_taint_handler, e, "262144").ret, 0);
    EXPECT_EQ(tainted_mask, 4101ul);

    // With the lock on, a user may not set a flag that is in the panic mask: 8 is bit 3, so it is
    // refused and the mask stays.
    panic_on_taint = 1UL << 3;
    panic_on_taint_nousertaint = true;
    EXPECT_EQ(do_write(sysctl_taint_handler, e, "8").ret, -EINVAL);
    EXPECT_EQ(tainted_mask, 4101ul);
    seam_capable = false;
    // 16 is outside the panic mask, so this refusal comes from the missing capability and not from
    // the lock.
    EXPECT_EQ(do_write(sysctl_taint_handler, e, "16").ret, -EPERM);
    // These are kernel-wide variables, so later tests would otherwise see the taint and the panic
    // settings.
    tainted_mask = saved;
    panic_on_taint = saved_pot;
    panic_on_taint_nousertaint = saved_nut;
}

TEST_F(Sysctl, core_pattern_and_suid_dumpable_warn_about_an_unsafe_pair)
{
    char saved[sizeof(core_pattern)];
    memcpy(saved, core_pattern, sizeof(saved));
    const int saved_dump = suid_dumpable;
    sysctl_entry cp = {"core_pattern", core_pattern, sizeof(core_pattern), 0644, nullptr,
                       sysctl_core_pattern_handler, nullptr, nullptr, nullptr};
    sysctl_entry sd = {"suid_dumpable", &suid_dumpable, sizeof(int), 0644, nullptr, sysctl_suid_dumpable_handler,
                       nullptr, SYSCTL_ZERO, SYSCTL_TWO};
    // The limits are checked first, so 3 is refused before the pair is looked at.
    EXPECT_EQ(do_write(sysctl_suid_dumpable_handler, sd, "3").ret, -EINVAL);
    // The pattern in place here is neither a pipe nor a full path, so the value 2 is stored but
    // warned about.
    EXPECT_EQ(do_write(sysctl_suid_dumpable_handler, sd, "2").ret, 0);
    EXPECT_NE(strstr(seam_log(), "Unsafe core_pattern used with fs.suid_dumpable=2.\n"
                                 "Pipe handler or fully qualified core dump path required.\n"
                                 "Set kernel.core_pattern before fs.suid_dumpable.\n"),
              nullptr);
    seam_log_clear();
    // suid_dumpable is still 2, but a pattern that starts with a pipe makes the pair acceptable
    // and the log stays quiet.
    EXPECT_EQ(do_write(sysctl_core_pattern_handler, cp, "|/bin/dump").ret, 0);
    EXPECT_EQ(strstr(seam_log(), "Unsafe"), nullptr);
    EXPECT_STREQ(core_pattern, "|/bin/dump");
    // Restored by copying and not through the handlers, which would check the pair again and could
    // log.
    memcpy(core_pattern, saved, sizeof(saved));
    suid_dumpable = saved_dump;
}

} // namespace
