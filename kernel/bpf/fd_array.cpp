// Descriptor arrays: arrays whose slots hold references taken from
// descriptors written by user space. Each slot is a 64-bit word so that
// the inline lookup's 64-bit load reads it on any processor. The perf-event
// array exists but can hold nothing: this system has no performance
// events.
#include <morvu/bpf_maps.h>
#include <morvu/bpf_prog.h>
#include <morvu/bitops.h>
#include <morvu/btf_show.h>
#include <morvu/bug.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/slab.h>
#include <morvu/workqueue.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/rcupdate.h>
#include <morvu/seq_file.h>
#include <morvu/string.h>

namespace {

// The cast is right only while the bpf_map sits at the very start of bpf_array.
bpf_array *array_of(bpf_map *map) { return reinterpret_cast<bpf_array *>(map); }

// Puts ptr in the slot and hands back what was there, whose reference now belongs to the caller.
// Interrupts stay off from the load to the store, so nothing else on this processor can change the
// slot in between and have its pointer lost or put twice.
void *slot_xchg(bpf_array *a, u32 index, void *ptr)
{
    irq_save_guard irq;
    u64 *s = bpf_fd_array_slot(a, index);
    void *old = reinterpret_cast<void *>((unsigned long)*s);
    WRITE_ONCE(*s, (u64) reinterpret_cast<unsigned long>(ptr));
    return old;
}

// Copied out rather than loaded through a cast, so the key may sit at any alignment.
u32 key_index(const void *key)
{
    u32 i;
    memcpy(&i, key, 4);
    return i;
}

// A value is the 4-byte descriptor user space writes, though the slot itself is wider. Either
// program-side access flag is refused here, even alone; everything else is left to the plain
// array's check.
int fd_array_check_attr(const bpf_cmd_attr *attr)
{
    const u32 flags = bpf_attr_u32(attr, bpf_attr_off::map_flags);
    if (bpf_attr_u32(attr, bpf_attr_off::value_size) != 4 || (flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)))
        return -EINVAL;
    return array_map_check_attr(attr);
}

// Answers a lookup with an error pointer, not null, in the program, control-group and perf-event
// arrays. The array of maps has its own lookup instead.
void *fd_array_lookup(bpf_map *, const void *) { return ERR_PTR(-EOPNOTSUPP); }

// Exchanges a slot; a program array's change re-points the direct jumps
// that follow it, under the poke lock.
void *slot_store(bpf_map *map, u32 index, void *ptr)
{
    if (map->map_type != BPF_MAP_TYPE_PROG_ARRAY)
        return slot_xchg(array_of(map), index, ptr);
    // The mutex covers the exchange and the re-pointing together. If it covered them apart, two
    // writers of one slot could patch the jumps in the opposite order to their exchanges and leave
    // them aimed at a program that is no longer in the slot.
    bpf_array_aux *aux = bpf_prog_array_aux(map);
    mutex_lock(&aux->poke_mutex);
    void *old = slot_xchg(array_of(map), index, ptr);
    // The old program's reference is still held here. Both callers put it after this returns, when
    // the jumps no longer lead into its code.
    map->ops->map_poke_run(map, index, static_cast<bpf_prog *>(old), static_cast<bpf_prog *>(ptr));
    mutex_unlock(&aux->poke_mutex);
    return old;
}

// An index past the end gives -E2BIG and an empty slot -ENOENT. Going through slot_store means
// that a program array has its direct jumps undone before the program is put.
int fd_array_delete(bpf_map *map, const void *key)
{
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return -E2BIG;
    void *old = slot_store(map, i, nullptr);
    if (!old)
        return -ENOENT;
    map->ops->map_fd_put(old, true);
    return 0;
}

void fd_array_clear(bpf_map *map)
{
    // The loop counter's own address serves as the key. Empty slots answer -ENOENT, which is
    // dropped on purpose.
    for (u32 i = 0; i < map->max_entries; i++)
        (void)fd_array_delete(map, &i);
}

void fd_array_free_empty(bpf_map *map) { array_map_destroy(map); }

int refuse_btf(const bpf_map *, const btf *, const void *, const void *) { return -ENOTSUPP; }

// ---- program array ----

struct prog_poke_elem {
    list_head list;
    // Names the tracked program by its record, which the list does not own: untracking and
    // destruction free the list element alone.
    bpf_prog_auxrec *aux;
};

