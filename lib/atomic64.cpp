// 64-bit atomics by interrupt masking. The two words are read and written
// as plain 32-bit accesses; the carry between them comes from the compiler's
// add-with-carry.
#include <morvu/atomic64.h>
#include <morvu/irqflags.h>
#include <morvu/compiler.h>

namespace {
// Reads and writes go through volatile so each operation is exactly two loads
// and two stores inside the masked section.
inline s64 load(const atomic64_t *v) { return *static_cast<const volatile s64 *>(&v->counter); }
inline void store(atomic64_t *v, s64 i) { *static_cast<volatile s64 *>(&v->counter) = i; }
// Unsigned arithmetic: the counter wraps like a machine word.
inline s64 wrap_add(s64 a, s64 b) { return (s64)((u64)a + (u64)b); }

template <typename Op> s64 update(atomic64_t *v, Op op, bool want_old)
{
    irq_save_guard guard;
    s64 old = load(v);
    s64 val = op(old);
    store(v, val);
    return want_old ? old : val;
}
} // namespace

s64 atomic64_read(const atomic64_t *v)
{
    irq_save_guard guard;
    return load(v);
}

void atomic64_set(atomic64_t *v, s64 i)
{
    irq_save_guard guard;
    store(v, i);
}

s64 atomic64_add_return(s64 a, atomic64_t *v) { return update(v, [a](s64 o) { return wrap_add(o, a); }, false); }
s64 atomic64_sub_return(s64 a, atomic64_t *v) { return update(v, [a](s64 o) { return wrap_add(o, -(u64)a); }, false); }
s64 atomic64_fetch_add(s64 a, atomic64_t *v) { return update(v, [a](s64 o) { return wrap_add(o, a); }, true); }
s64 atomic64_fetch_sub(s64 a, atomic64_t *v) { return update(v, [a](s64 o) { return wrap_add(o, -(u64)a); }, true); }
void atomic64_add(s64 a, atomic64_t *v) { atomic64_add_return(a, v); }
void atomic64_sub(s64 a, atomic64_t *v) { atomic64_sub_return(a, v); }

s64 atomic64_and_return(s64 a, atomic64_t *v) { return update(v, [a](s64 o) { return o & a; }, false); }
s64 atomic64_or_return(s64 a, atomic64_t *v) { return update(v, [a](s64 o) { return o | a; }, false); }
s64 atomic64_xor_return(s64 a, atomic64_t *v) { return update(v, [a](s64 o) { return o ^ a; }, false); }
s64 atomic64_fetch_and(s64 a, atomic64_t *v) { return update(v, [a](s64 o) { return o & a; }, true); }
s64 atomic64_fetch_or(s64 a, atomic64_t *v) { return update(v, [a](s64 o) { return o | a; }, true); }
s64 atomic64_fetch_xor(s64 a, atomic64_t *v) { return update(v, [a](s64 o) { return o ^ a; }, true); }
void atomic64_and(s64 a, atomic64_t *v) { atomic64_and_return(a, v); }
void atomic64_or(s64 a, atomic64_t *v) { atomic64_or_return(a, v); }
void atomic64_xor(s64 a, atomic64_t *v) { atomic64_xor_return(a, v); }

s64 atomic64_dec_if_positive(atomic64_t *v)
{
    irq_save_guard guard;
    s64 n = wrap_add(load(v), -1);
    if (n >= 0)
        store(v, n);
    return n;
}

s64 atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n)
{
    irq_save_guard guard;
    s64 old = load(v);
    if (old == o)
        store(v, n);
    return old;
}

s64 atomic64_xchg(atomic64_t *v, s64 n) { return update(v, [n](s64) { return n; }, true); }

s64 atomic64_fetch_add_unless(atomic64_t *v, s64 a, s64 u)
{
    irq_save_guard guard;
    s64 old = load(v);
    if (old != u)
        store(v, wrap_add(old, a));
    return old;
}
