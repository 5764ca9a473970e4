// Cgroup storage maps (types 19 shared and 21 per-processor): one element
// per (cgroup, attach type), made when a program using the map is attached
// and reached by it through the local-storage helper. User space reads and
// writes elements but never creates or deletes them.
#include <morvu/bpf_maps.h>
#include <morvu/bpf_map.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/errno.h>
#include <morvu/percpu.h>
#include <morvu/rbtree.h>
#include <morvu/rcupdate.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>

// Keeps each linked element in a tree for lookup by key, on a list of its map for iteration and
// teardown, and on a list of its cgroup. An element passes through bpf_cgroup_storage_new,
// cgroup_storage_link, cgroup_storage_unlink and bpf_cgroup_storage_release in that order, and its
// memory is freed after an RCU grace period. Lookups search under the map's lock but hand out
// pointers used after it is dropped, so users rely on RCU. A shared value sits in its own buffer
// with its own RCU node, which lets an update swap buffers while earlier readers finish.
struct cgroup_storage_buffer {
    rcu_callback_node rcu;
    alignas(8) u8 data[];
};

struct bpf_cgroup_storage_map {
    // Must stay the first member, because smap_of casts a bpf_map pointer straight to this type.
    bpf_map map;
    // Guards the tree and the list below, and is taken with interrupts disabled.
    spinlock_t lock;
    rb_root root;
    list_head list;
};

struct cgroup_storage {
    // The percpu flag says which member is in use: buf for type 19, percpu_buf for type 21.
    union {
        cgroup_storage_buffer *buf;
        void *percpu_buf;
    };
    bpf_cgroup_storage_map *map;
    cgroup_storage_key key;
    list_head list_map;
    list_head list_cg;
    rb_node node;
    // False if the key was already in the tree at link time; unlink must then not erase a node
    // that was never inserted.
    bool in_tree;
    bool percpu; // kept here: the map may be gone when the element is freed
    rcu_callback_node rcu;
};

