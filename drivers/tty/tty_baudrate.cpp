// Speed codes of the control flags and the speeds they stand for.
#include <morvu/tty.h>

constinit const u32 tty_speed_table[TTY_SPEED_CODES] = {
    0,       50,      75,      110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,    4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,  576000,
    921600,  1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};
static_assert(sizeof(tty_speed_table) / sizeof(tty_speed_table[0]) == TTY_SPEED_CODES);

u32 tty_termios_baud_rate(const termios_record *t)
{
    u32 code = t->c_cflag & CBAUD;
    if (code == TTY_SPEED_OTHER)
        return t->c_ospeed;
    return code < TTY_SPEED_CODES ? tty_speed_table[code] : 0;
}

u32 tty_termios_input_baud_rate(const termios_record *t)
{
    u32 code = (t->c_cflag >> IBSHIFT) & CBAUD;
    if (code == B0)
        return tty_termios_baud_rate(t);
    if (code == TTY_SPEED_OTHER)
        return t->c_ispeed;
    return code < TTY_SPEED_CODES ? tty_speed_table[code] : 0;
}

void tty_termios_encode_baud_rate(termios_record *t, u32 ibaud, u32 obaud)
{
    if (obaud == 0)
        ibaud = 0;
    t->c_ispeed = ibaud;
    t->c_ospeed = obaud;

    bool ibinput = (t->c_cflag >> IBSHIFT) & CBAUD;
    u32 iclose = ibaud / 50, oclose = obaud / 50;
    if ((t->c_cflag & CBAUD) == TTY_SPEED_OTHER) {
        oclose = 0;
        if (!ibinput)
            iclose = 0;
    }
    if (((t->c_cflag >> IBSHIFT) & CBAUD) == TTY_SPEED_OTHER)
        iclose = 0;

    t->c_cflag &= ~(CBAUD | CIBAUD);
    int ifound = -1, ofound = -1;
    for (int i = 0; i < TTY_SPEED_CODES; i++) {
        u32 s = tty_speed_table[i];
        if (obaud - oclose <= s && obaud + oclose >= s) {
            t->c_cflag |= u32(i);
            ofound = i;
        }
        if (ibaud - iclose <= s && ibaud + iclose >= s) {
            if (ofound == i && !ibinput) {
                ifound = i;
            } else {
                ifound = i;
                t->c_cflag |= u32(i) << IBSHIFT;
            }
        }
    }
    if (ofound == -1)
        t->c_cflag |= TTY_SPEED_OTHER;
    if (ifound == -1 && (ibaud != obaud || ibinput))
        t->c_cflag |= TTY_SPEED_OTHER << IBSHIFT;
}

void tty_encode_baud_rate(tty_struct *tty, u32 ibaud, u32 obaud)
{
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}
