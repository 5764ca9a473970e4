// The AR8xxx driver over the register model: identification, the bindings
// and their shared record, register half order, first configuration,
// links, VLAN loading and its timeouts, the address table, the counters and
// their text, and the header-mode receive hook.
#include "switch/ar8x_fixture.h"
#include <morvu/skbuff.h>
#include <morvu/netdevice.h>

namespace {

using Ar8x = ar8x_fixture;

TEST_F(Ar8x, identifies_ar8327_rev1_from_register_0)
{
    // 0x12 is the chip version and 1 its revision; the revision must come back in chip_rev and in
    // the log text.
    ar8x_switch *sw = bring_up(0x12, 1);
    ASSERT_NE(sw, nullptr);
    EXPECT_STREQ(sw->dev.name, "Atheros AR8327");
    EXPECT_EQ(sw->chip_rev, 1);
    EXPECT_EQ(sw->dev.ports, 7u);
    EXPECT_EQ(sw->dev.vlans, 4096u);
    // The device name is taken from the record, so the test holds whatever name registration gave.
    const std::string want = std::string(sw->dev.devname) + ": Atheros AR8327 rev. 1 switch registered on ar8x";
    EXPECT_NE(log().find(want), std::string::npos) << log();
}

// Each chip's half order is what the model expects; the model flags any
// write in the other order, so swapping its expectation must show tears.
TEST_F(Ar8x, register_halves_follow_the_chip_order)
{
    struct {
        u8 ver;
        bool lo_first;
    } cases[] = {{0x01, false}, {0x12, true}};
    for (auto c : cases) {
        // Each round has a model and bus of its own, apart from the fixture's, and frees that bus
        // at its end.
        ar8x_model mm{"order"};
        mm.setup(c.ver, 1, 0x004dd034);
        EXPECT_EQ(mm.lo_first, c.lo_first);
        // A bare record is enough here: the write is given just the bus and the chip description
        // that sets the half order.
        ar8x_switch probe{};
        probe.mii_bus = mm.bus;
        probe.chip = c.ver == 1 ? &ar8216_chip : &ar8327_chip;
        ar8x_reg_write(&probe, 0x624, 0x12345678);
        EXPECT_EQ(mm.torn, 0) << (int)c.ver;
        EXPECT_EQ(mm.reg(0x624), 0x12345678u);
        // The same kind of write must now be flagged. Without this step, a model that never
        // noticed a torn write would pass the test.
        mm.lo_first = !c.lo_first;
        ar8x_reg_write(&probe, 0x624, 0x1);
        EXPECT_GT(mm.torn, 0) << (int)c.ver;
        mdiobus_free(mm.bus);
    }
}

TEST_F(Ar8x, full_bring_up_writes_no_torn_register)
{
    for (u8 ver : {0x01, 0x12}) {
        ar8x_model &mm = m;
        ar8x_switch *sw = bring_up(ver);
        ASSERT_NE(sw, nullptr);
        // Applying once more puts the writes of a later configuration under the same check as
        // those of bring-up.
        EXPECT_EQ(sw->dev.ops->apply_config(&sw->dev), 0);
        EXPECT_EQ(mm.torn, 0);
        // The bindings go before the next chip is brought up, and the list is cleared because its
        // pointers are dead after the free.
        for (auto *p : phys) {
            phy_device_remove(p);
            phy_device_free(p);
        }
        phys.clear();
    }
}

TEST_F(Ar8x, unstable_or_unknown_identification_is_refused)
{
    m.setup(0x12, 1, 0x004dd034);
    m.id_unstable_after = 3;
    // A refused PHY still yields a device, so refusal shows as a missing switch record. Calling
    // probe directly then gives the error code.
    phy_device *phy = add_phy(0, &board);
    ASSERT_NE(phy, nullptr);
    EXPECT_EQ(sw_of(phy), nullptr);
    EXPECT_EQ(phy->drv->probe(phy), -ENODEV);

    m.id_unstable_after = -1;
    // The high byte is the version and the low byte the revision: 0x0502 is version 5, revision 2,
    // as the log line must say. Instability is turned off first, so the unknown version is the
    // cause of this refusal.
    m.reg(0) = 0x0502;
    EXPECT_EQ(phy->drv->probe(phy), -ENODEV);
    EXPECT_NE(log().find("ar8216: Unknown Atheros device [ver=5, rev=2]"), std::string::npos) << log();
}

TEST_F(Ar8x, phy_bindings_share_one_record_and_addresses_1_2_are_refused)
{
    // The first binding, at address 0, creates the record; those at 3 and 4 join it, which makes
    // three users.
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    phy_device *p0 = phys[0];
    phy_device *p3 = add_phy(3);
    phy_device *p4 = add_phy(4);
    EXPECT_EQ(sw_of(p3), sw);
    EXPECT_EQ(sw_of(p4), sw);
    EXPECT_EQ(sw->use_count, 3);
    phy_device *p1 = add_phy(1);
    EXPECT_EQ(sw_of(p1), nullptr);
    // p1 has no record, so probe is reached through the driver of p0.
    EXPECT_EQ(p0->drv->probe(p1), -ENODEV);
    remove_phy(p3);
    EXPECT_EQ(sw->use_count, 2);
    // Dropping one of three users must leave the switch registered and answering, which the
    // nonzero id and the attribute read show.
    EXPECT_GT(sw->dev.id, 0u);
    int vlan = -1;
    EXPECT_EQ(get_int(sw, GLOBAL, "enable_vlan", 0, &vlan), 0);
}

TEST_F(Ar8x, first_configuration_isolates_ports_except_the_cpu_port)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    // Bits 0 to 6 stand for the seven ports. 0x7e lets port 0 reach ports 1 to 6 but not itself,
    // while the value 1 below lets each other port reach port 0 alone. The registers lie 12 bytes
    // apart.
    EXPECT_EQ(m.last_write(0x660) & 0x7f, 0x7eu);
    for (int p = 1; p < 7; p++)
        EXPECT_EQ(m.last_write(0x660 + 12 * p) & 0x7f, 1u) << p;
    EXPECT_TRUE(m.vlan_loads.empty());
    // A later apply with no VLAN members leaves every port alone.
    ASSERT_EQ(sw->dev.ops->apply_config(&sw->dev), 0);
    // The masks now come from VLAN membership, and with no members even port 0 reaches nothing.
    EXPECT_EQ(m.last_write(0x660) & 0x7f, 0u);
}

