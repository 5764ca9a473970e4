// Between a verified program and the hooks that run it: runtime selection
// with the tail-call owner check, the hooks' effective program arrays,
// tail-call poke descriptors and the core's default helpers and stubs.
#include <morvu/bpf.h>
#include <morvu/bpf_offload.h>
#include <morvu/bpf_maps.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include <morvu/mutex.h>
#include <morvu/random.h>
#include <morvu/slab.h>
#include <morvu/uaccess.h>
#include <morvu/vmalloc.h>

// Chooses how a verified program runs and maintains the arrays through which hooks find programs.
// bpf_prog_select_runtime() sets an interpreter entry, offers the program to the device or native
// translator, then checks it against the program-array maps it uses. An effective array ends at
// the first null program; a removed program is overwritten with the shared placeholder, so the
// items behind it stay reachable. Counts, ids and indexes skip that placeholder, and arrays are
// freed through RCU.
constinit bpf_prog bpf_placeholder_prog = {0, 0, 0, 0, 0, 0, {}, nullptr, nullptr, bpf_prog_ret1, {}};
constinit bpf_empty_prog_array bpf_shared_empty_array = {};

static bool runs_native(const bpf_prog *p) { return p->prog_bits & BPF_PROG_RUNS_NATIVE; }

// The first program checked against a map without an owner fixes the map's program type and
// whether its programs run natively; later ones must match both. The return-override test comes
// first, so such a program never becomes the owner.
bool bpf_prog_array_owner_check(bpf_map *map, const bpf_prog *prog)
{
    if (prog->prog_bits & BPF_PROG_OVERRIDES_RETURN)
        return false;
    bpf_prog_array_owner *owner = &bpf_prog_array_aux(map)->owner;
    if (!owner->owner_prog_type) {
        owner->owner_prog_type = prog->prog_type;
        owner->owner_jited = runs_native(prog);
        return true;
    }
    return owner->owner_prog_type == prog->prog_type && owner->owner_jited == runs_native(prog);
}

// Has to run after translation, because the owner check records and compares the native bit.
static int check_tail_call(const bpf_prog *prog)
{
    bpf_prog_auxrec *aux = prog->aux;
    int err = 0;
    mutex_lock(&aux->used_maps_mutex);
    for (u32 i = 0; i < aux->bound_map_cnt; i++) {
        bpf_map *map = aux->bound_maps[i];
        if (map->map_type == BPF_MAP_TYPE_PROG_ARRAY && !bpf_prog_array_owner_check(map, prog)) {
            err = -EINVAL;
            break;
        }
    }
    mutex_unlock(&aux->used_maps_mutex);
    return err;
}

bpf_prog *bpf_prog_select_runtime(bpf_prog *fp, int *err)
{
    // A program that already has an entry keeps it and only goes through the steps after this
    // block.
    if (!fp->run_entry) {
        fp->run_entry = bpf_interp_entries[bpf_interp_index(fp->aux->stack_bytes)];
        if (fp->aux->dev_bound) {
            *err = offload_prog_compile(fp);
            if (*err)
                return fp;
        } else {
            *err = bpf_prog_native_linfo_alloc(fp);
            if (*err)
                return fp;
            // The result replaces fp, so callers must continue with the pointer this function
            // returns, not the one they passed in.
            fp = bpf_native_translate(fp);
            if (!runs_native(fp))
                bpf_prog_native_linfo_free(fp);
            else
                bpf_prog_native_linfo_trim(fp);
        }
    }
    if (!runs_native(fp)) {
        if (vm_area *area = vm_area_find_by_addr(fp))
            area->flags |= AREA_RESET_DIRECT;
    }
    *err = check_tail_call(fp);
    return fp;
}

// Makes a local call an interpreter call. The old imm moves to off, narrowed to 16 bits, because
// imm now has to hold the distance from __bpf_call_base to the interpreter variant chosen by
// depth.
void bpf_interp_patch_call(bpf_insn *call, u32 depth)
{
    call->off = (s16)call->imm;
    call->imm = (s32)(reinterpret_cast<uintptr_t>(bpf_interp_entries_args[bpf_interp_index(depth)]) -
                      reinterpret_cast<uintptr_t>(&__bpf_call_base));
    call->code = BPF_JMP | BPF_CALL_ARGS;
}

// Allocates one zeroed item more than asked as the terminator: 3 programs take 4 items. A count of
// 0 yields the shared empty array, which bpf_prog_array_release() recognises and does not free.
bpf_effective_prog_array *bpf_prog_array_new(u32 count, gfp_t flags)
{
    if (!count)
        return bpf_prog_array_empty();
    return static_cast<bpf_effective_prog_array *>(
        kzalloc(sizeof(bpf_effective_prog_array) + ((size_t)count + 1) * sizeof(bpf_prog_array_item),
                flags | __GFP_ZERO));
}

static void prog_array_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, bpf_effective_prog_array, rcu));
}

// Hooks may still be walking the array: free it after a grace period.
void bpf_prog_array_release(bpf_effective_prog_array *array)
{
    if (!array || array == bpf_prog_array_empty())
        return;
    call_rcu(&array->rcu, prog_array_free_rcu);
}

