// Local storage: each value belongs to one owner and one map. Readers hold
// only RCU; the owner's list and cache change under the owner record's
// lock, a bucket's list under the bucket lock, both with bottom halves off
// because programs update from softirqs too.
#include <morvu/bpf_local_storage.h>
#include <morvu/bpf_maps.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/rcupdate_wait.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/btf.h>

namespace {

constexpr u32 BUCKET_LOG = 1;

// Unlinks without cutting the walk of a reader standing on the node.
void hlist_del_init_rcu(hlist_node *n)
{
    // next is left in place so that a reader can walk on from the removed node. A null pprev marks
    // the node as unlinked, which makes a second removal do nothing and is what the elem_linked
    // tests look at.
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        n->pprev = nullptr;
    }
}

void lock_bh(spinlock_t *l)
{
    // Bottom halves go off before the lock is taken and come back after it is released; a softirq
    // in between could spin on a lock its own processor holds.
    local_bh_disable();
    spin_lock(l);
}

void unlock_bh(spinlock_t *l)
{
    spin_unlock(l);
    local_bh_enable();
}

local_storage_map_bucket *select_bucket(bpf_local_storage_map *smap, const local_storage_elem *e)
{
    // The element's address is the hash input, so linking and unlinking pick the same bucket. The
    // top bucket_log bits are used: with a log of 1, a hash of 0xC0000000 shifted by 31 gives
    // bucket 1. A log of 0 would shift by 32, which is undefined.
    const u32 h = (u32)reinterpret_cast<unsigned long>(e) * 0x61C88647u;
    return &smap->buckets[h >> (32 - smap->bucket_log)];
}

int owner_charge(bpf_local_storage_map *smap, void *owner, u32 size)
{
    const bpf_map_operations *ops = smap->map.ops;
    // A map type without a charge hook is not limited.
    return ops->map_storage_charge ? ops->map_storage_charge(smap, owner, size) : 0;
}

void owner_uncharge(bpf_local_storage_map *smap, void *owner, u32 size)
{
    const bpf_map_operations *ops = smap->map.ops;
    if (ops->map_storage_uncharge)
        ops->map_storage_uncharge(smap, owner, size);
}

local_storage_owner **owner_storage(bpf_local_storage_map *smap, void *owner)
{
    return reinterpret_cast<local_storage_owner **>(smap->map.ops->map_owner_storage(owner));
}

void elem_free_rcu(rcu_callback_node *head) { kfree(container_of(head, local_storage_elem, rcu)); }
void owner_free_rcu(rcu_callback_node *head) { kfree(container_of(head, local_storage_owner, rcu)); }

bool elem_linked_to_owner(const local_storage_elem *e) { return !hlist_unhashed(&e->snode); }
bool elem_linked_to_map(const local_storage_elem *e) { return !hlist_unhashed(&e->map_node); }

void copy_value(bpf_local_storage_map *smap, void *dst, const void *src, bool locked)
{
    if (locked)
        bpf_map_value_copy_locked(&smap->map, dst, src, false);
    else
        bpf_map_value_copy(&smap->map, dst, src);
}

} // namespace

int local_storage_map_check_attr(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    // BPF_F_NO_PREALLOC is required and BPF_F_CLONE may be added; other flags fail. max_entries
    // must be 0, since the number of owners sets the size.
    if ((bpf_attr_u32(attr, map_flags) & ~BPF_F_CLONE) != BPF_F_NO_PREALLOC || bpf_attr_u32(attr, max_entries) ||
        bpf_attr_u32(attr, key_size) != 4 || !bpf_attr_u32(attr, value_size) ||
        !bpf_attr_u32(attr, btf_key_type_id) || !bpf_attr_u32(attr, btf_value_type_id))
        return -EINVAL;
    if (!bpf_capable())
        return -EPERM;
    if (bpf_attr_u32(attr, value_size) > LOCAL_STORAGE_MAX_VALUE_SIZE)
        return -E2BIG;
    return 0;
}

// Picks the least used slot, the lowest index on a tie: counts 1, 0, 2 give slot 1. Maps may share
// a slot, because local_storage_lookup checks which map a cached value belongs to.
u16 local_storage_cache_slot_get(local_storage_cache *cache)
{
    spin_lock(&cache->idx_lock);
    u16 best = 0;
    u64 least = ~0ull;
    for (u16 i = 0; i < LOCAL_STORAGE_CACHE_SIZE; i++) {
        if (cache->idx_usage_counts[i] < least) {
            least = cache->idx_usage_counts[i];
            best = i;
            if (!least)
                break;
        }
    }
    cache->idx_usage_counts[best]++;
    spin_unlock(&cache->idx_lock);
    return best;
}

