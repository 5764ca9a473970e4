// The I/O-scheduler framework: the registry of kinds, the merge hash and
// sort tree every scheduler shares, the default choice for new queues,
// switching through "scheduler" and the "iosched" directory.
#include <morvu/blk-mq.h>
#include <morvu/kobject.h>
#include <morvu/module.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include "blk.h"

namespace {

// Registers I/O-scheduler kinds by name, attaches one to a request queue and gives the merging
// code shared helpers. Kinds sit on elv_list under elv_list_lock; elevator_get finds one and takes
// its module reference, sched_init sets the queue up with it, and elevator_queue_release gives the
// reference back. A switch freezes and quiesces the queue, takes the old elevator down and then
// brings the new one up. A merge lookup tries last_merge first, then a hash keyed by end sector,
// then the kind's own request_merge hook.
constinit spinlock_t elv_list_lock = __SPIN_LOCK_UNLOCKED(elv_list_lock);
constinit LIST_HEAD(elv_list);

bool elevator_match(const iosched_kind *k, const char *name)
{
    return !strcmp(k->name, name) || (k->alias && !strcmp(k->alias, name));
}

// Needs elv_list_lock held. A kind must have all the required bits and may have more: with
// required 1, features 3 passes and features 2 does not.
iosched_kind *elevator_find(const char *name, u32 required)
{
    for (iosched_kind *k : list_items(&elv_list, &iosched_kind::list))
        if ((k->features & required) == required && elevator_match(k, name))
            return k;
    return nullptr;
}

iosched_kind *elevator_get(request_queue *q, const char *name, bool try_loading)
{
    spin_lock(&elv_list_lock);
    iosched_kind *e = elevator_find(name, q->required_elevator_features);
    if (!e && try_loading) {
        // The lock is dropped because loading a module sleeps and the loaded module has to take it
        // in elv_register. The list may have changed meanwhile, so the search starts again.
        spin_unlock(&elv_list_lock);
        request_module("%s-iosched", name);
        spin_lock(&elv_list_lock);
        e = elevator_find(name, q->required_elevator_features);
    }
    // The module reference is taken before the lock goes, so the kind cannot be unregistered
    // between being found and being pinned. A module already unloading counts as not found.
    if (e && !try_module_get(e->owner))
        e = nullptr;
    spin_unlock(&elv_list_lock);
    return e;
}

iosched_kind *elevator_get_by_features(request_queue *q)
{
    iosched_kind *found = nullptr;
    spin_lock(&elv_list_lock);
    for (iosched_kind *k : list_items(&elv_list, &iosched_kind::list)) {
        if ((k->features & q->required_elevator_features) == q->required_elevator_features) {
            found = k;
            break;
        }
    }
    if (found && !try_module_get(found->owner))
        found = nullptr;
    spin_unlock(&elv_list_lock);
    return found;
}

bool elv_support_iosched(request_queue *q)
{
    return queue_is_mq(q) && !(q->tag_set && (q->tag_set->flags & tagset_no_sched));
}

// The key is the sector just past the request: start 100 with 8 sectors gives 108, the start of a
// bio that could be appended.
inline u64 rq_hash_key(const request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }
// The low 32 bits of the key are multiplied and the top elv_hash_bits bits of the product pick the
// bucket. Different keys can share a bucket, so elv_rqhash_lookup compares the full key again.
inline unsigned hash_bucket(u64 key) { return ((u32)key * 0x61C88647u) >> (32 - elv_hash_bits); }

ssize_t elevator_attr_show(kobject *kobj, attribute *attr, char *page)
{
    auto *entry = container_of(attr, iosched_attr, attr);
    auto *e = container_of(kobj, iosched_queue, kobj);
    if (!entry->show)
        return -EIO;
    // elevator_queue_exit holds the same lock around sched_exit, so an attribute is not read while
    // the scheduler is being taken down. Without a kind the answer is -ENOENT.
    mutex_lock(&e->sysfs_lock);
    ssize_t ret = e->kind ? entry->show(e, page) : -ENOENT;
    mutex_unlock(&e->sysfs_lock);
    return ret;
}

ssize_t elevator_attr_store(kobject *kobj, attribute *attr, const char *page, size_t len)
{
    auto *entry = container_of(attr, iosched_attr, attr);
    auto *e = container_of(kobj, iosched_queue, kobj);
    if (!entry->store)
        return -EIO;
    mutex_lock(&e->sysfs_lock);
    ssize_t ret = e->kind ? entry->store(e, page, len) : -ENOENT;
    mutex_unlock(&e->sysfs_lock);
    return ret;
}

// Runs when the last kobject reference goes, so the kind's module stays loaded for as long as
// somebody still holds the elevator.
void elevator_queue_release(kobject *kobj)
{
    auto *e = container_of(kobj, iosched_queue, kobj);
    if (e->kind)
        module_put(e->kind->owner);
    kfree(e);
}

constexpr sysfs_ops elv_sysfs_ops = {.show = elevator_attr_show, .store = elevator_attr_store};
constexpr kobject_type_ops elv_ktype = {.release = elevator_queue_release, .sysfs_ops = &elv_sysfs_ops, .default_attrs = nullptr, .default_groups = nullptr, .child_ns_type = nullptr, .namespace_tag = nullptr, .get_ownership = nullptr};

} // namespace

