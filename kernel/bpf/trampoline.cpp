// Trampoline records keyed by attach target, their program lists and the
// images that would call those programs around the target. Nothing can be
// generated or patched on this processor: every link runs its bookkeeping,
// fails in the generator or patcher with -ENOTSUPP and is undone again.
// The executable pages and their symbols also serve the dispatcher.
#include <morvu/bpf_trampoline.h>
#include <morvu/bpf_dispatcher.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/rcupdate_trace.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/vmalloc.h>

// Keeps one counted record per attach key. Linking or unlinking a program other than a replacement
// builds a new image from the record's lists and patches the target from the old image to it; a
// replacement is a direct jump without an image. trampoline_mutex guards the hash table and the
// drop of references, while each record's own mutex guards its programs, target, current image and
// selector. Callers get a record, link and unlink programs, and put it when its lists are empty.
// Retired images pass through grace periods or a counter before a work item frees them, since
// tasks may still run in them.
void *bpf_exec_page_alloc() { return vzalloc(PAGE_SIZE); }

void bpf_exec_page_free(void *page) { vfree(page); }

void bpf_image_symbol_set(void *page, bpf_image_sym *sym)
{
    sym->first_addr = (unsigned long)page;
    // Both ends are inclusive: with 4096-byte pages, a page at 0x10000 ends at 0x10fff.
    sym->last_addr = (unsigned long)page + PAGE_SIZE - 1;
    INIT_LIST_HEAD(&sym->list_node);
    bpf_image_sym_add(sym);
}

static constinit hlist_head trampoline_table[BPF_TRAMP_TABLE_SIZE] = {};
static constinit DEFINE_MUTEX(trampoline_mutex);

int bpf_arch_trampoline_generate(bpf_trampoline_image *, void *, void *, const btf_call_model *, u32,
                                 bpf_tramp_progs *, void *)
{
    return -ENOTSUPP;
}

u32 bpf_trampoline_bucket(u64 key)
{
    constexpr u32 golden = 0x61C88647;
    // Multiplication carries differences in the key upward, so the top bits are the ones kept. The
    // result stays below 1 << BPF_TRAMP_TABLE_BITS, which the table size has to cover.
    const u32 h = ((u32)key ^ ((u32)(key >> 32) * golden)) * golden;
    return h >> (32 - BPF_TRAMP_TABLE_BITS);
}

int bpf_trampoline_kind(const bpf_prog *prog)
{
    switch (prog->expected_attach) {
    case 24:
        return BPF_TRAMP_FENTRY;
    case 25:
        return BPF_TRAMP_FEXIT;
    case 26:
        return BPF_TRAMP_MODIFY_RETURN;
    case 27: {
        // A target that returns nothing has no result to modify, so the program is run as an exit
        // program. A missing prototype is treated like one with a return value.
        const btf_type_record *proto = prog->aux->attach_fn_proto;
        return proto && !proto->size_type ? BPF_TRAMP_FEXIT : BPF_TRAMP_MODIFY_RETURN;
    }
    default:
        return BPF_TRAMP_REPLACE;
    }
}

// Creates nothing and takes no reference: null means there is no record for the key, and a found
// record lasts only as long as somebody else's reference.
bpf_trampoline_record *bpf_trampoline_lookup(u64 key)
{
    mutex_lock(&trampoline_mutex);
    bpf_trampoline_record *found = nullptr;
    for (hlist_node *n = trampoline_table[bpf_trampoline_bucket(key)].first; n; n = n->next) {
        auto *tr = container_of(n, bpf_trampoline_record, hlist);
        if (tr->key == key) {
            found = tr;
            break;
        }
    }
    mutex_unlock(&trampoline_mutex);
    return found;
}