void local_storage_cache_slot_put(local_storage_cache *cache, u16 idx)
{
    spin_lock(&cache->idx_lock);
    cache->idx_usage_counts[idx]--;
    spin_unlock(&cache->idx_lock);
}

bpf_local_storage_map *local_storage_map_create(const bpf_cmd_attr *attr, local_storage_cache *cache)
{
    auto *smap = static_cast<bpf_local_storage_map *>(
        kzalloc(sizeof(bpf_local_storage_map), GFP_USER | __GFP_NOWARN));
    if (!smap)
        return ERR_PTR<bpf_local_storage_map>(-ENOMEM);
    bpf_map_init_from_create_attr(&smap->map, attr);
    smap->bucket_log = BUCKET_LOG;
    const u32 nbuckets = 1u << BUCKET_LOG;
    bpf_map_charge charge = {};
    int r = bpf_map_charge_setup(&charge, sizeof(*smap) + (u64)nbuckets * sizeof(local_storage_map_bucket));
    if (r) {
        kfree(smap);
        return ERR_PTR<bpf_local_storage_map>(r);
    }
    smap->buckets = static_cast<local_storage_map_bucket *>(
        kzalloc(nbuckets * sizeof(local_storage_map_bucket), GFP_USER | __GFP_NOWARN));
    if (!smap->buckets) {
        bpf_map_charge_release(&charge);
        kfree(smap);
        return ERR_PTR<bpf_local_storage_map>(-ENOMEM);
    }
    for (u32 i = 0; i < nbuckets; i++) {
        INIT_HLIST_HEAD(&smap->buckets[i].list);
        spin_lock_init(&smap->buckets[i].lock);
    }
    bpf_map_charge_transfer(&smap->map.charge, &charge);
    // Element header plus value must fit in 16 bits, so the value limit in
    // local_storage_map_check_attr and this type belong together.
    smap->elem_size = (u16)(sizeof(local_storage_elem) + smap->map.value_size);
    // Taken last, so that no failure path has to give the slot back.
    smap->cache_idx = local_storage_cache_slot_get(cache);
    return smap;
}

int local_storage_map_check_key_type(const bpf_map *, const btf *, const void *key_type, const void *)
{
    // An integer of 32 bits at bit offset 0.
    const auto *t = static_cast<const btf_type_record *>(key_type);
    // Bits 24 to 28 of info hold the BTF kind, and 1 is an integer. The word after the record then
    // holds the width in its low byte and the bit offset in bits 16 to 23: 0x01000020 passes with
    // width 32 and offset 0.
    if (((t->info >> 24) & 0x1f) != 1)
        return -EINVAL;
    u32 enc;
    memcpy(&enc, t + 1, 4);
    if ((enc & 0xff) != 32 || ((enc >> 16) & 0xff) != 0)
        return -EINVAL;
    return 0;
}

// Tries the owner's cache slot, then walks the owner's list. The caller must be in an RCU read
// section or hold ls->lock; with the lock held cacheit must be false, because caching takes the
// same lock.
local_storage_data *local_storage_lookup(local_storage_owner *ls, bpf_local_storage_map *smap, bool cacheit)
{
    local_storage_data *sdata = READ_ONCE(ls->cache[smap->cache_idx]);
    if (sdata && READ_ONCE(sdata->smap) == smap)
        return sdata;
    sdata = nullptr;
    for (hlist_node *n = READ_ONCE(ls->list.first); n; n = READ_ONCE(n->next)) {
        local_storage_elem *e = hlist_entry(n, local_storage_elem, snode);
        if (READ_ONCE(e->sdata.smap) == smap) {
            sdata = &e->sdata;
            break;
        }
    }
    if (!sdata)
        return nullptr;
    if (cacheit) {
        lock_bh(&ls->lock);
        // The element may have been unlinked since the walk. Caching it now would leave a pointer
        // that nobody clears before the element is freed.
        if (elem_linked_to_owner(local_storage_elem_of(sdata)))
            WRITE_ONCE(ls->cache[smap->cache_idx], sdata);
        unlock_bh(&ls->lock);
    }
    return sdata;
}

local_storage_elem *local_storage_elem_alloc(bpf_local_storage_map *smap, void *owner, const void *value,
                                             bool charge)
{
    if (charge && owner_charge(smap, owner, smap->elem_size))
        return nullptr;
    // An atomic allocation, since local_storage_update calls this with the owner lock held. Zeroed
    // memory also serves as the value when none is given.
    auto *e = static_cast<local_storage_elem *>(kzalloc(smap->elem_size, GFP_ATOMIC | __GFP_NOWARN));
    if (!e) {
        if (charge)
            owner_uncharge(smap, owner, smap->elem_size);
        return nullptr;
    }
    // The value's spin lock, if any, stays zero.
    if (value)
        bpf_map_value_copy(&smap->map, e->sdata.data, value);
    return e;
}

