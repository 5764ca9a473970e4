// The SoC's I2C controller on the emulator with its clock chip at 0x68: the
// registered adapter and client, the running clock, battery RAM, register
// pointer wrap in one combined transfer, and a missing device's time-out.
#include <morvu/ktest.h>
#include <morvu/i2c.h>
#include <morvu/jiffies.h>
#include <morvu/timer.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include "ktest_threads.h"

namespace {

i2c_client *rtc_client()
{
    device *dev = bus_find_device_by_name(&i2c_bus_type, nullptr, "0-0068");
    if (!dev)
        return nullptr;
    put_device(dev); // the client lives as long as its adapter
    return i2c_verify_client(dev);
}

int bcd(u8 v) { return (v >> 4) * 10 + (v & 0xf); }
bool is_bcd(u8 v, int lo, int hi) { return (v & 0xf) < 10 && bcd(v) >= lo && bcd(v) <= hi; }

} // namespace

KTEST(i2c, the_controller_is_bus_0_with_the_clock_chip)
{
    i2c_adapter *adap = i2c_get_adapter(0);
    KT_EXPECT(adap != nullptr);
    if (!adap)
        return;
    KT_EXPECT_STREQ(adap->name, "MPC adapter at 0xe0003000");
    KT_EXPECT_EQ(i2c_get_functionality(adap), 0x0fff8009u);
    i2c_client *rtc = rtc_client();
    KT_EXPECT(rtc != nullptr);
    if (rtc) {
        KT_EXPECT_STREQ(rtc->name, "pt7c4338");
        KT_EXPECT(rtc->adapter == adap);
    }
    i2c_put_adapter(adap);
}

KTEST(i2c, the_clock_runs_and_reads_as_a_date_this_century)
{
    i2c_client *rtc = rtc_client();
    KT_EXPECT(rtc != nullptr);
    if (!rtc)
        return;
    u8 t[7];
    KT_EXPECT_EQ(i2c_smbus_read_i2c_block_data(rtc, 0, 7, t), 7);
    KT_EXPECT(is_bcd(t[0] & 0x7f, 0, 59));
    KT_EXPECT(is_bcd(t[1], 0, 59));
    KT_EXPECT(is_bcd(t[3], 1, 7));
    KT_EXPECT(is_bcd(t[4], 1, 31));
    KT_EXPECT(is_bcd(t[5], 1, 12));
    KT_EXPECT(is_bcd(t[6], 0, 99)); // 2000-2099

    s32 first = i2c_smbus_read_byte_data(rtc, 0);
    msleep(1200);
    s32 second = i2c_smbus_read_byte_data(rtc, 0);
    KT_EXPECT(first >= 0 && second >= 0);
    int elapsed = (bcd((u8)(second & 0x7f)) - bcd((u8)(first & 0x7f)) + 60) % 60;
    // The chip keeps the host's time; a loaded host may sleep longer.
    KT_EXPECT(elapsed >= 1 && elapsed <= 10);
}

KTEST(i2c, battery_ram_keeps_a_byte_and_the_pointer_wraps_after_63)
{
    i2c_client *rtc = rtc_client();
    KT_EXPECT(rtc != nullptr);
    if (!rtc)
        return;
    s32 saved = i2c_smbus_read_byte_data(rtc, 0x08);
    KT_EXPECT(saved >= 0);
    KT_EXPECT_EQ(i2c_smbus_write_byte_data(rtc, 0x08, 0x5a), 0);
    KT_EXPECT_EQ(i2c_smbus_read_byte_data(rtc, 0x08), 0x5a);
    KT_EXPECT_EQ(i2c_smbus_write_byte_data(rtc, 0x3f, 0xa5), 0);

    // Register 62, then 63 and, past the end, the seconds at 0.
    s32 seconds = i2c_smbus_read_byte_data(rtc, 0);
    u8 reg = 0x3e, one[1], two[2];
    i2c_message msgs[3] = {
        {0x68, 0, 1, &reg},
        {0x68, I2C_M_RD, 1, one},
        {0x68, I2C_M_RD, 2, two},
    };
    KT_EXPECT_EQ(i2c_transfer(rtc->adapter, msgs, 3), 3);
    KT_EXPECT_EQ(two[0], 0xa5);
    int later = (bcd((u8)(two[1] & 0x7f)) - bcd((u8)(seconds & 0x7f)) + 60) % 60;
    KT_EXPECT(is_bcd(two[1] & 0x7f, 0, 59) && later <= 1);

    if (saved >= 0)
        KT_EXPECT_EQ(i2c_smbus_write_byte_data(rtc, 0x08, (u8)saved), 0);
}

KTEST(i2c, a_missing_device_times_out_and_the_bus_stays_usable)
{
    i2c_client *rtc = rtc_client();
    KT_EXPECT(rtc != nullptr);
    if (!rtc)
        return;
    smbus_payload d;
    u32 start = jiffies;
    KT_EXPECT_EQ(i2c_smbus_xfer(rtc->adapter, 0x51, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &d),
                 -ETIMEDOUT);
    u32 took = jiffies - start;
    KT_EXPECT(took >= 90 && took <= 200);
    KT_EXPECT(i2c_smbus_read_byte_data(rtc, 0) >= 0);
}

// Instructions of one SMBus byte-data read of the clock (four byte waits
// on the controller's interrupt) and of a 7-byte block read.
KTEST(i2c, bench_smbus_reads_of_the_clock)
{
    i2c_client *rtc = rtc_client();
    KT_EXPECT(rtc != nullptr);
    if (!rtc)
        return;
    s32 sink = 0;
    const unsigned long byte = ktest::smallest_per_op(5, 20, [&] { sink |= i2c_smbus_read_byte_data(rtc, 8); });
    u8 t[7];
    const unsigned long block =
        ktest::smallest_per_op(5, 10, [&] { sink |= i2c_smbus_read_i2c_block_data(rtc, 0, 7, t); });
    KT_EXPECT(sink >= 0);
    printk("bench: i2c smbus byte-data read %lu, 7-byte block read %lu instructions\n", byte, block);
}
