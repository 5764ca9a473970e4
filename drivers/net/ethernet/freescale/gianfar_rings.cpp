// The eTSEC data path: descriptor rings in one coherent block, half-page
// receive buffers reused in place, the transmit operation with its frame
// control block, the NAPI polls and the interrupt handlers.
#include "gianfar.h"
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/dma-mapping.h>
#include <morvu/page_alloc.h>
#include <morvu/mm.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/irqflags.h>
#include <morvu/hardirq.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <net/gro.h>
#include <asm/io.h>

// Moves frames between the network stack and the controller through rings of descriptors whose
// status word says which side owns a buffer. On receive, an interrupt handler masks its events and
// schedules a poll; the poll turns filled descriptors into frames, passes them up and refills the
// ring. On transmit, gfar_start_xmit fills descriptors and readies the first one last; the
// transmit poll later unmaps and frees finished frames and wakes the queue. Ring positions live in
// the queue structures and carry over between polls. gfar_alloc_rings must have succeeded before
// traffic starts, and gfar_free_rings undoes it.
u32 gfar_read(const u8 *regs, u32 off) { return ioread32be(regs + off); }
void gfar_write(u8 *regs, u32 off, u32 v) { iowrite32be(v, regs + off); }

namespace {

// The descriptor word is the hand-off with the controller: full barriers
// order it against the buffer address and the buffer contents.
inline void gfar_wmb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// Used after a status word has been read, so that the buffer's bytes are not read ahead of the
// ownership check.
inline void gfar_rmb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// The descriptor lies in memory the controller also writes, so the volatile access forces a real
// load at each call; a polling loop must not see a value the compiler kept. The word is
// big-endian, with flags in the upper 16 bits and the length in the lower 16.
inline u32 bd_lstatus(const etsec_buffer_descriptor *bd)
{
    return be32_to_cpu(*reinterpret_cast<const volatile __be32 *>(&bd->lstatus));
}
inline void bd_set_lstatus(etsec_buffer_descriptor *bd, u32 v)
{
    *reinterpret_cast<volatile __be32 *>(&bd->lstatus) = cpu_to_be32(v);
}
inline u32 bd_bufptr(const etsec_buffer_descriptor *bd)
{
    return be32_to_cpu(*reinterpret_cast<const volatile __be32 *>(&bd->bufptr));
}
inline void bd_set_bufptr(etsec_buffer_descriptor *bd, u32 v)
{
    *reinterpret_cast<volatile __be32 *>(&bd->bufptr) = cpu_to_be32(v);
}

// Steps one descriptor and wraps by comparing with the end: in a ring of 256, the successor of
// descriptor 255 is descriptor 0.
inline etsec_buffer_descriptor *next_txbd(etsec_buffer_descriptor *bd, etsec_buffer_descriptor *base, u16 size)
{
    return bd + 1 == base + size ? base : bd + 1;
}
inline etsec_buffer_descriptor *skip_txbd(etsec_buffer_descriptor *bd, unsigned int n,
                                          etsec_buffer_descriptor *base, u16 size)
{
    // Ring sizes are powers of two (the ring-size setting refuses others):
    // a mask, not a division.
    unsigned int at = (unsigned int)(bd - base) + n;
    // With a ring of 8, starting at descriptor 6 and skipping 3 gives 9 & 7 = 1. A size that is
    // not a power of two would yield wrong positions here.
    return base + (at & (size - 1u));
}

// The frame length remembered for completion.
struct gfar_skb_cb {
    // Kept apart from skb->len because transmit pushes a control block in front of the frame. The
    // byte counts given to netdev_tx_sent_queue and netdev_tx_completed_queue have to match.
    unsigned int bytes_sent;
};
inline gfar_skb_cb *GFAR_CB(skbuff *skb) { return reinterpret_cast<gfar_skb_cb *>(skb->control_block); }

// Pages the allocator gave from its emergency reserve.
inline bool page_from_reserve(const page *p) { return p->index == ~0ul; }

void irq_mask_set(etsec_int_group *grp, u32 bits)
{
    // The mask register is read, changed and written back, and the handlers change the same
    // register. With local interrupts off, none of them can run on this CPU between the read and
    // the write.
    irq_save_guard g;
    gfar_write(grp->regs, GFAR_IMASK, gfar_read(grp->regs, GFAR_IMASK) | bits);
}
// The counterpart used by the handlers: bits outside keep are cleared, which silences one
// direction and leaves the other bits as they were.
void irq_mask_keep(etsec_int_group *grp, u32 keep)
{
    irq_save_guard g;
    gfar_write(grp->regs, GFAR_IMASK, gfar_read(grp->regs, GFAR_IMASK) & keep);
}

// Maps the whole page once, although one half is used at a time, so that switching halves later
// costs a sync and not a new mapping. The slot is written after both steps have succeeded; on
// failure it stays without a page.
bool gfar_new_page(etsec_rx_queue *rxq, etsec_rx_buffer *rxb)
{
    // The allocation must not sleep, since the receive poll refills through here. It may draw on
    // the emergency reserve, which is why gfar_get_next_rxbuff tests for reserve pages before
    // reusing one.
    page *pg = alloc_page(GFP_ATOMIC | __GFP_NOWARN | __GFP_MEMALLOC);
    if (!pg)
        return false;
    dma_addr_t addr = dma_map_page_attrs(rxq->dev, pg, 0, PAGE_SIZE, DMA_DIR_FROM_DEVICE, 0);
    if (dma_mapping_error(rxq->dev, addr)) {
        __free_page(pg);
        return false;
    }
    rxb->dma = addr;
    rxb->pg = pg;
    rxb->page_offset = 0;
    return true;
}

void gfar_rx_alloc_err(etsec_rx_queue *rxq)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(rxq->ndev));
    netdev_err(rxq->ndev, "Can't alloc RX buffers\n");
    atomic64_inc(&priv->extra_stats.rx_alloc_err);
}

} // namespace

// Hands up to cleaned_count buffers to the controller, starting at next_to_use. Pages recycled by
// gfar_reuse_rx_page already wait in the first of these slots, so a new page is allocated just for
// slots without one. If an allocation fails the loop stops early, next_to_use stays at the
// unfilled slot, and the next poll counts that slot as unused and tries again.
void gfar_alloc_rx_buffs(etsec_rx_queue *rxq, int cleaned_count)
{
    unsigned int i = rxq->next_to_use;
    etsec_buffer_descriptor *bdp = &rxq->rx_bd_base[i];
    etsec_rx_buffer *rxb = &rxq->rx_buff[i];
    while (cleaned_count-- > 0) {
        if (!rxb->pg && !gfar_new_page(rxq, rxb)) {
            gfar_rx_alloc_err(rxq);
            break;
        }
        // The controller writes past RXBUF_ALIGNMENT bytes of headroom, the same distance
        // gfar_get_next_rxbuff reserves in the frame.
        bd_set_bufptr(bdp, (u32)(rxb->dma + rxb->page_offset + RXBUF_ALIGNMENT));
        // The address must be visible before the EMPTY flag, because that flag gives the buffer to
        // the controller. In the other order it could write to the slot's previous address.
        gfar_wmb();
        u32 lstatus = BD_LFLAG(RXBD_EMPTY | RXBD_INTERRUPT);
        // The status word is rebuilt from nothing, so the wrap flag of the last descriptor has to
        // be set again each time.
        if (i == rxq->rx_ring_size - 1u)
            lstatus |= BD_LFLAG(RXBD_WRAP);
        bd_set_lstatus(bdp, lstatus);
        bdp++;
        rxb++;
        if (++i == rxq->rx_ring_size) {
            i = 0;
            bdp = rxq->rx_bd_base;
            rxb = rxq->rx_buff;
        }
    }
    rxq->next_to_use = (u16)i;
    // Recycled pages fill slots from next_to_use on without gaps. Both positions therefore have to
    // be equal again after a refill, or the next refill would miss them.
    rxq->next_to_alloc = (u16)i;
}

