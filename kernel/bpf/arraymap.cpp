// Array and per-CPU array maps: every element exists from creation, is
// found by a bound check and a mask, and is never deleted. Without the
// bypass capabilities the slot count is a power of two so that a masked
// index stays inside the allocation.
#include <morvu/bpf_maps.h>
#include <morvu/byteorder.h>
#include <morvu/bitops.h>
#include <morvu/bpf_iter.h>
#include <morvu/btf.h>
#include <morvu/btf_show.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/percpu.h>
#include <morvu/rcupdate.h>
#include <morvu/seq_file.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/vmalloc.h>

namespace {

// Implements arrays, whose values lie inline after the map record, and per-CPU arrays, where the
// same area holds pointers to separately allocated values. Creation relies on the attribute check
// having passed. Lookup and update turn a four-byte key into an index, compare it with max_entries
// and reach the slot through index_mask, while the iterator keeps its own index. Two operation
// tables at the end select the functions, and those shared by both kinds branch on map type 6, the
// per-CPU one.
constexpr u32 ARRAY_CREATE_FLAG_MASK = 0x1d9c;
constexpr u32 ARRAY_MAX_VALUE = 0x400000;

bpf_array *array_of(bpf_map *map) { return reinterpret_cast<bpf_array *>(map); }
const bpf_array *array_of(const bpf_map *map) { return reinterpret_cast<const bpf_array *>(map); }

// The mask doesn't replace the bound check: with 5 entries and mask 7, index 6 passes unchanged,
// so callers compare with max_entries first. The product is taken in size_t so that large maps
// don't overflow 32 bits.
u8 *slot_value(bpf_array *a, u32 index) { return a->value + (size_t)a->elem_size * (index & a->index_mask); }
void *slot_pptr(bpf_array *a, u32 index) { return bpf_array_ptrs(a)[index & a->index_mask]; }

// A key may sit at any alignment in a program's stack: read it byte by
// byte, with no copy through the stack.
u32 key_index(const void *key)
{
    const u8 *b = static_cast<const u8 *>(key);
    // Bytes 05 00 00 00 form 0x05000000, which be32_to_cpu() turns into 5 on a little-endian
    // machine, the same index a native word load gives.
    return be32_to_cpu((u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]);
}

// The mmapable record sits so that its element area starts on page two.
size_t mmap_record_offset() { return PAGE_SIZE - offsetof(bpf_array, value); }

} // namespace

int array_map_check_attr(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    const u32 type = bpf_attr_u32(attr, map_type), flags = bpf_attr_u32(attr, map_flags);
    // A max_entries of zero is refused here; array_map_next_key() relies on that when it computes
    // max_entries - 1.
    if (!bpf_attr_u32(attr, max_entries) || bpf_attr_u32(attr, key_size) != 4 || !bpf_attr_u32(attr, value_size) ||
        (flags & ~ARRAY_CREATE_FLAG_MASK) || ((flags & BPF_F_RDONLY_PROG) && (flags & BPF_F_WRONLY_PROG)))
        return -EINVAL;
    if (type == 6 && (flags & BPF_F_NUMA_NODE))
        return -EINVAL;
    if (type != 2 && (flags & (BPF_F_MMAPABLE | BPF_F_INNER_MAP)))
        return -EINVAL;
    if (type != 4 && (flags & BPF_F_PRESERVE_ELEMS))
        return -EINVAL;
    if (bpf_attr_u32(attr, value_size) > ARRAY_MAX_VALUE)
        return -E2BIG;
    return 0;
}

// Frees the first n pointers only, so a creation that failed at element n can undo exactly what it
// allocated.
static void array_free_percpu(bpf_array *a, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        free_percpu(bpf_array_ptrs(a)[i]);
        cond_resched();
    }
}

