// Socket memory accounting: the protocol-wide page count with its limits
// and pressure, forward allocation, buffer ownership for reading and
// writing, send-buffer allocation with its wait, and option memory.
#include <net/sock.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/wait.h>
#include <morvu/random_services.h>
#include <morvu/page_alloc.h>
#include <morvu/mm.h>
#include <morvu/jump_label.h>
#include <morvu/memcontrol.h>

// The net.core "optmem_max" setting.
int sysctl_optmem_max = 10240;

// Index 0 is the level at or below which pressure ends, 1 the level above which it starts, and 2
// the hard limit.
static long sk_prot_mem_limit(const sock *sk, int index) { return sk->sk_prot->sysctl_mem[index]; }

// Tries a getter, then a byte offset into the namespace, then the array; an offset of 0 counts as
// unset. With none of them the minimum is 0, so __sk_mem_raise_allocated guarantees such a
// protocol nothing.
static int sk_get_wmem0(const sock *sk, const proto *prot)
{
    if (prot->sysctl_wmem_get)
        return prot->sysctl_wmem_get(sock_net(sk));
    if (prot->sysctl_wmem_offset)
        return *reinterpret_cast<const int *>(reinterpret_cast<const char *>(sock_net(sk)) + prot->sysctl_wmem_offset);
    return prot->sysctl_wmem ? prot->sysctl_wmem[0] : 0;
}

static int sk_get_rmem0(const sock *sk, const proto *prot)
{
    if (prot->sysctl_rmem_get)
        return prot->sysctl_rmem_get(sock_net(sk));
    if (prot->sysctl_rmem_offset)
        return *reinterpret_cast<const int *>(reinterpret_cast<const char *>(sock_net(sk)) + prot->sysctl_rmem_offset);
    return prot->sysctl_rmem ? prot->sysctl_rmem[0] : 0;
}

static bool sk_under_memory_pressure(const sock *sk)
{
    if (!sk->sk_prot->memory_pressure)
        return false;
    if (memcg_sockets_enabled_key && sk->sk_memcg && memcg_under_socket_pressure(sk->sk_memcg))
        return true;
    return *sk->sk_prot->memory_pressure;
}

static void sk_enter_memory_pressure(sock *sk)
{
    if (sk->sk_prot->enter_memory_pressure)
        sk->sk_prot->enter_memory_pressure(sk);
}

static void sk_leave_memory_pressure(sock *sk)
{
    if (sk->sk_prot->leave_memory_pressure) {
        sk->sk_prot->leave_memory_pressure(sk);
    } else {
        unsigned long *pressure = sk->sk_prot->memory_pressure;
        if (pressure && *pressure)
            *pressure = 0;
    }
}

void sk_stream_moderate_sndbuf(sock *sk)
{
    // A size fixed by the user is left alone. Otherwise the buffer shrinks to half of what is
    // queued: 80000 with 100000 queued becomes 50000, provided that is above SOCK_MIN_SNDBUF.
    if (sk->sk_userlocks & SOCK_SNDBUF_LOCK)
        return;
    int val = sk->sk_sndbuf < (sk->sk_wmem_queued >> 1) ? sk->sk_sndbuf : sk->sk_wmem_queued >> 1;
    sk->sk_sndbuf = val > SOCK_MIN_SNDBUF ? val : SOCK_MIN_SNDBUF;
}

