// Key records: serials, owners and their quotas, the type registry and the
// life cycle every other part of the service drives.
#include "internal.h"
#include <morvu/cred.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/random.h>
#include <morvu/printk.h>
#include <morvu/wait.h>
#include <morvu/panic.h>

// Keys are charged to a per-user owner record, given a serial, and held in one tree until the
// collector removes them. A new key starts uninstantiated; instantiation or rejection moves it out
// of that state once, under key_construction_mutex, and may link it into a keyring in the same
// step. Expiry, revocation, invalidation and the last key_put free nothing themselves but hand the
// work to the collector. Types live in a list under key_types_sem, which key_type_find leaves
// read-locked until key_type_release.
constinit kmem_cache *key_jar = nullptr;
constinit rb_root key_serial_tree = {nullptr};
constinit spinlock_t key_serial_lock = {0};
constinit rb_root key_owner_tree = {nullptr};
constinit spinlock_t key_owner_lock = {0};
constinit DEFINE_MUTEX(key_construction_mutex);
constinit DECLARE_RWSEM(key_types_sem);
constinit list_head key_types_list = LIST_HEAD_INIT(key_types_list);
// Starts with one reference of its own, so balanced gets and puts by keys do not bring the count
// to zero.
constinit key_domain_tag default_domain_tag = {REFCOUNT_INIT(1), false};

constinit int key_quota_maxkeys = 200;
constinit int key_quota_maxbytes = 20000;
constinit int key_quota_root_maxkeys = 1000000;
constinit int key_quota_root_maxbytes = 25000000;

// The root owner: its two keys are the root user's keyrings.
constinit key_owner root_key_owner = {
    .node = {},
    .cons_lock = SLEEP_MUTEX_INITIALIZER(root_key_owner.cons_lock),
    .usage = REFCOUNT_INIT(3),
    .nkeys = {2},
    .nikeys = {2},
    .uid = GLOBAL_ROOT_UID,
    .qnkeys = 0,
    .qnbytes = 0,
};

// Returns the owner record for uid with a reference the caller must drop through key_owner_put,
// creating the record if there is none. Returns null when memory runs out.
key_owner *key_owner_get(kuid_t uid)
{
    key_owner *candidate = nullptr;
    for (;;) {
        spin_lock(&key_owner_lock);
        rb_node **p = &key_owner_tree.rb_node, *parent = nullptr;
        while (*p) {
            parent = *p;
            key_owner *o = rb_entry(parent, key_owner, node);
            if (uid < o->uid) {
                p = &(*p)->rb_left;
            } else if (uid > o->uid) {
                p = &(*p)->rb_right;
            } else {
                refcount_inc(&o->usage);
                spin_unlock(&key_owner_lock);
                kfree(candidate);
                return o;
            }
        }
        // A candidate exists from the second round on. The tree was walked again under this hold
        // of the lock, so parent and p still name the right empty slot; the ones from the round
        // before the allocation might not.
        if (candidate) {
            rb_link_node(&candidate->node, parent, p);
            rb_insert_color(&candidate->node, &key_owner_tree);
            spin_unlock(&key_owner_lock);
            return candidate;
        }
        spin_unlock(&key_owner_lock);
        // Allocated outside the lock; another caller may win the race.
        candidate = static_cast<key_owner *>(kzalloc(sizeof(*candidate), GFP_KERNEL));
        if (!candidate)
            return nullptr;
        refcount_set(&candidate->usage, 1);
        mutex_init(&candidate->cons_lock);
        candidate->uid = uid;
    }
}

void key_owner_put(key_owner *owner)
{
    if (!owner)
        return;
    // The lock is taken before the count drops. Otherwise key_owner_get could find the record at
    // zero and raise it again while it was being erased and freed.
    spin_lock(&key_owner_lock);
    if (refcount_dec_and_test(&owner->usage)) {
        rb_erase(&owner->node, &key_owner_tree);
        spin_unlock(&key_owner_lock);
        kfree(owner);
        return;
    }
    spin_unlock(&key_owner_lock);
}

static void key_limits(kuid_t uid, unsigned *maxkeys, unsigned *maxbytes)
{
    const bool root = uid == GLOBAL_ROOT_UID;
    *maxkeys = (unsigned)(root ? key_quota_root_maxkeys : key_quota_maxkeys);
    *maxbytes = (unsigned)(root ? key_quota_root_maxbytes : key_quota_maxbytes);
}

