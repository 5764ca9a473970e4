// The MC146818 library and the CMOS clock driver over a model of the chip
// behind the legacy port pair: registers A-D, an update cycle that can be
// held on, BCD time and alarm registers and a day-alarm register.
#include "of/of_test_util.h"
#include "base/device_fixture_bus.h"
#include "irq/irq_fixture.h"
#include "seam/seam_workqueue.h"
#include "rtc/rtc_test_util.h"
#include "../../../drivers/rtc/rtc-core.h"
#include <morvu/mc146818rtc.h>
#include <morvu/platform_device.h>
#include <morvu/ioport.h>
#include <asm/io.h>

namespace {

// Models the clock chip at byte level and runs the real library and driver against it. A write to
// the index port selects a register, and the next access to the data port reads or writes it, with
// side effects for registers A and C. The fixture puts the model behind the legacy ports,
// add_clock() creates the platform device the driver binds to, and clock() finds the resulting
// clock. Tests set chip registers first, act through the driver or library, and then inspect the
// registers. The chip is one shared object, reset in SetUp.
struct chip_model {
    u8 reg[128];
    u8 index;
    int uip_reads;   // reads of register A that still show an update
    bool uip_stuck;
    int time_writes_stopped; // time registers written while updates stopped
    int time_writes;
};
chip_model chip;

// SetUp places the legacy ports at this offset, so a port number is recovered by subtracting it
// from the address: 0x1071 is port 0x71.
constexpr unsigned long port_base = 0x1000;

u8 port_read8(phys_addr_t addr)
{
    // The index port is write-only in this model; reading it gives all ones.
    if (addr - port_base != RTC_PORT_DATA)
        return 0xff;
    // Seven bits select the register, which also keeps the index inside reg[128].
    u8 r = chip.index & 0x7f;
    if (r == RTC_REG_A) {
        // Worked out before the countdown, so uip_reads = 5 shows the update on five reads and the
        // sixth is clear.
        bool uip = chip.uip_stuck || chip.uip_reads > 0;
        if (chip.uip_reads > 0)
            chip.uip_reads--;
        // The update bit comes from the model alone; whatever was stored in bit 7 is masked out.
        return (u8)((chip.reg[r] & 0x7f) | (uip ? RTC_UIP : 0));
    }
    if (r == RTC_REG_C) {
        u8 v = chip.reg[r];
        chip.reg[r] = 0; // reading clears the flags
        return v;
    }
    return chip.reg[r];
}

void port_write8(phys_addr_t addr, u8 v)
{
    if (addr - port_base == RTC_PORT_INDEX) {
        chip.index = v;
        return;
    }
    if (addr - port_base != RTC_PORT_DATA)
        return;
    u8 r = chip.index & 0x7f;
    // The alarm registers and register 6 lie between the time registers but are not counted, which
    // leaves six: seconds, minutes, hours, day, month and year.
    if (r <= RTC_YEAR && r != RTC_SECONDS_ALARM && r != RTC_MINUTES_ALARM && r != RTC_HOURS_ALARM && r != 6) {
        chip.time_writes++;
        if (chip.reg[RTC_REG_B] & RTC_SET)
            chip.time_writes_stopped++;
    }
    chip.reg[r] = v;
}

// The chip answers byte accesses only; a 32-bit read gives all ones and a 32-bit write is dropped.
u32 no_read32(phys_addr_t) { return 0xffffffff; }
void no_write32(phys_addr_t, u32) {}

// 2024-01-31 10:20:30 in BCD, 24-hour mode, battery good.
void chip_reset()
{
    // Also zeroes the write counters and ends a stuck update from the test before.
    chip = {};
    chip.reg[RTC_SECONDS] = 0x30;
    chip.reg[RTC_MINUTES] = 0x20;
    chip.reg[RTC_HOURS] = 0x10;
    chip.reg[RTC_DAY_OF_MONTH] = 0x31;
    chip.reg[RTC_MONTH] = 0x01;
    chip.reg[RTC_YEAR] = 0x24;
    chip.reg[RTC_REG_A] = 0x26;
    chip.reg[RTC_REG_B] = RTC_24H;
    chip.reg[RTC_REG_D] = RTC_VRT;
}

struct Cmos : dm_fixture {
    // As a member it is destroyed after TearDown, so the system clock is put back once the device
    // is gone.
    saved_real_time real_time;
    seam_mmio_model model{};
    seam_mmio_model *saved_model = nullptr;
    unsigned long saved_base = 0;
    platform_device *pdev = nullptr;
    std::vector<unsigned int> lines;

