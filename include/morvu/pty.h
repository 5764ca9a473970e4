// Pseudo-terminals: legacy pairs with fixed numbers and Unix98 pairs made
// through /dev/ptmx, whose slaves are devpts nodes.
#pragma once
#include <morvu/tty.h>

constexpr u8 TIOCPKT_DATA = 0x00, TIOCPKT_FLUSHREAD = 0x01, TIOCPKT_FLUSHWRITE = 0x02, TIOCPKT_STOP = 0x04,
             TIOCPKT_START = 0x08, TIOCPKT_NOSTOP = 0x10, TIOCPKT_DOSTOP = 0x20, TIOCPKT_IOCTL = 0x40;
constexpr int PTY_PORT_BUFFER_LIMIT = 8192;

extern int pty_legacy_count;
extern tty_driver *ptm_driver;
extern tty_driver *pts_driver;
extern sleep_mutex devpts_lock;

int pty_subsystem_init();
[[nodiscard]] int pty_pair_install(tty_driver *driver, tty_struct *tty, bool legacy);
int ptmx_file_open(inode *in, file *f);
[[nodiscard]] int pty_open_peer(file *master, tty_struct *tty, int flags);

int pty_tty_open(tty_struct *tty, file *f);
void pty_tty_close(tty_struct *tty, file *f);
int pty_tty_write(tty_struct *tty, const u8 *buf, int count);
unsigned int pty_tty_write_room(tty_struct *tty);
unsigned int pty_tty_chars_in_buffer(tty_struct *tty);
void pty_tty_flush_buffer(tty_struct *tty);
void pty_tty_unthrottle(tty_struct *tty);
void pty_tty_stop(tty_struct *tty);
void pty_tty_start(tty_struct *tty);
void pty_tty_cleanup(tty_struct *tty);
void pty_tty_set_termios(tty_struct *tty, const termios_record *old);
int pty_tty_resize(tty_struct *tty, winsize_record *ws);
int pty_devpts_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg);
int pty_legacy_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg);