void gfar_write_rfbptr(etsec_rx_queue *rxq)
{
    // The last descriptor given out is the one before next_to_use: 5 gives descriptor 4, and 0 in
    // a ring of 256 gives descriptor 255.
    unsigned int last = rxq->next_to_use ? rxq->next_to_use - 1u : rxq->rx_ring_size - 1u;
    dma_addr_t at = rxq->rx_bd_dma_base + last * sizeof(etsec_buffer_descriptor);
    iowrite32be((u32)at, rxq->rfbptr);
}

namespace {

// Moves the page, now on its other half, to the slot refill takes next.
inline void gfar_reuse_rx_page(etsec_rx_queue *rxq, const etsec_rx_buffer *old)
{
    // This slot differs from the one being cleaned: the poll stops at next_to_use, so at least one
    // slot lies between the two. The callers rely on it when they clear the old slot's page after
    // the copy.
    u16 nta = rxq->next_to_alloc;
    etsec_rx_buffer *n = &rxq->rx_buff[nta];
    rxq->next_to_alloc = (u16)(nta + 1 < rxq->rx_ring_size ? nta + 1 : 0);
    *n = *old;
    // Returns the half to the device after the CPU sync done by the callers; only the half about
    // to be refilled is synced, the other may still belong to a frame.
    dma_sync_single_for_device(rxq->dev, n->dma + n->page_offset, GFAR_RXB_TRUESIZE, DMA_DIR_FROM_DEVICE);
}

// Gives the current descriptor's buffer back to the ring untouched.
void gfar_skip_rxbuff(etsec_rx_queue *rxq)
{
    etsec_rx_buffer *rxb = &rxq->rx_buff[rxq->next_to_clean];
    dma_sync_single_for_cpu(rxq->dev, rxb->dma + rxb->page_offset, GFAR_RXB_TRUESIZE, DMA_DIR_FROM_DEVICE);
    gfar_reuse_rx_page(rxq, rxb);
    // The page now belongs to another slot. Left set here, two slots would share it and the refill
    // would hand the same memory out twice.
    rxb->pg = nullptr;
}

// Adds the buffer of the current descriptor to the frame (building the
// frame for a first buffer); nullptr when no frame could be built. *bad is
// set when the descriptor claims more bytes than one buffer holds.
skbuff *gfar_get_next_rxbuff(etsec_rx_queue *rxq, u32 lstatus, skbuff *skb, bool *bad)
{
    // The slot is taken from next_to_clean, so the poll must store its position there after each
    // descriptor before calling again.
    etsec_rx_buffer *rxb = &rxq->rx_buff[rxq->next_to_clean];
    page *pg = rxb->pg;
    int size = (int)(lstatus & 0xffff);
    void *half = static_cast<u8 *>(page_address(pg)) + rxb->page_offset;
    // The sync comes before any byte is read, so that the CPU does not see stale cache contents.
    dma_sync_single_for_cpu(rxq->dev, rxb->dma + rxb->page_offset, GFAR_RXB_TRUESIZE, DMA_DIR_FROM_DEVICE);

    // Tells whether the half went into the frame. It decides below whether the page is recycled
    // unchanged, switched to its other half or given away.
    bool attached = true;
    if (!skb) {
        if (size > (int)MRBLR_DEFAULT) {
            // One buffer holds at most the maximum receive buffer length;
            // more would run past the half page.
            *bad = true;
            attached = false;
        } else {
            skb = build_skb(half, GFAR_RXB_TRUESIZE);
            if (!skb) {
                // Nothing has been consumed yet: the slot keeps its page and next_to_clean does
                // not move. With *bad still false the poll stops, and a later one retries the same
                // descriptor.
                atomic64_inc(&static_cast<etsec_controller *>(netdev_priv(rxq->ndev))->extra_stats.rx_alloc_err);
                return nullptr;
            }
            // Skips the headroom the controller was told to leave, so that data starts at the
            // first received byte.
            skb_reserve(skb, RXBUF_ALIGNMENT);
            // The shared info at the half's end may leave less room than
            // a buffer length (it is wider on 64-bit builds).
            if ((unsigned int)size > skb_tailroom(skb)) {
                kfree_skb_partial(skb, true); // the half stays with the ring
                *bad = true;
                skb = nullptr;
                attached = false;
            } else {
                // Fresh and linear, its tailroom just checked.
                skb->tail += size;
                skb->len += (unsigned int)size;
            }
        }
    } else {
        // The last descriptor carries the length of the whole frame, the others that of their own
        // buffer. If the earlier buffers hold 3072 bytes and the last one says 4000, its own share
        // is 928.
        if (lstatus & BD_LFLAG(RXBD_LAST))
            size -= (int)skb->len;
        if (size < 0) {
            pr_warn("gianfar: rx fragment size underflow\n");
            attached = false;
        } else if (size > (int)MRBLR_DEFAULT) {
            *bad = true;
            attached = false;
        } else if (size == 0) {
            // A descriptor that adds no bytes leaves the frame as it is, and its buffer is
            // recycled.
            attached = false;
        } else if (skb_sinfo(skb)->nr_frags >= MAX_SKB_FRAGS) {
            // Descriptors that never mark a last buffer would run the
            // fragment array over: the frame goes.
            *bad = true;
            attached = false;
        } else {
            skb_add_rx_frag(skb, skb_sinfo(skb)->nr_frags, pg, (int)(rxb->page_offset + RXBUF_ALIGNMENT), size,
                            GFAR_RXB_TRUESIZE);
        }
    }

    if (!attached) {
        // The half was not handed on: the ring keeps it as it is.
        gfar_reuse_rx_page(rxq, rxb);
    } else if (page_ref_count(pg) == 1 && !page_from_reserve(pg)) {
        // A reference count of one means no earlier frame still uses the other half, so the ring
        // may switch to it. With a 4096-byte page and 2048-byte halves the offset goes 0, 2048, 0.
        // A page from the reserve is given up instead, to let it return there soon.
        rxb->page_offset ^= GFAR_RXB_TRUESIZE;
        // One reference belongs to the frame that just took the first half, this second one to the
        // ring. It is taken before the frame leaves this function, so freeing the frame cannot
        // release a page the controller writes to.
        get_page(pg);
        gfar_reuse_rx_page(rxq, rxb);
    } else {
        // The ring gives up the page: its reference goes with the frame, and the refill allocates
        // a new page for the empty slot.
        dma_unmap_page_attrs(rxq->dev, rxb->dma, PAGE_SIZE, DMA_DIR_FROM_DEVICE, 0);
    }
    // On each path that gets here the page has moved to another slot or to the frame, so this slot
    // must read as empty.
    rxb->pg = nullptr;
    return skb;
}

// What the controller puts around a received frame and which of its
// offload results are taken. Its settings change only from process
// context, never within a poll: read once per poll, not per frame.
struct gfar_rx_layout {
    unsigned int lead;    // the block and the alignment bytes
    unsigned int padding; // the alignment bytes
    bool fcb;             // the 8-byte frame control block leads
    bool hwts;            // the timestamp leads the alignment bytes
    bool csum;            // the block's checksum result is taken
    bool vlan;            // the block's tag is taken
};

// Gathers the settings into one local copy. With an 8-byte control block and 8 bytes of padding,
// lead is 16.
inline gfar_rx_layout gfar_rx_layout_of(const etsec_controller *priv)
{
    const netdev_features_t features = priv->ndev->features;
    gfar_rx_layout l;
    l.fcb = priv->rx_fcb_present;
    l.padding = priv->padding;
    l.lead = (l.fcb ? GMAC_FCB_LEN : 0) + l.padding;
    // The timestamp is 8 bytes long. Requiring that much padding keeps its read inside the lead
    // that gfar_process_frame checks.
    l.hwts = priv->hwts_rx_en && l.padding >= 8;
    l.csum = (features & NETIF_F_RXCSUM) != 0;
    l.vlan = (features & NETIF_F_HW_VLAN_CTAG_RX) != 0;
    return l;
}

// Strips what the controller put around the frame and fills in its
// offload results. False when the frame is too short to hold them and
// an Ethernet header.
bool gfar_process_frame(const gfar_rx_layout &l, skbuff *skb)
{
    // Just the linear part counts, because the control block and the timestamp are read directly
    // from skb->data. Later buffers of a frame are attached as fragments and cannot supply these
    // bytes.
    if (skb_headlen(skb) < l.lead)
        return false;
    // Both pulls lie within the lead just checked; the block's bytes stay
    // where they are, read in place.
    const u8 *block = skb->data;
    // Stays zero when no control block leads the frame, so neither the checksum nor the tag test
    // below can succeed and block is not read as one.
    u16 flags = 0;
    if (l.fcb) {
        flags = get_unaligned_be16(block + offsetof(etsec_rx_fcb, flags));
        __skb_pull(skb, GMAC_FCB_LEN);
    }
    if (l.hwts)
        skb_sinfo(skb)->hwtstamp = get_unaligned_be64(skb->data);
    if (l.padding)
        __skb_pull(skb, l.padding);
    // The frame check sequence goes; a one-buffer frame is linear.
    if (!skb_is_nonlinear(skb)) {
        // With a lead of 16, a descriptor length of 80 leaves 64 bytes after the pulls and 60 once
        // the 4-byte check sequence is cut.
        if (skb->len > 3)
            __skb_set_length_linear(skb, skb->len - 4);
    } else if (skb->len > 3 && pskb_trim(skb, skb->len - 4)) {
        return false;
    }
    // A descriptor may claim fewer bytes than a header: the header would
    // be read from whatever the buffer held before.
    if (skb_headlen(skb) < ETH_HLEN)
        return false;
    // Compares the whole mask for equality: both the IP and the transport checksum must have been
    // checked, and no other bit of the mask may be set. Otherwise the stack verifies the checksum
    // itself.
    if (l.csum && (flags & RXFCB_CSUM_MASK) == (RXFCB_CIP | RXFCB_CTU))
        skb->ip_summed = ip_summed_unnecessary;
    if (l.vlan && (flags & RXFCB_VLN)) {
        skb->vlan_proto = cpu_to_be16(0x8100);
        skb->vlan_tci = get_unaligned_be16(block + offsetof(etsec_rx_fcb, vlctl));
        skb->vlan_tag_present = 1;
    }
    return true;
}

} // namespace