// Here size is in bytes and amt in pages. The pages are added first and judged afterwards, so
// socks charging at the same time see each other's amounts. 1 means the charge stands, 0 that it
// was undone.
int __sk_mem_raise_allocated(sock *sk, int size, int amt, int kind)
{
    proto *prot = sk->sk_prot;
    long allocated = atomic_add_return(amt, prot->memory_allocated);
    // The group's refusal is pressure: the protocol's rules below decide.
    const bool memcg_charged = !(memcg_sockets_enabled_key && sk->sk_memcg) ||
                               memcg_socket_mem_charge(sk->sk_memcg, (unsigned int)amt);
    if (!memcg_charged)
        goto suppress;

    // With limits of 100, 150 and 200 pages, a total of 90 ends pressure and succeeds, 120 leaves
    // the pressure state as it was, 160 starts pressure, and 210 goes straight to suppress.
    if (allocated <= sk_prot_mem_limit(sk, 0)) {
        sk_leave_memory_pressure(sk);
        return 1;
    }
    if (allocated > sk_prot_mem_limit(sk, 1))
        sk_enter_memory_pressure(sk);
    if (allocated <= sk_prot_mem_limit(sk, 2)) {
        // A sock still below its protocol's minimum buffer is served even under pressure, so that
        // large users cannot starve it.
        if (kind == SK_MEM_RECV) {
            if (atomic_read(&sk->sk_rmem_alloc) < sk_get_rmem0(sk, prot))
                return 1;
        } else {
            int wmem0 = sk_get_wmem0(sk, prot);
            if (sk->sk_type == SOCK_STREAM) {
                if (sk->sk_wmem_queued < wmem0)
                    return 1;
            } else if ((int)refcount_read(&sk->sk_wmem_alloc) < wmem0) {
                return 1;
            }
        }
        if (prot->memory_pressure) {
            if (!sk_under_memory_pressure(sk))
                return 1;
            // A sock under its fair share of the hard limit may still grow.
            u64 alloc = prot->sockets_allocated ? (u64)atomic_read(prot->sockets_allocated) : 0;
            // Assumes that every sock used as much as this one. With a hard limit of 1000 pages
            // and 10 socks, a need of 50 pages gives 500 and passes, while 100 gives 1000 and does
            // not.
            u64 need = (u64)sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) +
                                         sk->sk_forward_alloc);
            if ((u64)sk_prot_mem_limit(sk, 2) > alloc * need)
                return 1;
        }
    }
suppress:
    // A stream send still succeeds if queued bytes plus size reach the send buffer after
    // shrinking. With 60000 queued, an unlocked buffer of 80000 shrinks to 30000, if
    // SOCK_MIN_SNDBUF allows, and the charge stands. If the user locked it at 80000, a size of
    // 4000 reaches only 64000, so the charge is undone and 0 returned.
    if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
        sk_stream_moderate_sndbuf(sk);
        // The caller cannot block here; below its own buffer it must not fail.
        if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
            return 1;
    }
    atomic_sub(amt, prot->memory_allocated);
    if (memcg_sockets_enabled_key && sk->sk_memcg)
        memcg_socket_mem_uncharge(sk->sk_memcg, (unsigned int)amt);
    return 0;
}

int __sk_mem_schedule(sock *sk, int size, int kind)
{
    int amt = sk_mem_pages(size);
    // Raised before the charge is judged, because the fair-share test counts sk_forward_alloc; a
    // refusal takes it back.
    sk->sk_forward_alloc += amt << SK_MEM_QUANTUM_SHIFT;
    int ret = __sk_mem_raise_allocated(sk, size, amt, kind);
    if (!ret)
        sk->sk_forward_alloc -= amt << SK_MEM_QUANTUM_SHIFT;
    return ret;
}

void __sk_mem_reduce_allocated(sock *sk, int amount)
{
    atomic_sub(amount, sk->sk_prot->memory_allocated);
    if (memcg_sockets_enabled_key && sk->sk_memcg)
        memcg_socket_mem_uncharge(sk->sk_memcg, (unsigned int)amount);
    if (sk_under_memory_pressure(sk) && atomic_read(sk->sk_prot->memory_allocated) < sk_prot_mem_limit(sk, 0))
        sk_leave_memory_pressure(sk);
}