bpf_map *array_map_create(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    const bool percpu = bpf_attr_u32(attr, map_type) == 6;
    const bool bypass = capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN);
    const u32 max = bpf_attr_u32(attr, max_entries);
    // Elements are spaced at multiples of 8: a value_size of 5 takes 8 bytes.
    const u32 elem_size = bpf_round_up8(bpf_attr_u32(attr, value_size));
    const bool mmapable = bpf_attr_u32(attr, map_flags) & BPF_F_MMAPABLE;
    u64 pow = 1;
    // Five entries give pow 8 and mask 7; one entry gives pow 1 and mask 0. pow is 64 bits wide so
    // that it can reach 2^32 for more than 0x80000000 entries instead of wrapping to zero and
    // looping forever.
    while (pow < max)
        pow <<= 1;
    const u32 index_mask = max > 0x80000000u ? 0xffffffffu : (u32)(pow - 1);
    u64 slots = max;
    // Without bypass every index the mask can produce needs a slot, so 5 entries get 8. Above
    // 0x80000000 entries that would be 2^32 slots, and creation fails. With bypass exactly max
    // slots are allocated.
    if (!bypass) {
        slots = (u64)index_mask + 1;
        if (slots < max || slots > 0xffffffffull)
            return ERR_PTR<bpf_map>(-E2BIG);
    }
    // The per-CPU area holds only pointers. The mmapable form spends a whole first page on the
    // record and rounds the elements up to full pages, since mapping works page by page.
    u64 size;
    if (percpu)
        size = offsetof(bpf_array, value) + slots * sizeof(void *);
    else if (mmapable)
        size = PAGE_SIZE + ((slots * elem_size + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1));
    else
        size = offsetof(bpf_array, value) + slots * elem_size;
    u64 cost = size;
    if (percpu)
        cost += (u64)max * elem_size * BPF_NR_CPUS;
    bpf_map_charge charge = {};
    int r = bpf_map_charge_setup(&charge, cost);
    if (r)
        return ERR_PTR<bpf_map>(r);
    const int node = (bpf_attr_u32(attr, map_flags) & BPF_F_NUMA_NODE) ? (int)bpf_attr_u32(attr, numa_node) : -1;
    bpf_array *a;
    if (mmapable) {
        u8 *area = static_cast<u8 *>(bpf_map_mem_alloc_mmapable(size, node));
        // Only the shifted address is kept; array_map_destroy() and array_map_mmap() subtract the
        // same offset to get back to the start of the allocation.
        a = area ? reinterpret_cast<bpf_array *>(area + mmap_record_offset()) : nullptr;
    } else {
        a = static_cast<bpf_array *>(bpf_map_mem_alloc(size, node));
    }
    if (!a) {
        bpf_map_charge_release(&charge);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    a->index_mask = index_mask;
    a->map.no_spec_guard = bypass;
    bpf_map_init_from_create_attr(&a->map, attr);
    // From here the charge belongs to the map, so the failure path below releases a->map.charge
    // and not the local one.
    bpf_map_charge_transfer(&a->map.charge, &charge);
    a->elem_size = elem_size;
    if (percpu)
        for (u32 i = 0; i < max; i++) {
            void *p = __alloc_percpu_gfp(elem_size, 8, GFP_USER | __GFP_NOWARN);
            if (!p) {
                array_free_percpu(a, i);
                bpf_map_charge_release(&a->map.charge);
                bpf_map_mem_free(a);
                return ERR_PTR<bpf_map>(-ENOMEM);
            }
            bpf_array_ptrs(a)[i] = p;
            cond_resched();
        }
    return &a->map;
}

void array_map_destroy(bpf_map *map)
{
    bpf_array *a = array_of(map);
    if (map->map_type == 6)
        array_free_percpu(a, map->max_entries);
    if (map->map_flags & BPF_F_MMAPABLE)
        bpf_map_mem_free(reinterpret_cast<u8 *>(a) - mmap_record_offset());
    else
        bpf_map_mem_free(a);
}

namespace {

noinline void *array_map_lookup_unaligned(bpf_map *map, const void *key)
{
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return nullptr;
    return slot_value(array_of(map), i);
}

// Every lookup passes here: an aligned key, as a program's stack key nearly
// always is, is one word load; any other goes out of line (kept in line,
// the compiler takes both forms for one unaligned load, built from bytes).
__unguarded void *array_map_lookup(bpf_map *map, const void *key)
{
    if (reinterpret_cast<uintptr_t>(key) & 3)
        return array_map_lookup_unaligned(map, key);
    const u32 i = *static_cast<const mem_word_alias *>(key);
    if (i >= map->max_entries)
        return nullptr;
    return slot_value(array_of(map), i);
}

void *percpu_array_map_lookup(bpf_map *map, const void *key)
{
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return nullptr;
    return slot_pptr(array_of(map), i);
}

// Every element already exists, so BPF_NOEXIST can only fail and BPF_EXIST means the same as no
// flag. The order of the checks decides the error: unknown flag bits give -EINVAL even when the
// index is out of range too.
int array_map_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    bpf_array *a = array_of(map);
    const u32 i = key_index(key);
    if ((flags >> 32) || (flags & ~BPF_F_LOCK) > BPF_EXIST)
        return -EINVAL;
    if (i >= map->max_entries)
        return -E2BIG;
    if (flags & BPF_NOEXIST)
        return -EEXIST;
    if ((flags & BPF_F_LOCK) && !bpf_map_has_lock(map))
        return -EINVAL;
    if (map->map_type == 6) {
        memcpy(slot_pptr(a, i), value, map->value_size);
        return 0;
    }
    if (flags & BPF_F_LOCK)
        bpf_map_value_copy_locked(map, slot_value(a, i), value, false);
    else
        bpf_map_value_copy(map, slot_value(a, i), value);
    return 0;
}

