// Flattened device-tree reader: header check, token walk, properties, paths,
// the reservation block and the one in-place edit (no-op tags). Offsets are
// relative to the structure block; each access is checked against the block
// it lies in, so a damaged blob gives an error code instead of a wild read.
#include <morvu/libfdt.h>
#include <morvu/string.h>

namespace {

constexpr u32 FDT_INT_MAX = 0x7fffffff;

struct fdt_view {
    const u8 *base;
    u32 struct_off, struct_size;
    u32 strings_off, strings_size;
    u32 version;
};

bool fdt_view_of(const void *fdt, fdt_view *v)
{
    if (!fdt || fdt_check_header(fdt))
        return false;
    v->base = static_cast<const u8 *>(fdt);
    v->version = fdt_version(fdt);
    u32 total = fdt_totalsize(fdt);
    v->struct_off = fdt_off_dt_struct(fdt);
    v->struct_size = v->version >= 17 ? fdt_size_dt_struct(fdt) : total - v->struct_off;
    v->strings_off = fdt_off_dt_strings(fdt);
    v->strings_size = v->version >= 3 ? fdt_size_dt_strings(fdt) : total - v->strings_off;
    return true;
}

inline int align_tag(u64 off) { return (int)((off + 3) & ~(u64)3); }

int check_offset_tag(const void *fdt, int offset, u32 want)
{
    if (offset < 0 || (offset & 3))
        return -FDT_ERR_BADOFFSET;
    int next;
    if (fdt_next_tag(fdt, offset, &next) != want)
        return -FDT_ERR_BADOFFSET;
    return next;
}

// Offset of the property at or after offset, skipping no-op tags.
int next_property(const void *fdt, int offset)
{
    int next = offset;
    u32 tag;
    do {
        offset = next;
        tag = fdt_next_tag(fdt, offset, &next);
        if (tag == FDT_END)
            return next < 0 ? next : -FDT_ERR_NOTFOUND;
    } while (tag == FDT_NOP);
    return tag == FDT_PROP ? offset : -FDT_ERR_NOTFOUND;
}

// Value offset within the structure block for a property tag at offset.
u64 prop_value_offset(const fdt_view &v, u64 offset, u32 len)
{
    u64 val = offset + 12;
    // Blobs before version 16 align values of 8 bytes or more to 8.
    if (v.version < 16 && len >= 8 && (val & 7))
        val += 4;
    return val;
}

bool nodename_eq(const void *fdt, int offset, const char *s, int len)
{
    int olen;
    const char *p = fdt_get_name(fdt, offset, &olen);
    if (!p || olen < len)
        return false;
    if (memcmp(p, s, len) != 0)
        return false;
    if (p[len] == '\0')
        return true;
    // A component without a unit address matches the node with one.
    return !memchr(s, '@', len) && p[len] == '@';
}

} // namespace

size_t fdt_header_size(const void *fdt)
{
    u32 version = fdt_version(fdt);
    if (version <= 1)
        return 28;
    if (version <= 2)
        return 32;
    if (version <= 16)
        return 36;
    return 40;
}

int fdt_check_header(const void *fdt)
{
    if (fdt_magic(fdt) != FDT_MAGIC)
        return -FDT_ERR_BADMAGIC;
    u32 version = fdt_version(fdt), last = fdt_last_comp_version(fdt);
    if (version < FDT_FIRST_SUPPORTED_VERSION || last > FDT_LAST_SUPPORTED_VERSION ||
        version < last)
        return -FDT_ERR_BADVERSION;
    u64 hdr = fdt_header_size(fdt);
    u64 total = fdt_totalsize(fdt);
    if (total < hdr || total > FDT_INT_MAX)
        return -FDT_ERR_TRUNCATED;
    u64 rsv = fdt_off_mem_rsvmap(fdt);
    if (rsv < hdr || rsv > total)
        return -FDT_ERR_TRUNCATED;
    u64 soff = fdt_off_dt_struct(fdt);
    if (soff < hdr || soff > total)
        return -FDT_ERR_TRUNCATED;
    if (version >= 17 && soff + fdt_size_dt_struct(fdt) > total)
        return -FDT_ERR_TRUNCATED;
    u64 stroff = fdt_off_dt_strings(fdt);
    if (stroff < hdr || stroff > total)
        return -FDT_ERR_TRUNCATED;
    if (version >= 3 && stroff + fdt_size_dt_strings(fdt) > total)
        return -FDT_ERR_TRUNCATED;
    return 0;
}