void prog_array_clear_work(work_item *work)
{
    bpf_array_aux *aux = container_of(work, bpf_array_aux, work);
    fd_array_clear(aux->map);
    // Drops the reference prog_array_release_uref took. It may be the last one, and
    // prog_array_destroy then frees aux, so aux must not be touched after this line.
    bpf_map_put(aux->map);
}

bpf_map *prog_array_create(const bpf_cmd_attr *attr)
{
    // Allocated before the map, so that a failed array_map_create leaves one thing to undo.
    auto *aux = static_cast<bpf_array_aux *>(kzalloc(sizeof(bpf_array_aux), GFP_KERNEL));
    if (!aux)
        return ERR_PTR<bpf_map>(-ENOMEM);
    INIT_WORK(&aux->work, prog_array_clear_work);
    INIT_LIST_HEAD(&aux->poke_progs);
    __mutex_init(&aux->poke_mutex, "&aux->poke_mutex");
    bpf_map *map = array_map_create(attr);
    if (IS_ERR(map)) {
        kfree(aux);
        return map;
    }
    array_of(map)->aux = aux;
    // The clearing work is handed nothing but its work item and finds the map through this
    // pointer.
    aux->map = map;
    return map;
}

// On success the reference taken from the descriptor passes to the caller and ends up in the slot.
// A program that fails the owner check has it dropped at once.
void *prog_array_get(bpf_map *map, file *, int fd)
{
    bpf_prog *prog = bpf_prog_get_from_fd(fd);
    if (IS_ERR(prog))
        return prog;
    if (!bpf_prog_array_owner_check(map, prog)) {
        bpf_prog_put(prog);
        return ERR_PTR(-EINVAL);
    }
    return prog;
}

void prog_array_put(void *ptr, bool) { bpf_prog_put(static_cast<bpf_prog *>(ptr)); }

u32 prog_array_sys_lookup_id(void *ptr) { return static_cast<bpf_prog *>(ptr)->aux->prog_id; }

// The value printed is the program's id, as the system call's lookup
// gives it.
void prog_array_show_elem(bpf_map *map, const void *key, seq_file *m)
{
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return;
    // The pointer carries no reference of its own, so the load and the reading of the id both stay
    // inside the read section.
    rcu_read_lock();
    void *ptr = bpf_fd_array_get(array_of(map), i);
    if (ptr) {
        if (map->key_type_ref)
            seq_printf(m, "%u: ", i);
        const u32 id = prog_array_sys_lookup_id(ptr);
        btf_value_seq_show(map->type_info, map->value_type_ref, &id, m);
        seq_puts(m, "\n");
    }
    rcu_read_unlock();
}

// Programs still holding the map keep it, but not its programs: the
// array empties itself once no user-space holder is left.
void prog_array_release_uref(bpf_map *map)
{
    // Clearing can sleep on the poke mutex, so it is left to a work queue. This extra reference
    // keeps the map alive until that work has run and put it.
    bpf_map_inc(map);
    queue_work(system_wq, &bpf_prog_array_aux(map)->work);
}

void prog_array_destroy(bpf_map *map)
{
    bpf_array_aux *aux = bpf_prog_array_aux(map);
    list_head *pos, *n;
    // Elements are freed during the walk, which is why it keeps the next position in n. The slots
    // are not emptied here: prog_array_clear_work does that.
    list_for_each_safe(pos, n, &aux->poke_progs)
    {
        list_del(pos);
        kfree(container_of(pos, prog_poke_elem, list));
    }
    kfree(aux);
    array_of(map)->aux = nullptr;
    fd_array_free_empty(map);
}

// Adds a program's record once, however many of its jumps use this map, since prog_array_poke_run
// goes through the record's whole table. Tracking it again returns 0 and changes nothing.
int prog_array_poke_track(bpf_map *map, bpf_prog_auxrec *prog_aux)
{
    bpf_array_aux *aux = bpf_prog_array_aux(map);
    int r = 0;
    mutex_lock(&aux->poke_mutex);
    bool tracked = false;
    list_head *pos;
    list_for_each(pos, &aux->poke_progs)
    {
        if (container_of(pos, prog_poke_elem, list)->aux == prog_aux) {
            tracked = true;
            break;
        }
    }
    if (!tracked) {
        auto *e = static_cast<prog_poke_elem *>(kmalloc(sizeof(prog_poke_elem), GFP_KERNEL));
        if (!e) {
            r = -ENOMEM;
        } else {
            e->aux = prog_aux;
            list_add_tail(&e->list, &aux->poke_progs);
        }
    }
    mutex_unlock(&aux->poke_mutex);
    return r;
}