void __sk_mem_reclaim(sock *sk, int amount)
{
    // Only whole quanta are returned and the remainder stays in sk_forward_alloc: with a shift of
    // 12, an amount of 10000 gives back 8192.
    amount >>= SK_MEM_QUANTUM_SHIFT;
    sk->sk_forward_alloc -= amount << SK_MEM_QUANTUM_SHIFT;
    __sk_mem_reduce_allocated(sk, amount);
}

bool sk_rmem_schedule(sock *sk, skbuff *skb, int size)
{
    if (!sk_has_account(sk))
        return true;
    // Only the shortfall is scheduled: a size of 3000 with 1000 already in sk_forward_alloc asks
    // for 2000. A pfmemalloc buffer is accepted even if that is refused.
    int delta = size - sk->sk_forward_alloc;
    return delta <= 0 || __sk_mem_schedule(sk, delta, SK_MEM_RECV) || skb->pfmemalloc;
}

// ---------------------------------------------------------------------------
// Buffer ownership

void sock_rfree(skbuff *skb)
{
    sock *sk = skb->sk;
    unsigned int len = skb->charged_size;
    atomic_sub((int)len, &sk->sk_rmem_alloc);
    sk_mem_uncharge(sk, (int)len);
    // Credit below the threshold stays with the sock for later packets, which spares updates of
    // the protocol-wide counter.
    if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_RECLAIM_THRESHOLD)
        __sk_mem_reclaim(sk, SK_RECLAIM_CHUNK);
}

void skb_set_owner_r(skbuff *skb, sock *sk)
{
    // The previous owner's destructor finds its sock through skb->sk, so it must run before that
    // field is overwritten.
    if (skb->destructor)
        skb->destructor(skb);
    skb->sk = sk;
    skb->destructor = sock_rfree;
    atomic_add((int)skb->charged_size, &sk->sk_rmem_alloc);
    sk_mem_charge(sk, (int)skb->charged_size);
}

void sock_wfree(skbuff *skb)
{
    sock *sk = skb->sk;
    unsigned int len = skb->charged_size;
    // For a charge of 1000, 999 units go first, then the callback runs, then the last unit goes;
    // releasing all 1000 at once could free the sock under sk_write_space. With
    // SOCK_USE_WRITE_QUEUE set there is no callback, so the whole charge goes in one step.
    if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
        // One unit stays across the callback so the sock outlives it.
        if (WARN_ON(refcount_sub_and_test((int)len - 1, &sk->sk_wmem_alloc)))
            return;
        sk->sk_write_space(sk);
        len = 1;
    }
    if (refcount_sub_and_test((int)len, &sk->sk_wmem_alloc))
        sk_free_final(sk);
}

[[gnu::always_inline]] static inline void skb_set_owner_w_body(skbuff *skb, sock *sk)
{
    if (skb->destructor)
        skb->destructor(skb);
    skb->destructor = nullptr;
    skb->sk = sk;
    if (sk->sk_state == 6 || sk->sk_state == 12) {
        // Mini socks hold no write memory, only a reference.
        skb->destructor = sock_edemux;
        sock_hold(sk);
        return;
    }
    skb->destructor = sock_wfree;
    if (sk->sk_txhash) {
        skb->hash = sk->sk_txhash;
        skb->hash_l4 = 1;
    }
    // The count also keeps the sock alive: sock_wfree calls sk_free_final when it reaches zero.
    refcount_add((int)skb->charged_size, &sk->sk_wmem_alloc);
}

void skb_set_owner_w(skbuff *skb, sock *sk) { skb_set_owner_w_body(skb, sk); }

void skb_orphan_partial(skbuff *skb)
{
    if (skb->charged_size == 2)
        return;
    // Ends the write-memory charge early but keeps skb->sk usable. The reference must come first,
    // because the destructor may drop the last write unit. If none can be had, the buffer is
    // orphaned completely below.
    if (skb->destructor == sock_wfree && refcount_inc_not_zero(&skb->sk->sk_refcnt)) {
        sock *sk = skb->sk;
        skb->destructor(skb);
        skb->sk = sk;
        skb->destructor = sock_efree;
        return;
    }
    if (skb->destructor)
        skb->destructor(skb);
    skb->destructor = nullptr;
    skb->sk = nullptr;
}

