// Services on a program's types for the verifier and attachment: call
// models, the spin-lock finder, sorted id sets, structure walks and the
// context lookup, which finds nothing without the kernel's own types.
#include <morvu/btf_services.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>

static bool is_struct_or_union(const btf_type_record *t)
{
    return btf_kind_of(t) == BTF_KIND_STRUCT || btf_kind_of(t) == BTF_KIND_UNION;
}

// Bytes a scalar or pointer argument takes; anything else is refused and
// named through bad.
static int plain_size(const btf *b, u32 id, const btf_type_record **bad)
{
    if (!id)
        return 0;
    const btf_type_record *t = btf_type_lookup(b, id);
    for (u32 i = 0; t && btf_type_is_modifier(t) && i <= BTF_MAX_TYPE; i++)
        t = btf_type_lookup(b, t->size_type);
    if (!t) {
        *bad = &btf_void_record;
        return -EINVAL;
    }
    if (btf_kind_of(t) == BTF_KIND_PTR)
        return 4;
    if (btf_kind_of(t) == BTF_KIND_INT || btf_kind_of(t) == BTF_KIND_ENUM)
        return (int)t->size_type;
    *bad = t;
    return -EINVAL;
}

int btf_call_model_build(bpf_vlog *log, const btf *b, const btf_type_record *func, const char *name,
                         btf_call_model *m)
{
    if (!func) {
        // No prototype: five 64-bit arguments and a 64-bit result.
        for (int i = 0; i < 5; i++)
            m->arg_size[i] = 8;
        m->ret_size = 8;
        m->nr_args = 5;
        return 0;
    }
    const btf_param *args = btf_params_of(func);
    const u32 nargs = btf_vlen_of(func);
    if (nargs > BTF_MAX_CALL_ARGS) {
        bpf_log_printf(log, "The function %s has %d arguments. Too many.\n", name, (int)nargs);
        return -EINVAL;
    }
    const btf_type_record *bad = nullptr;
    int ret = plain_size(b, func->size_type, &bad);
    if (ret < 0) {
        bpf_log_printf(log, "The function %s return type %s is unsupported.\n", name,
                       btf_kind_log_name(btf_kind_of(bad)));
        return -EINVAL;
    }
    m->ret_size = (u8)ret;
    for (u32 i = 0; i < nargs; i++) {
        if (i == nargs - 1 && !args[i].type) {
            bpf_log_printf(log, "The function %s with variable args is unsupported.\n", name);
            return -EINVAL;
        }
        ret = plain_size(b, args[i].type, &bad);
        if (ret < 0) {
            bpf_log_printf(log, "The function %s arg%d type %s is unsupported.\n", name, (int)i,
                           btf_kind_log_name(btf_kind_of(bad)));
            return -EINVAL;
        }
        if (!ret) {
            bpf_log_printf(log, "The function %s has malformed void argument.\n", name);
            return -EINVAL;
        }
        m->arg_size[i] = (u8)ret;
    }
    m->nr_args = (u8)nargs;
    return 0;
}

int btf_spin_lock_offset(const btf *b, const btf_type_record *t)
{
    if (btf_kind_of(t) != BTF_KIND_STRUCT)
        return -EINVAL;
    int off = -ENOENT;
    const btf_member *m = btf_members_of(t);
    for (u32 i = 0; i < btf_vlen_of(t); i++, m++) {
        const btf_type_record *mt = btf_type_lookup(b, m->type);
        if (!mt || btf_kind_of(mt) != BTF_KIND_STRUCT || mt->size_type != 4)
            continue;
        const char *n = btf_name_at(b, mt->name_off);
        if (!n || strcmp(n, "bpf_spin_lock"))
            continue;
        if (off != -ENOENT)
            return -E2BIG;
        const u32 bit = btf_member_bit_offset(t, m);
        if (bit % 8 || (bit / 8) % 4)
            return -EINVAL;
        off = (int)(bit / 8);
    }
    return off;
}

