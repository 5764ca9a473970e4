// Fuzzed bytes as kernel types, a choice of table and value type among
// them, and the value user space writes into a struct_ops map: the update
// checks the value against the types, never reads past it, and either
// registers the table or refuses with one of its errors and leaves the
// element empty.
#include <cstdio>
#include "fuzz_skb.h"
#include "seam.h"
#include <morvu/bpf_struct_ops.h>
#include <morvu/bpf_verifier.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mm_util.h>

namespace {

bool is_struct(const btf_type_record *t) { return t && btf_kind_of(t) == BTF_KIND_STRUCT; }

// Program descriptors are not fuzzed: function members are cleared.
void clear_function_members(const btf *b, const btf_type_record *table, u8 *data, u32 size)
{
    const btf_member *m = btf_members_of(table);
    for (u32 i = 0; i < btf_vlen_of(table); i++, m++) {
        const btf_type_record *t = btf_skip_modifiers(b, m->type, nullptr);
        if (!t || btf_kind_of(t) != BTF_KIND_PTR)
            continue;
        const btf_type_record *p = btf_skip_modifiers(b, t->size_type, nullptr);
        const u32 off = btf_member_bit_offset(table, m) / 8;
        if (p && btf_kind_of(p) == BTF_KIND_FUNC_PROTO && off <= size && size - off >= 4)
            memset(data + off, 0, 4);
    }
}

int fake_reg(void *) { return 0; }
void fake_unreg(void *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory(true);
    if (size < 4)
        return 0;
    const u32 table_sel = data[0], value_sel = data[1];
    const u32 blob_len = (u32)data[2] << 8 | data[3];
    data += 4;
    size -= 4;
    if (blob_len > size)
        return 0;
    u8 *copy = static_cast<u8 *>(kvmalloc(blob_len ? blob_len : 1, GFP_KERNEL));
    if (!copy)
        return 0;
    memcpy(copy, data, blob_len);
    bpf_vlog log = {};
    btf *b = btf_parse(copy, blob_len, &log);
    if (IS_ERR(b))
        return 0;
    const u32 table_id = 1 + table_sel % (b->nr_types ? b->nr_types : 1);
    const u32 value_id = 1 + value_sel % (b->nr_types ? b->nr_types : 1);
    const btf_type_record *table = btf_type_lookup(b, table_id), *vt = btf_type_lookup(b, value_id);
    const u32 vsize = is_struct(vt) ? vt->size_type : 0;
    // The kernel builds every value type as the header and then the table.
    if (!is_struct(table) || !is_struct(vt) || vsize > 4096 || vsize < 8 + (u64)table->size_type ||
        btf_vlen_of(table) > BPF_STRUCT_OPS_MAX_NR_MEMBERS) {
        btf_ref_put(b);
        seam_rcu_quiescent();
        return 0;
    }
    bpf_struct_ops_desc desc = {};
    desc.type = table;
    desc.value_type = vt;
    desc.type_id = table_id;
    desc.value_id = value_id;
    desc.reg = fake_reg;
    desc.unreg = fake_unreg;
    bpf_kernel_btf = b;
    bpf_struct_ops_descs[0] = &desc;

    bpf_cmd_attr a = {};
    using namespace bpf_attr_off;
    bpf_attr_set_u32(&a, map_type, 26);
    bpf_attr_set_u32(&a, key_size, 4);
    bpf_attr_set_u32(&a, value_size, vsize);
    bpf_attr_set_u32(&a, max_entries, 1);
    bpf_attr_set_u32(&a, btf_kernel_value_type_id, value_id);
    bpf_map *m = bpf_struct_ops_map_ops.map_create(&a);
    if (!IS_ERR(m)) {
        m->ops = &bpf_struct_ops_map_ops;
        m->map_type = 26;
        atomic64_set(&m->refcnt, 1);
        // Exactly the value's bytes, so any read past them is caught.
        u8 *v = static_cast<u8 *>(malloc(vsize));
        const u8 *rest = data + blob_len;
        const size_t rest_len = size - blob_len;
        for (u32 i = 0; i < vsize; i++)
            v[i] = rest_len ? rest[i % rest_len] : 0;
        clear_function_members(b, table, v + 8, vsize - 8);
        u32 key = 0;
        const int err = m->ops->map_update(m, &key, v, 0);
        if (err && err != -EINVAL && err != -E2BIG && err != -ENOMEM) {
            fprintf(stderr, "unexpected update error %d\n", err);
            abort();
        }
        u8 *out = static_cast<u8 *>(malloc(vsize));
        if (bpf_struct_ops_map_sys_lookup(m, &key, out))
            abort();
        const auto *hdr = reinterpret_cast<const bpf_struct_ops_value *>(out);
        if (err ? memchr_inv(out, 0, vsize) != nullptr : hdr->state != BPF_STRUCT_OPS_STATE_INUSE) {
            fprintf(stderr, "element not as the update left it (%d)\n", err);
            abort();
        }
        if (m->ops->map_delete(m, &key) != (err ? -ENOENT : 0))
            abort();
        free(out);
        free(v);
        if (atomic64_read(&m->refcnt) != 1)
            abort();
        m->ops->map_free(m);
    }
    bpf_kernel_btf = nullptr;
    bpf_struct_ops_descs[0] = nullptr;
    btf_ref_put(b);
    seam_rcu_quiescent();
    return 0;
}
