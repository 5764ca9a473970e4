// N_TTY on a fake terminal: canonical editing and its echo, signals,
// error marking, flow control, reads and output processing.
#include "support/tty_fixture.h"
#include "seam/seam_signal_pgrp.h"
#include <morvu/pid.h>
#include <morvu/string.h>
#include "../../drivers/tty/n_tty_state.h"

namespace {

// Gives each test its own fake line. t() returns a copy of the settings, so a test changes the
// copy and hands it to fake_set_termios.
class NTtyTest : public ::testing::Test {
protected:
    fake_line *l = nullptr;
    void SetUp() override { l = fake_line_new(); }
    void TearDown() override { fake_line_free(l); }
    termios_record t() const { return l->tty.termios; }
    // Makes a single read, so in canonical mode it returns at most one line however large n is.
    std::string read_all(size_t n = 4096)
    {
        std::string got;
        EXPECT_GE(fake_read(l, &got, n), 0);
        return got;
    }
    // Turns off line editing, echo, signals and all input translation. With VMIN and VTIME both 0
    // a read returns at once with whatever is there, even nothing.
    void raw_mode(u8 vmin = 0)
    {
        termios_record r = t();
        r.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        r.c_iflag = 0;
        r.c_cc[VMIN] = vmin;
        r.c_cc[VTIME] = 0;
        fake_set_termios(l, r);
    }
};

TEST_F(NTtyTest, erase_then_line_reads_edited_line_with_echo)
{
    // The literal is split because a hex escape takes every hex digit that follows, and 'c' is
    // one.
    fake_receive(l, "ab\x7f" "c\n");
    EXPECT_EQ(read_all(), "ac\n");
    // The erase backs up, overwrites the 'b' with a space and backs up again; the line end is
    // echoed as "\r\n" although the reader gets a plain "\n".
    EXPECT_EQ(l->out, "ab\b \bc\r\n");
}

TEST_F(NTtyTest, kill_erases_per_character_with_echoke_and_echoes_kill_without)
{
    // 0x15 is ^U, the kill character. With ECHOKE each of the two characters gets its own erase
    // sequence.
    fake_receive(l, "ab\x15");
    EXPECT_EQ(l->out, "ab\b \b\b \b");
    termios_record r = t();
    r.c_lflag &= ~ECHOKE;
    fake_set_termios(l, r);
    l->out.clear();
    fake_receive(l, "xy\x15z\n");
    // Without ECHOKE the killed text stays on the screen: ^U is shown, a new line starts and 'z'
    // is echoed there.
    EXPECT_EQ(l->out, "xy^U\r\nz\r\n");
    EXPECT_EQ(read_all(), "z\n");
}

TEST_F(NTtyTest, werase_leaves_word_and_its_space)
{
    // 0x17 is ^W. It first takes the two trailing spaces and then "bar", and stops at the space
    // after "foo".
    fake_receive(l, "foo bar  \x17\n");
    EXPECT_EQ(read_all(), "foo \n");
}

TEST_F(NTtyTest, eof_alone_reads_zero_and_after_text_delivers_text)
{
    fake_receive(l, "\x04");
    std::string got;
    // 0x04 is ^D. With nothing before it the read ends with 0, the end-of-file result; after "abc"
    // it completes the line and is not itself delivered.
    EXPECT_EQ(fake_read(l, &got, 100), 0);
    fake_receive(l, "abc\x04");
    EXPECT_EQ(fake_read(l, &got, 100), 3);
    EXPECT_EQ(got, "abc");
}

TEST_F(NTtyTest, intr_signals_group_flushes_input_and_echoes_caret)
{
    // A group nobody else holds: the test's own reference keeps it.
    static pid_object group = {.count = REFCOUNT_INIT(1), .level = 0, .tasks = {}, .inodes = {}, .wait_pidfd = {},
                               .rcu = {}, .numbers = {}};
    pid_object *grp = &group;
    l->tty.pgrp = grp;
    int calls = kill_pgrp_standin_calls;
    fake_receive(l, "abc\x03");
    EXPECT_EQ(kill_pgrp_standin_calls, calls + 1);
    EXPECT_EQ(kill_pgrp_standin_last_sig, 2);
    EXPECT_EQ(kill_pgrp_standin_last_group, grp);
    EXPECT_EQ(l->flushes, 1);
    // The next line reads back as "d\n" alone, which shows that "abc" was thrown away by the
    // interrupt.
    fake_receive(l, "d\n");
    EXPECT_EQ(read_all(), "d\n");
    EXPECT_NE(l->out.find("^C"), std::string::npos);
    // The group is a static object of this test, so it is taken off the line before TearDown frees
    // the line.
    l->tty.pgrp = nullptr;
}

TEST_F(NTtyTest, parmrk_marks_parity_errors_and_doubles_real_ff)
{
    termios_record r = t();
    r.c_iflag |= PARMRK | INPCK;
    r.c_lflag &= ~ICANON;
    r.c_cc[VMIN] = 0;
    fake_set_termios(l, r);
    // One flag per character: the 'c' arrives with a parity error, the 0xff without one.
    const u8 flags[] = {TTY_PARITY, TTY_NORMAL};
    fake_receive(l, std::string("c\xff", 2), flags);
    // The bad 'c' becomes ff 00 'c' and the good 0xff becomes ff ff, so a reader can tell them
    // apart. The explicit length 5 is needed because the string contains a zero byte.
    EXPECT_EQ(read_all(), std::string("\xff\x00" "c\xff\xff", 5));
}

TEST_F(NTtyTest, full_canonical_buffer_replaces_last_byte_and_erase_works)
{
    std::string big(4095, 'x');
    fake_receive(l, big);
    fake_receive(l, "yz");
    fake_receive(l, "\x7f\n");
    std::string got = read_all(8192);
    // The buffer held one unterminated line; erase took back the last byte
    // and the line end took its place.
    EXPECT_EQ(got.size(), 4095u);
    EXPECT_EQ(got.back(), '\n');
    // The first byte that is not 'x' is the line end at index 4094, so neither 'y' nor 'z'
    // survived.
    EXPECT_EQ(got.find_first_not_of('x'), 4094u);
}

TEST_F(NTtyTest, echoprt_shows_erased_characters_between_slashes)
{
    termios_record r = t();
    r.c_lflag = (r.c_lflag & ~(ECHOE | ECHOKE)) | ECHOPRT;
    fake_set_termios(l, r);
    fake_receive(l, "ab\x7f\x7f" "c");
    // The first erase opens with a backslash and prints the 'b' it removes, the second prints 'a',
    // and the next ordinary character closes the run with '/' before its own echo.
    EXPECT_EQ(l->out, "ab\\ba/c");
}

TEST_F(NTtyTest, iutf8_erase_removes_whole_character)
{
    termios_record r = t();
    r.c_iflag |= IUTF8;
    fake_set_termios(l, r);
    // e2 82 ac is one UTF-8 character. Without IUTF8 the erase would take just its last byte and
    // leave a broken sequence in the line.
    fake_receive(l, "a\xe2\x82\xac\x7f\n");
    EXPECT_EQ(read_all(), "a\n");
    // One erase sequence for the three-byte character.
    EXPECT_EQ(l->out, "a\xe2\x82\xac\b \b\r\n");
}

TEST_F(NTtyTest, tab_erase_backs_up_to_previous_tab_stop)
{
    fake_receive(l, "abc\t\x7f");
    // "abc" then the tab's 5 spaces are not written (no XTABS): the tab
    // goes out as is and its erase is 5 backspaces to column 3.
    EXPECT_EQ(l->out, "abc\t\b\b\b\b\b");
}

TEST_F(NTtyTest, real_raw_ignores_break_flag)
{
    // The driver flag is given when the line is created, so the fixture's line is replaced;
    // TearDown frees the new one.
    fake_line_free(l);
    l = fake_line_new(TTY_DRV_REAL_RAW);
    termios_record r = t();
    r.c_iflag = IGNBRK | IGNPAR;
    r.c_oflag = 0;
    r.c_lflag = 0;
    r.c_cc[VMIN] = 0;
    fake_set_termios(l, r);
    // IGNBRK would normally drop a character flagged as a break. Here 'q' must still reach the
    // reader.
    const u8 flags[] = {TTY_BREAK};
    fake_receive(l, "q", flags);
    EXPECT_EQ(read_all(), "q");
}

// One row of the flow-control table. iflag replaces the whole input mode, and tcooff stops the
// line through the ioctl before the input arrives.
struct flow_case {
    const char *name;
    u32 iflag;
    bool tcooff;
    const char *input;
    bool stopped_after;
};

TEST_F(NTtyTest, stop_start_ixany_and_tcooff)
{
    // 0x13 is ^S (stop), 0x11 is ^Q (start) and 0x03 is ^C. The last row shows that a start
    // character does not release a stop made with TCOOFF.
    const flow_case cases[] = {
        {"stop", IXON, false, "\x13", true},
        {"start", IXON, false, "\x13\x11", false},
        {"other key without ixany", IXON, false, "\x13x", true},
        {"other key with ixany", IXON | IXANY, false, "\x13x", false},
        {"intr restarts as a signal character", IXON, false, "\x13\x03", false},
        {"start after tcooff", IXON, true, "\x11", true},
    };
    for (const flow_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh line, so a stop left by one row cannot affect the next.
        fake_line_free(l);
        l = fake_line_new();
        termios_record r = t();
        r.c_iflag = c.iflag;
        fake_set_termios(l, r);
        if (c.tcooff) {
            EXPECT_EQ(n_tty_ioctl_helper(&l->tty, nullptr, TCXONC, TCOOFF), 0);
        }
        fake_receive(l, c.input);
        EXPECT_EQ(bool(l->tty.stopped), c.stopped_after);
    }
}

TEST_F(NTtyTest, short_reader_takes_line_over_two_reads)
{
    fake_receive(l, "abcd\n");
    std::string got;
    EXPECT_EQ(fake_read(l, &got, 3), 3);
    EXPECT_EQ(got, "abc");
    // The rest of the line stays queued, and the second read ends at the line end with 2 bytes
    // although 3 were asked for.
    EXPECT_EQ(fake_read(l, &got, 3), 2);
    EXPECT_EQ(got, "d\n");
}

TEST_F(NTtyTest, fionread_counts_complete_lines_without_eof_markers)
{
    fake_receive(l, "ab\n\x04" "cd");
    u32 n = 0;
    EXPECT_EQ(l->tty.ldisc->ops->ioctl(&l->tty, nullptr, FIONREAD, reinterpret_cast<unsigned long>(&n)), 0);
    // "ab\n" gives 3. The ^D marker after it is left out of the count, and "cd" has no line end
    // yet.
    EXPECT_EQ(n, 3u);
}

TEST_F(NTtyTest, raw_read_without_vmin_returns_what_is_buffered)
{
    raw_mode(0);
    std::string got;
    EXPECT_EQ(fake_read(l, &got, 10), 0);
    fake_receive(l, "xyz");
    EXPECT_EQ(fake_read(l, &got, 10), 3);
    EXPECT_EQ(got, "xyz");
}

struct output_case {
    const char *name;
    u32 oflag;
    const char *written;
    const char *expected;
};

TEST_F(NTtyTest, output_processing_table)
{
    // The column matters in two rows: the first '\r' of the onocr row is dropped at column 0 while
    // the one after 'b' goes out, and a tab at column 3 becomes 5 spaces to reach column 8.
    const output_case cases[] = {
        {"onlcr", OPOST | ONLCR, "a\nb", "a\r\nb"},
        {"ocrnl", OPOST | OCRNL, "a\rb", "a\nb"},
        {"onocr at column 0", OPOST | ONOCR, "\rb\r", "b\r"},
        {"xtabs at column 3", OPOST | XTABS, "abc\tx", "abc     x"},
        {"olcuc", OPOST | OLCUC, "aB1", "AB1"},
        {"no opost", 0, "a\n\t", "a\n\t"},
    };
    for (const output_case &c : cases) {
        SCOPED_TRACE(c.name);
        termios_record r = t();
        // Back to column 0 first.
        r.c_oflag = OPOST;
        fake_set_termios(l, r);
        // The rows share one line and its column carries over from row to row. OPOST alone lets
        // this '\r' through, with neither OCRNL nor ONOCR acting on it.
        fake_write(l, "\r");
        r.c_oflag = c.oflag;
        fake_set_termios(l, r);
        l->out.clear();
        ssize_t n = fake_write(l, c.written);
        // The result counts the bytes taken from the caller, not those sent: "a\nb" returns 3
        // although 4 bytes go out.
        EXPECT_EQ(n, ssize_t(strlen(c.written)));
        EXPECT_EQ(l->out, c.expected);
    }
}

TEST_F(NTtyTest, echo_backlog_past_discard_threshold_is_dropped)
{
    // No room: echoes pile up; the oldest are dropped once the committed
    // backlog reaches the threshold, so the ring never wraps onto them.
    l->room = 0;
    // 39 lines of 100 characters would echo 39 * 102 = 3978 bytes with "\r\n" at each end. Reading
    // after each line keeps the input buffer from filling up.
    std::string in(3900, 'e');
    for (size_t i = 0; i < in.size(); i += 100)
        fake_receive(l, in.substr(i, 100) + "\n"), read_all();
    l->room = 1 << 20;
    // An empty write adds no output of its own but gives the pending echoes a chance to go out,
    // now that there is room.
    fake_write(l, "");
    EXPECT_LT(l->out.size(), 3808u);
    EXPECT_GT(l->out.size(), 0u);
}

TEST_F(NTtyTest, echoes_flushed_by_input_are_not_replayed_by_a_later_write)
{
    // A literal-next after a printed erase closes the erase with '/' and is
    // flushed with the input; a write afterwards must output only its own
    // bytes, never replay the whole echo ring.
    termios_record r = t();
    // ECHOPRT makes the erase print an opening backslash that still has to be closed, and IEXTEN
    // enables the literal-next character 0x16 (^V).
    r.c_lflag = (r.c_lflag | ECHOPRT | IEXTEN) & ~(ECHOCTL | ECHOE | ECHOKE);
    fake_set_termios(l, r);
    fake_receive(l, "ab");
    fake_receive(l, "\x7f");
    fake_receive(l, "\x16");
    l->out.clear();
    fake_write(l, "w");
    auto *ld = static_cast<n_tty_state *>(l->tty.ldisc_data);
    // Equal positions mean that no echo is waiting to be printed.
    EXPECT_EQ(ld->echo_tail, ld->echo_head);
    EXPECT_EQ(l->out, "w");
}

TEST_F(NTtyTest, nearly_full_input_throttles_driver_and_read_unthrottles)
{
    raw_mode(0);
    fake_receive(l, std::string(4000, 'r'));
    // 4000 bytes are close enough to full to throttle the driver, once. Reading them all empties
    // the buffer, which must let the driver resume.
    EXPECT_EQ(l->throttles, 1);
    std::string got;
    EXPECT_EQ(fake_read(l, &got, 4096), 4000);
    EXPECT_GE(l->unthrottles, 1);
}

TEST_F(NTtyTest, receive_refuses_input_when_full)
{
    raw_mode(0);
    // The result is the number of characters accepted: 4095 of the 5000, so the caller still holds
    // the other 905.
    EXPECT_EQ(fake_receive(l, std::string(5000, 'r')), 4095);
}

} // namespace
