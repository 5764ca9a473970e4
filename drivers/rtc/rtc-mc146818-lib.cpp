// The register protocol of MC146818-compatible clocks: reads outside the
// update cycle, BCD values, and updates stopped while the time is written.
#include <morvu/mc146818rtc.h>
#include <morvu/rtc.h>
#include <morvu/bcd.h>
#include <morvu/delay.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include <uapi/errno.h>
#include <asm/io.h>

constinit DEFINE_SPINLOCK(rtc_lock);

namespace {

void port_write(unsigned long port, u8 v) { iowrite8(v, reinterpret_cast<volatile void *>(isa_io_base + port)); }
u8 port_read(unsigned long port) { return ioread8(reinterpret_cast<const volatile void *>(isa_io_base + port)); }

} // namespace

u8 CMOS_READ(u8 reg)
{
    udelay(1);
    port_write(RTC_PORT_INDEX, reg);
    return port_read(RTC_PORT_DATA);
}

void CMOS_WRITE(u8 value, u8 reg)
{
    udelay(1);
    port_write(RTC_PORT_INDEX, reg);
    udelay(1);
    port_write(RTC_PORT_DATA, value);
}

bool mc146818_does_rtc_work()
{
    for (int i = 0; i < 10; i++) {
        unsigned long flags;
        spin_lock_irqsave(&rtc_lock, flags);
        u8 a = CMOS_READ(RTC_REG_A);
        spin_unlock_irqrestore(&rtc_lock, flags);
        if (!(a & RTC_UIP))
            return true;
        mdelay(1);
    }
    return false;
}

namespace {

// Runs callback between two reads of the seconds register that agree, with
// no update cycle seen around it; tries times.
bool avoid_uip_tries(int tries, void (*callback)(unsigned char seconds, void *param), void *param)
{
    for (int i = 0; i < tries; i++) {
        unsigned long flags;
        spin_lock_irqsave(&rtc_lock, flags);
        u8 seconds = CMOS_READ(RTC_SECONDS);
        if (CMOS_READ(RTC_REG_A) & RTC_UIP) {
            spin_unlock_irqrestore(&rtc_lock, flags);
            mdelay(1);
            continue;
        }
        if (CMOS_READ(RTC_SECONDS) != seconds) {
            spin_unlock_irqrestore(&rtc_lock, flags);
            continue;
        }
        if (callback)
            callback(seconds, param);
        if (CMOS_READ(RTC_REG_A) & RTC_UIP) {
            spin_unlock_irqrestore(&rtc_lock, flags);
            mdelay(1);
            continue;
        }
        if (CMOS_READ(RTC_SECONDS) != seconds) {
            spin_unlock_irqrestore(&rtc_lock, flags);
            continue;
        }
        spin_unlock_irqrestore(&rtc_lock, flags);
        return true;
    }
    return false;
}

struct time_regs {
    u8 seconds, minutes, hours, day, month, year, ctrl;
};

void read_time_regs(unsigned char seconds, void *param)
{
    auto *p = static_cast<time_regs *>(param);
    p->seconds = seconds;
    p->minutes = CMOS_READ(RTC_MINUTES);
    p->hours = CMOS_READ(RTC_HOURS);
    p->day = CMOS_READ(RTC_DAY_OF_MONTH);
    p->month = CMOS_READ(RTC_MONTH);
    p->year = CMOS_READ(RTC_YEAR);
    p->ctrl = CMOS_READ(RTC_REG_B);
}

} // namespace

bool mc146818_avoid_UIP(void (*callback)(unsigned char seconds, void *param), void *param)
{
    return avoid_uip_tries(10, callback, param);
}

int mc146818_get_time(rtc_calendar_time *tm)
{
    time_regs p = {};
    if (!avoid_uip_tries(11, read_time_regs, &p)) {
        *tm = {};
        return -EIO;
    }
    tm->second = (int)_bcd2bin(p.seconds);
    tm->minute = (int)_bcd2bin(p.minutes);
    tm->hour = (int)_bcd2bin(p.hours);
    tm->day = (int)_bcd2bin(p.day);
    tm->month = (int)_bcd2bin(p.month) - 1;
    tm->year = (int)_bcd2bin(p.year);
    // Two-digit years: 70-99 are 1970-1999, 00-69 are 2000-2069.
    if (tm->year < 70)
        tm->year += 100;
    return 0;
}

int mc146818_set_time(rtc_calendar_time *tm)
{
    unsigned int yrs = (unsigned int)tm->year;
    if (yrs > 169)
        return -EINVAL;
    if (yrs >= 100)
        yrs -= 100;
    u8 sec = _bin2bcd((u8)tm->second);
    u8 min = _bin2bcd((u8)tm->minute);
    u8 hrs = _bin2bcd((u8)tm->hour);
    u8 day = _bin2bcd((u8)tm->day);
    u8 mon = _bin2bcd((u8)(tm->month + 1));
    u8 year = _bin2bcd((u8)yrs);

    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    u8 save_control = CMOS_READ(RTC_REG_B);
    CMOS_WRITE(save_control | RTC_SET, RTC_REG_B);
    u8 save_freq_select = CMOS_READ(RTC_REG_A);
    CMOS_WRITE(save_freq_select | RTC_DIV_RESET, RTC_REG_A);
    CMOS_WRITE(year, RTC_YEAR);
    CMOS_WRITE(mon, RTC_MONTH);
    CMOS_WRITE(day, RTC_DAY_OF_MONTH);
    CMOS_WRITE(hrs, RTC_HOURS);
    CMOS_WRITE(min, RTC_MINUTES);
    CMOS_WRITE(sec, RTC_SECONDS);
    CMOS_WRITE(save_control, RTC_REG_B);
    CMOS_WRITE(save_freq_select, RTC_REG_A);
    spin_unlock_irqrestore(&rtc_lock, flags);
    return 0;
}
