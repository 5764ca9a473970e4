// The CMOS clock: an MC146818-compatible chip at the legacy ports, with
// alarms when it has a usable interrupt. Binds at most once. All register
// sequences run with interrupts off, so the handler never interleaves.
#include "rtc-core.h"
#include <morvu/mc146818rtc.h>
#include <morvu/rtc.h>
#include <morvu/platform_device.h>
#include <morvu/ioport.h>
#include <morvu/irq.h>
#include <morvu/interrupt.h>
#include <morvu/of.h>
#include <morvu/seq_file.h>
#include <morvu/ratelimit.h>
#include <morvu/system_state.h>
#include <morvu/bcd.h>
#include <morvu/init.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

struct cmos_clock_state {
    rtc_device *rtc;
    device *dev; // non-null while bound
    int irq;     // usable when > 0, otherwise -1
    resource_node *ports;
    s64 alarm_expires;
    u8 day_alarm_reg;
    u8 month_alarm_reg;
    u8 century_reg;
};

constinit cmos_clock_state cmos_rtc{};
constinit DEFINE_RATELIMIT_STATE(cmos_read_rs, 5 * 100, 10);

bool irq_usable() { return cmos_rtc.irq > 0; }

int read_time_logged(device *dev, rtc_calendar_time *tm)
{
    int err = mc146818_get_time(tm);
    if (err && __ratelimit(&cmos_read_rs))
        dev_err(dev, "unable to read current time\n");
    return err;
}

int cmos_read_time(device *dev, rtc_calendar_time *tm) { return read_time_logged(dev, tm); }

int cmos_time_write(device *, rtc_calendar_time *tm) { return mc146818_set_time(tm); }

// Interrupts off.
void cmos_check_intr(u8 control)
{
    u8 flags = CMOS_READ(RTC_REG_C);
    flags &= (control & RTC_IRQMASK) | RTC_IRQF;
    if ((flags & RTC_IRQF) && (flags & RTC_IRQMASK))
        rtc_update_irq(cmos_rtc.rtc, 1, flags);
}

void cmos_irq_bits_clear(u8 mask)
{
    u8 b = CMOS_READ(RTC_REG_B) & (u8)~mask;
    CMOS_WRITE(b, RTC_REG_B);
    cmos_check_intr(b);
}

void cmos_irq_bits_set(u8 mask)
{
    u8 b = CMOS_READ(RTC_REG_B);
    cmos_check_intr(b); // stale flags first
    b |= mask;
    CMOS_WRITE(b, RTC_REG_B);
    cmos_check_intr(b);
}

struct alarm_regs {
    u8 sec, min, hour, day, mon, ctrl;
};

void read_alarm_regs(unsigned char, void *param)
{
    auto *p = static_cast<alarm_regs *>(param);
    p->sec = CMOS_READ(RTC_SECONDS_ALARM);
    p->min = CMOS_READ(RTC_MINUTES_ALARM);
    p->hour = CMOS_READ(RTC_HOURS_ALARM);
    if (cmos_rtc.day_alarm_reg) {
        p->day = CMOS_READ(cmos_rtc.day_alarm_reg) & 0x3f;
        if (!p->day)
            p->day = 0xff; // not given
    }
    if (cmos_rtc.month_alarm_reg) {
        p->mon = CMOS_READ(cmos_rtc.month_alarm_reg);
        if (!p->mon)
            p->mon = 0xff;
    }
    p->ctrl = CMOS_READ(RTC_REG_B);
}

int decode_or_missing(u8 raw, u8 limit) { return raw <= limit ? (int)_bcd2bin(raw) : -1; }

int cmos_alarm_read(device *, rtc_alarm_record *alarm)
{
    if (!irq_usable())
        return -ETIMEDOUT;
    alarm_regs p = {};
    if (!mc146818_avoid_UIP(read_alarm_regs, &p))
        return -EIO;
    alarm->time.second = decode_or_missing(p.sec, 0x59);
    alarm->time.minute = decode_or_missing(p.min, 0x59);
    alarm->time.hour = decode_or_missing(p.hour, 0x23);
    if (cmos_rtc.day_alarm_reg)
        alarm->time.day = decode_or_missing(p.day, 0x31);
    if (cmos_rtc.month_alarm_reg) {
        int m = decode_or_missing(p.mon, 0x12);
        alarm->time.month = m >= 0 ? m - 1 : -1;
    }
    alarm->enabled = (p.ctrl & RTC_AIE) ? 1 : 0;
    alarm->pending = 0;
    return 0;
}