    void SetUp() override
    {
        dm_fixture::SetUp();
        // Class and driver are registered once per binary. The flag is set before the checks, so a
        // failure is not retried by the next test.
        static bool up;
        if (!up) {
            up = true;
            ASSERT_EQ(rtc_class_ready(), 0);
            ASSERT_EQ(cmos_start_up(), 0);
        }
        irqtest::ensure_descs();
        chip_reset();
        model.read32 = no_read32;
        model.write32 = no_write32;
        model.read8 = port_read8;
        model.write8 = port_write8;
        saved_model = seam_mmio;
        saved_base = isa_io_base;
        seam_mmio = &model;
        isa_io_base = SEAM_MMIO_OFFSET + port_base;
    }
    void TearDown() override
    {
        // The driver goes first, while the model and the interrupt lines it may still use are in
        // place.
        if (pdev)
            platform_device_unregister(pdev);
        (void)seam_workqueue_run();
        for (unsigned int irq : lines)
            irq_free_descs(irq, 1);
        seam_mmio = saved_model;
        isa_io_base = saved_base;
    }

    // The clock's platform device: the port pair, an interrupt line when
    // asked, and board data.
    int add_clock(bool with_irq, const cmos_board_info *info = nullptr)
    {
        resource_node res[2] = {};
        res[0].start = 0x70;
        res[0].end = 0x71;
        res[0].flags = IORESOURCE_IO;
        unsigned int n = 1;
        if (with_irq) {
            int irq = irq_alloc_descs(-1, 100, 1, -1);
            EXPECT_GT(irq, 0);
            // Recorded at once, so TearDown frees the line whatever happens to the device.
            lines.push_back((unsigned int)irq);
            irq_set_chip_and_handler((unsigned int)irq, &irqtest::fake_chip, handle_simple_irq);
            // A line marked IRQ_NOREQUEST cannot be requested, and the driver has to request this
            // one.
            irq_clear_status_flags((unsigned int)irq, IRQ_NOREQUEST);
            res[1].start = res[1].end = (resource_size_t)irq;
            res[1].flags = IORESOURCE_IRQ;
            n = 2;
        }
        pdev = platform_device_alloc("rtc_cmos", -1);
        EXPECT_EQ(platform_device_add_resources(pdev, res, n), 0);
        if (info) {
            EXPECT_EQ(platform_device_add_data(pdev, info, sizeof(*info)), 0);
        }
        EXPECT_EQ(platform_device_add(pdev), 0);
        // Adding the device succeeds even if the driver refuses it; whether a driver is bound
        // afterwards tells the two apart.
        return pdev->dev.driver ? 0 : -ENODEV;
    }