int array_map_delete(bpf_map *, const void *) { return -EINVAL; }

} // namespace

// A null key starts the walk: it becomes 0xffffffff, which is never below max_entries. With 3
// entries, null gives 0, 0 gives 1, 1 gives 2, 2 gives -ENOENT, and an index out of range such as
// 7 starts again at 0.
int array_map_next_key(bpf_map *map, const void *key, void *next_key)
{
    const u32 i = key ? key_index(key) : 0xffffffffu;
    u32 next;
    if (i >= map->max_entries)
        next = 0;
    else if (i == map->max_entries - 1)
        return -ENOENT;
    else
        next = i + 1;
    memcpy(next_key, &next, 4);
    return 0;
}

namespace {

// Gives the start of the single element; off is checked but not added to the address.
int array_map_direct_value_addr(const bpf_map *map, u64 *imm, u32 off)
{
    if (map->max_entries != 1)
        return -ENOTSUPP;
    if (off >= map->value_size)
        return -EINVAL;
    *imm = reinterpret_cast<unsigned long>(array_of(map)->value);
    return 0;
}

// Turns an address back into an offset. The range is elem_size, so with a value_size of 5 offsets
// up to 7 are accepted here, while array_map_direct_value_addr() stops at 4.
int array_map_direct_value_meta(const bpf_map *map, u64 imm, u32 *off)
{
    const bpf_array *a = array_of(map);
    if (map->max_entries != 1)
        return -ENOTSUPP;
    const u64 base = reinterpret_cast<unsigned long>(a->value);
    if (imm < base || imm >= base + a->elem_size)
        return -ENOENT;
    *off = (u32)(imm - base);
    return 0;
}

int array_map_mmap(bpf_map *map, vm_area_struct *vma)
{
    bpf_array *a = array_of(map);
    if (!(map->map_flags & BPF_F_MMAPABLE))
        return -EINVAL;
    // The limit is the element area rounded up to pages: with 4096-byte pages, 3 elements of 8
    // bytes can be mapped as one page at page offset 0.
    const u64 limit = ((u64)map->max_entries * a->elem_size + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1);
    if ((u64)vma->vm_pgoff * PAGE_SIZE + (vma->vm_end - vma->vm_start) > limit)
        return -EINVAL;
    // Page offset 0 means the first element page, so one page is added to step over the record,
    // which is not mapped.
    return remap_vmalloc_range(vma, reinterpret_cast<u8 *>(a) - mmap_record_offset(), vma->vm_pgoff + 1);
}

// A template with BPF_F_INNER_MAP accepts maps with another max_entries. This depends on
// array_map_gen_lookup() refusing such maps, since it writes max_entries into the program as a
// constant.
bool array_map_template_equal(const bpf_map *tmpl, const bpf_map *map)
{
    if (!map_template_equal(tmpl, map))
        return false;
    return (tmpl->map_flags & BPF_F_INNER_MAP) || tmpl->max_entries == map->max_entries;
}

// Emits the lookup inline: r1 enters as the map pointer and r2 as the key pointer, and r0 leaves
// as the element address or 0. The count returned is 7 instructions with no_spec_guard and 8
// without.
int array_map_gen_lookup(bpf_map *map, bpf_insn *insn)
{
    const bpf_array *a = array_of(map);
    if (map->map_flags & BPF_F_INNER_MAP)
        return -EOPNOTSUPP;
    bpf_insn *p = insn;
    *p++ = bpf_make_insn(BPF_ALU64 | BPF_ADD | BPF_K, 1, 0, 0, (s32)offsetof(bpf_array, value));
    *p++ = bpf_make_insn(BPF_LDX | BPF_MEM | BPF_W, 0, 2, 0, 0);
    // The jump offset must match what follows: 3 skips the scaling, the addition and the jump to
    // land on the final move of 0, and the mask instruction makes it 4. The mask keeps the index
    // inside the allocation even if the CPU speculates past the bound check.
    if (map->no_spec_guard) {
        *p++ = bpf_make_insn(BPF_JMP | BPF_JGE | BPF_K, 0, 0, 3, (s32)map->max_entries);
    } else {
        *p++ = bpf_make_insn(BPF_JMP | BPF_JGE | BPF_K, 0, 0, 4, (s32)map->max_entries);
        *p++ = bpf_make_insn(BPF_ALU | BPF_AND | BPF_K, 0, 0, 0, (s32)a->index_mask);
    }
    const u32 es = a->elem_size;
    // An elem_size of 8 becomes a shift by 3, one of 24 a multiplication.
    if ((es & (es - 1)) == 0)
        *p++ = bpf_make_insn(BPF_ALU64 | BPF_LSH | BPF_K, 0, 0, 0, ilog2_u32(es));
    else
        *p++ = bpf_make_insn(BPF_ALU64 | BPF_MUL | BPF_K, 0, 0, 0, (s32)es);
    *p++ = bpf_make_insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 1, 0, 0);
    *p++ = bpf_make_insn(BPF_JMP | BPF_JA, 0, 0, 1, 0);
    *p++ = bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
    return (int)(p - insn);
}