// Now with the month or year advanced, the day lowered to fit.
s64 reach_limit(rtc_calendar_time now, bool year)
{
    if (year) {
        now.year++;
    } else if (now.month == 11) {
        now.month = 0;
        now.year++;
    } else {
        now.month++;
    }
    int days = rtc_month_days((u32)now.month, (u32)now.year + 1900);
    if (now.day > days)
        now.day = days;
    return rtc_tm_to_time64(&now);
}

int cmos_alarm_reach_check(device *dev, rtc_alarm_record *alarm)
{
    rtc_calendar_time now;
    (void)read_time_logged(dev, &now); // a zeroed record refuses any real alarm
    s64 t_alarm = rtc_tm_to_time64(&alarm->time);
    s64 t_now = rtc_tm_to_time64(&now);
    if (!cmos_rtc.day_alarm_reg) {
        if (t_alarm > t_now + 86399) {
            dev_err(dev, "Alarms can be up to one day in the future\n");
            return -EINVAL;
        }
    } else if (!cmos_rtc.month_alarm_reg) {
        if (t_alarm > reach_limit(now, false) - 1) {
            dev_err(dev, "Alarms can be up to one month in the future\n");
            return -EINVAL;
        }
    } else if (t_alarm > reach_limit(now, true) - 1) {
        dev_err(dev, "Alarms can be up to one year in the future\n");
        return -EINVAL;
    }
    return 0;
}

struct alarm_write {
    u8 mon, mday, hrs, min, sec;
    bool enabled;
};

void write_alarm_regs(unsigned char, void *param)
{
    auto *p = static_cast<alarm_write *>(param);
    cmos_irq_bits_clear(RTC_AIE);
    CMOS_WRITE(p->hrs, RTC_HOURS_ALARM);
    CMOS_WRITE(p->min, RTC_MINUTES_ALARM);
    CMOS_WRITE(p->sec, RTC_SECONDS_ALARM);
    if (cmos_rtc.day_alarm_reg)
        CMOS_WRITE(p->mday, cmos_rtc.day_alarm_reg);
    if (cmos_rtc.month_alarm_reg)
        CMOS_WRITE(p->mon, cmos_rtc.month_alarm_reg);
    if (p->enabled)
        cmos_irq_bits_set(RTC_AIE);
}

u8 encode_or_any(int v, int lo, int hi) { return v >= lo && v <= hi ? _bin2bcd((unsigned int)v) : 0xff; }

int cmos_alarm_write(device *dev, rtc_alarm_record *alarm)
{
    if (!irq_usable())
        return -EIO;
    int err = cmos_alarm_reach_check(dev, alarm);
    if (err)
        return err;
    alarm_write p = {
        .mon = encode_or_any(alarm->time.month + 1, 1, 12),
        .mday = encode_or_any(alarm->time.day, 1, 31),
        .hrs = encode_or_any(alarm->time.hour, 0, 23),
        .min = encode_or_any(alarm->time.minute, 0, 59),
        .sec = encode_or_any(alarm->time.second, 0, 59),
        .enabled = alarm->enabled != 0,
    };
    if (!mc146818_avoid_UIP(write_alarm_regs, &p))
        return -ETIMEDOUT;
    cmos_rtc.alarm_expires = rtc_tm_to_time64(&alarm->time);
    return 0;
}

int cmos_alarm_irq_switch(device *, unsigned int enabled)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    if (enabled)
        cmos_irq_bits_set(RTC_AIE);
    else
        cmos_irq_bits_clear(RTC_AIE);
    spin_unlock_irqrestore(&rtc_lock, flags);
    return 0;
}

int cmos_proc(device *, seq_file *seq)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    u8 b = CMOS_READ(RTC_REG_B);
    u8 d = CMOS_READ(RTC_REG_D);
    spin_unlock_irqrestore(&rtc_lock, flags);
    auto yn = [](bool v) { return v ? "yes" : "no"; };
    seq_printf(seq,
               "periodic_IRQ\t: %s\nupdate_IRQ\t: %s\nHPET_emulated\t: %s\nBCD\t\t: %s\nDST_enable\t: %s\n"
               "periodic_freq\t: %d\nbatt_status\t: %s\n",
               yn(b & RTC_PIE), yn(b & RTC_UIE), "no", yn(!(b & RTC_DM_BINARY)), yn(b & RTC_DST_EN),
               cmos_rtc.rtc->periodic_freq, (d & RTC_VRT) ? "okay" : "dead");
    return 0;
}