bpf_trampoline_record *bpf_trampoline_get(u64 key, const bpf_attach_target *tgt)
{
    mutex_lock(&trampoline_mutex);
    hlist_head *head = &trampoline_table[bpf_trampoline_bucket(key)];
    bpf_trampoline_record *tr = nullptr;
    for (hlist_node *n = head->first; n; n = n->next) {
        auto *t = container_of(n, bpf_trampoline_record, hlist);
        if (t->key == key) {
            refcount_inc(&t->refcnt);
            tr = t;
            break;
        }
    }
    if (!tr) {
        // Zeroed memory supplies the state that updates rely on: program counts and selector 0, no
        // current image and no target address. The search and the insertion share one hold of the
        // mutex, so two callers with the same key cannot both create a record.
        tr = static_cast<bpf_trampoline_record *>(kzalloc(sizeof(*tr), GFP_KERNEL));
        if (!tr) {
            mutex_unlock(&trampoline_mutex);
            return nullptr;
        }
        tr->key = key;
        hlist_add_head(&tr->hlist, head);
        refcount_set(&tr->refcnt, 1);
        mutex_init(&tr->mutex);
        for (hlist_head &h : tr->progs_hlist)
            INIT_HLIST_HEAD(&h);
    }
    mutex_unlock(&trampoline_mutex);
    // The reference taken above keeps the record alive after the table lock is dropped. The two
    // mutexes are never held together in this code, which leaves no lock order to respect.
    mutex_lock(&tr->mutex);
    // The first attachment that knows the target fills it; later ones
    // describe the same function.
    if (!tr->func.addr && tgt) {
        tr->func.model = tgt->func_model;
        tr->func.addr = reinterpret_cast<void *>(tgt->target_addr);
    }
    mutex_unlock(&tr->mutex);
    return tr;
}

void bpf_trampoline_put(bpf_trampoline_record *tr)
{
    if (!tr)
        return;
    // The count drops under the table lock, so bpf_trampoline_get cannot find the record between
    // the last put and its removal from the table.
    mutex_lock(&trampoline_mutex);
    if (!refcount_dec_and_test(&tr->refcnt))
        goto out;
    WARN_ON_ONCE(mutex_is_locked(&tr->mutex));
    for (const hlist_head &h : tr->progs_hlist) {
        // Freeing it would leave the programs pointing into freed memory.
        if (WARN_ON_ONCE(!hlist_empty(&h)))
            goto out;
    }
    hlist_del(&tr->hlist);
    kfree(tr);
out:
    mutex_unlock(&trampoline_mutex);
}

// ---- images ----

static bpf_trampoline_image *image_of_rcu(rcu_callback_node *rcu)
{
    return container_of(rcu, bpf_trampoline_image, rcu);
}

static void image_free_rcu(rcu_callback_node *rcu) { kfree(image_of_rcu(rcu)); }

static void image_free_work(work_item *work)
{
    bpf_trampoline_image *im = container_of(work, bpf_trampoline_image, work);
    bpf_image_sym_del(&im->ksym);
    bpf_exec_page_free(im->image);
    bpf_native_mem_uncharge(1);
    percpu_ref_exit(&im->pcref);
    // The record embeds the symbol just removed, so its own memory waits one more grace period for
    // readers that may still see it.
    call_rcu(&im->rcu, image_free_rcu);
}

static void image_put_rcu(rcu_callback_node *rcu)
{
    bpf_trampoline_image *im = image_of_rcu(rcu);
    // RCU callbacks must not sleep, so the teardown moves to a work item.
    INIT_WORK(&im->work, image_free_work);
    queue_work(system_wq, &im->work);
}

// The last user of an image that called the target has left it.
static void image_release(percpu_ref *ref)
{
    bpf_trampoline_image *im = container_of(ref, bpf_trampoline_image, pcref);
    call_rcu(&im->rcu, image_put_rcu);
}

static void image_put_tasks_trace(rcu_callback_node *rcu)
{
    bpf_trampoline_image *im = image_of_rcu(rcu);
    if (im->ip_after_call)
        percpu_ref_kill(&im->pcref);
    else
        call_rcu(&im->rcu, image_put_rcu);
}

// Returns before the image is freed. Each stage reuses the same im->rcu node once the one before
// has finished with it, so an image may be put only once.
void bpf_trampoline_image_put(bpf_trampoline_image *im)
{
    if (im->ip_after_call) {
        // Exit and modify-return programs are skipped from now on; those
        // still inside the image hold its counter.
        const int err = bpf_text_poke(im->ip_after_call, BPF_MOD_JUMP, nullptr, im->ip_epilogue);
        WARN_ON(err);
        percpu_ref_kill(&im->pcref);
        return;
    }
    // Sleepable programs may still run in the image.
    call_rcu_tasks_trace(&im->rcu, image_put_tasks_trace);
}

