// The real vmalloc on the host, under names that leave the memory-backed
// stand-in (seam_vmalloc.cpp) to the other areas' tests. Included by the
// vmalloc sources (see portable/vmalloc.cmake) and by their tests.
#pragma once
#define vmalloc hvm_vmalloc
#define vzalloc hvm_vzalloc
#define __vmalloc hvm___vmalloc
#define vmalloc_node_sized hvm_vmalloc_node_sized
#define vfree hvm_vfree
#define is_vmalloc_addr hvm_is_vmalloc_addr
#define kvfree hvm_kvfree
