// Services on a program's types for the verifier and attachment: call
// models, the spin-lock finder, sorted id sets, structure walks and the
// context lookup, which finds nothing without the kernel's own types.
#include <morvu/btf_services.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/bpf_iter.h>
#include <morvu/bpf_prog.h>
#include <morvu/tnum.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>

// Reads type records to decide what a program may call, pass or load, and answers with a size,
// offset, register type or verdict. The structure walk is the core: the field-access and id-match
// functions restart it at offset 0 whenever it stops at the start of a nested structure. The two
// global-function checks share the unreliable flag in func_info_flags: matching a call sets it on
// a mismatch, and both refuse a subprogram that carries it. The extension check compares functions
// across two separate type tables, so it relies on names and sizes and not on ids.
static bool is_struct_or_union(const btf_type_record *t)
{
    return btf_kind_of(t) == BTF_KIND_STRUCT || btf_kind_of(t) == BTF_KIND_UNION;
}

// Bytes a scalar or pointer argument takes; anything else is refused and
// named through bad.
static int plain_size(const btf *b, u32 id, const btf_type_record **bad)
{
    // Id 0 is void and gives size 0, not an error. The caller decides what that means: fine for a
    // return type, malformed for an argument.
    if (!id)
        return 0;
    const btf_type_record *t = btf_type_lookup(b, id);
    // The count bounds the walk, so a chain of modifiers that loops back on itself still ends. It
    // then stops on a modifier, which is refused below.
    for (u32 i = 0; t && btf_type_is_modifier(t) && i <= BTF_MAX_TYPE; i++)
        t = btf_type_lookup(b, t->size_type);
    // Pointing bad at the void record lets the caller take a kind name from it without a null
    // check.
    if (!t) {
        *bad = &btf_void_record;
        return -EINVAL;
    }
    // Pointers count as 4 bytes whatever they point to, while the model used without a prototype
    // takes 8 for each argument.
    if (btf_kind_of(t) == BTF_KIND_PTR)
        return 4;
    if (btf_kind_of(t) == BTF_KIND_INT || btf_kind_of(t) == BTF_KIND_ENUM)
        return (int)t->size_type;
    *bad = t;
    return -EINVAL;
}