// Stops at the first match because prog_array_poke_track never adds a record twice. An unknown
// record is ignored.
void prog_array_poke_untrack(bpf_map *map, bpf_prog_auxrec *prog_aux)
{
    bpf_array_aux *aux = bpf_prog_array_aux(map);
    mutex_lock(&aux->poke_mutex);
    list_head *pos, *n;
    list_for_each_safe(pos, n, &aux->poke_progs)
    {
        auto *e = container_of(pos, prog_poke_elem, list);
        if (e->aux == prog_aux) {
            list_del(pos);
            kfree(e);
            break;
        }
    }
    mutex_unlock(&aux->poke_mutex);
}

constexpr int BPF_MOD_JUMP = 1;

// A null program gives a null address, which stands for "no jump" in the calls to bpf_text_poke.
// Otherwise the target lies adj bytes past the program's entry.
void *code_addr(const bpf_prog *prog, u8 adj)
{
    return prog ? reinterpret_cast<u8 *>(reinterpret_cast<unsigned long>(prog->run_entry)) + adj : nullptr;
}

// Warns once for a failed patch, but lets -EINVAL pass in silence.
void poke_ok(int r) { WARN_ON_ONCE(r && r != -EINVAL); }

// Only programs compiled to native code carry stable poke targets; the
// interpreter reads the slot itself, so here the walk finds nothing to do.
void prog_array_poke_run(bpf_map *map, u32 key, bpf_prog *old_prog, bpf_prog *new_prog)
{
    bpf_array_aux *aux = bpf_prog_array_aux(map);
    // slot_store takes this mutex. It keeps the list still during the walk and the patches in the
    // order of the exchanges.
    WARN_ON_ONCE(!mutex_is_locked(&aux->poke_mutex));
    list_head *pos;
    list_for_each(pos, &aux->poke_progs)
    {
        bpf_prog_auxrec *pa = container_of(pos, prog_poke_elem, list)->aux;
        for (u32 i = 0; i < pa->poke_cnt; i++) {
            const bpf_poke_desc *d = &pa->poke_table[i];
            if (!READ_ONCE(d->target_stable) || d->reason != BPF_POKE_REASON_TAIL_CALL || d->map != map ||
                d->key != key)
                continue;
            void *old_addr = code_addr(old_prog, d->adj_off);
            void *new_addr = code_addr(new_prog, d->adj_off);
            // What the bypass site should hold now: its jump if the slot was empty, nothing if a
            // program was there.
            void *old_bypass = old_prog ? nullptr : d->bypass_target_addr;
            if (new_prog) {
                // When filling, the target jump is set first and the bypass lifted second, so code
                // never falls through to a target that is not yet in place. Replacing one program
                // by another leaves the bypass alone, as it is already lifted.
                poke_ok(bpf_text_poke(d->target_addr, BPF_MOD_JUMP, old_addr, new_addr));
                if (!old_prog)
                    poke_ok(bpf_text_poke(d->bypass_addr, BPF_MOD_JUMP, d->bypass_target_addr, nullptr));
            } else {
                // Emptying goes the other way round. The bypass comes back first, the grace period
                // lets code already past it run out, and then the target jump is removed.
                const int r = bpf_text_poke(d->bypass_addr, BPF_MOD_JUMP, old_bypass, d->bypass_target_addr);
                poke_ok(r);
                if (!r)
                    synchronize_rcu();
                poke_ok(bpf_text_poke(d->target_addr, BPF_MOD_JUMP, old_addr, nullptr));
            }
        }
    }
}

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

// ---- control-group array ----

void *cgroup_array_get(bpf_map *, file *, int fd) { return cgroup_get_from_fd(fd); }

void cgroup_array_put(void *ptr, bool) { cgroup_put(static_cast<cgroup *>(ptr)); }

void cgroup_array_destroy(bpf_map *map)
{
    // Must come before the array is freed, since it reads each slot to put the group held there.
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
    // The map owns the template from here on, and array_of_maps_destroy frees it.
    map->inner_meta = tmpl;
    return map;
}

// Gives the held map itself, not the slot's address. An index out of range and an empty slot both
// give null.
void *array_of_maps_lookup(bpf_map *map, const void *key)
{
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return nullptr;
    return bpf_fd_array_get(array_of(map), i);
}

