// 64-bit counters on a processor without 64-bit atomic instructions. Each
// operation masks interrupts around the two-word access, which is atomic on
// this single processor; there is no lock table.
#pragma once
#include <morvu/types.h>

struct atomic64_t {
    s64 counter;
};
static_assert(sizeof(atomic64_t) == 8 && alignof(atomic64_t) == 8, "atomic64_t is two aligned words");

#define ATOMIC64_INIT(i) { (i) }

s64 atomic64_read(const atomic64_t *v);
void atomic64_set(atomic64_t *v, s64 i);
void atomic64_add(s64 a, atomic64_t *v);
void atomic64_sub(s64 a, atomic64_t *v);
s64 atomic64_add_return(s64 a, atomic64_t *v);
s64 atomic64_sub_return(s64 a, atomic64_t *v);
s64 atomic64_fetch_add(s64 a, atomic64_t *v);
s64 atomic64_fetch_sub(s64 a, atomic64_t *v);
void atomic64_and(s64 a, atomic64_t *v);
void atomic64_or(s64 a, atomic64_t *v);
void atomic64_xor(s64 a, atomic64_t *v);
s64 atomic64_and_return(s64 a, atomic64_t *v);
s64 atomic64_or_return(s64 a, atomic64_t *v);
s64 atomic64_xor_return(s64 a, atomic64_t *v);
s64 atomic64_fetch_and(s64 a, atomic64_t *v);
s64 atomic64_fetch_or(s64 a, atomic64_t *v);
s64 atomic64_fetch_xor(s64 a, atomic64_t *v);
// The decremented value, stored only when it is not negative.
s64 atomic64_dec_if_positive(atomic64_t *v);
s64 atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n);
s64 atomic64_xchg(atomic64_t *v, s64 n);
s64 atomic64_fetch_add_unless(atomic64_t *v, s64 a, s64 u);

inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
inline void atomic64_dec(atomic64_t *v) { atomic64_sub(1, v); }
inline s64 atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
inline s64 atomic64_dec_return(atomic64_t *v) { return atomic64_sub_return(1, v); }