bool btf_id_set_contains(const btf_id_set *set, u32 id)
{
    u32 lo = 0, hi = set->cnt;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (set->ids[mid] == id)
            return true;
        if (set->ids[mid] < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

const btf_member *btf_prog_context_type(bpf_vlog *log, const btf *, const btf_type_record *, u32, int)
{
    // The table pairing program types with the kernel's context structures
    // comes from the kernel's own types, which this system does not carry.
    bpf_log_printf(log, "btf_vmmorvu is malformed\n");
    return nullptr;
}

int btf_struct_walk(bpf_vlog *log, const btf *b, const btf_type_record *t, int off, int size, u32 *next_btf_id)
{
    for (;;) {
        const char *tname = btf_name_or_anon(b, t->name_off);
        if (!is_struct_or_union(t)) {
            bpf_log_printf(log, "Type '%s' is not a struct\n", tname);
            return -EINVAL;
        }
        const u32 vlen = btf_vlen_of(t);
        if ((s64)off + size > (s64)t->size_type) {
            // A trailing flexible array of structures may hold the access.
            const btf_type_record *et = nullptr;
            u32 moff = 0;
            if (vlen) {
                const btf_member *last = btf_members_of(t) + vlen - 1;
                const btf_type_record *mt = btf_skip_modifiers(b, last->type, nullptr);
                moff = btf_member_bit_offset(t, last) / 8;
                if (mt && btf_kind_of(mt) == BTF_KIND_ARRAY && !btf_array_of(mt)->nelems && off >= (int)moff) {
                    et = btf_skip_modifiers(b, btf_array_of(mt)->type, nullptr);
                    if (et && (!is_struct_or_union(et) || !et->size_type))
                        et = nullptr;
                }
            }
            if (!et) {
                bpf_log_printf(log, "access beyond struct %s at off %u size %u\n", tname, off, size);
                return -EACCES;
            }
            t = et;
            off = (int)((u32)(off - (int)moff) % t->size_type);
            continue;
        }
        bool again = false;
        const btf_member *m = btf_members_of(t);
        for (u32 i = 0; i < vlen; i++, m++) {
            u32 moff = btf_member_bit_offset(t, m) / 8;
            if ((s64)off + size <= (s64)moff)
                break;
            if (const u32 bits = btf_member_bitfield_size(t, m)) {
                const u32 end_bit = btf_member_bit_offset(t, m) + bits;
                if ((u32)off <= moff && (end_bit + 7) / 8 <= (u32)(off + size))
                    return BTF_WALK_SCALAR;
                continue;
            }
            if ((u32)off < moff)
                break;
            u32 mid = m->type, msize = 0, elem_id = 0, nelems = 0;
            const char *mname = btf_name_or_anon(b, m->name_off);
            const btf_type_record *elem = nullptr;
            const btf_type_record *mt = btf_type_lookup(b, m->type);
            mt = mt ? btf_resolved_size_full(b, mt, &msize, &elem, &elem_id, &nelems, &mid)
                    : ERR_PTR<const btf_type_record>(-EINVAL);
            if (IS_ERR(mt)) {
                bpf_log_printf(log, "field %s doesn't have size\n", mname);
                return -EFAULT;
            }
            const u32 mtrue_end = moff + msize;
            if ((u32)off >= mtrue_end)
                continue;
            if (btf_kind_of(mt) == BTF_KIND_ARRAY) {
                msize /= nelems;
                moff += ((u32)off - moff) / msize * msize;
                mt = elem;
                mid = elem_id;
            }
            if (is_struct_or_union(mt)) {
                t = mt;
                if ((u32)off == moff) {
                    *next_btf_id = mid;
                    return BTF_WALK_STRUCT;
                }
                off -= (int)moff;
                again = true;
                break;
            }
            if (btf_kind_of(mt) == BTF_KIND_PTR) {
                if (msize != (u32)size || (u32)off != moff) {
                    bpf_log_printf(log, "cannot access ptr member %s with moff %u in struct %s with off %u size %u\n",
                                   mname, moff, tname, off, size);
                    return -EACCES;
                }
                u32 id = 0;
                const btf_type_record *st = btf_skip_modifiers(b, mt->size_type, &id);
                if (st && is_struct_or_union(st)) {
                    *next_btf_id = id;
                    return BTF_WALK_PTR;
                }
            }
            if ((u32)(off + size) > mtrue_end) {
                bpf_log_printf(log, "access beyond the end of member %s (mend:%u) in struct %s with off %u size %u\n",
                               mname, mtrue_end, tname, off, size);
                return -EACCES;
            }
            return BTF_WALK_SCALAR;
        }
        if (again)
            continue;
        bpf_log_printf(log, "struct %s doesn't have field at offset %d\n", tname, off);
        return -EINVAL;
    }
}

int btf_struct_field_access(bpf_vlog *log, const btf *b, const btf_type_record *t, int off, int size, int,
                            u32 *next_btf_id)
{
    for (;;) {
        u32 id = 0;
        const int err = btf_struct_walk(log, b, t, off, size, &id);
        switch (err) {
        case BTF_WALK_PTR:
            *next_btf_id = id;
            return RT_BTF_ID;
        case BTF_WALK_SCALAR:
            return RT_SCALAR;
        case BTF_WALK_STRUCT:
            t = btf_type_lookup(b, id);
            off = 0;
            break;
        default:
            if (WARN_ONCE(err > 0, "unknown btf_struct_walk return value"))
                return -EINVAL;
            return err;
        }
    }
}

bool btf_struct_ids_match(bpf_vlog *log, const btf *b, int off, u32 id, u32 need_type_id)
{
    if (need_type_id == id && !off)
        return true;
    for (;;) {
        const btf_type_record *t = btf_type_lookup(b, id);
        if (!t || btf_struct_walk(log, b, t, off, 1, &id) != BTF_WALK_STRUCT)
            return false;
        if (need_type_id == id)
            return true;
        off = 0;
    }
}
