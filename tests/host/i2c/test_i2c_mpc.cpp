// The SoC's I2C controller driver over a register model of the block with a
// 64-register clock chip at 0x68: divider choice, time-out property,
// polled transfers, missing acknowledge, block lengths and the erratum's
// recovery sequence.
#include "of/of_test_util.h"
#include "base/device_fixture_bus.h"
#include "i2c/i2c_test_util.h"
#include <asm/io.h>
#include <morvu/fsl_soc.h>
#include <morvu/of_platform.h>
#include <morvu/platform_device.h>

using namespace oftest;

// Fixed board values for the driver under test. The expected 97656 Hz in the probe test rests on
// this 400 MHz clock, so changing it changes the expected register values too.
u32 fsl_get_sys_freq() { return 400000000; }
u32 get_immrbase() { return 0xe0000000; }
u32 fsl_soc_pvr() { return 0x80211051; } // e500v2
u32 fsl_soc_svr() { return 0x80f10010; } // P1010
u32 mpc_i2c_pick_divider(u32 sysfreq, u32 clock, u32 prescaler, u16 *code);
int mpc_i2c_driver_start();

namespace {

// The first group are bits of the control register at offset 0x08, the second are bits of the
// status register at 0x0c.
constexpr u8 MEN = 0x80, MSTA = 0x20, MTX = 0x10, RSTA = 0x04;
constexpr u8 MCF = 0x80, MBB = 0x20, MAL = 0x10, MIF = 0x02, RXAK = 0x01;

// One controller block at 0xe0003000 (and a second at 0xe0003100 that
// answers the same way), bytes completing at once.
struct mpc_model {
    u8 cr = 0, sr = 0, fdr = 0, dfsrr = 0;
    u8 latched = 0;       // what the next data read returns
    // Set by a START or repeated START and cleared by the next data write, which is then taken as
    // the address byte instead of data.
    bool want_address = false;
    bool reading = false;
    bool acked = false;
    // Counts the bytes since the last address byte. The first one sets the chip's register
    // pointer, the later ones are stored.
    int data_written = 0;
    u8 ptr = 0;
    u8 regs[64] = {};
    // Adds MAL to status reads without storing it in sr, so a status write by the driver cannot
    // clear it.
    bool report_mal = false;
    // Each value written to the control register, in order. It also collects the writes made
    // during probe, so a test clears it before the sequence it wants to compare.
    std::vector<u8> cr_writes;

    // Replaces the whole status: the byte is done, the bus is busy, and RXAK is set when nobody
    // acknowledged.
    void complete(bool rxak) { sr = (u8)(MCF | MIF | MBB | (rxak ? RXAK : 0)); }

    u8 read(u32 off)
    {
        switch (off) {
        case 0x04: return fdr;
        case 0x08: return cr;
        case 0x0c: return (u8)(sr | (report_mal ? MAL : 0));
        case 0x10: {
            // A read returns the byte fetched earlier and then fetches the next, so the first read
            // after the address gives a stale value. With regs[8] = 0x5a and ptr at 8, the first
            // read only loads 0x5a and the second returns it.
            u8 v = latched;
            // In receive mode each data read starts the next byte.
            if (!(cr & MTX) && acked && reading) {
                latched = regs[ptr];
                ptr = (u8)((ptr + 1) % 64);
            }
            // This sets MBB again, even when a STOP came before the read. The idle checks in the
            // tests hold only if the last control write without MSTA follows the last data read.
            complete(false);
            return v;
        }
        case 0x14: return dfsrr;
        }
        return 0;
    }
    void write(u32 off, u8 v)
    {
        switch (off) {
        case 0x04: fdr = v; break;
        case 0x14: dfsrr = v; break;
        case 0x0c: sr = v; break;
        case 0x08: {
            cr_writes.push_back(v);
            // A START is the change from inactive to active, or a write with RSTA while active.
            // From 0x80, writing 0xa0 is a START and 0xa4 after it a repeated START, while adding
            // just MTX to 0xa0 starts nothing.
            bool active = (v & MEN) && (v & MSTA);
            bool was_active = (cr & MEN) && (cr & MSTA);
            if (active && (!was_active || (v & RSTA))) {
                want_address = true; // START or repeated START
                sr |= MBB;
            }
            if (!active)
                sr &= (u8)~MBB; // STOP or module off
            // Stored last, because was_active above has to see the previous value.
            cr = v;
            break;
        }
        case 0x10:
            if (want_address) {
                want_address = false;
                // The low bit of the address byte gives the direction and the rest the address:
                // 0xd0 is a write to 0x68 and 0xd1 a read from it. Another address completes with
                // RXAK set.
                reading = v & 1;
                acked = (v >> 1) == 0x68;
                data_written = 0;
                complete(!acked);
            } else {
                if (data_written++ == 0)
                    ptr = (u8)(v % 64);
                else {
                    regs[ptr] = v;
                    // The pointer advances after each byte and wraps from 63 to 0, which lets
                    // block transfers run through consecutive registers.
                    ptr = (u8)((ptr + 1) % 64);
                }
                complete(!acked);
            }
            break;
        }
    }
};

// The register hooks receive just an address, so they find the current fixture's model through
// this pointer.
mpc_model *model;

u32 no32(phys_addr_t) { return 0; }
void no32w(phys_addr_t, u32) {}
// Keeping the low eight bits maps both controllers to one model: 0xe0003008 and 0xe0003108 both
// reach offset 0x08.
u8 model_read8(phys_addr_t a) { return model->read((u32)(a & 0xff)); }
void model_write8(phys_addr_t a, u8 v) { model->write((u32)(a & 0xff), v); }

// The first node sets the clock, the time-out and the chip. The second carries the erratum flag
// and no time-out, so it shows the default and takes the other recovery path.
const char *mpc_tree = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    soc@e0000000 {
        #address-cells = <1>;
        #size-cells = <1>;
        compatible = "simple-bus";
        ranges = <0x0 0xe0000000 0x100000>;
        i2c@3000 {
            #address-cells = <1>;
            #size-cells = <0>;
            compatible = "fsl-i2c";
            reg = <0x3000 0x100>;
            dfsrr;
            clock-frequency = <100000>;
            fsl,timeout = <10000>;
            rtc@68 { compatible = "pericom,pt7c4338"; reg = <0x68>; };
        };
        i2c@3100 {
            #address-cells = <1>;
            #size-cells = <0>;
            compatible = "fsl-i2c";
            reg = <0x3100 0x100>;
            fsl,i2c-erratum-a004447;
        };
    };
};
)";

