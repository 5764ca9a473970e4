// Allocation flags: one 32-bit word passed to every allocator.
#pragma once
#include <morvu/types.h>

// Gives each allocation option its own bit and defines the usual combinations as literal numbers.
// Changing a bit means recomputing the combinations that contain it; the assertions below check
// just GFP_KERNEL and GFP_ATOMIC.
#define GFP_DMA 0x1u
#define __GFP_DMA GFP_DMA
#define __GFP_HIGHMEM 0x2u
#define GFP_DMA32 0x4u
#define __GFP_DMA32 GFP_DMA32
#define __GFP_MOVABLE 0x8u
#define __GFP_RECLAIMABLE 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x100u
#define __GFP_ATOMIC 0x200u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_WRITE 0x1000u
#define __GFP_NOWARN 0x2000u
#define __GFP_RETRY_MAYFAIL 0x4000u
#define __GFP_NOFAIL 0x8000u
#define __GFP_NORETRY 0x10000u
#define __GFP_MEMALLOC 0x20000u
#define __GFP_COMP 0x40000u
#define __GFP_NOMEMALLOC 0x80000u
#define __GFP_HARDWALL 0x100000u
#define __GFP_THISNODE 0x200000u
#define __GFP_ACCOUNT 0x400000u
#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)

#define GFP_NOWAIT 0x800u
#define GFP_ATOMIC 0xa20u
#define GFP_NOIO 0xc00u
#define GFP_NOFS 0xc40u
#define GFP_KERNEL 0xcc0u
#define GFP_USER 0x100cc0u
#define GFP_KERNEL_ACCOUNT 0x400cc0u
#define GFP_HIGHUSER 0x100cc2u
#define GFP_HIGHUSER_MOVABLE 0x100ccau
#define GFP_TRANSHUGE_LIGHT 0x1c20cau
// Differs from the light form by 0x400, so it adds direct reclaim but still does not wake kswapd.
#define GFP_TRANSHUGE 0x1c24cau

static_assert(GFP_KERNEL == (__GFP_RECLAIM | __GFP_IO | __GFP_FS));
static_assert(GFP_ATOMIC == (__GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM));

// Tells whether the allocator may sleep: true for GFP_NOIO (0xc00), false for GFP_ATOMIC (0xa20),
// which lacks 0x400.
inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }
