// Concatenation of two null-terminated pointer arrays into a new one,
// which the caller frees with kfree; null when allocation fails.
#pragma once

void **__memcat_p(void **a, void **b);

template <typename T>
inline T **memcat_p(T **a, T **b)
{
    return reinterpret_cast<T **>(__memcat_p(reinterpret_cast<void **>(a), reinterpret_cast<void **>(b)));
}
