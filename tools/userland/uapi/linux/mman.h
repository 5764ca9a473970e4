/* The C library's <sys/mman.h> already has the huge-page size flags. */
#ifndef _LINUX_MMAN_H
#define _LINUX_MMAN_H
#include <sys/mman.h>
#endif