// Joins device tree, driver and register model: creating the platform devices lets the driver
// probe them, and its register accesses come back through mmio to m.
struct MpcI2c : dm_fixture {
    std::unique_ptr<loaded_tree> tree;
    mpc_model m;
    seam_mmio_model mmio{no32, no32w, model_read8, model_write8};
    seam_mmio_model *saved = nullptr;
    platform_device *pdev[2] = {};

    void SetUp() override
    {
        dm_fixture::SetUp();
        i2c_start_once();
        // The driver stays registered for the whole process, so later tests must not start it
        // again.
        static bool driver;
        if (!driver) {
            driver = true;
            ASSERT_EQ(mpc_i2c_driver_start(), 0);
        }
        model = &m;
        saved = seam_mmio;
        // The hooks must be in place before the devices are created, because probe already writes
        // registers.
        seam_mmio = &mmio;
        tree = std::make_unique<loaded_tree>(dtb_from_text("i2cmpc", mpc_tree));
        pdev[0] = of_platform_device_create(of_find_node_by_path("/soc@e0000000/i2c@3000"), nullptr,
                                            nullptr);
        pdev[1] = of_platform_device_create(of_find_node_by_path("/soc@e0000000/i2c@3100"), nullptr,
                                            nullptr);
        ASSERT_NE(pdev[0], nullptr);
        ASSERT_NE(pdev[1], nullptr);
    }
    void TearDown() override
    {
        // The devices go first, while their tree nodes and the register hooks are still there for
        // the driver's removal.
        for (platform_device *p : pdev)
            if (p)
                platform_device_unregister(p);
        tree.reset();
        seam_mmio = saved;
    }
};

i2c_adapter *adapter_of(platform_device *p)
{
    device *child = device_find_child(&p->dev, nullptr, [](device *d, void *) {
        return i2c_verify_adapter(d) ? 1 : 0;
    });
    if (!child)
        return nullptr;
    // The search returned the child with a reference held. It is dropped at once, so the adapter
    // pointer is good only while the platform device stays registered.
    put_device(child);
    return to_i2c_adapter(child);
}

i2c_client *client_at(i2c_adapter *adap, u16 addr)
{
    device *child = device_find_child(&adap->dev, &addr, [](device *d, void *p) {
        i2c_client *c = i2c_verify_client(d);
        // Children that are not clients give null here and are passed over.
        return c && c->address == *static_cast<u16 *>(p) ? 1 : 0;
    });
    if (!child)
        return nullptr;
    put_device(child);
    return to_i2c_client(child);
}

TEST(MpcI2cDivider, the_first_divider_at_or_above_the_wanted_one)
{
    u16 code;
    // The wanted divider is 400000000 / 2 / 100000 = 2000. The first one not below it is 2048,
    // which gives 97656 Hz. The code holds dfsrr in its high byte and fdr in its low byte.
    EXPECT_EQ(mpc_i2c_pick_divider(400000000, 100000, 2, &code), 97656u);
    EXPECT_EQ(code, 0x012f);
    // Here 200000 would be wanted, more than the table offers, so the result is the largest
    // divider, 61440.
    EXPECT_EQ(mpc_i2c_pick_divider(400000000, 1000, 2, &code), 400000000u / 2 / 61440);
    EXPECT_EQ(code, 0x011f);
    // The wanted divider is 40, and the smallest entry at or above it is 160.
    EXPECT_EQ(mpc_i2c_pick_divider(400000000, 10000000, 1, &code), 400000000u / 160);
    EXPECT_EQ(code, 0x0120);
}

