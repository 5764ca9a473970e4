// Rule insert/delete and flow-hash sequences through the eTSEC
// classification commands, over a register window of plain memory. After
// every command the filer stays inside its 256 entries, the rules stay
// one per location in order, and a successful rebuild leaves the last
// entry matching everything in the shadow and the hardware alike.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam_pid.h"
#include <morvu/netdevice.h>
#include <morvu/slab.h>
#include <morvu/mutex.h>
#include <net/ethernet.h>
#include <net/ethtool.h>
#include <asm/io.h>
#include <morvu/fsl_soc.h>
#include "../../drivers/net/ethernet/freescale/gianfar.h"

// The version registers of an e500v2 core on a P1010, for the driver's
// errata look-up.
u32 fsl_soc_pvr() { return 0x80211051; }
u32 fsl_soc_svr() { return 0x80f10010; }

namespace {

net_device *ndev;
alignas(8) u8 window[GFAR_WINDOW_SIZE];

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    seam_enter_process(50);
    ndev = alloc_etherdev(sizeof(etsec_controller));
    if (!ndev)
        abort();
}

// Every filer address the driver writes is checked as it is written.
u32 model_read32(phys_addr_t a)
{
    if (a + 4 > GFAR_WINDOW_SIZE)
        abort();
    return (u32)window[a] << 24 | (u32)window[a + 1] << 16 | (u32)window[a + 2] << 8 | window[a + 3];
}
void model_write32(phys_addr_t a, u32 v)
{
    if (a + 4 > GFAR_WINDOW_SIZE || (a == GFAR_RQFAR && v > MAX_FILER_IDX))
        abort();
    window[a] = (u8)(v >> 24);
    window[a + 1] = (u8)(v >> 16);
    window[a + 2] = (u8)(v >> 8);
    window[a + 3] = (u8)v;
}
seam_mmio_model model = {model_read32, model_write32};

void put_be32(u32 off, u32 v)
{
    window[off] = (u8)(v >> 24);
    window[off + 1] = (u8)(v >> 16);
    window[off + 2] = (u8)(v >> 8);
    window[off + 3] = (u8)v;
}

void free_rules(etsec_controller *priv)
{
    while (!list_empty(&priv->rx_list)) {
        list_head *p = priv->rx_list.next;
        list_del(p);
        kfree(container_of(p, etsec_rx_rule, list));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 1 || size > 8192)
        return 0;
    auto *priv = static_cast<etsec_controller *>(netdev_priv(ndev));
    memset(priv, 0, sizeof(*priv));
    priv->ndev = ndev;
    priv->num_rx_queues = 1 + (data[0] & 7);
    INIT_LIST_HEAD(&priv->rx_list);
    mutex_init(&priv->rx_queue_access);
    memset(window, 0, sizeof(window));
    seam_mmio = &model;
    priv->gfargrp[0].regs = reinterpret_cast<u8 *>(SEAM_MMIO_OFFSET);
    put_be32(GFAR_RCTRL, (data[0] & 8) ? 0 : RCTRL_PRSDEP_INIT);
    if (data[0] & 16)
        put_be32(GFAR_ECNTRL, ECNTRL_FIFM);
    priv->cur_filer_idx = gfar_filer_defaults(priv->ftp_rqfcr, priv->ftp_rqfpr);
    data++;
    size--;

    // Each command: a byte choosing it, then its record (short records
    // are padded with zeroes).
    while (size > 0) {
        const u8 op = data[0];
        data++;
        size--;
        ioc_rx_classification cmd = {};
        const size_t n = size < sizeof(cmd) - 4 ? size : sizeof(cmd) - 4;
        memcpy(reinterpret_cast<u8 *>(&cmd) + 4, data, n);
        data += n / 8;
        size -= n / 8; // records overlap, so short inputs reach many commands
        switch (op % 3) {
        case 0:
            cmd.cmd = ETHTOOL_SRXCLSRLINS;
            cmd.fs.location %= 300;
            if (op & 0x80)
                cmd.fs.ring_cookie = RX_CLS_FLOW_DISC;
            else
                cmd.fs.ring_cookie %= 10;
            break;
        case 1:
            cmd.cmd = ETHTOOL_SRXCLSRLDEL;
            cmd.fs.location %= 300;
            break;
        default:
            cmd.cmd = ETHTOOL_SRXFH;
            break;
        }
        const int err = gfar_ethtool_ops.write_rx_classification(ndev, &cmd);
        if (err > 0 || err < -4095)
            abort();
        if (priv->cur_filer_idx > MAX_FILER_IDX)
            abort();
        u32 count = 0, last = 0;
        for (list_head *p = priv->rx_list.next; p != &priv->rx_list; p = p->next, count++) {
            const u32 loc = container_of(p, etsec_rx_rule, list)->fs.location;
            if (loc >= MAX_FILER_IDX || (count && loc <= last))
                abort();
            last = loc;
        }
        if (count != priv->rx_list_count)
            abort();
        if (!err && cmd.cmd != ETHTOOL_SRXFH && count &&
            (priv->ftp_rqfcr[MAX_FILER_IDX] != RQFCR_CMP_MATCH || priv->ftp_rqfpr[MAX_FILER_IDX] != 0))
            abort();
    }
    free_rules(priv);
    return 0;
}