void local_storage_elem_link_map(bpf_local_storage_map *smap, local_storage_elem *e)
{
    local_storage_map_bucket *b = select_bucket(smap, e);
    lock_bh(&b->lock);
    WRITE_ONCE(e->sdata.smap, smap);
    hlist_add_head(&e->map_node, &b->list);
    unlock_bh(&b->lock);
}

void local_storage_elem_unlink_map(local_storage_elem *e)
{
    bpf_local_storage_map *smap = READ_ONCE(e->sdata.smap);
    // A test without the lock, to leave early. If two callers pass it, hlist_del_init_rcu tests
    // again under the bucket lock and the second does nothing.
    if (!smap || !elem_linked_to_map(e))
        return;
    local_storage_map_bucket *b = select_bucket(smap, e);
    lock_bh(&b->lock);
    hlist_del_init_rcu(&e->map_node);
    unlock_bh(&b->lock);
}

void local_storage_elem_link_owner(local_storage_owner *ls, local_storage_elem *e)
{
    e->local_storage = ls;
    hlist_add_head(&e->snode, &ls->list);
}

// The caller holds ls->lock. True means that the last element went and the caller must free the
// record, after unlocking, as the lock lies inside it.
bool local_storage_elem_unlink_owner(local_storage_owner *ls, local_storage_elem *e, bool uncharge)
{
    bpf_local_storage_map *smap = READ_ONCE(e->sdata.smap);
    void *owner = ls->owner;
    // Before the last element goes the owner may go too.
    if (uncharge)
        owner_uncharge(smap, owner, smap->elem_size);
    bool free_record = false;
    // First on the list with nothing after it, so this is the last element. Clearing the owner's
    // pointer keeps new lookups from reaching the record.
    if (ls->list.first == &e->snode && !e->snode.next) {
        owner_uncharge(smap, owner, sizeof(local_storage_owner));
        WRITE_ONCE(ls->owner, (void *)nullptr);
        WRITE_ONCE(*owner_storage(smap, owner), (local_storage_owner *)nullptr);
        free_record = true;
    }
    hlist_del_init_rcu(&e->snode);
    // A stale cache entry would hand out this element after its memory is freed.
    if (READ_ONCE(ls->cache[smap->cache_idx]) == &e->sdata)
        WRITE_ONCE(ls->cache[smap->cache_idx], (local_storage_data *)nullptr);
    // Readers may still stand on the element, so it is freed after a grace period.
    call_rcu(&e->rcu, elem_free_rcu);
    return free_record;
}

void local_storage_elem_detach_owner(local_storage_elem *e)
{
    local_storage_owner *ls = READ_ONCE(e->local_storage);
    if (!ls)
        return;
    bool free_record = false;
    lock_bh(&ls->lock);
    // Asked again under the lock: when a map and an owner go away together, both may come here,
    // and one of them must do the unlinking.
    if (elem_linked_to_owner(e))
        free_record = local_storage_elem_unlink_owner(ls, e, true);
    unlock_bh(&ls->lock);
    if (free_record)
        call_rcu(&ls->rcu, owner_free_rcu);
}

void local_storage_elem_unlink(local_storage_elem *e)
{
    // The map first: once it has left the owner the element may be freed.
    local_storage_elem_unlink_map(e);
    local_storage_elem_detach_owner(e);
}

