// Integer helpers: greatest common divisor, least common multiple, powers
// and square roots. Pure functions, callable from any context.
#pragma once
#include <morvu/types.h>

unsigned long gcd(unsigned long a, unsigned long b);
// 0 when either is 0; may wrap.
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
// Wraps modulo 2^64.
u64 int_pow(u64 base, unsigned int exp);
unsigned long int_sqrt(unsigned long x);
u32 int_sqrt64(u64 x);