int elv_register(iosched_kind *e)
{
    if (e->icq_size) {
        if (WARN_ON(e->icq_size < 28 || e->icq_align < 4))
            return -EINVAL;
        snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->name);
        // The cache is made before the list lock is taken, since creating it can sleep. A
        // duplicate name found afterwards has to undo it.
        e->icq_cache = kmem_cache_create(e->icq_cache_name, e->icq_size, e->icq_align, 0, nullptr);
        if (!e->icq_cache)
            return -ENOMEM;
    }
    spin_lock(&elv_list_lock);
    // A required mask of 0 accepts any features, so names and aliases alone decide. The check and
    // list_add_tail share one hold of the lock, so two registrations of the same name cannot both
    // succeed.
    if (elevator_find(e->name, 0)) {
        spin_unlock(&elv_list_lock);
        if (e->icq_cache)
            kmem_cache_destroy(e->icq_cache);
        e->icq_cache = nullptr;
        return -EBUSY;
    }
    list_add_tail(&e->list, &elv_list);
    spin_unlock(&elv_list_lock);
    printk(KERN_INFO "io scheduler %s registered\n", e->name);
    return 0;
}

void elv_unregister(iosched_kind *e)
{
    spin_lock(&elv_list_lock);
    list_del_init(&e->list);
    spin_unlock(&elv_list_lock);
    if (e->icq_cache) {
        // Objects of this cache may still be waiting in RCU callbacks; the barrier lets those
        // finish before the cache goes.
        rcu_barrier();
        kmem_cache_destroy(e->icq_cache);
        e->icq_cache = nullptr;
    }
}

iosched_kind *elevator_type_lookup(const char *name, u32 required)
{
    spin_lock(&elv_list_lock);
    iosched_kind *k = elevator_find(name, required);
    spin_unlock(&elv_list_lock);
    return k;
}

iosched_queue *elevator_alloc(request_queue *q, iosched_kind *kind)
{
    (void)q;
    auto *eq = static_cast<iosched_queue *>(kzalloc(sizeof(iosched_queue), GFP_KERNEL));
    if (!eq)
        return nullptr;
    eq->kind = kind;
    kobject_init(&eq->kobj, &elv_ktype);
    mutex_init(&eq->sysfs_lock);
    for (hlist_head &h : eq->hash)
        h.first = nullptr;
    return eq;
}

// The merge hash, keyed by end sector.

