// The rules of each type kind: trailing data checks, resolution through
// a bounded explicit stack, member checks, log details, and the size
// queries made on a loaded object.
#include <morvu/btf_check.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>

// Every entry point here works from the kind number of a type record, mostly through the
// btf_kind_handlers table at the end. The check_meta handlers look at one record and its trailing
// data and return the trailing byte count or a negative errno; ids that they accept are bounded
// but need not exist yet. btf_type_resolve then drives the resolve handlers over the explicit
// stack in btf_check_env, filling resolved_ids and resolved_sizes in the btf object and checking
// structure members along the way. The size queries read those two arrays, so their answers for
// arrays, qualifiers and variables depend on resolution having been done first.
static constexpr u32 BITS_PER_U128 = 128;

static bool kind_is(const btf_type_record *t, u32 k) { return btf_kind_of(t) == k; }
bool btf_is_void_record(const btf_type_record *t) { return t == &btf_void_record; }

// These four kinds have no size of their own: size_type holds the id of the type they wrap, so a
// chain of them has to be followed to reach something with a size.
bool btf_type_is_modifier(const btf_type_record *t)
{
    const u32 k = btf_kind_of(t);
    return k == BTF_KIND_TYPEDEF || k == BTF_KIND_VOLATILE || k == BTF_KIND_CONST || k == BTF_KIND_RESTRICT;
}

static bool is_struct(const btf_type_record *t)
{
    return kind_is(t, BTF_KIND_STRUCT) || kind_is(t, BTF_KIND_UNION);
}

// For these kinds size_type is a byte count. For pointers, qualifiers and variables the same field
// is a type id, so it must not be read as a size without this test.
static bool has_size(const btf_type_record *t)
{
    const u32 k = btf_kind_of(t);
    return k == BTF_KIND_INT || k == BTF_KIND_STRUCT || k == BTF_KIND_UNION || k == BTF_KIND_ENUM ||
           k == BTF_KIND_DATASEC;
}

// Covers a failed lookup as well as types that can never be stored by value. Callers use it to
// refuse array elements, array indexes and structure members before asking for a size.
static bool nosize_or_null(const btf_type_record *t)
{
    return !t || btf_is_void_record(t) || kind_is(t, BTF_KIND_FWD) || kind_is(t, BTF_KIND_FUNC) ||
           kind_is(t, BTF_KIND_FUNC_PROTO);
}

// Variables and sections may start a resolution, but the pointer, qualifier, variable, array and
// structure resolvers all refuse them as a target. The one permitted reference is from a section
// to its variables.
static bool source_only(const btf_type_record *t)
{
    return kind_is(t, BTF_KIND_VAR) || kind_is(t, BTF_KIND_DATASEC);
}

// Kinds left out of this list, such as integers, enumerations and forward declarations, are
// complete after their trailing data check; their table entries hold unsupported_resolve.
bool btf_type_needs_resolve(const btf_type_record *t)
{
    return btf_type_is_modifier(t) || kind_is(t, BTF_KIND_PTR) || is_struct(t) || kind_is(t, BTF_KIND_ARRAY) ||
           source_only(t);
}

// Only bounds the number. A record may refer to a type that comes later in the data, so whether
// the id exists is found out during resolution, when btf_type_lookup returns null for a missing
// one.
static bool id_valid(u32 id) { return id <= BTF_MAX_TYPE; }

// An integer is regular when it starts at bit 0 and fills exactly 1, 2, 4 or 8 bytes. A 12-bit
// integer fails on 12 % 8, and a 24-bit one gives 3 bytes and fails the last test.
bool btf_int_is_regular(const btf_type_record *t)
{
    const u32 d = btf_int_data(t);
    const u32 bits = btf_int_bits(d);
    if (btf_int_offset(d) || bits % 8)
        return false;
    const u32 bytes = bits / 8;
    return bytes == 1 || bytes == 2 || bytes == 4 || bytes == 8;
}

// ---- size queries ----

const btf_type_record *btf_sized_type_of(const btf *b, u32 *id, u32 *ret_size)
{
    // Work is done on a copy of the id. *id and *ret_size are written only on success, and ref_pop
    // depends on this because it goes on using its id after a null return.
    u32 sid = *id, size = 0;
    const btf_type_record *st = btf_type_lookup(b, sid);
    if (nosize_or_null(st))
        return nullptr;
    if (has_size(st)) {
        size = st->size_type;
    } else if (kind_is(st, BTF_KIND_ARRAY)) {
        // An array record carries no byte size, so the total stored by array_resolve is used.
        // Before the array has been resolved this entry does not yet hold that total.
        size = b->resolved_sizes[sid];
    } else if (kind_is(st, BTF_KIND_PTR)) {
        size = 4;
    } else {
        if (WARN_ON_ONCE(!btf_type_is_modifier(st) && !kind_is(st, BTF_KIND_VAR)))
            return nullptr;
        // One step is enough, because resolved_ids of a qualifier or variable already names the
        // end of its chain. For a typedef of const int it gives the id of the int, and *id is
        // changed to that id for the caller.
        sid = b->resolved_ids[sid];
        st = btf_type_lookup(b, sid);
        if (nosize_or_null(st))
            return nullptr;
        if (has_size(st))
            size = st->size_type;
        else if (kind_is(st, BTF_KIND_ARRAY))
            size = b->resolved_sizes[sid];
        else if (kind_is(st, BTF_KIND_PTR))
            size = 4;
        else
            return nullptr;
    }
    *id = sid;
    if (ret_size)
        *ret_size = size;
    return st;
}

// Follows the raw references rather than resolved_ids, so it works on unresolved types too. It
// ends only if the chain has no cycle, which btf_type_resolve ensures by failing with "Loop
// detected". A missing id gives null, with *res_id set to the id that was not found.
const btf_type_record *btf_skip_modifiers(const btf *b, u32 id, u32 *res_id)
{
    const btf_type_record *t = btf_type_lookup(b, id);
    while (t && btf_type_is_modifier(t)) {
        id = t->size_type;
        t = btf_type_lookup(b, id);
    }
    if (res_id)
        *res_id = id;
    return t;
}

// Qualifiers are dropped on both sides of the pointer: for a typedef of a pointer to const struct
// the result is the struct record. Null means that the type is not a pointer or that its target
// was not found.
const btf_type_record *btf_pointee_of(const btf *b, u32 id, u32 *res_id)
{
    const btf_type_record *t = btf_skip_modifiers(b, id, nullptr);
    if (!t || !kind_is(t, BTF_KIND_PTR))
        return nullptr;
    return btf_skip_modifiers(b, t->size_type, res_id);
}

