// A model of one eTSEC for the driver's ring code: a register window where
// the event register clears the bits written to it and the graceful-stop
// events appear after a number of reads, and a DMA side that walks the
// descriptor rings in the fake coherent memory the driver allocated:
// receive frames split over buffers (first/last flags, errors, a frame
// control block in front), transmit frames gathered from ready
// descriptors (the control block taken off and kept).
#pragma once
#include <cstring>
#include <vector>
#include "seam/host_names.h"
#include <asm/io.h>
#include <morvu/byteorder.h>
#include "../../../drivers/net/ethernet/freescale/gianfar.h"

struct etsec_model {
    u32 regs[GFAR_WINDOW_SIZE / 4] = {};
    // Reads of the event register before a requested graceful stop shows.
    unsigned int stop_after = 2;
    unsigned int stop_reads = 0;
    unsigned int tstat_writes = 0;
    // Transmit: the next descriptor the controller looks at.
    unsigned int tx_next = 0;
    // MII management: registers per PHY address, and every write cycle
    // as {address, register, value}.
    static constexpr u32 MIIMCOM = 0x524, MIIMADD = 0x528, MIIMCON = 0x52c, MIIMSTAT = 0x530, MIIMIND = 0x534;
    u16 mii[32][32] = {};
    std::vector<std::array<u16, 3>> mii_writes;
    bool mii_busy = false; // the indicators stay busy

    static etsec_model *cur;

    static u32 read32(phys_addr_t a)
    {
        if (a + 4 > GFAR_WINDOW_SIZE || (a & 3))
            abort();
        etsec_model *m = cur;
        if (a == MIIMIND)
            return m->mii_busy ? 1 : 0;
        if (a == GFAR_IEVENT && (m->regs[GFAR_DMACTRL / 4] & (DMACTRL_GRS | DMACTRL_GTS)) &&
            ++m->stop_reads >= m->stop_after)
            m->regs[GFAR_IEVENT / 4] |= IEVENT_GRSC | IEVENT_GTSC;
        return m->regs[a / 4];
    }
    static void write32(phys_addr_t a, u32 v)
    {
        if (a + 4 > GFAR_WINDOW_SIZE || (a & 3))
            abort();
        etsec_model *m = cur;
        if (a == GFAR_IEVENT) {
            m->regs[a / 4] &= ~v;
            return;
        }
        if (a == GFAR_TSTAT) {
            m->tstat_writes++;
            m->regs[a / 4] &= ~v; // halt bits are cleared by writing one
            return;
        }
        if (a == GFAR_DMACTRL && !(v & (DMACTRL_GRS | DMACTRL_GTS)))
            m->stop_reads = 0;
        m->regs[a / 4] = v;
        const u32 phy = (m->regs[MIIMADD / 4] >> 8) & 31, reg = m->regs[MIIMADD / 4] & 31;
        if (a == MIIMCOM && (v & 1))
            m->regs[MIIMSTAT / 4] = m->mii[phy][reg];
        if (a == MIIMCON) {
            m->mii[phy][reg] = (u16)v;
            m->mii_writes.push_back({(u16)phy, (u16)reg, (u16)v});
        }
    }
    seam_mmio_model mmio = {read32, write32};

    void install()
    {
        cur = this;
        seam_mmio = &mmio;
    }
    // The window as the driver's mapping names it.
    static u8 *window() { return reinterpret_cast<u8 *>(SEAM_MMIO_OFFSET); }

    static u8 *bus_to_virt(u32 bus) { return reinterpret_cast<u8 *>(seam_page_offset + bus); }

    // One receive buffer: its length as the descriptor reports it and the
    // extra status bits (errors) the controller sets.
    struct rx_piece {
        u16 status;
        u16 len;
        const u8 *data;
        u16 copy; // bytes the controller stores (at most one buffer)
    };