// Emits the same steps as array_of_maps_lookup, with the map in register 1, the key's address in
// register 2 and the result in register 0. It comes to 9 instructions, or 10 with the index mask.
int array_of_maps_gen_lookup(bpf_map *map, bpf_insn *insn)
{
    const bpf_array *a = reinterpret_cast<const bpf_array *>(map);
    bpf_insn *p = insn;
    *p++ = bpf_make_insn(BPF_ALU64 | BPF_ADD | BPF_K, 1, 0, 0, (s32)offsetof(bpf_array, value));
    *p++ = bpf_make_insn(BPF_LDX | BPF_MEM | BPF_W, 0, 2, 0, 0);
    // Both jumps must land on the last instruction, which sets the result to 0. The jump is number
    // 2, counting from 0: 5 further lands on number 8, and with the mask added 6 further lands on
    // number 9. Adding an instruction below means changing both offsets.
    if (map->no_spec_guard) {
        *p++ = bpf_make_insn(BPF_JMP | BPF_JGE | BPF_K, 0, 0, 5, (s32)map->max_entries);
    } else {
        *p++ = bpf_make_insn(BPF_JMP | BPF_JGE | BPF_K, 0, 0, 6, (s32)map->max_entries);
        *p++ = bpf_make_insn(BPF_ALU | BPF_AND | BPF_K, 0, 0, 0, (s32)a->index_mask);
    }
    const u32 es = a->elem_size;
    // A power of two becomes a shift, so 8 gives a shift by 3. Any other size, such as 24, is
    // multiplied.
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
    // Checked before the descriptor is resolved, so that a refused index leaves no reference to
    // give back.
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return -E2BIG;
    u32 fd;
    memcpy(&fd, value, 4);
    void *ptr = map->ops->map_fd_get(map, map_file, (int)fd);
    if (IS_ERR(ptr))
        return (int)PTR_ERR(ptr);
    // The new reference moves into the slot, and the one it displaced is put below.
    void *old = slot_store(map, i, ptr);
    if (old)
        map->ops->map_fd_put(old, true);
    return 0;
}

// Gives user space an id in place of the pointer. Arrays without map_fd_sys_lookup, here the
// control-group and perf-event ones, answer -ENOTSUPP. An index out of range is -ENOENT, where
// update and delete say -E2BIG.
int fd_array_sys_lookup(bpf_map *map, const void *key, void *value)
{
    if (!map->ops->map_fd_sys_lookup)
        return -ENOTSUPP;
    const u32 i = key_index(key);
    if (i >= map->max_entries)
        return -ENOENT;
    rcu_read_lock();
    void *ptr = bpf_fd_array_get(array_of(map), i);
    int r = -ENOENT;
    if (ptr) {
        const u32 id = map->ops->map_fd_sys_lookup(ptr);
        memcpy(value, &id, 4);
        r = 0;
    }
    rcu_read_unlock();
    return r;
}

// slot_store calls map_poke_run for this map type without testing it, so the entry must stay set.
constexpr bpf_map_operations prog_array_map_ops = {
    .map_check_attr = fd_array_check_attr,
    .map_create = prog_array_create,
    .map_free = prog_array_destroy,
    .map_next_key = array_map_next_key,
    .map_release_uref = prog_array_release_uref,
    .map_lookup = fd_array_lookup,
    .map_delete = fd_array_delete,
    .map_fd_get = prog_array_get,
    .map_fd_put = prog_array_put,
    .map_fd_sys_lookup = prog_array_sys_lookup_id,
    .map_show_elem = prog_array_show_elem,
    .map_poke_track = prog_array_poke_track,
    .map_poke_untrack = prog_array_poke_untrack,
    .map_poke_run = prog_array_poke_run,
    .map_btf_name = "bpf_array",
};

constexpr bpf_map_operations cgroup_array_map_ops = {
    .map_check_attr = fd_array_check_attr,
    .map_create = array_map_create,
    .map_free = cgroup_array_destroy,
    .map_next_key = array_map_next_key,
    .map_lookup = fd_array_lookup,
    .map_delete = fd_array_delete,
    .map_fd_get = cgroup_array_get,
    .map_fd_put = cgroup_array_put,
    .map_check_btf = refuse_btf,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_array",
};

// map_fd_get refuses any descriptor, so an update ends before it reaches a slot.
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
