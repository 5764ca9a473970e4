// The engine's side of the UCC Ethernet rings, for the host tests and the
// fuzz target: it walks the receive ring the driver filled, stores frames
// into the buffers the descriptors point at and hands each descriptor
// back with the status and length chosen; on transmit it reads the frames
// of ready descriptors and confirms them by clearing the ready bit.
#pragma once
#include <cstring>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "../../../drivers/net/ethernet/freescale/ucc_geth.h"

namespace uccmodel {

inline u8 *bus_to_virt(u32 bus) { return reinterpret_cast<u8 *>(seam_page_offset + bus); }

struct engine {
    ucc_eth_controller *ug = nullptr;
    unsigned int rx_at = 0; // next receive descriptor the engine fills
    unsigned int tx_at = 0; // next transmit descriptor the engine sends

    u8 *rx_bd(unsigned int i) const { return ug->p_rx_bd_ring[0] + 8 * i; }
    u8 *tx_bd(unsigned int i) const { return ug->p_tx_bd_ring[0] + 8 * i; }
    unsigned int rx_len() const { return ug->ug_info->bdRingLenRx[0]; }
    unsigned int tx_len() const { return ug->ug_info->bdRingLenTx[0]; }

    // Stores up to one buffer of data and hands the descriptor back with
    // flags (first/last/errors) and the length given; false when the
    // engine does not own the descriptor.
    bool rx_put(const u8 *data, size_t n, u16 flags, u16 length)
    {
        u8 *bd = rx_bd(rx_at);
        u16 st = ugeth_bd_status(ug, bd);
        if (!(st & R_E))
            return false;
        const unsigned int mrblr = ug->ug_info->uf_info.max_rx_buf_length;
        u32 buf = ugeth_bd_buf(ug, bd);
        if (buf) {
            size_t c = n < mrblr ? n : mrblr;
            memcpy(bus_to_virt(buf), data, c);
        }
        ugeth_bd_set_length(ug, bd, length);
        ugeth_bd_set_status(ug, bd, (u16)((st & (R_W | R_I)) | (flags & ~(R_E | R_W | R_I))));
        rx_at = (st & R_W) ? 0 : rx_at + 1;
        return true;
    }
    // A whole frame in one buffer: first and last, the FCS counted.
    bool rx_frame(const std::vector<u8> &f, u16 extra = 0)
    {
        return rx_put(f.data(), f.size(), (u16)(R_F | R_L | extra), (u16)(f.size() + 4));
    }

    // Sends the next ready descriptor; its bytes, or nothing when the
    // descriptor is not ready.
    bool tx_send(std::vector<u8> *out = nullptr)
    {
        u8 *bd = tx_bd(tx_at);
        u16 st = ugeth_bd_status(ug, bd);
        if (!(st & T_R))
            return false;
        if (out) {
            u16 len = ugeth_bd_length(ug, bd);
            const u8 *p = bus_to_virt(ugeth_bd_buf(ug, bd));
            out->assign(p, p + len);
        }
        ugeth_bd_set_status(ug, bd, (u16)(st & ~T_R));
        tx_at = (st & T_W) ? 0 : tx_at + 1;
        return true;
    }
};

} // namespace uccmodel
