// Reuse-port groups: every change under one lock with bottom halves off,
// readers without a lock (a member is stored before the count grows), and
// records freed a grace period after they are replaced or emptied.
#include <net/sock_reuseport.h>
#include <net/sock_filter.h>
#include <net/filter_classic.h>
#include <net/filter_bpf.h>
#include <net/filter_reuseport.h>
#include <morvu/bpf.h>
#include <morvu/idr.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>

namespace {

// Sockets that share a port point through sk_reuseport_cb at one common record, which lists them
// in socks[] and may carry a filter program. reuseport_alloc() makes the record for a first
// socket, reuseport_add_sock() joins further ones and grows it when full, and
// reuseport_detach_sock() takes them out. For a packet, reuseport_select_sock() asks the program
// and otherwise spreads by hash. Since growing swaps the record, a writer must load
// sk_reuseport_cb after taking the lock.
DEFINE_IDA(reuseport_ida);
spinlock_t reuseport_lock;

} // namespace

// Bottom halves go off first: one that ran on this CPU and wanted the held lock would spin
// forever. Nothing up to the unlock may sleep, hence the GFP_ATOMIC allocations.
void reuseport_group_lock()
{
    local_bh_disable();
    spin_lock(&reuseport_lock);
}

void reuseport_group_unlock()
{
    spin_unlock(&reuseport_lock);
    local_bh_enable();
}

namespace {

reuseport_group *group_alloc(unsigned int max_socks)
{
    auto *g = static_cast<reuseport_group *>(
        kzalloc(sizeof(reuseport_group) + sizeof(sock *) * max_socks, GFP_ATOMIC));
    if (g)
        g->max_socks = (u16)max_socks;
    return g;
}

// Ends a record for good, after its last member left or its sole socket joined another group. The
// id is returned only here, so no new group can carry it while a reader still sees this one.
void group_free_rcu(rcu_callback_node *head)
{
    reuseport_group *g = container_of(head, reuseport_group, rcu);
    reuseport_prog_release(g->prog);
    reuseport_prog_release(g->eprog);
    ida_free(&reuseport_ida, g->reuseport_id);
    kfree(g);
}

// A record replaced by a larger one: the program and the id live on there.
void group_replaced_rcu(rcu_callback_node *head) { kfree(container_of(head, reuseport_group, rcu)); }

// Doubles the capacity, so a full record of 8 is replaced by one of 16; returns null, with the old
// record untouched, past the maximum or without memory. The caller holds the group lock and must
// go on with the returned record.
reuseport_group *group_grow(reuseport_group *g)
{
    const unsigned int more = 2u * g->max_socks;
    if (more > REUSEPORT_MAX_CAPACITY)
        return nullptr;
    reuseport_group *n = group_alloc(more);
    if (!n)
        return nullptr;
    n->num_socks = g->num_socks;
    n->prog = g->prog;
    n->eprog = g->eprog;
    n->reuseport_id = g->reuseport_id;
    n->bind_inany = g->bind_inany;
    n->has_conns = g->has_conns;
    n->synq_overflow_ts = g->synq_overflow_ts;
    memcpy(n->socks, g->socks, sizeof(sock *) * g->num_socks);
    // The copy is complete before any member points to it. Readers that loaded the old record keep
    // using its list until the grace period ends.
    for (unsigned int i = 0; i < g->num_socks; i++)
        __atomic_store_n(&g->socks[i]->sk_reuseport_cb, n, __ATOMIC_RELEASE);
    call_rcu(&g->rcu, group_replaced_rcu);
    return n;
}

bool sk_unhashed(const sock *sk) { return hlist_unhashed(&sk->sk_node); }

} // namespace

