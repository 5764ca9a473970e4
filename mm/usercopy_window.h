// The user-copy window of a slab object: the bytes of an object of cache s
// that may be copied to or from user memory. A range inside it needs no
// page walk; the copy paths test it in line before the general check.
#pragma once
#include "slab_internal.h"

// Whether n bytes at ptr, inside obj, an object of s, lie in its window.
inline bool slab_object_window_holds(const kmem_cache *s, const void *obj, const void *ptr, unsigned long n)
{
    // The window's offset and size add up to at most the object size, so a
    // range starting below the window wraps to an offset past its end; past
    // the end, the room left wraps above the window's size.
    const unsigned long at = reinterpret_cast<unsigned long>(ptr) - reinterpret_cast<unsigned long>(obj) -
                             s->user_offset;
    const unsigned long room = s->user_size - at;
    return room <= s->user_size && n <= room;
}
