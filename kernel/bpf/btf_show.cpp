// Values printed as text by walking their type: integers, characters,
// enumerations by name, pointers, arrays, structures and unions with
// their bitfields, variables and data sections.
#include <morvu/btf_check.h>
#include <morvu/btf_show.h>
#include <morvu/ctype.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/maccess.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

static constexpr u32 SHOW_MAX_ITER = 10;

static __printf(2, 3) void show_out(btf_show_state *show, const char *fmt, ...)
{
    if (show->state.depth_check)
        return;
    va_list args;
    va_start(args, fmt);
    show->showfn(show, fmt, args);
    va_end(args);
}

static const char *show_indent(const btf_show_state *show)
{
    static const char indents[] = "                                ";
    const u32 len = sizeof(indents) - 1;
    if (show->flags & BTF_SHOW_COMPACT)
        return "";
    if (show->state.depth >= len)
        return indents;
    return indents + len - show->state.depth;
}

static const char *show_newline(const btf_show_state *show) { return show->flags & BTF_SHOW_COMPACT ? "" : "\n"; }

static const char *show_delim(const btf_show_state *show)
{
    if (!show->state.depth)
        return "";
    if ((show->flags & BTF_SHOW_COMPACT) && show->state.type && btf_kind_of(show->state.type) == BTF_KIND_UNION)
        return "|";
    return ",";
}

static const btf_type_record *skip_qualifiers(const btf *b, u32 id)
{
    const btf_type_record *t = btf_type_lookup(b, id);
    for (u32 i = 0; t && i < BTF_MAX_TYPE; i++) {
        const u32 k = btf_kind_of(t);
        if (k != BTF_KIND_VOLATILE && k != BTF_KIND_CONST && k != BTF_KIND_RESTRICT)
            break;
        t = btf_type_lookup(b, t->size_type);
    }
    return t;
}

static const char *show_name(btf_show_state *show)
{
    static const char array_suffixes[] = "[][][][][][][][][][]";
    static const char ptr_suffixes[] = "**********";
    const char *array_suffix = array_suffixes + sizeof(array_suffixes) - 1;
    const char *ptr_suffix = ptr_suffixes + sizeof(ptr_suffixes) - 1;
    const char *name = nullptr, *prefix = "", *parens = "", *member = "";
    const btf *b = show->b;
    bool show_member = false, saw_ptr = false, saw_array = false, saw_typedef = false;
    u32 id = show->state.type_id;
    show->state.name[0] = 0;
    if (show->state.array_member)
        return "";
    if (const btf_member *m = show->state.member) {
        member = btf_name_or_anon(b, m->name_off);
        show_member = m->name_off && *member;
        id = m->type;
    }
    const btf_type_record *t = btf_type_lookup(b, id);
    if (!t)
        return "";
    u32 i;
    for (i = 0; i < SHOW_MAX_ITER; i++) {
        switch (btf_kind_of(t)) {
        case BTF_KIND_TYPEDEF:
            if (!name)
                name = btf_name_at(b, t->name_off);
            saw_typedef = true;
            id = t->size_type;
            break;
        case BTF_KIND_ARRAY:
            saw_array = true;
            parens = "[";
            if (array_suffix > array_suffixes)
                array_suffix -= 2;
            id = btf_array_of(t)->type;
            break;
        case BTF_KIND_PTR:
            saw_ptr = true;
            if (ptr_suffix > ptr_suffixes)
                ptr_suffix -= 1;
            id = t->size_type;
            break;
        default:
            id = 0;
            break;
        }
        if (!id)
            break;
        t = skip_qualifiers(b, id);
        if (!t)
            return "";
    }
    if (i == SHOW_MAX_ITER)
        return "";
    if (!name)
        name = btf_name_at(b, t->name_off);
    switch (btf_kind_of(t)) {
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION:
        prefix = btf_kind_of(t) == BTF_KIND_STRUCT ? "struct" : "union";
        if (!saw_array)
            parens = "{";
        break;
    case BTF_KIND_ENUM:
        prefix = "enum";
        break;
    default:
        break;
    }
    if (saw_ptr)
        parens = "";
    if (saw_typedef)
        prefix = "";
    if (!name)
        name = "";
    if (show->flags & BTF_SHOW_NONAME)
        snprintf(show->state.name, sizeof(show->state.name), "%s", parens);
    else
        snprintf(show->state.name, sizeof(show->state.name), "%s%s%s(%s%s%s%s%s%s)%s", show_member ? "." : "",
                 show_member ? member : "", show_member ? " = " : "", prefix, *prefix && *name ? " " : "", name,
                 *ptr_suffix ? " " : "", ptr_suffix, array_suffix, parens);
    return show->state.name;
}

