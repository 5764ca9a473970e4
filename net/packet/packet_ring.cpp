// Packet receive rings shared with user space: set-up and teardown, the ring
// receive handler for frame versions 1 to 3, the version 3 blocks and their
// retire timer, the mapping, poll and the frame status words.
#include <net/af_packet.h>
#include <net/ethtool.h>
#include <net/flow_dissector.h>
#include <net/rtnetlink.h>
#include <morvu/bitmap.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/jiffies.h>
#include <morvu/mm.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm_types.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/poll.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/vmalloc.h>

namespace {

// Runs the rings whose frames the kernel and user space share through a mapping. packet_ring_setup
// checks a request, allocates the blocks and swaps them in while the socket is detached; the hook
// then calls tpacket_rcv, which copies accepted packets into free slots. Versions 1 and 2 hand
// over single frames, while version 3 packs packets into blocks that are closed when full or when
// the retire timer fires. The owner of a frame or block is told by its status word, so contents
// are written before the status and read after it. Transmit rings share the set-up, mapping and
// poll code.
constexpr u32 tpacket_align(u32 x) { return (x + 15) & ~15u; }
constexpr u64 align8(u64 x) { return (x + 7) & ~7ull; }
constexpr u32 BLK_HDR_LEN = sizeof(block_descriptor);
// Distance from the block's start to its first packet. The private area is rounded up to 8, so 13
// private bytes take 16.
u32 blk_plus_priv(u32 priv) { return BLK_HDR_LEN + (u32)align8(priv); }

// The receive-queue lock: interrupts off orders a fill against the timer
// and the option calls on this one processor.
class [[nodiscard]] rx_queue_guard {
public:
    rx_queue_guard() : flags_(arch_local_irq_save()) {}
    ~rx_queue_guard() { arch_local_irq_restore(flags_); }
    rx_queue_guard(const rx_queue_guard &) = delete;
    rx_queue_guard &operator=(const rx_queue_guard &) = delete;

private:
    unsigned long flags_;
};

block_descriptor *block_at(const block_ring_state *p, unsigned int n)
{
    return reinterpret_cast<block_descriptor *>(p->pkbdq[n]);
}

u32 block_status(const block_descriptor *pbd)
{
    const u32 s = READ_ONCE(pbd->block_status);
    // Keeps later reads of the block from being done ahead of the status that allows them.
    smp_rmb();
    return s;
}

void now_real(u32 *sec, u32 *nsec)
{
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    *sec = (u32)ts.tv_sec;
    *nsec = (u32)ts.tv_nsec;
}

// Retire timeout of a version 3 ring: 8 ms unless the bound device tells
// a speed of at least 1000 Mbit/s. Computed in 64 bits so that large
// blocks do not overflow.
u16 prb_calc_retire_blk_tmo(packet_socket *po, u32 blk_size)
{
    link_mode_settings ecmd;
    // The lock covers both the lookup and the speed query; dev is not used after it is dropped.
    rtnl_lock();
    net_device *dev = __dev_get_by_index(sock_net(&po->sk), po->ifindex);
    if (!dev) {
        rtnl_unlock();
        return 8;
    }
    const int err = __ethtool_get_link_ksettings(dev, &ecmd);
    rtnl_unlock();
    if (err)
        return 8;
    const u32 speed = ecmd.base.speed;
    // This also keeps the divisor below from being zero: from here on speed / 1000 is at least 1.
    if (speed < 1000 || speed == ETHTOOL_SPEED_UNKNOWN)
        return 8;
    const u64 mbits = (u64)blk_size * 8 / (1024 * 1024);
    // Roughly the time the link needs to fill the block, in ms. A 4 MiB block is 32 Mbit, so at
    // 10000 Mbit/s the result is 32 / 10 + 1 = 4.
    return (u16)(mbits / (speed / 1000) + 1);
}

void prb_retire_rx_blk_timer_expired(wheel_timer *t);

// Opens block pbd: its descriptor, the fill pointers, the thaw and the timer.
void prb_open_block(block_ring_state *p, block_descriptor *pbd)
{
    u32 sec, nsec;
    now_real(&sec, &nsec);
    pbd->seq_num = p->knxt_seq_num++;
    pbd->num_pkts = 0;
    // The length counts from the block's start, so the descriptor and the private area are in it
    // before the first packet. The private bytes themselves are not touched here.
    pbd->blk_len = blk_plus_priv(p->blk_sizeof_priv);
    pbd->offset_to_first_pkt = blk_plus_priv(p->blk_sizeof_priv);
    pbd->offset_to_priv = BLK_HDR_LEN;
    pbd->version = TPACKET_V3;
    pbd->ts_first_sec = sec;
    pbd->ts_first_nsec = nsec;
    p->pkblk_start = reinterpret_cast<char *>(pbd);
    p->nxt_offset = p->pkblk_start + blk_plus_priv(p->blk_sizeof_priv);
    p->prev = p->nxt_offset;
    p->pkblk_end = p->pkblk_start + p->kblk_size;
    smp_wmb();
    p->reset_pending_on_curr_blk = 0;
    (void)mod_timer(&p->retire_blk_timer, jiffies + p->tov_in_jiffies);
    // Lets the timer tell whether this block was already the active one when the timer was last
    // armed.
    p->last_kactive_blk_num = p->kactive_blk_num;
}

// Hands block pbd to user space with the status bits; the active block
// moves on.
void prb_close_block(block_ring_state *p, block_descriptor *pbd, packet_socket *po, u32 status)
{
    u32 stat = TP_STATUS_USER | status;
    if (atomic_read(&po->drops))
        stat |= TP_STATUS_LOSING;
    // prev points at a packet header only once a packet has been placed. In an empty block it is
    // just the first free position, so the clock supplies the closing time instead.
    if (pbd->num_pkts) {
        auto *last = reinterpret_cast<tpacket3_hdr *>(p->prev);
        last->tp_next_offset = 0;
        pbd->ts_last_sec = last->tp_sec;
        pbd->ts_last_nsec = last->tp_nsec;
    } else {
        now_real(&pbd->ts_last_sec, &pbd->ts_last_nsec);
    }
    smp_wmb();
    char *start = reinterpret_cast<char *>(pbd);
    // The later pages are flushed before the status changes. The first page waits until after,
    // because it holds the status word.
    for (u32 off = PAGE_SIZE; off < p->kblk_size; off += PAGE_SIZE)
        flush_dcache_page(packet_ring_page(start + off));
    // From this store on the block belongs to user space, which is why the barrier above puts the
    // descriptor and packet writes first.
    WRITE_ONCE(pbd->block_status, stat);
    flush_dcache_page(packet_ring_page(start));
    po->sk.sk_data_ready(&po->sk);
    // Wraps at the end of the ring: with 4 blocks, 2 is followed by 3 and 3 by 0.
    p->kactive_blk_num = p->kactive_blk_num + 1u < p->knum_blocks ? (u16)(p->kactive_blk_num + 1) : 0;
}

// After a close: opens the now active block, or freezes the ring when user
// space still owns it. The block opened, or none.
block_descriptor *prb_dispatch_next_block(block_ring_state *p, packet_socket *po)
{
    block_descriptor *pbd = block_at(p, p->kactive_blk_num);
    if (block_status(pbd) & TP_STATUS_USER) {
        // The ring stays frozen until prb_lookup_frame or the timer finds that user space has
        // given this block back.
        p->reset_pending_on_curr_blk = 1;
        po->stats.freeze_q_cnt++;
        return nullptr;
    }
    prb_open_block(p, pbd);
    return pbd;
}

// Reserves the slot and fills in only the header fields known now; tpacket_rcv writes the rest and
// the data. The caller must have set p->skb and made sure that len fits.
void prb_fill_curr_block(char *curr, block_ring_state *p, block_descriptor *pbd, u32 len)
{
    auto *ppd = reinterpret_cast<tpacket3_hdr *>(curr);
    // A length of 61 moves the next packet on by 64 bytes. The step is also the offset to the next
    // header, which prb_close_block sets to 0 for the last packet.
    const u32 step = (u32)align8(len);
    ppd->tp_next_offset = step;
    p->prev = curr;
    p->nxt_offset += step;
    pbd->blk_len += step;
    pbd->num_pkts++;
    skbuff *skb = p->skb;
    if (skb->vlan_tag_present) {
        ppd->tp_vlan_tci = skb->vlan_tci;
        ppd->tp_vlan_tpid = be16_to_cpu(skb->vlan_proto);
        // Sets the whole word, clearing what an earlier use of the block left there. tpacket_rcv
        // later ORs its bits in, so the VLAN bits survive.
        ppd->tp_status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
    } else {
        ppd->tp_vlan_tci = 0;
        ppd->tp_vlan_tpid = 0;
        ppd->tp_status = 0;
    }
    ppd->tp_padding = 0;
    ppd->tp_rxhash = p->feature_req_word & TP_FT_REQ_FILL_RXHASH ? skb_get_hash(skb) : 0;
}

// A slot of len bytes in the open block, or none (the packet is dropped).
char *prb_lookup_frame(packet_socket *po, skbuff *skb, u32 len)
{
    block_ring_state *p = &po->rx_ring.prb_bdqc;
    block_descriptor *pbd = block_at(p, p->kactive_blk_num);
    // On a frozen ring the active block is not open: its fill pointers still belong to the
    // previous block and must not be used before prb_open_block has reset them.
    if (p->reset_pending_on_curr_blk) {
        if (block_status(pbd) & TP_STATUS_USER)
            return nullptr;
        prb_open_block(p, pbd);
    }
    p->skb = skb;
    char *curr = p->nxt_offset;
    // The comparison is strict, so a packet that would end exactly at the block's end goes to the
    // next block.
    if (curr + align8(len) < p->pkblk_end) {
        prb_fill_curr_block(curr, p, pbd, len);
        return curr;
    }
    if (!(block_status(pbd) & TP_STATUS_USER))
        prb_close_block(p, pbd, po, 0);
    pbd = prb_dispatch_next_block(p, po);
    if (!pbd)
        return nullptr;
    curr = p->nxt_offset;
    // No second size test is needed, since tpacket_rcv has cut the length to max_frame_len, the
    // room of an empty block.
    prb_fill_curr_block(curr, p, pbd, len);
    return curr;
}

packet_socket *po_of_timer(wheel_timer *t)
{
    // The timer is embedded in the socket, so taking its offset off the timer's address gives the
    // socket.
    return reinterpret_cast<packet_socket *>(reinterpret_cast<char *>(t) -
                                             offsetof(packet_socket, rx_ring.prb_bdqc.retire_blk_timer));
}

void prb_retire_rx_blk_timer_expired(wheel_timer *t)
{
    packet_socket *po = po_of_timer(t);
    block_ring_state *p = &po->rx_ring.prb_bdqc;
    rx_queue_guard guard;
    // packet_ring_setup sets this before deleting the timer; returning here keeps the handler from
    // arming it again.
    if (p->delete_blk_timer)
        return;
    block_descriptor *pbd = block_at(p, p->kactive_blk_num);
    // The numbers differ after a packet has closed a block and found the next one still in use.
    // This firing then only catches up, and the next one looks at the block.
    if (p->last_kactive_blk_num == p->kactive_blk_num) {
        if (p->reset_pending_on_curr_blk) {
            if (!(block_status(pbd) & TP_STATUS_USER)) {
                // prb_open_block arms the timer itself, so this path returns without doing it
                // again.
                prb_open_block(p, pbd);
                return;
            }
        } else if (pbd->num_pkts) {
            // Hands over a partly filled block so that its packets do not wait for more traffic.
            // An empty block is left open and just gets another period.
            prb_close_block(p, pbd, po, TP_STATUS_BLK_TMO);
            if (prb_dispatch_next_block(p, po))
                return;
        }
    }
    (void)mod_timer(&p->retire_blk_timer, jiffies + p->tov_in_jiffies);
    p->last_kactive_blk_num = p->kactive_blk_num;
}

void prb_setup(packet_socket *po, packet_ring *rb, char **pg_vec, const ring_request *req)
{
    block_ring_state *p = &rb->prb_bdqc;
    memset(p, 0, sizeof *p);
    p->knxt_seq_num = 1;
    p->pkbdq = pg_vec;
    p->pkblk_start = pg_vec[0];
    p->kblk_size = req->tp_block_size;
    p->knum_blocks = req->tp_block_nr;
    p->version = TPACKET_V3;
    po->stats.freeze_q_cnt = 0;
    // A requested timeout of 0 means that it is worked out from the block size and the link speed.
    p->retire_blk_tov = req->tp_retire_blk_tov ? (u16)req->tp_retire_blk_tov
                                               : prb_calc_retire_blk_tmo(po, req->tp_block_size);
    p->tov_in_jiffies = msecs_to_jiffies(p->retire_blk_tov);
    p->blk_sizeof_priv = (u16)req->tp_sizeof_priv;
    // The most that one packet may take, header included, so that it fits an empty block;
    // tpacket_rcv cuts longer ones to this.
    p->max_frame_len = p->kblk_size - blk_plus_priv(p->blk_sizeof_priv);
    p->feature_req_word = req->tp_feature_req_word;
    timer_setup(&p->retire_blk_timer, prb_retire_rx_blk_timer_expired, 0);
    p->retire_blk_timer.expires = jiffies;
    // This starts the timer, so whoever drops the vector from now on must stop the timer first,
    // even if the ring never came into use.
    prb_open_block(p, block_at(p, 0));
}

// One block: contiguous pages split into single ones (mapping refuses the
// tail pages of a multi-page allocation), else virtual memory, else
// contiguous pages with retrying.
char *alloc_one_block(unsigned int order)
{
    // The first try gives up early and quietly, because virtual memory can still serve the
    // request.
    unsigned long addr = __get_free_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY, order);
    if (addr) {
        split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
        return reinterpret_cast<char *>(addr);
    }
    if (void *v = vzalloc(PAGE_SIZE << order))
        return static_cast<char *>(v);
    addr = __get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
    if (addr) {
        split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
        return reinterpret_cast<char *>(addr);
    }
    return nullptr;
}