// Inserts the key under a fresh serial, walking past taken ones.
static void key_alloc_serial(key *k)
{
    s32 serial;
    do {
        // The cast comes before the shift, so a random value with its top bit set stays negative,
        // and the loop draws again. Accepted serials therefore run from 3 to 0x3fffffff.
        serial = (s32)get_random_u32() >> 1;
    } while (serial < 3);
    k->serial = serial;
    key_serial_insert(k);
}

// The caller sets k->serial to the wanted value and must read it back afterwards, because a taken
// serial is replaced by a free one. The key becomes visible to key_lookup_serial as soon as the
// lock is released.
void key_serial_insert(key *k)
{
    spin_lock(&key_serial_lock);
attempt_insertion:
    {
        rb_node **p = &key_serial_tree.rb_node, *parent = nullptr;
        while (*p) {
            parent = *p;
            const key *x = rb_entry(parent, key, serial_node);
            if (k->serial < x->serial) {
                p = &(*p)->rb_left;
            } else if (k->serial > x->serial) {
                p = &(*p)->rb_right;
            } else {
                // Taken: walk on through the following serials.
                for (;;) {
                    // With 7, 8 and 10 in the tree, a key wanting 7 tries 8, finds the next node
                    // is also 8, tries 9, sees 9 < 10 and restarts to insert as 9. Stepping past
                    // 0x7fffffff turns negative and starts again from 3, which keeps serials below
                    // 3 unused.
                    s32 next = (s32)((u32)k->serial + 1);
                    if (next < 3) {
                        k->serial = 3;
                        goto attempt_insertion;
                    }
                    k->serial = next;
                    parent = rb_next(parent);
                    if (!parent)
                        goto attempt_insertion;
                    x = rb_entry(parent, key, serial_node);
                    if (k->serial < x->serial)
                        goto attempt_insertion;
                }
            }
        }
        rb_link_node(&k->serial_node, parent, p);
        rb_insert_color(&k->serial_node, &key_serial_tree);
    }
    spin_unlock(&key_serial_lock);
}

key *key_alloc(key_type *type, const char *desc, kuid_t uid, kgid_t gid, const credentials *, key_perm_t perm,
               unsigned long flags, keyring_restriction *restrict_link)
{
    if (!desc || !*desc)
        return ERR_PTR<key>(-EINVAL);
    if (type->vet_description) {
        int ret = type->vet_description(desc);
        if (ret < 0)
            return ERR_PTR<key>(ret);
    }
    const size_t desclen = strlen(desc);
    if (desclen > 65535)
        return ERR_PTR<key>(-EINVAL);
    // The charge covers the description with its terminator and the type's default payload size:
    // "abc" with a def_datalen of 32 costs 36 bytes.
    const size_t quotalen = desclen + 1 + type->def_datalen;

    key_owner *owner = key_owner_get(uid);
    if (!owner)
        return ERR_PTR<key>(-ENOMEM);

    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
        unsigned maxkeys, maxbytes;
        key_limits(uid, &maxkeys, &maxbytes);
        spin_lock(&key_owner_lock);
        if (!(flags & KEY_ALLOC_QUOTA_OVERRUN)) {
            // The last test catches a sum that wrapped round and would look small. With the
            // default limits, an owner at 19990 bytes is refused a 20 byte key, since 20010 is
            // above 20000, and an owner with 200 keys is refused one more.
            const unsigned bytes = owner->qnbytes + (unsigned)quotalen;
            if ((unsigned)owner->qnkeys + 1 > maxkeys || bytes > maxbytes || bytes < owner->qnbytes) {
                spin_unlock(&key_owner_lock);
                key_owner_put(owner);
                return ERR_PTR<key>(-EDQUOT);
            }
        }
        // Charged before the allocations and under the same lock as the test, so two callers
        // cannot both take the last free slot. KEY_ALLOC_QUOTA_OVERRUN skips the test but still
        // pays.
        owner->qnkeys++;
        owner->qnbytes += (unsigned)quotalen;
        spin_unlock(&key_owner_lock);
    }

    key *k = static_cast<key *>(kmem_cache_zalloc(key_jar, GFP_KERNEL));
    char *copy = k ? static_cast<char *>(kmemdup(desc, desclen + 1, GFP_KERNEL)) : nullptr;
    // Covers failure of either allocation, as copy is null in both cases. The charge is undone
    // before the owner reference is dropped, because that may free the record.
    if (!copy) {
        if (k)
            kmem_cache_free(key_jar, k);
        if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
            spin_lock(&key_owner_lock);
            owner->qnkeys--;
            owner->qnbytes -= (unsigned)quotalen;
            spin_unlock(&key_owner_lock);
        }
        key_owner_put(owner);
        return ERR_PTR<key>(-ENOMEM);
    }

    k->index_key.type = type;
    k->index_key.description = copy;
    k->index_key.desc_len = (u16)desclen;
    keyring_index_hash(&k->index_key);
    refcount_set(&k->usage, 1);
    init_rwsem(&k->sem);
    // The reference from key_owner_get passes to the key here; the collector drops it when it
    // frees the key.
    k->owner = owner;
    k->quotalen = (u16)quotalen;
    k->datalen = (u16)type->def_datalen;
    k->uid = uid;
    k->gid = gid;
    k->perm = perm;
    k->expiry = KEY_EXPIRY_NEVER;
    k->restrict_link = restrict_link;
    k->last_used_at = key_now();
    // The flag records that this key was charged, so that key_payload_reserve and the collector
    // adjust the quota for charged keys alone.
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
        k->flags |= 1ul << KEY_FLAG_IN_QUOTA;
    if (flags & KEY_ALLOC_BUILT_IN)
        k->flags |= 1ul << KEY_FLAG_BUILTIN;
    if (flags & KEY_ALLOC_UID_KEYRING)
        k->flags |= 1ul << KEY_FLAG_UID_KEYRING;
    if (flags & KEY_ALLOC_SET_KEEP)
        k->flags |= 1ul << KEY_FLAG_KEEP;

    // The record came zeroed, so the tag must have been filled in by keyring_index_hash above;
    // hashing cannot move below this line.
    refcount_inc(&k->index_key.domain_tag->usage);
    atomic_inc(&owner->nkeys);
    // Comes last, since a lookup by serial may return the key from here on and must find its
    // fields complete.
    key_alloc_serial(k);
    return k;
}

