// Small helpers every file wants: container_of, array sizes, rounding.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

#ifndef offsetof
#define offsetof(t, m) __builtin_offsetof(t, m)
#endif
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// Recovers the enclosing record from a pointer to one of its members.
template <typename T, typename M>
inline T *container_of_impl(M *ptr, size_t off)
{
    return reinterpret_cast<T *>(reinterpret_cast<char *>(ptr) - off);
}
template <typename T, typename M>
inline const T *container_of_impl(const M *ptr, size_t off)
{
    return reinterpret_cast<const T *>(reinterpret_cast<const char *>(ptr) - off);
}
#define container_of(ptr, type, member) container_of_impl<type>((ptr), offsetof(type, member))

template <typename T>
constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T>
constexpr T max(T a, T b) { return a > b ? a : b; }
template <typename T>
constexpr T clamp(T v, T lo, T hi) { return v < lo ? lo : (v > hi ? hi : v); }
#define min_t(t, a, b) min<t>((t)(a), (t)(b))
#define max_t(t, a, b) max<t>((t)(a), (t)(b))
#define clamp_t(t, v, lo, hi) clamp<t>((t)(v), (t)(lo), (t)(hi))

#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define ALIGN(x, a) (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define round_up(x, y) ((((x) - 1) | ((__typeof__(x))((y) - 1))) + 1)
#define round_down(x, y) ((x) & ~((__typeof__(x))((y) - 1)))
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#define BIT(n) (1UL << (n))

template <typename T>
constexpr bool is_power_of_2(T n) { return n != 0 && (n & (n - 1)) == 0; }