constexpr rtc_class_ops cmos_rtc_ops = {
    .read_time = cmos_read_time,
    .set_time = cmos_time_write,
    .read_alarm = cmos_alarm_read,
    .set_alarm = cmos_alarm_write,
    .proc = cmos_proc,
    .alarm_irq_enable = cmos_alarm_irq_switch,
};

constexpr rtc_class_ops cmos_rtc_ops_no_alarm = {
    .read_time = cmos_read_time,
    .set_time = cmos_time_write,
    .proc = cmos_proc,
};

irqreturn_t cmos_irq_handler(int, void *cookie)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    u8 irqstat = CMOS_READ(RTC_REG_C);
    u8 control = CMOS_READ(RTC_REG_B);
    irqstat &= (control & RTC_IRQMASK) | RTC_IRQF;
    // Hardware alarms are one-shot.
    if (irqstat & RTC_AIE) {
        control &= (u8)~RTC_AIE;
        CMOS_WRITE(control, RTC_REG_B);
        irqstat = CMOS_READ(RTC_REG_C);
        irqstat &= (control & RTC_IRQMASK) | RTC_IRQF;
    }
    spin_unlock_irqrestore(&rtc_lock, flags);
    if ((irqstat & RTC_IRQF) && (irqstat & RTC_IRQMASK)) {
        rtc_update_irq(static_cast<rtc_device *>(cookie), 1, irqstat);
        return IRQ_RET_HANDLED;
    }
    return IRQ_RET_NONE;
}

void cmos_release_ports()
{
    if (cmos_rtc.ports)
        __release_region(&ioport_resource, cmos_rtc.ports->start, resource_size(cmos_rtc.ports));
    cmos_rtc.ports = nullptr;
    cmos_rtc.dev = nullptr;
}

u8 board_reg(u8 reg) { return reg >= 0x80 ? 0 : reg; }

int cmos_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    if (const of_node *np = dev->of_node) {
        u32 v;
        unsigned long flags;
        if (!of_property_read_u32(np, "ctrl-reg", &v)) {
            spin_lock_irqsave(&rtc_lock, flags);
            CMOS_WRITE((u8)v, RTC_REG_B);
            spin_unlock_irqrestore(&rtc_lock, flags);
        }
        if (!of_property_read_u32(np, "freq-reg", &v)) {
            spin_lock_irqsave(&rtc_lock, flags);
            CMOS_WRITE((u8)v, RTC_REG_A);
            spin_unlock_irqrestore(&rtc_lock, flags);
        }
    }
    resource_node *ports = platform_get_resource(pdev, IORESOURCE_IO, 0);
    int irq = platform_get_irq(pdev, 0);
    if (irq <= 0)
        irq = -1;

    if (cmos_rtc.dev)
        return -EBUSY;
    if (!ports)
        return -ENODEV;
    cmos_rtc.ports = __request_region(&ioport_resource, ports->start, resource_size(ports), "rtc_cmos", 0);
    if (!cmos_rtc.ports)
        return -EBUSY;

    int address_space = resource_size(ports) > 2 ? 256 : 128;
    unsigned int board_flags = 0;
    cmos_rtc.day_alarm_reg = cmos_rtc.month_alarm_reg = cmos_rtc.century_reg = 0;
    if (auto *info = static_cast<const cmos_board_info *>(dev->platform_data)) {
        board_flags = info->flags;
        if (info->space_bytes)
            address_space = info->space_bytes;
        cmos_rtc.day_alarm_reg = board_reg(info->day_alarm_reg);
        cmos_rtc.month_alarm_reg = board_reg(info->month_alarm_reg);
        cmos_rtc.century_reg = board_reg(info->century_reg);
    }
    cmos_rtc.irq = irq;
    cmos_rtc.dev = dev;
    dev_set_drvdata(dev, &cmos_rtc);

    cmos_rtc.rtc = devm_rtc_allocate_device(dev);
    if (IS_ERR(cmos_rtc.rtc)) {
        int err = (int)PTR_ERR(cmos_rtc.rtc);
        cmos_rtc.rtc = nullptr;
        cmos_release_ports();
        return err;
    }
    cmos_rtc.ports->name = dev_name(&cmos_rtc.rtc->dev);

    int err;
    if (!mc146818_does_rtc_work()) {
        dev_warn(dev, "broken or not accessible\n");
        err = -ENXIO;
        goto fail;
    }
    {
        unsigned long flags;
        spin_lock_irqsave(&rtc_lock, flags);
        if (!(board_flags & CMOS_RTC_FLAGS_NOFREQ)) {
            cmos_rtc.rtc->periodic_freq = 1024;
            CMOS_WRITE(RTC_REF_CLCK_32KHZ | 0x06, RTC_REG_A);
        }
        if (irq_usable())
            cmos_irq_bits_clear(RTC_IRQMASK);
        u8 b = CMOS_READ(RTC_REG_B);
        spin_unlock_irqrestore(&rtc_lock, flags);
        if (irq_usable() && !(b & RTC_24H)) {
            dev_warn(dev, "only 24-hr supported\n");
            err = -ENXIO;
            goto fail;
        }
    }
    if (irq_usable()) {
        err = request_irq((unsigned int)irq, cmos_irq_handler, 0, dev_name(&cmos_rtc.rtc->dev), cmos_rtc.rtc);
        if (err)
            goto fail;
        cmos_rtc.rtc->ops = &cmos_rtc_ops;
    } else {
        cmos_rtc.rtc->ops = &cmos_rtc_ops_no_alarm;
    }
    err = __rtc_register_device(nullptr, cmos_rtc.rtc);
    if (err) {
        if (irq_usable())
            (void)free_irq((unsigned int)irq, cmos_rtc.rtc);
        goto fail;
    }
    dev_info(dev, "%s%s, %d bytes nvram%s\n",
             !irq_usable()                ? "no alarms"
             : cmos_rtc.month_alarm_reg ? "alarms up to one year"
             : cmos_rtc.day_alarm_reg   ? "alarms up to one month"
                                          : "alarms up to one day",
             cmos_rtc.century_reg ? ", y3k" : "", address_space - 14, "");
    return 0;
