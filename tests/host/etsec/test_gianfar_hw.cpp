// The eTSEC driver's device-free computations against independent
// references: the errata of known processor/SoC pairs, multicast hash
// positions from a bitwise CRC, exact-match words, the default filer
// table, receive-error accounting and the transmit layout.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "../../../drivers/net/ethernet/freescale/gianfar.h"

namespace {

// Calls the driver's pure functions directly and compares the results with literal tables or with
// values recomputed here by a simpler method. The GianfarHw tests pass plain numbers and check one
// function each. The GianfarFiler tests take a longer path: a flow spec in user form is converted
// by stored_rule(), linked into a list, and compiled by gfar_filer_from_rules() into table entries
// that are checked one by one. The rules live in a vector whose capacity each test reserves first,
// because the list links point into its elements.
struct errata_case {
    const char *part;
    u32 pvr, svr, errata;
};

// Versions of real parts and what each needs.
constexpr errata_case errata_cases[] = {
    {"emulator e500v2 with QEMU's SVR", 0x80210030, 0x40000000, 0x4},
    {"MPC8548 rev 2.0 (security)", 0x80210020, 0x80390020, 0x4 | 0x8 | 0x2},
    {"MPC8548 rev 2.0", 0x80210020, 0x80310020, 0x4 | 0x8 | 0x2},
    {"MPC8548 rev 2.1", 0x80210020, 0x80310021, 0x4 | 0x2},
    {"MPC8548 rev 3.0", 0x80210030, 0x80310030, 0x4 | 0x2},
    {"MPC8548 rev 3.1", 0x80210030, 0x80310031, 0x4},
    {"P2020 rev 1.0", 0x80211051, 0x80e20010, 0x4 | 0x2},
    {"P2010 rev 1.0", 0x80211051, 0x80e30010, 0x4 | 0x2},
    {"P2020 rev 2.0", 0x80211051, 0x80e20020, 0x4},
    {"P1010 rev 1.0", 0x80211051, 0x80f10010, 0x4},
    {"MPC8313 rev 1.0", 0x80850010, 0x80b00010, 0x4 | 0x2 | 0x8},
    {"MPC8313 rev 2.0", 0x80850010, 0x80b00020, 0x4 | 0x1 | 0x2},
    {"MPC8315E", 0x80850010, 0x80b40010, 0x4},
    {"MPC8379", 0x80861010, 0x80c20010, 0x1 | 0x2 | 0x4},
    {"e300 elsewhere", 0x80861010, 0x80d00010, 0x4},
};

TEST(GianfarHw, errata_follow_the_processor_and_soc_versions)
{
    // Both versions matter: with processor version 0x80210020, SVR 0x80310020 yields 0xe while
    // 0x80310021 loses the 0x8 flag. The part name is printed on failure because the numbers alone
    // say little.
    for (const errata_case &c : errata_cases)
        EXPECT_EQ(gfar_errata_for(c.pvr, c.svr), c.errata) << c.part;
}

// The Ethernet CRC most significant bit first, one bit at a time, as the
// controller's hash logic computes it (no final inversion).
u32 crc_msb_first(const u8 *p, int n)
{
    u32 crc = 0xffffffff;
    for (int i = 0; i < n; i++)
        for (int b = 0; b < 8; b++) {
            // Each byte enters lowest bit first, while the register shifts towards its top. The
            // top bit has to be combined with the data bit before the shift below discards it.
            u32 bit = ((p[i] >> b) & 1) ^ (crc >> 31);
            crc <<= 1;
            if (bit)
                crc ^= 0x04c11db7;
        }
    return crc;
}

TEST(GianfarHw, hash_positions_come_from_the_top_bits_of_the_crc)
{
    const u8 addrs[][6] = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa},
                           {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}};
    for (const auto &a : addrs) {
        u32 h = crc_msb_first(a, 6);
        gfar_hash_bit w8 = gfar_hash_position(a, 8);
        // With 8 hash bits the top three choose one of 8 registers and the next five choose the
        // bit, counted from the most significant end. A CRC starting with byte 0xa6 (101 00110)
        // gives register 5 and bit 6, mask 0x02000000.
        EXPECT_EQ(w8.reg, h >> 29);
        EXPECT_EQ(w8.bit, 0x80000000u >> ((h >> 24) & 31));
        gfar_hash_bit w9 = gfar_hash_position(a, 9);
        // With 9 hash bits four choose among 16 registers, so the five bits for the position start
        // one place lower, hence the shift by 23.
        EXPECT_EQ(w9.reg, h >> 28);
        EXPECT_LT(w9.reg, 16u);
        EXPECT_EQ(w9.bit, 0x80000000u >> ((h >> 23) & 31));
    }
}