// Despite the name, this returns the prototype behind a pointer to function, and null for
// everything else, including a plain type with qualifiers.
const btf_type_record *btf_type_strip_modifiers(const btf *b, u32 id)
{
    const btf_type_record *t = btf_pointee_of(b, id, nullptr);
    return t && kind_is(t, BTF_KIND_FUNC_PROTO) ? t : nullptr;
}

int btf_type_find_by_name_kind(const btf *b, const char *name, u32 kind)
{
    // Ids start at 1 because 0 stands for void. The scan is linear and returns the lowest matching
    // id, so a later type of the same kind and name is not found.
    for (u32 i = 1; i <= b->nr_types; i++) {
        const btf_type_record *t = b->types[i];
        if (btf_kind_of(t) != kind)
            continue;
        const char *n = btf_name_at(b, t->name_off);
        if (n && !strcmp(n, name))
            return (int)i;
    }
    return -ENOENT;
}

// Computes a size by walking the references themselves, without resolved_sizes. For const
// int[2][3] stored as const, array of 2, array of 3, int, nelems goes 1, 2, 6 and sz becomes 4, so
// *size is 24. The outermost array record is returned, or the final type if there was no array.
// Failures come back as ERR_PTR values, not null, and leave the outputs untouched.
const btf_type_record *btf_resolved_size_full(const btf *b, const btf_type_record *t, u32 *size,
                                              const btf_type_record **elem_type, u32 *elem_id,
                                              u32 *total_nelems, u32 *type_id)
{
    const btf_type_record *array_type = nullptr;
    u32 nelems = 1, array_elem_id = 0, tid = 0, sz = 0;
    u32 i;
    // The bound limits the walk even if the references form a cycle; running through all the steps
    // without reaching a sized type is an error, tested after the loop.
    for (i = 0; i < BTF_MAX_RESOLVE_DEPTH; i++) {
        const u32 k = btf_kind_of(t);
        if (k == BTF_KIND_INT || is_struct(t) || k == BTF_KIND_ENUM) {
            sz = t->size_type;
            break;
        }
        if (k == BTF_KIND_PTR) {
            sz = 4;
            break;
        }
        if (btf_type_is_modifier(t)) {
            tid = t->size_type;
            t = btf_type_lookup(b, tid);
        } else if (k == BTF_KIND_ARRAY) {
            if (!array_type)
                array_type = t;
            const btf_array_data *a = btf_array_of(t);
            // Dividing first keeps the product from wrapping. The nelems test avoids a division by
            // zero after a zero-length array, whose total then stays 0.
            if (nelems && a->nelems > U32_MAX / nelems)
                return ERR_PTR<const btf_type_record>(-EINVAL);
            nelems *= a->nelems;
            array_elem_id = a->type;
            t = btf_type_lookup(b, a->type);
        } else {
            return ERR_PTR<const btf_type_record>(-EINVAL);
        }
        if (!t)
            return ERR_PTR<const btf_type_record>(-EINVAL);
    }
    if (i == BTF_MAX_RESOLVE_DEPTH)
        return ERR_PTR<const btf_type_record>(-EINVAL);
    if (nelems && sz > U32_MAX / nelems)
        return ERR_PTR<const btf_type_record>(-EINVAL);
    *size = nelems * sz;
    if (total_nelems)
        *total_nelems = nelems;
    if (elem_type)
        *elem_type = t;
    // This is the element id as written in the innermost array, so it may name a qualifier, while
    // *elem_type has had its qualifiers removed.
    if (elem_id)
        *elem_id = array_type ? array_elem_id : 0;
    // Written only if a qualifier was passed, with the target of the last one. Callers that need a
    // value in every case must set it beforehand.
    if (type_id && tid)
        *type_id = tid;
    return array_type ? array_type : t;
}

const btf_type_record *btf_resolved_size_of(const btf *b, const btf_type_record *t, u32 *size)
{
    return btf_resolved_size_full(b, t, size, nullptr, nullptr, nullptr, nullptr);
}

// Tells whether a member is an ordinary integer at the given byte offset and of the given byte
// size. The member's type may be wrapped in qualifiers, which btf_sized_type_of looks through.
bool btf_member_is_plain_int(const btf *b, const btf_type_record *s, const btf_member *m, u32 expected_offset,
                             u32 expected_size)
{
    u32 id = m->type;
    const btf_type_record *t = btf_sized_type_of(b, &id, nullptr);
    if (!t || !kind_is(t, BTF_KIND_INT))
        return false;
    const u32 d = btf_int_data(t);
    const u32 bits = btf_int_bits(d);
    // With the kind flag set, the member's offset word holds both a bitfield size and a bit
    // offset, so it must be split by the accessors. Without the flag it is the bit offset alone
    // and is used directly below.
    if (btf_kflag_of(s)) {
        const u32 off = btf_member_bit_offset(s, m);
        if (btf_member_bitfield_size(s, m))
            return false;
        // Both values are rounded up to bytes: a 32-bit integer at bit 32 gives (32 + 7) / 8 = 4
        // and (32 + 7) / 8 = 4.
        return (off + 7) / 8 == expected_offset && (bits + 7) / 8 == expected_size;
    }
    if (btf_int_offset(d) || m->offset % 8 || m->offset / 8 != expected_offset)
        return false;
    return bits % 8 == 0 && bits / 8 == expected_size;
}

// ---- resolution stack ----

bool btf_env_resolved(const btf_check_env *env, u32 type_id) { return env->visit_states[type_id] == BTF_RESOLVED; }

// Says where the current walk may stop without resolving further. A pointer ends a walk through
// structures and arrays, and a structure or array ends a walk through pointers. This lets a
// structure contain a pointer to itself: the pointer is a sink while the structure is resolved, so
// the structure is not entered twice.
static bool resolve_sink(const btf_check_env *env, const btf_type_record *t)
{
    switch (env->resolve_mode) {
    case BTF_RESOLVE_TBD:
        return !btf_type_needs_resolve(t);
    case BTF_RESOLVE_PTR:
        return !btf_type_is_modifier(t) && !kind_is(t, BTF_KIND_PTR);
    case BTF_RESOLVE_STRUCT_OR_ARRAY:
        return !btf_type_is_modifier(t) && !kind_is(t, BTF_KIND_ARRAY) && !is_struct(t);
    }
    BUG();
}

