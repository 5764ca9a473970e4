// vmalloc interfaces used until the vmalloc space exists.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>

void *__vmalloc(unsigned long size, gfp_t gfp);
void *vmalloc_node_sized(unsigned long size, unsigned long align, gfp_t gfp, int node, const void *caller);
void *vzalloc(unsigned long size);
void vfree(const void *addr);
bool is_vmalloc_addr(const void *addr);
