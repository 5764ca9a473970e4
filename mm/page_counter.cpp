// Hierarchical page counters. No locks: every update is an atomic
// read-modify-write, so charges may come from any context at once.
#include <morvu/page_counter.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/parser.h>
#include <morvu/sched.h>
#include <morvu/string.h>

// Keeps page usage in a tree of counters, where a charge or an uncharge is applied to one counter
// and then to its ancestors through parent. A usage change is followed by a step that works out
// how much of that usage the min and low settings cover and adds the difference to the parent's
// sums. A conditional charge that exceeds a max is taken back from the levels it had already
// passed. The last function turns such sums into the protection that one child gets out of its
// parent's.
static void propagate_one(atomic_t *protected_usage, atomic_t *parent_sum, unsigned long setting,
                          unsigned long usage)
{
    // A zero setting alone is not enough to leave: when a setting has just been cleared, the
    // recorded amount must still be taken out of the parent's sum.
    if (!setting && !atomic_read(protected_usage))
        return;
    const unsigned long prot = setting < usage ? setting : usage;
    // The exchange hands each old value to one caller only, so the deltas of racing updates still
    // add up to the last value stored. With setting 100, usage 80 and 50 recorded, 80 is stored
    // and the parent gains 30.
    const int old = atomic_xchg(protected_usage, (int)prot);
    const long delta = (long)prot - (long)(unsigned int)old;
    if (delta)
        atomic_add((int)delta, parent_sum);
}

void page_counter_propagate_protection(page_counter *c, unsigned long usage)
{
    if (!c->parent)
        return;
    propagate_one(&c->min_protected, &c->parent->children_min_protected, READ_ONCE(c->min), usage);
    propagate_one(&c->low_protected, &c->parent->children_low_protected, READ_ONCE(c->low), usage);
}

// Uncharges a single level; the callers do the walk to the ancestors or stop where they need to.
void page_counter_sub_local(page_counter *c, unsigned long nr_pages)
{
    const long v = atomic_sub_return((int)nr_pages, &c->usage);
    page_counter_propagate_protection(c, (unsigned long)v);
    WARN_ON_ONCE(v < 0);
}

void page_counter_add_pages(page_counter *c, unsigned long nr_pages)
{
    for (; c; c = c->parent) {
        const unsigned long v = (unsigned long)atomic_add_return((int)nr_pages, &c->usage);
        page_counter_propagate_protection(c, v);
        if (v > c->max_usage)
            c->max_usage = v;
    }
}

// Adds first and compares afterwards, so two racing charges can't both pass on the same free room.
// A usage equal to max is accepted. On failure fail names the level that refused; on success it is
// left unwritten.
bool page_counter_try_add_pages(page_counter *counter, unsigned long nr_pages, page_counter **fail)
{
    for (page_counter *c = counter; c; c = c->parent) {
        const unsigned long v = (unsigned long)atomic_add_return((int)nr_pages, &c->usage);
        if (v > READ_ONCE(c->max)) {
            atomic_sub((int)nr_pages, &c->usage);
            page_counter_propagate_protection(c, v);
            c->failcnt++;
            *fail = c;
            // The refusing level has been undone above, so the walk restarts at the bottom and
            // stops just before it.
            for (page_counter *u = counter; u != c; u = u->parent)
                page_counter_sub_local(u, nr_pages);
            return false;
        }
        page_counter_propagate_protection(c, v);
        if (v > c->max_usage)
            c->max_usage = v;
    }
    return true;
}

void page_counter_sub_pages(page_counter *c, unsigned long nr_pages)
{
    for (; c; c = c->parent)
        page_counter_sub_local(c, nr_pages);
}

// Never sets a limit below the usage it has seen. Changes of the same counter need to take turns,
// since a retry puts back the limit it found.
int page_counter_set_limit(page_counter *c, unsigned long nr_pages)
{
    for (;;) {
        const long old_usage = atomic_read(&c->usage);
        if (nr_pages < (unsigned long)old_usage)
            return -EBUSY;
        const unsigned long old = __atomic_exchange_n(&c->max, nr_pages, __ATOMIC_SEQ_CST);
        // Charges raise usage before they read max, so one that is not visible here will meet the
        // new limit. If usage went from 90 to 95 in between, the charge may have passed under the
        // old limit.
        if (atomic_read(&c->usage) <= old_usage)
            return 0;
        // A charge raced with the change: put the old limit back and retry.
        __atomic_store_n(&c->max, old, __ATOMIC_SEQ_CST);
        cond_resched();
    }
}

void page_counter_store_min(page_counter *c, unsigned long nr_pages)
{
    WRITE_ONCE(c->min, nr_pages);
    // The counter's covered usage is recomputed with the new setting, then that of the ancestors,
    // from their present usage.
    for (; c; c = c->parent)
        page_counter_propagate_protection(c, page_counter_read(c));
}

void page_counter_store_low(page_counter *c, unsigned long nr_pages)
{
    WRITE_ONCE(c->low, nr_pages);
    for (; c; c = c->parent)
        page_counter_propagate_protection(c, page_counter_read(c));
}

// Accepts the keyword or a byte size, and writes nr_pages only on success.
int page_counter_parse_limit(const char *buf, const char *max_keyword, unsigned long *nr_pages)
{
    if (!strcmp(buf, max_keyword)) {
        *nr_pages = PAGE_COUNTER_MAX;
        return 0;
    }
    char *end;
    const unsigned long long bytes = memparse(buf, &end);
    // Text without a number leaves end at buf, and trailing characters leave it before the
    // terminator; both are refused.
    if (end == buf || *end != '\0')
        return -EINVAL;
    // Rounds down to whole pages: 10000 bytes give 2. Counts from 0x80000000 up become the
    // maximum, as usage is kept in a signed 32-bit counter.
    const unsigned long long pages = bytes / 4096;
    *nr_pages = pages < 0x80000000ull ? (unsigned long)pages : PAGE_COUNTER_MAX;
    return 0;
}

// Products are formed in 64 bits: two factors above 65,535 pages (256 MB)
// would overflow a word and corrupt the protection.
// a * b / d; the product can pass 32 bits, but rarely does, and a 32-bit
// division is one instruction where the 64-bit one is a library call.
static unsigned long mul_div(unsigned long a, unsigned long b, unsigned long d)
{
    // The divisor must not be zero; both callers have just tested that theirs is greater than
    // another unsigned value.
    const u64 p = (u64)a * b;
    if (!(p >> 32) && d == (u32)d)
        return (unsigned long)((u32)p / (u32)d);
    return (unsigned long)(p / d);
}

unsigned long protection_share(unsigned long usage, unsigned long parent_usage, unsigned long setting,
                               unsigned long parent_effective, unsigned long siblings_protected, bool recursive)
{
    const unsigned long prot = usage < setting ? usage : setting;
    // The children claim more than the parent has, so each claim shrinks in proportion. A claim of
    // 60 with 100 available and 200 claimed gives 30.
    if (siblings_protected > parent_effective)
        return mul_div(prot, parent_effective, siblings_protected);
    // Unclaimed protection is shared out by unprotected usage. With usage 80, setting 20, parent
    // protection 100, siblings 40 and parent usage 160, the result is 20 + 60 * 60 / 120 = 50. The
    // comparisons also keep the subtractions from wrapping and the divisor above zero.
    if (recursive && parent_effective > siblings_protected && parent_usage > siblings_protected && usage > prot)
        return prot + mul_div(parent_effective - siblings_protected, usage - prot, parent_usage - siblings_protected);
    return prot;
}