static bool must_push(const btf_check_env *env, const btf_type_record *t, u32 id)
{
    return !resolve_sink(env, t) && !btf_env_resolved(env, id);
}

// Marks the type as visited while it is on the stack. Meeting it again before it is popped means
// that it contains or refers to itself in a way that no sink cuts, and gives -EEXIST. The depth is
// tested first, so the array is never written past its end.
static int stack_push(btf_check_env *env, const btf_type_record *t, u32 id)
{
    if (env->top_stack == BTF_MAX_RESOLVE_DEPTH)
        return -E2BIG;
    if (env->visit_states[id] != BTF_NOT_VISITED)
        return -EEXIST;
    env->visit_states[id] = BTF_VISITED;
    env->stack[env->top_stack++] = {t, id, 0};
    // The first pointer, structure or array pushed fixes the mode for what follows. Qualifiers,
    // variables and sections leave it undecided, since they don't show yet which kind of walk this
    // is.
    if (env->resolve_mode == BTF_RESOLVE_TBD) {
        if (kind_is(t, BTF_KIND_PTR))
            env->resolve_mode = BTF_RESOLVE_PTR;
        else if (is_struct(t) || kind_is(t, BTF_KIND_ARRAY))
            env->resolve_mode = BTF_RESOLVE_STRUCT_OR_ARRAY;
    }
    return 0;
}

// Finishes the top frame, so a resolver may call it only for its own type and after its last use
// of the frame. Structures and sections store 0 for both values; arrays store the element id and
// total size; references store the final id and size 0.
static void stack_pop_resolved(btf_check_env *env, u32 resolved_id, u32 resolved_size)
{
    const u32 id = env->stack[--env->top_stack].type_id;
    env->b->resolved_sizes[id] = resolved_size;
    env->b->resolved_ids[id] = resolved_id;
    env->visit_states[id] = BTF_RESOLVED;
}

static const btf_type_record *id_resolve(const btf *b, u32 *id)
{
    *id = b->resolved_ids[*id];
    return btf_type_lookup(b, *id);
}

// A last consistency check on the stored results. It mirrors what each resolver passes to
// stack_pop_resolved, so a change to one of those calls has to be matched here.
static bool resolve_valid(btf_check_env *env, const btf_type_record *t, u32 id)
{
    const btf *b = env->b;
    if (!btf_env_resolved(env, id))
        return false;
    if (is_struct(t) || kind_is(t, BTF_KIND_DATASEC))
        return !b->resolved_ids[id] && !b->resolved_sizes[id];
    if (btf_type_is_modifier(t) || kind_is(t, BTF_KIND_PTR) || kind_is(t, BTF_KIND_VAR)) {
        u32 rid = id;
        const btf_type_record *r = id_resolve(b, &rid);
        return r && !btf_type_is_modifier(r) && !source_only(r);
    }
    if (kind_is(t, BTF_KIND_ARRAY)) {
        const btf_array_data *a = btf_array_of(t);
        u32 eid = a->type, esize;
        const btf_type_record *e = btf_sized_type_of(b, &eid, &esize);
        // array_resolve has already refused totals above U32_MAX, so this product can be compared
        // as it is.
        return e && !btf_type_is_modifier(e) && a->nelems * esize == b->resolved_sizes[id];
    }
    return false;
}

// Resolves one type and whatever it needs, without recursion. Each handler call does one of three
// things: it pushes a type that must come first, pops its own frame, or fails. The stack must be
// empty on entry. After a failure the unfinished frames and their visited marks remain, so the
// environment can't be used for another resolution.
int btf_type_resolve(btf_check_env *env, const btf_type_record *t, u32 type_id)
{
    const u32 saved = env->log_type_id;
    env->resolve_mode = BTF_RESOLVE_TBD;
    int err = stack_push(env, t, type_id);
    while (!err && env->top_stack) {
        // The top frame is fetched anew each time round, because the last handler may have pushed
        // or popped. A frame that pushed a child is called again once the child is resolved.
        btf_resolve_frame *v = &env->stack[env->top_stack - 1];
        env->log_type_id = v->type_id;
        err = btf_kind_handlers[btf_kind_of(v->t)].resolve(env, v);
    }
    // Depth and loop errors are reported against the type the caller asked for, not the nested one
    // at which the walk stopped.
    env->log_type_id = type_id;
    if (err == -E2BIG)
        btf_log_type(env, t, true, "Exceeded max resolving depth:%u", BTF_MAX_RESOLVE_DEPTH);
    else if (err == -EEXIST)
        btf_log_type(env, t, true, "Loop detected");
    if (!err && !resolve_valid(env, t, type_id)) {
        btf_log_type(env, t, true, "Invalid resolve state");
        err = -EINVAL;
    }
    env->log_type_id = saved;
    return err;
}

// ---- per kind ----