// Returns the number of descriptors consumed, not frames: a frame spread over three buffers costs
// three units of the limit. Each turn either consumes one descriptor or leaves the loop, so a
// result below the limit tells gfar_poll_rx_sq that the ring had nothing more to give.
int gfar_clean_rx_ring(etsec_rx_queue *rxq, int rx_work_limit)
{
    net_device *ndev = rxq->ndev;
    auto *priv = static_cast<etsec_controller *>(netdev_priv(ndev));
    unsigned int i = rxq->next_to_clean;
    // Starts with the slots an earlier refill could not fill, so these are retried even when no
    // new frame has arrived.
    unsigned int cleaned_count = gfar_rxbd_unused(rxq->next_to_clean, rxq->next_to_use, rxq->rx_ring_size);
    // A frame may span two polls. Its collected part waits in rxq->skb and is continued here.
    skbuff *skb = rxq->skb;
    int processed = 0;
    unsigned int frames = 0, total_bytes = 0;
    gfar_rx_error_counts errs = {};
    const gfar_rx_layout layout = gfar_rx_layout_of(priv);

    while (rx_work_limit-- > 0) {
        // A ring shorter than the refill batch is refilled once every
        // given buffer is back, so the clean never waits on itself.
        if (cleaned_count >= GFAR_RX_BUFF_ALLOC || (cleaned_count && cleaned_count + 1u >= rxq->rx_ring_size)) {
            // Refilling in batches during the loop keeps the controller supplied through a long
            // poll.
            gfar_alloc_rx_buffs(rxq, (int)cleaned_count);
            cleaned_count = 0;
        }
        // The slot at next-to-use was never handed to the controller: its
        // descriptor is stale and it may hold no page.
        if (i == rxq->next_to_use)
            break;
        etsec_buffer_descriptor *bdp = &rxq->rx_bd_base[i];
        u32 lstatus = bd_lstatus(bdp);
        if (lstatus & BD_LFLAG(RXBD_EMPTY))
            break;
        // A new frame while one is open: the old one lost its last buffer.
        if (skb && (lstatus & BD_LFLAG(RXBD_FIRST))) {
            dev_kfree_skb_any(skb);
            skb = nullptr;
            rxq->rx_dropped++;
        }
        // Ownership has been seen in the status word; the buffer contents may be read from here
        // on.
        gfar_rmb();
        // A first buffer ends the discarding of a damaged frame, even if that frame's last buffer
        // was never seen.
        if (lstatus & BD_LFLAG(RXBD_FIRST))
            rxq->discarding = false;
        // Remaining buffers of a dropped frame are recycled unread. Passing them on would build a
        // new frame starting in the middle of the old one.
        if (rxq->discarding) {
            gfar_skip_rxbuff(rxq);
            cleaned_count++;
            processed++;
            if (++i == rxq->rx_ring_size)
                i = 0;
            rxq->next_to_clean = (u16)i;
            if (lstatus & BD_LFLAG(RXBD_LAST))
                rxq->discarding = false;
            continue;
        }
        bool bad = false;
        skbuff *next = gfar_get_next_rxbuff(rxq, lstatus, skb, &bad);
        // No frame could be built and the descriptor is untouched, so the loop ends with
        // next_to_clean still pointing at it.
        if (!next && !bad)
            break;
        skb = next;
        cleaned_count++;
        processed++;
        if (++i == rxq->rx_ring_size)
            i = 0;
        // Stored at each step, not just at the end, because gfar_get_next_rxbuff and
        // gfar_skip_rxbuff find their slot through it.
        rxq->next_to_clean = (u16)i;
        if (bad) {
            if (skb)
                dev_kfree_skb_any(skb);
            skb = nullptr;
            rxq->rx_dropped++;
            // The rest of this frame goes with it.
            rxq->discarding = !(lstatus & BD_LFLAG(RXBD_LAST));
            continue;
        }
        // The frame is still incomplete; skb stays open and the next descriptor adds to it.
        if (!(lstatus & BD_LFLAG(RXBD_LAST)))
            continue;
        // The error flag is looked at on the last descriptor, after the buffers have been
        // attached, so freeing the frame releases them too. The upper half of the word holds the
        // status bits to be counted.
        if (lstatus & BD_LFLAG(RXBD_ERR)) {
            gfar_count_rx_error((u16)(lstatus >> 16), &priv->extra_stats, &errs);
            dev_kfree_skb_any(skb);
            skb = nullptr;
            rxq->rx_dropped++;
            continue;
        }
        if (!gfar_process_frame(layout, skb)) {
            dev_kfree_skb_any(skb);
            skb = nullptr;
            rxq->rx_dropped++;
            continue;
        }
        // Counted before eth_type_trans pulls the Ethernet header, so the header is included while
        // the lead and the check sequence are not.
        total_bytes += skb->len;
        frames++;
        skb->queue_index = rxq->qindex;
        skb->protocol = eth_type_trans(skb, ndev);
        napi_gro_receive(&rxq->grp->napi_rx, skb);
        skb = nullptr;
    }

    // Keeps an unfinished frame for the next poll, or stores null when the last one was completed
    // or dropped.
    rxq->skb = skb;
    rxq->rx_packets += frames;
    rxq->rx_bytes += total_bytes;
    ndev->stats.rx_length_errors += errs.length;
    ndev->stats.rx_frame_errors += errs.frame;
    ndev->stats.rx_crc_errors += errs.crc;
    ndev->stats.rx_over_errors += errs.over;
    if (cleaned_count)
        gfar_alloc_rx_buffs(rxq, (int)cleaned_count);
    // Follows the refill because the address reported is that of the newest buffer given out.
    if (priv->pause_tx_active)
        gfar_write_rfbptr(rxq);
    return processed;
}

