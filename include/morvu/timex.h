// The kernel clock model of NTP: the adjtimex request and reply record,
// its mode and status bits, and the clock states.
#pragma once
#include <morvu/types.h>

// Mode bits of a request.
constexpr u32 TXM_OFFSET = 0x0001;
constexpr u32 TXM_FREQUENCY = 0x0002;
constexpr u32 TXM_MAXERROR = 0x0004;
constexpr u32 TXM_ESTERROR = 0x0008;
constexpr u32 TXM_STATUS = 0x0010;
constexpr u32 TXM_TIMECONST = 0x0020;
constexpr u32 TXM_TAI = 0x0080;
constexpr u32 TXM_SETOFFSET = 0x0100;
constexpr u32 TXM_MICRO = 0x1000;
constexpr u32 TXM_NANO = 0x2000;
constexpr u32 TXM_TICK = 0x4000;
constexpr u32 TXM_ADJTIME = 0x8000;
constexpr u32 TXM_OFFSET_SINGLESHOT = TXM_ADJTIME | TXM_OFFSET;
constexpr u32 TXM_OFFSET_SS_READ = TXM_OFFSET_SINGLESHOT | TXM_NANO;

// Status bits.
constexpr s32 NTP_ST_PLL = 0x0001;
constexpr s32 NTP_ST_PPSFREQ = 0x0002;
constexpr s32 NTP_ST_PPSTIME = 0x0004;
constexpr s32 NTP_ST_FLL = 0x0008;
constexpr s32 NTP_ST_INS = 0x0010;
constexpr s32 NTP_ST_DEL = 0x0020;
constexpr s32 NTP_ST_UNSYNC = 0x0040;
constexpr s32 NTP_ST_FREQHOLD = 0x0080;
constexpr s32 NTP_ST_PPSSIGNAL = 0x0100;
constexpr s32 NTP_ST_PPSJITTER = 0x0200;
constexpr s32 NTP_ST_PPSWANDER = 0x0400;
constexpr s32 NTP_ST_PPSERROR = 0x0800;
constexpr s32 NTP_ST_CLOCKERR = 0x1000;
constexpr s32 NTP_ST_NANO = 0x2000;
constexpr s32 NTP_ST_MODE = 0x4000;
constexpr s32 NTP_ST_RONLY = 0xff00;

// Clock states.
constexpr int NTP_STATE_OK = 0;
constexpr int NTP_STATE_INS = 1;
constexpr int NTP_STATE_DEL = 2;
constexpr int NTP_STATE_OOP = 3;
constexpr int NTP_STATE_WAIT = 4;
constexpr int NTP_STATE_ERROR = 5;

// Limits of the discipline.
constexpr s64 NTP_MAXPHASE = 500000000;        // ns
constexpr s64 NTP_MAXFREQ_SCALED = 500000LL << 32; // ns/s << 32
constexpr int NTP_MAXTC = 10;
constexpr s32 NTP_MAXERROR_US = 16000000;
constexpr s32 NTP_TICK_MIN_US = 9000;
constexpr s32 NTP_TICK_MAX_US = 11000;

struct kernel_timex_timeval {
    s64 tv_sec;
    s64 tv_usec;
};

// The kernel form of a request and reply; also the user layout of the
// 64-bit clock_adjtime call.
struct kernel_timex {
    u32 modes;
    s32 : 32;
    s64 offset;
    s64 freq;
    s64 maxerror;
    s64 esterror;
    s32 status;
    s32 : 32;
    s64 constant;
    s64 precision;
    s64 tolerance;
    kernel_timex_timeval time;
    s64 tick;
    s64 ppsfreq;
    s64 jitter;
    s32 shift;
    s32 : 32;
    s64 stabil;
    s64 jitcnt;
    s64 calcnt;
    s64 errcnt;
    s64 stbcnt;
    s32 tai;
    s32 reserved[11];
};
static_assert(sizeof(kernel_timex) == 208);
static_assert(__builtin_offsetof(kernel_timex, status) == 40);
static_assert(__builtin_offsetof(kernel_timex, constant) == 48);
static_assert(__builtin_offsetof(kernel_timex, time) == 72);
static_assert(__builtin_offsetof(kernel_timex, shift) == 112);
static_assert(__builtin_offsetof(kernel_timex, stabil) == 120);
static_assert(__builtin_offsetof(kernel_timex, tai) == 160);

// The whole adjtimex operation: the clock state (0 to 5) or an error.
[[nodiscard]] int adjtimex_apply(kernel_timex *txc);
