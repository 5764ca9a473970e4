// The dispatcher's table of XDP programs: one slot per distinct program
// with a count of its users, and an image page in two halves that a code
// generator would fill. There is no generator here, so the image is never
// switched and XDP keeps calling programs through their entries.
#include <morvu/bpf_dispatcher.h>
#include <morvu/bpf_prog.h>
#include <morvu/errno.h>

int dispatcher_arch_generate(void *, const u64 *, int) { return -ENOTSUPP; }

int dispatcher_image_prepare(bpf_dispatcher *d, void *image)
{
    u64 addrs[BPF_DISPATCHER_MAX];
    int n = 0;
    for (const bpf_dispatcher_prog &p : d->progs)
        if (p.prog)
            addrs[n++] = (u64)(unsigned long)p.prog->run_entry;
    return dispatcher_arch_generate(image, addrs, n);
}

static bool dispatcher_remove(bpf_dispatcher *d, bpf_prog *prog)
{
    if (!prog)
        return false;
    for (bpf_dispatcher_prog &p : d->progs) {
        if (p.prog != prog)
            continue;
        if (!refcount_dec_and_test(&p.users))
            return false;
        p.prog = nullptr;
        bpf_prog_put(prog);
        d->num_progs--;
        return true;
    }
    return false;
}

static bool dispatcher_add(bpf_dispatcher *d, bpf_prog *prog)
{
    if (!prog)
        return false;
    bpf_dispatcher_prog *free_slot = nullptr;
    for (bpf_dispatcher_prog &p : d->progs) {
        if (p.prog == prog) {
            refcount_inc(&p.users);
            return false;
        }
        if (!p.prog && !free_slot)
            free_slot = &p;
    }
    // A full table leaves the program out: it still runs indirectly.
    if (!free_slot)
        return false;
    bpf_prog_inc(prog);
    free_slot->prog = prog;
    refcount_set(&free_slot->users, 1);
    d->num_progs++;
    return true;
}

static void dispatcher_regenerate(bpf_dispatcher *d, int prev_num)
{
    u8 *image = static_cast<u8 *>(d->image);
    void *old = prev_num ? image + d->image_off : nullptr;
    const u32 noff = d->image_off ^ BPF_DISPATCHER_HALF;
    void *fresh = d->num_progs ? image + noff : nullptr;
    if (fresh && dispatcher_image_prepare(d, fresh))
        return;
    constexpr int BPF_MOD_JUMP = 1;
    if (bpf_text_poke(d->func, BPF_MOD_JUMP, old, fresh) || !fresh)
        return;
    d->image_off = noff;
}

void bpf_dispatcher_update(bpf_dispatcher *d, bpf_prog *from, bpf_prog *to)
{
    if (from == to)
        return;
    mutex_lock(&d->lock);
    if (!d->image) {
        d->image = bpf_exec_page_alloc();
        if (!d->image) {
            mutex_unlock(&d->lock);
            return;
        }
        bpf_image_symbol_set(d->image, &d->ksym);
    }
    const int prev_num = d->num_progs;
    bool changed = dispatcher_remove(d, from);
    changed |= dispatcher_add(d, to);
    if (changed)
        dispatcher_regenerate(d, prev_num);
    mutex_unlock(&d->lock);
}