void free_one_block(char *b, unsigned int order)
{
    // The address alone tells which allocator the block came from, so no record of it is kept.
    if (is_vmalloc_addr(b)) {
        vfree(b);
        return;
    }
    // split_page made these separate pages, so each is freed on its own and not as one block of
    // the given order.
    for (unsigned long i = 0; i < (1ul << order); i++)
        free_page(reinterpret_cast<unsigned long>(b) + i * PAGE_SIZE);
}

void free_pg_vec(char **pg_vec, unsigned int order, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++)
        if (pg_vec[i])
            free_one_block(pg_vec[i], order);
    kfree(pg_vec);
}

char **alloc_pg_vec(const ring_request *req, unsigned int order)
{
    const unsigned int block_nr = req->tp_block_nr;
    if (block_nr >= (1u << 30))
        return nullptr;
    // The vector starts zeroed so that free_pg_vec can skip the blocks not reached when an
    // allocation fails half-way.
    auto **pg_vec = static_cast<char **>(kcalloc(block_nr, sizeof(char *), GFP_KERNEL | __GFP_NOWARN));
    if (!pg_vec)
        return nullptr;
    for (unsigned int i = 0; i < block_nr; i++) {
        pg_vec[i] = alloc_one_block(order);
        if (!pg_vec[i]) {
            free_pg_vec(pg_vec, order, block_nr);
            return nullptr;
        }
    }
    return pg_vec;
}

