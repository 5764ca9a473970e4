// What the eTSEC driver computes without touching the device: errata from
// the version registers, multicast hash positions, exact-match words, the
// default filer table, receive-error accounting and the transmit layout.
#include "gianfar.h"
#include <morvu/crc32.h>
#include <morvu/byteorder.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

// The processor version picks the family, and the SoC version and revision then refine the set.
// GFAR_ERRATA_A002 is in the result for all inputs.
u32 gfar_errata_for(u32 pvr, u32 svr)
{
    u32 errata = GFAR_ERRATA_A002;
    u32 pvr_ver = pvr >> 16;
    if (pvr_ver == 0x8020 || pvr_ver == 0x8021) {
        // e500v1/v2 parts: the SoC version without its security bit.
        u32 soc = (svr >> 8) & 0xfff7ff;
        // The low byte is the revision. An svr of 0x80390020 gives soc 0x803900, which the mask
        // turns into 0x803100, and rev 0x20, so it gets errata 12 and 76. Revision 0x21 of the
        // same part gets 76 alone.
        u32 rev = svr & 0xff;
        if (soc == 0x803100 && rev == 0x20)
            errata |= GFAR_ERRATA_12 | GFAR_ERRATA_76;
        else if (soc == 0x803100 && rev <= 0x30)
            errata |= GFAR_ERRATA_76;
        // This mask ignores one more bit, so 0x80e200 and 0x80e300 are treated alike.
        if ((soc & 0xfff6ff) == 0x80e200 && rev < 0x20)
            errata |= GFAR_ERRATA_76;
        return errata;
    }
    u32 mod = svr >> 16;
    u32 rev = svr & 0xffff;
    // The mask ignores bits 0 and 3 of the model, so 0x80b0, 0x80b1, 0x80b8 and 0x80b9 all
    // qualify. Revisions below 0x20 get errata 12 and 76, later ones 74 and 76.
    if (pvr == 0x80850010 && (mod & 0xfff6) == 0x80b0) {
        if (rev >= 0x20)
            errata |= GFAR_ERRATA_74;
        errata |= GFAR_ERRATA_76;
        if (rev < 0x20)
            errata |= GFAR_ERRATA_12;
    }
    if (pvr == 0x80861010 && (mod & 0xfff0) == 0x80c0)
        errata |= GFAR_ERRATA_74 | GFAR_ERRATA_76 | GFAR_ERRATA_A002;
    return errata;
}

namespace {

u32 bit_reverse32(u32 x)
{
    // Swaps neighbouring bits, then pairs, nibbles, bytes and halves. An input of 1 becomes 2, 8,
    // 0x80, 0x8000 and finally 0x80000000.
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
    return (x >> 16) | (x << 16);
}

} // namespace

gfar_hash_bit gfar_hash_position(const u8 *addr, u32 width)
{
    // The Ethernet CRC, most significant bit first, without the final
    // inversion.
    u32 h = bit_reverse32(crc32_le(0xffffffffu, addr, 6));
    // The top width bits of the hash are used: the last five choose a bit, counted from the most
    // significant, and those before them a register. With width 8 and h = 0xa5000000 the register
    // is 5 and the bit is 0x80000000 >> 5 = 0x04000000. The shifts are defined for widths from 6
    // to 32.
    return {h >> (37 - width), 0x80000000u >> ((h >> (32 - width)) & 31)};
}

// The address goes in with its bytes reversed: 01:02:03:04:05:06 gives hi 0x06050403 and lo
// 0x02010000.
void gfar_mac_words(const u8 *a, u32 *hi, u32 *lo)
{
    *hi = (u32)a[5] << 24 | (u32)a[4] << 16 | (u32)a[3] << 8 | a[2];
    *lo = (u32)a[1] << 24 | (u32)a[0] << 16;
}

u32 gfar_filer_defaults(u32 *ctrl, u32 *prop)
{
    constexpr u32 classes[] = {0x100, 0x110, 0x120, 0x200, 0x210, 0x220};
    // Fills from the highest index downwards, so both arrays need MAX_FILER_IDX + 1 elements. Six
    // classes of four entries put the returned index, the lowest one in use by a cluster, at
    // MAX_FILER_IDX - 24.
    u32 idx = MAX_FILER_IDX;
    ctrl[idx] = 0x20;
    prop[idx] = 0xffffffff;
    for (u32 cls : classes) {
        // Listed in reverse, because idx drops before each store. Read by ascending index, a
        // cluster starts with the 0x80 entry and ends with the 0x200 one.
        const etsec_filer_entry cluster[4] = {{0x200, 0xffffffff}, {0x60, 0xffffffff}, {0x281, cls}, {0x80, cls}};
        for (const etsec_filer_entry &e : cluster) {
            idx--;
            ctrl[idx] = e.ctrl;
            prop[idx] = e.prop;
        }
    }
    for (u32 i = 0; i < idx; i++) {
        ctrl[i] = 0x60;
        prop[i] = 0xffffffff;
    }
    return idx;
}