void elv_rqhash_add(request_queue *q, request *rq)
{
    iosched_queue *e = q->elevator;
    // Adding a request twice would corrupt the bucket's list, so the flag must be clear here. The
    // same flag lets elv_rqhash_del be called for a request that is not in the hash.
    BUG_ON(rq->state_flags & rqf::hashed);
    hlist_add_head(&rq->hash_link, &e->hash[hash_bucket(rq_hash_key(rq))]);
    rq->state_flags |= rqf::hashed;
}

void elv_rqhash_del(request_queue *, request *rq)
{
    if (rq->state_flags & rqf::hashed) {
        hlist_del_init(&rq->hash_link);
        rq->state_flags &= ~rqf::hashed;
    }
}

// The bucket depends on the end sector, so a request that grew at its end must be moved or lookups
// would miss it.
void elv_rqhash_reposition(request_queue *q, request *rq)
{
    elv_rqhash_del(q, rq);
    elv_rqhash_add(q, rq);
}

request *elv_rqhash_lookup(request_queue *q, u64 offset)
{
    iosched_queue *e = q->elevator;
    hlist_node *n = e->hash[hash_bucket(offset)].first;
    while (n) {
        // The successor is read first because the entry may be unlinked below: requests that can
        // no longer be merged are dropped from the hash as the walk meets them.
        hlist_node *next = n->next;
        request *rq = container_of(n, request, hash_link);
        BUG_ON(!(rq->state_flags & rqf::hashed));
        if (!rq_mergeable(rq)) {
            elv_rqhash_del(q, rq);
        } else if (rq_hash_key(rq) == offset) {
            return rq;
        }
        n = next;
    }
    return nullptr;
}

// The sort tree, keyed by start sector; equal keys go right.

void elv_rb_add(rb_root *root, request *rq)
{
    rb_node **p = &root->rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        request *cur = container_of(parent, request, sort_node);
        if (blk_rq_pos(rq) < blk_rq_pos(cur))
            p = &parent->rb_left;
        else
            p = &parent->rb_right;
    }
    rb_link_node(&rq->sort_node, parent, p);
    rb_insert_color(&rq->sort_node, root);
}

// Clearing the node marks it as outside a tree, which is what lets the BUG_ON catch a second
// removal.
void elv_rb_del(rb_root *root, request *rq)
{
    BUG_ON(RB_EMPTY_NODE(&rq->sort_node));
    rb_erase(&rq->sort_node, root);
    RB_CLEAR_NODE(&rq->sort_node);
}

// With several requests at the same start sector, the one met first on the way down from the root
// is returned.
request *elv_rb_find(rb_root *root, u64 sector)
{
    rb_node *n = root->rb_node;
    while (n) {
        request *rq = container_of(n, request, sort_node);
        if (sector < blk_rq_pos(rq))
            n = n->rb_left;
        else if (sector > blk_rq_pos(rq))
            n = n->rb_right;
        else
            return rq;
    }
    return nullptr;
}

request *elv_rb_former_request(request_queue *, request *rq)
{
    rb_node *p = rb_prev(&rq->sort_node);
    return p ? container_of(p, request, sort_node) : nullptr;
}

request *elv_rb_latter_request(request_queue *, request *rq)
{
    rb_node *n = rb_next(&rq->sort_node);
    return n ? container_of(n, request, sort_node) : nullptr;
}

// Merge lookups.

bool elv_bio_merge_ok(request *rq, bio *b)
{
    if (!rq_merge_ok(rq, b))
        return false;
    iosched_queue *e = rq->queue->elevator;
    if (e && e->kind->ops.allow_merge)
        return e->kind->ops.allow_merge(rq->queue, rq, b);
    return true;
}