int bpf_trampoline_image_alloc(u64 key, u32 idx, bpf_trampoline_image **out)
{
    auto *im = static_cast<bpf_trampoline_image *>(kzalloc(sizeof(bpf_trampoline_image), GFP_KERNEL));
    if (!im)
        return -ENOMEM;
    // The charge comes before the page, and the labels below undo the steps in reverse. Once the
    // function succeeds, image_free_work gives the charge back.
    int err = bpf_native_mem_charge(1);
    if (err)
        goto out_free_im;
    err = -ENOMEM;
    im->image = bpf_exec_page_alloc();
    if (!im->image)
        goto out_uncharge;
    // The counter starts with one reference of its own. percpu_ref_kill drops it, and
    // image_release runs when the last user inside the image is gone too.
    err = percpu_ref_init(&im->pcref, image_release, 0, GFP_KERNEL);
    if (err)
        goto out_free_image;
    snprintf(im->ksym.sym_name, sizeof(im->ksym.sym_name), "bpf_trampoline_%llu_%u", (unsigned long long)key, idx);
    bpf_image_symbol_set(im->image, &im->ksym);
    *out = im;
    return 0;
out_free_image:
    bpf_exec_page_free(im->image);
out_uncharge:
    bpf_native_mem_uncharge(1);
out_free_im:
    kfree(im);
    return err;
}

// ---- lists and updates ----

// Copies of the three lists, most recently added first.
static bpf_tramp_progs *progs_collect(bpf_trampoline_record *tr, int *total)
{
    // The array is a snapshot for the generator and holds plain pointers without references, so
    // the caller keeps tr->mutex and frees it after use.
    auto *tp = static_cast<bpf_tramp_progs *>(kcalloc(BPF_TRAMP_MAX, sizeof(bpf_tramp_progs), GFP_KERNEL));
    if (!tp)
        return nullptr;
    *total = 0;
    for (int kind = 0; kind < BPF_TRAMP_MAX; kind++) {
        tp[kind].nr_progs = tr->progs_cnt[kind];
        *total += tr->progs_cnt[kind];
        int i = 0;
        for (hlist_node *n = tr->progs_hlist[kind].first; n && i < (int)BPF_MAX_TRAMP_PROGS; n = n->next)
            tp[kind].progs[i++] = container_of(n, bpf_prog_auxrec, tramp_hlist)->owner;
    }
    return tp;
}

// Needs tr->mutex held and the lists and counts already changed. A failure while programs remain
// leaves cur_image and selector as they were, so the caller can put its list change back.
static int trampoline_update(bpf_trampoline_record *tr)
{
    int total = 0;
    bpf_tramp_progs *tp = progs_collect(tr, &total);
    if (!tp)
        return -ENOMEM;
    bpf_trampoline_image *im = nullptr, *old = tr->cur_image;
    int err;
    // With no program left, the call at the target is taken out and the record returns to its
    // starting state, whatever the patcher answers.
    if (!total) {
        err = tr->func.ftrace_managed ? -ENOTSUPP
                                      : bpf_text_poke(tr->func.addr, BPF_MOD_CALL, old ? old->image : nullptr, nullptr);
        if (old)
            bpf_trampoline_image_put(old);
        tr->cur_image = nullptr;
        tr->selector = 0;
        goto out;
    }
    err = bpf_trampoline_image_alloc(tr->key, (u32)tr->selector, &im);
    if (err)
        goto out;
    {
        // Exit and modify-return programs need the image itself to call the target. With entry
        // programs alone it only restores the registers and lets the target run on.
        const u32 flags = tp[BPF_TRAMP_FEXIT].nr_progs || tp[BPF_TRAMP_MODIFY_RETURN].nr_progs
                              ? BPF_TRAMP_F_CALL_ORIG | BPF_TRAMP_F_SKIP_FRAME
                              : BPF_TRAMP_F_RESTORE_REGS;
        err = bpf_arch_trampoline_generate(im, im->image, static_cast<u8 *>(im->image) + PAGE_SIZE,
                                           &tr->func.model, flags, tp, tr->func.addr);
    }
    // The generator above always ends here. It leaves ip_after_call null, so the unused image
    // takes the grace-period path.
    if (err < 0) {
        bpf_trampoline_image_put(im);
        goto out;
    }
    // selector is 0 exactly when there is no current image: it grows with each installed image and
    // is reset when the last program goes.
    WARN_ON(old && !tr->selector);
    WARN_ON(!old && tr->selector);
    if (old) {
        err = tr->func.ftrace_managed ? -ENOTSUPP : bpf_text_poke(tr->func.addr, BPF_MOD_CALL, old->image, im->image);
    } else {
        tr->func.ftrace_managed = false;
        err = bpf_text_poke(tr->func.addr, BPF_MOD_CALL, nullptr, im->image);
    }
    if (err) {
        bpf_trampoline_image_put(im);
        goto out;
    }
    // The old image is retired only after the target has been patched to the new one, so no new
    // call can enter it.
    if (old)
        bpf_trampoline_image_put(old);
    tr->cur_image = im;
    tr->selector++;
    err = 0;
out:
    kfree(tp);
    return err;
}