skbuff *sock_wmalloc(sock *sk, unsigned long size, int force, gfp_t priority)
{
    // Only memory already charged is tested, so a buffer may overshoot the limit: with 900 of 1000
    // charged, 500 more is still granted.
    if (!force && refcount_read(&sk->sk_wmem_alloc) >= (unsigned int)sk->sk_sndbuf)
        return nullptr;
    skbuff *skb = alloc_skb((unsigned int)size, priority);
    if (skb)
        skb_set_owner_w(skb, sk);
    return skb;
}

static long sock_wait_for_wmem(sock *sk, long timeo)
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    if (sk->sk_wq)
        sk->sk_wq->flags &= ~(1ul << SOCKWQ_ASYNC_NOSPACE);
    for (;;) {
        if (!timeo || signal_pending(get_current()))
            break;
        if (sk->sk_socket)
            sk->sk_socket->flags |= 1ul << SOCK_NOSPACE;
        // Joining the wait queue before testing for room means that a wake-up arriving between the
        // test and schedule_timeout is not lost.
        if (sk->sk_wq)
            prepare_to_wait(&sk->sk_wq->wait, &wait, TASK_INTERRUPTIBLE);
        if (refcount_read(&sk->sk_wmem_alloc) < (unsigned int)sk->sk_sndbuf || (sk->sk_shutdown & 2) ||
            sk->sk_err)
            break;
        timeo = schedule_timeout(timeo);
    }
    if (sk->sk_wq)
        finish_wait(&sk->sk_wq->wait, &wait);
    return timeo;
}

// No send room: the wait for it, apart from the usual send that finds
// room at once. 0 once there is room, else the error to return.
static noinline int sock_send_room_wait(sock *sk, int noblock)
{
    long timeo = noblock ? 0 : sk->sk_sndtimeo;
    for (;;) {
        if (sk->sk_wq)
            sk->sk_wq->flags |= 1ul << SOCKWQ_ASYNC_NOSPACE;
        if (sk->sk_socket)
            sk->sk_socket->flags |= 1ul << SOCK_NOSPACE;
        // Reached at once for a non-blocking send, and again after a wait that used up its time
        // without finding room.
        if (!timeo)
            return -EAGAIN;
        if (signal_pending(get_current()))
            return timeo == MAX_SCHEDULE_TIMEOUT_SOCK ? -512 : -EINTR;
        timeo = sock_wait_for_wmem(sk, timeo);
        if (int err = sock_error(sk))
            return err;
        if (sk->sk_shutdown & 2)
            return -EPIPE;
        // One unit of the count is not buffer memory, so it is taken off before comparing with the
        // send buffer.
        if (refcount_read(&sk->sk_wmem_alloc) - 1 < (unsigned int)sk->sk_sndbuf)
            return 0;
    }
}

skbuff *sock_alloc_send_pskb(sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                             int *errcode, int max_page_order)
{
    int err = sock_error(sk);
    if (unlikely(err))
        goto failure;
    err = -EPIPE;
    if (unlikely(sk->sk_shutdown & 2))
        goto failure;
    if (unlikely(refcount_read(&sk->sk_wmem_alloc) - 1 >= (unsigned int)sk->sk_sndbuf)) {
        err = sock_send_room_wait(sk, noblock);
        if (err)
            goto failure;
    }
    {
        skbuff *skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->sk_allocation);
        if (skb)
            skb_set_owner_w_body(skb, sk);
        return skb;
    }
failure:
    *errcode = err;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Option memory

