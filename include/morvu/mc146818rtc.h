// The MC146818-compatible clock at the legacy ports 0x70/0x71: register
// numbers and bits, the register protocol of the library, and the board
// data of the CMOS driver.
#pragma once
#include <morvu/types.h>
#include <morvu/spinlock.h>

struct rtc_calendar_time;

constexpr unsigned long RTC_PORT_INDEX = 0x70;
constexpr unsigned long RTC_PORT_DATA = 0x71;

constexpr u8 RTC_SECONDS = 0x00, RTC_SECONDS_ALARM = 0x01;
constexpr u8 RTC_MINUTES = 0x02, RTC_MINUTES_ALARM = 0x03;
constexpr u8 RTC_HOURS = 0x04, RTC_HOURS_ALARM = 0x05;
constexpr u8 RTC_DAY_OF_MONTH = 0x07, RTC_MONTH = 0x08, RTC_YEAR = 0x09;
constexpr u8 RTC_REG_A = 0x0a, RTC_REG_B = 0x0b, RTC_REG_C = 0x0c, RTC_REG_D = 0x0d;

constexpr u8 RTC_UIP = 0x80;         // A: update in progress
constexpr u8 RTC_REF_CLCK_32KHZ = 0x20;
constexpr u8 RTC_DIV_RESET = 0x70;
constexpr u8 RTC_SET = 0x80;         // B: stop updates
constexpr u8 RTC_PIE = 0x40, RTC_AIE = 0x20, RTC_UIE = 0x10;
constexpr u8 RTC_IRQMASK = RTC_PIE | RTC_AIE | RTC_UIE;
constexpr u8 RTC_DM_BINARY = 0x04, RTC_24H = 0x02, RTC_DST_EN = 0x01;
constexpr u8 RTC_IRQF = 0x80;        // C: any interrupt
constexpr u8 RTC_VRT = 0x80;         // D: battery and contents valid

// Interrupts off around every register sequence; on this single-processor
// system that is all the lock does.
extern spinlock_t rtc_lock;

// One register: the index to port 0x70, then the data at port 0x71.
u8 CMOS_READ(u8 reg);
void CMOS_WRITE(u8 value, u8 reg);

bool mc146818_does_rtc_work();
bool mc146818_avoid_UIP(void (*callback)(unsigned char seconds, void *param), void *param);
[[nodiscard]] int mc146818_get_time(rtc_calendar_time *tm);
[[nodiscard]] int mc146818_set_time(rtc_calendar_time *tm);

// Board data of the CMOS driver.
struct cmos_board_info {
    unsigned int flags; // CMOS_RTC_FLAGS_NOFREQ: leave the periodic rate alone
    int space_bytes;
    u8 day_alarm_reg;
    u8 month_alarm_reg;
    u8 century_reg;
};
constexpr unsigned int CMOS_RTC_FLAGS_NOFREQ = 1u << 0;