// A line holding one value; zero values are left out below the top
// unless asked for.
#define show_value(show, fmt, value)                                                                            \
    do {                                                                                                        \
        if ((value) != 0 || ((show)->flags & BTF_SHOW_ZERO) || (show)->state.depth == 0) {                    \
            show_out(show, "%s%s" fmt "%s%s", show_indent(show), show_name(show), value, show_delim(show),      \
                     show_newline(show));                                                                       \
            if ((show)->state.depth > (show)->state.depth_to_show)                                              \
                (show)->state.depth_to_show = (show)->state.depth;                                              \
        }                                                                                                       \
    } while (0)

static const void *obj_window(const btf_show_state *show, const void *data, u32 size)
{
    const u8 *d = static_cast<const u8 *>(data), *w = static_cast<const u8 *>(show->obj.data);
    if (w && d >= w && d + size <= w + BTF_SHOW_OBJ_SAFE_SIZE)
        return show->obj.safe + (d - w);
    return nullptr;
}

// Reads through a fault-tolerant copy unless the caller vouches for the
// memory.
static const void *obj_safe(btf_show_state *show, const btf_type_record *t, const void *data)
{
    if (show->flags & BTF_SHOW_UNSAFE)
        return data;
    u32 size = 0;
    const btf_type_record *rt = btf_resolved_size_of(show->b, t, &size);
    if (IS_ERR(rt)) {
        show->state.status = (int)PTR_ERR(rt);
        return nullptr;
    }
    const void *safe = nullptr;
    if (!show->state.depth) {
        show->obj.size = size;
        show->obj.head = data;
    } else {
        safe = obj_window(show, data, size < BTF_SHOW_OBJ_BASE_TYPE_SIZE ? size : BTF_SHOW_OBJ_BASE_TYPE_SIZE);
    }
    if (!safe) {
        s64 left = (s64)(static_cast<const u8 *>(show->obj.head) + show->obj.size - static_cast<const u8 *>(data));
        if (left > BTF_SHOW_OBJ_SAFE_SIZE)
            left = BTF_SHOW_OBJ_SAFE_SIZE;
        if (left < 0)
            left = 0;
        show->state.status = (int)copy_from_kernel_nofault(show->obj.safe, data, (size_t)left);
        if (!show->state.status) {
            show->obj.data = data;
            safe = show->obj.safe;
        }
    }
    return safe;
}

static const void *start_type(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data)
{
    show->state.type = t;
    show->state.type_id = type_id;
    show->state.name[0] = 0;
    return obj_safe(show, t, data);
}

static void end_type(btf_show_state *show)
{
    show->state.type = nullptr;
    show->state.type_id = 0;
    show->state.name[0] = 0;
}

static const void *start_aggr(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data)
{
    const void *safe = start_type(show, t, type_id, data);
    if (!safe)
        return nullptr;
    show_out(show, "%s%s%s", show_indent(show), show_name(show), show_newline(show));
    show->state.depth++;
    return safe;
}

static void end_aggr(btf_show_state *show, const char *suffix)
{
    show->state.depth--;
    show_out(show, "%s%s%s%s", show_indent(show), suffix, show_delim(show), show_newline(show));
    end_type(show);
}

static u64 load_u64(const void *p)
{
    u64 v;
    memcpy(&v, p, 8);
    return v;
}

