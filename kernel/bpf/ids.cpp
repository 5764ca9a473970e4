// Object ids of maps, programs and links: the id tables, the id walk,
// opening an object by id, the live-object walks of the iterators and the
// information records behind a descriptor.
//
// The tables' locks mask interrupts: map removal may come with interrupts
// already off, and masking them also keeps soft interrupts out.
#include <morvu/bpf.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_prog.h>
#include <morvu/btf.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fs.h>
#include <morvu/idr.h>
#include <morvu/irqflags.h>
#include <morvu/mm_util.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

// Gives maps, programs and links numeric ids and turns those ids back into referenced objects or
// descriptors. Each kind has its own table and lock, and the lock is held while an entry is looked
// up and its reference count raised, so a lookup result is used only after it has been counted.
// The id commands read their arguments from the copied attribute block and write results back to
// the user's block by byte offset. The information command picks a fill function from the
// descriptor's file operations; the fillers share one pattern of checking the caller's length,
// building a record and copying out no more than was asked for.
constinit idr bpf_map_idr = IDR_INIT(bpf_map_idr);
constinit DEFINE_SPINLOCK(bpf_map_idr_lock);
constinit idr bpf_prog_idr = IDR_INIT(bpf_prog_idr);
constinit DEFINE_SPINLOCK(bpf_prog_idr_lock);
constinit idr bpf_link_idr = IDR_INIT(bpf_link_idr);
constinit DEFINE_SPINLOCK(bpf_link_idr_lock);

namespace {

// Ids run from 1 to 0x7fffffff and wrap.
int id_alloc(idr *table, spinlock_t *lock, void *obj)
{
    // GFP_KERNEL may sleep, which is forbidden under a spinlock, so memory is set aside here and
    // the insertion under the lock uses GFP_ATOMIC. The preload must be paired with
    // idr_preload_end on the same path.
    idr_preload(GFP_KERNEL);
    int id;
    {
        spin_lock_irqsave_guard g(lock);
        // The cyclic search goes on from the last id handed out, so a freed id is not reused at
        // once: after 1, 2 and 3, freeing 2 still makes the next id 4. An end of 0 means no limit
        // below INT_MAX.
        id = idr_alloc_cyclic(table, obj, 1, 0, GFP_ATOMIC);
    }
    idr_preload_end();
    // Callers test only for a negative value, so a result of 0 is turned into an error and can't
    // pass as an id.
    return id > 0 ? id : (id ? id : -ENOSPC);
}

void id_free(idr *table, spinlock_t *lock, u32 id)
{
    spin_lock_irqsave_guard g(lock);
    (void)idr_remove(table, id);
}

} // namespace

// ---- allocation and release ----

int bpf_map_alloc_id(bpf_map *map)
{
    // The map is visible to lookups through the table from here on, before map->id is set below.
    const int id = id_alloc(&bpf_map_idr, &bpf_map_idr_lock, map);
    if (id < 0)
        return id;
    map->id = (u32)id;
    return 0;
}

// Clearing the id afterwards makes a second call do nothing, and a map that never got an id is
// left alone. Without the clearing, a repeated call could remove an entry that by then belongs to
// another map.
void bpf_map_free_id(bpf_map *map)
{
    if (!map->id)
        return;
    id_free(&bpf_map_idr, &bpf_map_idr_lock, map->id);
    map->id = 0;
}

int bpf_prog_alloc_id(bpf_prog *prog)
{
    const int id = id_alloc(&bpf_prog_idr, &bpf_prog_idr_lock, prog);
    if (id < 0)
        return id;
    prog->aux->prog_id = (u32)id;
    return 0;
}

// Id 0 means that the program has no table entry, as with maps, so repeated calls are harmless to
// the table.
void bpf_prog_free_id(bpf_prog *prog)
{
    if (!prog->aux->prog_id)
        return;
    id_free(&bpf_prog_idr, &bpf_prog_idr_lock, prog->aux->prog_id);
    prog->aux->prog_id = 0;
}