fail:
    cmos_release_ports();
    return err;
}

int cmos_remove(platform_device *)
{
    if (irq_usable()) {
        unsigned long flags;
        spin_lock_irqsave(&rtc_lock, flags);
        cmos_irq_bits_clear(RTC_IRQMASK);
        spin_unlock_irqrestore(&rtc_lock, flags);
        (void)free_irq((unsigned int)cmos_rtc.irq, cmos_rtc.rtc);
    }
    cmos_rtc.rtc = nullptr;
    cmos_release_ports();
    return 0;
}

// An alarm due within a second of power-off is cancelled; every interrupt
// enable is cleared.
void cmos_shutdown(platform_device *pdev)
{
    if (system_state == SYSTEM_POWER_OFF && cmos_rtc.alarm_expires) {
        unsigned long flags;
        spin_lock_irqsave(&rtc_lock, flags);
        u8 b = CMOS_READ(RTC_REG_B);
        spin_unlock_irqrestore(&rtc_lock, flags);
        if (!(b & RTC_AIE)) {
            rtc_calendar_time now;
            if (!read_time_logged(&pdev->dev, &now)) {
                s64 t = rtc_tm_to_time64(&now);
                if (cmos_rtc.alarm_expires == t + 1) {
                    rtc_alarm_record alarm = {};
                    rtc_time64_to_tm(t - 1, &alarm.time);
                    (void)cmos_alarm_write(&pdev->dev, &alarm);
                }
            }
        }
    }
    if (irq_usable()) {
        unsigned long flags;
        spin_lock_irqsave(&rtc_lock, flags);
        cmos_irq_bits_clear(RTC_IRQMASK);
        spin_unlock_irqrestore(&rtc_lock, flags);
    }
}

constexpr of_match_entry cmos_of_match[] = {
    {"", "", "motorola,mc146818", nullptr},
    {},
};

platform_driver cmos_platform_driver = {
    .probe = cmos_probe,
    .remove = cmos_remove,
    .shutdown = cmos_shutdown,
    .driver = {.name = "rtc_cmos", .of_match_table = cmos_of_match},
};

} // namespace

int cmos_start_up()
{
    if (cmos_rtc.dev)
        return 0;
    return platform_driver_register(&cmos_platform_driver);
}
device_startup_call(cmos_start_up);
