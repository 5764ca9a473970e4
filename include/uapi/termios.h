// The terminal interface as 32-bit PowerPC user space sees it: settings
// records, flag values, special-character indices and ioctl numbers.
#pragma once
#include <morvu/types.h>

constexpr unsigned int NCCS = 19;
constexpr unsigned int NCC = 10;

// Special-character indices of the termios record.
constexpr unsigned int VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VMIN = 5, VEOL = 6, VTIME = 7,
                       VEOL2 = 8, VSWTC = 9, VWERASE = 10, VREPRINT = 11, VSUSP = 12, VSTART = 13, VSTOP = 14,
                       VLNEXT = 15, VDISCARD = 16;

// Input modes.
constexpr u32 IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20, INLCR = 0x40,
              IGNCR = 0x80, ICRNL = 0x100, IXON = 0x200, IXOFF = 0x400, IXANY = 0x800, IUCLC = 0x1000,
              IMAXBEL = 0x2000, IUTF8 = 0x4000;
// Output modes.
constexpr u32 OPOST = 0x1, ONLCR = 0x2, OLCUC = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20, OFILL = 0x40,
              OFDEL = 0x80, NLDLY = 0x300, TABDLY = 0xc00, XTABS = 0xc00, CRDLY = 0x3000, FFDLY = 0x4000,
              BSDLY = 0x8000, VTDLY = 0x10000;
// Control modes: the output speed code in the low byte, the input one in
// bits 16 to 23.
constexpr u32 CBAUD = 0xff, CIBAUD = 0xff0000, IBSHIFT = 16, BOTHER = 0x1f, B0 = 0, B9600 = 13, B38400 = 15,
              B115200 = 17, CSIZE = 0x300, CS5 = 0, CS6 = 0x100, CS7 = 0x200, CS8 = 0x300, CSTOPB = 0x400,
              CREAD = 0x800, PARENB = 0x1000, PARODD = 0x2000, HUPCL = 0x4000, CLOCAL = 0x8000,
              CMSPAR = 0x40000000, CRTSCTS = 0x80000000;
// Local modes.
constexpr u32 ECHOKE = 0x1, ECHOE = 0x2, ECHOK = 0x4, ECHO = 0x8, ECHONL = 0x10, ECHOPRT = 0x20, ECHOCTL = 0x40,
              ISIG = 0x80, ICANON = 0x100, IEXTEN = 0x400, TOSTOP = 0x400000, FLUSHO = 0x800000,
              PENDIN = 0x20000000, EXTPROC = 0x10000000, NOFLSH = 0x80000000;

// TCXONC and TCFLSH arguments.
constexpr unsigned long TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3;
constexpr int TCIFLUSH = 0, TCOFLUSH = 1, TCIOFLUSH = 2;

// The settings record, also the kernel's own (c_line follows c_cc here).
struct termios_record {
    u32 c_iflag;
    u32 c_oflag;
    u32 c_cflag;
    u32 c_lflag;
    u8 c_cc[NCCS];
    u8 c_line;
    u32 c_ispeed;
    u32 c_ospeed;
};
static_assert(sizeof(termios_record) == 44);
static_assert(__builtin_offsetof(termios_record, c_cc) == 16);
static_assert(__builtin_offsetof(termios_record, c_line) == 35);
static_assert(__builtin_offsetof(termios_record, c_ispeed) == 36);
static_assert(__builtin_offsetof(termios_record, c_ospeed) == 40);

// The older short record: 16-bit flag words, c_line before the characters.
struct termio_record {
    u16 c_iflag;
    u16 c_oflag;
    u16 c_cflag;
    u16 c_lflag;
    u8 c_line;
    u8 c_cc[NCC];
};
static_assert(sizeof(termio_record) == 20);
static_assert(__builtin_offsetof(termio_record, c_cc) == 9);

struct sgttyb_record {
    u8 sg_ispeed;
    u8 sg_ospeed;
    u8 sg_erase;
    u8 sg_kill;
    u16 sg_flags;
};
static_assert(sizeof(sgttyb_record) == 6);
constexpr u16 SG_CBREAK = 0x02, SG_ECHO = 0x08, SG_CRMOD = 0x10, SG_RAW = 0x20;