// The link keeps id 0 until it is published: until then a lookup by the
// id answers -EAGAIN.
int bpf_link_alloc_id(bpf_attach_link *link) { return id_alloc(&bpf_link_idr, &bpf_link_idr_lock, link); }

// Taking the table lock orders this store against bpf_link_find_id, which tests link->id under the
// same lock: a lookup sees either 0 or the finished id.
void bpf_link_publish_id(bpf_attach_link *link, u32 id)
{
    spin_lock_irqsave_guard g(&bpf_link_idr_lock);
    link->id = id;
}

// Takes the number and not the link, because an id that was allocated but not published is not
// recorded in link->id.
void bpf_link_free_id(u32 id) { id_free(&bpf_link_idr, &bpf_link_idr_lock, id); }

// ---- lookups ----

bpf_map *bpf_map_inc_not_zero(bpf_map *map)
{
    spin_lock_irqsave_guard g(&bpf_map_idr_lock);
    // A count of 0 means the last reference is gone and teardown has begun, so the count must not
    // be raised again. The caller has to keep the memory behind the pointer valid until this call
    // returns.
    if (atomic64_read(&map->refcnt) == 0)
        return ERR_PTR<bpf_map>(-ENOENT);
    atomic64_inc(&map->refcnt);
    return map;
}

// The program's count lives in its aux part; the rule is the same as for maps, that 0 is final.
bpf_prog *bpf_prog_inc_not_zero(bpf_prog *prog)
{
    spin_lock_irqsave_guard g(&bpf_prog_idr_lock);
    if (atomic64_read(&prog->aux->refcnt) == 0)
        return ERR_PTR<bpf_prog>(-ENOENT);
    atomic64_inc(&prog->aux->refcnt);
    return prog;
}

// The live map with the smallest id at or above *id, referenced; *id
// becomes its id. Maps whose count already reached 0 are skipped.
bpf_map *bpf_map_next_live(u32 *id)
{
    spin_lock_irqsave_guard g(&bpf_map_idr_lock);
    // With ids 3 (count 0) and 5 (live), a start of 1 finds 3, skips it, moves *id to 4 and then
    // returns 5. To go on, the caller must add one to *id itself, or it gets the same map again.
    for (;;) {
        int next = (int)*id;
        auto *map = static_cast<bpf_map *>(idr_get_next(&bpf_map_idr, &next));
        if (!map)
            return nullptr;
        *id = (u32)next;
        if (atomic64_read(&map->refcnt)) {
            atomic64_inc(&map->refcnt);
            return map;
        }
        ++*id;
    }
}

// The same walk for programs: a null result means the end of the table, and a returned program
// carries a reference the caller must drop.
bpf_prog *bpf_prog_next_live(u32 *id)
{
    spin_lock_irqsave_guard g(&bpf_prog_idr_lock);
    for (;;) {
        int next = (int)*id;
        auto *prog = static_cast<bpf_prog *>(idr_get_next(&bpf_prog_idr, &next));
        if (!prog)
            return nullptr;
        *id = (u32)next;
        if (atomic64_read(&prog->aux->refcnt)) {
            atomic64_inc(&prog->aux->refcnt);
            return prog;
        }
        ++*id;
    }
}

// An unknown id and a program already at count 0 give the same -ENOENT, so a caller can't tell a
// dying program from a missing one.
bpf_prog *bpf_prog_by_id(u32 id)
{
    spin_lock_irqsave_guard g(&bpf_prog_idr_lock);
    auto *prog = static_cast<bpf_prog *>(idr_find(&bpf_prog_idr, id));
    if (!prog || atomic64_read(&prog->aux->refcnt) == 0)
        return ERR_PTR<bpf_prog>(-ENOENT);
    atomic64_inc(&prog->aux->refcnt);
    return prog;
}

