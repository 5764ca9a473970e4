// What the eTSEC driver computes without touching the device: errata from
// the version registers, multicast hash positions, exact-match words, the
// default filer table, receive-error accounting and the transmit layout.
#include "gianfar.h"
#include <morvu/crc32.h>

u32 gfar_errata_for(u32 pvr, u32 svr)
{
    u32 errata = GFAR_ERRATA_A002;
    u32 pvr_ver = pvr >> 16;
    if (pvr_ver == 0x8020 || pvr_ver == 0x8021) {
        // e500v1/v2 parts: the SoC version without its security bit.
        u32 soc = (svr >> 8) & 0xfff7ff;
        u32 rev = svr & 0xff;
        if (soc == 0x803100 && rev == 0x20)
            errata |= GFAR_ERRATA_12 | GFAR_ERRATA_76;
        else if (soc == 0x803100 && rev <= 0x30)
            errata |= GFAR_ERRATA_76;
        if ((soc & 0xfff6ff) == 0x80e200 && rev < 0x20)
            errata |= GFAR_ERRATA_76;
        return errata;
    }
    u32 mod = svr >> 16;
    u32 rev = svr & 0xffff;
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
    return {h >> (37 - width), 0x80000000u >> ((h >> (32 - width)) & 31)};
}

void gfar_mac_words(const u8 *a, u32 *hi, u32 *lo)
{
    *hi = (u32)a[5] << 24 | (u32)a[4] << 16 | (u32)a[3] << 8 | a[2];
    *lo = (u32)a[1] << 24 | (u32)a[0] << 16;
}

u32 gfar_filer_defaults(u32 *ctrl, u32 *prop)
{
    constexpr u32 classes[] = {0x100, 0x110, 0x120, 0x200, 0x210, 0x220};
    u32 idx = MAX_FILER_IDX;
    ctrl[idx] = 0x20;
    prop[idx] = 0xffffffff;
    for (u32 cls : classes) {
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
    if ((errata & GFAR_ERRATA_12) && (fcb_addr % 0x20) > 0x18)
        return true;
    return (errata & GFAR_ERRATA_76) && frame_len > GFAR_CSUM_ERRATUM_LEN;
}