// ---------------------------------------------------------------------------
// Transmit.

namespace {

// Prepares the control block for checksumming by the controller. The stack has left the
// pseudo-header sum in the checksum field, at byte 6 of a UDP header or byte 16 of a TCP header,
// and it is copied into the block.
void gfar_tx_checksum(skbuff *skb, etsec_tx_fcb *fcb, unsigned int fcb_length)
{
    u8 flags = TXFCB_DEFAULT;
    const u8 *ip = skb_network_header(skb);
    bool udp = ip[9] == IPPROTO_UDP;
    if (udp)
        flags |= TXFCB_UDP;
    const u8 *l4 = skb_transport_header(skb);
    memcpy(&fcb->phcs, l4 + (udp ? 6 : 16), 2);
    // Offsets count from the Ethernet header, not from the block. With an 8-byte block pushed, the
    // network header sits at offset 22 and 22 - 8 = 14 is stored.
    fcb->l3os = (u8)(skb_network_offset(skb) - (int)fcb_length);
    fcb->l4os = (u8)(skb_transport_header(skb) - skb_network_header(skb));
    fcb->flags = flags;
}

// Needs GMAC_FCB_LEN bytes of headroom, which gfar_start_xmit secures first. The block is zeroed,
// so a flag its caller does not set asks for nothing.
etsec_tx_fcb *gfar_add_fcb(skbuff *skb)
{
    auto *fcb = static_cast<etsec_tx_fcb *>(skb_push(skb, GMAC_FCB_LEN));
    memset(fcb, 0, GMAC_FCB_LEN);
    return fcb;
}

} // namespace