bpf_attach_link *bpf_link_find_id(u32 id)
{
    spin_lock_irqsave_guard g(&bpf_link_idr_lock);
    auto *link = static_cast<bpf_attach_link *>(idr_find(&bpf_link_idr, id));
    if (!link)
        return ERR_PTR<bpf_attach_link>(-ENOENT);
    // The entry goes into the table before the link is fully set up. This test comes before the
    // count is touched, so no reference is taken on a link that is still unpublished.
    if (!link->id)
        return ERR_PTR<bpf_attach_link>(-EAGAIN);
    if (atomic64_read(&link->refcnt) == 0)
        return ERR_PTR<bpf_attach_link>(-ENOENT);
    atomic64_inc(&link->refcnt);
    return link;
}

// Ids start at 1, so 0 can't name a link and is answered without taking the lock.
bpf_attach_link *bpf_link_find_id_nonzero(u32 id)
{
    if (!id)
        return ERR_PTR<bpf_attach_link>(-ENOENT);
    return bpf_link_find_id(id);
}

// ---- commands ----

namespace {

int put_user_be32(void __user *dst, u32 v)
{
    // The bytes are laid out by shifting, most significant first: 0x01020304 is written as 01 02
    // 03 04.
    const u8 be[4] = {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v};
    // _copy_to_user returns the number of bytes it could not copy, so a nonzero value means a
    // fault.
    return _copy_to_user(dst, be, 4) ? -EFAULT : 0;
}

u8 __user *attr_user_field(bpf_cmd_attr __user *uattr, unsigned off)
{
    return reinterpret_cast<u8 __user *>(uattr) + off;
}

} // namespace

// Reports the smallest id above the given one, for whichever table and lock the caller passes.
// Starting at 0 and feeding each answer back in lists the whole table until -ENOENT.
long bpf_next_id_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr, idr *table, spinlock_t *lock)
{
    const u32 after = bpf_attr_u32(attr, 0);
    // Keeps the addition below within int: 0x7ffffffe is the largest accepted value and searches
    // from 0x7fffffff, the last possible id.
    if (after >= 0x7fffffff)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    int next = (int)after + 1;
    void *found;
    {
        spin_lock_irqsave_guard g(lock);
        // The pointer is only tested against null once the lock is dropped, since no reference is
        // taken. Counts are not looked at, so a reported id may still fail to open if its object
        // is going away or, for a link, is not yet published.
        found = idr_get_next(table, &next);
    }
    if (!found)
        return -ENOENT;
    return put_user_be32(attr_user_field(uattr, 4), (u32)next);
}

long bpf_prog_get_fd_by_id_cmd(const bpf_cmd_attr *attr, unsigned)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    const u32 id = bpf_attr_u32(attr, 0);
    if (!id)
        return -ENOENT;
    bpf_prog *prog = bpf_prog_by_id(id);
    if (IS_ERR(prog))
        return PTR_ERR(prog);
    const int fd = bpf_prog_install_fd(prog);
    // On success the reference taken by the lookup stays with the new descriptor; on failure no
    // descriptor owns it and it must be dropped here.
    if (fd < 0)
        bpf_prog_put(prog);
    return fd;
}

long bpf_map_get_fd_by_id_cmd(const bpf_cmd_attr *attr, unsigned)
{
    const u32 id = bpf_attr_u32(attr, 0);
    const u32 flags = bpf_attr_u32(attr, 8);
    if (flags & ~(BPF_F_RDONLY | BPF_F_WRONLY))
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    const int open_flags = bpf_open_flags_from_attr(flags);
    if (open_flags < 0)
        return open_flags;
    bpf_map *map;
    {
        // The lookup is done in place because a descriptor needs the user count as well as the
        // reference count, and both are raised in one hold of the lock. Id 0 finds nothing, as ids
        // start at 1.
        spin_lock_irqsave_guard g(&bpf_map_idr_lock);
        map = static_cast<bpf_map *>(idr_find(&bpf_map_idr, id));
        if (!map || atomic64_read(&map->refcnt) == 0)
            return -ENOENT;
        atomic64_inc(&map->refcnt);
        atomic64_inc(&map->usercnt);
    }
    const int fd = bpf_map_install_fd(map, open_flags);
    // Both counts raised above have to be undone when no descriptor came into being.
    if (fd < 0)
        bpf_map_put_user_ref(map);
    return fd;
}