    // Fills the next descriptor the clean will look at; false when the
    // controller does not own it.
    static bool rx_put(etsec_rx_queue *q, unsigned int *at, const rx_piece &p)
    {
        etsec_buffer_descriptor *bd = &q->rx_bd_base[*at];
        u32 ls = be32_to_cpu(bd->lstatus);
        if (!(ls & BD_LFLAG(RXBD_EMPTY)))
            return false;
        memcpy(bus_to_virt(be32_to_cpu(bd->bufptr)), p.data, p.copy);
        bd->lstatus = cpu_to_be32((ls & BD_LFLAG(RXBD_WRAP)) | BD_LFLAG(p.status) | p.len);
        *at = *at + 1 == q->rx_ring_size ? 0 : *at + 1;
        return true;
    }

    // A whole frame as the controller writes it: buffers of buf bytes (its
    // receive buffer length; 1536 leaves room for the packet buffer's
    // shared record on 64-bit hosts too), the last descriptor holding the
    // frame's whole length.
    static constexpr size_t RX_BUF = 1536;
    static bool rx_frame(etsec_rx_queue *q, unsigned int *at, const std::vector<u8> &bytes, u16 last_status = 0,
                         size_t buf = RX_BUF)
    {
        // The controller stores the frame check sequence too.
        std::vector<u8> frame = bytes;
        frame.insert(frame.end(), {0xde, 0xad, 0xbe, 0xef});
        size_t off = 0;
        do {
            const size_t n = frame.size() - off < buf ? frame.size() - off : buf;
            const bool first = off == 0, last = off + n == frame.size();
            u16 st = (u16)((first ? RXBD_FIRST : 0) | (last ? RXBD_LAST | last_status : 0));
            const u16 len = (u16)(last ? frame.size() : n);
            if (!rx_put(q, at, {st, len, frame.data() + off, (u16)n}))
                return false;
            off += n;
        } while (off < frame.size());
        return true;
    }

    struct tx_frame {
        std::vector<u8> fcb; // the control block when the first descriptor asked for one
        std::vector<u8> bytes;
        std::vector<u16> lengths; // per descriptor
        std::vector<u32> bufs;
    };

    // Sends every frame whose descriptors are all ready, clearing the ready
    // bits as the controller does; a frame still being built stays.
    std::vector<tx_frame> tx_walk(etsec_tx_queue *q)
    {
        std::vector<tx_frame> out;
        for (;;) {
            unsigned int i = tx_next, n = 0;
            bool complete = false;
            while (n < q->tx_ring_size) {
                u32 ls = be32_to_cpu(q->tx_bd_base[i].lstatus);
                if (!(ls & BD_LFLAG(TXBD_READY)))
                    break;
                n++;
                i = i + 1 == q->tx_ring_size ? 0 : i + 1;
                if (ls & BD_LFLAG(TXBD_LAST)) {
                    complete = true;
                    break;
                }
            }
            if (!complete)
                return out;
            tx_frame f;
            i = tx_next;
            for (unsigned int k = 0; k < n; k++) {
                etsec_buffer_descriptor *bd = &q->tx_bd_base[i];
                u32 ls = be32_to_cpu(bd->lstatus);
                const u16 len = (u16)(ls & 0xffff);
                const u8 *p = bus_to_virt(be32_to_cpu(bd->bufptr));
                f.lengths.push_back(len);
                f.bufs.push_back(be32_to_cpu(bd->bufptr));
                if (k == 0 && (ls & BD_LFLAG(TXBD_TOE))) {
                    const unsigned int fl = len < GMAC_FCB_LEN ? len : GMAC_FCB_LEN;
                    f.fcb.assign(p, p + fl);
                    f.bytes.insert(f.bytes.end(), p + fl, p + len);
                } else {
                    f.bytes.insert(f.bytes.end(), p, p + len);
                }
                bd->lstatus = cpu_to_be32(ls & ~BD_LFLAG(TXBD_READY));
                i = i + 1 == q->tx_ring_size ? 0 : i + 1;
            }
            tx_next = i;
            out.push_back(f);
        }
    }
};

inline etsec_model *etsec_model::cur;
