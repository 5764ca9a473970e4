// XDP receive-queue registration and memory models. Every allocator a
// driver registers gets a small id that travels in each frame; returning a
// frame looks the allocator up by that id under RCU.
#include <net/xdp.h>
#include <net/page_pool.h>
#include <net/filter_bpf.h>
#include <net/xdp_maps.h>
#include <morvu/rhashtable.h>
#include <morvu/idr.h>
#include <morvu/mutex.h>
#include <morvu/rcupdate.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/bpf.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/err.h>

// Keeps a registry from ids to allocators and turns receive buffers into frames that can be
// returned without their queue. A driver registers the queue first and then its memory model,
// which gets an id and a table entry if it names an allocator. Conversion copies the type and id
// into the frame, and __xdp_return uses them to find the way back. mem_id_lock serializes changes
// to the table, while the return path reads it under RCU. Entries and their ids are released only
// after a grace period.
static constexpr u32 MEM_ID_MIN = 1;
static constexpr u32 MEM_ID_MAX = 0xfffe; // ids below it

// A table entry. mem is a private copy whose id is the hash key, so it must not change while the
// entry is linked.
struct xdp_mem_allocator {
    xdp_memory_ref mem;
    void *allocator;
    rhash_link node;
    rcu_callback_node rcu;
};

// Guards table setup, inserts, removals and mem_id_next. It is a mutex, so it cannot be taken on
// the frame return path.
static DEFINE_MUTEX(mem_id_lock);
static DEFINE_IDA(mem_id_pool);
static constinit u32 mem_id_next = MEM_ID_MIN;
static constinit bool mem_id_init;
// Null until the first registration that names an allocator; never freed afterwards.
static constinit rhashtable *mem_id_ht;

// The id is its own hash.
static u32 xdp_mem_id_hashfn(const void *data, u32, u32) { return *static_cast<const u32 *>(data); }
// Must give the same value for an entry as xdp_mem_id_hashfn gives for its id, or lookups miss.
static u32 xdp_mem_obj_hashfn(const void *obj, u32, u32)
{
    return static_cast<const xdp_mem_allocator *>(obj)->mem.id;
}
// Follows the rhashtable convention: 0 means a match.
static int xdp_mem_id_cmp(rhashtable_compare_arg *arg, const void *obj)
{
    return static_cast<const xdp_mem_allocator *>(obj)->mem.id != *static_cast<const u32 *>(arg->key);
}

static constexpr rhashtable_params mem_id_rht_params = {
    .nelem_hint = 64,
    .key_len = sizeof(u32),
    .key_offset = offsetof(xdp_mem_allocator, mem.id),
    .head_offset = offsetof(xdp_mem_allocator, node),
    .max_size = MEM_ID_MAX,
    .min_size = 8,
    .automatic_shrinking = true,
    .hashfn = xdp_mem_id_hashfn,
    .obj_hashfn = xdp_mem_obj_hashfn,
    .obj_cmpfn = xdp_mem_id_cmp,
};

// The result stays valid only inside an RCU read section or with mem_id_lock held.
static xdp_mem_allocator *mem_lookup(u32 id)
{
    // Pairs with the release store in mem_id_table_init, so a reader that sees the pointer also
    // sees an initialized table. Null means that nothing was ever registered.
    if (!__atomic_load_n(&mem_id_ht, __ATOMIC_ACQUIRE))
        return nullptr;
    return static_cast<xdp_mem_allocator *>(rhashtable_lookup(mem_id_ht, &id, mem_id_rht_params));
}

// The id goes back only here, after the grace period. Freed earlier, it could name a new allocator
// while a reader still holds the old entry.
static void xdp_mem_allocator_rcu_free(rcu_callback_node *rcu)
{
    auto *xa = container_of(rcu, xdp_mem_allocator, rcu);
    ida_free(&mem_id_pool, xa->mem.id);
    kfree(xa);
}

// mem_id_lock held.
static void mem_xa_remove(xdp_mem_allocator *xa)
{
    // The removal returns 0 only for the caller that really unlinked the entry, so it is queued
    // for freeing just once.
    if (!rhashtable_remove_fast(mem_id_ht, &xa->node))
        call_rcu(&xa->rcu, xdp_mem_allocator_rcu_free);
}

// A page pool's last pages came back and it is being freed: drop every
// registration that names it.
static void mem_allocator_disconnect(void *allocator)
{
    mutex_lock(&mem_id_lock);
    rhashtable_walk_cursor iter;
    rhashtable_walk_enter(mem_id_ht, &iter);
    void *obj;
    // A table resize makes the walk return -EAGAIN, and the walk then goes on. Entries may turn up
    // twice, which mem_xa_remove tolerates.
    do {
        rhashtable_walk_start(&iter);
        while ((obj = rhashtable_walk_next(&iter)) && !IS_ERR(obj)) {
            auto *xa = static_cast<xdp_mem_allocator *>(obj);
            if (xa->allocator == allocator)
                mem_xa_remove(xa);
        }
        rhashtable_walk_stop(&iter);
    } while (obj == ERR_PTR<void>(-EAGAIN));
    rhashtable_walk_exit(&iter);
    mutex_unlock(&mem_id_lock);
}

