// BPF program objects: allocation with the auxiliary record and per-CPU
// statistics, growth while the verifier rewrites, the tag, line-record
// companions and the release deferred to the system work queue.
#include <morvu/bpf.h>
#include <morvu/bpf_offload.h>
#include <morvu/bpf_trampoline.h>
#include <morvu/bpf_map.h>
#include <morvu/byteorder.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/percpu.h>
#include <morvu/sched_clock.h>
#include <morvu/sha1.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/vmalloc.h>
#include <morvu/workqueue.h>

static constexpr gfp_t BPF_PROG_GFP = GFP_KERNEL | __GFP_ZERO;

bpf_prog *bpf_prog_alloc_bare(size_t size, gfp_t extra)
{
    const gfp_t gfp = BPF_PROG_GFP | extra;
    size = round_up(size, (size_t)PAGE_SIZE);
    auto *fp = static_cast<bpf_prog *>(__vmalloc(size, gfp));
    if (!fp)
        return nullptr;
    auto *aux = static_cast<bpf_prog_auxrec *>(kzalloc(sizeof(bpf_prog_auxrec), gfp));
    if (!aux) {
        vfree(fp);
        return nullptr;
    }
    fp->aux = aux;
    fp->page_count = (u16)(size / PAGE_SIZE);
    fp->prog_bits &= (u16)~BPF_PROG_NATIVE_WANTED;
    aux->owner = fp;
    INIT_LIST_HEAD(&aux->image_sym.list_node);
    __mutex_init(&aux->used_maps_mutex, "&fp->aux->used_maps_mutex");
    __mutex_init(&aux->dst_mutex, "&fp->aux->dst_mutex");
    return fp;
}

bpf_prog *bpf_prog_alloc(size_t size, gfp_t extra)
{
    bpf_prog *fp = bpf_prog_alloc_bare(size, extra);
    if (!fp)
        return nullptr;
    fp->aux->run_stats = static_cast<bpf_prog_stats_rec *>(
        __alloc_percpu_gfp(sizeof(bpf_prog_stats_rec), alignof(bpf_prog_stats_rec), BPF_PROG_GFP | extra));
    if (!fp->aux->run_stats) {
        kfree(fp->aux);
        vfree(fp);
        return nullptr;
    }
    return fp;
}

bpf_prog *bpf_prog_resize(bpf_prog *fp, size_t size, gfp_t extra)
{
    const u32 pages = (u32)(round_up(size, (size_t)PAGE_SIZE) / PAGE_SIZE);
    if (pages <= fp->page_count)
        return fp;
    const u32 delta = pages - fp->page_count;
    if (bpf_user_memlock_charge(fp->aux->charged_user, delta))
        return nullptr;
    auto *n = static_cast<bpf_prog *>(__vmalloc((unsigned long)pages * PAGE_SIZE, BPF_PROG_GFP | extra));
    if (!n) {
        bpf_user_memlock_uncharge(fp->aux->charged_user, delta);
        return nullptr;
    }
    memcpy(n, fp, (size_t)fp->page_count * PAGE_SIZE);
    n->page_count = (u16)pages;
    n->aux->owner = n;
    fp->aux = nullptr;
    bpf_prog_free_memory(fp);
    return n;
}

void bpf_prog_free_memory(bpf_prog *fp)
{
    if (fp->aux) {
        free_percpu(fp->aux->run_stats);
        kfree(fp->aux->poke_table);
        kfree(fp->aux);
    }
    vfree(fp);
}

void bpf_prog_release_maps(bpf_prog_auxrec *aux, bpf_map **maps, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        bpf_map *map = maps[i];
        if (map->ops->map_poke_untrack)
            map->ops->map_poke_untrack(map, aux);
        bpf_map_put(map);
    }
}

static void bpf_prog_free_work(work_item *work)
{
    bpf_prog_auxrec *aux = container_of(work, bpf_prog_auxrec, release_work);
    bpf_prog_release_maps(aux, aux->bound_maps, aux->bound_map_cnt);
    kfree(aux->bound_maps);
    aux->bound_maps = nullptr;
    aux->bound_map_cnt = 0;
    if (aux->dev_bound)
        offload_prog_destroy(aux->owner);
    if (aux->target_tramp)
        bpf_trampoline_put(static_cast<bpf_trampoline_record *>(aux->target_tramp));
    for (u32 i = 0; i < aux->subprog_cnt; i++) {
        bpf_prog *sub = aux->subprog_objs[i];
        // The poke table belongs to the main program.
        sub->aux->poke_table = nullptr;
        bpf_cbpf_jit_free(sub);
    }
    if (aux->subprog_cnt) {
        kfree(aux->subprog_objs);
        bpf_prog_free_memory(aux->owner);
    } else {
        bpf_cbpf_jit_free(aux->owner);
    }
}