int reuseport_alloc(sock *sk, bool bind_inany)
{
    reuseport_group_lock();
    int ret = 0;
    if (reuseport_group *g = sk->sk_reuseport_cb) {
        // Made meanwhile by the option path or the bind path.
        if (bind_inany)
            g->bind_inany = 1;
        goto out;
    }
    {
        reuseport_group *g = group_alloc(REUSEPORT_INIT_SOCKS);
        if (!g) {
            ret = -ENOMEM;
            goto out;
        }
        const int id = ida_alloc(&reuseport_ida, GFP_ATOMIC);
        if (id < 0) {
            kfree(g);
            ret = id;
            goto out;
        }
        g->reuseport_id = (u32)id;
        g->socks[0] = sk;
        g->num_socks = 1;
        g->bind_inany = bind_inany;
        __atomic_store_n(&sk->sk_reuseport_cb, g, __ATOMIC_RELEASE);
    }
out:
    reuseport_group_unlock();
    return ret;
}

// Puts sk into the group of sk2, giving sk2 a group first if needed. sk may bring a group of its
// own only as its sole member; that record, with its program and id, is then freed.
int reuseport_add_sock(sock *sk, sock *sk2, bool bind_inany)
{
    if (!sk2->sk_reuseport_cb) {
        int err = reuseport_alloc(sk2, bind_inany);
        if (err)
            return err;
    }
    reuseport_group_lock();
    reuseport_group *g = sk2->sk_reuseport_cb;
    reuseport_group *old = sk->sk_reuseport_cb;
    if (old && old->num_socks != 1) {
        reuseport_group_unlock();
        return -EBUSY;
    }
    if (g->num_socks == g->max_socks) {
        g = group_grow(g);
        if (!g) {
            reuseport_group_unlock();
            return -ENOMEM;
        }
    }
    g->socks[g->num_socks] = sk;
    // The member is in place before a reader can count it.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    g->num_socks++;
    __atomic_store_n(&sk->sk_reuseport_cb, g, __ATOMIC_RELEASE);
    reuseport_group_unlock();
    if (old)
        call_rcu(&old->rcu, group_free_rcu);
    return 0;
}

void reuseport_detach_sock(sock *sk)
{
    reuseport_group_lock();
    reuseport_group *g = sk->sk_reuseport_cb;
    // A socket leaving its group leaves a reuse-port array slot too.
    if (reinterpret_cast<unsigned long>(READ_ONCE(sk->sk_user_data)) & 2ul)
        reuseport_array_detach_sock(sk);
    if (g) {
        __atomic_store_n(&sk->sk_reuseport_cb, (reuseport_group *)nullptr, __ATOMIC_RELEASE);
        for (unsigned int i = 0; i < g->num_socks; i++) {
            if (g->socks[i] != sk)
                continue;
            // The last member fills the gap: when B leaves A, B, C, D the list is A, D, C with a
            // count of 3, so indexes are not stable. The vacated end slot keeps its pointer, and a
            // reader that still counts 4 finds D there.
            g->socks[i] = g->socks[g->num_socks - 1];
            g->num_socks--;
            if (!g->num_socks)
                call_rcu(&g->rcu, group_free_rcu);
            break;
        }
    }
    reuseport_group_unlock();
}

void reuseport_has_conns_set(sock *sk)
{
    // group_grow() copies this flag under the same lock; without it, a flag set on the old record
    // during the copy would be lost.
    reuseport_group_lock();
    if (reuseport_group *g = sk->sk_reuseport_cb)
        g->has_conns = 1;
    reuseport_group_unlock();
}

namespace {

// Installs one program in the socket's group; the one it replaces is
// released once no reader can still run it.
int attach_either(sock *sk, classic_filter_program *prog, bpf_prog *eprog)
{
    if (sk_unhashed(sk) && sk->sk_reuseport) {
        int err = reuseport_alloc(sk, false);
        if (err)
            return err;
    } else if (!sk->sk_reuseport_cb) {
        return -EINVAL;
    }
    reuseport_group_lock();
    reuseport_group *g = sk->sk_reuseport_cb;
    classic_filter_program *old = g->prog;
    bpf_prog *eold = g->eprog;
    // One of the two arguments is null, so installing one kind removes the other. Between the
    // stores a reader can find neither and then picks by hash.
    __atomic_store_n(&g->prog, prog, __ATOMIC_RELEASE);
    __atomic_store_n(&g->eprog, eprog, __ATOMIC_RELEASE);
    reuseport_group_unlock();
    if (old || eold) {
        // Waiting for readers can sleep, so it comes after the unlock.
        synchronize_rcu();
        reuseport_prog_release(old);
        reuseport_prog_release(eold);
    }
    return 0;
}

} // namespace

