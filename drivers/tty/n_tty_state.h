// N_TTY's per-terminal state, shared with its fuzz target.
#pragma once
#include <morvu/tty.h>

// Sizes, echo codes and the plain data record for one terminal, with no code of its own. Input and
// echo text sit in two separate 4096-byte buffers, each with its own head and tail indexes.
constexpr u32 N_TTY_BUF_SIZE = 4096;
// Wraps correctly only while the size is a power of two: 4097 & 4095 = 1.
constexpr u32 N_TTY_MASK = N_TTY_BUF_SIZE - 1;
constexpr int TTY_THRESHOLD_THROTTLE = 128;
constexpr int TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr u32 ECHO_COMMIT_WATERMARK = 256;
constexpr u32 ECHO_BLOCK = 256;
constexpr u32 ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);
static_assert(ECHO_DISCARD_WATERMARK == 3808);

constexpr u8 ECHO_OP_START = 0xff;
constexpr u8 ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr u8 ECHO_OP_SET_CANON_COL = 0x81;
constexpr u8 ECHO_OP_ERASE_TAB = 0x82;

struct n_tty_state {
    u32 read_head;
    u32 commit_head;
    u32 canon_head;
    u32 echo_head;
    u32 echo_commit;
    u32 echo_mark;
    unsigned long char_map[256 / BITS_PER_LONG];
    u32 overrun_time;
    int num_overrun;
    bool no_room;
    unsigned int lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
    u8 read_buf[N_TTY_BUF_SIZE];
    // One bit for each slot of read_buf, so both must be sized together.
    unsigned long read_flags[N_TTY_BUF_SIZE / BITS_PER_LONG];
    u8 echo_buf[N_TTY_BUF_SIZE];
    u32 read_tail;
    unsigned int column;
    unsigned int canon_column;
    u32 echo_tail;
    sleep_mutex atomic_read_lock;
    sleep_mutex output_lock;
};