// A void key only for global data: one element holding a data section.
int array_map_check_btf(const bpf_map *map, const btf *, const void *key_type, const void *value_type)
{
    const auto *kt = static_cast<const btf_type_record *>(key_type);
    const auto *vt = static_cast<const btf_type_record *>(value_type);
    if (btf_is_void_record(kt)) {
        if (map->map_type != 2 || map->max_entries != 1 || btf_kind_of(vt) != BTF_KIND_DATASEC)
            return -EINVAL;
        return 0;
    }
    if (btf_kind_of(kt) != BTF_KIND_INT)
        return -EINVAL;
    const u32 d = btf_int_data(kt);
    // The key must be exactly 32 bits wide at bit offset 0, matching key_size 4; signedness isn't
    // looked at.
    if (btf_int_bits(d) != 32 || btf_int_offset(d))
        return -EINVAL;
    return 0;
}

void array_map_show_elem(bpf_map *map, const void *key, seq_file *m)
{
    rcu_read_lock();
    const void *value = array_map_lookup(map, key);
    if (value) {
        // A map without a key type prints its value with no index in front.
        if (map->key_type_ref)
            seq_printf(m, "%u: ", key_index(key));
        btf_value_seq_show(map->type_info, map->value_type_ref, value, m);
        seq_puts(m, "\n");
    }
    rcu_read_unlock();
}

void percpu_array_map_show_elem(bpf_map *map, const void *key, seq_file *m)
{
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return;
    rcu_read_lock();
    seq_printf(m, "%u: {\n", i);
    for (u32 cpu = 0; cpu < BPF_NR_CPUS; cpu++) {
        seq_printf(m, "\tcpu%u: ", cpu);
        btf_value_seq_show(map->type_info, map->value_type_ref, slot_pptr(array_of(map), i), m);
        seq_puts(m, "\n");
    }
    seq_puts(m, "}\n");
    rcu_read_unlock();
}

// ---- the element walk of a "bpf_map_elem" iterator ----

struct array_map_iter_info {
    bpf_map *map;
    // Allocated only for per-CPU maps. Null is how array_iter_run() recognises a plain array, so
    // the private area must start out zeroed.
    u8 *percpu_value_buf;
    // The real cursor: it stays in the private data between reads, so a restarted walk resumes at
    // the same element, whatever *pos says.
    u32 index;
};

void *array_iter_elem(array_map_iter_info *info)
{
    bpf_array *a = array_of(info->map);
    if (info->index >= info->map->max_entries)
        return nullptr;
    return info->map->map_type == 6 ? slot_pptr(a, info->index) : slot_value(a, info->index);
}

void *array_map_iter_start(seq_file *seq, loff_t *pos)
{
    auto *info = static_cast<array_map_iter_info *>(seq->private_data);
    void *v = array_iter_elem(info);
    if (v && !*pos)
        ++*pos;
    return v;
}

void *array_map_iter_next(seq_file *seq, void *, loff_t *pos)
{
    auto *info = static_cast<array_map_iter_info *>(seq->private_data);
    ++*pos;
    ++info->index;
    return array_iter_elem(info);
}

int array_iter_run(seq_file *seq, void *v, bool in_stop)
{
    auto *info = static_cast<array_map_iter_info *>(seq->private_data);
    // A null element marks the end of the walk, and the program is then run without key or value.
    if (!v)
        return bpf_iter_map_elem_run(seq, info->map, nullptr, nullptr, in_stop);
    if (info->percpu_value_buf) {
        const u32 size = bpf_round_up8(info->map->value_size);
        for (u32 cpu = 0; cpu < BPF_NR_CPUS; cpu++)
            memcpy(info->percpu_value_buf + cpu * size, v, size);
        v = info->percpu_value_buf;
    }
    return bpf_iter_map_elem_run(seq, info->map, &info->index, v, in_stop);
}

