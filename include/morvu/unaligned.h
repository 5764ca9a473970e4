// Loads and stores at any alignment; the compiler picks the instructions.
#pragma once

template <typename T>
inline T get_unaligned(const void *p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T>
inline void put_unaligned(T v, void *p)
{
    __builtin_memcpy(p, &v, sizeof(T));
}
