// Fuzzed create records and operation sequences on hash, LRU, per-CPU,
// array, queue and stack maps: creation ends in a map or a listed error; afterwards every
// update, delete, lookup, next key and batch (with random counts, cursors
// and flags) agrees with a model of the keys present, never holds more
// than max_entries elements, and a failed operation leaves the map as it
// was. LRU maps may evict, so their model only bounds what is present and
// a failed update there may only shrink the map.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sys/mman.h>
#include "host_names.h"
#include "seam.h"
#include "seam_workqueue.h"
#include <morvu/bpf_maps.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include <morvu/radix-tree.h>

struct kmem_cache;
extern kmem_cache *radix_tree_node_cachep;

namespace {

void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
    // The map-id table's nodes.
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
}

struct reader {
    const uint8_t *p;
    size_t n;
    u8 byte() { return n ? (n--, *p++) : 0; }
    u32 word()
    {
        u32 v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return v;
    }
};

const u32 types[] = {1, 2, 5, 6, 9, 10, 22, 23};

bool listed_create_error(long e)
{
    return e == -EINVAL || e == -E2BIG || e == -ENOTSUPP || e == -EPERM || e == -ENOMEM;
}

u32 count_present(bpf_map *m)
{
    u32 n = 0, k, next;
    const void *prev = nullptr;
    while (m->ops->map_next_key(m, prev, &next) == 0) {
        if (++n > m->max_entries + 1)
            abort();
        k = next;
        prev = &k;
    }
    return n;
}

// Queue (FIFO) and stack (LIFO) maps against a deque of first bytes.
void ring_ops(bpf_map *m, reader &in, bool stack)
{
    std::deque<u8> model;
    const u32 vs = m->value_size;
    u8 value[32], out[32];
    while (in.n) {
        const u8 op = in.byte() % 3;
        const u64 f = in.byte() % 5;
        bpf_cmd_attr r = {};
        bpf_attr_set_u64(&r, bpf_attr_off::elem_value, reinterpret_cast<unsigned long>(op == 0 ? value : out));
        bpf_attr_set_u64(&r, bpf_attr_off::elem_flags, op == 0 ? f : 0);
        long ret;
        if (op == 0) {
            memset(value, in.byte(), vs);
            ret = bpf_map_update_on(m, nullptr, fm_read | fm_write, &r);
            long want = 0;
            if ((f & BPF_NOEXIST) || f > BPF_EXIST)
                want = -EINVAL;
            else if (model.size() == m->max_entries && f != BPF_EXIST)
                want = -E2BIG;
            if (ret != want)
                abort();
            if (!ret) {
                if (model.size() == m->max_entries)
                    model.pop_front();
                model.push_back(value[0]);
            }
            continue;
        }
        memset(out, 0x5a, vs);
        ret = op == 1 ? bpf_map_lookup_on(m, fm_read | fm_write, &r) : bpf_map_lookup_and_delete_on(m, fm_read | fm_write, &r);
        if (model.empty()) {
            if (ret != -ENOENT)
                abort();
            continue;
        }
        const u8 want = stack ? model.back() : model.front();
        if (ret || out[0] != want || out[vs - 1] != want)
            abort();
        if (op == 2) {
            if (stack)
                model.pop_back();
            else
                model.pop_front();
        }
    }
}