    // The clock on the platform device, with a reference.
    rtc_device *clock()
    {
        if (!pdev || !pdev->dev.driver)
            return nullptr;
        // The search takes a reference on the child it returns, which the caller drops with
        // put_device().
        device *d = device_find_child(&pdev->dev, nullptr,
                                      [](device *c, void *) { return c->class_ == &rtc_class ? 1 : 0; });
        return d ? to_rtc_device(d) : nullptr;
    }
};

TEST_F(Cmos, two_digit_years_cover_1970_to_2069)
{
    rtc_calendar_time tm;
    rtc_time64_to_tm(3155759999, &tm); // 2069-12-31 23:59:59
    EXPECT_EQ(mc146818_set_time(&tm), 0);
    EXPECT_EQ(chip.reg[RTC_YEAR], 0x69);
    EXPECT_EQ(chip.reg[RTC_MONTH], 0x12);
    EXPECT_EQ(chip.reg[RTC_DAY_OF_MONTH], 0x31);
    EXPECT_EQ(chip.reg[RTC_HOURS], 0x23);
    EXPECT_EQ(chip.reg[RTC_SECONDS], 0x59);
    // Exactly one write for each of the six time registers.
    EXPECT_EQ(chip.time_writes, 6);
    EXPECT_EQ(chip.time_writes_stopped, 6); // updates stopped while writing
    EXPECT_EQ(chip.reg[RTC_REG_B], RTC_24H); // restored
    EXPECT_EQ(chip.reg[RTC_REG_A] & 0x7f, 0x26);

    // One second later the two digits would be 70, which reads back as 1970, so the call fails
    // before touching a register.
    rtc_time64_to_tm(3155760000, &tm); // 2070-01-01
    chip.time_writes = 0;
    EXPECT_EQ(mc146818_set_time(&tm), -EINVAL);
    EXPECT_EQ(chip.time_writes, 0);

    struct {
        u8 year;
        int want;
    } years[] = {{0x69, 169}, {0x70, 70}, {0x99, 99}, {0x00, 100}};
    for (auto &y : years) {
        // Years count from 1900: 0x70 and above belong to the 1900s (0x99 gives 99), below that to
        // the 2000s (0x00 gives 100, 0x69 gives 169).
        chip.reg[RTC_YEAR] = y.year;
        ASSERT_EQ(mc146818_get_time(&tm), 0);
        EXPECT_EQ(tm.year, y.want) << (int)y.year;
    }
    // Month and day are still those of the first write, 31 December, with months counted from 0.
    EXPECT_EQ(tm.month, 11);
    EXPECT_EQ(tm.day, 31);
}

TEST_F(Cmos, reads_wait_out_the_update_cycle_and_give_up_after_eleven_tries)
{
    rtc_calendar_time tm;
    chip.uip_reads = 5;
    ASSERT_EQ(mc146818_get_time(&tm), 0);
    EXPECT_EQ(rtc_tm_to_time64(&tm), 1706696430); // 2024-01-31 10:20:30
    chip.uip_stuck = true;
    // A value that differs from 0, so the check after the failed read shows that the fields were
    // cleared.
    tm.hour = 7;
    EXPECT_EQ(mc146818_get_time(&tm), -EIO);
    EXPECT_EQ(tm.hour, 0);
    EXPECT_FALSE(mc146818_does_rtc_work());
    EXPECT_FALSE(mc146818_avoid_UIP(nullptr, nullptr));
}

TEST_F(Cmos, a_chip_stuck_in_an_update_is_broken)
{
    chip.uip_stuck = true;
    EXPECT_EQ(add_clock(false), -ENODEV);
    EXPECT_TRUE(log_has("broken or not accessible"));
    // The ports are free again for the next try.
    platform_device_unregister(pdev);
    // Keeps TearDown from unregistering the same device again if the second try fails early.
    pdev = nullptr;
    chip.uip_stuck = false;
    EXPECT_EQ(add_clock(false), 0);
}

TEST_F(Cmos, without_an_interrupt_it_keeps_time_but_no_alarms)
{
    ASSERT_EQ(add_clock(false), 0);
    // 114 is the 128 bytes of the chip less the 14 registers 0x00 to 0x0d.
    EXPECT_TRUE(log_has("no alarms, 114 bytes nvram"));
    EXPECT_EQ(chip.reg[RTC_REG_A] & 0x7f, 0x26);
    rtc_device *rtc = clock();
    ASSERT_NE(rtc, nullptr);
    EXPECT_EQ(rtc->periodic_freq, 1024);
    rtc_calendar_time tm;
    EXPECT_EQ(rtc_read_time(rtc, &tm), 0);
    EXPECT_EQ(rtc_tm_to_time64(&tm), 1706696430);
    rtc_alarm_record alarm = {};
    // The time still reads, but with no interrupt line an alarm could not be delivered, so alarm
    // calls are refused.
    EXPECT_EQ(rtc_read_alarm(rtc, &alarm), -EINVAL);
    put_device(&rtc->dev);
}

TEST_F(Cmos, alarm_registers_decode_wildcards_and_keep_to_a_month)
{
    // The day alarm sits at 0x0e, the first byte after register D; a month_alarm_reg of 0 means
    // there is none.
    cmos_board_info info = {.flags = 0, .space_bytes = 0, .day_alarm_reg = 0x0e, .month_alarm_reg = 0, .century_reg = 0};
    chip.reg[RTC_HOURS_ALARM] = 0xc5;   // a wildcard pattern
    chip.reg[RTC_MINUTES_ALARM] = 0x15;
    chip.reg[RTC_SECONDS_ALARM] = 0x00;
    chip.reg[0x0e] = 0;                 // day not given
    ASSERT_EQ(add_clock(true, &info), 0);
    EXPECT_TRUE(log_has("alarms up to one month, 114 bytes nvram"));
    rtc_device *rtc = clock();
    ASSERT_NE(rtc, nullptr);

    rtc_alarm_record alarm;
    // Presets each field to -1, so a field the driver has no register for is still seen as not
    // given.
    __builtin_memset(&alarm.time, 0xff, sizeof(alarm.time));
    // Calls the driver directly, because the class would fill in the missing fields.
    ASSERT_EQ(rtc->ops->read_alarm(rtc->dev.parent, &alarm), 0);
    EXPECT_EQ(alarm.time.hour, -1);
    EXPECT_EQ(alarm.time.minute, 15);
    EXPECT_EQ(alarm.time.second, 0);
    EXPECT_EQ(alarm.time.day, -1);
    EXPECT_EQ(alarm.time.month, -1);
    EXPECT_EQ(alarm.enabled, 0);

    // On 31 January 2024 the latest alarm is 29 February at the time of
    // day, less one second.
    rtc_alarm_record set = {};
    set.enabled = 1;
    rtc_time64_to_tm(1709202030 - 1, &set.time); // 2024-02-29 10:20:29
    EXPECT_EQ(rtc->ops->set_alarm(rtc->dev.parent, &set), 0);
    // The limit has the same day next month, cut to that month's length: 31 January becomes 29
    // February.
    EXPECT_EQ(chip.reg[0x0e], 0x29);
    EXPECT_EQ(chip.reg[RTC_HOURS_ALARM], 0x10);
    EXPECT_EQ(chip.reg[RTC_MINUTES_ALARM], 0x20);
    EXPECT_EQ(chip.reg[RTC_SECONDS_ALARM], 0x29);
    EXPECT_TRUE(chip.reg[RTC_REG_B] & RTC_AIE);
    // Exactly one month ahead is already too far; the limit itself is excluded.
    rtc_time64_to_tm(1709202030, &set.time);
    EXPECT_EQ(rtc->ops->set_alarm(rtc->dev.parent, &set), -EINVAL);
    EXPECT_TRUE(log_has("Alarms can be up to one month in the future"));
    put_device(&rtc->dev);
}

TEST_F(Cmos, twelve_hour_mode_is_refused_with_an_interrupt)
{
    // Clearing register B also clears the 24-hour bit.
    chip.reg[RTC_REG_B] = 0;
    EXPECT_EQ(add_clock(true), -ENODEV);
    EXPECT_TRUE(log_has("only 24-hr supported"));
}

} // namespace