void *prev_rx_frame(const packet_ring *rb)
{
    // With head at 0 the previous frame is the last one of the ring, frame_max.
    return packet_ring_frame(rb, rb->head ? rb->head - 1 : rb->frame_max);
}

sock *sk_of_vma(vm_area_struct *vma)
{
    return static_cast<socket *>(vma->vm_file->private_data)->sk;
}

// Runs when an existing mapping is duplicated or split. The first mapping is counted by
// packet_ring_mmap itself, and packet_ring_setup refuses to change a ring while the count is not
// zero.
void ring_mapping_open(vm_area_struct *vma)
{
    if (sock *sk = sk_of_vma(vma))
        atomic_inc(&pkt_sk(sk)->mapped);
}

void ring_mapping_close(vm_area_struct *vma)
{
    if (sock *sk = sk_of_vma(vma))
        atomic_dec(&pkt_sk(sk)->mapped);
}

constexpr vm_operations_struct packet_mmap_ops = {
    .open = ring_mapping_open,
    .close = ring_mapping_close,
};

} // namespace

page *packet_ring_page(const void *addr)
{
    // Virtual memory need not be contiguous, so its pages are looked up one by one, while the
    // others follow from the address.
    return is_vmalloc_addr(addr) ? vmalloc_to_page(addr) : virt_to_page(addr);
}

