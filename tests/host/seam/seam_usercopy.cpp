// Host stand-in for the hardened user-copy check: host buffers live on the
// C library's heap and stack, which the kernel's object rules do not
// describe, so every range passes.
#include <morvu/usercopy.h>
#include <morvu/slab.h>

void __check_object_size(const void *, unsigned long, bool) {}
void slab_object_usercopy_check(const kmem_cache *, const void *, const void *, unsigned long, bool) {}
