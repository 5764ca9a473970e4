// Descriptor arrays: arrays whose slots hold references taken from
// descriptors written by user space. Each slot is a 64-bit word so that
// the inline lookup's 64-bit load reads it on any processor. The perf-event
// array exists but can hold nothing: this system has no performance
// events. Program and control-group arrays are not built here.
#include <morvu/bpf_maps.h>
#include <morvu/bitops.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/rcupdate.h>
#include <morvu/string.h>

namespace {

bpf_array *array_of(bpf_map *map) { return reinterpret_cast<bpf_array *>(map); }

u64 *slot(bpf_array *a, u32 index) { return reinterpret_cast<u64 *>(a->value + (size_t)a->elem_size * (index & a->index_mask)); }

void *slot_xchg(bpf_array *a, u32 index, void *ptr)
{
    irq_save_guard irq;
    u64 *s = slot(a, index);
    void *old = reinterpret_cast<void *>((unsigned long)*s);
    WRITE_ONCE(*s, (u64) reinterpret_cast<unsigned long>(ptr));
    return old;
}

u32 key_index(const void *key)
{
    u32 i;
    memcpy(&i, key, 4);
    return i;
}

int fd_array_check_attr(const bpf_cmd_attr *attr)
{
    const u32 flags = bpf_attr_u32(attr, bpf_attr_off::map_flags);
    if (bpf_attr_u32(attr, bpf_attr_off::value_size) != 4 || (flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)))
        return -EINVAL;
    return array_map_check_attr(attr);
}

void *fd_array_lookup(bpf_map *, const void *) { return ERR_PTR(-EOPNOTSUPP); }

int fd_array_delete(bpf_map *map, const void *key)
{
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return -E2BIG;
    void *old = slot_xchg(array_of(map), i, nullptr);
    if (!old)
        return -ENOENT;
    map->ops->map_fd_put(old, true);
    return 0;
}

void fd_array_clear(bpf_map *map)
{
    for (u32 i = 0; i < map->max_entries; i++)
        (void)fd_array_delete(map, &i);
}

void fd_array_free_empty(bpf_map *map) { array_map_destroy(map); }

int refuse_btf(const bpf_map *, const btf *, const void *, const void *) { return -ENOTSUPP; }

// ---- perf-event array ----

void *perf_event_array_get(bpf_map *, file *, int) { return ERR_PTR(-EINVAL); }
// Nothing is ever stored, so nothing is ever put.
void perf_event_array_put(void *, bool) {}
void perf_event_array_release(bpf_map *, file *) {}

void perf_event_array_destroy(bpf_map *map)
{
    if (map->map_flags & BPF_F_PRESERVE_ELEMS)
        fd_array_clear(map);
    fd_array_free_empty(map);
}

// ---- array of maps ----

bpf_map *array_of_maps_create(const bpf_cmd_attr *attr)
{
    bpf_map *tmpl = inner_map_template_create((int)bpf_attr_u32(attr, bpf_attr_off::inner_map_fd));
    if (IS_ERR(tmpl))
        return tmpl;
    bpf_map *map = array_map_create(attr);
    if (IS_ERR(map)) {
        inner_map_template_free(tmpl);
        return map;
    }
    map->inner_meta = tmpl;
    return map;
}

void *array_of_maps_lookup(bpf_map *map, const void *key)
{
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return nullptr;
    return reinterpret_cast<void *>((unsigned long)READ_ONCE(*slot(array_of(map), i)));
}

