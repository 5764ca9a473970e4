// A reference count with a release routine run by whoever drops the last
// reference.
#pragma once
#include <morvu/refcount.h>

struct kref {
    refcount_t refcount;
};
#define KREF_INIT(n) { REFCOUNT_INIT(n) }

inline void kref_init(kref *k) { refcount_set(&k->refcount, 1); }
inline unsigned int kref_read(const kref *k) { return refcount_read(&k->refcount); }
inline void kref_get(kref *k) { refcount_inc(&k->refcount); }
// 1 when this was the last reference and release ran, else 0.
inline int kref_put(kref *k, void (*release)(kref *k))
{
    if (refcount_dec_and_test(&k->refcount)) {
        release(k);
        return 1;
    }
    return 0;
}
// Takes a reference unless the count already reached zero.
[[nodiscard]] inline bool kref_get_unless_zero(kref *k) { return refcount_inc_not_zero(&k->refcount); }
