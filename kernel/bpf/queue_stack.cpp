// Queue and stack maps: values without keys in one ring of max_entries + 1
// slots (one stays free so that head = tail means empty). Values are
// copied in and out under the lock, never handed out by address.
#include <morvu/bpf_maps.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

// Serves both map types from one ring: push is shared and writes at head, while the two take
// functions differ in the end they read, tail for the queue and the slot before head for the
// stack. Pop and peek are the same take with remove set or clear. After creation, head, tail and
// the slots are touched under the map's spinlock, and size stays fixed. The key-based operations
// are stubs that find nothing or return -EINVAL, and the two operation tables differ just in pop
// and peek.
constexpr u32 QUEUE_STACK_CREATE_FLAG_MASK = 0x19c;

struct bpf_queue_stack {
    // Must stay the first member: qs_of casts the bpf_map pointer straight to this struct.
    bpf_map map;
    spinlock_t lock;
    // Next slot to write; tail is the oldest value still held.
    u32 head;
    u32 tail;
    u32 size;
    alignas(8) u8 elements[];
};

bpf_queue_stack *qs_of(bpf_map *map) { return reinterpret_cast<bpf_queue_stack *>(map); }
bool qs_empty(const bpf_queue_stack *q) { return q->head == q->tail; }
// With max_entries 3, size is 4; head 3 and tail 0 is full, since the slot after 3 wraps to 0.
bool qs_full(const bpf_queue_stack *q) { return (q->head + 1 == q->size ? 0 : q->head + 1) == q->tail; }
u8 *qs_slot(bpf_queue_stack *q, u32 i) { return q->elements + (size_t)i * q->map.value_size; }

int queue_stack_check_attr(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    if (!bpf_capable())
        return -EPERM;
    const u32 flags = bpf_attr_u32(attr, map_flags);
    if (!bpf_attr_u32(attr, max_entries) || bpf_attr_u32(attr, key_size) || !bpf_attr_u32(attr, value_size) ||
        (flags & ~QUEUE_STACK_CREATE_FLAG_MASK) || ((flags & BPF_F_RDONLY_PROG) && (flags & BPF_F_WRONLY_PROG)))
        return -EINVAL;
    if (bpf_attr_u32(attr, value_size) > 0x400000)
        return -E2BIG;
    return 0;
}

bpf_map *queue_stack_create(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    const u64 size = (u64)bpf_attr_u32(attr, max_entries) + 1;
    const u64 bytes = sizeof(bpf_queue_stack) + size * bpf_attr_u32(attr, value_size);
    // The charge comes before the memory, and a failure after this point must release it, until
    // bpf_map_charge_transfer hands it to the map.
    bpf_map_charge charge = {};
    const int r = bpf_map_charge_setup(&charge, bytes);
    if (r)
        return ERR_PTR<bpf_map>(r);
    const int node = (bpf_attr_u32(attr, map_flags) & BPF_F_NUMA_NODE) ? (int)bpf_attr_u32(attr, numa_node) : -1;
    bpf_queue_stack *q = static_cast<bpf_queue_stack *>(bpf_map_mem_alloc(bytes, node));
    if (!q) {
        bpf_map_charge_release(&charge);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    bpf_map_init_from_create_attr(&q->map, attr);
    bpf_map_charge_transfer(&q->map.charge, &charge);
    spin_lock_init(&q->lock);
    q->size = (u32)size;
    q->head = q->tail = 0;
    return &q->map;
}

void queue_stack_destroy(bpf_map *map) { bpf_map_mem_free(map); }

int queue_stack_push(bpf_map *map, const void *value, u64 flags)
{
    bpf_queue_stack *q = qs_of(map);
    // Lets through 0 and BPF_EXIST; the latter means here that a full ring gives up its oldest
    // value.
    if ((flags & BPF_NOEXIST) || flags > BPF_EXIST)
        return -EINVAL;
    spin_lock_irqsave_guard g(&q->lock);
    if (qs_full(q)) {
        if (!(flags & BPF_EXIST))
            return -E2BIG;
        // Dropping the oldest value makes room, for a stack too. With size 4, head 3 and tail 0,
        // tail becomes 1, the value goes to slot 3 and head wraps to 0.
        if (++q->tail >= q->size)
            q->tail = 0;
    }
    memcpy(qs_slot(q, q->head), value, map->value_size);
    if (++q->head >= q->size)
        q->head = 0;
    return 0;
}

int queue_take(bpf_map *map, void *value, bool remove)
{
    bpf_queue_stack *q = qs_of(map);
    spin_lock_irqsave_guard g(&q->lock);
    if (qs_empty(q)) {
        // An empty ring still clears the caller's buffer, so no stale bytes are left in it.
        memset(value, 0, map->value_size);
        return -ENOENT;
    }
    memcpy(value, qs_slot(q, q->tail), map->value_size);
    if (remove && ++q->tail >= q->size)
        q->tail = 0;
    return 0;
}

int stack_take(bpf_map *map, void *value, bool remove)
{
    bpf_queue_stack *q = qs_of(map);
    spin_lock_irqsave_guard g(&q->lock);
    if (qs_empty(q)) {
        memset(value, 0, map->value_size);
        return -ENOENT;
    }
    // The newest value lies just below head; with head 0 that is the last slot, size - 1. A pop
    // moves head back onto it, so the next push reuses the slot.
    const u32 index = q->head ? q->head - 1 : q->size - 1;
    memcpy(value, qs_slot(q, index), map->value_size);
    if (remove)
        q->head = index;
    return 0;
}

int queue_pop(bpf_map *map, void *value) { return queue_take(map, value, true); }
int queue_peek(bpf_map *map, void *value) { return queue_take(map, value, false); }
int stack_pop(bpf_map *map, void *value) { return stack_take(map, value, true); }
int stack_peek(bpf_map *map, void *value) { return stack_take(map, value, false); }

void *queue_stack_lookup(bpf_map *, const void *) { return nullptr; }
int queue_stack_update(bpf_map *, const void *, const void *, u64) { return -EINVAL; }
int queue_stack_delete(bpf_map *, const void *) { return -EINVAL; }
int queue_stack_next_key(bpf_map *, const void *, void *) { return -EINVAL; }

} // namespace

constexpr bpf_map_operations queue_map_ops = {
    .map_check_attr = queue_stack_check_attr,
    .map_create = queue_stack_create,
    .map_free = queue_stack_destroy,
    .map_next_key = queue_stack_next_key,
    .map_lookup = queue_stack_lookup,
    .map_update = queue_stack_update,
    .map_delete = queue_stack_delete,
    .map_push = queue_stack_push,
    .map_pop = queue_pop,
    .map_peek = queue_peek,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_queue_stack",
};

constexpr bpf_map_operations stack_map_ops = {
    .map_check_attr = queue_stack_check_attr,
    .map_create = queue_stack_create,
    .map_free = queue_stack_destroy,
    .map_next_key = queue_stack_next_key,
    .map_lookup = queue_stack_lookup,
    .map_update = queue_stack_update,
    .map_delete = queue_stack_delete,
    .map_push = queue_stack_push,
    .map_pop = stack_pop,
    .map_peek = stack_peek,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_queue_stack",
};