namespace {

// Used when a record's trailing data would run past the end of the type section; the callers test
// this before reading any of that data.
s32 meta_short(btf_check_env *env, const btf_type_record *t, u32 left, u32 needed)
{
    btf_log_type(env, t, false, "meta_left:%u meta_needed:%u", left, needed);
    return -EINVAL;
}

s32 fail(btf_check_env *env, const btf_type_record *t, const char *msg)
{
    btf_log_type(env, t, true, "%s", msg);
    return -EINVAL;
}

// Fills the resolve slot of kinds that btf_type_needs_resolve leaves out, so a wrong call ends in
// an error rather than a null function pointer.
int unsupported_resolve(btf_check_env *env, btf_resolve_frame *v)
{
    btf_log_type(env, v->t, true, "Unsupported resolve");
    return -EINVAL;
}

int unsupported_member(btf_check_env *env, const btf_type_record *s, const btf_member *, const btf_type_record *)
{
    btf_log_type(env, s, true, "Unsupported check_member");
    return -EINVAL;
}

int unsupported_kflag_member(btf_check_env *env, const btf_type_record *s, const btf_member *,
                             const btf_type_record *)
{
    btf_log_type(env, s, true, "Unsupported check_kflag_member");
    return -EINVAL;
}

int member_fail(btf_check_env *env, const btf_type_record *s, const btf_member *m, const char *msg)
{
    btf_log_member(env, s, m, "%s", msg);
    return -EINVAL;
}

// Structure, union and enumeration members.
int generic_check_member(btf_check_env *env, const btf_type_record *s, const btf_member *m,
                         const btf_type_record *mt)
{
    if (m->offset % 8)
        return member_fail(env, s, m, "Member is not byte aligned");
    // The subtraction can't go below zero because struct_check_meta has already refused members
    // that start past the end. In an 8-byte structure, a 4-byte member at bit 32 leaves 8 - 4 = 4
    // and fits, while at bit 40 it leaves 3 and is refused.
    if (s->size_type - m->offset / 8 < mt->size_type)
        return member_fail(env, s, m, "Member exceeds struct_size");
    return 0;
}

// Pointers, arrays, structures and unions can't be bitfields, so a non-zero bitfield size is an
// error and the rest is left to the check for structures without the kind flag.
int generic_check_kflag_member(btf_check_env *env, const btf_type_record *s, const btf_member *m,
                               const btf_type_record *mt)
{
    if (btf_member_bitfield_size(s, m))
        return member_fail(env, s, m, "Invalid member bitfield_size");
    // No bitfield: the offset word is the bit offset alone.
    return btf_kind_handlers[btf_kind_of(mt)].check_member(env, s, m, mt);
}

int ptr_check_member(btf_check_env *env, const btf_type_record *s, const btf_member *m, const btf_type_record *)
{
    if (m->offset % 8)
        return member_fail(env, s, m, "Member is not byte aligned");
    if (s->size_type - m->offset / 8 < 4)
        return member_fail(env, s, m, "Member exceeds struct_size");
    return 0;
}

int array_check_member(btf_check_env *env, const btf_type_record *s, const btf_member *m, const btf_type_record *)
{
    if (m->offset % 8)
        return member_fail(env, s, m, "Member is not byte aligned");
    // The size comes from the resolved total, since the array record itself has none.
    // struct_resolve makes sure that the array is resolved before this runs.
    u32 id = m->type, size = 0;
    (void)btf_sized_type_of(env->b, &id, &size);
    if (s->size_type - m->offset / 8 < size)
        return member_fail(env, s, m, "Member exceeds struct_size");
    return 0;
}

// Checks a member through its qualifiers by handing it to the handler of the final type. The
// qualifier must already be resolved, as btf_sized_type_of follows resolved_ids.
int modifier_member(btf_check_env *env, const btf_type_record *s, const btf_member *m, bool kflag)
{
    u32 id = m->type;
    const btf_type_record *rt = btf_sized_type_of(env->b, &id, nullptr);
    if (!rt)
        return member_fail(env, s, m, "Invalid member");
    // The copy carries the final type id, because handlers such as array_check_member look the
    // type up from the member. The original lies in the type data and must stay unchanged.
    btf_member copy = *m;
    copy.type = id;
    const btf_kind_operations &ops = btf_kind_handlers[btf_kind_of(rt)];
    return kflag ? ops.check_kflag_member(env, s, &copy, rt) : ops.check_member(env, s, &copy, rt);
}

int modifier_check_member(btf_check_env *env, const btf_type_record *s, const btf_member *m,
                          const btf_type_record *)
{
    return modifier_member(env, s, m, false);
}

int modifier_check_kflag_member(btf_check_env *env, const btf_type_record *s, const btf_member *m,
                                const btf_type_record *)
{
    return modifier_member(env, s, m, true);
}

// Checks the whole bytes that must be read to obtain the value, not just its bits. For 5 bits at
// bit 13 the read starts at byte 1 and covers 5 + 5 = 10 bits, so 2 bytes, and the structure needs
// at least 3. A 128-bit value that doesn't start on a byte boundary is over the limit.
int copy_bits_fit(btf_check_env *env, const btf_type_record *s, const btf_member *m, u32 bit_pos, u32 nr_bits)
{
    const u32 bytes_offset = bit_pos / 8;
    const u32 copy_bits = nr_bits + bit_pos % 8;
    if (copy_bits > BITS_PER_U128)
        return member_fail(env, s, m, "nr_copy_bits exceeds 128");
    if (s->size_type < bytes_offset || s->size_type - bytes_offset < (copy_bits + 7) / 8)
        return member_fail(env, s, m, "Member exceeds struct_size");
    return 0;
}

int int_check_member(btf_check_env *env, const btf_type_record *s, const btf_member *m, const btf_type_record *mt)
{
    const u32 d = btf_int_data(mt);
    // Guards the sum below, which would wrap to a small position and pass the size check.
    if (U32_MAX - m->offset < btf_int_offset(d))
        return member_fail(env, s, m, "bits_offset exceeds U32_MAX");
    return copy_bits_fit(env, s, m, m->offset + btf_int_offset(d), btf_int_bits(d));
}

int int_check_kflag_member(btf_check_env *env, const btf_type_record *s, const btf_member *m,
                           const btf_type_record *mt)
{
    // In this form the bitfield size comes from the member, so the base integer must be a whole
    // one with no bit offset of its own.
    if (!btf_int_is_regular(mt))
        return member_fail(env, s, m, "Invalid member base type");
    u32 nr_bits = btf_member_bitfield_size(s, m);
    const u32 off = btf_member_bit_offset(s, m);
    const u32 int_bits = btf_int_bits(btf_int_data(mt));
    // A size of 0 means an ordinary member: it must start on a byte boundary and takes the full
    // width of its integer. A bitfield may start at any bit but can't be wider than its base type.
    if (!nr_bits) {
        if (off % 8)
            return member_fail(env, s, m, "Invalid member offset");
        nr_bits = int_bits;
    } else if (nr_bits > int_bits) {
        return member_fail(env, s, m, "Invalid member bitfield_size");
    }
    return copy_bits_fit(env, s, m, off, nr_bits);
}

int enum_check_kflag_member(btf_check_env *env, const btf_type_record *s, const btf_member *m,
                            const btf_type_record *)
{
    const u32 off = btf_member_bit_offset(s, m);
    u32 nr_bits = btf_member_bitfield_size(s, m);
    if (!nr_bits) {
        if (off % 8)
            return member_fail(env, s, m, "Member is not byte aligned");
        // An enumeration member that is not a bitfield is counted as 32 bits here, which is also
        // the widest bitfield allowed.
        nr_bits = 32;
    } else if (nr_bits > 32) {
        return member_fail(env, s, m, "Invalid member bitfield_size");
    }
    if (s->size_type < (off + nr_bits + 7) / 8)
        return member_fail(env, s, m, "Member exceeds struct_size");
    return 0;
}

// -- INT --

s32 int_check_meta(btf_check_env *env, const btf_type_record *t, u32 left)
{
    if (left < 4)
        return meta_short(env, t, left, 4);
    if (btf_vlen_of(t))
        return fail(env, t, "vlen != 0");
    if (btf_kflag_of(t))
        return fail(env, t, "Invalid btf_info kind_flag");
    const u32 d = btf_int_data(t);
    // The top four bits of the word must be clear. They are refused rather than ignored, so data
    // that uses them does not load.
    if (d & 0xf0000000) {
        btf_log_type(env, t, false, "Invalid int_data:%x", d);
        return -EINVAL;
    }
    const u32 nr_bits = btf_int_bits(d) + btf_int_offset(d);
    if (nr_bits > BITS_PER_U128) {
        btf_log_type(env, t, true, "nr_bits exceeds %zu", (size_t)BITS_PER_U128);
        return -EINVAL;
    }
    // The bit offset counts too, rounded up to bytes: 10 bits at offset 4 make 14 bits, so 2
    // bytes, and a type size of 1 is refused.
    if ((nr_bits + 7) / 8 > t->size_type)
        return fail(env, t, "nr_bits exceeds type_size");
    const u32 enc = btf_int_encoding(d);
    // At most one encoding is accepted. A combination such as signed and char matches none of the
    // values and fails with -ENOTSUPP instead of -EINVAL.
    if (enc && enc != BTF_INT_SIGNED && enc != BTF_INT_CHAR && enc != BTF_INT_BOOL) {
        btf_log_type(env, t, true, "Unsupported encoding");
        return -ENOTSUPP;
    }
    btf_log_type(env, t, true, nullptr);
    return 4;
}

void int_log(btf_check_env *env, const btf_type_record *t)
{
    const u32 d = btf_int_data(t);
    const u32 enc = btf_int_encoding(d);
    const char *e = !enc                   ? "(none)"
                    : enc == BTF_INT_SIGNED ? "SIGNED"
                    : enc == BTF_INT_CHAR   ? "CHAR"
                    : enc == BTF_INT_BOOL   ? "BOOL"
                                            : "UNKN";
    bpf_log_printf(&env->log, "size=%u bits_offset=%u nr_bits=%u encoding=%s", t->size_type, btf_int_offset(d),
                   btf_int_bits(d), e);
}

// -- PTR and qualifiers --

s32 ref_check_meta(btf_check_env *env, const btf_type_record *t, u32)
{
    if (btf_vlen_of(t))
        return fail(env, t, "vlen != 0");
    if (btf_kflag_of(t))
        return fail(env, t, "Invalid btf_info kind_flag");
    if (!id_valid(t->size_type))
        return fail(env, t, "Invalid type_id");
    // A typedef exists to give a name and must have a valid one; pointers and the other qualifiers
    // must have none.
    if (kind_is(t, BTF_KIND_TYPEDEF) ? !btf_name_valid(env->b, t->name_off) : t->name_off != 0)
        return fail(env, t, "Invalid name");
    btf_log_type(env, t, true, nullptr);
    return 0;
}

void ref_log(btf_check_env *env, const btf_type_record *t) { bpf_log_printf(&env->log, "type_id=%u", t->size_type); }

// Shared tail of the qualifier and pointer resolvers: a size-less target
// is fine when it is void, a forward declaration or a prototype.
int ref_pop(btf_check_env *env, btf_resolve_frame *v, u32 next_id, const btf_type_record *next)
{
    if (!btf_sized_type_of(env->b, &next_id, nullptr)) {
        // The target has no size, so it may itself be a reference that ends in void, a forward
        // declaration or a prototype. If it has been resolved, the final type is tested instead,
        // which lets a pointer to const void pass.
        if (btf_env_resolved(env, next_id))
            next = id_resolve(env->b, &next_id);
        if (!btf_is_void_record(next) && !kind_is(next, BTF_KIND_FWD) && !kind_is(next, BTF_KIND_FUNC_PROTO))
            return fail(env, v->t, "Invalid type_id");
    }
    // next_id is by now the end of the chain. Storing it, not the direct target, is what lets
    // btf_sized_type_of get by with one step.
    stack_pop_resolved(env, next_id, 0);
    return 0;
}

int modifier_resolve(btf_check_env *env, btf_resolve_frame *v)
{
    const u32 next_id = v->t->size_type;
    const btf_type_record *next = btf_type_lookup(env->b, next_id);
    if (!next || source_only(next))
        return fail(env, v->t, "Invalid type_id");
    // On a push this function returns early and is run again from the top once the target is
    // resolved; the second time must_push is false and the frame can be popped.
    if (must_push(env, next, next_id))
        return stack_push(env, next, next_id);
    return ref_pop(env, v, next_id, next);
}

// A pointer reached through qualifiers that ended at another pointer
// resolves that pointer first.
bool push_inner_ptr(btf_check_env *env, const btf_type_record *next, u32 next_id, int *err)
{
    if (!btf_type_is_modifier(next))
        return false;
    u32 rid = next_id;
    const btf_type_record *r = id_resolve(env->b, &rid);
    if (r && kind_is(r, BTF_KIND_PTR) && must_push(env, r, rid)) {
        *err = stack_push(env, r, rid);
        return true;
    }
    return false;
}

int ptr_resolve(btf_check_env *env, btf_resolve_frame *v)
{
    const u32 next_id = v->t->size_type;
    const btf_type_record *next = btf_type_lookup(env->b, next_id);
    if (!next || source_only(next))
        return fail(env, v->t, "Invalid type_id");
    if (must_push(env, next, next_id))
        return stack_push(env, next, next_id);
    int err;
    if (push_inner_ptr(env, next, next_id, &err))
        return err;
    return ref_pop(env, v, next_id, next);
}

// -- VAR --

s32 var_check_meta(btf_check_env *env, const btf_type_record *t, u32 left)
{
    if (left < 4)
        return meta_short(env, t, left, 4);
    if (btf_vlen_of(t))
        return fail(env, t, "vlen != 0");
    if (btf_kflag_of(t))
        return fail(env, t, "Invalid btf_info kind_flag");
    if (!btf_name_valid(env->b, t->name_off))
        return fail(env, t, "Invalid name");
    if (!t->size_type || !id_valid(t->size_type))
        return fail(env, t, "Invalid type_id");
    if (btf_int_data(t) > 1)
        return fail(env, t, "Linkage not supported");
    btf_log_type(env, t, true, nullptr);
    return 4;
}

void var_log(btf_check_env *env, const btf_type_record *t)
{
    bpf_log_printf(&env->log, "type_id=%u linkage=%u", t->size_type, btf_int_data(t));
}

int var_resolve(btf_check_env *env, btf_resolve_frame *v)
{
    u32 next_id = v->t->size_type;
    const btf_type_record *next = btf_type_lookup(env->b, next_id);
    if (!next || source_only(next))
        return fail(env, v->t, "Invalid type_id");
    int err;
    if (push_inner_ptr(env, next, next_id, &err))
        return err;
    if (must_push(env, next, next_id))
        return stack_push(env, next, next_id);
    // Unlike a pointer, a variable takes up storage, so a target without a size is an error here
    // and gets no exception for void or forward declarations.
    if (!btf_sized_type_of(env->b, &next_id, nullptr))
        return fail(env, v->t, "Invalid type_id");
    stack_pop_resolved(env, next_id, 0);
    return 0;
}

// -- ARRAY --

s32 array_check_meta(btf_check_env *env, const btf_type_record *t, u32 left)
{
    if (left < sizeof(btf_array_data))
        return meta_short(env, t, left, sizeof(btf_array_data));
    if (t->name_off)
        return fail(env, t, "Invalid name");
    if (btf_vlen_of(t))
        return fail(env, t, "vlen != 0");
    if (btf_kflag_of(t))
        return fail(env, t, "Invalid btf_info kind_flag");
    // An array's size_type must be 0 since its size is worked out during resolution. The element
    // and index types are in the trailing data.
    if (t->size_type)
        return fail(env, t, "size != 0");
    const btf_array_data *a = btf_array_of(t);
    if (!a->type || !id_valid(a->type))
        return fail(env, t, "Invalid elem");
    if (!a->index_type || !id_valid(a->index_type))
        return fail(env, t, "Invalid index");
    btf_log_type(env, t, true, nullptr);
    return sizeof(btf_array_data);
}

void array_log(btf_check_env *env, const btf_type_record *t)
{
    const btf_array_data *a = btf_array_of(t);
    bpf_log_printf(&env->log, "type_id=%u index_type_id=%u nr_elems=%u", a->type, a->index_type, a->nelems);
}

// Needs two types, the index and then the element, and may return early to push either. It
// restarts from the top each time, and what is already resolved passes through must_push without a
// new push.
int array_resolve(btf_check_env *env, btf_resolve_frame *v)
{
    const btf *b = env->b;
    const btf_array_data *a = btf_array_of(v->t);
    u32 index_id = a->index_type;
    const btf_type_record *index = btf_type_lookup(b, index_id);
    if (nosize_or_null(index) || source_only(index))
        return fail(env, v->t, "Invalid index");
    if (must_push(env, index, index_id))
        return stack_push(env, index, index_id);
    index = btf_sized_type_of(b, &index_id, nullptr);
    // The index must end in a regular integer, though it may be reached through qualifiers. The
    // element can be of any sized kind, but if it is an integer it must be regular as well.
    if (!index || !kind_is(index, BTF_KIND_INT) || !btf_int_is_regular(index))
        return fail(env, v->t, "Invalid index");
    u32 elem_id = a->type, elem_size = 0;
    const btf_type_record *elem = btf_type_lookup(b, elem_id);
    if (nosize_or_null(elem) || source_only(elem))
        return fail(env, v->t, "Invalid elem");
    if (must_push(env, elem, elem_id))
        return stack_push(env, elem, elem_id);
    elem = btf_sized_type_of(b, &elem_id, &elem_size);
    if (!elem)
        return fail(env, v->t, "Invalid elem");
    if (kind_is(elem, BTF_KIND_INT) && !btf_int_is_regular(elem))
        return fail(env, v->t, "Invalid array of int");
    // With 4-byte elements and 0x40000000 of them, U32_MAX / nelems is 3, so the array is refused
    // before the product can wrap. A zero-length array skips the division and gets size 0.
    if (a->nelems && elem_size > U32_MAX / a->nelems)
        return fail(env, v->t, "Array size overflows U32_MAX");
    stack_pop_resolved(env, elem_id, elem_size * a->nelems);
    return 0;
}

// -- STRUCT and UNION --

s32 struct_check_meta(btf_check_env *env, const btf_type_record *t, u32 left)
{
    const btf *b = env->b;
    const u32 vlen = btf_vlen_of(t);
    const u32 needed = vlen * (u32)sizeof(btf_member);
    if (needed > left)
        return meta_short(env, t, left, needed);
    if (t->name_off && !btf_name_valid(b, t->name_off))
        return fail(env, t, "Invalid name");
    btf_log_type(env, t, true, nullptr);
    const bool is_union = kind_is(t, BTF_KIND_UNION);
    u32 last = 0;
    const btf_member *m = btf_members_of(t);
    for (u32 i = 0; i < vlen; i++, m++) {
        if (!btf_name_offset_valid(b, m->name_off)) {
            btf_log_member(env, t, m, "Invalid member name_offset:%u", m->name_off);
            return -EINVAL;
        }
        if (m->name_off && !btf_name_valid(b, m->name_off))
            return member_fail(env, t, m, "Invalid name");
        if (!m->type || !id_valid(m->type))
            return member_fail(env, t, m, "Invalid type_id");
        const u32 off = btf_member_bit_offset(t, m);
        // Union members all start at bit 0. Structure members must come in order of offset, though
        // equal offsets pass, as with neighbouring zero-length members.
        if (is_union && off)
            return member_fail(env, t, m, "Invalid member bits_offset");
        if (off < last)
            return member_fail(env, t, m, "Invalid member bits_offset");
        // Equal is allowed: a zero-length array may end the structure.
        if (((u64)off + 7) / 8 > t->size_type)
            return member_fail(env, t, m, "Member bits_offset exceeds its struct size");
        btf_log_member(env, t, m, nullptr);
        last = off;
    }
    return (s32)needed;
}

void size_vlen_log(btf_check_env *env, const btf_type_record *t)
{
    bpf_log_printf(&env->log, "size=%u vlen=%u", t->size_type, btf_vlen_of(t));
}

// The kind flag of the structure, not of the member's type, decides how the offset word is read
// and so which of the two handlers applies.
int member_check(btf_check_env *env, const btf_type_record *s, const btf_member *m, const btf_type_record *mt)
{
    const btf_kind_operations &ops = btf_kind_handlers[btf_kind_of(mt)];
    return btf_kflag_of(s) ? ops.check_kflag_member(env, s, m, mt) : ops.check_member(env, s, m, mt);
}

int struct_resolve(btf_check_env *env, btf_resolve_frame *v)
{
    const btf *b = env->b;
    const btf_member *members = btf_members_of(v->t);
    // The frame has been resumed after a push. next_member is one past the member that caused it,
    // so that member still has to be checked now that its type is resolved.
    if (v->next_member) {
        const btf_member *last = members + v->next_member - 1;
        if (WARN_ON_ONCE(!btf_env_resolved(env, last->type)))
            return -EINVAL;
        const int err = member_check(env, v->t, last, btf_type_lookup(b, last->type));
        if (err)
            return err;
    }
    for (u32 i = v->next_member; i < btf_vlen_of(v->t); i++) {
        const btf_member *m = members + i;
        const btf_type_record *mt = btf_type_lookup(b, m->type);
        if (nosize_or_null(mt) || source_only(mt))
            return member_fail(env, v->t, m, "Invalid member");
        if (must_push(env, mt, m->type)) {
            // Saved before the push, because the function returns and the frame is all that is
            // kept between calls. Members before this point are not checked again.
            v->next_member = (u16)(i + 1);
            return stack_push(env, mt, m->type);
        }
        const int err = member_check(env, v->t, m, mt);
        if (err)
            return err;
    }
    // Zero for both results is right for a structure: its size is in the record itself, and
    // resolve_valid expects both entries to be empty.
    stack_pop_resolved(env, 0, 0);
    return 0;
}

// -- ENUM --

s32 enum_check_meta(btf_check_env *env, const btf_type_record *t, u32 left)
{
    const btf *b = env->b;
    const u32 vlen = btf_vlen_of(t);
    const u32 needed = vlen * (u32)sizeof(btf_enum_entry);
    if (needed > left)
        return meta_short(env, t, left, needed);
    if (btf_kflag_of(t))
        return fail(env, t, "Invalid btf_info kind_flag");
    const u32 sz = t->size_type;
    if (sz != 1 && sz != 2 && sz != 4 && sz != 8)
        return fail(env, t, "Unexpected size");
    if (t->name_off && !btf_name_valid(b, t->name_off))
        return fail(env, t, "Invalid name");
    btf_log_type(env, t, true, nullptr);
    const btf_enum_entry *e = btf_enums_of(t);
    for (u32 i = 0; i < vlen; i++) {
        if (!btf_name_offset_valid(b, e[i].name_off)) {
            btf_log_plain(env, "\tInvalid name_offset:%u", e[i].name_off);
            return -EINVAL;
        }
        if (!e[i].name_off || !btf_name_valid(b, e[i].name_off))
            return fail(env, t, "Invalid name");
        // Listing the values is skipped at the kernel log level; the checks above it run at every
        // level.
        if (env->log.level != VLOG_KERNEL)
            btf_log_plain(env, "\t%s val=%d\n", btf_name_at(b, e[i].name_off), e[i].val);
    }
    return (s32)needed;
}

// -- FWD --

s32 fwd_check_meta(btf_check_env *env, const btf_type_record *t, u32)
{
    if (btf_vlen_of(t))
        return fail(env, t, "vlen != 0");
    if (t->size_type)
        return fail(env, t, "type != 0");
    if (!btf_name_valid(env->b, t->name_off))
        return fail(env, t, "Invalid name");
    btf_log_type(env, t, true, nullptr);
    return 0;
}

void fwd_log(btf_check_env *env, const btf_type_record *t)
{
    bpf_log_printf(&env->log, "%s", btf_kflag_of(t) ? "union" : "struct");
}

// -- FUNC and FUNC_PROTO --

s32 func_check_meta(btf_check_env *env, const btf_type_record *t, u32)
{
    if (!btf_name_valid(env->b, t->name_off))
        return fail(env, t, "Invalid name");
    // A function has no trailing entries, so the length field carries its linkage instead, with 0
    // or 1 accepted.
    if (btf_vlen_of(t) > 1)
        return fail(env, t, "Invalid func linkage");
    if (btf_kflag_of(t))
        return fail(env, t, "Invalid btf_info kind_flag");
    btf_log_type(env, t, true, nullptr);
    return 0;
}

// Only the space for the parameters and the record's own fields are checked here. The parameter
// types and names are not looked at in this function.
s32 proto_check_meta(btf_check_env *env, const btf_type_record *t, u32 left)
{
    const u32 needed = btf_vlen_of(t) * (u32)sizeof(btf_param);
    if (needed > left)
        return meta_short(env, t, left, needed);
    if (t->name_off)
        return fail(env, t, "Invalid name");
    if (btf_kflag_of(t))
        return fail(env, t, "Invalid btf_info kind_flag");
    btf_log_type(env, t, true, nullptr);
    return (s32)needed;
}

// A parameter of type 0 in last place stands for variable arguments. The first and last are
// handled apart from the loop, which keeps the commas right and limits the test for that marker to
// the last one.
void proto_log(btf_check_env *env, const btf_type_record *t)
{
    const btf_param *args = btf_params_of(t);
    const u32 n = btf_vlen_of(t);
    bpf_vlog *log = &env->log;
    bpf_log_printf(log, "return=%u args=(", t->size_type);
    if (!n) {
        bpf_log_printf(log, "void");
    } else if (n == 1 && !args[0].type) {
        bpf_log_printf(log, "vararg");
    } else {
        bpf_log_printf(log, "%u %s", args[0].type, btf_name_or_anon(env->b, args[0].name_off));
        for (u32 i = 1; i + 1 < n; i++)
            bpf_log_printf(log, ", %u %s", args[i].type, btf_name_or_anon(env->b, args[i].name_off));
        if (n > 1) {
            const btf_param *last = &args[n - 1];
            if (last->type)
                bpf_log_printf(log, ", %u %s", last->type, btf_name_or_anon(env->b, last->name_off));
            else
                bpf_log_printf(log, ", vararg");
        }
    }
    bpf_log_printf(log, ")");
}

// -- DATASEC --

s32 datasec_check_meta(btf_check_env *env, const btf_type_record *t, u32 left)
{
    const u32 vlen = btf_vlen_of(t);
    const u32 needed = vlen * (u32)sizeof(btf_var_secinfo);
    if (needed > left)
        return meta_short(env, t, left, needed);
    if (!vlen)
        return fail(env, t, "vlen == 0");
    if (!t->size_type)
        return fail(env, t, "size == 0");
    if (btf_kflag_of(t))
        return fail(env, t, "Invalid btf_info kind_flag");
    if (!btf_name_valid(env->b, t->name_off))
        return fail(env, t, "Invalid name");
    btf_log_type(env, t, true, nullptr);
    const btf_var_secinfo *vsi = btf_secinfos_of(t);
    u32 last_end = 0;
    u64 sum = 0;
    for (u32 i = 0; i < vlen; i++, vsi++) {
        const char *msg = nullptr;
        // Entries must be in order and must not overlap. After one at offset 0 with size 4,
        // last_end is 4, so the next may start at 4 or later but not at 2.
        if (!vsi->type || !id_valid(vsi->type))
            msg = "Invalid type_id";
        else if (vsi->offset < last_end || vsi->offset >= t->size_type)
            msg = "Invalid offset";
        else if (!vsi->size || vsi->size > t->size_type)
            msg = "Invalid size";
        else if (vsi->offset + vsi->size > t->size_type)
            msg = "Invalid offset+size";
        if (msg) {
            btf_log_secinfo(env, t, vsi, "%s", msg);
            return -EINVAL;
        }
        last_end = vsi->offset + vsi->size;
        btf_log_secinfo(env, t, vsi, nullptr);
        // The sum is 64 bits wide so that adding up many 32-bit sizes doesn't wrap before it is
        // compared with the section size.
        sum += vsi->size;
    }
    if (t->size_type < sum)
        return fail(env, t, "Invalid btf_info size");
    return (s32)needed;
}

int datasec_resolve(btf_check_env *env, btf_resolve_frame *v)
{
    const btf *b = env->b;
    // Reset on each entry and resumption, because every variable begins a walk of its own. If the
    // mode set by an earlier variable's structure stayed in force, the next variable would count
    // as a sink and would never be pushed.
    env->resolve_mode = BTF_RESOLVE_TBD;
    const btf_var_secinfo *vsis = btf_secinfos_of(v->t);
    for (u32 i = v->next_member; i < btf_vlen_of(v->t); i++) {
        const btf_var_secinfo *vsi = vsis + i;
        const btf_type_record *vt = btf_type_lookup(b, vsi->type);
        if (!vt || !kind_is(vt, BTF_KIND_VAR)) {
            btf_log_secinfo(env, v->t, vsi, "Not a VAR kind member");
            return -EINVAL;
        }
        // Resume at this entry: its size checks need the variable resolved.
        if (must_push(env, vt, vsi->type)) {
            v->next_member = (u16)i;
            return stack_push(env, vt, vsi->type);
        }
        // The size is that of the variable's type. An entry may reserve more space than this but
        // not less: 8 bytes for a 4-byte int pass, 2 bytes don't.
        u32 tid = vt->size_type, size = 0;
        if (!btf_sized_type_of(b, &tid, &size)) {
            btf_log_secinfo(env, v->t, vsi, "Invalid type");
            return -EINVAL;
        }
        if (vsi->size < size) {
            btf_log_secinfo(env, v->t, vsi, "Invalid size");
            return -EINVAL;
        }
    }
    stack_pop_resolved(env, 0, 0);
    return 0;
}

} // namespace