namespace {

constexpr u32 CGROUP_STORAGE_CREATE_FLAG_MASK = 0x19c;
constexpr u32 MAP_SHARED_STORAGE = 19, MAP_PERCPU_STORAGE = 21;

bpf_cgroup_storage_map *smap_of(bpf_map *map) { return reinterpret_cast<bpf_cgroup_storage_map *>(map); }

// Orders by cgroup id, then attach type. With an 8-byte key the attach type is ignored, so (7, 1)
// and (7, 2) are the same element; with the full key they compare as -1.
int key_cmp(const bpf_map *map, const cgroup_storage_key *a, const cgroup_storage_key *b)
{
    if (a->cgroup_inode_id != b->cgroup_inode_id)
        return a->cgroup_inode_id < b->cgroup_inode_id ? -1 : 1;
    if (map->key_size == 8 || a->attach_type == b->attach_type)
        return 0;
    return a->attach_type < b->attach_type ? -1 : 1;
}

// The user's key as a full record: an 8-byte key is the cgroup id alone.
cgroup_storage_key user_key(const bpf_map *map, const void *key)
{
    // Zeroed first, so a short key leaves attach_type at 0; the copy below then reads no more than
    // the 8 bytes supplied.
    cgroup_storage_key k = {};
    memcpy(&k, key, map->key_size == 8 ? 8 : sizeof(k));
    return k;
}

// Pages charged for one element. bpf_cgroup_storage_new and bpf_cgroup_storage_release both
// compute it from the map, so charge and refund match only while type and value size stay fixed.
u32 elem_pages(const bpf_map *map)
{
    const u64 bytes = map->map_type == MAP_SHARED_STORAGE
                          ? sizeof(cgroup_storage) + sizeof(cgroup_storage_buffer) + map->value_size
                          : (u64)bpf_round_up8(map->value_size) * BPF_NR_CPUS;
    // Rounds up to whole pages: a shared value of 4096 bytes plus its two headers costs 2 pages.
    return (u32)((bytes + 4095) / 4096);
}

// The caller holds smap->lock. p points at the link to follow, not at the node, so the loop ends
// on the empty slot where the new node is hung. An equal key returns false and leaves the tree
// unchanged.
bool tree_insert(bpf_cgroup_storage_map *smap, cgroup_storage *st)
{
    rb_node **p = &smap->root.rb_node, *parent = nullptr;
    while (*p) {
        cgroup_storage *cur = rb_entry(*p, cgroup_storage, node);
        parent = *p;
        const int c = key_cmp(&smap->map, &st->key, &cur->key);
        if (c < 0)
            p = &(*p)->rb_left;
        else if (c > 0)
            p = &(*p)->rb_right;
        else
            return false;
    }
    rb_link_node(&st->node, parent, p);
    rb_insert_color(&st->node, &smap->root);
    return true;
}

void buffer_free_rcu(rcu_callback_node *head) { kfree(container_of(head, cgroup_storage_buffer, rcu)); }

void storage_free_rcu(rcu_callback_node *head)
{
    cgroup_storage *st = container_of(head, cgroup_storage, rcu);
    // The value can be freed directly: the element's grace period has also covered readers of its
    // current buffer.
    if (st->percpu)
        free_percpu(st->percpu_buf);
    else
        kfree(st->buf);
    kfree(st);
}

int cgroup_storage_check_attr(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    const u32 ks = bpf_attr_u32(attr, key_size), vs = bpf_attr_u32(attr, value_size),
              flags = bpf_attr_u32(attr, map_flags);
    if (ks != 8 && ks != sizeof(cgroup_storage_key))
        return -EINVAL;
    if (!vs)
        return -EINVAL;
    if (vs > 4096)
        return -E2BIG;
    // Read-only and write-only access for programs exclude each other.
    if ((flags & ~CGROUP_STORAGE_CREATE_FLAG_MASK) || ((flags & BPF_F_RDONLY_PROG) && (flags & BPF_F_WRONLY_PROG)))
        return -EINVAL;
    // Elements appear as programs are attached, not up to a requested capacity, so the entry count
    // must be 0.
    if (bpf_attr_u32(attr, max_entries))
        return -EINVAL;
    return 0;
}

bpf_map *cgroup_storage_map_create(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    bpf_map_charge charge = {};
    // The charge is taken before the allocation and given back if that fails; on success it moves
    // into the map.
    int r = bpf_map_charge_setup(&charge, sizeof(bpf_cgroup_storage_map));
    if (r)
        return ERR_PTR<bpf_map>(r);
    const int node = (bpf_attr_u32(attr, map_flags) & BPF_F_NUMA_NODE) ? (int)bpf_attr_u32(attr, numa_node) : -1;
    auto *smap = static_cast<bpf_cgroup_storage_map *>(bpf_map_mem_alloc(sizeof(bpf_cgroup_storage_map), node));
    if (!smap) {
        bpf_map_charge_release(&charge);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    // Has to precede the setup below, as clearing later would wipe the attributes and the charge.
    memset(static_cast<void *>(smap), 0, sizeof(*smap));
    bpf_map_init_from_create_attr(&smap->map, attr);
    bpf_map_charge_transfer(&smap->map.charge, &charge);
    spin_lock_init(&smap->lock);
    smap->root = RB_ROOT;
    INIT_LIST_HEAD(&smap->list);
    return &smap->map;
}

void cgroup_storage_map_destroy(bpf_map *map)
{
    bpf_cgroup_storage_map *smap = smap_of(map);
    // Unlinking also edits cgroup lists that hold elements of other maps. Those have different map
    // locks, so the map's own lock is not enough to serialise that.
    mutex_lock(&cgroup_tree_mutex);
    while (!list_empty(&smap->list)) {
        cgroup_storage *st = list_first_entry(&smap->list, cgroup_storage, list_map);
        cgroup_storage_unlink(st);
        // Release comes after unlink, since it queues the element for freeing and no new lookup
        // may find it. The unlink also shortens the list, which is what ends the loop.
        bpf_cgroup_storage_release(st);
    }
    mutex_unlock(&cgroup_tree_mutex);
    WARN_ON(smap->root.rb_node);
    WARN_ON(!list_empty(&smap->list));
    // Element callbacks may still be pending here; storage_free_rcu does not touch the map.
    bpf_map_mem_free(smap);
}

void *cgroup_storage_map_lookup(bpf_map *map, const void *key)
{
    const cgroup_storage_key k = user_key(map, key);
    cgroup_storage *st = cgroup_storage_lookup(map, &k, false);
    // An update can swap the buffer at any moment, so the pointer is read once. Per-processor maps
    // get null here.
    return st && map->map_type == MAP_SHARED_STORAGE ? READ_ONCE(st->buf)->data : nullptr;
}

int cgroup_storage_map_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    // Flags of 0 do not create anything either: a missing element gives -ENOENT further down.
    if (flags != 0 && flags != BPF_EXIST && flags != BPF_F_LOCK && flags != (BPF_F_LOCK | BPF_EXIST))
        return -EINVAL;
    if ((flags & BPF_F_LOCK) && !bpf_map_has_lock(map))
        return -EINVAL;
    const cgroup_storage_key k = user_key(map, key);
    cgroup_storage *st = cgroup_storage_lookup(map, &k, false);
    if (!st)
        return -ENOENT;
    // With the lock flag the bytes are copied into the current buffer under the value's own lock,
    // and no buffer is swapped.
    if (flags & BPF_F_LOCK) {
        bpf_map_value_copy_locked(map, st->buf->data, value, false);
        return 0;
    }
    auto *nbuf = static_cast<cgroup_storage_buffer *>(
        kzalloc(sizeof(cgroup_storage_buffer) + map->value_size, GFP_ATOMIC | __GFP_NOWARN));
    if (!nbuf)
        return -ENOMEM;
    memcpy(nbuf->data, value, map->value_size);
    // The lock word in the caller's bytes means nothing, so it is zeroed before the buffer is
    // published; otherwise the value could start out looking locked.
    if (bpf_map_has_lock(map))
        memset(nbuf->data + map->lock_offset, 0, 4);
    // The exchange publishes a fully filled buffer and gives each of two racing updates a
    // different old one, so neither is freed twice. Readers of the old buffer are covered by the
    // grace period.
    cgroup_storage_buffer *old = __atomic_exchange_n(&st->buf, nbuf, __ATOMIC_SEQ_CST);
    call_rcu(&old->rcu, buffer_free_rcu);
    return 0;
}

int cgroup_storage_map_delete(bpf_map *, const void *) { return -EINVAL; }

int cgroup_storage_map_next_key(bpf_map *map, const void *key, void *next_key)
{
    bpf_cgroup_storage_map *smap = smap_of(map);
    // Held over the lookup, the step and the copy so the next element cannot be unlinked in
    // between. The lookup is told so, as taking the lock again would deadlock.
    spin_lock_irqsave_guard g(&smap->lock);
    if (list_empty(&smap->list))
        return -ENOENT;
    cgroup_storage *next;
    if (key) {
        const cgroup_storage_key k = user_key(map, key);
        cgroup_storage *st = cgroup_storage_lookup(map, &k, true);
        // A key that has gone ends the walk with the same error as the last key.
        if (!st || list_is_last(&st->list_map, &smap->list))
            return -ENOENT;
        next = list_next_entry(st, list_map);
    } else {
        // New elements are added at the head, so a walk goes from newest to oldest.
        next = list_first_entry(&smap->list, cgroup_storage, list_map);
    }
    memcpy(next_key, &next->key, map->key_size == 8 ? 8 : sizeof(cgroup_storage_key));
    return 0;
}

void cgroup_storage_map_show_elem(bpf_map *map, const void *key, seq_file *m)
{
    const cgroup_storage_key k = user_key(map, key);
    cgroup_storage *st = cgroup_storage_lookup(map, &k, false);
    if (!st)
        return;
    // Without type information the key and value print as hex words.
    seq_printf(m, "%llu", (unsigned long long)st->key.cgroup_inode_id);
    // For cgroup 5, attach type 2 and the value bytes 0a 00, a shared map prints "5 2: 0a00"; with
    // an 8-byte key it prints "5: 0a00".
    if (map->key_size != 8)
        seq_printf(m, " %u", st->key.attach_type);
    const u8 *v = map->map_type == MAP_SHARED_STORAGE ? st->buf->data : static_cast<const u8 *>(st->percpu_buf);
    if (map->map_type == MAP_SHARED_STORAGE) {
        seq_printf(m, ": ");
        for (u32 i = 0; i < map->value_size; i++)
            seq_printf(m, "%02x", v[i]);
        seq_printf(m, "\n");
        return;
    }
    seq_printf(m, ": {\n");
    for (u32 cpu = 0; cpu < BPF_NR_CPUS; cpu++) {
        seq_printf(m, "\tcpu%u: ", cpu);
        for (u32 i = 0; i < map->value_size; i++)
            seq_printf(m, "%02x", v[i]);
        seq_printf(m, "\n");
    }
    seq_printf(m, "}\n");
}

} // namespace