TEST_F(MpcI2c, probe_programs_the_divider_and_polled_transfers_reach_the_chip)
{
    i2c_adapter *adap = adapter_of(pdev[0]);
    ASSERT_NE(adap, nullptr);
    EXPECT_STREQ(adap->name, "MPC adapter at 0xe0003000");
    EXPECT_EQ(m.fdr, 0x2f);
    EXPECT_EQ(m.dfsrr, 0x01);
    EXPECT_NE(strstr(seam_log(), "clock 97656 Hz (dfsrr=1 fdr=47)"), nullptr);
    // The tree asks for 10000, but the log reports 50000 us for these 5 ticks, so the short value
    // was raised.
    EXPECT_EQ(adap->timeout, 5);
    EXPECT_NE(strstr(seam_log(), "timeout 50000 us"), nullptr);
    // The time-out stays with its controller.
    i2c_adapter *other = adapter_of(pdev[1]);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->timeout, 100);

    i2c_client *rtc = client_at(adap, 0x68);
    ASSERT_NE(rtc, nullptr);
    EXPECT_STREQ(rtc->name, "pt7c4338");

    EXPECT_EQ(i2c_smbus_write_byte_data(rtc, 0x08, 0x5a), 0);
    EXPECT_EQ(m.regs[8], 0x5a);
    EXPECT_EQ(i2c_smbus_read_byte_data(rtc, 0x08), 0x5a);
    for (int i = 0; i < 7; i++)
        m.regs[i] = (u8)(0x10 + i);
    u8 block[7];
    EXPECT_EQ(i2c_smbus_read_i2c_block_data(rtc, 0, 7, block), 7);
    EXPECT_EQ(block[0], 0x10);
    EXPECT_EQ(block[6], 0x16);
    EXPECT_EQ(m.cr, MEN); // idle with a STOP sent
    EXPECT_EQ(m.sr & MBB, 0);

    // Nobody answers: no acknowledge, a STOP, and the bus still works.
    smbus_payload d;
    EXPECT_EQ(i2c_smbus_xfer(adap, 0x50, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &d), -ENXIO);
    EXPECT_EQ(m.sr & MBB, 0);
    EXPECT_EQ(i2c_smbus_read_byte_data(rtc, 0x08), 0x5a);

    // A block whose length byte is 0.
    m.regs[0x20] = 0;
    u8 got[34];
    // An SMBus block must carry 1 to 32 bytes, so a length of 0 is a protocol error.
    EXPECT_EQ(i2c_smbus_read_block_data(rtc, 0x20, got), -EPROTO);
    m.regs[0x20] = 2;
    m.regs[0x21] = 0xaa;
    m.regs[0x22] = 0xbb;
    EXPECT_EQ(i2c_smbus_read_block_data(rtc, 0x20, got), 2);
    // The length byte is not stored in the buffer: got[0] is register 0x21 and got[1] is register
    // 0x22.
    EXPECT_EQ(got[1], 0xbb);
}

TEST_F(MpcI2c, the_erratum_recovery_writes_its_control_sequence)
{
    i2c_adapter *adap = adapter_of(pdev[1]);
    ASSERT_NE(adap, nullptr);
    m.cr_writes.clear();
    m.cr = 0;
    m.sr = 0;
    EXPECT_EQ(i2c_recover_bus(adap), 0);
    // Without MAL, a START (0xa0) and a STOP (0x80) are enough.
    EXPECT_EQ(m.cr_writes, std::vector<u8>({0xa0, 0x80}));

    m.cr_writes.clear();
    m.cr = 0;
    m.sr = 0;
    m.report_mal = true;
    EXPECT_EQ(i2c_recover_bus(adap), 0);
    // With MAL reported after the START, the module is switched off (0x00), MSTA is set while it
    // is off (0x22), the module is switched on again (0xa2), and clearing MSTA (0x82) gives the
    // STOP.
    EXPECT_EQ(m.cr_writes, std::vector<u8>({0xa0, 0x00, 0x22, 0xa2, 0x82}));
    m.report_mal = false;

    // Without the erratum: nine START/repeated-START pulses, then STOP.
    i2c_adapter *plain = adapter_of(pdev[0]);
    m.cr_writes.clear();
    EXPECT_EQ(i2c_recover_bus(plain), 0);
    // Nine rounds of three writes fill entries 0 to 26. The two closing writes are entries 27 and
    // 28.
    ASSERT_EQ(m.cr_writes.size(), 9u * 3 + 2);
    EXPECT_EQ(m.cr_writes[0], 0x00);
    EXPECT_EQ(m.cr_writes[1], 0xa0);
    EXPECT_EQ(m.cr_writes[2], 0xa4);
    EXPECT_EQ(m.cr_writes[27], 0x80);
    EXPECT_EQ(m.cr_writes[28], 0x00);
}

} // namespace