// Value printers (btf_show.cpp).
void btf_int_show(btf_show_state *, const btf_type_record *, u32, const void *, u8);
void btf_ptr_show(btf_show_state *, const btf_type_record *, u32, const void *, u8);
void btf_array_show(btf_show_state *, const btf_type_record *, u32, const void *, u8);
void btf_struct_show(btf_show_state *, const btf_type_record *, u32, const void *, u8);
void btf_enum_show(btf_show_state *, const btf_type_record *, u32, const void *, u8);
void btf_modifier_show(btf_show_state *, const btf_type_record *, u32, const void *, u8);
void btf_var_show(btf_show_state *, const btf_type_record *, u32, const void *, u8);
void btf_datasec_show(btf_show_state *, const btf_type_record *, u32, const void *, u8);
void btf_unsupported_show(btf_show_state *, const btf_type_record *, u32, const void *, u8);

// Shared by typedef, volatile, const and restrict. The initialisers are positional: trailing data
// check, resolve, member check, member check with the kind flag, log details, value printer.
constexpr btf_kind_operations modifier_ops = {ref_check_meta,        modifier_resolve, modifier_check_member,
                                              modifier_check_kflag_member, ref_log,   btf_modifier_show};
constexpr btf_kind_operations struct_ops_ = {struct_check_meta,          struct_resolve, generic_check_member,
                                             generic_check_kflag_member, size_vlen_log,  btf_struct_show};

