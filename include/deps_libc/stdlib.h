/* Heap entry points for the third-party sources. The kernel gives their
   contexts preallocated work areas, so these only warn and fail
   (lib/deps_libc.cpp). */
#ifndef MORVU_DEPS_STDLIB_H
#define MORVU_DEPS_STDLIB_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void free(void *ptr);
#ifdef __cplusplus
}
#endif
#endif