int elevator_merge_lookup(request_queue *q, request **req, bio *b)
{
    if (blk_queue_flag_test(qflag_nomerges, q) || (b->opf & op_nomerge_flags))
        return elv_no_merge;
    if (q->last_merge && elv_bio_merge_ok(q->last_merge, b)) {
        int kind = merge_position(q->last_merge, b);
        if (kind != elv_no_merge) {
            *req = q->last_merge;
            return kind;
        }
    }
    if (blk_queue_flag_test(qflag_no_extended_merges, q) || !q->elevator)
        return elv_no_merge;
    // The hash finds requests that end where the bio starts, hence back merges. A front merge with
    // a request other than last_merge is left to the kind's request_merge hook.
    request *rq = elv_rqhash_lookup(q, b->iter.sector);
    if (rq && elv_bio_merge_ok(rq, b)) {
        *req = rq;
        if (req_op(rq) == req_op_discard && q->limits.max_discard_segments > 1)
            return elv_discard_merge;
        return elv_back_merge;
    }
    if (q->elevator->kind->ops.request_merge)
        return q->elevator->kind->ops.request_merge(q, req, b);
    return elv_no_merge;
}

bool elevator_insert_merge(request_queue *q, request *rq)
{
    if (blk_queue_flag_test(qflag_nomerges, q))
        return false;
    if (q->last_merge && request_merge_try(q, q->last_merge, rq))
        return true;
    if (blk_queue_flag_test(qflag_no_extended_merges, q) || !q->elevator)
        return false;
    bool ret = false;
    // Each merge may make the grown request touch another one in front, so it is looked up again.
    // With sectors 0-8 and 8-16 hashed and rq at 16-24, the first round finds 8-16 by key 16 and
    // the second finds 0-8 by key 8.
    for (;;) {
        request *h = elv_rqhash_lookup(q, blk_rq_pos(rq));
        if (!h || !request_merge_try(q, h, rq))
            break;
        ret = true;
        rq = h;
    }
    return ret;
}