// Changes the charge of a key from its present datalen to the new one. Going from 32 to 100 adds
// 68 and may fail with -EDQUOT, leaving the key as it was. Going from 32 to 10 skips the limit
// test and adds -22, which in unsigned arithmetic subtracts 22.
int key_payload_reserve(key *k, size_t datalen)
{
    const int delta = (int)datalen - (int)k->datalen;
    if (delta != 0 && test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
        unsigned maxkeys, maxbytes;
        key_limits(k->uid, &maxkeys, &maxbytes);
        key_owner *o = k->owner;
        spin_lock(&key_owner_lock);
        if (delta > 0) {
            const unsigned bytes = o->qnbytes + (unsigned)delta;
            if (bytes > maxbytes || bytes < o->qnbytes) {
                spin_unlock(&key_owner_lock);
                return -EDQUOT;
            }
        }
        o->qnbytes += (unsigned)delta;
        k->quotalen = (u16)(k->quotalen + delta);
        spin_unlock(&key_owner_lock);
    }
    k->datalen = (u16)datalen;
    return 0;
}

int generic_key_instantiate(key *k, key_prep_payload *prep)
{
    int ret = key_payload_reserve(k, prep->quotalen);
    if (ret == 0) {
        for (int i = 0; i < 4; i++) {
            k->payload.data[i] = prep->payload.data[i];
            // The key now owns these pointers. Clearing them in prep stops the later free_preparse
            // from finding them there. When the reservation fails they stay in prep, for
            // free_preparse to deal with.
            prep->payload.data[i] = nullptr;
        }
    }
    return ret;
}

// Publishes the state after the payload, for lockless readers.
static void mark_key_instantiated(key *k, int reject_error)
{
    // A rejected key stores its error as a negative state: error 5 gives -5.
    __atomic_store_n(&k->state, (s16)(reject_error ? -reject_error : KEY_IS_POSITIVE), __ATOMIC_RELEASE);
}

void key_expiry_set(key *k, s64 expiry)
{
    k->expiry = expiry;
    if (expiry != KEY_EXPIRY_NEVER) {
        // The stored expiry is when the key stops being valid; the collector is asked for the
        // later time at which it may be reaped. With the default delay of 300, an expiry of 1000
        // schedules 1300, or 1000 for a KEY_TYPE_INSTANT_REAP type.
        if (!(k->index_key.type->flags & KEY_TYPE_INSTANT_REAP))
            expiry += key_gc_delay;
        key_gc_schedule_at(expiry);
    }
}