TEST_F(Ar8x, forced_port_reports_link_up_without_bit_8)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    // The registers lie 4 bytes apart, so port 2 is at 0x84 and port 3 at 0x88. Code 2 in the low
    // bits must read back as 1000. With bit 9 clear the port is forced and counts as up whatever
    // bit 8 says.
    m.reg(0x7c + 4 * 2) = 0x2 | AR8X_PS_DUPLEX; // bit 9 and bit 8 clear
    m.reg(0x7c + 4 * 3) = AR8X_PS_LINK_AUTO;    // negotiated, down
    swcfg_link_state link{};
    ASSERT_EQ(sw->dev.ops->get_port_link(&sw->dev, 2, &link), 0);
    EXPECT_EQ(link.link, 1);
    EXPECT_EQ(link.speed, 1000u);
    EXPECT_EQ(link.duplex, 1);
    // With negotiation on, the clear link bit decides, so this port is down.
    ASSERT_EQ(sw->dev.ops->get_port_link(&sw->dev, 3, &link), 0);
    EXPECT_EQ(link.link, 0);
}

TEST_F(Ar8x, vlan_apply_loads_id_and_egress_codes)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(set(sw, GLOBAL, "enable_vlan", 0, 1), 0);
    // Port 0 is a tagged member and ports 1 and 2 are untagged; ports 3 to 6 stay outside, which
    // needs a code of its own in the loaded data.
    ASSERT_EQ(set_ports(sw, 1, {{0, SWCFG_PORT_TAGGED}, {1, 0}, {2, 0}}), 0);
    ASSERT_EQ(sw->dev.ops->apply_config(&sw->dev), 0);
    ASSERT_EQ(m.vlan_loads.size(), 1u);
    // The VLAN number sits from bit 16 up, bit 31 is the busy bit that starts the operation, and
    // the low 2 is the load command.
    EXPECT_EQ(m.vlan_loads[0].func, 1u << 16 | 0x80000002u);
    // Port p has two bits at 4 + 2p: 1 is untagged, 2 tagged and 3 not a member. Port 2 is thus 1
    // << 8, and port 6, outside the VLAN, is 3 << 16.
    EXPECT_EQ(m.vlan_loads[0].data, 0x00180000u | 2u << 4 | 1u << 6 | 1u << 8 | 3u << 10 | 3u << 12 | 3u << 14 |
                                        3u << 16);
    // Ports 1 and 2 reach each other and the CPU port.
    EXPECT_EQ(m.last_write(0x660 + 12) & 0x7f, 0x5u);
    // The getter fills a buffer owned by the caller and sets len to the number of members. Eight
    // slots are enough for seven ports.
    std::vector<swcfg_port_entry> back(8);
    swcfg_value val{};
    val.port_vlan = 1;
    val.value.ports = back.data();
    ASSERT_EQ(sw->dev.ops->get_vlan_ports(&sw->dev, &val), 0);
    ASSERT_EQ(val.len, 3u);
    EXPECT_EQ(back[0].flags, SWCFG_PORT_TAGGED);
    EXPECT_EQ(back[1].flags, 0u);
}