void gfar_count_rx_error(u16 status, etsec_extra_counters *es, gfar_rx_error_counts *stats)
{
    // A truncated frame's other bits say nothing.
    if (status & RXBD_TRUNCATED) {
        stats->length++;
        atomic64_inc(&es->rx_trunc);
        return;
    }
    // A frame flagged both large and short counts once as a length error and goes to the large
    // counter. The tests that follow are independent, so one frame can raise several counters.
    if (status & (RXBD_LARGE | RXBD_SHORT)) {
        stats->length++;
        atomic64_inc(status & RXBD_LARGE ? &es->rx_large : &es->rx_short);
    }
    if (status & RXBD_NONOCTET) {
        stats->frame++;
        atomic64_inc(&es->rx_nonoctet);
    }
    if (status & RXBD_CRCERR) {
        atomic64_inc(&es->rx_crcerr);
        stats->crc++;
    }
    if (status & RXBD_OVERRUN) {
        atomic64_inc(&es->rx_overrun);
        stats->over++;
    }
}

gfar_tx_layout gfar_tx_plan(bool hw_ts_requested, bool hwts_tx_en, bool needs_csum_or_vlan, unsigned int nr_frags)
{
    gfar_tx_layout l = {};
    // A time stamp needs both the request and the device setting, and its longer control block
    // takes precedence over the plain one. With three fragments the plan is five descriptors with
    // a time stamp and four without. If no offload is needed, fcb_len stays 0.
    l.timestamp = hw_ts_requested && hwts_tx_en;
    if (l.timestamp)
        l.fcb_len = GFAR_TS_FCB_LEN;
    else if (needs_csum_or_vlan)
        l.fcb_len = GMAC_FCB_LEN;
    l.nr_txbds = nr_frags + 1 + (l.timestamp ? 1 : 0);
    return l;
}

bool gfar_csum_errata(u32 errata, uintptr_t fcb_addr, unsigned int frame_len)
{
    // True means the frame is affected. For erratum 12 that is a control block starting at offset
    // 0x19 to 0x1f of a 32-byte line, so 0x18 is still accepted.
    if ((errata & GFAR_ERRATA_12) && (fcb_addr % 0x20) > 0x18)
        return true;
    return (errata & GFAR_ERRATA_76) && frame_len > GFAR_CSUM_ERRATUM_LEN;
}

// ---------------------------------------------------------------------------
// Receive classification rules as filer entries.

void gfar_rule_from_user(ioc_flow_spec *stored, const ioc_flow_spec *user)
{
    *stored = *user;
    // Masks are complemented and the values are copied as they are. Applying the function twice
    // restores the input, which gfar_get_nfc uses to report a rule. In the stored form an all-ones
    // mask means the field is not compared, which is what add_field tests for.
    for (u8 &b : stored->m_u.raw)
        b = (u8)~b;
    stored->m_ext.vlan_etype = (u16)~stored->m_ext.vlan_etype;
    stored->m_ext.vlan_tci = (u16)~stored->m_ext.vlan_tci;
    stored->m_ext.data[0] = ~stored->m_ext.data[0];
    stored->m_ext.data[1] = ~stored->m_ext.data[1];
}