// Queues one frame, using one descriptor for the linear part, one for each fragment and one more
// for a timestamp. NETDEV_TX_OK means the frame was taken, including when it was dropped and freed
// after an error; NETDEV_TX_BUSY leaves it with the caller.
int gfar_start_xmit(skbuff *skb, net_device *dev)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    unsigned int rq = skb->queue_index;
    etsec_tx_queue *tx_queue = priv->tx_queue[rq];
    netdev_queue *txq = netdev_get_tx_queue(dev, rq);
    etsec_buffer_descriptor *base = tx_queue->tx_bd_base;
    u8 *regs = tx_queue->grp->regs;

    bool do_csum = skb->ip_summed == ip_summed_partial;
    bool do_vlan = skb->vlan_tag_present;
    gfar_tx_layout l = gfar_tx_plan(skb_sinfo(skb)->txflags & SKBTX_HW_TSTAMP, priv->hwts_tx_en,
                                    do_csum || do_vlan, skb_sinfo(skb)->nr_frags);
    unsigned int fcb_len = l.fcb_len;
    bool do_tstamp = l.timestamp;

    // The block is written in front of the frame, so there must be private room for it before the
    // first push.
    if (fcb_len && skb_cow_head_room(skb, fcb_len)) {
        dev->stats.tx_errors++;
        dev_kfree_skb_any(skb);
        return NETDEV_TX_OK;
    }
    unsigned int nr_frags = skb_sinfo(skb)->nr_frags;
    unsigned int nr_txbds = l.nr_txbds;
    // Tested before anything is pushed or counted: the caller will offer the same frame again, and
    // it must not carry a control block from the first attempt.
    if (nr_txbds > tx_queue->num_txbdfree) {
        netif_tx_stop_queue(txq);
        dev->stats.tx_fifo_errors++;
        return NETDEV_TX_BUSY;
    }

    // Taken before the pushes, so a 1514-byte frame counts as 1514 although 8 more bytes may be
    // pushed in front of it.
    unsigned int bytes_sent = skb->len;
    tx_queue->tx_bytes += bytes_sent;
    GFAR_CB(skb)->bytes_sent = bytes_sent;
    tx_queue->tx_packets++;

    etsec_buffer_descriptor *txbdp = tx_queue->cur_tx;
    etsec_buffer_descriptor *txbdp_start = txbdp;
    // The wrap flag belongs to the position in the ring, not to the frame. Losing it would send
    // the controller past the end of the ring.
    u32 lstatus = bd_lstatus(txbdp_start) & BD_LFLAG(TXBD_WRAP);

    // The padding is pushed before the control block, which gives the order block, padding,
    // Ethernet header in memory.
    if (do_tstamp)
        memset(skb_push(skb, GMAC_TXPAL_LEN), 0, GMAC_TXPAL_LEN);
    etsec_tx_fcb *fcb = nullptr;
    if (fcb_len) {
        fcb = gfar_add_fcb(skb);
        lstatus |= BD_LFLAG(TXBD_TOE);
    }
    if (do_csum) {
        if (gfar_csum_errata(priv->errata, reinterpret_cast<uintptr_t>(fcb), skb->len)) {
            // For this address and length the controller's checksum is not used: the block comes
            // off and the sum is computed in software. If a tag or a timestamp still needs a
            // block, a fresh zeroed one goes back on without checksum flags; otherwise the flag
            // announcing a block is withdrawn.
            __skb_pull(skb, GMAC_FCB_LEN);
            if (skb_checksum_help(skb)) {
                dev->stats.tx_errors++;
                dev_kfree_skb_any(skb);
                return NETDEV_TX_OK;
            }
            if (do_vlan || do_tstamp) {
                fcb = gfar_add_fcb(skb);
            } else {
                lstatus &= ~BD_LFLAG(TXBD_TOE);
                fcb = nullptr;
            }
        } else {
            gfar_tx_checksum(skb, fcb, fcb_len);
        }
    }
    if (do_vlan) {
        fcb->flags |= TXFCB_VLN;
        fcb->vlctl = cpu_to_be16(skb->vlan_tci);
    }

    device *ddev = priv->dev;
    // Measured after the pushes, so the mapping covers the control block and any padding as well.
    unsigned int headlen = skb_headlen(skb);
    dma_addr_t bufaddr = dma_map_page_attrs(ddev, virt_to_page(skb->data),
                                            reinterpret_cast<uintptr_t>(skb->data) & (PAGE_SIZE - 1), headlen,
                                            DMA_DIR_TO_DEVICE, 0);
    if (dma_mapping_error(ddev, bufaddr)) {
        dev->stats.tx_errors++;
        dev_kfree_skb_any(skb);
        return NETDEV_TX_OK;
    }

    etsec_buffer_descriptor *txbdp_tstamp = nullptr;
    // The second descriptor is reserved for the frame data; the first will cover just the control
    // block. Fragments start after it.
    if (do_tstamp)
        txbdp_tstamp = txbdp = next_txbd(txbdp, base, tx_queue->tx_ring_size);

    if (nr_frags == 0) {
        // With a timestamp the first descriptor is not the frame's last one, so these flags go to
        // the second descriptor further down.
        if (!do_tstamp)
            lstatus |= BD_LFLAG(TXBD_LAST | TXBD_INTERRUPT);
    } else {
        for (unsigned int i = 0; i < nr_frags; i++) {
            skb_frag *frag = &skb_sinfo(skb)->frags[i];
            unsigned int size = skb_frag_size(frag);
            txbdp = next_txbd(txbdp, base, tx_queue->tx_ring_size);
            dma_addr_t fa = dma_map_page_attrs(ddev, frag->page, frag->offset, size, DMA_DIR_TO_DEVICE, 0);
            if (dma_mapping_error(ddev, fa)) {
                // Release what this frame marked ready so far.
                etsec_buffer_descriptor *b = next_txbd(txbdp_start, base, tx_queue->tx_ring_size);
                if (do_tstamp)
                    b = next_txbd(b, base, tx_queue->tx_ring_size);
                // The ring positions and the free count have not moved yet, so clearing the ready
                // flags and mappings is enough for the next frame to start at the same descriptor.
                for (unsigned int j = 0; j < i; j++) {
                    u32 ls = bd_lstatus(b);
                    if (!(ls & BD_LFLAG(TXBD_READY)))
                        break;
                    bd_set_lstatus(b, ls & ~BD_LFLAG(TXBD_READY));
                    dma_unmap_page_attrs(ddev, bd_bufptr(b), ls & 0xffff, DMA_DIR_TO_DEVICE, 0);
                    b = next_txbd(b, base, tx_queue->tx_ring_size);
                }
                dma_unmap_page_attrs(ddev, bufaddr, headlen, DMA_DIR_TO_DEVICE, 0);
                dev->stats.tx_errors++;
                dev_kfree_skb_any(skb);
                return NETDEV_TX_OK;
            }
            // Fragments may be marked ready at once: the first descriptor is not ready yet, and
            // the controller takes descriptors in order.
            u32 ls = (bd_lstatus(txbdp) & BD_LFLAG(TXBD_WRAP)) | BD_LFLAG(TXBD_READY) | size;
            if (i == nr_frags - 1)
                ls |= BD_LFLAG(TXBD_LAST | TXBD_INTERRUPT);
            bd_set_bufptr(txbdp, (u32)fa);
            bd_set_lstatus(txbdp, ls);
        }
    }

    bd_set_bufptr(txbdp_start, (u32)bufaddr);
    if (do_tstamp) {
        // Both descriptors share one mapping. With an 8-byte block, 16 bytes of padding and a
        // headlen of 90, the first covers 8 bytes at bufaddr and this one 66 bytes at bufaddr +
        // 24; the padding is not sent.
        u32 ls = (bd_lstatus(txbdp_tstamp) & BD_LFLAG(TXBD_WRAP)) | BD_LFLAG(TXBD_READY) | (headlen - GFAR_TS_FCB_LEN);
        if (nr_frags == 0)
            ls |= BD_LFLAG(TXBD_LAST | TXBD_INTERRUPT);
        bd_set_bufptr(txbdp_tstamp, (u32)bufaddr + GFAR_TS_FCB_LEN);
        bd_set_lstatus(txbdp_tstamp, ls);
        // The completion poll reads this flag to learn that the frame uses an extra descriptor.
        skb_sinfo(skb)->txflags |= SKBTX_IN_PROGRESS;
        lstatus |= GMAC_FCB_LEN;
        fcb->ptp = 1;
    } else {
        lstatus |= headlen;
    }
    lstatus |= BD_LFLAG(TXBD_CRC | TXBD_READY);

    // Reported before the frame is released to the controller, since its completion may be
    // reported as soon as that happens.
    netdev_tx_sent_queue(txq, bytes_sent);
    // Everything written to the other descriptors and to the control block must be visible before
    // the first descriptor turns ready, because that write starts the whole frame.
    gfar_wmb();
    bd_set_lstatus(txbdp_start, lstatus);
    gfar_wmb();

    // Stored after the ready flag, with a barrier between. gfar_clean_tx_ring takes a frame whose
    // last descriptor is not ready as sent, so it must not find the frame ahead of its
    // descriptors.
    tx_queue->tx_skbuff[tx_queue->skb_curtx] = skb;
    tx_queue->skb_curtx = (u16)((tx_queue->skb_curtx + 1) & (tx_queue->tx_ring_size - 1));
    tx_queue->cur_tx = next_txbd(txbdp, base, tx_queue->tx_ring_size);
    // The completion poll runs as a softirq: the count is taken with bottom
    // halves off, as the transmit path already has them.
    if (in_softirq()) {
        tx_queue->num_txbdfree -= nr_txbds;
    } else {
        local_bh_disable();
        tx_queue->num_txbdfree -= nr_txbds;
        local_bh_enable();
    }
    // A full ring only stops the queue: the frame itself was taken.
    if (!tx_queue->num_txbdfree)
        netif_tx_stop_queue(txq);

    // Clears the halt bit of this queue so that the controller looks at the ring again. Queue 0
    // uses the mask as it is, queue 2 the mask shifted right by two.
    gfar_write(regs, GFAR_TSTAT, TSTAT_CLEAR_THALT >> tx_queue->qindex);
    return NETDEV_TX_OK;
}