void *sock_kmalloc(sock *sk, int size, gfp_t priority)
{
    int optmem_max = sysctl_optmem_max;
    // Compared as unsigned, a negative size becomes huge and is refused as well.
    if ((unsigned int)size > (unsigned int)optmem_max || atomic_read(&sk->sk_omem_alloc) + size >= optmem_max)
        return nullptr;
    // Charged first so a sleeping allocation cannot be raced past the limit.
    atomic_add(size, &sk->sk_omem_alloc);
    void *mem = __kmalloc((size_t)size, priority);
    if (!mem)
        atomic_sub(size, &sk->sk_omem_alloc);
    return mem;
}

// No size is stored with the memory, so the caller must pass the one given to sock_kmalloc or
// sk_omem_alloc drifts.
void sock_kfree_s(sock *sk, void *mem, int size)
{
    if (WARN_ON_ONCE(!mem))
        return;
    kfree(mem);
    atomic_sub(size, &sk->sk_omem_alloc);
}

void sock_kzfree_s(sock *sk, void *mem, int size)
{
    if (WARN_ON_ONCE(!mem))
        return;
    kfree_sensitive(mem);
    atomic_sub(size, &sk->sk_omem_alloc);
}

static void sock_option_skb_free(skbuff *skb) { atomic_sub((int)skb->charged_size, &skb->sk->sk_omem_alloc); }

skbuff *sock_option_skb_alloc(sock *sk, unsigned long size, gfp_t priority)
{
    // With a limit of 10240 and nothing charged, a size of 9792 just passes and 9793 is refused.
    // The amount charged later is the buffer's own charged_size, which is known only after
    // allocation and is what the destructor subtracts.
    if ((unsigned long)atomic_read(&sk->sk_omem_alloc) + size + 448 > (unsigned long)sysctl_optmem_max)
        return nullptr;
    skbuff *skb = alloc_skb((unsigned int)size, priority);
    if (!skb)
        return nullptr;
    atomic_add((int)skb->charged_size, &sk->sk_omem_alloc);
    skb->sk = sk;
    skb->destructor = sock_option_skb_free;
    return skb;
}

// ---------------------------------------------------------------------------
// Page fragments

// Order 3: one 32 KiB page serves many small copies.
static constexpr unsigned int skb_frag_page_order = 3;

// sz must not exceed PAGE_SIZE: neither a rewound page nor a fresh one is measured against it. On
// failure frag_page is null, so a later call starts afresh.
bool skb_page_frag_refill(unsigned int sz, page_frag *pfrag, gfp_t gfp)
{
    if (pfrag->frag_page) {
        // A count of 1 means that pfrag holds the only reference, so no earlier fragment is in use
        // and the page can be filled from the start.
        if (page_ref_count(pfrag->frag_page) == 1) {
            pfrag->offset = 0;
            return true;
        }
        if (pfrag->offset + sz <= pfrag->size)
            return true;
        put_page(pfrag->frag_page);
    }
    pfrag->offset = 0;
    if (!static_key_enabled(&net_high_order_alloc_disable_key)) {
        // The large page is optional, so this attempt avoids direct reclaim, retries and warnings;
        // if it fails, a single page is tried with the caller's own flags.
        pfrag->frag_page = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY,
                                       skb_frag_page_order);
        if (pfrag->frag_page) {
            pfrag->size = PAGE_SIZE << skb_frag_page_order;
            return true;
        }
    }
    pfrag->frag_page = alloc_page(gfp);
    if (pfrag->frag_page) {
        pfrag->size = PAGE_SIZE;
        return true;
    }
    return false;
}

bool sk_page_frag_refill(sock *sk, page_frag *pfrag)
{
    // Success promises only 32 bytes, so callers must limit each copy to the room left between
    // offset and size.
    if (skb_page_frag_refill(32, pfrag, sk->sk_allocation))
        return true;
    sk_enter_memory_pressure(sk);
    sk_stream_moderate_sndbuf(sk);
    return false;
}