u32 fdt_next_tag(const void *fdt, int startoffset, int *nextoffset)
{
    fdt_view v;
    if (!fdt_view_of(fdt, &v)) {
        *nextoffset = -FDT_ERR_BADSTRUCTURE;
        return FDT_END;
    }
    u64 offset = (u64)startoffset;
    if (startoffset < 0 || offset + FDT_TAGSIZE > v.struct_size) {
        *nextoffset = -FDT_ERR_TRUNCATED;
        return FDT_END;
    }
    const u8 *s = v.base + v.struct_off;
    u32 tag = fdt32_ld(s + offset);
    offset += FDT_TAGSIZE;
    switch (tag) {
    case FDT_BEGIN_NODE: {
        const void *nul = memchr(s + offset, 0, v.struct_size - offset);
        if (!nul) {
            *nextoffset = -FDT_ERR_TRUNCATED;
            return FDT_END;
        }
        offset = (u64)(static_cast<const u8 *>(nul) - s) + 1;
        break;
    }
    case FDT_PROP: {
        if (offset + 8 > v.struct_size) {
            *nextoffset = -FDT_ERR_TRUNCATED;
            return FDT_END;
        }
        u32 len = fdt32_ld(s + offset);
        u64 end = prop_value_offset(v, offset - FDT_TAGSIZE, len) + len;
        if (len > FDT_INT_MAX || end > v.struct_size) {
            *nextoffset = -FDT_ERR_TRUNCATED;
            return FDT_END;
        }
        offset = end;
        break;
    }
    case FDT_END:
    case FDT_END_NODE:
    case FDT_NOP:
        break;
    default:
        *nextoffset = -FDT_ERR_BADSTRUCTURE;
        return FDT_END;
    }
    *nextoffset = align_tag(offset);
    return tag;
}

int fdt_next_node(const void *fdt, int offset, int *depth)
{
    int nextoffset = 0;
    if (offset >= 0) {
        nextoffset = check_offset_tag(fdt, offset, FDT_BEGIN_NODE);
        if (nextoffset < 0)
            return nextoffset;
    }
    u32 tag;
    do {
        offset = nextoffset;
        tag = fdt_next_tag(fdt, offset, &nextoffset);
        switch (tag) {
        case FDT_PROP:
        case FDT_NOP:
            break;
        case FDT_BEGIN_NODE:
            if (depth)
                (*depth)++;
            break;
        case FDT_END_NODE:
            if (depth && --(*depth) < 0)
                return nextoffset;
            break;
        case FDT_END:
            if (nextoffset >= 0 || (nextoffset == -FDT_ERR_TRUNCATED && !depth))
                return -FDT_ERR_NOTFOUND;
            return nextoffset;
        }
    } while (tag != FDT_BEGIN_NODE);
    return offset;
}

const char *fdt_get_name(const void *fdt, int nodeoffset, int *lenp)
{
    int err = check_offset_tag(fdt, nodeoffset, FDT_BEGIN_NODE);
    if (err < 0) {
        if (lenp)
            *lenp = err;
        return nullptr;
    }
    // The tag walk has already found the terminator inside the block.
    const char *name = reinterpret_cast<const char *>(fdt) + fdt_off_dt_struct(fdt) +
                       nodeoffset + FDT_TAGSIZE;
    if (lenp)
        *lenp = (int)strlen(name);
    return name;
}

int fdt_first_property_offset(const void *fdt, int nodeoffset)
{
    int offset = check_offset_tag(fdt, nodeoffset, FDT_BEGIN_NODE);
    if (offset < 0)
        return offset;
    return next_property(fdt, offset);
}

int fdt_next_property_offset(const void *fdt, int offset)
{
    offset = check_offset_tag(fdt, offset, FDT_PROP);
    if (offset < 0)
        return offset;
    return next_property(fdt, offset);
}