namespace {

// An append position over the caller's array. Once full is set it stays set, so a builder can add
// many entries and check once at the end.
struct filer_table {
    etsec_filer_entry *e;
    u32 n;
    bool full;
};

void put(filer_table *t, u32 ctrl, u32 prop)
{
    if (t->n >= MAX_FILER_CACHE_IDX) {
        t->full = true;
        return;
    }
    t->e[t->n++] = {ctrl, prop};
}

// A mask entry and a value entry, for a field of width bits unless every
// bit of it is left open.
void add_field(filer_table *t, u32 value, u32 stored_mask, u32 code, unsigned int width)
{
    // A shift by 32 would be undefined, so full-width fields are handled apart. For a 16-bit field
    // above is 0xffff0000: a stored mask of 0xffff then fills the word and adds nothing, while 0
    // becomes a full 0xffffffff mask.
    const u32 above = width >= 32 ? 0 : ~((1u << width) - 1);
    if ((stored_mask | above) == 0xffffffff)
        return;
    put(t, RQFCR_AND, stored_mask == 0 ? 0xffffffff : (stored_mask | above));
    put(t, RQFCR_AND | code, value);
}

void add_pair(filer_table *t, u32 value, u32 mask, u32 code)
{
    // The mask entry has to come directly before the value entry it applies to. The pair is added
    // unconditionally, unlike in add_field.
    put(t, RQFCR_AND, mask);
    put(t, RQFCR_AND | code, value);
}

void add_ip4(filer_table *t, const flow_ip4_spec &v, const flow_ip4_spec &m)
{
    add_field(t, be32_to_cpu(v.ip4src), be32_to_cpu(m.ip4src), RQFCR_PID_SIA, 32);
    add_field(t, be32_to_cpu(v.ip4dst), be32_to_cpu(m.ip4dst), RQFCR_PID_DIA, 32);
    add_field(t, be16_to_cpu(v.pdst), be16_to_cpu(m.pdst), RQFCR_PID_DPT, 16);
    add_field(t, be16_to_cpu(v.psrc), be16_to_cpu(m.psrc), RQFCR_PID_SPT, 16);
    add_field(t, v.tos, m.tos, RQFCR_PID_TOS, 8);
}

// Packs three bytes into the low 24 bits: 00:11:22 becomes 0x001122.
u32 mac_half(const u8 *a) { return (u32)a[0] << 16 | (u32)a[1] << 8 | a[2]; }

void add_mac(filer_table *t, const u8 *value, const u8 *stored_mask, u32 code_upper, u32 code_lower)
{
    const u32 vu = mac_half(value), vl = mac_half(value + 3);
    const u32 mu = mac_half(stored_mask), ml = mac_half(stored_mask + 3);
    if (mu == 0xffffff && ml == 0xffffff)
        return;
    // With both stored masks zero the whole address is compared, and both halves are emitted even
    // if one is zero. 00:11:22:33:44:55 then gives the values 0x001122 and 0x334455, each under a
    // mask of 0xffffffff.
    const bool all_open = !mu && !ml;
    const u32 pu = all_open ? 0xffffffff : (mu | 0xff000000);
    const u32 pl = all_open ? 0xffffffff : (ml | 0xff000000);
    if (vu || mu || all_open)
        add_pair(t, vu, pu, code_upper);
    if (vl || ml || all_open)
        add_pair(t, vl, pl, code_lower);
}

} // namespace