void elevator_merged_request(request_queue *q, request *rq, int kind)
{
    iosched_queue *e = q->elevator;
    if (!e)
        return;
    if (e->kind->ops.request_merged)
        e->kind->ops.request_merged(q, rq, kind);
    // A front merge moves the start and leaves the end alone, so the hash key stays as it was.
    if (kind == elv_back_merge)
        elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

void elevator_requests_merged(request_queue *q, request *rq, request *next)
{
    iosched_queue *e = q->elevator;
    if (!e)
        return;
    if (e->kind->ops.requests_merged)
        e->kind->ops.requests_merged(q, rq, next);
    elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

request *elevator_next_request(request_queue *q, request *rq)
{
    iosched_queue *e = q->elevator;
    return e && e->kind->ops.next_request ? e->kind->ops.next_request(q, rq) : nullptr;
}

request *elevator_prev_request(request_queue *q, request *rq)
{
    iosched_queue *e = q->elevator;
    return e && e->kind->ops.former_request ? e->kind->ops.former_request(q, rq) : nullptr;
}

// Attachment.

void elevator_init_default(request_queue *q)
{
    if (!elv_support_iosched(q))
        return;
    WARN_ON_ONCE(blk_queue_flag_test(qflag_registered, q));
    if (q->elevator)
        return;
    iosched_kind *e;
    // Required features take precedence over the name. Otherwise a single hardware queue gets
    // mq-deadline, if registered already, as no module is loaded here; a queue with more starts
    // without a scheduler.
    if (q->required_elevator_features)
        e = elevator_get_by_features(q);
    else
        e = q->nr_hw_queues == 1 ? elevator_get(q, "mq-deadline", false) : nullptr;
    if (!e)
        return;
    // Freezing drains the requests in flight and quiescing stops dispatch, so no request meets a
    // half-built elevator. The two are undone in reverse order.
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    int err = sched_init(q, e);
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
    if (err) {
        printk(KERN_WARNING "\"%s\" elevator initialization failed, falling back to \"none\"\n", e->name);
        module_put(e->owner);
    }
}

void elevator_queue_exit(request_queue *q, iosched_queue *eq)
{
    sched_free_requests(q);
    mutex_lock(&eq->sysfs_lock);
    sched_exit(q, eq);
    mutex_unlock(&eq->sysfs_lock);
    kobject_put(&eq->kobj);
}

int elevator_register_queue(request_queue *q, bool uevent)
{
    iosched_queue *e = q->elevator;
    int err = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
    if (!err) {
        for (iosched_attr *a = e->kind->attrs; a && a->attr.name; a++)
            if (sysfs_create_file(&e->kobj, &a->attr))
                break;
        if (uevent)
            kobject_uevent(&e->kobj, KOBJ_ADD);
        e->registered = 1;
    }
    return err;
}

void elevator_unregister_queue(request_queue *q)
{
    iosched_queue *e = q->elevator;
    if (!e || !e->registered)
        return;
    kobject_uevent(&e->kobj, KOBJ_REMOVE);
    kobject_del(&e->kobj);
    e->registered = 0;
}

// Needs the queue frozen and quiesced, as switch_frozen does. A null kind means no scheduler. The
// old elevator goes before the new one is tried, so a failure does not bring it back.
int iosched_switch(request_queue *q, iosched_kind *kind)
{
    if (q->elevator) {
        if (q->elevator->registered)
            elevator_unregister_queue(q);
        ioc_unlink_queue(q);
        elevator_queue_exit(q, q->elevator);
    }
    // The kind's module reference is the new elevator's from here on, or
    // given back when none could be made.
    int ret = sched_init(q, kind);
    if (ret) {
        if (kind)
            module_put(kind->owner);
        return ret;
    }
    if (kind) {
        ret = elevator_register_queue(q, true);
        if (ret)
            elevator_queue_exit(q, q->elevator);
    }
    return ret;
}

namespace {

int switch_frozen(request_queue *q, iosched_kind *kind)
{
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    int ret = iosched_switch(q, kind);
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
    return ret;
}

} // namespace

ssize_t elevator_sysfs_store(request_queue *q, const char *text, size_t count)
{
    // A queue that cannot take a scheduler accepts the write and ignores it.
    if (!elv_support_iosched(q))
        return (ssize_t)count;
    if (!blk_queue_flag_test(qflag_registered, q))
        return -ENOENT;
    if (!strncmp(text, "none", 4)) {
        if (!q->elevator)
            return (ssize_t)count;
        int ret = switch_frozen(q, nullptr);
        return ret ? ret : (ssize_t)count;
    }
    // strim edits in place, so it works on a copy. The copy holds at most 15 characters of the
    // name, and the trailing newline is cut off.
    char buf[16];
    strlcpy(buf, text, sizeof(buf));
    const char *name = strim(buf);
    iosched_kind *e = elevator_get(q, name, true);
    if (!e)
        return -EINVAL;
    // The kind is already active: the reference just taken is given back and the queue is spared a
    // freeze.
    if (q->elevator && elevator_match(q->elevator->kind, e->name)) {
        module_put(e->owner);
        return (ssize_t)count;
    }
    int ret = switch_frozen(q, e);
    return ret ? ret : (ssize_t)count;
}

// The active entry stands in brackets: "[none] mq-deadline" without a scheduler, "[mq-deadline]
// none" with that one. Kinds lacking a required feature are left out unless active.
ssize_t elevator_sysfs_show(request_queue *q, char *page)
{
    if (!queue_is_mq(q))
        return sprintf(page, "none\n");
    iosched_queue *eq = q->elevator;
    int len = 0;
    if (!eq)
        len += sprintf(page + len, "[none] ");
    spin_lock(&elv_list_lock);
    for (iosched_kind *k : list_items(&elv_list, &iosched_kind::list)) {
        if (eq && elevator_match(k, eq->kind->name)) {
            len += sprintf(page + len, "[%s] ", eq->kind->name);
            continue;
        }
        if (elv_support_iosched(q) &&
            (k->features & q->required_elevator_features) == q->required_elevator_features)
            len += sprintf(page + len, "%s ", k->name);
    }
    spin_unlock(&elv_list_lock);
    if (eq)
        len += sprintf(page + len, "none");
    len += sprintf(page + len, "\n");
    return len;
}