long bpf_link_get_fd_by_id_cmd(const bpf_cmd_attr *attr, unsigned)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    bpf_attach_link *link = bpf_link_find_id_nonzero(bpf_attr_u32(attr, 0));
    if (IS_ERR(link))
        return PTR_ERR(link);
    const int fd = bpf_link_install_fd(link);
    if (fd < 0)
        bpf_link_drop(link);
    return fd;
}

// ---- information records ----

namespace {

// A record in the processor's big-endian order, filled by offset.
template <unsigned N> struct info_buf {
    // Starts zeroed, so fields that are not filled in reach user space as zeros and not as
    // leftover stack contents.
    u8 b[N] = {};
    u32 u32at(unsigned off) const
    {
        return (u32)b[off] << 24 | (u32)b[off + 1] << 16 | (u32)b[off + 2] << 8 | b[off + 3];
    }
    // The high word comes first: bytes 00 00 00 01 00 00 00 02 read as 0x100000002.
    u64 u64at(unsigned off) const { return (u64)u32at(off) << 32 | u32at(off + 4); }
    void set32(unsigned off, u32 v)
    {
        b[off] = (u8)(v >> 24);
        b[off + 1] = (u8)(v >> 16);
        b[off + 2] = (u8)(v >> 8);
        b[off + 3] = (u8)v;
    }
    void set64(unsigned off, u64 v)
    {
        set32(off, (u32)(v >> 32));
        set32(off + 4, (u32)v);
    }
    void __user *uptr(unsigned off) const { return reinterpret_cast<void __user *>((unsigned long)u64at(off)); }
};

namespace pinfo {
constexpr unsigned type = 0, id = 4, tag = 8, image_len = 16, insn_bytes = 20, image_addr = 24, insn_addr = 32,
                   loaded_at = 40, loader_uid = 48, map_id_count = 52, map_id_array = 56, name = 64,
                   func_addr_count = 104, func_len_count = 108, image_addr_array = 112, image_len_array = 120,
                   type_info_id = 128, func_rec_size = 132, func_info = 136, func_rec_count = 144,
                   line_rec_count = 148, line_info = 152, image_line_addr = 160, image_line_count = 168,
                   line_rec_size = 172, image_line_rec_size = 176, tag_count = 180, tag_array = 184,
                   run_time_ns = 192, run_cnt = 200;
} // namespace pinfo

// The user's buffer and the number of bytes to copy, already limited to the kernel's record size.
struct info_request {
    u8 __user *uinfo;
    u32 len;
};

// The tail test against the kernel's record size, then the length to copy.
int info_request_of(const bpf_cmd_attr *attr, u32 ksize, info_request *rq)
{
    rq->uinfo = static_cast<u8 __user *>(bpf_attr_uptr(attr, 8));
    const u32 len = bpf_attr_u32(attr, 4);
    const int r = bpf_user_struct_tail_check(rq->uinfo, ksize, len);
    if (r)
        return r;
    // Old and new callers both work: with a 100-byte kernel record, a caller passing 80 gets the
    // first 80 bytes, and one passing 120 gets 100.
    rq->len = len < ksize ? len : ksize;
    return 0;
}

// The length goes back into the same field the caller used for its buffer size, so it learns how
// much was filled. It is written only after the record itself has arrived.
int info_finish(const info_request &rq, const void *rec, bpf_cmd_attr __user *uattr)
{
    if (_copy_to_user(rq.uinfo, rec, rq.len))
        return -EFAULT;
    return put_user_be32(attr_user_field(uattr, 4), rq.len);
}

// A program without subprograms counts as one function, itself, so loops over prog_func need no
// special case. The index passed to prog_func must stay below this count.
u32 prog_func_count(const bpf_prog *prog) { return prog->aux->subprog_cnt ? prog->aux->subprog_cnt : 1; }

const bpf_prog *prog_func(const bpf_prog *prog, u32 i)
{
    return prog->aux->subprog_cnt ? prog->aux->subprog_objs[i] : prog;
}

// The copy of the instructions shown to user space: call targets,
// tail-call and probe forms and map addresses are not shown as they run.
void prog_insns_sanitise(const bpf_prog *prog, bpf_insn *insns, u32 n)
{
    const bpf_prog_auxrec *aux = prog->aux;
    for (u32 i = 0; i < n; i++) {
        bpf_insn &in = insns[i];
        if (in.code == (BPF_JMP | BPF_TAIL_CALL)) {
            in.code = BPF_JMP | BPF_CALL;
            in.imm = 12;
            continue;
        }
        if (in.code == (BPF_JMP | BPF_CALL) || in.code == (BPF_JMP | BPF_CALL_ARGS)) {
            in.code = BPF_JMP | BPF_CALL;
            in.imm = 0;
            continue;
        }
        // The mask leaves out the two size bits, so 0x21, 0x29, 0x31 and 0x39 all match. The size
        // is carried over: 0x39 gives 0x18 | 0x61 = 0x79.
        if ((in.code & 0xe7) == 0x21) {
            in.code = (u8)((in.code & 0x18) | 0x61);
            continue;
        }
        // The wide load takes two slots; the bound keeps insns[i + 1] inside the copy.
        if (in.code != (BPF_LD | BPF_IMM | BPF_DW) || i + 1 >= n)
            continue;
        // Each half is cast to u32 first, because imm is signed: a low half of 0x80001000 would
        // otherwise be sign-extended and fill the upper half with ones, and no map would match.
        const u64 imm = (u64)(u32)in.imm | (u64)(u32)insns[i + 1].imm << 32;
        for (u32 k = 0; k < aux->bound_map_cnt; k++) {
            const bpf_map *map = aux->bound_maps[k];
            if (imm == (u64)(unsigned long)map) {
                in.regs = bpf_regs(bpf_dst_reg(in), 1);
                in.imm = (s32)map->id;
                break;
            }
            u32 off;
            // The constant may also point into a map's values instead of at the map. The callback
            // returns 0 when the address belongs to this map and gives the offset, which goes into
            // the second slot beside the map id in the first.
            if (map->ops->map_direct_value_meta && map->ops->map_direct_value_meta(map, imm, &off) == 0) {
                in.regs = bpf_regs(bpf_dst_reg(in), 2);
                in.imm = (s32)map->id;
                insns[i + 1].imm = (s32)off;
                break;
            }
        }
        // Steps over the second slot, which holds only half of the constant and must not be
        // examined as an instruction.
        i++;
    }
}

int prog_info_insns(const bpf_prog *prog, info_buf<BPF_PROG_INFO_SIZE> &rec)
{
    // The caller's buffer size is read before the same field is overwritten with the real size.
    // Passing 0 therefore asks for the size alone.
    const u32 ulen = rec.u32at(pinfo::insn_bytes);
    const u32 bytes = prog->len * (u32)sizeof(bpf_insn);
    rec.set32(pinfo::insn_bytes, bytes);
    if (!bytes || !ulen)
        return 0;
    if (prog->prog_bits & BPF_PROG_CONSTS_BLINDED) {
        // A zero address tells the caller that no instructions were written, although their length
        // is still reported.
        rec.set64(pinfo::insn_addr, 0);
        return 0;
    }
    // The rewriting must not touch the instructions the program itself uses, so it works on a
    // duplicate.
    auto *copy = static_cast<bpf_insn *>(kmemdup(prog->insnsi, bytes, GFP_USER));
    if (!copy)
        return -ENOMEM;
    prog_insns_sanitise(prog, copy, prog->len);
    // The whole copy is rewritten before it is cut, so a load pair split by a short buffer was
    // still handled as a pair. For 10 instructions of 8 bytes and a 24-byte buffer, 24 bytes are
    // copied and 80 reported.
    const u32 n = ulen < bytes ? ulen : bytes;
    const int r = _copy_to_user(rec.uptr(pinfo::insn_addr), copy, n) ? -EFAULT : 0;
    kfree(copy);
    return r;
}

int prog_info_maps(const bpf_prog *prog, info_buf<BPF_PROG_INFO_SIZE> &rec)
{
    bpf_prog_auxrec *aux = prog->aux;
    // Held across both the count and the loop, so the two describe the same list of maps.
    mutex_lock(&aux->used_maps_mutex);
    const u32 given = rec.u32at(pinfo::map_id_count);
    const u32 cnt = aux->bound_map_cnt;
    rec.set32(pinfo::map_id_count, cnt);
    u8 __user *ids = static_cast<u8 __user *>(rec.uptr(pinfo::map_id_array));
    int r = 0;
    // Stops at the shorter of the two counts or at the first fault: with 5 maps and room for 2,
    // two ids are written and the count says 5.
    for (u32 i = 0; i < cnt && i < given && !r; i++)
        r = put_user_be32(ids + 4 * i, aux->bound_maps[i]->id);
    mutex_unlock(&aux->used_maps_mutex);
    return r;
}

// A caller that leaves both size and count at 0 isn't asking for these records. Otherwise the size
// must match exactly: for an 8-byte record, size 0 with count 3 is refused, while size 8 with
// count 0 passes.
bool rec_size_ok(u32 size, u32 count, u32 want) { return !(size || count) || size == want; }

// Function, line and native-line records, then the tags.
int prog_info_records(const bpf_prog *prog, info_buf<BPF_PROG_INFO_SIZE> &rec)
{
    const bpf_prog_auxrec *aux = prog->aux;
    // As with the other counts, the caller's capacity is read first, then replaced by the real
    // total; at most the smaller number of records is copied.
    u32 ucnt = rec.u32at(pinfo::func_rec_count);
    rec.set32(pinfo::func_rec_count, aux->func_info_count);
    if (aux->func_info_count && ucnt) {
        const u32 n = ucnt < aux->func_info_count ? ucnt : aux->func_info_count;
        if (_copy_to_user(rec.uptr(pinfo::func_info), aux->func_info, n * sizeof(bpf_func_info)))
            return -EFAULT;
    }
    ucnt = rec.u32at(pinfo::line_rec_count);
    rec.set32(pinfo::line_rec_count, aux->line_info_count);
    if (aux->line_info_count && ucnt) {
        const u32 n = ucnt < aux->line_info_count ? ucnt : aux->line_info_count;
        if (_copy_to_user(rec.uptr(pinfo::line_info), aux->line_info, n * sizeof(bpf_line_info)))
            return -EFAULT;
    }
    ucnt = rec.u32at(pinfo::image_line_count);
    // Native line records exist only if the program has the table for them, and then there is one
    // for each line record. Their number is reported, but the address is zeroed in place of
    // copying them.
    const u32 native = aux->native_line_info ? aux->line_info_count : 0;
    rec.set32(pinfo::image_line_count, native);
    if (native && ucnt)
        rec.set64(pinfo::image_line_addr, 0);

    const u32 funcs = prog_func_count(prog);
    ucnt = rec.u32at(pinfo::tag_count);
    rec.set32(pinfo::tag_count, funcs);
    u8 __user *tags = static_cast<u8 __user *>(rec.uptr(pinfo::tag_array));
    // Each tag takes 8 bytes, so function i's tag lands at offset 8 * i.
    for (u32 i = 0; i < funcs && i < ucnt; i++)
        if (_copy_to_user(tags + 8 * i, prog_func(prog, i)->prog_tag, 8))
            return -EFAULT;
    return 0;
}

} // namespace