constinit const bpf_map_operations cgroup_storage_map_ops = {
    .map_check_attr = cgroup_storage_check_attr,
    .map_create = cgroup_storage_map_create,
    .map_free = cgroup_storage_map_destroy,
    .map_next_key = cgroup_storage_map_next_key,
    .map_lookup = cgroup_storage_map_lookup,
    .map_update = cgroup_storage_map_update,
    .map_delete = cgroup_storage_map_delete,
    .map_show_elem = cgroup_storage_map_show_elem,
    .map_btf_name = "bpf_cgroup_storage_map",
};

int percpu_cgroup_storage_sys_lookup(bpf_map *map, const void *key, void *value)
{
    const cgroup_storage_key k = user_key(map, key);
    cgroup_storage *st = cgroup_storage_lookup(map, &k, false);
    if (!st)
        return -ENOENT;
    // The caller's buffer has one slot per processor, each the value size rounded up to 8: a value
    // of 12 bytes gives slots at 0, 16, 32 and so on.
    const u32 size = bpf_round_up8(map->value_size);
    for (u32 cpu = 0; cpu < BPF_NR_CPUS; cpu++)
        memcpy(static_cast<u8 *>(value) + cpu * size, st->percpu_buf, size);
    return 0;
}

int percpu_cgroup_storage_sys_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    // The lock flag, which shared maps may accept, is refused here.
    if (flags != 0 && flags != BPF_EXIST)
        return -EINVAL;
    const cgroup_storage_key k = user_key(map, key);
    cgroup_storage *st = cgroup_storage_lookup(map, &k, false);
    if (!st)
        return -ENOENT;
    const u32 size = bpf_round_up8(map->value_size);
    for (u32 cpu = 0; cpu < BPF_NR_CPUS; cpu++)
        for (u32 off = 0; off < size; off += 8)
            memcpy(static_cast<u8 *>(st->percpu_buf) + off, static_cast<const u8 *>(value) + cpu * size + off, 8);
    return 0;
}