const char *fdt_string(const void *fdt, int stroffset)
{
    fdt_view v;
    if (!fdt_view_of(fdt, &v) || stroffset < 0 || (u32)stroffset >= v.strings_size)
        return nullptr;
    const u8 *s = v.base + v.strings_off + stroffset;
    if (!memchr(s, 0, v.strings_size - stroffset))
        return nullptr;
    return reinterpret_cast<const char *>(s);
}

const void *fdt_getprop_by_offset(const void *fdt, int offset, const char **namep, int *lenp)
{
    int err = check_offset_tag(fdt, offset, FDT_PROP);
    if (err < 0) {
        if (namep)
            *namep = nullptr;
        if (lenp)
            *lenp = err;
        return nullptr;
    }
    fdt_view v;
    fdt_view_of(fdt, &v);
    const u8 *s = v.base + v.struct_off;
    u32 len = fdt32_ld(s + offset + 4);
    if (namep)
        *namep = fdt_string(fdt, (int)fdt32_ld(s + offset + 8));
    if (lenp)
        *lenp = (int)len;
    return s + prop_value_offset(v, (u64)offset, len);
}

const void *fdt_getprop_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                int *lenp)
{
    int offset = fdt_first_property_offset(fdt, nodeoffset);
    for (; offset >= 0; offset = fdt_next_property_offset(fdt, offset)) {
        const char *pname;
        int len;
        const void *val = fdt_getprop_by_offset(fdt, offset, &pname, &len);
        if (!val || !pname)
            continue;
        if ((int)strlen(pname) == namelen && memcmp(pname, name, namelen) == 0) {
            if (lenp)
                *lenp = len;
            return val;
        }
    }
    if (lenp)
        *lenp = offset;
    return nullptr;
}

const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp)
{
    return fdt_getprop_namelen(fdt, nodeoffset, name, (int)strlen(name), lenp);
}

int fdt_subnode_offset_namelen(const void *fdt, int parentoffset, const char *name, int namelen)
{
    int depth = 0;
    int offset = fdt_next_node(fdt, parentoffset, &depth);
    for (; offset >= 0 && depth >= 0; offset = fdt_next_node(fdt, offset, &depth))
        if (depth == 1 && nodename_eq(fdt, offset, name, namelen))
            return offset;
    if (depth < 0)
        return -FDT_ERR_NOTFOUND;
    return offset;
}

int fdt_path_offset_namelen(const void *fdt, const char *path, int namelen)
{
    if (fdt_check_header(fdt))
        return -FDT_ERR_BADSTRUCTURE;
    if (namelen <= 0)
        return -FDT_ERR_BADPATH;
    const char *end = path + namelen;
    const char *p = path;
    int offset = 0;

    if (*path != '/') {
        const char *q = static_cast<const char *>(memchr(path, '/', namelen));
        if (!q)
            q = end;
        int aliases = fdt_subnode_offset_namelen(fdt, 0, "aliases", 7);
        if (aliases < 0)
            return -FDT_ERR_BADPATH;
        int len;
        const char *alias = static_cast<const char *>(
            fdt_getprop_namelen(fdt, aliases, p, (int)(q - p), &len));
        // Only absolute, terminated values: an alias naming an alias
        // could otherwise recurse without end.
        if (!alias || len < 2 || alias[0] != '/' || alias[len - 1] != '\0')
            return -FDT_ERR_BADPATH;
        offset = fdt_path_offset(fdt, alias);
        if (offset < 0)
            return offset;
        p = q;
    }

    while (p < end) {
        while (*p == '/') {
            p++;
            if (p == end)
                return offset;
        }
        const char *q = static_cast<const char *>(memchr(p, '/', end - p));
        if (!q)
            q = end;
        offset = fdt_subnode_offset_namelen(fdt, offset, p, (int)(q - p));
        if (offset < 0)
            return offset;
        p = q;
    }
    return offset;
}

int fdt_path_offset(const void *fdt, const char *path)
{
    return fdt_path_offset_namelen(fdt, path, (int)strlen(path));
}

