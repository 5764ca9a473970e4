/* The memory routines the kernel provides with C linkage (the architecture's
   tuned copies; include/morvu/string.h declares the same names). */
#ifndef MORVU_DEPS_STRING_H
#define MORVU_DEPS_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
#ifdef __cplusplus
}
#endif
#endif