// Pass locked as true only with smap->lock held. After an unlocked call the element stays valid
// through the caller's RCU read section, because elements are freed by call_rcu.
cgroup_storage *cgroup_storage_lookup(bpf_map *map, const cgroup_storage_key *key, bool locked)
{
    bpf_cgroup_storage_map *smap = smap_of(map);
    unsigned long irqf = 0;
    if (!locked)
        spin_lock_irqsave(&smap->lock, irqf);
    rb_node *n = smap->root.rb_node;
    cgroup_storage *found = nullptr;
    while (n) {
        cgroup_storage *st = rb_entry(n, cgroup_storage, node);
        const int c = key_cmp(map, key, &st->key);
        if (c < 0) {
            n = n->rb_left;
        } else if (c > 0) {
            n = n->rb_right;
        } else {
            found = st;
            break;
        }
    }
    if (!locked)
        spin_unlock_irqrestore(&smap->lock, irqf);
    return found;
}

bpf_map *bpf_cgroup_storage_map_of(const bpf_prog *prog, unsigned stype)
{
    const bpf_prog_auxrec *aux = prog->aux;
    // Zero selects the shared type and any other value the per-processor type; the first bound map
    // of that type wins.
    const u32 want = stype ? MAP_PERCPU_STORAGE : MAP_SHARED_STORAGE;
    for (u32 i = 0; i < aux->bound_map_cnt; i++)
        if (aux->bound_maps[i]->map_type == want)
            return aux->bound_maps[i];
    return nullptr;
}