TEST_F(Ar8x, vid_outside_twelve_bits_is_refused)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    // 4096 is the first value past 12 bits and 4095 the last that fits.
    EXPECT_EQ(set(sw, VLAN, "vid", 1, 4096), -EINVAL);
    EXPECT_EQ(set(sw, VLAN, "vid", 1, -1), -EINVAL);
    // Here the value 5 is fine and the index is refused: with 4096 VLANs the last index is 4095.
    EXPECT_EQ(set(sw, VLAN, "vid", 4096, 5), -EINVAL);
    EXPECT_EQ(set(sw, VLAN, "vid", 1, 4095), 0);
    int v = 0;
    EXPECT_EQ(get_int(sw, VLAN, "vid", 1, &v), 0);
    EXPECT_EQ(v, 4095);
}

TEST_F(Ar8x, vlan_load_busy_timeout_loads_nothing)
{
    // Each row names the chip's VLAN function register and the full log line. The mask in that
    // line is the busy bit: bit 31 of 0x614 on one chip, bit 3 of 0x40 on the other.
    struct {
        u8 ver;
        u32 reg;
        const char *msg;
    } cases[] = {
        {0x12, 0x614, "ar8216: timeout on reg 00000614: 80000001 & 80000000 != 00000000"},
        {0x01, 0x40, "ar8216: timeout on reg 00000040: 00000009 & 00000008 != 00000000"},
    };
    for (auto c : cases) {
        ar8x_switch *sw = bring_up(c.ver);
        ASSERT_NE(sw, nullptr);
        // Bring-up may leave loads and log lines behind, so both are cleared before the apply
        // under test.
        m.vlan_loads.clear();
        // A count of -1 keeps the register busy for good, so the driver's wait must run out.
        m.busy_reads[c.reg] = -1;
        seam_log_clear();
        ASSERT_EQ(set_ports(sw, 1, {{1, 0}, {2, 0}}), 0);
        // The apply still returns 0 after a timeout; the log line and the missing load are the
        // signs of it.
        EXPECT_EQ(sw->dev.ops->apply_config(&sw->dev), 0);
        EXPECT_TRUE(m.vlan_loads.empty());
        EXPECT_NE(log().find(c.msg), std::string::npos) << log();
        // The busy setting, its running count and the register itself are all reset, so the next
        // chip starts with an idle register.
        m.busy_reads.clear();
        m.busy_left.clear();
        m.reg(c.reg) = 0;
        for (auto *p : phys) {
            phy_device_remove(p);
            phy_device_free(p);
        }
        phys.clear();
    }
}