// Walks from the oldest unreclaimed frame and stops at an empty slot or at a frame still being
// sent. The number of descriptors per frame is worked out again from its fragments and timestamp
// flag and must equal what gfar_start_xmit used, or the two positions would drift apart.
void gfar_clean_tx_ring(etsec_tx_queue *tx_queue)
{
    net_device *dev = tx_queue->dev;
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    netdev_queue *txq = netdev_get_tx_queue(dev, tx_queue->qindex);
    etsec_buffer_descriptor *base = tx_queue->tx_bd_base;
    etsec_buffer_descriptor *bdp = tx_queue->dirty_tx;
    u16 size = tx_queue->tx_ring_size;
    u16 skb_dirtytx = tx_queue->skb_dirtytx;
    unsigned int howmany = 0, bytes_sent = 0, freed = 0;
    device *ddev = priv->dev;

    while (skbuff *skb = tx_queue->tx_skbuff[skb_dirtytx]) {
        bool do_tstamp = (skb_sinfo(skb)->txflags & SKBTX_IN_PROGRESS) && priv->hwts_tx_en;
        unsigned int frags = skb_sinfo(skb)->nr_frags;
        unsigned int nr_txbds = frags + 1 + (do_tstamp ? 1 : 0);
        // Checking the frame's last descriptor is enough, as the ones before it are finished by
        // then.
        etsec_buffer_descriptor *lbdp = skip_txbd(bdp, nr_txbds - 1, base, size);
        u32 lstatus = bd_lstatus(lbdp);
        if ((lstatus & BD_LFLAG(TXBD_READY)) && (lstatus & 0xffff))
            break;

        if (do_tstamp) {
            etsec_buffer_descriptor *next = next_txbd(bdp, base, size);
            // Rebuilds the length that was mapped: 66 bytes in the second descriptor plus 24 for
            // block and padding give 90. The first descriptor holds just the block's length.
            unsigned int buflen = (bd_lstatus(next) & 0xffff) + GFAR_TS_FCB_LEN;
            dma_unmap_page_attrs(ddev, bd_bufptr(bdp), buflen, DMA_DIR_TO_DEVICE, 0);
            uintptr_t at = (reinterpret_cast<uintptr_t>(skb->data) + GMAC_FCB_LEN + 7) & ~(uintptr_t)7;
            u64 ns = get_unaligned_be64(reinterpret_cast<const void *>(at));
            // Removes block and padding so that the frame handed over with its timestamp begins at
            // the Ethernet header.
            skb_pull(skb, GFAR_TS_FCB_LEN);
            skb_tstamp_tx(skb, &ns);
            bd_set_lstatus(bdp, bd_lstatus(bdp) & BD_LFLAG(TXBD_WRAP));
            bdp = next;
        } else {
            dma_unmap_page_attrs(ddev, bd_bufptr(bdp), bd_lstatus(bdp) & 0xffff, DMA_DIR_TO_DEVICE, 0);
        }
        // Clears length and flags but keeps the wrap mark, which gfar_start_xmit reads back when
        // it reuses the descriptor.
        bd_set_lstatus(bdp, bd_lstatus(bdp) & BD_LFLAG(TXBD_WRAP));
        bdp = next_txbd(bdp, base, size);
        for (unsigned int i = 0; i < frags; i++) {
            dma_unmap_page_attrs(ddev, bd_bufptr(bdp), bd_lstatus(bdp) & 0xffff, DMA_DIR_TO_DEVICE, 0);
            bd_set_lstatus(bdp, bd_lstatus(bdp) & BD_LFLAG(TXBD_WRAP));
            bdp = next_txbd(bdp, base, size);
        }
        bytes_sent += GFAR_CB(skb)->bytes_sent;
        dev_kfree_skb_any(skb);
        // The empty slot is what ends this loop on a later pass.
        tx_queue->tx_skbuff[skb_dirtytx] = nullptr;
        skb_dirtytx = (u16)((skb_dirtytx + 1) & (size - 1));
        howmany++;
        freed += nr_txbds;
    }
    // The descriptors go back once for the whole run.
    if (freed) {
        local_bh_disable();
        tx_queue->num_txbdfree += freed;
        local_bh_enable();
    }
    // Wakes a queue that gfar_start_xmit stopped for lack of descriptors, except while the device
    // is going down, when no new frames may be let in.
    if (tx_queue->num_txbdfree && netif_tx_queue_stopped(txq) && !(priv->state & (1ul << GFAR_DOWN)))
        netif_tx_wake_queue(txq);
    tx_queue->skb_dirtytx = skb_dirtytx;
    tx_queue->dirty_tx = bdp;
    netdev_tx_completed_queue(txq, howmany, bytes_sent);
}

// ---------------------------------------------------------------------------
// Polls and interrupts.

int gfar_poll_rx_sq(napi_context *napi, int budget)
{
    etsec_int_group *grp = container_of(napi, etsec_int_group, napi_rx);
    // Events are acknowledged before the ring is read. A frame arriving during the clean sets its
    // event again and raises an interrupt once the mask is reopened; acknowledging afterwards
    // would lose it.
    gfar_write(grp->regs, GFAR_IEVENT, IEVENT_RX_MASK);
    int work_done = gfar_clean_rx_ring(grp->rx_queue, budget);
    if (work_done < budget) {
        napi_complete_done(napi, work_done);
        gfar_write(grp->regs, GFAR_RSTAT, grp->rstat);
        // Unmasked after napi_complete_done. An interrupt taken earlier would find the poll still
        // scheduled, and gfar_receive would then just clear the event.
        irq_mask_set(grp, IMASK_RX_DEFAULT);
    }
    return work_done;
}

// Reclaiming is not limited by the budget, and the result is zero each time, so the poll completes
// in a single pass.
int gfar_poll_tx_sq(napi_context *napi, int)
{
    etsec_int_group *grp = container_of(napi, etsec_int_group, napi_tx);
    gfar_write(grp->regs, GFAR_IEVENT, IEVENT_TX_MASK);
    etsec_tx_queue *txq = grp->tx_queue;
    if (txq->tx_skbuff[txq->skb_dirtytx])
        gfar_clean_tx_ring(txq);
    napi_complete_done(napi, 0);
    irq_mask_set(grp, IMASK_TX_DEFAULT);
    return 0;
}