// Callers must tell three results apart: null when the program has no such map, an error pointer
// when charging or allocating fails, and otherwise an element not yet linked anywhere.
cgroup_storage *bpf_cgroup_storage_new(bpf_prog *prog, unsigned stype)
{
    bpf_map *map = bpf_cgroup_storage_map_of(prog, stype);
    if (!map)
        return nullptr;
    const u32 pages = elem_pages(map);
    if (bpf_map_charge_more(map, pages))
        return ERR_PTR<cgroup_storage>(-EPERM);
    auto *st = static_cast<cgroup_storage *>(kzalloc(sizeof(cgroup_storage), GFP_USER | __GFP_NOWARN));
    if (!st)
        goto enomem;
    if (stype == 0) {
        st->buf = static_cast<cgroup_storage_buffer *>(
            kzalloc(sizeof(cgroup_storage_buffer) + map->value_size, GFP_USER | __GFP_NOWARN));
        if (!st->buf)
            goto enomem;
    } else {
        st->percpu = true;
        st->percpu_buf = __alloc_percpu_gfp(bpf_round_up8(map->value_size), 8, GFP_USER | __GFP_NOWARN);
        if (!st->percpu_buf)
            goto enomem;
    }
    st->map = smap_of(map);
    // Self-linked heads let cgroup_storage_unlink run on an element that was never linked.
    INIT_LIST_HEAD(&st->list_map);
    INIT_LIST_HEAD(&st->list_cg);
    return st;
enomem:
    bpf_map_charge_less(map, pages);
    // st may be null here, which kfree accepts, so one label serves each failed allocation.
    kfree(st);
    return ERR_PTR<cgroup_storage>(-ENOMEM);
}

void cgroup_storage_link(cgroup_storage *st, cgroup *cg, u32 type)
{
    if (!st)
        return;
    bpf_cgroup_storage_map *smap = st->map;
    // The key must be complete before insertion, because the tree is ordered by it.
    st->key.cgroup_inode_id = cgroup_id(cg);
    st->key.attach_type = type;
    spin_lock_irqsave_guard g(&smap->lock);
    // On a duplicate key the element still joins both lists, so teardown finds it, but lookups
    // keep returning the earlier one.
    st->in_tree = tree_insert(smap, st);
    WARN_ON(!st->in_tree);
    list_add(&st->list_map, &smap->list);
    list_add(&st->list_cg, &cg->bpf.storages);
}

void cgroup_storage_unlink(cgroup_storage *st)
{
    if (!st)
        return;
    bpf_cgroup_storage_map *smap = st->map;
    spin_lock_irqsave_guard g(&smap->lock);
    if (st->in_tree) {
        rb_erase(&st->node, &smap->root);
        st->in_tree = false;
    }
    // Leaves the nodes self-linked, so a second unlink does no harm.
    list_del_init(&st->list_map);
    list_del_init(&st->list_cg);
}

void bpf_cgroup_storage_release(cgroup_storage *st)
{
    if (!st)
        return;
    // Needs the map, so release must run before the map is freed; the callback queued next does
    // not.
    bpf_map_charge_less(&st->map->map, elem_pages(&st->map->map));
    call_rcu(&st->rcu, storage_free_rcu);
}

// The node must come from a cgroup's storages list, since the offset used is that of list_cg.
cgroup_storage *cgroup_storage_from_cg_node(list_head *node) { return container_of(node, cgroup_storage, list_cg); }

void *cgroup_storage_value_ptr(cgroup_storage *st, unsigned stype)
{
    if (!st)
        return nullptr;
    // A shared pointer is good only within the RCU read section it was fetched in, as an update
    // may retire that buffer.
    return stype ? st->percpu_buf : READ_ONCE(st->buf)->data;
}