static int __key_instantiate_and_link(key *k, key_prep_payload *prep, key *keyring, key *authkey,
                                      assoc_array_edit **edit)
{
    int ret = -EBUSY;
    bool awaken = false;
    mutex_lock(&key_construction_mutex);
    // Tested under the mutex, so of two threads racing to complete one key, the second gets -EBUSY
    // and changes nothing. A failed instantiate leaves the key uninstantiated, and the attempt can
    // be repeated.
    if (k->state == KEY_IS_UNINSTANTIATED) {
        ret = k->index_key.type->instantiate(k, prep);
        if (ret == 0) {
            atomic_inc(&k->owner->nikeys);
            mark_key_instantiated(k, 0);
            awaken = test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags);
            if (keyring) {
                // A key linked into a KEY_FLAG_KEEP keyring takes on that flag, before the link
                // makes it reachable there.
                if (test_bit(KEY_FLAG_KEEP, &keyring->flags))
                    set_bit(KEY_FLAG_KEEP, &k->flags);
                keyring_link_commit(keyring, k, edit);
            }
            if (authkey)
                key_invalidate(authkey);
            if (prep->expiry != KEY_EXPIRY_NEVER)
                key_expiry_set(k, prep->expiry);
        }
    }
    mutex_unlock(&key_construction_mutex);
    // Sleepers are woken after the mutex is released, so they do not run straight into it.
    if (awaken)
        wake_up_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT);
    return ret;
}

static void key_prep_init(key_prep_payload *prep, const key_type *type, const char *desc, const void *data,
                          size_t datalen)
{
    memset(prep, 0, sizeof(*prep));
    prep->orig_description = desc;
    prep->data = data;
    prep->datalen = datalen;
    // By default the quota size equals what key_alloc already charged, so a type that does not
    // change it in preparse causes no further charge.
    prep->quotalen = type->def_datalen;
    prep->expiry = KEY_EXPIRY_NEVER;
}

int key_instantiate_and_link(key *k, const void *data, size_t datalen, key *keyring, key *authkey)
{
    key_type *type = k->index_key.type;
    key_prep_payload prep;
    assoc_array_edit *edit = nullptr;
    key_prep_init(&prep, type, k->index_key.description, data, datalen);
    int ret = 0;
    if (type->preparse)
        ret = type->preparse(&prep);
    if (ret < 0)
        goto out_free;

    // The link is prepared before the key is instantiated because the later commit returns no
    // error. Lock, lookup or restriction failures thus show up while the key can still be left
    // untouched.
    if (keyring) {
        ret = keyring_link_lock(keyring, &k->index_key);
        if (ret < 0)
            goto out_free;
        ret = keyring_link_begin(keyring, &k->index_key, &edit);
        if (ret < 0)
            goto out_end;
        if (keyring->restrict_link && keyring->restrict_link->check) {
            keyring_restriction *r = keyring->restrict_link;
            ret = r->check(keyring, type, &prep.payload, r->restrict_key);
            if (ret < 0)
                goto out_end;
        }
    }
    ret = __key_instantiate_and_link(k, &prep, keyring, authkey, &edit);
out_end:
    if (keyring)
        keyring_link_end(keyring, &k->index_key, edit);
out_free:
    if (type->preparse && type->free_preparse)
        type->free_preparse(&prep);
    return ret;
}

// Completes a key negatively: waiters wake and find the error as its state, and the key expires
// after timeout seconds. No type operation runs, as there is no payload.
int key_reject_and_link(key *k, unsigned timeout, unsigned error, key *keyring, key *authkey)
{
    assoc_array_edit *edit = nullptr;
    int ret = -EBUSY, link_ret = 0;
    bool awaken = false;

    if (keyring) {
        // Refused before anything is changed, so the key stays under construction and its waiters
        // keep waiting.
        if (keyring->restrict_link)
            return -EPERM;
        // Trouble with the keyring does not stop the rejection; link_ret remembers it, the link is
        // left out, and the caller learns of it at the end. When begin fails the lock is released
        // at once, so the later link end is skipped.
        link_ret = keyring_link_lock(keyring, &k->index_key);
        if (link_ret == 0) {
            link_ret = keyring_link_begin(keyring, &k->index_key, &edit);
            if (link_ret < 0)
                keyring_link_end(keyring, &k->index_key, edit);
        }
    }

    mutex_lock(&key_construction_mutex);
    if (k->state == KEY_IS_UNINSTANTIATED) {
        atomic_inc(&k->owner->nikeys);
        mark_key_instantiated(k, (int)error);
        key_expiry_set(k, key_now() + timeout);
        awaken = test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags);
        ret = 0;
        if (keyring && link_ret == 0)
            keyring_link_commit(keyring, k, &edit);
        if (authkey)
            key_invalidate(authkey);
    }
    mutex_unlock(&key_construction_mutex);

    if (keyring && link_ret == 0)
        keyring_link_end(keyring, &k->index_key, edit);
    if (awaken)
        wake_up_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT);
    return link_ret == 0 ? ret : link_ret;
}