int bpf_trampoline_link_prog(bpf_prog *prog, bpf_trampoline_record *tr)
{
    const int kind = bpf_trampoline_kind(prog);
    hlist_node *link = &prog->aux->tramp_hlist;
    int err = 0;
    mutex_lock(&tr->mutex);
    if (tr->extension_prog) {
        err = -EBUSY;
        goto out;
    }
    {
        // A replacement takes the whole target: it needs all three lists empty, and once set it
        // turns away every later link with -EBUSY.
        const int cnt = tr->progs_cnt[0] + tr->progs_cnt[1] + tr->progs_cnt[2];
        if (kind == BPF_TRAMP_REPLACE) {
            if (cnt) {
                err = -EBUSY;
                goto out;
            }
            err = bpf_text_poke(tr->func.addr, BPF_MOD_JUMP, nullptr, reinterpret_cast<void *>(prog->run_entry));
            if (!err)
                tr->extension_prog = prog;
            goto out;
        }
        if (cnt >= (int)BPF_MAX_TRAMP_PROGS) {
            err = -E2BIG;
            goto out;
        }
    }
    // Unhashed means never linked; one taken off again stays poisoned.
    if (!hlist_unhashed(link)) {
        err = -EBUSY;
        goto out;
    }
    // The program joins the list before the update because progs_collect reads the lists and
    // counts. On failure both are taken back, so they still match the image in use.
    hlist_add_head(link, &tr->progs_hlist[kind]);
    tr->progs_cnt[kind]++;
    err = trampoline_update(tr);
    if (err) {
        hlist_del(link);
        tr->progs_cnt[kind]--;
    }
out:
    mutex_unlock(&tr->mutex);
    return err;
}

int bpf_trampoline_unlink_prog(bpf_prog *prog, bpf_trampoline_record *tr)
{
    const int kind = bpf_trampoline_kind(prog);
    int err;
    mutex_lock(&tr->mutex);
    if (kind == BPF_TRAMP_REPLACE) {
        // Nothing to undo: refuse rather than patch a jump never made.
        if (WARN_ON_ONCE(!tr->extension_prog)) {
            err = -EINVAL;
            goto out;
        }
        err = bpf_text_poke(tr->func.addr, BPF_MOD_JUMP,
                            reinterpret_cast<void *>(tr->extension_prog->run_entry), nullptr);
        tr->extension_prog = nullptr;
        goto out;
    }
    // Unlike a failed link, a failed update here is not rolled back: the program stays off the
    // list and the caller only gets the error.
    hlist_del(&prog->aux->tramp_hlist);
    tr->progs_cnt[kind]--;
    err = trampoline_update(tr);
out:
    mutex_unlock(&tr->mutex);
    return err;
}

int bpf_trampoline_startup()
{
    // Emptying the heads would lose any record already in the table, so this has to run before the
    // first bpf_trampoline_get.
    for (hlist_head &h : trampoline_table)
        INIT_HLIST_HEAD(&h);
    return 0;
}
late_startup_call(bpf_trampoline_startup);