int gfar_filer_from_rules(list_head *rules, etsec_filer_entry *tab)
{
    // Appends the entries of the rules in list order and returns their number or a negative error.
    // One bad rule fails the whole table, so the caller must discard tab on error.
    filer_table t = {tab, 0, false};
    for (list_head *p = rules->next; p != rules; p = p->next) {
        ioc_flow_spec *r = &container_of(p, etsec_rx_rule, list)->fs;
        const u32 start = t.n;
        u32 vlan = 0, vlan_mask = 0, id = 0, id_mask = 0, prio = 0, prio_mask = 0;
        bool has_vlan = false;
        if ((r->flow_type & FLOW_EXT) && be16_to_cpu(r->m_ext.vlan_tci) != 0xffff) {
            if (!r->m_ext.vlan_tci)
                r->m_ext.vlan_tci = cpu_to_be16(0xffff);
            has_vlan = true;
            const u16 tci = be16_to_cpu(r->h_ext.vlan_tci), mtci = be16_to_cpu(r->m_ext.vlan_tci);
            // The frame must carry a VLAN tag, so the parse flag is set in value and mask alike.
            // The tag then splits into fields: 0x6005 is VLAN 5 with priority 3.
            vlan = vlan_mask = RQFPR_VLN;
            if (mtci & 0x1000) {
                vlan_mask |= RQFPR_CFI;
                if (tci & 0x1000)
                    vlan |= RQFPR_CFI;
            }
            id = tci & 0xfff;
            id_mask = mtci & 0xfff;
            prio = tci >> 13;
            prio_mask = mtci >> 13;
        }
        switch (r->flow_type & ~FLOW_EXT) {
        case TCP_V4_FLOW:
            add_pair(&t, RQFPR_IPV4 | RQFPR_TCP | vlan, RQFPR_IPV4 | RQFPR_TCP | vlan_mask, RQFCR_PID_PARSE);
            add_ip4(&t, r->h_u.ip4, r->m_u.ip4);
            break;
        case UDP_V4_FLOW:
            add_pair(&t, RQFPR_IPV4 | RQFPR_UDP | vlan, RQFPR_IPV4 | RQFPR_UDP | vlan_mask, RQFCR_PID_PARSE);
            add_ip4(&t, r->h_u.ip4, r->m_u.ip4);
            break;
        case 0x03: // SCTP over IPv4
            add_pair(&t, RQFPR_IPV4 | vlan, RQFPR_IPV4 | vlan_mask, RQFCR_PID_PARSE);
            // The parse pair checks just IPv4 here, so the protocol number 132 is compared in an
            // entry pair of its own.
            add_pair(&t, 132, 0xffffffff, RQFCR_PID_L4P);
            add_ip4(&t, r->h_u.ip4, r->m_u.ip4);
            break;
        case 0x0d: { // user-defined IPv4: addresses, TOS, protocol, four layer-4 bytes
            const u8 *v = r->h_u.raw, *m = r->m_u.raw;
            add_pair(&t, RQFPR_IPV4 | vlan, RQFPR_IPV4 | vlan_mask, RQFCR_PID_PARSE);
            // Source 0, destination 4, layer-4 bytes 8, TOS 12, version 13, protocol 14.
            add_field(&t, get_unaligned_be32(v), get_unaligned_be32(m), RQFCR_PID_SIA, 32);
            add_field(&t, get_unaligned_be32(v + 4), get_unaligned_be32(m + 4), RQFCR_PID_DIA, 32);
            add_field(&t, v[12], m[12], RQFCR_PID_TOS, 8);
            add_field(&t, v[14], m[14], RQFCR_PID_L4P, 8);
            add_field(&t, get_unaligned_be32(v + 8), get_unaligned_be32(m + 8), RQFCR_PID_ARB, 32);
            break;
        }
        case ETHER_FLOW:
            if (has_vlan)
                add_pair(&t, vlan, vlan_mask, RQFCR_PID_PARSE);
            add_mac(&t, r->h_u.eth.h_source, r->m_u.eth.h_source, RQFCR_PID_SAH, RQFCR_PID_SAL);
            add_mac(&t, r->h_u.eth.h_dest, r->m_u.eth.h_dest, RQFCR_PID_DAH, RQFCR_PID_DAL);
            add_field(&t, be16_to_cpu(r->h_u.eth.h_proto), be16_to_cpu(r->m_u.eth.h_proto), RQFCR_PID_ETY, 16);
            break;
        default:
            pr_err("Rule not added: Unsupported Flow-type!\n");
            return -EINVAL;
        }
        if (id || id_mask)
            add_pair(&t, id, id_mask | 0xfffff000, RQFCR_PID_VID);
        if (prio || prio_mask)
            add_pair(&t, prio, prio_mask | ~7u, RQFCR_PID_PRI);
        // Happens for an Ethernet rule that leaves all its fields open. It gets an entry that
        // matches anything, so there is still a last entry to carry the action.
        if (t.n == start) {
            put(&t, RQFCR_AND, 0xffffffff);
            put(&t, RQFCR_CMP_MATCH, 0);
        }
        // Must come before the access to tab[t.n - 1], since a full table has dropped entries and
        // the last one stored may not be this rule's end.
        if (t.full) {
            pr_err("Rule not added: No free space!\n");
            return -EBUSY;
        }
        etsec_filer_entry &last = tab[t.n - 1];
        // Clearing AND ends the rule's chain, and the entry that ends it carries the action. Queue
        // 3 is stored as 3 << 10 = 0xc00.
        last.ctrl &= ~RQFCR_AND;
        if (r->ring_cookie == RX_CLS_FLOW_DISC)
            last.ctrl |= RQFCR_RJE;
        else
            last.ctrl |= (u32)r->ring_cookie << 10;
        // Longer rules become a cluster, opened at the second entry and closed at the last. A rule
        // of six entries from index 10 has the bit at 11 and 15. The closing one has no AND, the
        // form ethflow_to_filer looks for as a cluster's end.
        if (t.n - start > 2) {
            tab[start + 1].ctrl |= RQFCR_CLE;
            last.ctrl |= RQFCR_CLE;
        }
    }
    return (int)t.n;
}