static int __key_update(key_ref_t ref, key_prep_payload *prep)
{
    key *k = key_ref_to_ptr(ref);
    int ret = key_task_permission(ref, current_cred(), KEY_NEED_WRITE);
    if (ret < 0)
        return ret;
    // Differs from key_update, which answers -EOPNOTSUPP for a type that has no update.
    if (!k->index_key.type->update)
        return -EEXIST;
    down_write(&k->sem);
    ret = k->index_key.type->update(k, prep);
    if (ret == 0)
        mark_key_instantiated(k, 0);
    up_write(&k->sem);
    return ret;
}

int key_update(key_ref_t ref, const void *payload, size_t plen)
{
    key *k = key_ref_to_ptr(ref);
    int ret = key_task_permission(ref, current_cred(), KEY_NEED_WRITE);
    if (ret < 0)
        return ret;
    key_type *type = k->index_key.type;
    if (!type->update)
        return -EOPNOTSUPP;
    key_prep_payload prep;
    key_prep_init(&prep, type, k->index_key.description, payload, plen);
    if (type->preparse)
        ret = type->preparse(&prep);
    // Updating also marks the key positive, so a key that held a rejection error becomes usable
    // once update succeeds. If preparse failed, update is skipped but free_preparse still runs.
    if (ret == 0) {
        down_write(&k->sem);
        ret = type->update(k, &prep);
        if (ret == 0)
            mark_key_instantiated(k, 0);
        up_write(&k->sem);
    }
    if (type->preparse && type->free_preparse)
        type->free_preparse(&prep);
    return ret;
}

void key_revoke(key *k)
{
    // An authorisation key may be revoked while another key's semaphore is
    // held; the two are different keys, so plain nesting is safe.
    down_write(&k->sem);
    // The atomic test lets the type's revoke operation run once, however many callers arrive.
    // Links stay in place for key_gc_delay seconds, and the collector is scheduled for when that
    // has passed.
    if (!test_and_set_bit(KEY_FLAG_REVOKED, &k->flags)) {
        if (k->index_key.type->revoke)
            k->index_key.type->revoke(k);
        const s64 now = key_now();
        if (k->revoked_at == 0 || k->revoked_at > now) {
            k->revoked_at = now;
            key_gc_schedule_at(now + key_gc_delay);
        }
    }
    up_write(&k->sem);
}

void key_invalidate(key *k)
{
    // A cheap early exit without the semaphore. The atomic test below decides again under it, so
    // two callers passing this point together still request one collection. Unlike revocation, no
    // grace delay applies.
    if (test_bit(KEY_FLAG_INVALIDATED, &k->flags))
        return;
    down_write(&k->sem);
    if (!test_and_set_bit(KEY_FLAG_INVALIDATED, &k->flags))
        key_gc_schedule_links();
    up_write(&k->sem);
}

void key_set_timeout(key *k, unsigned timeout)
{
    down_write(&k->sem);
    // A timeout of zero removes the expiry. A timer already armed for the old one is not
    // cancelled; that run simply finds nothing to reap for this key.
    key_expiry_set(k, timeout > 0 ? key_now() + timeout : KEY_EXPIRY_NEVER);
    up_write(&k->sem);
}

key *__key_get(key *k)
{
    refcount_inc(&k->usage);
    return k;
}

key *key_get(key *k)
{
    return k ? __key_get(k) : nullptr;
}

void key_put(key *k)
{
    // The key stays in the serial tree with a zero count until the collector takes it out. The
    // caller must not touch k afterwards, and no sleeping is needed here.
    if (k && refcount_dec_and_test(&k->usage))
        key_gc_queue();
}