void packet_ring_flush_range(const void *start, unsigned long len)
{
    const auto *p = static_cast<const char *>(start);
    const char *end = p + len;
    // Starting at the page boundary matters: 100 bytes that begin 50 bytes before a page's end
    // touch two pages, and steps from the unrounded start would miss the second.
    for (p = reinterpret_cast<const char *>(reinterpret_cast<unsigned long>(p) & PAGE_MASK); p < end; p += PAGE_SIZE)
        flush_dcache_page(packet_ring_page(p));
}

u32 frame_status_get(const packet_socket *po, const void *frame)
{
    u32 s;
    // Versions 1 and 2 have the status as the first word of the frame; in version 3 it lies inside
    // the header.
    switch (po->tp_version) {
    case TPACKET_V1:
    case TPACKET_V2:
        s = READ_ONCE(*static_cast<const u32 *>(frame));
        break;
    case TPACKET_V3:
        s = READ_ONCE(static_cast<const tpacket3_hdr *>(frame)->tp_status);
        break;
    default:
        pr_err("TPACKET version not supported.\n");
        BUG();
    }
    // Later reads of the frame must not overtake the status that says who owns it.
    smp_rmb();
    return s;
}

void frame_status_set(packet_socket *po, void *frame, u32 status)
{
    u32 *word;
    switch (po->tp_version) {
    case TPACKET_V1:
    case TPACKET_V2:
        word = static_cast<u32 *>(frame);
        break;
    case TPACKET_V3:
        word = &static_cast<tpacket3_hdr *>(frame)->tp_status;
        break;
    default:
        pr_err("TPACKET version not supported.\n");
        BUG();
    }
    // What was written to the frame must be visible before the status gives it away.
    smp_wmb();
    WRITE_ONCE(*word, status);
    flush_dcache_page(packet_ring_page(word));
}

void *packet_ring_frame(const packet_ring *rb, unsigned int position)
{
    // Frames do not cross blocks, and blocks need not be adjacent in memory. With 2 frames per
    // block, position 5 is the second frame of block 2.
    const unsigned int block = position / rb->frames_per_block;
    const unsigned int in_block = position % rb->frames_per_block;
    return rb->pg_vec[block] + in_block * rb->frame_size;
}

// Gives the frame at the head only if it has the wanted status, else null; the head does not move.
void *packet_current_frame(packet_socket *po, packet_ring *rb, u32 status)
{
    void *h = packet_ring_frame(rb, rb->head);
    return frame_status_get(po, h) == status ? h : nullptr;
}

int packet_ring_room(packet_socket *po)
{
    packet_ring *rb = &po->rx_ring;
    if (po->tp_version == TPACKET_V3) {
        const block_ring_state *p = &rb->prb_bdqc;
        const unsigned int n = p->knum_blocks, active = p->kactive_blk_num;
        // Looks a quarter of the ring ahead: if that block is free the ring has ample room.
        // Otherwise the active block decides between little and none.
        if (!(block_status(block_at(p, (active + n / 4) % n)) & TP_STATUS_USER))
            return ROOM_NORMAL;
        return block_status(block_at(p, active)) & TP_STATUS_USER ? ROOM_NONE : ROOM_LOW;
    }
    const unsigned int n = rb->frame_max + 1;
    // The same test by frames: with 16 frames and the head at 14, frame (14 + 4) % 16 = 2 is
    // examined. Frames are filled in order, so a free one there suggests that those before it are
    // free too.
    if (frame_status_get(po, packet_ring_frame(rb, (rb->head + n / 4) % n)) == TP_STATUS_KERNEL)
        return ROOM_NORMAL;
    return frame_status_get(po, packet_ring_frame(rb, rb->head)) == TP_STATUS_KERNEL ? ROOM_LOW : ROOM_NONE;
}

