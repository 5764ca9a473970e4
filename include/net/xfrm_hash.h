// Bucket memory and address hashes shared by the policy and state tables.
#pragma once
#include <morvu/types.h>
#include <morvu/jenkins_hash.h>
#include <morvu/byteorder.h>

// Zeroed; may sleep. None when memory is short.
void *xfrm_hash_table_alloc(unsigned int size);
void xfrm_hash_table_free(void *mem, unsigned int size);

inline u32 xfrm_ipv6_addr_hash(const u32 *a) { return jenkins_hash_words(a, 4, 0); }