key *key_lookup_serial(key_serial_t id)
{
    spin_lock(&key_serial_lock);
    rb_node *n = key_serial_tree.rb_node;
    while (n) {
        key *k = rb_entry(n, key, serial_node);
        if (id < k->serial) {
            n = n->rb_left;
        } else if (id > k->serial) {
            n = n->rb_right;
        } else {
            // A key whose usage reached zero is the collector's already.
            if (!refcount_inc_not_zero(&k->usage))
                break;
            spin_unlock(&key_serial_lock);
            return k;
        }
    }
    spin_unlock(&key_serial_lock);
    return ERR_PTR<key>(-ENOKEY);
}

// On success key_types_sem stays read-locked, which keeps the type from being unregistered while
// it is in use; the caller ends this with key_type_release. On failure the lock is already
// released and must not be released again.
key_type *key_type_find(const char *name)
{
    down_read(&key_types_sem);
    key_type *ktype;
    list_for_each_entry(ktype, &key_types_list, link) {
        if (strcmp(ktype->name, name) == 0)
            return ktype;
    }
    up_read(&key_types_sem);
    return ERR_PTR<key_type>(-ENOKEY);
}

void key_type_release(key_type *) { up_read(&key_types_sem); }

int register_key_type(key_type *ktype)
{
    down_write(&key_types_sem);
    key_type *p;
    list_for_each_entry(p, &key_types_list, link) {
        if (strcmp(p->name, ktype->name) == 0) {
            up_write(&key_types_sem);
            return -EEXIST;
        }
    }
    // Added at the head, after a check by name under the write lock, so names in the list stay
    // unique.
    list_add(&ktype->link, &key_types_list);
    pr_notice("Key type %s registered\n", ktype->name);
    up_write(&key_types_sem);
    return 0;
}

void unregister_key_type(key_type *ktype)
{
    down_write(&key_types_sem);
    list_del_init(&ktype->link);
    // Taking the write lock waited out the holders from key_type_find, and the type is now off the
    // list. Downgrading lets other lookups go on during the long reap, yet keeps out a second
    // unregistration, which would overwrite the collector's single key_gc_dead_keytype.
    downgrade_write(&key_types_sem);
    key_gc_reap_type(ktype);
    pr_notice("Key type %s unregistered\n", ktype->name);
    up_read(&key_types_sem);
}