namespace {

// Walks from the root to nodeoffset, remembering the ancestors.
int walk_to(const void *fdt, int nodeoffset, int *depth_out, int *parent_out)
{
    constexpr int MAX_DEPTH = 64;
    int stack[MAX_DEPTH];
    int depth = -1;
    int offset = fdt_next_node(fdt, -1, &depth);
    for (; offset >= 0 && depth >= 0; offset = fdt_next_node(fdt, offset, &depth)) {
        if (depth < MAX_DEPTH)
            stack[depth] = offset;
        if (offset == nodeoffset) {
            *depth_out = depth;
            if (depth == 0)
                *parent_out = -FDT_ERR_NOTFOUND;
            else if (depth > MAX_DEPTH)
                *parent_out = -FDT_ERR_BADSTRUCTURE;
            else
                *parent_out = stack[depth - 1];
            return 0;
        }
        if (offset > nodeoffset)
            break;
    }
    if (offset < 0 && offset != -FDT_ERR_NOTFOUND)
        return offset;
    return -FDT_ERR_BADOFFSET;
}

} // namespace

int fdt_parent_offset(const void *fdt, int nodeoffset)
{
    int depth, parent;
    int err = walk_to(fdt, nodeoffset, &depth, &parent);
    return err < 0 ? err : parent;
}

int fdt_node_depth(const void *fdt, int nodeoffset)
{
    int depth, parent;
    int err = walk_to(fdt, nodeoffset, &depth, &parent);
    return err < 0 ? err : depth;
}

int fdt_stringlist_contains(const char *strlist, int listlen, const char *str)
{
    int len = (int)strlen(str);
    while (listlen > len) {
        if (memcmp(str, strlist, len + 1) == 0)
            return 1;
        const char *p = static_cast<const char *>(memchr(strlist, '\0', listlen));
        if (!p)
            return 0;
        listlen -= (int)(p - strlist) + 1;
        strlist = p + 1;
    }
    return 0;
}

int fdt_node_check_compatible(const void *fdt, int nodeoffset, const char *compatible)
{
    int len;
    const char *prop = static_cast<const char *>(fdt_getprop(fdt, nodeoffset, "compatible", &len));
    if (!prop)
        return len;
    return !fdt_stringlist_contains(prop, len, compatible);
}

int fdt_get_mem_rsv(const void *fdt, int n, u64 *address, u64 *size)
{
    if (fdt_check_header(fdt))
        return -FDT_ERR_BADSTRUCTURE;
    u64 off = (u64)fdt_off_mem_rsvmap(fdt) + (u64)n * 16;
    if (n < 0 || off + 16 > fdt_totalsize(fdt))
        return -FDT_ERR_BADOFFSET;
    const u8 *e = static_cast<const u8 *>(fdt) + off;
    *address = fdt64_ld(e);
    *size = fdt64_ld(e + 8);
    return 0;
}

int fdt_num_mem_rsv(const void *fdt)
{
    u64 addr, size;
    for (int i = 0;; i++) {
        int err = fdt_get_mem_rsv(fdt, i, &addr, &size);
        if (err)
            return err;
        if (!size)
            return i;
    }
}

int fdt_nop_property(void *fdt, int nodeoffset, const char *name)
{
    int namelen = (int)strlen(name);
    int offset = fdt_first_property_offset(fdt, nodeoffset);
    for (; offset >= 0; offset = fdt_next_property_offset(fdt, offset)) {
        const char *pname;
        if (!fdt_getprop_by_offset(fdt, offset, &pname, nullptr) || !pname)
            continue;
        if ((int)strlen(pname) != namelen || memcmp(pname, name, namelen))
            continue;
        int next;
        fdt_next_tag(fdt, offset, &next);
        fdt_view v;
        fdt_view_of(fdt, &v);
        if (next < 0 || (u32)next > v.struct_size)
            return -FDT_ERR_TRUNCATED;
        u8 *s = static_cast<u8 *>(fdt) + v.struct_off;
        for (int o = offset; o < next; o += FDT_TAGSIZE)
            fdt32_st(s + o, FDT_NOP);
        return 0;
    }
    return offset;
}
