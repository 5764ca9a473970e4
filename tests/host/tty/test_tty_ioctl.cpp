// Settings services and the mode ioctls: record conversions, the lock
// mask, hardware bits, flush selectors, speeds and line names.
#include "support/tty_fixture.h"
#include <morvu/string.h>
#include "seam/seam_uaccess.h"

// Decides whether the caller counts as privileged. It is global, so a test that clears it must set
// it again.
extern bool seam_capable;

namespace {

class TtyIoctlTest : public ::testing::Test {
protected:
    fake_line *l = nullptr;
    void SetUp() override { l = fake_line_new(); }
    void TearDown() override { fake_line_free(l); }
    // The third argument is an address for record requests and a plain number for requests such as
    // TCFLSH; both travel as an unsigned long.
    int ioctl(unsigned int cmd, void *arg)
    {
        return n_tty_ioctl_helper(&l->tty, nullptr, cmd, reinterpret_cast<unsigned long>(arg));
    }
};

TEST_F(TtyIoctlTest, tcseta_keeps_high_halves_and_later_characters)
{
    // EXTPROC lies above the 16 bits of the short record's field, and VWERASE is not among its
    // characters. Both must survive a TCSETA that cannot carry them.
    l->tty.termios.c_lflag |= EXTPROC;
    l->tty.termios.c_cc[VWERASE] = 0x55;
    termio_record tio;
    ASSERT_EQ(ioctl(TCGETA, &tio), 0);
    EXPECT_EQ(tio.c_lflag, u16(0x5cf));
    tio.c_lflag &= ~ECHO;
    tio.c_cc[VINTR] = 0x07;
    ASSERT_EQ(ioctl(TCSETA, &tio), 0);
    // The low half comes from the caller with ECHO removed, the high half from the old settings.
    EXPECT_EQ(l->tty.termios.c_lflag, (0x5cfu | EXTPROC) & ~ECHO);
    EXPECT_EQ(l->tty.termios.c_cc[VINTR], 0x07);
    EXPECT_EQ(l->tty.termios.c_cc[VWERASE], 0x55);
}

TEST_F(TtyIoctlTest, lock_mask_keeps_locked_bits_and_characters)
{
    // A bit set in the lock record freezes the same bit of the settings, and a nonzero character
    // entry freezes that character.
    l->tty.termios_locked.c_lflag = ECHO;
    l->tty.termios_locked.c_cc[VINTR] = 1;
    termios_record t;
    ASSERT_EQ(ioctl(TCGETS, &t), 0);
    t.c_lflag &= ~(ECHO | ECHOE);
    t.c_cc[VINTR] = 0x01;
    ASSERT_EQ(ioctl(TCSETS, &t), 0);
    // Both bits were cleared in one request: the locked ECHO stays on and the unlocked ECHOE goes.
    // The call still succeeds, so a caller has to read the settings back to see what took effect.
    EXPECT_TRUE(l->tty.termios.c_lflag & ECHO);
    EXPECT_FALSE(l->tty.termios.c_lflag & ECHOE);
    EXPECT_EQ(l->tty.termios.c_cc[VINTR], 0x03);
}

TEST_F(TtyIoctlTest, driver_without_set_termios_keeps_hardware_bits)
{
    termios_record t;
    ASSERT_EQ(ioctl(TCGETS, &t), 0);
    // Asks for a new speed and character size, and also clears HUPCL and CREAD and sets CLOCAL.
    t.c_cflag = (t.c_cflag & ~(CBAUD | CSIZE | HUPCL | CREAD)) | B9600 | CS7 | CLOCAL;
    t.c_ispeed = t.c_ospeed = 1234;
    ASSERT_EQ(ioctl(TCSETS, &t), 0);
    // With no driver method to program the hardware, speed and character size stay as they were,
    // and the requested 1234 is ignored. The three other bits follow the request.
    EXPECT_EQ(l->tty.termios.c_cflag & CBAUD, B38400);
    EXPECT_EQ(l->tty.termios.c_cflag & CSIZE, CS8);
    EXPECT_EQ(l->tty.termios.c_cflag & (HUPCL | CREAD | CLOCAL), CLOCAL);
    EXPECT_EQ(l->tty.termios.c_ospeed, 38400u);
}

TEST_F(TtyIoctlTest, sgttyb_round_trip)
{
    sgttyb_record sg;
    ASSERT_EQ(ioctl(TIOCGETP, &sg), 0);
    EXPECT_EQ(sg.sg_flags, 0x18);
    EXPECT_EQ(sg.sg_erase, 0x7f);
    sg.sg_flags = SG_RAW;
    ASSERT_EQ(ioctl(TIOCSETP, &sg), 0);
    // Raw mode through the old record also sets the read limits: a read waits for one character,
    // with no timer.
    EXPECT_EQ(l->tty.termios.c_cc[VMIN], 1);
    EXPECT_EQ(l->tty.termios.c_cc[VTIME], 0);
    ASSERT_EQ(ioctl(TIOCGETP, &sg), 0);
    EXPECT_EQ(sg.sg_flags, 0x20);
}

TEST_F(TtyIoctlTest, bsd_character_records)
{
    ltchars_record lt;
    ASSERT_EQ(ioctl(TIOCGLTC, &lt), 0);
    EXPECT_EQ(lt.t_suspc, 0x1a);
    // Both suspend characters read back as ^Z (0x1a).
    EXPECT_EQ(lt.t_dsuspc, 0x1a);
    // Six different values, so a character stored in the wrong place would show: the third becomes
    // VSTART and the sixth VEOL2.
    tchars_record tc = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(ioctl(TIOCSETC, &tc), 0);
    EXPECT_EQ(l->tty.termios.c_cc[VSTART], 3);
    EXPECT_EQ(l->tty.termios.c_cc[VEOL2], 6);
}

TEST_F(TtyIoctlTest, refused_requests_change_nothing)
{
    // Snapshot for the comparison at the end, which covers all the refused calls at once.
    termios_record before = l->tty.termios;
    EXPECT_EQ(ioctl(TCFLSH, reinterpret_cast<void *>(3)), -EINVAL);
    EXPECT_EQ(ioctl(TCXONC, reinterpret_cast<void *>(4)), -EINVAL);
    EXPECT_EQ(ioctl(0x5499, nullptr), -ENOIOCTLCMD);
    seam_set_user_fault(reinterpret_cast<void *>(1));
    EXPECT_EQ(ioctl(TCSETS, reinterpret_cast<void *>(0x10)), -EFAULT);
    seam_set_user_fault(nullptr);
    seam_capable = false;
    termios_record lock = {};
    // Would lock every local mode bit if the privilege check let it through.
    lock.c_lflag = ~0u;
    EXPECT_EQ(ioctl(TIOCSLCKTRMIOS, &lock), -EPERM);
    seam_capable = true;
    EXPECT_EQ(memcmp(&before, &l->tty.termios, sizeof(before)), 0);
    EXPECT_EQ(l->tty.termios_locked.c_lflag, 0u);
}

TEST_F(TtyIoctlTest, tcooff_stops_once_and_tcoon_only_undoes_it)
{
    EXPECT_EQ(ioctl(TCXONC, reinterpret_cast<void *>(TCOOFF)), 0);
    EXPECT_EQ(ioctl(TCXONC, reinterpret_cast<void *>(TCOOFF)), 0);
    EXPECT_EQ(l->stops, 1);
    EXPECT_EQ(ioctl(TCXONC, reinterpret_cast<void *>(TCOON)), 0);
    EXPECT_EQ(l->starts, 1);
    // This stop does not come from TCXONC, so TCOON must leave it in place. TCOON releases just
    // the stop that TCOOFF made.
    stop_tty(&l->tty);
    EXPECT_EQ(ioctl(TCXONC, reinterpret_cast<void *>(TCOON)), 0);
    EXPECT_TRUE(l->tty.stopped);
}

TEST(TtyBaud, encoding_table)
{
    // A speed close to a standard one gets that one's code: 9700 is about 1% away from 9600 and
    // decodes as 9600. 9800 is about 2% away, so it is kept exactly, under BOTHER.
    struct {
        u32 speed;
        u32 code;
        u32 decoded;
    } cases[] = {{115200, 17, 115200}, {9600, 13, 9600},   {9700, 13, 9600},
                 {9800, BOTHER, 9800}, {100000, BOTHER, 100000}, {0, 0, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.speed);
        termios_record t = tty_std_termios;
        tty_termios_encode_baud_rate(&t, c.speed, c.speed);
        EXPECT_EQ(t.c_cflag & CBAUD, c.code);
        // Equal speeds leave the input field at 0, which means the input speed follows the output
        // speed.
        EXPECT_EQ(t.c_cflag & CIBAUD, 0u);
        EXPECT_EQ(t.c_cflag & ~(CBAUD | CIBAUD), tty_std_termios.c_cflag & ~CBAUD);
        EXPECT_EQ(tty_termios_baud_rate(&t), c.decoded);
        EXPECT_EQ(tty_termios_input_baud_rate(&t), c.decoded);
    }
    termios_record t = tty_std_termios;
    // Input speed first, then output. When they differ the input code goes into its own field,
    // IBSHIFT bits up.
    tty_termios_encode_baud_rate(&t, 9600, 115200);
    EXPECT_EQ(t.c_cflag & CBAUD, 17u);
    EXPECT_EQ((t.c_cflag & CIBAUD) >> IBSHIFT, 13u);
}

TEST(TtyNames, node_names_and_name_lookup)
{
    // Four lines starting at minor 64, so ttyS1 is minor 65 and ttyS4 is one past the last line.
    tty_driver *d = __tty_alloc_driver(4, nullptr, 0);
    ASSERT_FALSE(IS_ERR(d));
    d->name = "ttyS";
    d->major = 4;
    d->minor_start = 64;
    tty_driver *u = __tty_alloc_driver(1, nullptr, TTY_DRV_UNNUMBERED_NODE);
    ASSERT_FALSE(IS_ERR(u));
    u->name = "tty";
    u->major = 5;
    // The driver list is global and changed under its mutex. Both drivers are taken off it again
    // before their references are dropped, so the list never points at a freed driver.
    mutex_lock(&tty_table_mutex);
    list_add(&d->driver_list, &tty_driver_list);
    list_add(&u->driver_list, &tty_driver_list);
    mutex_unlock(&tty_table_mutex);

    dev_t n = 0;
    EXPECT_EQ(tty_dev_name_to_number("ttyS1", &n), 0);
    EXPECT_EQ(n, MKDEV(4, 65));
    EXPECT_EQ(tty_dev_name_to_number("ttyS4", &n), -ENODEV);
    // A numbered driver needs a line number after its name, so the bare name is malformed rather
    // than unknown.
    EXPECT_EQ(tty_dev_name_to_number("ttyS", &n), -EINVAL);
    EXPECT_EQ(tty_dev_name_to_number("", &n), -EINVAL);
    EXPECT_EQ(tty_dev_name_to_number("tty0", &n), 0);   // the 1-line "tty" driver
    EXPECT_EQ(n, MKDEV(5, 0));
    EXPECT_EQ(tty_dev_name_to_number("ttyX0", &n), -ENODEV);
    char name[64];
    tty_node_name(u, 0, name);
    EXPECT_STREQ(name, "tty");

    mutex_lock(&tty_table_mutex);
    list_del(&d->driver_list);
    list_del(&u->driver_list);
    mutex_unlock(&tty_table_mutex);
    tty_driver_kref_put(d);
    tty_driver_kref_put(u);

    // This driver is never put on the list; it carries just what the name function needs.
    tty_driver pty = {};
    pty.type = TTY_TYPE_PTY;
    pty.name = "pty";
    pty.subtype = PTY_SUBTYPE_MASTER;
    tty_node_name(&pty, 31, name);
    EXPECT_STREQ(name, "ptyqf");
    pty.subtype = PTY_SUBTYPE_SLAVE;
    tty_node_name(&pty, 31, name);
    EXPECT_STREQ(name, "ttyqf");

    // A driver needs at least one line, and one whose node has no number can have no more than
    // one.
    EXPECT_EQ(PTR_ERR(__tty_alloc_driver(0, nullptr, 0)), -EINVAL);
    EXPECT_EQ(PTR_ERR(__tty_alloc_driver(2, nullptr, TTY_DRV_UNNUMBERED_NODE)), -EINVAL);
}

} // namespace