TEST_F(Ar8x, arl_table_shows_at_most_100_records)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    // 101 records is one past the limit. Each has a single port bit, so a record makes exactly one
    // line and the line count equals the record count. The last address byte makes every address
    // different.
    for (int i = 0; i < 101; i++)
        m.arl.push_back({{0x00, 0x11, 0x22, 0x33, (u8)(i >> 8), (u8)i}, (u8)(1u << (i % 7))});
    std::string text;
    ASSERT_EQ(get_str(sw, GLOBAL, "arl_table", 0, &text), 0);
    // rfind at position 0 matches nothing but a prefix, so the notice must stand before the
    // records.
    EXPECT_EQ(text.rfind("address resolution table\n"
                         "Too many entries found, displaying the first 100 only!\n",
                         0),
              0u)
        << text;
    size_t lines = 0;
    // Stepping at by one keeps find from returning the same match again.
    for (size_t at = 0; (at = text.find("Port ", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 100u);
    EXPECT_NE(text.find("Port 0: MAC 00:11:22:33:00:00\n"), std::string::npos);
    EXPECT_EQ(m.torn, 0);
}

TEST_F(Ar8x, arl_repeated_address_shows_only_new_ports)
{
    ar8x_switch *sw = bring_up(0x01);
    ASSERT_NE(sw, nullptr);
    // The masks overlap on purpose. 0x3 shows ports 0 and 1, 0x6 adds just port 2, 0x2 adds
    // nothing, and the other address shows port 4 for 0x10.
    m.arl = {{{1, 2, 3, 4, 5, 6}, 0x3}, {{1, 2, 3, 4, 5, 6}, 0x6}, {{1, 2, 3, 4, 5, 6}, 0x2}, {{9, 9, 9, 9, 9, 9}, 0x10}};
    std::string text;
    ASSERT_EQ(get_str(sw, GLOBAL, "arl_table", 0, &text), 0);
    EXPECT_EQ(text, "address resolution table\n"
                    "Port 0: MAC 01:02:03:04:05:06\n"
                    "Port 1: MAC 01:02:03:04:05:06\n"
                    "Port 2: MAC 01:02:03:04:05:06\n"
                    "Port 4: MAC 09:09:09:09:09:09\n");
}

TEST_F(Ar8x, mib_text_basic_extended_and_units)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    std::string text;
    EXPECT_EQ(get_str(sw, PORT, "mib", 1, &text), -EOPNOTSUPP); // polling off
    ASSERT_EQ(set(sw, GLOBAL, "ar8xxx_mib_poll_interval", 0, 1000), 0);
    // Ports run from 0 to 6, so 7 is the first one refused. Polling is on by now, otherwise
    // -EOPNOTSUPP would hide this check.
    EXPECT_EQ(get_str(sw, PORT, "mib", 7, &text), -EINVAL);
    ASSERT_EQ(get_str(sw, PORT, "mib", 1, &text), 0);
    // While the sums are all zero, a fixed text replaces the table.
    EXPECT_EQ(text, "No MIB data");

    m.mib[1][0x84] = 1536; // TxByte low word
    m.mib[1][0x00] = 7;    // RxBroad: extended, not read at type 0
    ASSERT_EQ(get_str(sw, PORT, "mib", 1, &text), 0);
    // Type 0 prints the two byte counters alone. 1536 / 1024 gives 1.5 KiB, and a zero gets no
    // unit.
    EXPECT_EQ(text, "MIB counters\n"
                    "RxGoodByte  : 0\n"
                    "TxByte      : 1536 (1.5 KiB)\n");
    ASSERT_EQ(set(sw, GLOBAL, "ar8xxx_mib_type", 0, 1), 0);
    // TxByte stays at 1536 instead of doubling, since the earlier capture emptied the model's
    // counters. That capture also took the 7 of RxBroad, which is why it shows 0 now.
    ASSERT_EQ(get_str(sw, PORT, "mib", 1, &text), 0);
    size_t lines = 0;
    for (char ch : text)
        lines += ch == '\n';
    EXPECT_EQ(lines, 40u); // heading and 39 counters
    // RxBroad was not read at type 0; TxByte keeps its sum.
    EXPECT_NE(text.find("RxBroad     : 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TxByte      : 1536 (1.5 KiB)\n"), std::string::npos) << text;

    // Interval 0 turns polling off again, and the statistics call is then refused just like the
    // text was at the start.
    ASSERT_EQ(set(sw, GLOBAL, "ar8xxx_mib_poll_interval", 0, 0), 0);
    swcfg_port_stats st{};
    EXPECT_EQ(sw->dev.ops->get_port_stats(&sw->dev, 1, &st), -EOPNOTSUPP);
}