// The record is both input and output: it is read from the caller, its counts and addresses are
// used, and its fields are replaced step by step. Each helper must read a field before overwriting
// it, so the order of the steps matters.
int bpf_prog_info_fill(bpf_prog *prog, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    info_request rq;
    int r = info_request_of(attr, BPF_PROG_INFO_SIZE, &rq);
    if (r)
        return r;
    info_buf<BPF_PROG_INFO_SIZE> rec;
    // The caller's array addresses and lengths are inputs.
    if (_copy_from_user(rec.b, rq.uinfo, rq.len))
        return -EFAULT;
    const bpf_prog_auxrec *aux = prog->aux;
    rec.set32(pinfo::type, prog->prog_type);
    rec.set32(pinfo::id, aux->prog_id);
    memcpy(rec.b + pinfo::tag, prog->prog_tag, 8);
    rec.set64(pinfo::loaded_at, aux->loaded_at);
    // The uid is translated into the caller's user namespace; one with no mapping there shows as
    // the overflow uid.
    rec.set32(pinfo::loader_uid,
              aux->charged_user ? from_kuid_munged(current_user_ns(), aux->charged_user->uid) : 0);
    memcpy(rec.b + pinfo::name, aux->obj_name, sizeof(aux->obj_name));

    r = prog_info_maps(prog, rec);
    if (r)
        return r;
    // These sizes and counts are still the caller's values. The test has to come before the sizes
    // are overwritten below and before prog_info_records replaces the counts.
    if (!rec_size_ok(rec.u32at(pinfo::func_rec_size), rec.u32at(pinfo::func_rec_count), sizeof(bpf_func_info)) ||
        !rec_size_ok(rec.u32at(pinfo::line_rec_size), rec.u32at(pinfo::line_rec_count), sizeof(bpf_line_info)) ||
        !rec_size_ok(rec.u32at(pinfo::image_line_rec_size), rec.u32at(pinfo::image_line_count), 8))
        return -EINVAL;
    rec.set32(pinfo::func_rec_size, sizeof(bpf_func_info));
    rec.set32(pinfo::line_rec_size, sizeof(bpf_line_info));
    rec.set32(pinfo::image_line_rec_size, 8);

    u64 run_time = 0, run_cnt = 0;
    if (const bpf_prog_stats_rec *st = aux->run_stats) {
        // With interrupts off, no handler on this processor can update the statistics between the
        // two reads, so time and count belong together.
        const unsigned long flags = arch_local_irq_save();
        run_time = st->run_time_ns;
        run_cnt = st->run_cnt;
        arch_local_irq_restore(flags);
    }
    rec.set64(pinfo::run_time_ns, run_time);
    rec.set64(pinfo::run_cnt, run_cnt);

    // Without the capability, the counts of instructions, images, functions and lines are zeroed,
    // which also replaces the caller's own input there. The general fields and the map ids are
    // already filled in and are still returned.
    if (!bpf_capable()) {
        static constexpr unsigned hidden[] = {pinfo::image_len,      pinfo::insn_bytes,     pinfo::func_addr_count,
                                              pinfo::func_len_count, pinfo::func_rec_count, pinfo::line_rec_count,
                                              pinfo::image_line_count};
        for (unsigned off : hidden)
            rec.set32(off, 0);
        return info_finish(rq, rec.b, uattr);
    }

    r = prog_info_insns(prog, rec);
    if (r)
        return r;
    // Native images are never shown; their lengths are.
    u32 image_len = 0;
    // Sums over all functions, so a program of three functions with lengths 100, 60 and 40 reports
    // 200.
    for (u32 i = 0; i < prog_func_count(prog); i++)
        image_len += prog_func(prog, i)->native_len;
    const u32 uimage = rec.u32at(pinfo::image_len);
    rec.set32(pinfo::image_len, image_len);
    if (image_len && uimage)
        rec.set64(pinfo::image_addr, 0);

    const u32 funcs = prog_func_count(prog);
    // A nonzero count means the caller supplied an array; zeroing its address shows that nothing
    // was stored there. The test must precede the writes of the real counts below.
    if (rec.u32at(pinfo::func_addr_count))
        rec.set64(pinfo::image_addr_array, 0);
    if (rec.u32at(pinfo::func_len_count))
        rec.set64(pinfo::image_len_array, 0);
    rec.set32(pinfo::func_addr_count, funcs);
    rec.set32(pinfo::func_len_count, funcs);
    if (aux->prog_btf)
        rec.set32(pinfo::type_info_id, btf_id_of(aux->prog_btf));

    r = prog_info_records(prog, rec);
    if (r)
        return r;
    return info_finish(rq, rec.b, uattr);
}