// Sets up a ring when tp_block_nr is not 0 and removes it otherwise. Both ways share the swap in
// the middle, after which the locals hold whatever has to be freed.
int packet_ring_setup(sock *sk, ring_request *req, bool closing, bool tx_ring)
{
    packet_socket *po = pkt_sk(sk);
    packet_ring *rb = tx_ring ? &po->tx_ring : &po->rx_ring;
    skb_queue *rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;
    char **pg_vec = nullptr;
    unsigned long *rx_owner_map = nullptr;
    unsigned int order = 0;
    int err;

    // When the socket is closing, the ring goes away whatever the counts say.
    if (!closing && (atomic_read(&po->mapped) || atomic_read(&rb->pending)))
        return -EBUSY;
    if (req->tp_block_nr) {
        // A ring cannot be replaced in one step; it has to be removed by a request with no blocks
        // first.
        if (rb->pg_vec)
            return -EBUSY;
        const u32 hdrlen = po->tp_version == TPACKET_V3 ? sizeof(tpacket3_hdr) + sizeof(packet_address)
                                                         : tpacket_align(sizeof(tpacket_hdr)) + sizeof(packet_address);
        const u64 min_frame = (u64)hdrlen + po->tp_reserve;
        err = -EINVAL;
        if ((int)req->tp_block_size <= 0 || req->tp_block_size % PAGE_SIZE)
            goto out;
        // Computed in 64 bits so that a huge private size cannot wrap to a small sum and pass.
        if (po->tp_version == TPACKET_V3 &&
            (u64)req->tp_block_size < BLK_HDR_LEN + align8(req->tp_sizeof_priv) + min_frame)
            goto out;
        if ((u64)req->tp_frame_size < min_frame || req->tp_frame_size % 16)
            goto out;
        rb->frames_per_block = req->tp_block_size / req->tp_frame_size;
        if (!rb->frames_per_block)
            goto out;
        // The 64-bit product rules out a wrapped match. Blocks of 4096 with frames of 2048 hold 2
        // each, so 8 blocks need a tp_frame_nr of exactly 16.
        if ((u64)rb->frames_per_block * req->tp_block_nr > 0xffffffffull ||
            rb->frames_per_block * req->tp_block_nr != req->tp_frame_nr)
            goto out;
        po->tp_hdrlen = hdrlen;

        err = -ENOMEM;
        order = get_order(req->tp_block_size);
        pg_vec = alloc_pg_vec(req, order);
        if (!pg_vec)
            goto out;
        if (po->tp_version == TPACKET_V3) {
            if (!tx_ring) {
                // Done before the swap, so the block state and its timer are ready when the first
                // packet comes in.
                prb_setup(po, rb, pg_vec, req);
            } else if (req->tp_retire_blk_tov || req->tp_sizeof_priv || req->tp_feature_req_word) {
                err = -EINVAL;
                goto out_free_pg_vec;
            }
        } else if (!tx_ring) {
            // One bit per frame marks the slots that tpacket_rcv has claimed but not yet handed
            // over.
            rx_owner_map = bitmap_zalloc(req->tp_frame_nr, GFP_KERNEL | __GFP_NOWARN);
            if (!rx_owner_map)
                goto out_free_pg_vec;
        }
    } else {
        err = -EINVAL;
        if (req->tp_frame_nr)
            goto out;
    }

    {
        spin_lock(&po->bind_lock);
        const unsigned int was_running = po->running;
        const u16 num = po->num;
        if (was_running) {
            WRITE_ONCE(po->num, 0);
            packet_hook_detach(sk, false);
        }
        spin_unlock(&po->bind_lock);
        // After the detach, waits for receive handlers that are still running, so none uses the
        // ring during the swap.
        synchronize_net();

        err = -EBUSY;
        mutex_lock(&po->pg_vec_lock);
        // Tested again, since user space may have mapped the ring after the first test.
        // packet_ring_mmap takes the same mutex, so the count cannot rise before the swap is done.
        if (closing || atomic_read(&po->mapped) == 0) {
            err = 0;
            {
                rx_queue_guard guard;
                char **old = rb->pg_vec;
                rb->pg_vec = pg_vec;
                // The old vector, and below its order and length, move into the locals and the
                // request. If the swap is refused these keep the new values, so the code at the
                // end frees the right vector either way.
                pg_vec = old;
                if (po->tp_version <= TPACKET_V2) {
                    unsigned long *old_map = rb->rx_owner_map;
                    rb->rx_owner_map = rx_owner_map;
                    rx_owner_map = old_map;
                }
                rb->frame_max = req->tp_frame_nr - 1;
                rb->head = 0;
                rb->frame_size = req->tp_frame_size;
                const unsigned int old_order = rb->pg_vec_order;
                rb->pg_vec_order = order;
                order = old_order;
                const unsigned int old_len = rb->pg_vec_len;
                rb->pg_vec_len = req->tp_block_nr;
                req->tp_block_nr = old_len;
                rb->pg_vec_pages = req->tp_block_size / PAGE_SIZE;
                // The receive function follows the receive ring: without one, packets go back to
                // the socket's queue.
                po->prot_hook.func = po->rx_ring.pg_vec ? tpacket_rcv : packet_queue_rcv;
            }
            skb_queue_purge(rb_queue);
            if (const int mapped = atomic_read(&po->mapped))
                pr_err("packet_mmap: vma is busy: %ld\n", (long)mapped);
        }
        mutex_unlock(&po->pg_vec_lock);

        spin_lock(&po->bind_lock);
        if (was_running) {
            WRITE_ONCE(po->num, num);
            packet_hook_attach(sk);
        }
        spin_unlock(&po->bind_lock);
    }
    // The retired vector (or a new one that was refused) of a version 3
    // receive ring still has its timer.
    if (pg_vec && po->tp_version == TPACKET_V3 && !tx_ring) {
        {
            // The timer reaches the blocks through its own pointer and not through rb->pg_vec, so
            // it has to be stopped before the vector is freed. The flag keeps a handler that runs
            // now from arming it again.
            rx_queue_guard guard;
            po->rx_ring.prb_bdqc.delete_blk_timer = 1;
        }
        (void)timer_delete_sync(&po->rx_ring.prb_bdqc.retire_blk_timer);
    }

out_free_pg_vec:
    bitmap_free(rx_owner_map);
    if (pg_vec)
        free_pg_vec(pg_vec, order, req->tp_block_nr);
out:
    return err;
}