// Updates the matching key in the keyring, or creates and links a new one. The keyring stays
// locked from before the search until the link is committed, so two callers cannot both miss and
// add the same key. On success the caller owns a reference to the returned key.
key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type_name, const char *description,
                               const void *payload, size_t plen, key_perm_t perm, unsigned long flags)
{
    key_type *type = key_type_find(type_name);
    if (IS_ERR(type))
        return key_ref_from_err(-ENODEV);

    key *keyring = key_ref_to_ptr(keyring_ref);
    keyring_restriction *restrict_link = nullptr;
    key_prep_payload prep;
    assoc_array_edit *edit = nullptr;
    keyring_index index_key = {};
    key_ref_t key_ref = key_ref_from_err(-EINVAL);
    const credentials *cred = current_cred();
    int ret;
    bool locked = false;

    key_prep_init(&prep, type, description, payload, plen);
    if (!type->instantiate || (!description && !type->preparse))
        goto error_put_type;
    if (keyring->index_key.type != &key_type_keyring) {
        key_ref = key_ref_from_err(-ENOTDIR);
        goto error_put_type;
    }
    if (!(flags & KEY_ALLOC_BYPASS_RESTRICTION))
        restrict_link = keyring->restrict_link;

    if (type->preparse) {
        ret = type->preparse(&prep);
        if (ret < 0) {
            key_ref = key_ref_from_err(ret);
            goto error_free_prep;
        }
        // A type may name the key from its payload. That string belongs to prep, so index_key is
        // valid only until free_preparse; key_alloc makes its own copy.
        if (!description)
            description = prep.description;
        if (!description) {
            key_ref = key_ref_from_err(-EINVAL);
            goto error_free_prep;
        }
    }

    index_key.type = type;
    index_key.description = description;
    index_key.desc_len = (u16)strnlen(description, 65535);
    keyring_index_hash(&index_key);

    ret = keyring_link_lock(keyring, &index_key);
    if (ret < 0) {
        key_ref = key_ref_from_err(ret);
        goto error_free_prep;
    }
    locked = true;
    ret = keyring_link_begin(keyring, &index_key, &edit);
    if (ret < 0) {
        key_ref = key_ref_from_err(ret);
        goto error_link_end;
    }
    if (restrict_link && restrict_link->check) {
        ret = restrict_link->check(keyring, type, &prep.payload, restrict_link->restrict_key);
        if (ret < 0) {
            key_ref = key_ref_from_err(ret);
            goto error_link_end;
        }
    }
    // Tested before the search, so a caller without write permission on the keyring can neither
    // add a key nor reach an update through it.
    ret = key_task_permission(keyring_ref, cred, KEY_NEED_WRITE);
    if (ret < 0) {
        key_ref = key_ref_from_err(ret);
        goto error_link_end;
    }

    if (type->update) {
        key_ref = keyring_find_for_update(keyring_ref, &index_key);
        if (key_ref) {
            // The keyring is unlocked before the wait below, because the thread completing the key
            // may need to lock the same keyring to link it. Clearing locked stops the exit path
            // from ending the link twice.
            keyring_link_end(keyring, &index_key, edit);
            locked = false;
            key *k = key_ref_to_ptr(key_ref);
            if (test_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags)) {
                ret = out_of_line_wait_on_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT, bit_wait, TASK_INTERRUPTIBLE);
                if (ret < 0) {
                    key_put(k);
                    key_ref = key_ref_from_err(-ERESTARTSYS);
                    goto error_free_prep;
                }
            }
            // The search handed over a reference: it is dropped on failure and passed to the
            // caller on success.
            ret = __key_update(key_ref, &prep);
            if (ret < 0) {
                key_put(k);
                key_ref = key_ref_from_err(ret);
            }
            goto error_free_prep;
        }
    }

    if (perm == KEY_PERM_UNDEF) {
        // These defaults give the possessor view, search, link and setattr, and the owner view
        // alone. Read and write are added when the type can serve them, so a type with neither
        // read nor update gets neither right.
        perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
        if (type->read)
            perm |= KEY_POS_READ;
        if (type == &key_type_keyring || type->update)
            perm |= KEY_POS_WRITE;
    }

    {
        key *k = key_alloc(type, description, cred->fsuid, cred->fsgid, cred, perm, flags, nullptr);
        if (IS_ERR(k)) {
            key_ref = key_ref_from_err(PTR_ERR(k));
            goto error_link_end;
        }
        ret = __key_instantiate_and_link(k, &prep, keyring, nullptr, &edit);
        if (ret < 0) {
            // Drops the sole reference. The key was not linked, so the collector finds it at zero
            // in the serial tree, frees it and returns its quota.
            key_put(k);
            key_ref = key_ref_from_err(ret);
            goto error_link_end;
        }
        // A key counts as possessed if the keyring was reached through possession.
        key_ref = make_key_ref(k, is_key_possessed(keyring_ref));
    }

error_link_end:
    // The labels undo the steps in reverse. The link must end before free_preparse, since
    // index_key may point at a description held by prep, and the type is released last because its
    // operations are used until then.
    if (locked)
        keyring_link_end(keyring, &index_key, edit);
error_free_prep:
    if (type->preparse && type->free_preparse)
        type->free_preparse(&prep);
error_put_type:
    key_type_release(type);
    return key_ref;
}

// The type of reaped keys: no operations at all.
constinit key_type key_type_dead = {
    .name = ".dead",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = nullptr,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = nullptr,
    .destroy = nullptr,
    .describe = nullptr,
    .read = nullptr,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = LIST_HEAD_INIT(key_type_dead.link),
};

// Must run before the first key_alloc or key_owner_get. Without the cache no key can be allocated,
// and without root_key_owner in the tree a lookup for the root user would create a second record
// with counts of its own.
void key_start()
{
    key_jar = kmem_cache_create("key_jar", sizeof(key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    if (!key_jar)
        panic("Cannot create key_jar\n");
    // The registry lists the newest type first.
    list_add_tail(&key_type_keyring.link, &key_types_list);
    // Being on the list also reserves the name: register_key_type answers -EEXIST for another type
    // called ".dead".
    list_add_tail(&key_type_dead.link, &key_types_list);
    list_add_tail(&key_type_user.link, &key_types_list);
    list_add_tail(&key_type_logon.link, &key_types_list);
    // The root owner is static and always present.
    rb_link_node(&root_key_owner.node, nullptr, &key_owner_tree.rb_node);
    rb_insert_color(&root_key_owner.node, &key_owner_tree);
}