TEST_F(Ar8x, two_word_counter_adds_both_words)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(set(sw, GLOBAL, "ar8xxx_mib_poll_interval", 0, 1000), 0);
    // The second word counts in units of 2^32, so the sum is 4294967296 + 4294967295 = 8589934591.
    // That is a hair under 8 GiB and prints as 7.9, so the fraction is cut and not rounded.
    m.mib[2][0x84] = 0xffffffff;
    m.mib[2][0x88] = 1;
    m.mib[2][0x3c] = 3u << 20; // RxGoodByte 3 MiB
    std::string text;
    ASSERT_EQ(get_str(sw, PORT, "mib", 2, &text), 0);
    EXPECT_NE(text.find("TxByte      : 8589934591 (7.9 GiB)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("RxGoodByte  : 3145728 (3.0 MiB)\n"), std::string::npos) << text;
    // A poll adds what the next capture latches; the statistics copy the
    // sums without touching the chip.
    m.mib[2][0x84] = 1;
    m.mib[2][0x3c] = 5;
    EXPECT_TRUE(delayed_work_pending(&sw->mib_work));
    // The handler is called directly, so the test need not wait for the timer. The work must be
    // pending again afterwards, because the handler queues its own next run.
    ar8x_mib_work(&sw->mib_work.work);
    EXPECT_TRUE(delayed_work_pending(&sw->mib_work));
    // The capture count is taken after the poll, so any capture by the statistics call would show
    // as a difference.
    const int captures = m.captures;
    swcfg_port_stats st{};
    ASSERT_EQ(sw->dev.ops->get_port_stats(&sw->dev, 2, &st), 0);
    EXPECT_EQ(m.captures, captures);
    // 0x1ffffffff from before plus the 1 just polled.
    EXPECT_EQ(st.tx_bytes, 0x200000000ull);
    EXPECT_EQ(st.rx_bytes, (3ull << 20) + 5);
    // A port reset captures and clears that port.
    ASSERT_EQ(set(sw, PORT, "reset_mib", 2, 0), 0);
    // Read through the statistics call, which does not capture, so the zero comes from the cleared
    // sum.
    ASSERT_EQ(sw->dev.ops->get_port_stats(&sw->dev, 2, &st), 0);
    EXPECT_EQ(st.tx_bytes, 0u);
}

// A poll reads every port in order and, within a port, the rows of the
// counter type in table order (both words of a two-word counter), and adds
// each to that port's own sum; rows above the type are neither read nor
// touched.
TEST_F(Ar8x, poll_reads_each_port_in_table_order_and_adds_per_port)
{
    struct chip_case {
        u8 ver;
        const ar8x_counter_desc *table;
        u32 rows;
    };
    // The row counts are written out, so a table that gains or loses a row fails here first.
    const chip_case chips[] = {{0x12, ar8236_mibs, 39}, {0x01, ar8216_mibs, 37}};
    for (const chip_case &c : chips) {
        SCOPED_TRACE(c.ver);
        ar8x_switch *sw = bring_up(c.ver);
        ASSERT_NE(sw, nullptr);
        ASSERT_EQ(set(sw, GLOBAL, "ar8xxx_mib_poll_interval", 0, 1000), 0);
        const u32 ports = sw->dev.ports;
        ASSERT_EQ(sw->chip->num_mibs, c.rows);
        // The expected sums last through all three type rounds of a chip, as the driver's do, and
        // start at zero for the next chip.
        std::vector<u64> want(ports * c.rows, 0);
        // Going back to type 0 shows that the sums gathered at type 1 stay as they were when their
        // rows are no longer read.
        for (u8 type : {0, 1, 0}) {
            SCOPED_TRACE(type);
            ASSERT_EQ(set(sw, GLOBAL, "ar8xxx_mib_type", 0, type), 0);
            std::vector<u32> reads;
            for (u32 p = 0; p < ports; p++) {
                const u32 block = m.mib_start() + p * m.mib_stride();
                for (u32 i = 0; i < c.rows; i++) {
                    const ar8x_counter_desc &d = c.table[i];
                    // Port, row and type each leave their mark in the value, so a mix-up shows in
                    // the sum. Port 2, row 3, type 1 gives 0x20000 + 0x300 + 2 = 0x20302. The high
                    // word of a two-word row is the port number plus 1.
                    const u32 lo = 0x10000u * p + 0x100u * i + type + 1, hi = d.size == 2 ? p + 1 : 0;
                    m.mib[(int)p][d.offset] = lo;
                    if (d.size == 2)
                        m.mib[(int)p][d.offset + 4] = hi;
                    // The model was given a value for this row as well, so a driver that added it
                    // by mistake would miss the expected sum.
                    if (d.type > type)
                        continue;
                    reads.push_back(block + d.offset);
                    if (d.size == 2)
                        reads.push_back(block + d.offset + 4);
                    // The cast comes before the shift, as a 32-bit value cannot be shifted by 32.
                    want[p * c.rows + i] += (u64)hi << 32 | lo;
                }
            }
            // Cleared just before the poll, so the list holds the reads of this one run.
            m.read_order.clear();
            ar8x_mib_work(&sw->mib_work.work);
            std::vector<u32> got;
            // Reads below the counter blocks are dropped, which leaves the counter reads in their
            // order.
            for (u32 r : m.read_order)
                if (r >= m.mib_start())
                    got.push_back(r);
            EXPECT_EQ(got, reads);
            // The sums lie port after port: with 39 rows, index 80 is port 2, row 2.
            for (u32 k = 0; k < ports * c.rows; k++)
                EXPECT_EQ(sw->mib_stats[k], want[k]) << "port " << k / c.rows << " row " << k % c.rows;
        }
        ASSERT_EQ(set(sw, GLOBAL, "ar8xxx_mib_poll_interval", 0, 0), 0);
        // The loop ends because remove_phy takes the entry out of phys.
        while (!phys.empty())
            remove_phy(phys.back());
    }
}

TEST_F(Ar8x, ar8216_counters_use_its_own_table)
{
    ar8x_switch *sw = bring_up(0x01);
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(set(sw, GLOBAL, "ar8xxx_mib_poll_interval", 0, 500), 0);
    ASSERT_EQ(set(sw, GLOBAL, "ar8xxx_mib_type", 0, 1), 0);
    // This chip's table has TxByte at 0x7c, where the other one has it at 0x84, so a read through
    // the wrong table would miss the value.
    m.mib[0][0x7c] = 2048; // TxByte on the AR8216
    std::string text;
    ASSERT_EQ(get_str(sw, PORT, "mib", 0, &text), 0);
    EXPECT_NE(text.find("TxByte      : 2048 (2.0 KiB)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Tx1518Byte"), std::string::npos);
    size_t lines = 0;
    for (char ch : text)
        lines += ch == '\n';
    // The heading and 37 counters, two fewer than on the AR8327.
    EXPECT_EQ(lines, 38u);
}

TEST_F(Ar8x, counter_capture_timeout_is_reported)
{
    ar8x_switch *sw = bring_up(0x12);
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(set(sw, GLOBAL, "ar8xxx_mib_poll_interval", 0, 1000), 0);
    // The capture register stays busy for good. Polling was enabled first, so the error is the
    // timeout and not -EOPNOTSUPP.
    m.busy_reads[0x34] = -1;
    std::string text;
    EXPECT_EQ(get_str(sw, PORT, "mib", 1, &text), -ETIMEDOUT);
    EXPECT_EQ(set(sw, GLOBAL, "reset_mibs", 0, 0), -ETIMEDOUT);
}

TEST_F(Ar8x, ar8316_setup_port_without_vlan_uses_port_number)
{
    // Setup is done by hand instead of through bring_up, because register 0x8 and the PHY's
    // interface mode must be set before config_init runs.
    m.setup(0x10, 0, 0x004dd041);
    m.reg(0x8) = 0x010e5b71; // pad already programmed: no PHY reset
    phy_device *phy = add_phy(0);
    ar8x_switch *sw = sw_of(phy);
    ASSERT_NE(sw, nullptr);
    phy->interface = PHY_INTERFACE_MODE_GMII;
    ASSERT_EQ(phy->drv->config_init(phy), 0);
    // No write to 0x8 and an untouched advertisement register show that the setup path that resets
    // the PHYs was skipped.
    EXPECT_EQ(m.count_writes(0x8), 0u);
    EXPECT_EQ(m.phy[0][MII_ADVERTISE], 0u);
    // 0x408 belongs to port 3, as port blocks are 0x100 apart and start at 0x100. Its low 12 bits
    // must be the port number, 3, and bits 16 to 24 hold the member mask, here port 0 alone.
    const u32 v = m.reg(0x100 * 4 + 8);
    EXPECT_EQ(v & 0xfff, 3u);
    EXPECT_EQ(v >> 30, 0u);
    EXPECT_EQ((v >> 16) & 0x1ff, 1u);
    EXPECT_EQ(m.torn, 0);
}

TEST_F(Ar8x, mirror_equal_ports_disable_mirroring)
{
    ar8x_switch *sw = bring_up(0x01);
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(set(sw, GLOBAL, "enable_mirror_rx", 0, 1), 0);
    ASSERT_EQ(set(sw, GLOBAL, "mirror_source_port", 0, 2), 0);
    ASSERT_EQ(set(sw, GLOBAL, "mirror_monitor_port", 0, 3), 0);
    // Bits 4 to 7 hold the monitor port, 3 here, and 0xf means none. Nothing was applied in
    // between, so each set takes effect at once.
    EXPECT_EQ(m.reg(0x78) & 0xf0, 0x30u);
    // 0x300 is the block of port 2, the source; its bit 17 turns on receive mirroring.
    EXPECT_TRUE(m.reg(0x300 + 4) & (1u << 17));
    // Receive mirroring is still enabled as a setting, so the equal ports alone must clear both
    // registers.
    ASSERT_EQ(set(sw, GLOBAL, "mirror_monitor_port", 0, 2), 0);
    EXPECT_EQ(m.reg(0x78) & 0xf0, 0xf0u);
    EXPECT_FALSE(m.reg(0x300 + 4) & (1u << 17));
}

TEST_F(Ar8x, header_mode_receive_checks_length_and_rewrites_the_tag)
{
    ar8x_switch *sw = bring_up(0x01);
    ASSERT_NE(sw, nullptr);
    net_device *dev = fake_netdev("ar8xhdr");
    dev->phydev = phys[0];
    dev->priv_flags |= AR8X_IFF_HDR;
    // pvid holds an index into vlan_id and not the ID itself: port 3 leads to entry 5, which leads
    // to 0x123.
    sw->vlan = 1;
    sw->pvid[3] = 5;
    sw->vlan_id[5] = 0x123;

    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    // 15 bytes is one short of the 2-byte chip header plus a 14-byte Ethernet header. The hook
    // empties the buffer and counts it, but the caller still owns it and frees it.
    u8 *d = static_cast<u8 *>(skb_put(skb, 15));
    memset(d, 0, 15);
    ar8x_hdr_rx_hook(dev, skb);
    EXPECT_EQ(skb->len, 0u);
    EXPECT_EQ(sw->hdr_rx_short, 1u);
    kfree_skb(skb);

    skb = alloc_skb(64, GFP_KERNEL);
    // 2 bytes of chip header, 14 of Ethernet and 4 of VLAN tag. The 0x81 below makes the tag type
    // 0x8100.
    d = static_cast<u8 *>(skb_put(skb, 2 + 18));
    memset(d, 0, 20);
    d[0] = 0x03; // source port 3
    d[2 + 12] = 0x81;
    d[2 + 14] = 0xa0; // priority 5
    ar8x_hdr_rx_hook(dev, skb);
    // The chip header is gone, so old offset 16 is now 14. The tag's top bits keep priority 5
    // (0xa0) and its low 12 bits become 0x123, which gives 0xa1 0x23.
    EXPECT_EQ(skb->len, 18u);
    EXPECT_EQ(skb->data[14], 0xa1);
    EXPECT_EQ(skb->data[15], 0x23);
    kfree_skb(skb);

    skb = alloc_skb(64, GFP_KERNEL);
    // The headroom leaves space for the 2 bytes that the transmit hook puts in front.
    skb_reserve(skb, 4);
    (void)skb_put(skb, 20);
    // The result is assigned back, since the hook's return value is the buffer to use from here
    // on.
    skb = ar8x_hdr_tx_hook(dev, skb);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->len, 22u);
    EXPECT_EQ(skb->data[0], 0x10);
    EXPECT_EQ(skb->data[1], 0x80);
    kfree_skb(skb);
    // The PHY belongs to the fixture, so it is detached before the device is freed.
    dev->phydev = nullptr;
    fake_netdev_free(dev);
}

} // namespace