// mem_id_lock held. Cyclic: the search starts after the last id given and
// wraps to the bottom once.
static int mem_id_alloc()
{
    bool retried = false;
    for (;;) {
        int id = ida_alloc_range(&mem_id_pool, mem_id_next, MEM_ID_MAX - 1, GFP_KERNEL);
        if (id >= 0) {
            mem_id_next = (u32)id + 1;
            // After id 0xfffd the next search starts at 1 again.
            if (mem_id_next >= MEM_ID_MAX)
                mem_id_next = MEM_ID_MIN;
            return id;
        }
        // -ENOSPC at first only means that no id is free from mem_id_next upwards. The second
        // search covers the whole range, so its failure is final; other errors are returned at
        // once.
        if (id != -ENOSPC || retried)
            return id;
        retried = true;
        mem_id_next = MEM_ID_MIN;
    }
}

// mem_id_lock held.
static int mem_id_table_init()
{
    auto *ht = static_cast<rhashtable *>(kzalloc(sizeof(rhashtable), GFP_KERNEL));
    if (!ht)
        return -ENOMEM;
    int ret = rhashtable_init(ht, &mem_id_rht_params);
    if (ret < 0) {
        kfree(ht);
        return ret;
    }
    // Published only after rhashtable_init has succeeded, because mem_lookup reads the pointer
    // without the lock.
    __atomic_store_n(&mem_id_ht, ht, __ATOMIC_RELEASE);
    mem_id_init = true;
    return 0;
}

// Without an allocator only the type is recorded and no id is given out; a page pool must name
// one. mem->type may stay set after a later failure.
static int __xdp_reg_mem_model(xdp_memory_ref *mem, u32 type, void *allocator)
{
    if (type >= MEM_TYPE_MAX)
        return -EOPNOTSUPP;
    mem->type = type;
    if (!allocator) {
        if (type == MEM_TYPE_PAGE_POOL)
            return -EINVAL;
        return 0;
    }
    if (!mem_id_init) {
        mutex_lock(&mem_id_lock);
        // Checked again under the lock: two first registrations can both get here, and the second
        // must not replace the table.
        int ret = mem_id_init ? 0 : mem_id_table_init();
        mutex_unlock(&mem_id_lock);
        if (ret < 0)
            return ret;
    }
    auto *xa = static_cast<xdp_mem_allocator *>(kzalloc(sizeof(xdp_mem_allocator), GFP_KERNEL));
    if (!xa)
        return -ENOMEM;
    mutex_lock(&mem_id_lock);
    int id = mem_id_alloc();
    if (id < 0) {
        mutex_unlock(&mem_id_lock);
        kfree(xa);
        return id;
    }
    mem->id = (u32)id;
    // Copied after the id is stored, because the table hashes and compares the id in this copy.
    xa->mem = *mem;
    xa->allocator = allocator;
    void *ptr = rhashtable_insert_slow(mem_id_ht, &xa->mem.id, &xa->node);
    if (IS_ERR(ptr)) {
        // The entry never became visible to readers, so the id and the memory can be freed without
        // a grace period.
        ida_free(&mem_id_pool, mem->id);
        mem->id = 0;
        mutex_unlock(&mem_id_lock);
        kfree(xa);
        return (int)PTR_ERR(ptr);
    }
    // Done only after the insert has succeeded, so no error path has to undo it.
    if (type == MEM_TYPE_PAGE_POOL)
        page_pool_use_xdp_mem(static_cast<page_pool *>(allocator), mem_allocator_disconnect);
    mutex_unlock(&mem_id_lock);
    return 0;
}

int xdp_reg_mem_model(xdp_memory_ref *mem, u32 type, void *allocator)
{
    return __xdp_reg_mem_model(mem, type, allocator);
}

// xdp_rxq_info_reg must come first: it clears the whole structure and would wipe a model set
// earlier.
int xdp_rxq_info_reg_mem_model(xdp_rxq_info *xdp_rxq, u32 type, void *allocator)
{
    if (xdp_rxq->reg_state != REG_STATE_REGISTERED) {
        WARN(true, "Missing register, driver bug");
        return -EFAULT;
    }
    return __xdp_reg_mem_model(&xdp_rxq->mem, type, allocator);
}