TEST(GianfarHw, station_address_words_are_byte_reversed)
{
    const u8 a[6] = {0x00, 0x04, 0x9f, 0x01, 0x02, 0x03};
    u32 hi, lo;
    gfar_mac_words(a, &hi, &lo);
    // The high word holds bytes 5, 4, 3 and 2 of the address from the top down. The low word holds
    // bytes 1 and 0 in its upper half and zeros below.
    EXPECT_EQ(hi, 0x0302019fu);
    EXPECT_EQ(lo, 0x04000000u);
}

TEST(GianfarHw, default_filer_table_has_six_clusters_under_the_catch_all)
{
    u32 ctrl[256], prop[256];
    // Junk in the control words exposes any slot the function fails to write.
    memset(ctrl, 0xaa, sizeof ctrl);
    // The result is the lowest slot the clusters occupy: six clusters of four entries below slot
    // 255 reach down to 255 - 24 = 231.
    EXPECT_EQ(gfar_filer_defaults(ctrl, prop), 231u);
    EXPECT_EQ(ctrl[255], 0x20u);
    EXPECT_EQ(prop[255], 0xffffffffu);
    const u32 classes[] = {0x100, 0x110, 0x120, 0x200, 0x210, 0x220};
    for (int c = 0; c < 6; c++) {
        // Clusters are laid out downwards from slot 254, so the class order in the array runs from
        // high to low slots. Within a cluster the mask entry sits lowest, followed by the class
        // comparison that opens the cluster, and the entry at top closes it.
        int top = 254 - 4 * c;
        EXPECT_EQ(ctrl[top], 0x200u);
        EXPECT_EQ(prop[top], 0xffffffffu);
        EXPECT_EQ(ctrl[top - 1], 0x60u);
        EXPECT_EQ(ctrl[top - 2], 0x281u);
        EXPECT_EQ(prop[top - 2], classes[c]);
        EXPECT_EQ(ctrl[top - 3], 0x80u);
        EXPECT_EQ(prop[top - 3], classes[c]);
    }
    for (int i = 0; i <= 230; i++) {
        // An assertion stops at the first bad filler slot instead of reporting up to 231 of them.
        ASSERT_EQ(ctrl[i], 0x60u) << i;
        ASSERT_EQ(prop[i], 0xffffffffu) << i;
    }
}

// One status word and the counts expected from it. The u32 fields are compared with
// gfar_rx_error_counts and the s64 fields with the driver's extra counters.
struct rx_error_case {
    u16 status;
    u32 length, frame, crc, over;
    s64 trunc, large, shrt, nonoctet, crcerr, overrun;
};