// Indexed by kind number, so the order of the entries must match the kind constants. Entry 0 is
// empty and its function pointers are null; resolvers therefore sort out void and missing types
// before they call a member handler.
constinit const btf_kind_operations btf_kind_handlers[BTF_KIND_COUNT] = {
    {},
    {int_check_meta, unsupported_resolve, int_check_member, int_check_kflag_member, int_log, btf_int_show},
    {ref_check_meta, ptr_resolve, ptr_check_member, generic_check_kflag_member, ref_log, btf_ptr_show},
    {array_check_meta, array_resolve, array_check_member, generic_check_kflag_member, array_log, btf_array_show},
    struct_ops_,
    struct_ops_,
    {enum_check_meta, unsupported_resolve, generic_check_member, enum_check_kflag_member, size_vlen_log,
     btf_enum_show},
    {fwd_check_meta, unsupported_resolve, unsupported_member, unsupported_kflag_member, fwd_log,
     btf_unsupported_show},
    modifier_ops,
    modifier_ops,
    modifier_ops,
    modifier_ops,
    {func_check_meta, unsupported_resolve, unsupported_member, unsupported_kflag_member, ref_log,
     btf_unsupported_show},
    {proto_check_meta, unsupported_resolve, unsupported_member, unsupported_kflag_member, proto_log,
     btf_unsupported_show},
    {var_check_meta, var_resolve, unsupported_member, unsupported_kflag_member, var_log, btf_var_show},
    {datasec_check_meta, datasec_resolve, unsupported_member, unsupported_kflag_member, size_vlen_log,
     btf_datasec_show},
};
