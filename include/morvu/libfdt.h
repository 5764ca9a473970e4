// Reader and in-place editor for flattened device-tree blobs. The calls keep
// the names and return conventions of the usual flat-tree library so that
// the module can be swapped for it. Every access is checked against the
// header's total size and block bounds; a damaged blob yields an error code,
// never a read outside it.
#pragma once
#include <morvu/types.h>

#define FDT_MAGIC 0xd00dfeedu
#define FDT_BEGIN_NODE 0x1
#define FDT_END_NODE 0x2
#define FDT_PROP 0x3
#define FDT_NOP 0x4
#define FDT_END 0x9
#define FDT_TAGSIZE 4

#define FDT_FIRST_SUPPORTED_VERSION 0x02
#define FDT_LAST_SUPPORTED_VERSION 0x11

// Error codes, returned negated.
#define FDT_ERR_NOTFOUND 1
#define FDT_ERR_EXISTS 2
#define FDT_ERR_NOSPACE 3
#define FDT_ERR_BADOFFSET 4
#define FDT_ERR_BADPATH 5
#define FDT_ERR_BADPHANDLE 6
#define FDT_ERR_BADSTATE 7
#define FDT_ERR_TRUNCATED 8
#define FDT_ERR_BADMAGIC 9
#define FDT_ERR_BADVERSION 10
#define FDT_ERR_BADSTRUCTURE 11
#define FDT_ERR_BADLAYOUT 12
#define FDT_ERR_INTERNAL 13
#define FDT_ERR_BADNCELLS 14
#define FDT_ERR_BADVALUE 15

// Blob values are big-endian and may sit at any alignment.
inline u32 fdt32_ld(const void *p)
{
    const u8 *b = static_cast<const u8 *>(p);
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

inline u64 fdt64_ld(const void *p)
{
    const u8 *b = static_cast<const u8 *>(p);
    return (u64)fdt32_ld(b) << 32 | fdt32_ld(b + 4);
}

inline void fdt32_st(void *p, u32 v)
{
    u8 *b = static_cast<u8 *>(p);
    b[0] = (u8)(v >> 24);
    b[1] = (u8)(v >> 16);
    b[2] = (u8)(v >> 8);
    b[3] = (u8)v;
}

// The same for a cell already in memory (a value pointer into the blob).
inline u32 fdt32_to_cpu(const __be32 &v) { return fdt32_ld(&v); }

inline u32 fdt_header_field(const void *fdt, unsigned off)
{
    return fdt32_ld(static_cast<const u8 *>(fdt) + off);
}
inline u32 fdt_magic(const void *fdt) { return fdt_header_field(fdt, 0); }
inline u32 fdt_totalsize(const void *fdt) { return fdt_header_field(fdt, 4); }
inline u32 fdt_off_dt_struct(const void *fdt) { return fdt_header_field(fdt, 8); }
inline u32 fdt_off_dt_strings(const void *fdt) { return fdt_header_field(fdt, 12); }
inline u32 fdt_off_mem_rsvmap(const void *fdt) { return fdt_header_field(fdt, 16); }
inline u32 fdt_version(const void *fdt) { return fdt_header_field(fdt, 20); }
inline u32 fdt_last_comp_version(const void *fdt) { return fdt_header_field(fdt, 24); }
inline u32 fdt_boot_cpuid_phys(const void *fdt) { return fdt_header_field(fdt, 28); }
inline u32 fdt_size_dt_strings(const void *fdt) { return fdt_header_field(fdt, 32); }
inline u32 fdt_size_dt_struct(const void *fdt) { return fdt_header_field(fdt, 36); }

// 0 when the header is sound; the caller guarantees fdt_totalsize() bytes.
int fdt_check_header(const void *fdt);
size_t fdt_header_size(const void *fdt);

// Structure walk. Offsets are relative to the structure block.
u32 fdt_next_tag(const void *fdt, int offset, int *nextoffset);
int fdt_next_node(const void *fdt, int offset, int *depth);
const char *fdt_get_name(const void *fdt, int nodeoffset, int *lenp);
int fdt_first_property_offset(const void *fdt, int nodeoffset);
int fdt_next_property_offset(const void *fdt, int offset);
const void *fdt_getprop_by_offset(const void *fdt, int offset, const char **namep, int *lenp);
const void *fdt_getprop_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                int *lenp);
const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);
const char *fdt_string(const void *fdt, int stroffset);

int fdt_subnode_offset_namelen(const void *fdt, int parentoffset, const char *name, int namelen);
int fdt_path_offset_namelen(const void *fdt, const char *path, int namelen);
int fdt_path_offset(const void *fdt, const char *path);
int fdt_parent_offset(const void *fdt, int nodeoffset);
int fdt_node_depth(const void *fdt, int nodeoffset);

// 0 when the node's "compatible" list holds the string, 1 when not,
// negative on error.
int fdt_node_check_compatible(const void *fdt, int nodeoffset, const char *compatible);
int fdt_stringlist_contains(const char *strlist, int listlen, const char *str);

int fdt_num_mem_rsv(const void *fdt);
int fdt_get_mem_rsv(const void *fdt, int n, u64 *address, u64 *size);

// In place: overwrite a property with no-op tags; the blob keeps its size.
int fdt_nop_property(void *fdt, int nodeoffset, const char *name);