// Places one packet in the ring: filter and offsets first, then the slot with interrupts off, then
// data and header with interrupts on, and at last the status. It consumes the caller's reference
// on each path and returns 0.
int tpacket_rcv(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev)
{
    sock *sk = static_cast<sock *>(pt->af_packet_priv);
    packet_socket *po = pkt_sk(sk);
    // Kept so that the data start and length can be put back at the end if others still hold the
    // packet.
    u8 *skb_head = skb->data;
    const u32 skb_len = skb->len;
    unsigned int snaplen, res, macoff, netoff;
    const unsigned int hdrlen = po->tp_hdrlen;
    u32 status = TP_STATUS_USER, ts_status = 0;
    unsigned int slot_id = 0;
    skbuff *copy_skb = nullptr;
    bool do_vnet = false;
    char *h = nullptr;
    u64 ns;
    packet_address *sll;
    unsigned long flags;

    if (!packet_rcv_accept(skb, dev, sk))
        goto drop;
    packet_rcv_position(skb, dev, sk);
    snaplen = skb->len;
    res = packet_run_filter(skb, sk, snaplen);
    if (!res)
        goto drop_n_restore;
    // An early test that spares the work below. It reserves nothing, so the slot is still checked
    // when it is taken.
    if (packet_rcv_room(po, nullptr) == ROOM_NONE) {
        atomic_inc(&po->drops);
        goto drop_n_restore;
    }
    if (skb->ip_summed == ip_summed_partial)
        status |= TP_STATUS_CSUMNOTREADY;
    else if (skb->pkttype != PACKET_OUTGOING &&
             (skb->ip_summed == ip_summed_complete || skb->ip_summed == ip_summed_unnecessary))
        status |= TP_STATUS_CSUM_VALID;
    if (snaplen > res)
        snaplen = res;

    if (sk->sk_type == SOCK_DGRAM) {
        // SOCK_DGRAM delivers no link header, so both offsets name the same place.
        macoff = netoff = tpacket_align(hdrlen) + 16 + po->tp_reserve;
    } else {
        const unsigned int maclen = (unsigned int)skb_network_offset(skb);
        // Leaves at least 16 bytes for the link header and aligns the network header to 16 when
        // the reserve is a multiple of 16. With hdrlen 52, a 14-byte link header and no reserve,
        // netoff is 80 and macoff 66.
        netoff = tpacket_align(hdrlen + (maclen < 16 ? 16 : maclen)) + po->tp_reserve;
        if (po->has_vnet_hdr) {
            netoff += sizeof(virtio_net_header);
            do_vnet = true;
        }
        macoff = netoff - maclen;
    }
    // The frame headers store both offsets in 16 bits.
    if (netoff > 0xffff) {
        atomic_inc(&po->drops);
        goto drop_n_restore;
    }
    if (po->tp_version <= TPACKET_V2) {
        // The packet does not fit its frame. If a copy is wanted and the receive buffer has space,
        // the whole packet also goes to the socket's queue, and the frame gets the part that fits.
        if ((u64)macoff + snaplen > po->rx_ring.frame_size) {
            if (po->copy_thresh && atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf) {
                if (skb_shared(skb)) {
                    copy_skb = skb_clone(skb, GFP_ATOMIC);
                } else {
                    copy_skb = skb_get(skb);
                    // The queued copy is this same packet with an extra reference. Moving the
                    // saved start to the present one makes the restore at the end leave its data
                    // alone.
                    skb_head = skb->data;
                }
                if (copy_skb) {
                    // No address record; its full length is its own.
                    memset(copy_skb->control_block, 0, sizeof(packet_address));
                    const u32 full = copy_skb->len;
                    memcpy(copy_skb->control_block, &full, sizeof full);
                    skb_set_owner_r(copy_skb, sk);
                }
            }
            snaplen = po->rx_ring.frame_size - macoff;
            // The offset alone may be beyond the frame; the unsigned difference then reads as
            // negative, and neither data nor the virtio header is written.
            if ((int)snaplen < 0) {
                snaplen = 0;
                do_vnet = false;
            }
        }
    } else if ((u64)macoff + snaplen > po->rx_ring.prb_bdqc.max_frame_len) {
        const u32 max = po->rx_ring.prb_bdqc.max_frame_len;
        u32 nval = max - macoff;
        if ((int)nval < 0) {
            nval = 0;
            // Keeps the slot length, macoff + snaplen, at no more than max even when the offset
            // alone is larger.
            macoff = max;
            do_vnet = false;
        }
        pr_err_once("tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen, nval, macoff);
        snaplen = nval;
    }

    flags = arch_local_irq_save();
    if (po->tp_version <= TPACKET_V2) {
        h = static_cast<char *>(packet_current_frame(po, &po->rx_ring, TP_STATUS_KERNEL));
        if (!h)
            goto drop_n_account;
        slot_id = po->rx_ring.head;
        // A claimed frame still reads as free until its status is set. Without this test, a head
        // that has gone all the way round could give the same frame to two packets.
        if (test_bit(slot_id, po->rx_ring.rx_owner_map))
            goto drop_n_account;
        __set_bit(slot_id, po->rx_ring.rx_owner_map);
    } else {
        // Reserves the exact length instead of a fixed frame. The slot's header and the block's
        // counts are updated in the same call.
        h = prb_lookup_frame(po, skb, macoff + snaplen);
        if (!h)
            goto drop_n_account;
    }
    if (do_vnet) {
        virtio_net_header vh;
        if (virtio_header_from_packet(skb, &vh)) {
            // The frame stays free for the packets after this one.
            if (po->tp_version <= TPACKET_V2)
                __clear_bit(slot_id, po->rx_ring.rx_owner_map);
            goto drop_n_account;
        }
        // The virtio header ends just where the packet data begins, in the space added to netoff
        // above.
        memcpy(h + macoff - sizeof vh, &vh, sizeof vh);
    }
    if (po->tp_version <= TPACKET_V2) {
        // The head moves on before the data is copied, so the next packet looks at the next frame;
        // after frame_max it returns to 0.
        po->rx_ring.head = po->rx_ring.head != po->rx_ring.frame_max ? po->rx_ring.head + 1 : 0;
        if (atomic_read(&po->drops))
            status |= TP_STATUS_LOSING;
    }
    po->stats.packets++;
    if (copy_skb) {
        status |= TP_STATUS_COPY;
        __skb_queue_tail(&sk->sk_receive_queue, copy_skb);
    }
    // The copy below runs with interrupts on. In versions 1 and 2 the owner bit keeps the slot
    // claimed meanwhile.
    arch_local_irq_restore(flags);

    (void)skb_copy_bits(skb, 0, h + macoff, (int)snaplen);

    // Prefers the device's time stamp, then the packet's own, then the present time. The status
    // bit tells the reader which of the first two it got.
    if ((po->tp_tstamp & SOF_TIMESTAMPING_RAW_HARDWARE) && skb_sinfo(skb)->hwtstamp) {
        ns = skb_sinfo(skb)->hwtstamp;
        ts_status = TP_STATUS_TS_RAW_HARDWARE;
    } else if (skb->tstamp) {
        ns = skb->tstamp;
        ts_status = TP_STATUS_TS_SOFTWARE;
    } else {
        ns = ktime_get_real_ns();
    }
    status |= ts_status;

    switch (po->tp_version) {
    case TPACKET_V1: {
        auto *h1 = reinterpret_cast<tpacket_hdr *>(h);
        // tp_len is the packet's full length and tp_snaplen what was stored; a reader sees the cut
        // by comparing the two.
        h1->tp_len = skb->len;
        h1->tp_snaplen = snaplen;
        h1->tp_mac = (u16)macoff;
        h1->tp_net = (u16)netoff;
        h1->tp_sec = (u32)(ns / 1000000000);
        h1->tp_usec = (u32)(ns % 1000000000 / 1000);
        sll = reinterpret_cast<packet_address *>(h + tpacket_align(sizeof(tpacket_hdr)));
        break;
    }
    case TPACKET_V2: {
        auto *h2 = reinterpret_cast<tpacket2_hdr *>(h);
        h2->tp_len = skb->len;
        h2->tp_snaplen = snaplen;
        h2->tp_mac = (u16)macoff;
        h2->tp_net = (u16)netoff;
        h2->tp_sec = (u32)(ns / 1000000000);
        h2->tp_nsec = (u32)(ns % 1000000000);
        if (skb->vlan_tag_present) {
            h2->tp_vlan_tci = skb->vlan_tci;
            h2->tp_vlan_tpid = be16_to_cpu(skb->vlan_proto);
            status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
        } else {
            h2->tp_vlan_tci = 0;
            h2->tp_vlan_tpid = 0;
        }
        memset(h2->tp_padding, 0, sizeof h2->tp_padding);
        sll = reinterpret_cast<packet_address *>(h + sizeof(tpacket2_hdr));
        break;
    }
    default: {
        auto *h3 = reinterpret_cast<tpacket3_hdr *>(h);
        // Added to the word, not assigned, because prb_fill_curr_block has already put the VLAN
        // bits there.
        h3->tp_status |= status;
        h3->tp_len = skb->len;
        h3->tp_snaplen = snaplen;
        h3->tp_mac = (u16)macoff;
        h3->tp_net = (u16)netoff;
        h3->tp_sec = (u32)(ns / 1000000000);
        h3->tp_nsec = (u32)(ns % 1000000000);
        memset(h3->tp_padding2, 0, sizeof h3->tp_padding2);
        sll = reinterpret_cast<packet_address *>(h + sizeof(tpacket3_hdr));
        break;
    }
    }
    sll->sll_halen = (u8)dev_parse_header(skb, sll->sll_addr);
    sll->sll_family = AF_PACKET;
    sll->sll_hatype = dev->type;
    sll->sll_protocol = skb->protocol;
    sll->sll_pkttype = skb->pkttype;
    // With the option set, the reader learns the device the packet first came in on instead of the
    // one that delivered it.
    sll->sll_ifindex = test_bit(PACKET_SOCK_ORIGDEV, &po->flags) ? orig_dev->ifindex : dev->ifindex;
    smp_wmb();

    // Only versions 1 and 2 hand over here. A version 3 reader gets the packet, and its wake-up,
    // when prb_close_block closes the whole block.
    if (po->tp_version <= TPACKET_V2) {
        packet_ring_flush_range(h, macoff + snaplen);
        flags = arch_local_irq_save();
        // Status and owner bit change with interrupts off, and the status first, so the frame is
        // never seen as both free and unclaimed while it holds this packet.
        frame_status_set(po, h, status);
        __clear_bit(slot_id, po->rx_ring.rx_owner_map);
        arch_local_irq_restore(flags);
        sk->sk_data_ready(sk);
    }

drop_n_restore:
    // Moving the data start is undone only when someone else still holds the packet; otherwise it
    // is about to be dropped anyway.
    if (skb_head != skb->data && skb_shared(skb)) {
        skb->data = skb_head;
        skb->len = skb_len;
    }
drop:
    consume_skb(skb);
    return 0;

drop_n_account:
    // Reached with interrupts off and no slot kept. The reader is woken so that it can empty a
    // full ring, and the copy made for the queue is given up.
    arch_local_irq_restore(flags);
    atomic_inc(&po->drops);
    sk->sk_data_ready(sk);
    kfree_skb(copy_skb);
    goto drop_n_restore;
}

int packet_ring_mmap(file *, socket *so, vm_area_struct *vma)
{
    sock *sk = so->sk;
    packet_socket *po = pkt_sk(sk);
    packet_ring *rings[2] = {&po->rx_ring, &po->tx_ring};
    int err = -EINVAL;
    if (vma->vm_pgoff)
        return -EINVAL;
    mutex_lock(&po->pg_vec_lock);
    u64 expected = 0;
    for (packet_ring *rb : rings)
        if (rb->pg_vec)
            expected += (u64)rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE;
    // The mapping must cover the receive ring and the transmit ring exactly, one after the other
    // in that order. With only one ring set up, that ring is the whole mapping.
    if (!expected || vma->vm_end - vma->vm_start != expected)
        goto out;
    {
        unsigned long start = vma->vm_start;
        for (packet_ring *rb : rings) {
            if (!rb->pg_vec)
                continue;
            for (unsigned int i = 0; i < rb->pg_vec_len; i++) {
                char *kaddr = rb->pg_vec[i];
                // Inserted page by page, because a block may be virtual memory. User space sees
                // the blocks as one range even if they are scattered in the kernel.
                for (unsigned int pg = 0; pg < rb->pg_vec_pages; pg++, kaddr += PAGE_SIZE, start += PAGE_SIZE) {
                    err = vm_insert_page(vma, start, packet_ring_page(kaddr));
                    if (err)
                        goto out;
                }
            }
        }
    }
    // Counted while the mutex is still held, so packet_ring_setup cannot swap the ring between the
    // insertion and the count.
    atomic_inc(&po->mapped);
    vma->vm_ops = &packet_mmap_ops;
    err = 0;
out:
    mutex_unlock(&po->pg_vec_lock);
    return err;
}

unsigned int packet_socket_poll(file *f, socket *so, poll_request *wait)
{
    sock *sk = so->sk;
    packet_socket *po = pkt_sk(sk);
    unsigned int mask = datagram_poll(f, so, wait);
    {
        rx_queue_guard guard;
        if (po->rx_ring.pg_vec) {
            bool ready;
            if (po->tp_version == TPACKET_V3) {
                const block_ring_state *p = &po->rx_ring.prb_bdqc;
                // The block before the active one is the latest to be handed over, so it shows
                // whether something waits: with block 0 active and 4 blocks, block 3 is tested.
                const unsigned int prev = p->kactive_blk_num ? p->kactive_blk_num - 1u : p->knum_blocks - 1;
                ready = block_status(block_at(p, prev)) != TP_STATUS_KERNEL;
            } else {
                ready = frame_status_get(po, prev_rx_frame(&po->rx_ring)) != TP_STATUS_KERNEL;
            }
            if (ready)
                mask |= POLLIN | POLLRDNORM;
        }
        // Reading drains the ring, so poll is where the pressure mark can go once there is ample
        // room again; fanout rollover then considers this member once more.
        if (READ_ONCE(po->pressure) && packet_rcv_room(po, nullptr) == ROOM_NORMAL)
            WRITE_ONCE(po->pressure, 0);
    }
    {
        rx_queue_guard guard;
        // Writable means that the next frame to send from is free for user space to fill.
        if (po->tx_ring.pg_vec && packet_current_frame(po, &po->tx_ring, TP_STATUS_AVAILABLE))
            mask |= POLLOUT | POLLWRNORM;
    }
    return mask;
}