u32 bpf_prog_array_count(const bpf_effective_prog_array *array)
{
    u32 n = 0;
    for (const bpf_prog_array_item *it = array->items; it->prog; it++)
        if (it->prog != &bpf_placeholder_prog)
            n++;
    return n;
}

bool bpf_prog_array_is_void(const bpf_effective_prog_array *array)
{
    return bpf_prog_array_count(array) == 0;
}

// Fills the buffer with up to cnt ids. With 3 programs and room for 2, two ids are copied and the
// result is -ENOSPC.
int bpf_prog_array_ids_to_user(const bpf_effective_prog_array *array, u32 __user *ubuf, u32 cnt)
{
    size_t bytes;
    if (__builtin_mul_overflow((size_t)cnt, sizeof(u32), &bytes))
        return -ENOMEM;
    // Zeroed because all cnt entries go to user space, used or not. A cnt of 0 still allocates one
    // byte, so null can only mean that memory ran out.
    u32 *ids = static_cast<u32 *>(kzalloc(bytes ? bytes : 1, GFP_USER | __GFP_NOWARN));
    if (!ids)
        return -ENOMEM;
    const bpf_prog_array_item *it = array->items;
    u32 i = 0;
    for (; it->prog && i < cnt; it++) {
        if (it->prog == &bpf_placeholder_prog)
            continue;
        ids[i++] = it->prog->aux->prog_id;
    }
    // Anything left, a placeholder too, means the buffer was short.
    const bool more = it->prog != nullptr;
    const unsigned long left = _copy_to_user(ubuf, ids, bytes);
    kfree(ids);
    if (left)
        return -EFAULT;
    return more ? -ENOSPC : 0;
}

// The index counts programs, not items: in A, placeholder, B, index 1 is B. Clearing one therefore
// shifts the index of those after it. An index past the last program gives -ENOENT.
static int array_store_at(bpf_effective_prog_array *array, int index, bpf_prog *prog)
{
    if (index < 0)
        return -EINVAL;
    for (bpf_prog_array_item *it = array->items; it->prog; it++) {
        if (it->prog == &bpf_placeholder_prog)
            continue;
        if (!index--) {
            // Release order makes the program's contents visible no later than the pointer to it,
            // for hooks walking the array meanwhile.
            __atomic_store_n(&it->prog, prog, __ATOMIC_RELEASE);
            return 0;
        }
    }
    return -ENOENT;
}

int bpf_prog_array_clear_at(bpf_effective_prog_array *array, int index)
{
    return array_store_at(array, index, &bpf_placeholder_prog);
}

int bpf_prog_array_set_at(bpf_effective_prog_array *array, int index, bpf_prog *prog)
{
    return array_store_at(array, index, prog);
}

// Appends a copy of the descriptor and returns its slot number. Only tail-call descriptors with a
// map are taken, and their address fields must still be unset.
int bpf_prog_add_poke(bpf_prog *prog, const bpf_poke_desc *d)
{
    bpf_prog_auxrec *aux = prog->aux;
    const u32 slot = aux->poke_cnt;
    if (slot + 1 > BPF_MAX_POKES)
        return -ENOSPC;
    if (d->target_addr || d->bypass_addr || d->bypass_target_addr || d->target_stable || d->adj_off)
        return -EINVAL;
    if (d->reason != BPF_POKE_REASON_TAIL_CALL || !d->map)
        return -EINVAL;
    // The result goes to a local first: if krealloc() fails, the old table is still valid and
    // still owned by aux. The count rises only once the new slot is filled.
    auto *tab = static_cast<bpf_poke_desc *>(krealloc(aux->poke_table, sizeof(bpf_poke_desc) * (slot + 1), GFP_KERNEL));
    if (!tab)
        return -ENOMEM;
    tab[slot] = *d;
    aux->poke_table = tab;
    aux->poke_cnt = slot + 1;
    return (int)slot;
}

// One processor: one pseudo-random state for helper 7.
static constinit prandom_state bpf_user_rnd_state = {};

// Seeds the state once. The acquire load pairs with the release store, so a caller that sees the
// flag also sees the seeded state.
void bpf_random_state_init_once()
{
    static DEFINE_MUTEX(bpf_random_init_lock);
    static bool seeded;
    if (__atomic_load_n(&seeded, __ATOMIC_ACQUIRE))
        return;
    mutex_lock(&bpf_random_init_lock);
    // Another caller may have seeded the state while this one waited for the lock.
    if (!seeded) {
        prandom_seed_full_state(&bpf_user_rnd_state);
        __atomic_store_n(&seeded, true, __ATOMIC_RELEASE);
    }
    mutex_unlock(&bpf_random_init_lock);
}

u64 bpf_helper_random_u32(u64, u64, u64, u64, u64) { return prandom_u32_state(&bpf_user_rnd_state); }

u64 bpf_helper_cpu_id(u64, u64, u64, u64, u64) { return 0; }

const void *bpf_trace_printk_proto_get() { return nullptr; }

// Hands the program back untouched, so one whose native bit is clear stays on its interpreter
// entry.
bpf_prog *bpf_native_translate(bpf_prog *prog) { return prog; }

bool bpf_native_needs_zext() { return false; }

int bpf_text_poke(void *, int, void *, void *) { return -ENOTSUPP; }