static void int128_print(btf_show_state *show, const void *data)
{
    const u8 *d = static_cast<const u8 *>(data);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const u64 upper = load_u64(d), lower = load_u64(d + 8);
#else
    const u64 upper = load_u64(d + 8), lower = load_u64(d);
#endif
    if (!upper) {
        show_value(show, "0x%llx", (unsigned long long)lower);
    } else {
        show_out(show, "%s%s0x%llx%016llx%s%s", show_indent(show), show_name(show), (unsigned long long)upper,
                 (unsigned long long)lower, show_delim(show), show_newline(show));
        if (show->state.depth > show->state.depth_to_show)
            show->state.depth_to_show = show->state.depth;
    }
}

// 128-bit shifts in two halves; a shift of 128 or more leaves nothing.
static void shl128(u64 &hi, u64 &lo, u32 n)
{
    if (n >= 128) {
        hi = lo = 0;
    } else if (n >= 64) {
        hi = lo << (n - 64);
        lo = 0;
    } else if (n) {
        hi = hi << n | lo >> (64 - n);
        lo <<= n;
    }
}

static void shr128(u64 &hi, u64 &lo, u32 n)
{
    if (n >= 128) {
        hi = lo = 0;
    } else if (n >= 64) {
        lo = hi >> (n - 64);
        hi = 0;
    } else if (n) {
        lo = lo >> n | hi << (64 - n);
        hi >>= n;
    }
}

static void bitfield_show(btf_show_state *show, const void *data, u8 bits_offset, u8 nr_bits)
{
    const u32 copy_bits = (u32)nr_bits + bits_offset;
    u32 copy_bytes = (copy_bits + 7) / 8;
    if (copy_bytes > 16)
        copy_bytes = 16;
    u8 num[16] = {};
    memcpy(num, data, copy_bytes);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    u64 hi = load_u64(num), lo = load_u64(num + 8);
    const u32 left = bits_offset;
#else
    u64 lo = load_u64(num), hi = load_u64(num + 8);
    const u32 left = copy_bits > 128 ? 0 : 128 - copy_bits;
#endif
    shl128(hi, lo, left);
    shr128(hi, lo, 128 - nr_bits);
    u8 out[16];
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    memcpy(out, &hi, 8);
    memcpy(out + 8, &lo, 8);
#else
    memcpy(out, &lo, 8);
    memcpy(out + 8, &hi, 8);
#endif
    int128_print(show, out);
}

void btf_unsupported_show(btf_show_state *show, const btf_type_record *t, u32, const void *, u8)
{
    show_out(show, "<unsupported kind:%u>", btf_kind_of(t));
}

static void show_type(btf_show_state *show, const btf_type_record *t, u32 id, const void *data, u8 bits)
{
    const auto fn = btf_kind_handlers[btf_kind_of(t)].show;
    (fn ? fn : btf_unsupported_show)(show, t, id, data, bits);
}

void btf_int_show(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data, u8 bits_offset)
{
    const u32 d = btf_int_data(t);
    const bool sign = btf_int_encoding(d) & BTF_INT_SIGNED;
    const u8 nr_bits = (u8)btf_int_bits(d);
    const void *safe = start_type(show, t, type_id, data);
    if (!safe)
        return;
    if (bits_offset || btf_int_offset(d) || nr_bits % 8) {
        const u32 total = bits_offset + btf_int_offset(d);
        bitfield_show(show, static_cast<const u8 *>(safe) + total / 8, total % 8, nr_bits);
        end_type(show);
        return;
    }
    switch (nr_bits) {
    case 128:
        int128_print(show, safe);
        break;
    case 64: {
        const u64 v = load_u64(safe);
        if (sign)
            show_value(show, "%lld", (long long)v);
        else
            show_value(show, "%llu", (unsigned long long)v);
        break;
    }
    case 32: {
        u32 v;
        memcpy(&v, safe, 4);
        if (sign)
            show_value(show, "%d", (int)v);
        else
            show_value(show, "%u", v);
        break;
    }
    case 16: {
        u16 v;
        memcpy(&v, safe, 2);
        if (sign)
            show_value(show, "%d", (int)(s16)v);
        else
            show_value(show, "%u", (unsigned)v);
        break;
    }
    case 8: {
        const u8 v = *static_cast<const u8 *>(safe);
        if (show->state.array_encoding == BTF_INT_CHAR) {
            if (show->state.array_terminated)
                break;
            if (!v) {
                show->state.array_terminated = 1;
                break;
            }
            if (isprint(v)) {
                show_value(show, "'%c'", (char)v);
                break;
            }
        }
        if (sign)
            show_value(show, "%d", (int)(s8)v);
        else
            show_value(show, "%u", (unsigned)v);
        break;
    }
    default:
        bitfield_show(show, safe, 0, nr_bits);
        break;
    }
    end_type(show);
}