TEST(GianfarHw, receive_errors_count_once_each_and_truncation_alone)
{
    // Truncation hides whatever is set beside it: with RXBD_CRCERR it still counts only one length
    // error and one truncation. Other flags add up, so a non-octet frame with a bad CRC counts in
    // frame, crc and both extra counters.
    constexpr rx_error_case cases[] = {
        {RXBD_TRUNCATED | RXBD_CRCERR, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {RXBD_TRUNCATED | RXBD_LARGE | RXBD_OVERRUN, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {RXBD_LARGE, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0},
        {RXBD_SHORT, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        {RXBD_NONOCTET | RXBD_CRCERR, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0},
        {RXBD_OVERRUN, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
        {RXBD_CRCERR, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0},
    };
    for (const rx_error_case &c : cases) {
        // Counters start from zero for each case, so the expected numbers are totals and also
        // catch counts in the wrong field.
        etsec_extra_counters es = {};
        gfar_rx_error_counts st = {};
        gfar_count_rx_error(c.status, &es, &st);
        EXPECT_EQ(st.length, c.length) << std::hex << c.status;
        EXPECT_EQ(st.frame, c.frame) << std::hex << c.status;
        EXPECT_EQ(st.crc, c.crc) << std::hex << c.status;
        EXPECT_EQ(st.over, c.over) << std::hex << c.status;
        EXPECT_EQ(atomic64_read(&es.rx_trunc), c.trunc) << std::hex << c.status;
        EXPECT_EQ(atomic64_read(&es.rx_large), c.large) << std::hex << c.status;
        EXPECT_EQ(atomic64_read(&es.rx_short), c.shrt) << std::hex << c.status;
        EXPECT_EQ(atomic64_read(&es.rx_nonoctet), c.nonoctet) << std::hex << c.status;
        EXPECT_EQ(atomic64_read(&es.rx_crcerr), c.crcerr) << std::hex << c.status;
        EXPECT_EQ(atomic64_read(&es.rx_overrun), c.overrun) << std::hex << c.status;
    }
}

TEST(GianfarHw, unused_receive_descriptors_leave_one_gap)
{
    // The result is the first index minus the second minus one, wrapped by the ring size: 10 - 200
    // - 1 + 256 = 65. Equal indices therefore give 255 and not 256; the slot held back keeps a
    // full ring distinct from an empty one.
    EXPECT_EQ(gfar_rxbd_unused(0, 0, 256), 255u);
    EXPECT_EQ(gfar_rxbd_unused(0, 255, 256), 0u);
    EXPECT_EQ(gfar_rxbd_unused(10, 200, 256), 65u);
    EXPECT_EQ(gfar_rxbd_unused(200, 10, 256), 189u);
}

TEST(GianfarHw, transmit_layout_by_timestamp_offload_and_fragments)
{
    struct {
        bool ts_req, ts_on, csum_or_vlan;
        unsigned frags, fcb, bds;
        bool ts;
    } cases[] = {
        {false, false, false, 0, 0, 1, false}, {false, false, true, 0, 8, 1, false},
        {true, false, true, 2, 8, 3, false},   {true, true, false, 0, 24, 2, true},
        {true, true, true, 3, 24, 5, true},
    };
    // The descriptor count is one plus the fragments, and one more for a timestamp: 3 + 1 + 1 = 5
    // in the last case. A timestamp needs both the request and the feature turned on. Its 24 bytes
    // replace the 8 of the checksum or VLAN case and are not added to them.
    for (const auto &c : cases) {
        gfar_tx_layout l = gfar_tx_plan(c.ts_req, c.ts_on, c.csum_or_vlan, c.frags);
        EXPECT_EQ(l.fcb_len, c.fcb);
        EXPECT_EQ(l.nr_txbds, c.bds);
        EXPECT_EQ(l.timestamp, c.ts);
    }
}

TEST(GianfarHw, checksum_errata_send_long_or_misplaced_frames_to_software)
{
    // Each flag looks at its own condition: GFAR_ERRATA_76 at the length, with a limit between
    // 2500 and 3000, and GFAR_ERRATA_12 at the address, where 0x1018 passes and 0x1019 does not.
    // GFAR_ERRATA_A002 has no say here.
    EXPECT_TRUE(gfar_csum_errata(GFAR_ERRATA_76, 0x1000, 3000));
    EXPECT_FALSE(gfar_csum_errata(GFAR_ERRATA_76, 0x1000, 2500));
    EXPECT_FALSE(gfar_csum_errata(GFAR_ERRATA_A002, 0x1000, 3000));
    EXPECT_TRUE(gfar_csum_errata(GFAR_ERRATA_12, 0x1019, 100));
    EXPECT_FALSE(gfar_csum_errata(GFAR_ERRATA_12, 0x1018, 100));
    EXPECT_FALSE(gfar_csum_errata(0, 0x101f, 9000));
}

// A rule as the user gives it (masks: 1 = compare), stored as the driver
// keeps it.
etsec_rx_rule *stored_rule(std::vector<etsec_rx_rule> &pool, const ioc_flow_spec &user)
{
    // Callers must have reserved enough room. Growing the vector would move earlier rules and
    // leave the list pointing at their old places.
    pool.emplace_back();
    etsec_rx_rule *r = &pool.back();
    gfar_rule_from_user(&r->fs, &user);
    return r;
}

ioc_flow_spec tcp_dport_rule(u16 port, u64 queue)
{
    ioc_flow_spec fs = {};
    fs.flow_type = TCP_V4_FLOW;
    fs.h_u.ip4.pdst = cpu_to_be16(port);
    // All ones read the same in either byte order, so this mask needs no conversion, unlike the
    // port.
    fs.m_u.ip4.pdst = 0xffff;
    fs.ring_cookie = queue;
    return fs;
}

TEST(GianfarFiler, tcp_rule_on_the_destination_port_is_one_cluster_of_four)
{
    std::vector<etsec_rx_rule> pool;
    pool.reserve(4);
    list_head rules;
    INIT_LIST_HEAD(&rules);
    list_add_tail(&stored_rule(pool, tcp_dport_rule(80, 1))->list, &rules);
    etsec_filer_entry tab[MAX_FILER_CACHE_IDX] = {};
    // The return value is the number of entries written: a mask and value pair for the parse
    // flags, then one for the port.
    ASSERT_EQ(gfar_filer_from_rules(&rules, tab), 4);
    EXPECT_EQ(tab[0].ctrl, 0x80u);
    EXPECT_EQ(tab[0].prop, 0x220u);
    EXPECT_EQ(tab[1].ctrl, 0x281u); // parse value, cluster start
    EXPECT_EQ(tab[1].prop, 0x220u);
    EXPECT_EQ(tab[2].ctrl, 0x80u);
    EXPECT_EQ(tab[2].prop, 0xffffffffu);
    // The queue number starts at bit 10 of the control word, so queue 1 adds 0x400.
    EXPECT_EQ(tab[3].ctrl, 0x20eu | (1u << 10)); // port, cluster end, AND clear, queue 1
    EXPECT_EQ(tab[3].prop, 80u);
}

TEST(GianfarFiler, an_open_rule_matches_everything_and_a_discard_rejects)
{
    std::vector<etsec_rx_rule> pool;
    pool.reserve(4);
    list_head rules;
    INIT_LIST_HEAD(&rules);
    ioc_flow_spec fs = {};
    fs.flow_type = ETHER_FLOW;
    fs.ring_cookie = RX_CLS_FLOW_DISC;
    list_add_tail(&stored_rule(pool, fs)->list, &rules);
    etsec_filer_entry tab[MAX_FILER_CACHE_IDX] = {};
    // No user mask is set, so no field produces a comparison and only the opening mask and a
    // match-all entry remain. Its control word is the 0x20 of the default catch-all plus 0x100 for
    // the discard.
    ASSERT_EQ(gfar_filer_from_rules(&rules, tab), 2);
    EXPECT_EQ(tab[0].ctrl, 0x80u);
    EXPECT_EQ(tab[0].prop, 0xffffffffu);
    EXPECT_EQ(tab[1].ctrl, 0x120u); // match-all, rejected, no cluster for two entries
}

TEST(GianfarFiler, vlan_id_and_priority_follow_the_flow_fields)
{
    std::vector<etsec_rx_rule> pool;
    pool.reserve(4);
    list_head rules;
    INIT_LIST_HEAD(&rules);
    ioc_flow_spec fs = tcp_dport_rule(22, 0);
    fs.flow_type |= FLOW_EXT;
    fs.h_ext.vlan_tci = cpu_to_be16(0xa00c); // priority 5, id 12
    fs.m_ext.vlan_tci = cpu_to_be16(0xefff); // all but the CFI bit
    list_add_tail(&stored_rule(pool, fs)->list, &rules);
    etsec_filer_entry tab[MAX_FILER_CACHE_IDX] = {};
    int n = gfar_filer_from_rules(&rules, tab);
    // Four mask and value pairs: parse flags, port, VLAN id and priority. The VLAN fields add two
    // pairs to the four entries of the plain port rule.
    ASSERT_EQ(n, 8);
    EXPECT_EQ(tab[1].prop, 0x220u | RQFPR_VLN);
    EXPECT_EQ(tab[0].prop, 0x220u | RQFPR_VLN | RQFPR_CFI); // the CFI bit is left open
    // Stored masks are complements: id mask 0, priority mask 0 (compare all).
    EXPECT_EQ(tab[5].ctrl & 0xf, RQFCR_PID_VID);
    EXPECT_EQ(tab[5].prop, 12u);
    // The bits above the 12-bit id are set in the mask entry, just as those above the 3-bit
    // priority are set in ~7.
    EXPECT_EQ(tab[4].prop, 0xfffff000u);
    EXPECT_EQ(tab[7].ctrl & 0xf, RQFCR_PID_PRI);
    EXPECT_EQ(tab[7].prop, 5u);
    EXPECT_EQ(tab[6].prop, ~7u);
    // Only the last entry ends the chain, which now is the priority and no longer the port.
    EXPECT_EQ(tab[7].ctrl & (RQFCR_AND | RQFCR_CLE), RQFCR_CLE);
}

TEST(GianfarFiler, unsupported_flow_types_and_overflow_are_refused)
{
    std::vector<etsec_rx_rule> pool;
    // Enough for the one IPv6 rule and the 128 TCP rules that follow.
    pool.reserve(200);
    list_head rules;
    INIT_LIST_HEAD(&rules);
    ioc_flow_spec ip6 = {};
    ip6.flow_type = TCP_V6_FLOW;
    list_add_tail(&stored_rule(pool, ip6)->list, &rules);
    static etsec_filer_entry tab[MAX_FILER_CACHE_IDX];
    seam_log_clear();
    EXPECT_EQ(gfar_filer_from_rules(&rules, tab), -EINVAL);
    EXPECT_NE(std::string(seam_log()).find("Rule not added: Unsupported Flow-type!"), std::string::npos);

    // Empties the list by resetting its head, so the refused rule is not compiled again; its
    // storage stays in the pool.
    INIT_LIST_HEAD(&rules);
    for (int i = 0; i < 128; i++)
        list_add_tail(&stored_rule(pool, tcp_dport_rule((u16)(1000 + i), 0))->list, &rules);
    EXPECT_EQ(gfar_filer_from_rules(&rules, tab), -EBUSY); // 512 entries of 510
    EXPECT_NE(std::string(seam_log()).find("Rule not added: No free space!"), std::string::npos);
}

TEST(GianfarFiler, storing_complements_the_masks_and_reading_restores_them)
{
    ioc_flow_spec user = tcp_dport_rule(443, 2);
    user.flow_type |= FLOW_EXT;
    user.m_ext.vlan_tci = cpu_to_be16(0x0fff);
    user.m_ext.data[1] = 0x12345678;
    ioc_flow_spec stored, back;
    gfar_rule_from_user(&stored, &user);
    EXPECT_EQ(stored.m_u.ip4.pdst, 0);
    // A field the user left at mask 0 turns into all ones in stored form, which marks it as not
    // compared.
    EXPECT_EQ(stored.m_u.ip4.ip4src, 0xffffffffu);
    EXPECT_EQ(be16_to_cpu(stored.m_ext.vlan_tci), 0xf000);
    EXPECT_EQ(stored.m_ext.data[1], ~0x12345678u);
    EXPECT_EQ(stored.h_u.ip4.pdst, user.h_u.ip4.pdst);
    // Complementing twice gives the original back, so the same function serves for storing and for
    // reading.
    gfar_rule_from_user(&back, &stored);
    // Comparing all the bytes also covers fields not checked singly, such as the flow type and the
    // queue. Both targets start uninitialized, so the function has to write the whole structure.
    EXPECT_EQ(memcmp(&back, &user, sizeof user), 0);
}

} // namespace