// Fills m with the byte size of the result and of each argument. The fields are written as the
// checks go, and nr_args comes last, so after an error m may be partly filled and must not be
// used.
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
    // This check must come before the argument loop, which writes m->arg_size[i] for every
    // parameter.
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
    // A void result is stored as size 0.
    m->ret_size = (u8)ret;
    for (u32 i = 0; i < nargs; i++) {
        // A last parameter of type 0 marks a variadic function. The test comes before plain_size,
        // which would return 0 for it and lead to the malformed void message. A type 0 in an
        // earlier position does get that message.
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

// Returns the byte offset of the one bpf_spin_lock directly inside t, -ENOENT if there is none,
// -E2BIG for a second one and -EINVAL for a misaligned one or when t is not a structure. Nested
// structures are not searched.
int btf_spin_lock_offset(const btf *b, const btf_type_record *t)
{
    if (btf_kind_of(t) != BTF_KIND_STRUCT)
        return -EINVAL;
    int off = -ENOENT;
    const btf_member *m = btf_members_of(t);
    for (u32 i = 0; i < btf_vlen_of(t); i++, m++) {
        const btf_type_record *mt = btf_type_lookup(b, m->type);
        // A lock is recognised by kind, size and name together. Modifiers are not stripped here,
        // so a member declared through a typedef does not count.
        if (!mt || btf_kind_of(mt) != BTF_KIND_STRUCT || mt->size_type != 4)
            continue;
        const char *n = btf_name_at(b, mt->name_off);
        if (!n || strcmp(n, "bpf_spin_lock"))
            continue;
        // Since off still holds -ENOENT until a lock is found, any other value means this is the
        // second match.
        if (off != -ENOENT)
            return -E2BIG;
        const u32 bit = btf_member_bit_offset(t, m);
        // The lock must start on a whole byte and on a 4-byte boundary. Bit offset 64 is byte 8
        // and passes; bit offset 48 is byte 6, and 6 % 4 is 2, so it is refused.
        if (bit % 8 || (bit / 8) % 4)
            return -EINVAL;
        off = (int)(bit / 8);
    }
    return off;
}

// Binary search over the half-open range lo to hi, so ids must be in ascending order or present
// entries can be missed. An empty set skips the loop and gives false.
bool btf_id_set_contains(const btf_id_set *set, u32 id)
{
    u32 lo = 0, hi = set->cnt;
    while (lo < hi) {
        // Taking half the distance and adding it to lo avoids the overflow that lo + hi could
        // have.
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

// Every call logs a line and returns null, so callers treat each pointer argument as something
// other than a context.
const btf_member *btf_prog_context_type(bpf_vlog *log, const btf *, const btf_type_record *, u32, int)
{
    // The table pairing program types with the kernel's context structures
    // comes from the kernel's own types, which this system does not carry.
    bpf_log_printf(log, "btf_vmmorvu is malformed\n");
    return nullptr;
}

// Finds what lies at off in t. It returns BTF_WALK_SCALAR, BTF_WALK_PTR or BTF_WALK_STRUCT, or a
// negative errno with a log line. next_btf_id is written only for the pointer and structure
// results. Each turn of the outer loop goes one structure deeper, with off made relative to it.
int btf_struct_walk(bpf_vlog *log, const btf *b, const btf_type_record *t, int off, int size, u32 *next_btf_id)
{
    for (;;) {
        const char *tname = btf_name_or_anon(b, t->name_off);
        if (!is_struct_or_union(t)) {
            bpf_log_printf(log, "Type '%s' is not a struct\n", tname);
            return -EINVAL;
        }
        const u32 vlen = btf_vlen_of(t);
        // The sum is taken in 64 bits so that a large off plus size cannot wrap and slip under the
        // structure's size.
        if ((s64)off + size > (s64)t->size_type) {
            // A trailing flexible array of structures may hold the access.
            const btf_type_record *et = nullptr;
            u32 moff = 0;
            if (vlen) {
                const btf_member *last = btf_members_of(t) + vlen - 1;
                const btf_type_record *mt = btf_skip_modifiers(b, last->type, nullptr);
                moff = btf_member_bit_offset(t, last) / 8;
                // Only a last member with zero elements qualifies, and only when the access starts
                // at or after it. Its elements must also be structures of nonzero size, since that
                // size is the divisor below.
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
            // Every element has the same layout, so the offset is reduced to a place within one
            // element. With the array at 8, elements of 12 bytes and off 36, this gives (36 - 8) %
            // 12 = 4. The next turn checks that the access stays inside that element.
            off = (int)((u32)(off - (int)moff) % t->size_type);
            continue;
        }
        bool again = false;
        const btf_member *m = btf_members_of(t);
        for (u32 i = 0; i < vlen; i++, m++) {
            u32 moff = btf_member_bit_offset(t, m) / 8;
            // Members are taken to be in order of offset, so once one starts at or past the end of
            // the access, no later one can match.
            if ((s64)off + size <= (s64)moff)
                break;
            if (const u32 bits = btf_member_bitfield_size(t, m)) {
                const u32 end_bit = btf_member_bit_offset(t, m) + bits;
                // A bitfield counts only if the access covers all the bytes it touches. For 6 bits
                // at bit 35, moff is 4 and the end rounds up to byte 6, so off 4 with size 2
                // matches, while size 1 moves on to the next member.
                if ((u32)off <= moff && (end_bit + 7) / 8 <= (u32)(off + size))
                    return BTF_WALK_SCALAR;
                continue;
            }
            // The access begins in a gap before this member and runs into it, so no field starts
            // the match and the search ends in the error below the loop.
            if ((u32)off < moff)
                break;
            u32 mid = m->type, msize = 0, elem_id = 0, nelems = 0;
            const char *mname = btf_name_or_anon(b, m->name_off);
            const btf_type_record *elem = nullptr;
            const btf_type_record *mt = btf_type_lookup(b, m->type);
            // For an array, msize is the size of the whole array and elem its element type. mid
            // becomes the id of the resolved type, so that a nested structure is reported by its
            // own id and not by that of a typedef around it.
            mt = mt ? btf_resolved_size_full(b, mt, &msize, &elem, &elem_id, &nelems, &mid)
                    : ERR_PTR<const btf_type_record>(-EINVAL);
            if (IS_ERR(mt)) {
                bpf_log_printf(log, "field %s doesn't have size\n", mname);
                return -EFAULT;
            }
            // Computed before moff and msize are narrowed to one array element, so it stays the
            // end of the whole member.
            const u32 mtrue_end = moff + msize;
            // A member of size 0 ends where it starts and is skipped here, which keeps a zero
            // msize away from the divisions below.
            if ((u32)off >= mtrue_end)
                continue;
            if (btf_kind_of(mt) == BTF_KIND_ARRAY) {
                msize /= nelems;
                // Moves moff to the start of the element that holds off. For four 12-byte elements
                // at 16 and off 44, msize becomes 12 and moff 16 + 28 / 12 * 12 = 40, leaving 4 as
                // the offset inside the element.
                moff += ((u32)off - moff) / msize * msize;
                mt = elem;
                mid = elem_id;
            }
            if (is_struct_or_union(mt)) {
                t = mt;
                // At the exact start of a nested structure the walk stops and reports its id,
                // because the caller may want that structure itself. Further in, it carries on
                // with off relative to the nested structure.
                if ((u32)off == moff) {
                    *next_btf_id = mid;
                    return BTF_WALK_STRUCT;
                }
                off -= (int)moff;
                again = true;
                break;
            }
            if (btf_kind_of(mt) == BTF_KIND_PTR) {
                // A pointer must be loaded whole: a partial, wider or shifted access would give a
                // value that is not the pointer.
                if (msize != (u32)size || (u32)off != moff) {
                    bpf_log_printf(log, "cannot access ptr member %s with moff %u in struct %s with off %u size %u\n",
                                   mname, moff, tname, off, size);
                    return -EACCES;
                }
                u32 id = 0;
                const btf_type_record *st = btf_skip_modifiers(b, mt->size_type, &id);
                // Pointers to anything but a structure or union fall through and read as plain
                // numbers.
                if (st && is_struct_or_union(st)) {
                    *next_btf_id = id;
                    return BTF_WALK_PTR;
                }
            }
            // The limit is the whole member, so an access to an array of scalars may span
            // elements. In a 16-byte array at 8, off 12 with size 8 ends at 20, below the end at
            // 24, and passes.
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

// Resolves an access to the register type the load produces, RT_SCALAR or RT_BTF_ID, or passes on
// the walk's errno. next_btf_id is set only for RT_BTF_ID.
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
            // The walk stopped at the first byte of a nested structure, so the same access
            // continues there from offset 0 until it reaches a scalar, a pointer or an error.
            off = 0;
            break;
        default:
            if (WARN_ONCE(err > 0, "unknown btf_struct_walk return value"))
                return -EINVAL;
            return err;
        }
    }
}

// Tells whether a structure of type need_type_id starts at off inside type id, at any depth. If
// type 10 holds type 11 at 8 and type 11 begins with type 12, then id 10, off 8 and need 12 visits
// 11, then 12, and matches. A failed search may leave the walk's messages in the log.
bool btf_struct_ids_match(bpf_vlog *log, const btf *b, int off, u32 id, u32 need_type_id)
{
    if (need_type_id == id && !off)
        return true;
    for (;;) {
        const btf_type_record *t = btf_type_lookup(b, id);
        // A size of 1 is enough, as only the type starting at this offset matters. The walk
        // replaces id with that of the nested structure.
        if (!t || btf_struct_walk(log, b, t, off, 1, &id) != BTF_WALK_STRUCT)
            return false;
        if (need_type_id == id)
            return true;
        off = 0;
    }
}

// ---- global functions, extensions and BTF-typed contexts ----

namespace {

constexpr u16 BTF_FUNC_GLOBAL = 1;
constexpr u32 MAX_GLOBAL_ARGS = 5;

bool is_scalar_kind(const btf_type_record *t)
{
    return t && (btf_kind_of(t) == BTF_KIND_INT || btf_kind_of(t) == BTF_KIND_ENUM);
}

bool is_ptr(const btf_type_record *t) { return t && btf_kind_of(t) == BTF_KIND_PTR; }

// Gives the void record in place of null, so callers can read the kind and info of the result
// without checking it first.
const btf_type_record *strip(const btf *b, u32 id)
{
    const btf_type_record *t = btf_skip_modifiers(b, id, nullptr);
    return t ? t : &btf_void_record;
}

const char *kind_name(const btf_type_record *t) { return btf_kind_log_name(btf_kind_of(t)); }

// The function record of a subprogram, or none with the verifier's error.
const btf_type_record *subprog_func(bpf_vlog *log, const bpf_prog *prog, int subprog, int *err)
{
    const bpf_prog_auxrec *aux = prog->aux;
    // The index is not checked here, so callers must first compare subprog with func_info_count.
    const btf_type_record *fn = btf_type_lookup(aux->prog_btf, aux->func_info[subprog].type_id);
    if (!fn || btf_kind_of(fn) != BTF_KIND_FUNC) {
        bpf_log_printf(log, "BTF of func#%d doesn't point to KIND_FUNC\n", subprog);
        *err = -EFAULT;
        return nullptr;
    }
    return fn;
}

} // namespace

// Sets the starting registers for verifying a global function on its own, from its prototype
// alone. Scalars become unknown values, so the body must hold for any input.
int btf_global_func_args_prepare(bpf_verify_ctx *ctx, int subprog, bpf_tracked_reg *regs)
{
    bpf_vlog *log = &ctx->log;
    bpf_prog *prog = ctx->prog;
    bpf_prog_auxrec *aux = prog->aux;
    // The cast turns a negative subprog into a large number, so the one comparison refuses both
    // ends of the range.
    if (!aux || !aux->func_info || !aux->func_info_flags || (u32)subprog >= aux->func_info_count ||
        aux->func_info_flags[subprog].linkage != BTF_FUNC_GLOBAL) {
        bpf_log_printf(log, "Verifier bug\n");
        return -EFAULT;
    }
    if (!aux->func_info[subprog].type_id) {
        bpf_log_printf(log, "Global functions need valid BTF\n");
        return -EFAULT;
    }
    int err = 0;
    const btf *b = aux->prog_btf;
    const btf_type_record *fn = subprog_func(log, prog, subprog, &err);
    if (!fn)
        return err;
    const char *tname = btf_name_or_anon(b, fn->name_off);
    if (log->level & (VLOG_BASIC | VLOG_DETAIL))
        bpf_log_printf(log, "Validating %s() func#%d...\n", tname, subprog);
    if (aux->func_info_flags[subprog].unreliable) {
        bpf_log_printf(log, "Verifier bug in function %s()\n", tname);
        return -EFAULT;
    }
    u32 prog_type = prog->prog_type;
    if (prog_type == 28 && aux->target_prog)
        prog_type = aux->target_prog->prog_type;
    const btf_type_record *proto = btf_type_lookup(b, fn->size_type);
    if (!proto || btf_kind_of(proto) != BTF_KIND_FUNC_PROTO) {
        bpf_log_printf(log, "Invalid type of function %s()\n", tname);
        return -EFAULT;
    }
    const u32 nargs = btf_vlen_of(proto);
    if (nargs > MAX_GLOBAL_ARGS) {
        bpf_log_printf(log, "Global function %s() with %d > 5 args. Buggy compiler.\n", tname, (int)nargs);
        return -EINVAL;
    }
    // A void result is refused here as well, since void is neither an integer nor an enum.
    if (!is_scalar_kind(btf_skip_modifiers(b, proto->size_type, nullptr))) {
        bpf_log_printf(log, "Global function %s() doesn't return scalar. Only those are supported.\n", tname);
        return -EINVAL;
    }
    const btf_param *args = btf_params_of(proto);
    for (u32 i = 0; i < nargs; i++) {
        const btf_type_record *t = strip(b, args[i].type);
        if (is_scalar_kind(t)) {
            // Argument i is passed in register i + 1, as register 0 holds the result.
            mark_reg_unknown(ctx, regs, i + 1);
            continue;
        }
        if (is_ptr(t) && btf_prog_context_type(log, b, t, prog_type, (int)i)) {
            mark_reg_known_zero(ctx, regs, i + 1);
            regs[i + 1].type = RT_CTX;
            continue;
        }
        bpf_log_printf(log, "Arg#%d type %s in %s() is not supported yet.\n", (int)i, kind_name(t), tname);
        return -EINVAL;
    }
    return 0;
}

// Checks the caller's registers against the prototype at a call. Mismatches found from the
// argument count onwards mark the subprogram unreliable; the earlier errors return without
// touching the flag.
int btf_global_func_args_match(bpf_verify_ctx *ctx, int subprog, bpf_tracked_reg *regs)
{
    bpf_vlog *log = &ctx->log;
    bpf_prog *prog = ctx->prog;
    bpf_prog_auxrec *aux = prog->aux;
    if (!aux || !aux->func_info || !aux->func_info_flags || (u32)subprog >= aux->func_info_count)
        return -EINVAL;
    if (!aux->func_info[subprog].type_id)
        return -EFAULT;
    if (aux->func_info_flags[subprog].unreliable)
        return -EINVAL;
    int err = 0;
    const btf *b = aux->prog_btf;
    const btf_type_record *fn = subprog_func(log, prog, subprog, &err);
    if (!fn)
        return err;
    const char *tname = btf_name_or_anon(b, fn->name_off);
    const btf_type_record *proto = btf_type_lookup(b, fn->size_type);
    if (!proto || btf_kind_of(proto) != BTF_KIND_FUNC_PROTO) {
        bpf_log_printf(log, "Invalid BTF of func %s\n", tname);
        return -EFAULT;
    }
    const u32 nargs = btf_vlen_of(proto);
    const btf_param *args = btf_params_of(proto);
    if (nargs > MAX_GLOBAL_ARGS) {
        bpf_log_printf(log, "Function %s has %d > 5 args\n", tname, (int)nargs);
        goto unreliable;
    }
    for (u32 i = 0; i < nargs; i++) {
        const btf_type_record *t = strip(b, args[i].type);
        const bpf_tracked_reg *reg = &regs[i + 1];
        if (is_scalar_kind(t)) {
            if (reg->type == RT_SCALAR)
                continue;
            bpf_log_printf(log, "R%d is not a scalar\n", (int)i + 1);
            goto unreliable;
        }
        if (is_ptr(t)) {
            // Only a plain number is rejected here. Other register types go on to the context
            // lookup, and without a match there the argument is reported as unrecognized.
            if (reg->type == RT_SCALAR) {
                bpf_log_printf(log, "R%d is not a pointer\n", (int)i + 1);
                goto unreliable;
            }
            if (btf_prog_context_type(log, b, t, prog->prog_type, (int)i)) {
                if (reg->type != RT_CTX) {
                    bpf_log_printf(log, "arg#%d expected pointer to ctx, but got %s\n", (int)i,
                                   bpf_reg_type_name(reg->type));
                    goto unreliable;
                }
                // The context must be passed at its start.
                if (reg->off) {
                    bpf_log_printf(log, "dereference of modified ctx ptr R%d off=%d disallowed\n", (int)i + 1,
                                   reg->off);
                    goto unreliable;
                }
                // The fixed part of the offset was tested above; this refuses an offset with
                // unknown bits.
                if (reg->var_off.wild) {
                    char tn[48];
                    tnum_strn(tn, sizeof(tn), reg->var_off);
                    bpf_log_printf(log, "variable ctx access var_off=%s disallowed\n", tn);
                    goto unreliable;
                }
                continue;
            }
        }
        bpf_log_printf(log, "Unrecognized arg#%d type %s\n", (int)i, kind_name(t));
        goto unreliable;
    }
    return 0;
unreliable:
    // Permanent for this verification: later calls refuse without a line.
    aux->func_info_flags[subprog].unreliable = 1;
    return -EINVAL;
}

// Checks that the program's first function can stand in for t2 of btf2: both global, with the same
// argument count, matching result and argument kinds, and the same names for pointed-to
// structures.
int btf_extension_type_match(bpf_vlog *log, const bpf_prog *prog, const btf *btf2, const btf_type_record *t2)
{
    const bpf_prog_auxrec *aux = prog->aux;
    if (!aux->func_info || !aux->func_info_count) {
        bpf_log_printf(log, "Program extension requires BTF\n");
        return -EINVAL;
    }
    const btf *btf1 = aux->prog_btf;
    const btf_type_record *t1 = aux->func_info[0].type_id ? btf_type_lookup(btf1, aux->func_info[0].type_id) : nullptr;
    if (!t1 || btf_kind_of(t1) != BTF_KIND_FUNC || !t2 || btf_kind_of(t2) != BTF_KIND_FUNC)
        return -EFAULT;
    const char *fn1 = btf_name_or_anon(btf1, t1->name_off), *fn2 = btf_name_or_anon(btf2, t2->name_off);
    // For a function record, the vlen field holds the linkage and not a count.
    if (btf_vlen_of(t1) != BTF_FUNC_GLOBAL) {
        bpf_log_printf(log, "%s() is not a global function\n", fn1);
        return -EINVAL;
    }
    if (btf_vlen_of(t2) != BTF_FUNC_GLOBAL) {
        bpf_log_printf(log, "%s() is not a global function\n", fn2);
        return -EINVAL;
    }
    const btf_type_record *p1 = btf_type_lookup(btf1, t1->size_type), *p2 = btf_type_lookup(btf2, t2->size_type);
    if (!p1 || btf_kind_of(p1) != BTF_KIND_FUNC_PROTO || !p2 || btf_kind_of(p2) != BTF_KIND_FUNC_PROTO)
        return -EFAULT;
    const u32 n1 = btf_vlen_of(p1), n2 = btf_vlen_of(p2);
    if (n1 != n2) {
        bpf_log_printf(log, "%s() has %d args while %s() has %d args\n", fn1, (int)n1, fn2, (int)n2);
        return -EINVAL;
    }
    const btf_type_record *r1 = strip(btf1, p1->size_type), *r2 = strip(btf2, p2->size_type);
    if (r1->info != r2->info) {
        bpf_log_printf(log, "Return type %s of %s() doesn't match type %s of %s()\n", kind_name(r1), fn1,
                       kind_name(r2), fn2);
        return -EINVAL;
    }
    const btf_param *a1 = btf_params_of(p1), *a2 = btf_params_of(p2);
    for (u32 i = 0; i < n1; i++) {
        const btf_type_record *x1 = strip(btf1, a1[i].type), *x2 = strip(btf2, a2[i].type);
        // Equal info words mean equal kinds, so the kind tests below need to look only at x1.
        if (x1->info != x2->info) {
            bpf_log_printf(log, "arg%d in %s() is %s while %s() has %s\n", (int)i, fn1, kind_name(x1), fn2,
                           kind_name(x2));
            return -EINVAL;
        }
        const u32 k = btf_kind_of(x1);
        // Only for these kinds does size_type hold a size. For a pointer it is a type id, which
        // has no meaning across two type tables.
        const bool sized = k == BTF_KIND_INT || k == BTF_KIND_ENUM || k == BTF_KIND_STRUCT ||
                           k == BTF_KIND_UNION || k == BTF_KIND_DATASEC;
        if (sized && x1->size_type != x2->size_type) {
            bpf_log_printf(log, "arg%d in %s() has size %d while %s() has %d\n", (int)i, fn1, (int)x1->size_type,
                           fn2, (int)x2->size_type);
            return -EINVAL;
        }
        if (is_scalar_kind(x1))
            continue;
        if (!is_ptr(x1)) {
            bpf_log_printf(log, "arg%d in %s() has unrecognized type\n", (int)i, fn1);
            return -EINVAL;
        }
        const btf_type_record *s1 = strip(btf1, x1->size_type), *s2 = strip(btf2, x2->size_type);
        if (!is_struct_or_union(s1)) {
            bpf_log_printf(log, "arg%d in %s() is not a pointer to context\n", (int)i, fn1);
            return -EINVAL;
        }
        if (!is_struct_or_union(s2)) {
            bpf_log_printf(log, "arg%d in %s() is not a pointer to context\n", (int)i, fn2);
            return -EINVAL;
        }
        const char *sn1 = btf_name_or_anon(btf1, s1->name_off), *sn2 = btf_name_or_anon(btf2, s2->name_off);
        // Names are compared because the same structure can have different ids in the two tables.
        if (strcmp(sn1, sn2)) {
            bpf_log_printf(log, "arg%d %s(struct %s *) doesn't match %s(struct %s *)\n", (int)i, fn1, sn1, fn2, sn2);
            return -EINVAL;
        }
    }
    return 0;
}

// Decides whether a load from the context at off is allowed. A true result with info left
// untouched means a plain number; otherwise info gets the register type and, for typed pointers,
// the id.
bool btf_context_access_check(int off, int size, int, const bpf_prog *prog, bpf_ctx_access_info *info)
{
    const bpf_prog_auxrec *aux = prog->aux;
    const btf_type_record *proto = aux->attach_fn_proto;
    const bpf_prog *tgt = aux->target_prog;
    // Type ids below are resolved in the target program's types when there is a target, and in
    // bpf_kernel_btf otherwise.
    const btf *b = tgt ? tgt->aux->prog_btf : bpf_kernel_btf;
    bpf_vlog *log = info->log;
    const char *tname = aux->attach_fn_name ? aux->attach_fn_name : "";
    (void)size;
    if (off % 8) {
        bpf_log_printf(log, "func '%s' offset %d is not multiple of 8\n", tname, off);
        return false;
    }
    // Each argument takes an 8-byte slot. A negative off such as -8 becomes a huge index here and
    // fails the range check below.
    const u32 arg = (u32)off / 8;
    const btf_param *args = proto ? btf_params_of(proto) : nullptr;
    u32 nr_args = proto ? btf_vlen_of(proto) : 5;
    if (aux->raw_tp_btf && proto && nr_args) {
        // The first parameter of a traced typedef is the hidden context.
        args++;
        nr_args--;
    }
    if (arg > nr_args) {
        bpf_log_printf(log, "func '%s' doesn't have %d-th argument\n", tname, (int)arg + 1);
        return false;
    }
    const btf_type_record *t;
    // The slot just after the last argument stands for the return value and is open only to the
    // attach types listed here.
    if (arg == nr_args) {
        switch (prog->expected_attach) {
        case 25:
        case 27:
            if (!proto)
                return true;
            t = btf_type_lookup(b, proto->size_type);
            break;
        case 26: {
            if (!proto)
                return false;
            const btf_type_record *r = strip(b, proto->size_type);
            if (btf_kind_of(r) != BTF_KIND_INT || r->size_type > 8) {
                bpf_log_printf(log, "ret type %s not allowed for fmod_ret\n", kind_name(r));
                return false;
            }
            // The type is looked up again without stripping, since the shared loop below removes
            // modifiers for every path.
            t = btf_type_lookup(b, proto->size_type);
            break;
        }
        default:
            bpf_log_printf(log, "func '%s' doesn't have %d-th argument\n", tname, (int)arg + 1);
            return false;
        }
    } else {
        if (!proto)
            return true;
        t = btf_type_lookup(b, args[arg].type);
    }
    t = t ? t : &btf_void_record;
    for (u32 i = 0; i <= BTF_MAX_TYPE && btf_type_is_modifier(t); i++) {
        const btf_type_record *n = btf_type_lookup(b, t->size_type);
        t = n ? n : &btf_void_record;
    }
    if ((btf_kind_of(t) == BTF_KIND_INT && t->size_type <= 8) || btf_kind_of(t) == BTF_KIND_ENUM)
        return true;
    if (!is_ptr(t)) {
        // The return slot has no parameter record, and args[nr_args] would lie past the end of the
        // list, so its name is left empty.
        const char *aname = args && arg < nr_args ? btf_name_or_anon(b, args[arg].name_off) : "";
        bpf_log_printf(log, "func '%s' arg%d '%s' has type %s. Only pointer access is allowed\n", tname, (int)arg,
                       aname, kind_name(t));
        return false;
    }
    const auto *cargs = static_cast<const bpf_iter_ctx_arg *>(aux->ctx_args);
    for (u32 i = 0; i < aux->ctx_arg_cnt; i++) {
        // This pass must come before the void test: a buffer argument declared as a void pointer
        // would otherwise be taken for a plain number and lose its register type.
        if (cargs[i].offset == (u32)off &&
            (cargs[i].reg_type == RT_RDONLY_BUF_OR_NULL || cargs[i].reg_type == RT_RDWR_BUF_OR_NULL)) {
            info->reg_type = cargs[i].reg_type;
            return true;
        }
    }
    {
        // A pointer to void, or to a string, reads as a number.
        const btf_type_record *p = btf_type_lookup(b, t->size_type);
        p = p ? p : &btf_void_record;
        // Only const is removed, so a typedef of a one-byte integer is not treated as a string and
        // goes on to the checks below.
        for (u32 i = 0; i <= BTF_MAX_TYPE && btf_kind_of(p) == BTF_KIND_CONST; i++) {
            const btf_type_record *n = btf_type_lookup(b, p->size_type);
            p = n ? n : &btf_void_record;
        }
        if (btf_is_void_record(p) || (btf_kind_of(p) == BTF_KIND_INT && p->size_type == 1))
            return true;
    }
    for (u32 i = 0; i < aux->ctx_arg_cnt; i++) {
        if (cargs[i].offset == (u32)off) {
            info->reg_type = cargs[i].reg_type;
            info->btf_id = cargs[i].btf_id;
            return true;
        }
    }
    info->reg_type = RT_BTF_ID;
    if (tgt) {
        // The target's context comes from the kernel's table, absent here.
        const u32 tgt_type = tgt->prog_type == 28 ? tgt->aux->saved_target_type : tgt->prog_type;
        return btf_prog_context_type(log, b, t, tgt_type, (int)arg) != nullptr;
    }
    u32 id = 0;
    // id receives the id of the structure after its modifiers, which is the one handed to the
    // verifier in info.
    const btf_type_record *s = btf_skip_modifiers(b, t->size_type, &id);
    if (!s || !is_struct_or_union(s)) {
        bpf_log_printf(log, "func '%s' arg%d type %s is not a struct\n", tname, (int)arg,
                       kind_name(s ? s : &btf_void_record));
        return false;
    }
    info->btf_id = id;
    bpf_log_printf(log, "func '%s' arg%d has btf_id %d type %s '%s'\n", tname, (int)arg, (int)id, kind_name(s),
                   btf_name_or_anon(b, s->name_off));
    return true;
}