void btf_ptr_show(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data, u8)
{
    const void *safe = start_type(show, t, type_id, data);
    if (!safe)
        return;
    // Pointers in values are the target's 4 bytes wide.
    u32 raw;
    memcpy(&raw, safe, 4);
    const void *p = reinterpret_cast<const void *>((uintptr_t)raw);
    if (show->flags & BTF_SHOW_PTR_RAW)
        show_value(show, "0x%px", p);
    else
        show_value(show, "0x%p", p);
    end_type(show);
}

void btf_enum_show(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data, u8)
{
    const void *safe = start_type(show, t, type_id, data);
    if (!safe)
        return;
    // Only the enumeration's own bytes are read; the low 32 bits count.
    const u8 *p = static_cast<const u8 *>(safe);
    s32 v;
    switch (t->size_type) {
    case 1: v = (s8)*p; break;
    case 2: { s16 h; memcpy(&h, p, 2); v = h; break; }
    case 8: { const u64 w = load_u64(p); v = (s32)(u32)w; break; }
    default: memcpy(&v, p, 4); break;
    }
    const btf_enum_entry *e = btf_enums_of(t);
    for (u32 i = 0; i < btf_vlen_of(t); i++) {
        if (e[i].val == v) {
            show_value(show, "%s", btf_name_or_anon(show->b, e[i].name_off));
            end_type(show);
            return;
        }
    }
    show_value(show, "%d", v);
    end_type(show);
}

void btf_modifier_show(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data, u8 bits)
{
    const btf *b = show->b;
    if (b->resolved_ids) {
        type_id = b->resolved_ids[type_id];
        t = btf_type_lookup(b, type_id);
    } else {
        t = btf_skip_modifiers(b, type_id, &type_id);
    }
    show_type(show, t, type_id, data, bits);
}

void btf_var_show(btf_show_state *show, const btf_type_record *, u32 type_id, const void *data, u8 bits)
{
    const btf *b = show->b;
    type_id = b->resolved_ids[type_id];
    show_type(show, btf_type_lookup(b, type_id), type_id, data, bits);
}

static void array_walk(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data, u8 bits)
{
    const btf_array_data *a = btf_array_of(t);
    const u32 elem_id = a->type;
    const btf_type_record *elem = btf_skip_modifiers(show->b, elem_id, nullptr);
    // Elements follow at their resolved size, so arrays of arrays and of
    // pointers advance too.
    u32 elem_size = 0, sized_id = elem_id;
    if (elem && !btf_sized_type_of(show->b, &sized_id, &elem_size))
        elem_size = 0;
    u16 encoding = 0;
    if (elem) {
        const u32 k = btf_kind_of(elem);
        if (k == BTF_KIND_INT) {
            encoding = (u16)btf_int_encoding(btf_int_data(elem));
            // Char arrays rarely say so: any one-byte element counts.
            if (elem_size == 1)
                encoding = BTF_INT_CHAR;
        }
    }
    show->state.array_encoding = encoding;
    show->state.array_terminated = 0;
    if (!start_aggr(show, t, type_id, data))
        return;
    const u8 *p = static_cast<const u8 *>(data);
    for (u32 i = 0; elem && i < a->nelems; i++) {
        show->state.array_member = 1;
        show->state.member = nullptr;
        show_type(show, elem, elem_id, p, bits);
        p += elem_size;
        show->state.array_member = 0;
        show->state.member = nullptr;
        // Elements of no size are all the same value: one is enough, and
        // a count of billions must not hold the processor.
        if (show->state.array_terminated || !elem_size)
            break;
    }
    show->state.array_encoding = 0;
    show->state.array_terminated = 0;
    end_aggr(show, "]");
}