// Masks receive events and leaves the work to gfar_poll_rx_sq, which reopens the mask once the
// ring is drained.
irqreturn_t gfar_receive(int, void *grp_id)
{
    auto *grp = static_cast<etsec_int_group *>(grp_id);
    u32 ievent = gfar_read(grp->regs, GFAR_IEVENT);
    if ((ievent & IEVENT_FGPI) == IEVENT_FGPI) {
        // This event needs no poll, so it is acknowledged by itself and the other receive bits
        // stay pending.
        gfar_write(grp->regs, GFAR_IEVENT, IEVENT_FGPI);
        return IRQ_RET_HANDLED;
    }
    if (napi_schedule_prep(&grp->napi_rx)) {
        irq_mask_keep(grp, IMASK_RX_DISABLED);
        __napi_schedule(&grp->napi_rx);
    } else {
        // The poll is already scheduled or cannot run now. Clearing the events keeps the interrupt
        // from firing over and over.
        gfar_write(grp->regs, GFAR_IEVENT, IEVENT_RX_MASK);
    }
    return IRQ_RET_HANDLED;
}

// Same scheme as gfar_receive for the transmit side: the mask stays closed until gfar_poll_tx_sq
// has reclaimed the ring.
irqreturn_t gfar_transmit(int, void *grp_id)
{
    auto *grp = static_cast<etsec_int_group *>(grp_id);
    if (napi_schedule_prep(&grp->napi_tx)) {
        irq_mask_keep(grp, IMASK_TX_DISABLED);
        __napi_schedule(&grp->napi_tx);
    } else {
        gfar_write(grp->regs, GFAR_IEVENT, IEVENT_TX_MASK);
    }
    return IRQ_RET_HANDLED;
}

// Acknowledges all error events read, then counts and logs them one by one. Several bits may be
// set at once, so the tests are independent of each other.
irqreturn_t gfar_error(int, void *grp_id)
{
    auto *grp = static_cast<etsec_int_group *>(grp_id);
    etsec_controller *priv = grp->priv;
    net_device *dev = priv->ndev;
    u32 events = gfar_read(grp->regs, GFAR_IEVENT);
    // Writes back just the error bits that were read, so an error raised after the read remains
    // pending.
    gfar_write(grp->regs, GFAR_IEVENT, events & IEVENT_ERR_MASK);
    if ((priv->device_flags & FSL_GIANFAR_DEV_HAS_MAGIC_PACKET) && (events & IEVENT_MAG))
        events &= ~IEVENT_MAG;
    if (priv->msg_enable & (NETIF_MSG_RX_ERR | NETIF_MSG_TX_ERR))
        netdev_printk(KERN_DEBUG, dev, "error interrupt (ievent=0x%08x imask=0x%08x)\n", events,
                      gfar_read(grp->regs, GFAR_IMASK));

    if (events & IEVENT_TXE) {
        dev->stats.tx_errors++;
        if (events & IEVENT_LC)
            dev->stats.tx_window_errors++;
        if (events & IEVENT_CRL)
            dev->stats.tx_aborted_errors++;
        if (events & IEVENT_XFUN) {
            dev->stats.tx_dropped++;
            atomic64_inc(&priv->extra_stats.tx_underrun);
            // Recovery is left to a work item, because a reset cannot be carried out in interrupt
            // context.
            queue_work(system_wq, &priv->reset_task);
            if (priv->msg_enable & NETIF_MSG_TX_ERR)
                netdev_printk(KERN_DEBUG, dev, "TX FIFO underrun, packet dropped\n");
        }
        if (priv->msg_enable & NETIF_MSG_TX_ERR)
            netdev_printk(KERN_DEBUG, dev, "Transmit Error\n");
    }
    if (events & IEVENT_BSY) {
        dev->stats.rx_over_errors++;
        atomic64_inc(&priv->extra_stats.rx_bsy);
        if (priv->msg_enable & NETIF_MSG_RX_ERR)
            netdev_printk(KERN_DEBUG, dev, "busy error (rstat: %x)\n", gfar_read(grp->regs, GFAR_RSTAT));
    }
    if (events & IEVENT_BABR) {
        dev->stats.rx_errors++;
        atomic64_inc(&priv->extra_stats.rx_babr);
        if (priv->msg_enable & NETIF_MSG_RX_ERR)
            netdev_printk(KERN_DEBUG, dev, "babbling RX error\n");
    }
    if (events & IEVENT_EBERR) {
        atomic64_inc(&priv->extra_stats.eberr);
        if (priv->msg_enable & NETIF_MSG_RX_ERR)
            netdev_printk(KERN_DEBUG, dev, "bus error\n");
    }
    if ((events & IEVENT_RXC) && (priv->msg_enable & NETIF_MSG_HW))
        netdev_printk(KERN_DEBUG, dev, "control frame\n");
    if (events & IEVENT_BABT) {
        atomic64_inc(&priv->extra_stats.tx_babt);
        if (priv->msg_enable & NETIF_MSG_TX_ERR)
            netdev_printk(KERN_DEBUG, dev, "babbling TX error\n");
    }
    return IRQ_RET_HANDLED;
}

// Serves devices that signal everything on one line: one read of the events selects which of the
// three handlers run, and more than one may.
irqreturn_t gfar_interrupt(int irq, void *grp_id)
{
    auto *grp = static_cast<etsec_int_group *>(grp_id);
    u32 events = gfar_read(grp->regs, GFAR_IEVENT);
    if (events & IEVENT_RX_MASK)
        gfar_receive(irq, grp_id);
    if (events & IEVENT_TX_MASK)
        gfar_transmit(irq, grp_id);
    if (events & IEVENT_ERR_MASK)
        gfar_error(irq, grp_id);
    return IRQ_RET_HANDLED;
}

// ---------------------------------------------------------------------------
// Ring set-up and teardown.

void gfar_init_rings(etsec_controller *priv)
{
    for (u32 i = 0; i < priv->num_tx_queues; i++) {
        etsec_tx_queue *q = priv->tx_queue[i];
        q->num_txbdfree = q->tx_ring_size;
        // Producer and consumer start at the same descriptor. That also describes a full ring, so
        // num_txbdfree is what tells the two apart.
        q->dirty_tx = q->cur_tx = q->tx_bd_base;
        q->skb_curtx = q->skb_dirtytx = 0;
        for (u16 j = 0; j < q->tx_ring_size; j++) {
            q->tx_bd_base[j].lstatus = 0;
            q->tx_bd_base[j].bufptr = 0;
        }
        // Set here once; later writes to a transmit descriptor carry this flag over.
        bd_set_lstatus(&q->tx_bd_base[q->tx_ring_size - 1], BD_LFLAG(TXBD_WRAP));
    }
    for (u32 i = 0; i < priv->num_rx_queues; i++) {
        etsec_rx_queue *q = priv->rx_queue[i];
        q->next_to_clean = q->next_to_use = q->next_to_alloc = 0;
        q->discarding = false;
        q->rfbptr = priv->gfargrp[0].regs + GFAR_RFBPTR0 + 8 * q->qindex;
        // A failed allocation is not reported to the caller: the ring starts with fewer buffers
        // and the receive poll tries the rest again.
        gfar_alloc_rx_buffs(q, gfar_rxbd_unused(0, 0, q->rx_ring_size));
    }
}

