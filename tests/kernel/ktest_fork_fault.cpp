// The watched allocators behind ktest_fork_fault.h. Unarmed, nothing stands
// between a caller and an allocator (the allocator benches run through
// them): arming rewrites the first instruction of each one into a branch
// to its watcher, which reaches the allocator itself through a two-word
// stub holding the displaced instruction and a branch back.
#include "ktest_fork_fault.h"
#include <morvu/sched.h>
#include <morvu/preempt.h>
#include <morvu/irqflags.h>
#include <morvu/gfp.h>
#include <morvu/slab.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <asm/code-patching.h>

namespace {

struct tracked {
    const void *obj;
    const kmem_cache *cache;
};

constexpr int MAX_TRACKED = 128;
tracked objects[MAX_TRACKED];
int tracked_count;
task_struct *armed;
int fail_at, seen, nested;
ktest::fault_result result;

void frees_watched(bool on);

bool counts_here() { return armed && armed == get_current() && !in_interrupt() && nested == 0; }

void remember(const void *obj, const kmem_cache *cache)
{
    irq_save_guard g;
    if (tracked_count < MAX_TRACKED)
        objects[tracked_count++] = {obj, cache};
}

void forget(const void *obj)
{
    if (!obj)
        return;
    irq_save_guard g;
    for (int i = 0; i < tracked_count; i++) {
        if (objects[i].obj == obj) {
            objects[i] = objects[--tracked_count];
            if (!tracked_count && !armed)
                frees_watched(false);
            return;
        }
    }
}

// True when this allocation is the one to fail.
bool fail_this() { return ++seen == fail_at; }

// One watched allocator: its entry, the instruction the branch displaced,
// and the stub that runs that instruction and goes on at the second.
struct watch_site {
    u32 *entry;
    u32 saved;
    u32 *stub;
    bool on;
};

// The stubs live in the text; each is filled when its site is first watched.
__asm__(".text\n.balign 4\nktest_watch_stubs:\n.skip 32\n");
extern "C" u32 ktest_watch_stubs[];

template <typename F>
u32 *entry_of(F *fn)
{
    return reinterpret_cast<u32 *>(reinterpret_cast<uintptr_t>(fn));
}

watch_site sites[4];
enum { CACHE_ALLOC, ALLOC_PAGES, CACHE_FREE, KFREE };

template <typename F>
F *original(int site)
{
    return reinterpret_cast<F *>(reinterpret_cast<uintptr_t>(sites[site].stub));
}

void *real_cache_alloc(kmem_cache *s, gfp_t flags)
{
    return original<void *(kmem_cache *, gfp_t)>(CACHE_ALLOC)(s, flags);
}
page *real_alloc_pages(gfp_t gfp, unsigned order, int nid, nodemask_t *nm)
{
    return original<page *(gfp_t, unsigned, int, nodemask_t *)>(ALLOC_PAGES)(gfp, order, nid, nm);
}

noinline void *armed_cache_alloc(kmem_cache *s, gfp_t flags)
{
    if (!counts_here())
        return real_cache_alloc(s, flags);
    if (fail_this()) {
        result = {true, s, 0};
        return nullptr;
    }
    // A new slab's pages belong to this allocation, not to the count.
    nested++;
    void *p = real_cache_alloc(s, flags);
    nested--;
    if (p)
        remember(p, s);
    return p;
}

noinline page *armed_alloc_pages(gfp_t gfp, unsigned order, int nid, nodemask_t *nm)
{
    if (counts_here() && fail_this()) {
        result = {true, nullptr, order};
        return nullptr;
    }
    return real_alloc_pages(gfp, order, nid, nm);
}

// Only the armed task remembers, and only objects it allocates now, so a
// free that finds nothing remembered frees nothing remembered.
noinline void forget_cache_free(kmem_cache *s, void *x)
{
    forget(x);
    original<void(kmem_cache *, void *)>(CACHE_FREE)(s, x);
}

noinline void forget_kfree(const void *x)
{
    forget(x);
    original<void(const void *)>(KFREE)(x);
}

u32 *site_entry(int i)
{
    switch (i) {
    case CACHE_ALLOC:
        return entry_of(static_cast<void *(*)(kmem_cache *, gfp_t)>(kmem_cache_alloc));
    case ALLOC_PAGES:
        return entry_of(__alloc_pages_nodemask);
    case CACHE_FREE:
        return entry_of(kmem_cache_free);
    default:
        return entry_of(kfree);
    }
}

// Interrupts disabled by the caller: no allocation runs half-rewritten.
void watch(int i, const void *watcher, bool on)
{
    watch_site &w = sites[i];
    if (!w.entry) {
        w.entry = site_entry(i);
        w.stub = ktest_watch_stubs + 2 * i;
    }
    if (w.on == on)
        return;
    if (!on) {
        patch_insn_raw(w.entry, w.saved);
        w.on = false;
        return;
    }
    if (!w.saved) {
        u32 first = *w.entry, back;
        if (insn_is_relative_branch(first) && insn_translate_branch(&first, w.stub, w.entry)) {
            pr_err("ktest: the first instruction at %px cannot move\n", w.entry);
            return;
        }
        if (insn_make_branch(&back, w.stub + 1, reinterpret_cast<unsigned long>(w.entry + 1), 0)) {
            pr_err("ktest: no branch back to %px\n", w.entry);
            return;
        }
        w.saved = *w.entry;
        patch_insn_raw(w.stub, first);
        patch_insn_raw(w.stub + 1, back);
    }
    u32 to;
    if (insn_make_branch(&to, w.entry, reinterpret_cast<unsigned long>(watcher), 0)) {
        pr_err("ktest: no branch from %px to its watcher\n", w.entry);
        return;
    }
    patch_insn_raw(w.entry, to);
    w.on = true;
}

void allocs_watched(bool on)
{
    watch(CACHE_ALLOC, reinterpret_cast<const void *>(armed_cache_alloc), on);
    watch(ALLOC_PAGES, reinterpret_cast<const void *>(armed_alloc_pages), on);
}

void frees_watched(bool on)
{
    watch(CACHE_FREE, reinterpret_cast<const void *>(forget_cache_free), on);
    watch(KFREE, reinterpret_cast<const void *>(forget_kfree), on);
}

} // namespace

namespace ktest {

void fault_arm(int nth)
{
    irq_save_guard g;
    result = {};
    seen = 0;
    fail_at = nth;
    armed = get_current();
    allocs_watched(true);
    frees_watched(true);
}

fault_result fault_disarm()
{
    irq_save_guard g;
    armed = nullptr;
    allocs_watched(false);
    if (!tracked_count)
        frees_watched(false);
    return result;
}

int fault_unfreed(const kmem_cache *cache)
{
    irq_save_guard g;
    int n = 0;
    for (int i = 0; i < tracked_count; i++)
        n += objects[i].cache == cache;
    return n;
}

void fault_forget()
{
    irq_save_guard g;
    tracked_count = 0;
    if (!armed)
        frees_watched(false);
}

} // namespace ktest