void bpf_prog_free(bpf_prog *fp)
{
    bpf_prog_auxrec *aux = fp->aux;
    if (aux->target_prog)
        bpf_prog_put(aux->target_prog);
    INIT_WORK(&aux->release_work, bpf_prog_free_work);
    queue_work(system_wq, &aux->release_work);
}

// The tag hashes the instructions with map descriptor numbers zeroed, so a
// program loaded twice with other descriptors tags alike. The instructions
// are hashed as they come, eight to a block, as the big-endian words this
// machine keeps them in: so on every host.
int bpf_prog_compute_tag(bpf_prog *fp)
{
    constexpr u32 BLOCK_WORDS = SHA1_BLOCK_SIZE / 4;
    u32 state[SHA1_DIGEST_WORDS];
    u32 work[SHA1_WORKSPACE_WORDS];
    u32 block[BLOCK_WORDS];
    u32 fill = 0;
    sha1_init(state);
    bool was_ld_map = false;
    const bpf_insn *const insns = fp->insnsi;
    for (u32 i = 0, len = fp->len; i < len; i++) {
        const bpf_insn &in = insns[i];
        s32 imm = in.imm;
        // Only the two halves of a map load change; any other instruction
        // after a map load's first half is hashed as it stands.
        if (unlikely(in.code == (BPF_LD | BPF_IMM | BPF_DW)) && !was_ld_map &&
            (bpf_src_reg(in) == BPF_PSEUDO_MAP_FD || bpf_src_reg(in) == BPF_PSEUDO_MAP_VALUE)) {
            was_ld_map = true;
            imm = 0;
        } else if (unlikely(was_ld_map)) {
            if (in.code == 0 && in.regs == 0 && in.off == 0)
                imm = 0;
            was_ld_map = false;
        }
        block[fill] = (u32)in.code << 24 | (u32)in.regs << 16 | (u16)in.off;
        block[fill + 1] = (u32)imm;
        fill += 2;
        if (fill == BLOCK_WORDS) {
            sha1_transform_words(state, block, work);
            fill = 0;
        }
    }
    // The padding: a one bit, zeros, the length in bits in the last 8 bytes.
    block[fill++] = 0x80000000;
    if (fill > BLOCK_WORDS - 2) {
        while (fill < BLOCK_WORDS)
            block[fill++] = 0;
        sha1_transform_words(state, block, work);
        fill = 0;
    }
    while (fill < BLOCK_WORDS - 2)
        block[fill++] = 0;
    const u64 bits = (u64)fp->len * 64;
    block[BLOCK_WORDS - 2] = (u32)(bits >> 32);
    block[BLOCK_WORDS - 1] = (u32)bits;
    sha1_transform_words(state, block, work);
    memset(work, 0, sizeof(work));
    for (unsigned i = 0; i < 2; i++)
        put_unaligned_be32(state[i], fp->prog_tag + 4 * i);
    return 0;
}

int bpf_prog_native_linfo_alloc(bpf_prog *fp)
{
    bpf_prog_auxrec *aux = fp->aux;
    if (!aux->line_info_count || !(fp->prog_bits & BPF_PROG_NATIVE_WANTED))
        return 0;
    aux->native_line_info = static_cast<void **>(
        kcalloc(aux->line_info_count, sizeof(void *), GFP_KERNEL | __GFP_NOWARN));
    return aux->native_line_info ? 0 : -ENOMEM;
}

void bpf_prog_native_linfo_free(bpf_prog *fp)
{
    kfree(fp->aux->native_line_info);
    fp->aux->native_line_info = nullptr;
}

void bpf_prog_native_linfo_trim(bpf_prog *fp)
{
    if (fp->aux->native_line_info && !fp->aux->native_line_info[0])
        bpf_prog_native_linfo_free(fp);
}

void bpf_prog_linfo_free(bpf_prog *fp)
{
    bpf_prog_native_linfo_free(fp);
    kvfree(fp->aux->line_info);
    fp->aux->line_info = nullptr;
}

// A run while statistics are on: its duration and one more run go to this
// processor's record.
u32 bpf_prog_run_stats(const bpf_prog *prog, const void *ctx)
{
    const u64 start = sched_clock();
    const u32 ret = prog->run_entry(ctx, prog->insnsi);
    if (bpf_prog_stats_rec *st = prog->aux ? prog->aux->run_stats : nullptr) {
        st->run_cnt++;
        st->run_time_ns += sched_clock() - start;
    }
    return ret;
}

// Helper calls are encoded as the helper's address minus this one's.
extern "C" u64 __bpf_call_base(u64, u64, u64, u64, u64) { return 0; }

// No perf event buffers exist in this system.
u64 bpf_event_output(bpf_map *, u64, void *, u64, void *, u64,
                     unsigned long (*)(void *, const void *, unsigned long, unsigned long))
{
    return (u64)(s64)-ENOTSUPP;
}
