/* The C library's <sys/mman.h> already has the huge-page size flags. */
#ifndef MORVU_UAPI_MMAN_H
#define MORVU_UAPI_MMAN_H
#include <sys/mman.h>
#endif