int array_of_maps_gen_lookup(bpf_map *map, bpf_insn *insn)
{
    const bpf_array *a = reinterpret_cast<const bpf_array *>(map);
    bpf_insn *p = insn;
    *p++ = bpf_make_insn(BPF_ALU64 | BPF_ADD | BPF_K, 1, 0, 0, (s32)offsetof(bpf_array, value));
    *p++ = bpf_make_insn(BPF_LDX | BPF_MEM | BPF_W, 0, 2, 0, 0);
    if (map->no_spec_guard) {
        *p++ = bpf_make_insn(BPF_JMP | BPF_JGE | BPF_K, 0, 0, 5, (s32)map->max_entries);
    } else {
        *p++ = bpf_make_insn(BPF_JMP | BPF_JGE | BPF_K, 0, 0, 6, (s32)map->max_entries);
        *p++ = bpf_make_insn(BPF_ALU | BPF_AND | BPF_K, 0, 0, 0, (s32)a->index_mask);
    }
    const u32 es = a->elem_size;
    if ((es & (es - 1)) == 0)
        *p++ = bpf_make_insn(BPF_ALU64 | BPF_LSH | BPF_K, 0, 0, 0, ilog2_u32(es));
    else
        *p++ = bpf_make_insn(BPF_ALU64 | BPF_MUL | BPF_K, 0, 0, 0, (s32)es);
    *p++ = bpf_make_insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 1, 0, 0);
    *p++ = bpf_make_insn(BPF_LDX | BPF_MEM | BPF_DW, 0, 0, 0, 0);
    *p++ = bpf_make_insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1, 0);
    *p++ = bpf_make_insn(BPF_JMP | BPF_JA, 0, 0, 1, 0);
    *p++ = bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
    return (int)(p - insn);
}

void array_of_maps_destroy(bpf_map *map)
{
    inner_map_template_free(map->inner_meta);
    fd_array_clear(map);
    fd_array_free_empty(map);
}

} // namespace

int fd_array_sys_update(bpf_map *map, file *map_file, const void *key, const void *value, u64 flags)
{
    if (flags)
        return -EINVAL;
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return -E2BIG;
    u32 fd;
    memcpy(&fd, value, 4);
    void *ptr = map->ops->map_fd_get(map, map_file, (int)fd);
    if (IS_ERR(ptr))
        return (int)PTR_ERR(ptr);
    void *old = slot_xchg(array_of(map), i, ptr);
    if (old)
        map->ops->map_fd_put(old, true);
    return 0;
}

int fd_array_sys_lookup(bpf_map *map, const void *key, void *value)
{
    if (!map->ops->map_fd_sys_lookup)
        return -ENOTSUPP;
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return -ENOENT;
    rcu_read_lock();
    void *ptr = reinterpret_cast<void *>((unsigned long)READ_ONCE(*slot(array_of(map), i)));
    int r = -ENOENT;
    if (ptr) {
        const u32 id = map->ops->map_fd_sys_lookup(ptr);
        memcpy(value, &id, 4);
        r = 0;
    }
    rcu_read_unlock();
    return r;
}

constexpr bpf_map_operations perf_event_array_map_ops = {
    .map_check_attr = fd_array_check_attr,
    .map_create = array_map_create,
    .map_release = perf_event_array_release,
    .map_free = perf_event_array_destroy,
    .map_next_key = array_map_next_key,
    .map_lookup = fd_array_lookup,
    .map_delete = fd_array_delete,
    .map_fd_get = perf_event_array_get,
    .map_fd_put = perf_event_array_put,
    .map_check_btf = refuse_btf,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_array",
};

constexpr bpf_map_operations array_of_maps_map_ops = {
    .map_check_attr = fd_array_check_attr,
    .map_create = array_of_maps_create,
    .map_free = array_of_maps_destroy,
    .map_next_key = array_map_next_key,
    .map_lookup = array_of_maps_lookup,
    .map_delete = fd_array_delete,
    .map_fd_get = map_of_maps_fd_get,
    .map_fd_put = map_of_maps_fd_put,
    .map_gen_lookup = array_of_maps_gen_lookup,
    .map_fd_sys_lookup = map_of_maps_fd_sys_lookup,
    .map_check_btf = refuse_btf,
    .map_btf_name = "bpf_array",
};