// Creates the owner's record with its first element and publishes it with one
// compare-and-exchange. On failure the first element is unlinked but remains the caller's to free
// and uncharge.
int local_storage_attach_owner(void *owner, bpf_local_storage_map *smap, local_storage_elem *first)
{
    int r = owner_charge(smap, owner, sizeof(local_storage_owner));
    if (r)
        return r;
    auto *ls = static_cast<local_storage_owner *>(kzalloc(sizeof(local_storage_owner), GFP_ATOMIC | __GFP_NOWARN));
    if (!ls) {
        owner_uncharge(smap, owner, sizeof(local_storage_owner));
        return -ENOMEM;
    }
    INIT_HLIST_HEAD(&ls->list);
    spin_lock_init(&ls->lock);
    ls->owner = owner;
    local_storage_elem_link_owner(ls, first);
    // Done before publication: afterwards another thread could delete the element, and linking it
    // then would put a dying element into the bucket.
    local_storage_elem_link_map(smap, first);
    local_storage_owner *none = nullptr;
    if (!__atomic_compare_exchange_n(owner_storage(smap, owner), &none, ls, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
        // Another record came first; nobody can have seen this one.
        local_storage_elem_unlink_map(first);
        kfree(ls);
        owner_uncharge(smap, owner, sizeof(local_storage_owner));
        return -EAGAIN;
    }
    return 0;
}

local_storage_data *local_storage_update(void *owner, bpf_local_storage_map *smap, const void *value, u64 flags)
{
    const u64 op = flags & ~BPF_F_LOCK;
    const bool lock = flags & BPF_F_LOCK;
    // With the lock bit removed, BPF_ANY, BPF_NOEXIST and BPF_EXIST (0 to 2) remain. Flags 6 mean
    // BPF_EXIST with the lock; flags 8 leave 8 and fail.
    if (op > BPF_EXIST || (lock && !bpf_map_has_lock(&smap->map)))
        return ERR_PTR<local_storage_data>(-EINVAL);
    local_storage_owner *ls = local_storage_of(smap, owner);
    // This look is unlocked. If a record is still in place or another thread adds one first, the
    // exchange in local_storage_attach_owner fails and the caller gets -EAGAIN.
    if (!ls || hlist_empty(&ls->list)) {
        if (op == BPF_EXIST)
            return ERR_PTR<local_storage_data>(-ENOENT);
        local_storage_elem *e = local_storage_elem_alloc(smap, owner, value, true);
        if (!e)
            return ERR_PTR<local_storage_data>(-ENOMEM);
        const int r = local_storage_attach_owner(owner, smap, e);
        if (r) {
            kfree(e);
            owner_uncharge(smap, owner, smap->elem_size);
            return ERR_PTR<local_storage_data>(r);
        }
        return &e->sdata;
    }
    // An existing value can be overwritten in place under its own spin lock, without the owner
    // lock. If it is missing or was just unlinked, the locked path below decides.
    if (lock && op != BPF_NOEXIST) {
        local_storage_data *old = local_storage_lookup(ls, smap, false);
        if (!old && op == BPF_EXIST)
            return ERR_PTR<local_storage_data>(-ENOENT);
        if (old && elem_linked_to_owner(local_storage_elem_of(old))) {
            copy_value(smap, old->data, value, true);
            return old;
        }
    }
    lock_bh(&ls->lock);
    local_storage_data *result;
    if (hlist_empty(&ls->list)) {
        // A parallel delete is tearing the record down.
        result = ERR_PTR<local_storage_data>(-EAGAIN);
    } else {
        // Looked up again, since the list may have changed before the lock was taken.
        local_storage_data *old = local_storage_lookup(ls, smap, false);
        if (old && op == BPF_NOEXIST) {
            result = ERR_PTR<local_storage_data>(-EEXIST);
        } else if (!old && op == BPF_EXIST) {
            result = ERR_PTR<local_storage_data>(-ENOENT);
        } else if (old && lock) {
            copy_value(smap, old->data, value, true);
            result = old;
        } else {
            // A replacement carries the old element's charge over.
            local_storage_elem *e = local_storage_elem_alloc(smap, owner, value, !old);
            if (!e) {
                result = ERR_PTR<local_storage_data>(-ENOMEM);
            } else {
                // The bucket lock nests inside the owner lock here, so no path may take them the
                // other way round. Linking to the map sets sdata.smap before the element can be
                // found through the owner. The new element goes in before the old one leaves, so a
                // reader finds one of the two.
                local_storage_elem_link_map(smap, e);
                local_storage_elem_link_owner(ls, e);
                if (old) {
                    local_storage_elem *oe = local_storage_elem_of(old);
                    local_storage_elem_unlink_map(oe);
                    // Never the last: the new element is on the list.
                    (void)local_storage_elem_unlink_owner(ls, oe, false);
                }
                result = &e->sdata;
            }
        }
    }
    unlock_bh(&ls->lock);
    return result;
}

void local_storage_map_destroy(bpf_local_storage_map *smap, local_storage_cache *cache)
{
    local_storage_cache_slot_put(cache, smap->cache_idx);
    // No program or user can reach the map now, and nothing new is linked.
    synchronize_rcu();
    for (u32 i = 0; i < (1u << smap->bucket_log); i++) {
        local_storage_map_bucket *b = &smap->buckets[i];
        for (;;) {
            // An owner going away may unlink and free the same element at this moment; the read
            // section keeps the element and its record in memory until the unlink is done. Each
            // pass empties the head of the bucket, so the loop ends.
            rcu_read_lock();
            hlist_node *n = READ_ONCE(b->list.first);
            if (!n) {
                rcu_read_unlock();
                break;
            }
            local_storage_elem_unlink(hlist_entry(n, local_storage_elem, map_node));
            rcu_read_unlock();
            cond_resched();
        }
    }
    // An owner going away meanwhile may still read the element size.
    synchronize_rcu();
    kfree(smap->buckets);
    kfree(smap);
}