int array_map_iter_show(seq_file *seq, void *v) { return array_iter_run(seq, v, false); }

void array_map_iter_stop(seq_file *seq, void *v)
{
    // A stop with v still set is a pause in the walk; only a null v, when the elements have run
    // out, gets the closing call.
    if (!v)
        (void)array_iter_run(seq, nullptr, true);
}

int array_map_iter_init(void *priv, bpf_iter_aux *aux)
{
    auto *info = static_cast<array_map_iter_info *>(priv);
    bpf_map *map = aux->map;
    if (map->map_type == 6) {
        info->percpu_value_buf = static_cast<u8 *>(
            kmalloc((size_t)bpf_round_up8(map->value_size) * BPF_NR_CPUS, GFP_USER | __GFP_NOWARN));
        // The map reference is taken only after this allocation, so failing here leaves nothing to
        // give back.
        if (!info->percpu_value_buf)
            return -ENOMEM;
    }
    bpf_map_inc_with_uref(map);
    info->map = map;
    return 0;
}

void array_map_iter_fini(void *priv)
{
    auto *info = static_cast<array_map_iter_info *>(priv);
    bpf_map_put_user_ref(info->map);
    kfree(info->percpu_value_buf);
}

constexpr seq_ops array_map_seq_ops = {array_map_iter_start, array_map_iter_stop, array_map_iter_next,
                                       array_map_iter_show};
constexpr bpf_iter_seq_desc array_map_iter_desc = {&array_map_seq_ops, array_map_iter_init, array_map_iter_fini,
                                                   sizeof(array_map_iter_info)};

} // namespace

// The value buffer must hold BPF_NR_CPUS blocks of the rounded size: a value_size of 5 needs 8
// bytes per CPU, and CPU 1 starts at byte 8.
int percpu_array_sys_lookup(bpf_map *map, const void *key, void *value)
{
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return -ENOENT;
    const u32 size = bpf_round_up8(map->value_size);
    for (u32 cpu = 0; cpu < BPF_NR_CPUS; cpu++)
        memcpy(static_cast<u8 *>(value) + cpu * size, slot_pptr(array_of(map), i), size);
    return 0;
}

int percpu_array_sys_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    const u32 i = key_index(key);
    // BPF_F_LOCK is refused here, unlike in array_map_update().
    if ((flags >> 32) || flags > BPF_EXIST)
        return -EINVAL;
    if (i >= map->max_entries)
        return -E2BIG;
    if (flags == BPF_NOEXIST)
        return -EEXIST;
    const u32 size = bpf_round_up8(map->value_size);
    for (u32 cpu = 0; cpu < BPF_NR_CPUS; cpu++)
        memcpy(slot_pptr(array_of(map), i), static_cast<const u8 *>(value) + cpu * size, size);
    return 0;
}

constexpr bpf_map_operations array_map_ops = {
    .map_check_attr = array_map_check_attr,
    .map_create = array_map_create,
    .map_free = array_map_destroy,
    .map_next_key = array_map_next_key,
    .map_lookup_batch = bpf_map_batch_lookup_default,
    .map_update_batch = bpf_map_batch_update_default,
    .map_lookup = array_map_lookup,
    .map_update = array_map_update,
    .map_delete = array_map_delete,
    .map_gen_lookup = array_map_gen_lookup,
    .map_show_elem = array_map_show_elem,
    .map_check_btf = array_map_check_btf,
    .map_direct_value_addr = array_map_direct_value_addr,
    .map_direct_value_meta = array_map_direct_value_meta,
    .map_mmap = array_map_mmap,
    .map_template_equal = array_map_template_equal,
    .map_btf_name = "bpf_array",
    .iter_info = &array_map_iter_desc,
};

// The inline lookup, direct value and mmap entries are left null: their functions compute
// addresses in the inline value area, which here holds pointers.
constexpr bpf_map_operations percpu_array_map_ops = {
    .map_check_attr = array_map_check_attr,
    .map_create = array_map_create,
    .map_free = array_map_destroy,
    .map_next_key = array_map_next_key,
    .map_lookup = percpu_array_map_lookup,
    .map_update = array_map_update,
    .map_delete = array_map_delete,
    .map_show_elem = percpu_array_map_show_elem,
    .map_check_btf = array_map_check_btf,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_array",
    .iter_info = &array_map_iter_desc,
};
