// The lock-free child look-up of the dentry hash, in line where the path
// walk takes it once per component.
#pragma once
#include <morvu/dcache.h>
#include <morvu/fs_internal.h>
#include <morvu/vfs_seqlock.h>
#include <morvu/name_compare.h>
#include <morvu/rcupdate.h>

extern hlist_head *dentry_hashtable;
extern unsigned d_hash_down;

dentry *dentry_lookup_lockless_compare(const dentry *parent, const qstr *name, unsigned *seqp);

// A hashed child of parent named name, with its sequence in *seqp; null
// when there is none. The hash and length (as the record lays them out)
// and the text come as values, where the caller holds them in registers,
// and so do the parent's flags, which the caller has read already; a
// parent with its own compare operation takes the call with the record.
__always_inline dentry *dentry_lookup_lockless_flagged(const dentry *parent, u32 parent_flags, const qstr *name,
                                                       u64 hash_len, const unsigned char *text, unsigned *seqp)
{
    if (unlikely(parent_flags & DF_OP_COMPARE))
        return dentry_lookup_lockless_compare(parent, name, seqp);
    hlist_head *b = dentry_hashtable + dentry_hash_bucket_down(hashlen_hash(hash_len), d_hash_down);
    for (hlist_node *n = rcu_dereference(b->first); n; n = rcu_dereference(n->next)) {
        dentry *d = hlist_entry(n, dentry, d_hash);
        const unsigned seq = raw_seqcount_begin(&d->d_seq);
        if (d->d_parent != parent)
            continue;
        if (d_unhashed(d))
            continue;
        if (d->d_name.hash_len != hash_len)
            continue;
        if (!name_bytes_equal(READ_ONCE(d->d_name.name), text, hashlen_len(hash_len)))
            continue;
        *seqp = seq;
        return d;
    }
    return nullptr;
}

__always_inline dentry *dentry_lookup_lockless_values(const dentry *parent, const qstr *name, u64 hash_len,
                                                      const unsigned char *text, unsigned *seqp)
{
    return dentry_lookup_lockless_flagged(parent, parent->d_flags, name, hash_len, text, seqp);
}

__always_inline dentry *dentry_lookup_lockless_inline(const dentry *parent, const qstr *name, unsigned *seqp)
{
    return dentry_lookup_lockless_values(parent, name, name->hash_len, name->name, seqp);
}