void xdp_unreg_mem_model(xdp_memory_ref *mem)
{
    // The id and type are saved and cleared first, so a second call finds id 0 and returns. Models
    // without an allocator leave the same way.
    u32 id = mem->id, type = mem->type;
    mem->id = 0;
    mem->type = 0;
    if (!id)
        return;
    mutex_lock(&mem_id_lock);
    // A page pool's entry stays in the table after this call, so frames still in flight can find
    // their pool until mem_allocator_disconnect removes it.
    xdp_mem_allocator *xa = mem_lookup(id);
    void *allocator = xa ? xa->allocator : nullptr;
    // Only a page pool says when it is done; any other allocator's
    // registration ends here, or its id would never come back.
    if (xa && type != MEM_TYPE_PAGE_POOL)
        mem_xa_remove(xa);
    // Must be released before page_pool_destroy, since mem_allocator_disconnect takes the same
    // mutex and would deadlock.
    mutex_unlock(&mem_id_lock);
    // The registration's own user reference keeps the pool until this
    // destroy, which may free it and call back into the registry.
    if (allocator && type == MEM_TYPE_PAGE_POOL)
        page_pool_destroy(static_cast<page_pool *>(allocator));
}

void xdp_rxq_info_unreg_mem_model(xdp_rxq_info *xdp_rxq)
{
    if (xdp_rxq->reg_state != REG_STATE_REGISTERED) {
        WARN(true, "Missing register, driver bug");
        return;
    }
    xdp_unreg_mem_model(&xdp_rxq->mem);
}

void xdp_rxq_info_unreg(xdp_rxq_info *xdp_rxq)
{
    if (xdp_rxq->reg_state == REG_STATE_UNUSED)
        return;
    WARN(xdp_rxq->reg_state != REG_STATE_REGISTERED, "Driver BUG");
    // Has to run before the state changes, because it refuses a queue that is not marked
    // registered.
    xdp_rxq_info_unreg_mem_model(xdp_rxq);
    xdp_rxq->reg_state = REG_STATE_UNREGISTERED;
    xdp_rxq->dev = nullptr;
}

int xdp_rxq_info_reg(xdp_rxq_info *xdp_rxq, net_device *dev, u32 queue_index)
{
    if (xdp_rxq->reg_state == REG_STATE_UNUSED) {
        WARN(true, "Driver promised not to register this");
        return -EINVAL;
    }
    if (xdp_rxq->reg_state == REG_STATE_REGISTERED) {
        WARN(true, "Missing unregister, handled but fix driver");
        // The old model has to be dropped before the memset below erases its id, or its table
        // entry could no longer be released.
        xdp_rxq_info_unreg(xdp_rxq);
    }
    if (!dev) {
        WARN(true, "Missing net_device from driver");
        return -ENODEV;
    }
    memset(xdp_rxq, 0, sizeof(*xdp_rxq));
    xdp_rxq->dev = dev;
    xdp_rxq->queue_index = queue_index;
    xdp_rxq->reg_state = REG_STATE_REGISTERED;
    return 0;
}

// After this, xdp_rxq_info_reg refuses the queue and xdp_rxq_info_unreg does nothing.
void xdp_rxq_info_unused(xdp_rxq_info *xdp_rxq) { xdp_rxq->reg_state = REG_STATE_UNUSED; }

bool xdp_rxq_info_is_reg(const xdp_rxq_info *xdp_rxq) { return xdp_rxq->reg_state == REG_STATE_REGISTERED; }

// ---- returning memory ----

static void __xdp_return(void *data, const xdp_memory_ref *mem, bool napi_direct)
{
    switch (mem->type) {
    case MEM_TYPE_PAGE_POOL: {
        // The read section spans the lookup and the return, so the entry cannot be freed in
        // between.
        rcu_read_lock();
        xdp_mem_allocator *xa = mem_lookup(mem->id);
        page *pg = virt_to_head_page(data);
        // The flag overrides the caller's claim to run in the pool's own NAPI context and forces
        // the ordinary return path.
        if (napi_direct && (bpf_redirect_state.kern_flags & BPF_RI_F_RF_NO_DIRECT))
            napi_direct = false;
        // A frame naming no live pool is a driver bug; its page still goes
        // back rather than leaking.
        if (WARN_ON_ONCE(!xa))
            put_page(pg);
        else
            page_pool_put_full_page(static_cast<page_pool *>(xa->allocator), pg, napi_direct);
        rcu_read_unlock();
        break;
    }
    case MEM_TYPE_PAGE_SHARED:
        page_frag_free(data);
        break;
    case MEM_TYPE_PAGE_ORDER0:
        put_page(virt_to_page(data));
        break;
    case MEM_TYPE_XSK_BUFF_POOL:
        break;
    default:
        WARN(true, "Incorrect XDP memory type (%d) usage", (int)mem->type);
        break;
    }
}