bool present(bpf_map *m, u32 key, u8 *buf)
{
    if (m->map_type == 10)
        return percpu_hash_sys_lookup(m, &key, buf) == 0;
    return m->ops->map_lookup_sys(m, &key) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (memory(), true);
    (void)ready;
    reader in{data, size};
    const u32 type = types[in.byte() % 8];
    const bool ring = type == 22 || type == 23;
    const u8 size_byte = in.byte();
    const u32 max = size_byte == 0xff ? 0x80000001u : size_byte % 40;
    const u32 flags = (u32)in.byte() | (in.byte() & 0x10) << 8;
    const u32 vs = in.byte() % 24;
    bpf_cmd_attr attr = {};
    bpf_attr_set_u32(&attr, bpf_attr_off::map_type, type);
    bpf_attr_set_u32(&attr, bpf_attr_off::key_size, ring ? 0 : 4);
    bpf_attr_set_u32(&attr, bpf_attr_off::value_size, vs);
    bpf_attr_set_u32(&attr, bpf_attr_off::max_entries, max);
    bpf_attr_set_u32(&attr, bpf_attr_off::map_flags, flags);
    int of;
    bpf_map *m = bpf_map_new(&attr, &of);
    if (IS_ERR(m)) {
        if (!listed_create_error(PTR_ERR(m)))
            abort();
        seam_workqueue_run();
        return 0;
    }
    if (ring) {
        ring_ops(m, in, type == 23);
        bpf_map_put_user_ref(m);
        seam_workqueue_run();
        return 0;
    }
    const bool is_array = type == 2 || type == 6, lru = type == 9 || type == 10;
    const u32 vlen = bpf_map_user_value_len(m);
    std::set<u32> model;
    if (is_array)
        for (u32 i = 0; i < m->max_entries; i++)
            model.insert(i);
    u8 value[64] = {}, out[64];
    while (in.n) {
        const u8 op = in.byte() % 6;
        u32 key = in.byte() % 48;
        const u64 f = in.byte() % 8 == 7 ? 1ull << 32 : in.byte() % 6;
        memset(value, in.byte(), sizeof(value));
        bpf_cmd_attr r = {};
        bpf_attr_set_u64(&r, bpf_attr_off::elem_key, reinterpret_cast<unsigned long>(&key));
        bpf_attr_set_u64(&r, bpf_attr_off::elem_value, reinterpret_cast<unsigned long>(op == 0 ? value : out));
        bpf_attr_set_u64(&r, bpf_attr_off::elem_flags, op == 0 ? f : f & 4);
        const u32 before = count_present(m);
        long ret = 0;
        switch (op) {
        case 0:
            ret = bpf_map_update_on(m, nullptr, fm_read | fm_write, &r);
            if (!ret)
                model.insert(key);
            break;
        case 1:
            ret = bpf_map_delete_on(m, fm_read | fm_write, &r);
            if (!ret && !model.erase(key) && !lru)
                abort();
            break;
        case 2:
            ret = bpf_map_lookup_on(m, fm_read | fm_write, &r);
            if (!ret && !model.count(key))
                abort();
            if (ret == -ENOENT && model.count(key) && !lru)
                abort();
            break;
        case 3:
            ret = bpf_map_next_key_on(m, fm_read, &r);
            break;
        default: {
            u32 keys[64], vals[64 * 8], cursor = in.word() % 70;
            u8 *cbuf = in.byte() & 1 ? reinterpret_cast<u8 *>(&cursor) : nullptr;
            bpf_cmd_attr b = {};
            const u32 cnt = in.byte() % 64;
            bpf_attr_set_u64(&b, bpf_attr_off::batch_in, reinterpret_cast<unsigned long>(cbuf));
            bpf_attr_set_u64(&b, bpf_attr_off::batch_out, reinterpret_cast<unsigned long>(&cursor));
            bpf_attr_set_u64(&b, bpf_attr_off::batch_keys, reinterpret_cast<unsigned long>(keys));
            bpf_attr_set_u64(&b, bpf_attr_off::batch_values, reinterpret_cast<unsigned long>(vals));
            bpf_attr_set_u32(&b, bpf_attr_off::batch_count, cnt);
            bpf_attr_set_u64(&b, bpf_attr_off::batch_elem_flags, in.byte() % 5 == 0 ? 1 : 0);
            if (vlen > 8)
                break;
            const int cmd = op == 4 ? 24 : 25;
            ret = bpf_map_batch_on(m, nullptr, fm_read | fm_write, &b, &b, cmd);
            const u32 done = bpf_attr_u32(&b, bpf_attr_off::batch_count);
            if (done > cnt)
                abort();
            if (cmd == 25 && m->ops->map_lookup_and_delete_batch && (ret == 0 || ret == -ENOENT))
                for (u32 i = 0; i < done; i++)
                    if (!model.erase(keys[i]) && !lru)
                        abort();
            if (ret && ret != -ENOENT && ret != -ENOSPC && ret != -EINVAL && ret != -ENOTSUPP && ret != -EFAULT)
                abort();
        }
        }
        const u32 after = count_present(m);
        if (after > m->max_entries)
            abort();
        // An LRU pop may evict before the update finds it cannot go on
        // (the replaced key itself, even): a failure never adds.
        if (ret && op <= 3 && (lru ? after > before : after != before))
            abort();
        if (!lru && !is_array && after != model.size())
            abort();
        if (lru) {
            // Evictions drop keys from the map that the model still lists.
            for (auto it = model.begin(); it != model.end();)
                it = present(m, *it, out) ? std::next(it) : model.erase(it);
            if (after != model.size())
                abort();
        }
        seam_rcu_quiescent();
    }
    bpf_map_put_user_ref(m);
    seam_workqueue_run();
    seam_rcu_quiescent();
    return 0;
}
