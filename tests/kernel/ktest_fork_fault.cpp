// The wrapped allocators behind ktest_fork_fault.h. The symbols are the
// mangled names the link options in CMakeLists.txt wrap.
#include "ktest_fork_fault.h"
#include <morvu/sched.h>
#include <morvu/preempt.h>
#include <morvu/irqflags.h>
#include <morvu/gfp.h>

struct page;
struct nodemask_t;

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
            return;
        }
    }
}

// True when this allocation is the one to fail.
bool fail_this() { return ++seen == fail_at; }

} // namespace

extern "C" {
void *__real__Z16kmem_cache_allocP10kmem_cachej(kmem_cache *s, gfp_t flags);
void __real__Z15kmem_cache_freeP10kmem_cachePv(kmem_cache *s, void *x);
void __real__Z5kfreePKv(const void *x);
page *__real__Z22__alloc_pages_nodemaskjjiP10nodemask_t(gfp_t gfp, unsigned order, int nid, nodemask_t *nm);

}

// Unarmed and with nothing remembered, each wrapper is one test and a tail
// call: the allocator benches run through them.
namespace {

noinline void *armed_cache_alloc(kmem_cache *s, gfp_t flags)
{
    if (!counts_here())
        return __real__Z16kmem_cache_allocP10kmem_cachej(s, flags);
    if (fail_this()) {
        result = {true, s, 0};
        return nullptr;
    }
    // A new slab's pages belong to this allocation, not to the count.
    nested++;
    void *p = __real__Z16kmem_cache_allocP10kmem_cachej(s, flags);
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
    return __real__Z22__alloc_pages_nodemaskjjiP10nodemask_t(gfp, order, nid, nm);
}

// Only the armed task remembers, and only objects it allocates now, so a
// free that reads the count as 0 frees nothing remembered.
noinline void forget_cache_free(kmem_cache *s, void *x)
{
    forget(x);
    __real__Z15kmem_cache_freeP10kmem_cachePv(s, x);
}

noinline void forget_kfree(const void *x)
{
    forget(x);
    __real__Z5kfreePKv(x);
}

} // namespace

extern "C" {
void *__wrap__Z16kmem_cache_allocP10kmem_cachej(kmem_cache *s, gfp_t flags)
{
    if (likely(!READ_ONCE(armed)))
        return __real__Z16kmem_cache_allocP10kmem_cachej(s, flags);
    return armed_cache_alloc(s, flags);
}

page *__wrap__Z22__alloc_pages_nodemaskjjiP10nodemask_t(gfp_t gfp, unsigned order, int nid, nodemask_t *nm)
{
    if (likely(!READ_ONCE(armed)))
        return __real__Z22__alloc_pages_nodemaskjjiP10nodemask_t(gfp, order, nid, nm);
    return armed_alloc_pages(gfp, order, nid, nm);
}

void __wrap__Z15kmem_cache_freeP10kmem_cachePv(kmem_cache *s, void *x)
{
    if (likely(!READ_ONCE(tracked_count)))
        return __real__Z15kmem_cache_freeP10kmem_cachePv(s, x);
    forget_cache_free(s, x);
}

void __wrap__Z5kfreePKv(const void *x)
{
    if (likely(!READ_ONCE(tracked_count)))
        return __real__Z5kfreePKv(x);
    forget_kfree(x);
}
}

namespace ktest {

void fault_arm(int nth)
{
    result = {};
    seen = 0;
    fail_at = nth;
    armed = get_current();
}

fault_result fault_disarm()
{
    armed = nullptr;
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
}

} // namespace ktest