int reuseport_attach_prog(sock *sk, classic_filter_program *prog) { return attach_either(sk, prog, nullptr); }

int reuseport_attach_prog(sock *sk, bpf_prog *prog) { return attach_either(sk, nullptr, prog); }

int reuseport_detach_prog(sock *sk)
{
    if (!sk->sk_reuseport_cb)
        return sk->sk_reuseport ? -ENOENT : -EINVAL;
    reuseport_group_lock();
    reuseport_group *g = sk->sk_reuseport_cb;
    classic_filter_program *old = g->prog;
    bpf_prog *eold = g->eprog;
    g->prog = nullptr;
    g->eprog = nullptr;
    reuseport_group_unlock();
    if (!old && !eold)
        return -ENOENT;
    synchronize_rcu();
    reuseport_prog_release(old);
    reuseport_prog_release(eold);
    return 0;
}

namespace {

// The filter's answer as a member index, or the count when it gives none.
unsigned int run_filter(classic_filter_program *prog, const bpf_prog *eprog, skbuff *skb, int hdr_len,
                        unsigned int count)
{
    skbuff *nskb = nullptr;
    // Pulling the header moves the data pointer, which other holders of a shared buffer would see,
    // so the filter gets a clone.
    if (skb_shared(skb)) {
        nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            return count;
        skb = nskb;
    }
    unsigned int index = count;
    if (pskb_pull(skb, (unsigned int)hdr_len)) {
        index = eprog ? bpf_prog_run_save_cb(eprog, skb) : classic_filter_program_run(prog, skb);
        __skb_push(skb, (unsigned int)hdr_len);
    }
    if (nskb)
        kfree_skb(nskb);
    return index;
}

bool sk_connected(const sock *sk) { return sk->sk_state == 1; }

} // namespace

sock *reuseport_select_sock(sock *sk, u32 hash, skbuff *skb, int hdr_len)
{
    rcu_read_lock();
    sock *chosen = nullptr;
    reuseport_group *g = __atomic_load_n(&sk->sk_reuseport_cb, __ATOMIC_ACQUIRE);
    if (g) {
        // Read once, so the filter's index and the modulus below use the same count even if
        // members leave meanwhile.
        const unsigned int count = __atomic_load_n(&g->num_socks, __ATOMIC_ACQUIRE);
        if (count) {
            bpf_prog *eprog = __atomic_load_n(&g->eprog, __ATOMIC_ACQUIRE);
            classic_filter_program *prog = eprog ? nullptr : __atomic_load_n(&g->prog, __ATOMIC_ACQUIRE);
            // This program type picks the socket itself; other programs only return an index, and
            // one at or past the count, say 7 of 4, is no answer.
            if (eprog && skb && eprog->prog_type == BPF_PROG_TYPE_SK_REUSEPORT) {
                chosen = reuseport_run_prog(sk, eprog, skb, hash, hdr_len);
                // A refusal goes back to the lookup as it is.
                if (IS_ERR(chosen)) {
                    rcu_read_unlock();
                    return chosen;
                }
            } else if ((eprog || prog) && skb) {
                const unsigned int i = run_filter(prog, eprog, skb, hdr_len, count);
                if (i < count)
                    chosen = g->socks[i];
            }
            if (!chosen) {
                // Scales the 32-bit hash to the member range: hash 0xC0000000 with 4 members gives
                // 3, and the probing goes 3, 0, 1, 2. Connected sockets are passed over; if all
                // are connected the result stays null.
                const unsigned int start = (unsigned int)(((u64)hash * count) >> 32);
                for (unsigned int n = 0; n < count; n++) {
                    sock *s = g->socks[(start + n) % count];
                    if (!sk_connected(s)) {
                        chosen = s;
                        break;
                    }
                }
            }
        }
    }
    rcu_read_unlock();
    return chosen;
}