static void struct_walk(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data, u8)
{
    if (!start_aggr(show, t, type_id, data))
        return;
    const btf *b = show->b;
    const btf_member *m = btf_members_of(t);
    for (u32 i = 0; i < btf_vlen_of(t); i++, m++) {
        const btf_type_record *mt = btf_type_lookup(b, m->type);
        show->state.member = m;
        const u32 off = btf_member_bit_offset(t, m);
        const u32 bitfield = btf_member_bitfield_size(t, m);
        const u8 *p = static_cast<const u8 *>(data) + off / 8;
        if (bitfield) {
            const void *safe = start_type(show, mt, m->type, p);
            if (safe)
                bitfield_show(show, safe, (u8)(off % 8), (u8)bitfield);
            end_type(show);
        } else {
            show_type(show, mt, m->type, p, (u8)(off % 8));
        }
        show->state.member = nullptr;
    }
    end_aggr(show, "}");
}

// Below the top, without zero values, an aggregate is first walked
// without output to see whether anything inside would print.
static void aggr_show(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data, u8 bits,
                      void (*walk)(btf_show_state *, const btf_type_record *, u32, const void *, u8))
{
    const btf_member *m = show->state.member;
    if (show->state.depth > 0 && !(show->flags & BTF_SHOW_ZERO)) {
        if (!show->state.depth_check) {
            show->state.depth_check = (u8)(show->state.depth + 1);
            show->state.depth_to_show = 0;
        }
        walk(show, t, type_id, data, bits);
        show->state.member = m;
        if (show->state.depth_check != show->state.depth + 1)
            return;
        show->state.depth_check = 0;
        if (show->state.depth_to_show <= show->state.depth)
            return;
    }
    walk(show, t, type_id, data, bits);
}

void btf_array_show(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data, u8 bits)
{
    aggr_show(show, t, type_id, data, bits, array_walk);
}

void btf_struct_show(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data, u8 bits)
{
    aggr_show(show, t, type_id, data, bits, struct_walk);
}

void btf_datasec_show(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data, u8 bits)
{
    if (!start_type(show, t, type_id, data))
        return;
    const btf *b = show->b;
    show_value(show, "section (\"%s\") = {", btf_name_or_anon(b, t->name_off));
    const btf_var_secinfo *vsi = btf_secinfos_of(t);
    for (u32 i = 0; i < btf_vlen_of(t); i++, vsi++) {
        if (i)
            show_out(show, ",");
        show_type(show, btf_type_lookup(b, vsi->type), vsi->type, static_cast<const u8 *>(data) + vsi->offset,
                  bits);
    }
    end_type(show);
}

int btf_value_show(const btf *b, u32 type_id, const void *obj, u64 flags,
                   void (*showfn)(btf_show_state *show, const char *fmt, va_list args), void *target)
{
    btf_show_state show;
    memset(&show, 0, sizeof(show));
    show.flags = flags;
    show.target = target;
    show.showfn = showfn;
    show.b = b;
    const btf_type_record *t = btf_type_lookup(b, type_id);
    if (!t)
        return -EINVAL;
    show_type(&show, t, type_id, obj, 0);
    return show.state.status;
}

static void seq_show(btf_show_state *show, const char *fmt, va_list args)
{
    seq_vprintf(static_cast<seq_file *>(show->target), fmt, args);
}

int btf_value_seq_show_flags(const btf *b, u32 type_id, const void *obj, seq_file *m, u64 flags)
{
    return btf_value_show(b, type_id, obj, flags, seq_show, m);
}

int btf_value_seq_show(const btf *b, u32 type_id, const void *obj, seq_file *m)
{
    return btf_value_seq_show_flags(b, type_id, obj, m,
                                    BTF_SHOW_COMPACT | BTF_SHOW_NONAME | BTF_SHOW_ZERO | BTF_SHOW_UNSAFE);
}
