// The struct_ops map: one element holding a kernel operation table whose
// function members are BPF programs, each called through a trampoline in
// the map's image page. The table types are described by the kernel's own
// types; without them no map is ever created here.
#include <morvu/bpf_struct_ops.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_dispatcher.h>
#include <morvu/bpf_trampoline.h>
#include <morvu/bpf_verifier.h>
#include <morvu/btf_show.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Update turns a user's table of program descriptors into a callable kernel table, member by
// member. The map keeps two copies: uvalue is what lookups return, with program ids in it, and
// kvalue holds the trampoline addresses handed to reg. State moves one way, INIT to INUSE to
// TOBEFREE, so a map is registered successfully at most once. The count in kvalue stands for the
// table's users and holds one map reference until it reaches zero, which keeps the programs and
// the image in place for them.
constinit bpf_struct_ops_desc *bpf_struct_ops_descs[1] = {};

namespace {

bpf_struct_ops_map *st_map_of(bpf_map *map) { return reinterpret_cast<bpf_struct_ops_map *>(map); }

u32 state_load(const bpf_struct_ops_value *v) { return __atomic_load_n(&v->state, __ATOMIC_ACQUIRE); }

// Padding between members and after the last one must be zero: it may
// mean something to a later kernel.
int check_zero_holes(const btf *b, const btf_type_record *t, const u8 *data)
{
    u32 prev_end = 0;
    const btf_member *m = btf_members_of(t);
    for (u32 i = 0; i < btf_vlen_of(t); i++, m++) {
        const u32 moff = btf_member_bit_offset(t, m) / 8;
        // Members at byte 0 (4 long) and byte 8 (8 long) in a 24-byte struct leave bytes 4 to 7 to
        // test here and 16 to 23 after the loop. The comparison also keeps the subtraction from
        // wrapping when members share bytes, as bit-fields do.
        if (moff > prev_end && memchr_inv(data + prev_end, 0, moff - prev_end))
            return -EINVAL;
        const btf_type_record *mt = btf_type_lookup(b, m->type);
        u32 msize = 0;
        mt = mt ? btf_resolved_size_of(b, mt, &msize) : ERR_PTR<const btf_type_record>(-EINVAL);
        if (IS_ERR(mt))
            return (int)PTR_ERR(mt);
        prev_end = moff + msize;
    }
    if (t->size_type > prev_end && memchr_inv(data + prev_end, 0, t->size_type - prev_end))
        return -EINVAL;
    return 0;
}

// The type a member points to, modifiers followed on both sides.
const btf_type_record *member_pointee(const btf *b, u32 type_id)
{
    const btf_type_record *t = btf_skip_modifiers(b, type_id, nullptr);
    if (!t || btf_kind_of(t) != BTF_KIND_PTR)
        return nullptr;
    return btf_skip_modifiers(b, t->size_type, nullptr);
}

bool is_module_pointer(const btf *b, u32 type_id)
{
    const btf_type_record *p = member_pointee(b, type_id);
    if (!p || btf_kind_of(p) != BTF_KIND_STRUCT)
        return false;
    const char *n = btf_name_at(b, p->name_off);
    return n && !strcmp(n, "module");
}

bool is_func_pointer(const btf *b, u32 type_id)
{
    const btf_type_record *p = member_pointee(b, type_id);
    return p && btf_kind_of(p) == BTF_KIND_FUNC_PROTO;
}

int prepare_trampoline(bpf_tramp_progs *tprogs, bpf_prog *prog, const btf_call_model *model, void *image,
                       void *image_end)
{
    // The program is attached as the single entry program, and for a function with a result the
    // flag makes the trampoline return the program's own. On success the generator gives the
    // code's length, by which update advances through the image page.
    tprogs[BPF_TRAMP_FENTRY].progs[0] = prog;
    tprogs[BPF_TRAMP_FENTRY].nr_progs = 1;
    const u32 flags = model->ret_size ? BPF_TRAMP_F_RET_FENTRY_RET : 0;
    return bpf_arch_trampoline_generate(nullptr, image, image_end, model, flags, tprogs, nullptr);
}

// Clearing each entry lets this run after a failed update and again at free without dropping a
// reference twice.
void put_progs(bpf_struct_ops_map *st)
{
    for (u32 i = 0; i < btf_vlen_of(st->st_ops->type); i++) {
        if (st->progs[i]) {
            bpf_prog_put(st->progs[i]);
            st->progs[i] = nullptr;
        }
    }
}

int struct_ops_check_attr(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    if (bpf_attr_u32(attr, key_size) != 4 || bpf_attr_u32(attr, max_entries) != 1 || bpf_attr_u32(attr, map_flags) ||
        !bpf_attr_u32(attr, btf_kernel_value_type_id))
        return -EINVAL;
    return 0;
}

bpf_map *struct_ops_create(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    if (!bpf_capable())
        return ERR_PTR<bpf_map>(-EPERM);
    const bpf_struct_ops_desc *st_ops = bpf_struct_ops_find_value(bpf_attr_u32(attr, btf_kernel_value_type_id));
    if (!st_ops)
        return ERR_PTR<bpf_map>(-ENOTSUPP);
    const u32 vsize = bpf_attr_u32(attr, value_size);
    // The sizes must match exactly, because later copies and clears run over map->value_size bytes
    // of both values.
    if (vsize != st_ops->value_type->size_type)
        return ERR_PTR<bpf_map>(-EINVAL);
    const u32 nr = btf_vlen_of(st_ops->type);
    const u64 st_size = sizeof(bpf_struct_ops_map) + (u64)vsize;
    bpf_map_charge charge = {};
    // Covers the struct with kvalue's data, the uvalue copy, the program array and the image page.
    int err = bpf_map_charge_setup(&charge, st_size + vsize + (u64)nr * sizeof(bpf_prog *) + PAGE_SIZE);
    if (err)
        return ERR_PTR<bpf_map>(err);
    auto *st = static_cast<bpf_struct_ops_map *>(bpf_map_mem_alloc(st_size, -1));
    if (!st) {
        bpf_map_charge_release(&charge);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    st->st_ops = st_ops;
    st->uvalue = static_cast<bpf_struct_ops_value *>(bpf_map_mem_alloc(vsize, -1));
    st->progs = static_cast<bpf_prog **>(bpf_map_mem_alloc((u64)(nr ? nr : 1) * sizeof(bpf_prog *), -1));
    st->image = bpf_exec_page_alloc();
    if (!st->uvalue || !st->progs || !st->image) {
        if (st->image)
            bpf_exec_page_free(st->image);
        bpf_map_mem_free(st->progs);
        bpf_map_mem_free(st->uvalue);
        bpf_map_mem_free(st);
        bpf_map_charge_release(&charge);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    mutex_init(&st->lock);
    bpf_map_init_from_create_attr(&st->map, attr);
    bpf_map_charge_transfer(&st->map.charge, &charge);
    return &st->map;
}

void struct_ops_free(bpf_map *map)
{
    bpf_struct_ops_map *st = st_map_of(map);
    // Has to run while st->progs still exists, as it finds the programs there.
    put_progs(st);
    bpf_map_mem_free(st->progs);
    bpf_exec_page_free(st->image);
    bpf_map_mem_free(st->uvalue);
    bpf_map_mem_free(st);
}

int struct_ops_next_key(bpf_map *, const void *key, void *next_key)
{
    // No key, or any key but 0, starts the walk at the single element; asking for the one after 0
    // ends it.
    if (key && *static_cast<const u32 *>(key) == 0)
        return -ENOENT;
    *static_cast<u32 *>(next_key) = 0;
    return 0;
}

void *struct_ops_lookup(bpf_map *, const void *) { return ERR_PTR(-EINVAL); }

int struct_ops_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    bpf_struct_ops_map *st = st_map_of(map);
    const bpf_struct_ops_desc *st_ops = st->st_ops;
    const btf *kb = bpf_kernel_btf;
    const auto *uvalue = static_cast<const bpf_struct_ops_value *>(value);
    if (flags)
        return -EINVAL;
    if (*static_cast<const u32 *>(key) != 0)
        return -E2BIG;
    int err = check_zero_holes(kb, st_ops->value_type, static_cast<const u8 *>(value));
    if (err)
        return err;
    // A second pass is needed because the first sees the table as one member of the value type and
    // doesn't look at the holes inside it.
    err = check_zero_holes(kb, st_ops->type, uvalue->data);
    if (err)
        return err;
    if (refcount_read(&uvalue->refcnt) || uvalue->state)
        return -EINVAL;
    auto *tprogs = static_cast<bpf_tramp_progs *>(kcalloc(BPF_TRAMP_MAX, sizeof(bpf_tramp_progs), GFP_KERNEL));
    if (!tprogs)
        return -ENOMEM;
    mutex_lock(&st->lock);
    bpf_struct_ops_value *kvalue = &st->kvalue;
    u8 *udata = st->uvalue->data, *kdata = kvalue->data;
    u8 *image = static_cast<u8 *>(st->image), *image_end = image + PAGE_SIZE;
    // Nothing brings the state back to INIT after a successful registration, so a map whose
    // element was deleted refuses a new update as well.
    if (kvalue->state != BPF_STRUCT_OPS_STATE_INIT) {
        err = -EBUSY;
        goto unlock;
    }
    memcpy(st->uvalue, value, map->value_size);
    {
        const btf_type_record *t = st_ops->type;
        const btf_member *m = btf_members_of(t);
        for (u32 i = 0; i < btf_vlen_of(t); i++, m++) {
            const u32 moff = btf_member_bit_offset(t, m) / 8;
            if (is_module_pointer(kb, m->type)) {
                // The owner can't be chosen from user space: a non-zero word is refused, and the
                // kernel's copy gets BPF_STRUCT_OPS_OWNER_MARK in its place.
                u32 v;
                memcpy(&v, udata + moff, sizeof(v));
                if (v) {
                    err = -EINVAL;
                    goto reset;
                }
                const u32 mark = BPF_STRUCT_OPS_OWNER_MARK;
                memcpy(kdata + moff, &mark, sizeof(mark));
                continue;
            }
            // A positive answer means the hook has dealt with the member, a negative one fails the
            // update, and 0 leaves it to the code below, which takes only programs or zeros.
            err = st_ops->init_member ? st_ops->init_member(t, m, kdata, udata) : 0;
            if (err < 0)
                goto reset;
            if (err > 0)
                continue;
            if (!is_func_pointer(kb, m->type)) {
                u32 msize = 0;
                const btf_type_record *mt = btf_type_lookup(kb, m->type);
                mt = mt ? btf_resolved_size_of(kb, mt, &msize) : ERR_PTR<const btf_type_record>(-EINVAL);
                if (IS_ERR(mt)) {
                    err = (int)PTR_ERR(mt);
                    goto reset;
                }
                if (memchr_inv(udata + moff, 0, msize)) {
                    err = -EINVAL;
                    goto reset;
                }
                continue;
            }
            u32 fd;
            memcpy(&fd, udata + moff, sizeof(fd));
            // Zero leaves the operation unset, so descriptor 0 can't name a program here.
            if (!fd)
                continue;
            bpf_prog *prog = bpf_prog_get_from_fd((int)fd);
            if (IS_ERR(prog)) {
                err = (int)PTR_ERR(prog);
                goto reset;
            }
            // Stored before the checks, so that the reset path drops the reference if one of them
            // fails.
            st->progs[i] = prog;
            // The program must have been loaded for this very table type and this very member:
            // expected_attach is compared with the member's index.
            if (prog->prog_type != 27 || prog->aux->attach_btf_id != st_ops->type_id ||
                prog->expected_attach != i) {
                err = -EINVAL;
                goto reset;
            }
            err = prepare_trampoline(tprogs, prog, &st_ops->func_models[i], image, image_end);
            if (err < 0)
                goto reset;
            // Each trampoline starts where the one before ended: if the first takes 120 bytes, the
            // next entry is at image + 120. All of them share one page, so image_end stays the
            // same for each.
            void *entry = image;
            memcpy(kdata + moff, &entry, sizeof(entry));
            image += err;
            // Lookups then show program ids, which mean the same to every reader, instead of
            // descriptors of the process that did the update.
            const u32 id = prog->aux->prog_id;
            memcpy(udata + moff, &id, sizeof(id));
        }
    }
    // Both counts are in place before reg, because the table may be used as soon as it is
    // registered. The map reference lives as long as refcnt: whoever drops refcnt to zero also
    // puts the map.
    refcount_set(&kvalue->refcnt, 1);
    bpf_map_inc(map);
    err = st_ops->reg ? st_ops->reg(kdata) : 0;
    if (!err) {
        // Lookups read the views without the lock once this is seen.
        __atomic_store_n(&kvalue->state, BPF_STRUCT_OPS_STATE_INUSE, __ATOMIC_RELEASE);
        goto unlock;
    }
    bpf_map_put(map);
reset:
    // Wiping both copies removes half-built entries, so a later update can start afresh. A failed
    // reg arrives here too, after giving back the map reference.
    put_progs(st);
    memset(st->uvalue, 0, map->value_size);
    memset(kvalue, 0, map->value_size);
unlock:
    kfree(tprogs);
    mutex_unlock(&st->lock);
    return err;
}

int struct_ops_delete(bpf_map *map, const void *)
{
    bpf_struct_ops_map *st = st_map_of(map);
    u32 prev = BPF_STRUCT_OPS_STATE_INUSE;
    // The exchange lets a single caller see INUSE and unregister. On a mismatch prev receives the
    // state found, so a second delete gets -EINPROGRESS.
    __atomic_compare_exchange_n(&st->kvalue.state, &prev, BPF_STRUCT_OPS_STATE_TOBEFREE, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    switch (prev) {
    case BPF_STRUCT_OPS_STATE_INUSE:
        st->st_ops->unreg(st->kvalue.data);
        // If users still hold the table, the map reference stays and the last
        // bpf_struct_ops_ref_put drops it instead.
        if (refcount_dec_and_test(&st->kvalue.refcnt))
            bpf_map_put(map);
        return 0;
    case BPF_STRUCT_OPS_STATE_TOBEFREE:
        return -EINPROGRESS;
    case BPF_STRUCT_OPS_STATE_INIT:
        return -ENOENT;
    default:
        WARN_ON_ONCE(1);
        return -ENOENT;
    }
}

void struct_ops_show_elem(bpf_map *map, const void *key, seq_file *m)
{
    void *value = kmalloc(map->value_size, GFP_USER | __GFP_NOWARN);
    if (!value)
        return;
    if (!bpf_struct_ops_map_sys_lookup(map, key, value)) {
        btf_value_seq_show(bpf_kernel_btf, map->kernel_value_type_ref, value, m);
        seq_puts(m, "\n");
    }
    kfree(value);
}

} // namespace

int bpf_struct_ops_map_sys_lookup(bpf_map *map, const void *key, void *value)
{
    bpf_struct_ops_map *st = st_map_of(map);
    if (*static_cast<const u32 *>(key) != 0)
        return -ENOENT;
    // Pairs with the release store at the end of update: once INUSE is seen here, uvalue is
    // complete and can be copied without the mutex.
    const u32 state = state_load(&st->kvalue);
    if (state == BPF_STRUCT_OPS_STATE_INIT) {
        memset(value, 0, map->value_size);
        return 0;
    }
    memcpy(value, st->uvalue, map->value_size);
    // Update insisted on zero in uvalue's own state and refcnt, so the live ones are filled in
    // from kvalue. The count is a snapshot and may have changed by the time it is read.
    auto *out = static_cast<bpf_struct_ops_value *>(value);
    out->state = state;
    refcount_set(&out->refcnt, (int)refcount_read(&st->kvalue.refcnt));
    return 0;
}

const bpf_struct_ops_desc *bpf_struct_ops_find(u32 type_id)
{
    if (!type_id || !bpf_kernel_btf)
        return nullptr;
    for (const bpf_struct_ops_desc *d : bpf_struct_ops_descs)
        if (d && d->type_id == type_id)
            return d;
    return nullptr;
}

// Looks up by the id of the wrapping value type, with its refcnt and state, where
// bpf_struct_ops_find takes the id of the bare table. Map creation uses this one.
const bpf_struct_ops_desc *bpf_struct_ops_find_value(u32 value_id)
{
    if (!value_id || !bpf_kernel_btf)
        return nullptr;
    for (const bpf_struct_ops_desc *d : bpf_struct_ops_descs)
        if (d && d->value_id == value_id)
            return d;
    return nullptr;
}

// Users of the table know just the address of its data. The counter sits in front of it in the
// same value, so kdata must be the pointer that reg was given, not a copy of the table.
static bpf_struct_ops_value *value_of_kdata(const void *kdata)
{
    return reinterpret_cast<bpf_struct_ops_value *>(
        const_cast<u8 *>(static_cast<const u8 *>(kdata) - offsetof(bpf_struct_ops_value, data)));
}

// False once the count has reached zero: the map reference is then being dropped, and the caller
// must not use the table.
bool bpf_struct_ops_ref_get(const void *kdata)
{
    return refcount_inc_not_zero(&value_of_kdata(kdata)->refcnt);
}

void bpf_struct_ops_ref_put(const void *kdata)
{
    bpf_struct_ops_value *kvalue = value_of_kdata(kdata);
    if (refcount_dec_and_test(&kvalue->refcnt)) {
        bpf_struct_ops_map *st = container_of(kvalue, bpf_struct_ops_map, kvalue);
        bpf_map_put(&st->map);
    }
}

constinit const bpf_map_operations bpf_struct_ops_map_ops = {
    .map_check_attr = struct_ops_check_attr,
    .map_create = struct_ops_create,
    .map_free = struct_ops_free,
    .map_next_key = struct_ops_next_key,
    .map_lookup = struct_ops_lookup,
    .map_update = struct_ops_update,
    .map_delete = struct_ops_delete,
    .map_show_elem = struct_ops_show_elem,
};
