// Zero-copy sends: the completion record carried by buffers whose
// fragments are user pages, its locked-memory charge, the notification
// queued on the socket's error queue, and the replacement of user pages by
// kernel copies wherever a layer must own the data.
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <net/sock.h>
#include "skb_internal.h"

// Tracks user pages from a send until no buffer refers to them. A completion record lives in a
// buffer of its own, made or extended per send with a charge for the pages and a range of ids.
// Packets attach to it through zerocopy_arg and share it by reference count; ending a packet's use
// drops one reference. The last drop runs the callback, which returns the charge and turns the
// record's buffer into the notification on the socket's error queue. Copying the pages instead
// ends the use as unsuccessful, which the notification reports. The constant is the index of the
// resource limit that bounds the charge.
static constexpr int rlimit_memlock = 8;

// A set low bit means that the argument is no pointer to a record, so it must be neither
// dereferenced nor counted.
static bool zerocopy_nouarg(const skbuff *skb)
{
    return reinterpret_cast<unsigned long>(skb_sinfo(skb)->zerocopy_arg) & 1;
}

// Charges nothing for an empty range or a caller with CAP_IPC_LOCK, and then leaves user as it
// was, so a fresh record has nothing to give back.
int mm_account_pinned_pages(decltype(zerocopy_info::pinned) *mmp, size_t size)
{
    if (!size || capable(CAP_IPC_LOCK))
        return 0;
    // An unaligned range can touch a page more at each end: with 4096-byte pages, 2 bytes across a
    // boundary need two pages, and 5000 bytes are charged as 1 + 2 = 3.
    unsigned long num_pg = (size >> PAGE_SHIFT) + 2; // worst case
    unsigned long max_pg = task_rlimit(get_current(), rlimit_memlock) >> PAGE_SHIFT;
    // An extension stays with the user first charged, so the whole sum goes back to one account.
    uid_accounting *user = mmp->user ? mmp->user : current_cred()->user;
    int old_pg = atomic_read(&user->locked_vm);
    // A failed exchange reloads old_pg, so the limit is tested again on the current value.
    do {
        if ((unsigned long)old_pg + num_pg > max_pg)
            return -ENOBUFS;
    } while (!__atomic_compare_exchange_n(&user->locked_vm.counter, &old_pg, old_pg + (int)num_pg, true,
                                          __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    if (!mmp->user) {
        mmp->user = uid_struct_get(user);
        mmp->num_pg = (u32)num_pg;
    } else {
        mmp->num_pg += (u32)num_pg;
    }
    return 0;
}

// Call once per record: the fields are not reset, so a second call would subtract the pages again.
void mm_unaccount_pinned_pages(decltype(zerocopy_info::pinned) *mmp)
{
    if (mmp->user) {
        atomic_sub((int)mmp->num_pg, &mmp->user->locked_vm);
        uid_struct_put(mmp->user);
    }
}

zerocopy_info *sock_zerocopy_alloc(sock *sk, size_t size)
{
    WARN_ON_ONCE(in_interrupt());
    skbuff *skb = sock_option_skb_alloc(sk, 0, GFP_KERNEL);
    if (!skb)
        return nullptr;
    zerocopy_info *uarg = skb_zerocopy_record(skb);
    // Cleared before the charge, which reads user to tell a first charge from an extension.
    uarg->pinned.user = nullptr;
    uarg->pinned.num_pg = 0;
    if (mm_account_pinned_pages(&uarg->pinned, size)) {
        kfree_skb(skb);
        return nullptr;
    }
    uarg->callback = sock_zerocopy_callback;
    // The key advances only after the charge has succeeded, so a failed send uses up no id. With
    // the key at 7 this record gets id 7 and the next one 8.
    uarg->id = (u32)atomic_inc_return(&sk->sk_zckey) - 1;
    uarg->count = 1;
    uarg->byte_count = (u32)size;
    uarg->zerocopy_ok = 1;
    refcount_set(&uarg->refs, 1);
    // Keeps the socket for the callback, which uses it and then drops this hold.
    sock_hold(sk);
    return uarg;
}

// Lets one record cover consecutive sends, so that they end in one notification. Null means that
// the send cannot go on with zero-copy.
zerocopy_info *sock_zerocopy_realloc(sock *sk, size_t size, zerocopy_info *uarg)
{
    if (uarg) {
        // Extending relies on the ownership lock for count and the key.
        if (!sock_owned_by_user(sk)) {
            WARN_ON_ONCE(1);
            return nullptr;
        }
        u32 bytelen = uarg->byte_count + (u32)size;
        // The callback takes count as 16 bits, hence the ceiling. At either limit a stream starts
        // a new record, while a datagram fails because its buffer stays with one record.
        if (uarg->count == 0xFFFE || bytelen > (1u << 19)) {
            if (sk->sk_type == SOCK_STREAM)
                return sock_zerocopy_alloc(sk, size);
            return nullptr;
        }
        u32 next = (u32)atomic_read(&sk->sk_zckey);
        // Ids must stay contiguous: id 5 with count 2 covers 5 and 6, so the next key has to be 7.
        // Otherwise another send came between and a new record is made.
        if (uarg->id + uarg->count == next) {
            if (mm_account_pinned_pages(&uarg->pinned, size))
                return nullptr;
            uarg->count++;
            uarg->byte_count = bytelen;
            atomic_set(&sk->sk_zckey, (int)++next);
            // A datagram keeps building the same buffer: no extra holder.
            if (sk->sk_type == SOCK_STREAM)
                refcount_inc(&uarg->refs);
            return uarg;
        }
    }
    return sock_zerocopy_alloc(sk, size);
}

// Extends the last queued notification when the range continues it.
static bool zerocopy_notify_extend(skbuff *skb, u32 lo, u16 len)
{
    skb_err_record *serr = skb_err(skb);
    u32 old_lo = serr->ee.ee_info, old_hi = serr->ee.ee_data;
    // Both ends are inclusive: 3 to 5 followed by lo 6 and len 2 becomes 3 to 7. The 64-bit sum
    // also turns away a range whose ids have wrapped, as the difference then comes out huge.
    u64 sum_len = (u64)old_hi - old_lo + 1 + len;
    if (sum_len >= (1ull << 32) || lo != old_hi + 1)
        return false;
    serr->ee.ee_data += len;
    return true;
}

// Runs when the last reference is gone and uses up the record: its buffer is either queued or
// freed here.
void sock_zerocopy_callback(zerocopy_info *uarg, bool success)
{
    skbuff *skb = skb_of_zerocopy(uarg);
    sock *sk = skb->sk;
    mm_unaccount_pinned_pages(&uarg->pinned);
    // Its only send was aborted, or nobody is left to tell.
    if (uarg->count && !sock_flag(sk, SOCK_DEAD)) {
        // Read into locals before the error record is built in the same buffer.
        u16 len = uarg->count;
        u32 lo = uarg->id, hi = uarg->id + len - 1;
        bool copied = !(uarg->zerocopy_ok && success);
        skb_err_record *serr = skb_err(skb);
        memset(serr, 0, sizeof(*serr));
        serr->ee.ee_errno = 0;
        serr->ee.ee_origin = SO_EE_ORIGIN_ZEROCOPY;
        serr->ee.ee_data = hi;
        serr->ee.ee_info = lo;
        if (copied)
            serr->ee.ee_code |= SO_EE_CODE_ZEROCOPY_COPIED;
        {
            irq_save_guard irq;
            skbuff *tail = skb_peek_tail(&sk->sk_error_queue);
            // If the tail absorbs the range, skb stays set and is freed below; once queued it
            // belongs to the queue, and the null makes that free do nothing.
            if (!tail || skb_err(tail)->ee.ee_origin != SO_EE_ORIGIN_ZEROCOPY ||
                !zerocopy_notify_extend(tail, lo, len)) {
                __skb_queue_tail(&sk->sk_error_queue, skb);
                skb = nullptr;
            }
        }
        sk->sk_error_report(sk);
    }
    kfree_skb(skb);
    sock_put(sk);
}

void sock_zerocopy_put(zerocopy_info *uarg)
{
    if (uarg && refcount_dec_and_test(&uarg->refs)) {
        if (uarg->callback)
            uarg->callback(uarg, uarg->zerocopy_ok);
        else
            kfree_skb(skb_of_zerocopy(uarg));
    }
}

// Takes back the latest send: its id returns to the key and count drops by one. At zero the
// callback queues no notification. have_uref says whether the caller also holds a reference to
// drop.
void sock_zerocopy_put_abort(zerocopy_info *uarg, bool have_uref)
{
    if (!uarg)
        return;
    sock *sk = skb_of_zerocopy(uarg)->sk;
    atomic_dec(&sk->sk_zckey);
    uarg->count--;
    if (have_uref)
        sock_zerocopy_put(uarg);
}

void skb_zerocopy_end(skbuff *skb, bool success)
{
    zerocopy_info *uarg = skb_zcopy_arg(skb);
    if (!uarg)
        return;
    if (!zerocopy_nouarg(skb)) {
        if (uarg->callback == sock_zerocopy_callback) {
            // Sticky: one packet that had to be copied marks the whole record as copied.
            uarg->zerocopy_ok = uarg->zerocopy_ok && success;
            sock_zerocopy_put(uarg);
        } else {
            // Records with another callback are not counted here; the callback is told directly.
            uarg->callback(uarg, success);
        }
    }
    // Marks the buffer as no longer zero-copy, which skb_zerocopy_share relies on after copying a
    // target's pages.
    skb_sinfo(skb)->txflags &= (u8)~SKBTX_ZEROCOPY_FRAG;
}

void skb_tx_error(skbuff *skb) { skb_zerocopy_end(skb, true); }

int skb_own_frags(skbuff *skb, gfp_t gfp)
{
    if (likely(!skb_zcopy(skb)))
        return 0;
    // Pages of a socket send may stay shared, since their record counts its holders; others are
    // copied.
    if (!zerocopy_nouarg(skb) && skb_zcopy_arg(skb)->callback == sock_zerocopy_callback)
        return 0;
    return skb_copy_ubufs(skb, gfp);
}

int skb_zerocopy_share(skbuff *nskb, skbuff *orig, gfp_t gfp)
{
    if (!skb_zcopy(orig))
        return 0;
    void *arg = skb_sinfo(orig)->zerocopy_arg;
    if (skb_zcopy(nskb)) {
        // Callers without allocation flags never pass such a target.
        if (!gfp) {
            WARN_ON_ONCE(1);
            return -ENOMEM;
        }
        if (skb_sinfo(nskb)->zerocopy_arg == arg)
            return 0;
        // A buffer can carry one record only, so the target's own user pages are copied first,
        // which ends its old record and clears the flag tested next.
        if (skb_copy_ubufs(nskb, GFP_ATOMIC))
            return -EIO;
    }
    if (!skb_zcopy(nskb)) {
        if (!(reinterpret_cast<unsigned long>(arg) & 1))
            refcount_inc(&static_cast<zerocopy_info *>(arg)->refs);
        skb_sinfo(nskb)->zerocopy_arg = arg;
        skb_sinfo(nskb)->txflags |= SKBTX_ZEROCOPY_FRAG;
    }
    return 0;
}

int skb_copy_ubufs(skbuff *skb, gfp_t gfp)
{
    // The page replacement itself makes the data private.
    if (skb_shared(skb) || (skb_data_shared(skb) && skb_expand_head_area(skb, 0, 0, gfp, false)))
        return -EINVAL;
    // Read only now, as making the data private can replace the area.
    skb_shinfo *sh = skb_sinfo(skb);
    int num_frags = sh->nr_frags;
    if (num_frags) {
        unsigned int total = skb_pagelen(skb);
        int new_frags = (int)((total + PAGE_SIZE - 1) >> PAGE_SHIFT);
        // Fragments larger than a page cannot be held one page each.
        if (new_frags > MAX_SKB_FRAGS)
            return -ENOMEM;
        struct page *pages[MAX_SKB_FRAGS];
        // All pages are obtained before a fragment is touched, so a failure leaves the fragments
        // as they were.
        for (int i = 0; i < new_frags; i++) {
            pages[i] = alloc_page(gfp);
            if (!pages[i]) {
                while (i--)
                    put_page(pages[i]);
                return -ENOMEM;
            }
        }
        int pi = 0;
        u32 d_off = 0;
        for (int i = 0; i < num_frags; i++) {
            const skb_frag *f = &sh->frags[i];
            const u8 *src = static_cast<const u8 *>(skb_frag_address(f));
            for (u32 done = 0; done < f->size;) {
                // The page changes only when more bytes follow, so an exactly full last page
                // leaves d_off at PAGE_SIZE, the size it is given below. A total of 5000 with
                // 4096-byte pages gives 4096 and 904.
                if (d_off == PAGE_SIZE) {
                    d_off = 0;
                    pi++;
                }
                u32 copy = min<u32>((u32)PAGE_SIZE - d_off, f->size - done);
                memcpy(static_cast<u8 *>(page_address(pages[pi])) + d_off, src + done, copy);
                done += copy;
                d_off += copy;
            }
        }
        for (int i = 0; i < num_frags; i++)
            skb_frag_unref(&sh->frags[i]);
        for (int i = 0; i < new_frags; i++) {
            skb_fill_frag(skb, i, pages[i], 0, i < new_frags - 1 ? (u32)PAGE_SIZE : d_off);
            if (skb_page_from_reserves(pages[i]))
                skb->pfmemalloc = 1;
        }
        sh->nr_frags = (u8)new_frags;
    }
    skb_zerocopy_end(skb, false);
    return 0;
}

// Tells how many bytes skb_zerocopy has to copy. Zero means that the head can go by page
// reference: it is a page fragment of at least 32 bytes and a slot is free. A fragment list forces
// a full copy, since skb_zerocopy walks page fragments only.
unsigned int skb_zerocopy_headlen(const skbuff *from)
{
    unsigned int hlen = 0;
    if (!from->head_is_frag || skb_headlen(from) < 32 || skb_sinfo(from)->nr_frags >= MAX_SKB_FRAGS) {
        hlen = skb_headlen(from);
        if (!hlen)
            hlen = from->len;
    }
    if (skb_has_frag_list(from))
        hlen = from->len;
    return hlen;
}

// Fills to with len bytes of from: the first hlen copied, the rest by page reference. hlen is
// expected from skb_zerocopy_headlen, because after a copied head the walk starts at the first
// fragment.
int skb_zerocopy(skbuff *to, skbuff *from, int len, int hlen)
{
    int j = 0, plen = 0, ret;
    BUG_ON(!from->head_is_frag && !hlen);
    // Small payloads are copied.
    if (len <= (int)skb_tailroom(to))
        return skb_copy_bits(from, 0, skb_put(to, (unsigned int)len), len);
    if (hlen) {
        ret = skb_copy_bits(from, 0, skb_put(to, (unsigned int)hlen), hlen);
        if (unlikely(ret))
            return ret;
        len -= hlen;
    } else {
        plen = min<int>((int)skb_headlen(from), len);
        if (plen) {
            struct page *p = virt_to_head_page(from->head);
            u32 offset = (u32)(from->data - static_cast<u8 *>(page_address(p)));
            skb_fill_frag(to, 0, p, offset, (u32)plen);
            get_page(p);
            j = 1;
            len -= plen;
        }
    }
    // Adds what skb_put has not counted. With len 1000 and a head of 200, a referenced head gives
    // 800 + 200, a copied one 800 + 0.
    to->charged_size += (u32)(len + plen);
    to->len += (u32)(len + plen);
    to->paged_len += (u32)(len + plen);
    if (unlikely(skb_own_frags(from, GFP_ATOMIC))) {
        skb_tx_error(from);
        return -ENOMEM;
    }
    (void)skb_zerocopy_share(to, from, GFP_ATOMIC);
    skb_shinfo *fsh = skb_sinfo(from), *tsh = skb_sinfo(to);
    for (int i = 0; i < fsh->nr_frags && len; i++) {
        tsh->frags[j] = fsh->frags[i];
        int size = min<int>((int)tsh->frags[j].size, len);
        tsh->frags[j].size = (u32)size;
        len -= size;
        skb_frag_ref(&tsh->frags[j]);
        j++;
    }
    tsh->nr_frags = (u8)j;
    return 0;
}

int skb_zerocopy_iter_dgram(skbuff *skb, msghdr *msg, int len)
{
    return __zerocopy_sg_from_iter(skb->sk, skb, &msg->msg_iter, (size_t)len);
}

// Returns the bytes appended, which can be fewer than len; if 2000 of 3000 fit, the result is
// 2000.
int skb_zerocopy_iter_stream(sock *sk, skbuff *skb, msghdr *msg, int len, zerocopy_info *uarg)
{
    zerocopy_info *orig = skb_zcopy_arg(skb);
    if (orig && orig != uarg)
        return -EEXIST;
    iov_iter saved = msg->msg_iter;
    unsigned int orig_len = skb->len;
    int err = __zerocopy_sg_from_iter(sk, skb, &msg->msg_iter, (size_t)len);
    // Running out of fragments after some progress is a partial success. A fault, or no progress,
    // restores the iterator and the old length.
    if (err == -EFAULT || (err == -EMSGSIZE && skb->len == orig_len)) {
        // The charge the trim gives back is the stream sock's.
        sock *save_sk = skb->sk;
        msg->msg_iter = saved;
        skb->sk = sk;
        // Shrinking a private buffer to its old length cannot fail.
        WARN_ON(___pskb_trim(skb, orig_len));
        skb->sk = save_sk;
        return err;
    }
    // One reference per buffer: later appends under the same record take no more.
    if (!orig) {
        refcount_inc(&uarg->refs);
        skb_sinfo(skb)->zerocopy_arg = uarg;
        skb_sinfo(skb)->txflags |= SKBTX_ZEROCOPY_FRAG;
    }
    return (int)(skb->len - orig_len);
}