namespace {

// Unlike the program filler, this one takes nothing from the caller's record, so it starts from
// zeros and needs no copy in. The type ids stay 0 for a map without type information.
int map_info_fill(const bpf_map *map, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    info_request rq;
    const int r = info_request_of(attr, BPF_MAP_INFO_SIZE, &rq);
    if (r)
        return r;
    info_buf<BPF_MAP_INFO_SIZE> rec;
    rec.set32(0, map->map_type);
    rec.set32(4, map->id);
    rec.set32(8, map->key_size);
    rec.set32(12, map->value_size);
    rec.set32(16, map->max_entries);
    rec.set32(20, map->map_flags);
    memcpy(rec.b + 24, map->object_name, sizeof(map->object_name));
    rec.set32(44, map->kernel_value_type_ref);
    if (map->type_info) {
        rec.set32(64, btf_id_of(map->type_info));
        rec.set32(68, map->key_type_ref);
        rec.set32(72, map->value_type_ref);
    }
    return info_finish(rq, rec.b, uattr);
}

int link_info_fill(const bpf_attach_link *link, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    info_request rq;
    int r = info_request_of(attr, BPF_LINK_INFO_SIZE, &rq);
    if (r)
        return r;
    // The kinds' fill operations read and write the record by offset.
    bpf_cmd_attr rec = {};
    // Only the requested part is read in; the rest of the record stays zero for the fill
    // operation.
    if (_copy_from_user(rec.bytes, rq.uinfo, rq.len))
        return -EFAULT;
    bpf_attr_set_u32(&rec, 0, link->link_type);
    bpf_attr_set_u32(&rec, 4, link->id);
    bpf_attr_set_u32(&rec, 8, link->prog ? link->prog->aux->prog_id : 0);
    // The common fields are set first, and a kind without its own fill operation returns just
    // those. An error from the operation ends the call before anything is copied out.
    if (link->kind_ops->fill_info) {
        r = link->kind_ops->fill_info(link, &rec);
        if (r)
            return r;
    }
    return info_finish(rq, rec.bytes, uattr);
}

// Only the size check is done here; the record itself is built and copied by btf_info_to_user.
int btf_info_fill(const btf *b, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    const int r = bpf_user_struct_tail_check(bpf_attr_uptr(attr, 8), BPF_BTF_INFO_SIZE, bpf_attr_u32(attr, 4));
    if (r)
        return r;
    return btf_info_to_user(b, attr, uattr);
}

} // namespace

// The operations pointer is what proves the type of private_data, so each cast is valid only
// behind its own comparison. A descriptor of another kind gives -EINVAL.
long bpf_obj_get_info_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    const unsigned long w = __fdget(bpf_attr_u32(attr, 0));
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    int r;
    if (f->f_ops == &bpf_prog_fops)
        r = bpf_prog_info_fill(static_cast<bpf_prog *>(f->private_data), attr, uattr);
    else if (f->f_ops == &bpf_map_fops)
        r = map_info_fill(static_cast<const bpf_map *>(f->private_data), attr, uattr);
    else if (f->f_ops == &btf_fops)
        r = btf_info_fill(static_cast<const btf *>(f->private_data), attr, uattr);
    else if (f->f_ops == &bpf_link_fops)
        r = link_info_fill(static_cast<const bpf_attach_link *>(f->private_data), attr, uattr);
    else
        r = -EINVAL;
    // The file stays held until the filler has returned, because the object is reached through it.
    // The branches set r instead of returning so that they all pass through here.
    fdput(w);
    return r;
}