// Returns 0 or -ENOMEM; after a failure nothing allocated here remains.
int gfar_alloc_rings(etsec_controller *priv)
{
    priv->total_tx_ring_size = 0;
    priv->total_rx_ring_size = 0;
    for (u32 i = 0; i < priv->num_tx_queues; i++)
        priv->total_tx_ring_size += priv->tx_queue[i]->tx_ring_size;
    for (u32 i = 0; i < priv->num_rx_queues; i++)
        priv->total_rx_ring_size += priv->rx_queue[i]->rx_ring_size;

    // One block holds the transmit rings first, then the receive rings. With two transmit rings
    // and one receive ring of 256 each, it has 768 descriptors and the receive ring starts at 512.
    // The CPU pointer and the device address advance together.
    size_t bytes = sizeof(etsec_buffer_descriptor) * (priv->total_tx_ring_size + priv->total_rx_ring_size);
    dma_addr_t addr;
    void *vaddr = dma_alloc_coherent(priv->dev, bytes, &addr, GFP_KERNEL);
    if (!vaddr)
        return -ENOMEM;
    auto *bd = static_cast<etsec_buffer_descriptor *>(vaddr);
    for (u32 i = 0; i < priv->num_tx_queues; i++) {
        etsec_tx_queue *q = priv->tx_queue[i];
        q->tx_bd_base = bd;
        q->tx_bd_dma_base = addr;
        q->dev = priv->ndev;
        bd += q->tx_ring_size;
        addr += sizeof(etsec_buffer_descriptor) * q->tx_ring_size;
    }
    for (u32 i = 0; i < priv->num_rx_queues; i++) {
        etsec_rx_queue *q = priv->rx_queue[i];
        q->rx_bd_base = bd;
        q->rx_bd_dma_base = addr;
        q->ndev = priv->ndev;
        q->dev = priv->dev;
        bd += q->rx_ring_size;
        addr += sizeof(etsec_buffer_descriptor) * q->rx_ring_size;
    }
    for (u32 i = 0; i < priv->num_tx_queues; i++) {
        etsec_tx_queue *q = priv->tx_queue[i];
        // Zeroed memory matters: an empty slot is a null pointer, both for the completion poll and
        // for teardown after a partial failure.
        q->tx_skbuff = static_cast<skbuff **>(kcalloc(q->tx_ring_size, sizeof(skbuff *), GFP_KERNEL));
        if (!q->tx_skbuff)
            goto cleanup;
    }
    for (u32 i = 0; i < priv->num_rx_queues; i++) {
        etsec_rx_queue *q = priv->rx_queue[i];
        q->rx_buff = static_cast<etsec_rx_buffer *>(kcalloc(q->rx_ring_size, sizeof(etsec_rx_buffer), GFP_KERNEL));
        if (!q->rx_buff)
            goto cleanup;
    }
    // Comes last because filling the receive rings needs the descriptors, the buffer arrays and
    // the device pointers set above.
    gfar_init_rings(priv);
    return 0;
// The ring positions may not be initialised yet, but the zeroed arrays hold no frames or pages,
// and arrays that were not allocated are skipped.
cleanup:
    gfar_free_rings(priv);
    return -ENOMEM;
}

namespace {

void free_skb_tx_queue(etsec_tx_queue *q, device *ddev, bool hwts_tx_en)
{
    // Frames still held sit from the oldest unreclaimed descriptor on.
    etsec_buffer_descriptor *base = q->tx_bd_base;
    etsec_buffer_descriptor *bd = q->dirty_tx;
    u16 size = q->tx_ring_size;
    // Bounded by the ring size as well as by the first empty slot, since a completely full ring
    // has no empty slot.
    for (u16 n = 0, slot = q->skb_dirtytx; n < size; n++, slot = (u16)((slot + 1) & (size - 1))) {
        skbuff *skb = q->tx_skbuff[slot];
        if (!skb)
            break;
        unsigned int nbd = skb_sinfo(skb)->nr_frags + 1 +
                           ((skb_sinfo(skb)->txflags & SKBTX_IN_PROGRESS) && hwts_tx_en ? 1 : 0);
        for (unsigned int j = 0; j < nbd; j++) {
            u32 ls = bd_lstatus(bd);
            // The time-stamp descriptor shares the first one's mapping.
            if (!(j == 1 && nbd > skb_sinfo(skb)->nr_frags + 1u))
                dma_unmap_page_attrs(ddev, bd_bufptr(bd), ls & 0xffff, DMA_DIR_TO_DEVICE, 0);
            bd_set_lstatus(bd, ls & BD_LFLAG(TXBD_WRAP));
            bd = next_txbd(bd, base, size);
        }
        dev_kfree_skb_any(skb);
        q->tx_skbuff[slot] = nullptr;
    }
    kfree(q->tx_skbuff);
    q->tx_skbuff = nullptr;
}

void free_skb_rx_queue(etsec_rx_queue *q)
{
    // A frame whose last buffer never arrived is still held between polls and would otherwise
    // leak.
    if (q->skb)
        dev_kfree_skb_any(q->skb);
    q->skb = nullptr;
    for (u16 i = 0; i < q->rx_ring_size; i++) {
        q->rx_bd_base[i].lstatus = 0;
        q->rx_bd_base[i].bufptr = 0;
        etsec_rx_buffer *rxb = &q->rx_buff[i];
        if (!rxb->pg)
            continue;
        dma_unmap_page_attrs(q->dev, rxb->dma, PAGE_SIZE, DMA_DIR_FROM_DEVICE, 0);
        // Drops the ring's own reference. A frame that still uses the other half holds a separate
        // one, taken in gfar_get_next_rxbuff.
        __free_page(rxb->pg);
        rxb->pg = nullptr;
    }
    kfree(q->rx_buff);
    q->rx_buff = nullptr;
}

} // namespace

// Frees frames, pages and arrays before the descriptor block, because the unmapping reads
// addresses and lengths from the descriptors. The controller must no longer be using the rings.
void gfar_free_rings(etsec_controller *priv)
{
    for (u32 i = 0; i < priv->num_tx_queues; i++) {
        etsec_tx_queue *q = priv->tx_queue[i];
        // Frames freed here are not reported as completed, so the queue's count of bytes in flight
        // is reset instead.
        netdev_tx_reset_queue(netdev_get_tx_queue(q->dev, q->qindex));
        if (q->tx_skbuff)
            free_skb_tx_queue(q, priv->dev, priv->hwts_tx_en);
    }
    for (u32 i = 0; i < priv->num_rx_queues; i++) {
        etsec_rx_queue *q = priv->rx_queue[i];
        if (q->rx_buff)
            free_skb_rx_queue(q);
    }
    // Uses the totals stored by gfar_alloc_rings, which must still be those of the current block.
    size_t bytes = sizeof(etsec_buffer_descriptor) * (priv->total_tx_ring_size + priv->total_rx_ring_size);
    if (priv->tx_queue[0]->tx_bd_base)
        dma_free_coherent(priv->dev, bytes, priv->tx_queue[0]->tx_bd_base, priv->tx_queue[0]->tx_bd_dma_base);
    // The first transmit ring's base is also the base of the block. Null marks the block as
    // released, so a repeated call does not free it again.
    priv->tx_queue[0]->tx_bd_base = nullptr;
}
