// A fake terminal for the host: a zeroed line record with the default
// settings, a port, and a driver that records what it is asked to do.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "seam/seam.h"
#include "seam/seam_workqueue.h"
#include <morvu/tty.h>
#include <morvu/err.h>

struct fake_line {
    tty_struct tty;
    tty_port port;
    tty_driver driver;
    std::string out;      // bytes the driver was given
    int room = 1 << 20;   // write_room's answer
    int throttles = 0, unthrottles = 0, stops = 0, starts = 0, flushes = 0;
};

fake_line *fake_of(tty_struct *tty);
fake_line *fake_line_new(u32 driver_flags = 0);
void fake_line_free(fake_line *l);

// N_TTY's entry points through the attached instance.
int fake_receive(fake_line *l, const std::string &in, const u8 *flags = nullptr);
// One read call (and its continuations) of up to n bytes.
ssize_t fake_read(fake_line *l, std::string *got, size_t n);
ssize_t fake_write(fake_line *l, const std::string &s);
void fake_set_termios(fake_line *l, const termios_record &t);