struct tchars_record {
    u8 t_intrc, t_quitc, t_startc, t_stopc, t_eofc, t_brkc;
};
static_assert(sizeof(tchars_record) == 6);

struct ltchars_record {
    u8 t_suspc, t_dsuspc, t_rprntc, t_flushc, t_werasc, t_lnextc;
};
static_assert(sizeof(ltchars_record) == 6);

struct winsize_record {
    u16 ws_row;
    u16 ws_col;
    u16 ws_xpixel;
    u16 ws_ypixel;
};
static_assert(sizeof(winsize_record) == 8);

// TIOCGICOUNT's counters.
struct serial_icounter_record {
    s32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
    s32 reserved[9];
};
static_assert(sizeof(serial_icounter_record) == 80);

// TIOCGSERIAL and TIOCSSERIAL.
struct serial_info_record {
    s32 type;
    s32 line;
    u32 port;
    s32 irq;
    s32 flags;
    s32 xmit_fifo_size;
    s32 custom_divisor;
    s32 baud_base;
    u16 close_delay;
    u8 io_type;
    u8 reserved_char;
    s32 hub6;
    u16 closing_wait;
    u16 closing_wait2;
    u32 iomem_base;
    u16 iomem_reg_shift;
    u32 port_high;
    u32 iomap_base;
};
static_assert(sizeof(serial_info_record) == 60);
static_assert(__builtin_offsetof(serial_info_record, closing_wait) == 40);
static_assert(__builtin_offsetof(serial_info_record, iomem_reg_shift) == 48);
static_assert(__builtin_offsetof(serial_info_record, port_high) == 52);

// Ioctl numbers (direction bits 29 to 31, size at bit 16 on this ABI).
constexpr unsigned int TCGETS = 0x402c7413, TCSETS = 0x802c7414, TCSETSW = 0x802c7415, TCSETSF = 0x802c7416,
                       TCGETA = 0x40147417, TCSETA = 0x80147418, TCSETAW = 0x80147419, TCSETAF = 0x8014741c,
                       TCSBRK = 0x2000741d, TCXONC = 0x2000741e, TCFLSH = 0x2000741f, TIOCGETP = 0x40067408,
                       TIOCSETP = 0x80067409, TIOCSETN = 0x8006740a, TIOCSETC = 0x80067411,
                       TIOCGETC = 0x40067412, TIOCGLTC = 0x40067474, TIOCSLTC = 0x80067475,
                       TIOCSWINSZ = 0x80087467, TIOCGWINSZ = 0x40087468, TIOCOUTQ = 0x40047473,
                       TIOCSPGRP = 0x80047476, TIOCGPGRP = 0x40047477, FIONREAD = 0x4004667f,
                       TIOCINQ = FIONREAD, TIOCEXCL = 0x540c, TIOCNXCL = 0x540d, TIOCSCTTY = 0x540e,
                       TIOCSTI = 0x5412, TIOCMGET = 0x5415, TIOCMBIS = 0x5416, TIOCMBIC = 0x5417,
                       TIOCMSET = 0x5418, TIOCGSOFTCAR = 0x5419, TIOCSSOFTCAR = 0x541a, TIOCCONS = 0x541d,
                       TIOCGSERIAL = 0x541e, TIOCSSERIAL = 0x541f, TIOCPKT = 0x5420, TIOCNOTTY = 0x5422,
                       TIOCSETD = 0x5423, TIOCGETD = 0x5424, TCSBRKP = 0x5425, TIOCSBRK = 0x5427,
                       TIOCCBRK = 0x5428, TIOCGSID = 0x5429, TIOCGPTN = 0x40045430, TIOCSPTLCK = 0x80045431,
                       TIOCGDEV = 0x40045432, TIOCSIG = 0x80045436, TIOCVHANGUP = 0x5437, TIOCGPKT = 0x40045438,
                       TIOCGPTLCK = 0x40045439, TIOCGEXCL = 0x40045440, TIOCGPTPEER = 0x20005441,
                       TIOCGLCKTRMIOS = 0x5456, TIOCSLCKTRMIOS = 0x5457, TIOCGICOUNT = 0x545d;