void xdp_return_frame(xdp_frame *xdpf) { __xdp_return(xdpf->data, &xdpf->mem, false); }
// Only for callers in the NAPI context of the receiving queue; elsewhere use xdp_return_frame.
void xdp_return_frame_rx_napi(xdp_frame *xdpf) { __xdp_return(xdpf->data, &xdpf->mem, true); }
// Takes the memory reference from the queue rather than from a frame, so xdp->rxq must be set.
void xdp_return_buff(xdp_buffer *xdp) { __xdp_return(xdp->data, &xdp->rxq->mem, true); }

// For page-pool memory only, as the allocator is used as a page_pool without a look at the type.
// An id that is not in the table does nothing.
void __xdp_release_frame(void *data, xdp_memory_ref *mem)
{
    rcu_read_lock();
    xdp_mem_allocator *xa = mem_lookup(mem->id);
    if (xa)
        page_pool_release_page(static_cast<page_pool *>(xa->allocator), virt_to_head_page(data));
    rcu_read_unlock();
}

// Copies the packet into a page of its own, laid out as frame header, metadata, packet. With 8
// bytes of metadata and 100 of packet, 108 bytes are copied from data_meta, data points 8 bytes in
// and len is 100.
xdp_frame *xdp_convert_zc_to_xdp_frame(xdp_buffer *xdp)
{
    unsigned int metasize = xdp_data_meta_unsupported(xdp) ? 0 : (unsigned int)(xdp->data - xdp->data_meta);
    unsigned int totsize = (unsigned int)(xdp->data_end - xdp->data) + metasize;
    if (sizeof(xdp_frame) + totsize > PAGE_SIZE)
        return nullptr;
    page *pg = alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0);
    if (!pg)
        return nullptr;
    u8 *addr = static_cast<u8 *>(page_address(pg));
    auto *xdpf = reinterpret_cast<xdp_frame *>(addr);
    memset(xdpf, 0, sizeof(*xdpf));
    addr += sizeof(*xdpf);
    memcpy(addr, metasize ? xdp->data_meta : xdp->data, totsize);
    xdpf->data = addr + metasize;
    xdpf->len = (u16)(totsize - metasize);
    xdpf->headroom = 0;
    xdpf->metasize = metasize;
    xdpf->frame_sz = PAGE_SIZE;
    // The id stays 0 from the memset: an order-0 page goes back through put_page and needs no
    // lookup.
    xdpf->mem.type = MEM_TYPE_PAGE_ORDER0;
    return xdpf;
}

// Allocates nothing in the usual case: the frame header is written into the buffer's own headroom,
// so the frame lives exactly as long as the buffer.
xdp_frame *xdp_convert_buff_to_frame(xdp_buffer *xdp)
{
    if (xdp->rxq && xdp->rxq->mem.type == MEM_TYPE_XSK_BUFF_POOL)
        return xdp_convert_zc_to_xdp_frame(xdp);
    const long headroom = xdp->data - xdp->data_hard_start;
    const long metasize = xdp_data_meta_unsupported(xdp) ? 0 : xdp->data - xdp->data_meta;
    // Metadata sits directly before the packet, so the header must fit into what is left in front
    // of it.
    if (headroom - metasize < (long)sizeof(xdp_frame))
        return nullptr;
    // The packet buffer built from the frame later needs its tail.
    if (xdp->data_end > xdp->data_hard_start + xdp->frame_sz - XDP_SHINFO_ROOM) {
        xdp_warn("Driver BUG: missing reserved tailroom", __func__, __LINE__);
        return nullptr;
    }
    auto *xdpf = reinterpret_cast<xdp_frame *>(xdp->data_hard_start);
    xdpf->data = xdp->data;
    xdpf->len = (u16)(xdp->data_end - xdp->data);
    xdpf->headroom = (u16)(headroom - sizeof(xdp_frame));
    xdpf->metasize = (u32)metasize;
    xdpf->frame_sz = xdp->frame_sz;
    // Copied by value so that the frame can be returned after the xdp_buffer is gone.
    xdpf->mem = xdp->rxq ? xdp->rxq->mem : xdp_memory_ref{};
    xdpf->dev_rx = nullptr;
    return xdpf;
}

// A null program in the request leaves none attached, and the old one's reference is still
// dropped.
void xdp_attachment_setup(xdp_attachment_info *info, netdev_bpf *bpf)
{
    // The request's program reference passes to the driver.
    if (info->prog)
        bpf_prog_put(info->prog);
    info->prog = bpf->prog;
    info->flags = bpf->flags;
}

// func and line come from the caller, so the message names the place of the problem and not this
// function.
void xdp_warn(const char *msg, const char *func, const int line)
{
    WARN(true, "XDP_WARN: %s(line:%d): %s\n", func, line, msg);
}
