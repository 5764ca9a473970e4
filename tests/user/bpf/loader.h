// Loading programs built for the BPF target from user space: the bpf(2)
// attribute record built byte by byte in big-endian order, map creation and
// element commands, and a load that puts each map's descriptor into the
// instructions that name the map's symbol.
#pragma once
#include "../lib/user.h"

namespace bpfu {

constexpr long NR_BPF = 361;

alignas(8) inline unsigned char attr[120];

inline void put32(unsigned off, unsigned v)
{
    attr[off] = (unsigned char)(v >> 24);
    attr[off + 1] = (unsigned char)(v >> 16);
    attr[off + 2] = (unsigned char)(v >> 8);
    attr[off + 3] = (unsigned char)v;
}
inline void put64(unsigned off, unsigned long long v)
{
    put32(off, (unsigned)(v >> 32));
    put32(off + 4, (unsigned)v);
}
inline unsigned get32(unsigned off)
{
    return (unsigned)attr[off] << 24 | (unsigned)attr[off + 1] << 16 | (unsigned)attr[off + 2] << 8 | attr[off + 3];
}
inline void clear() { memset(attr, 0, sizeof(attr)); }
inline long bpf(long cmd) { return sys(NR_BPF, cmd, attr, sizeof(attr)); }

inline long map_create(unsigned type, unsigned key, unsigned value, unsigned max)
{
    clear();
    put32(0, type);
    put32(4, key);
    put32(8, value);
    put32(12, max);
    return bpf(0);
}

// Lookup 1, update 2, delete 3, pop 21.
inline long elem(long cmd, long fd, const void *key, void *value, unsigned flags = 0)
{
    clear();
    put32(0, (unsigned)fd);
    put64(8, (unsigned long)key);
    put64(16, (unsigned long)value);
    put32(24, flags);
    return bpf(cmd);
}

struct named_map {
    const char *symbol;
    long fd;
};

// A load of a map symbol becomes a load of that map's descriptor (source
// register 1, the descriptor as immediate); a symbol no map answers to
// fails the load before the kernel sees it.
alignas(8) inline unsigned char code[4096];
inline long load(unsigned prog_type, unsigned expected_attach, const unsigned char *obj, unsigned size,
                 const bpf_obj_reloc *relocs, const named_map *maps, unsigned nmaps)
{
    if (size > sizeof code)
        return -1;
    memcpy(code, obj, size);
    for (const bpf_obj_reloc *r = relocs; r->symbol; r++) {
        long fd = -1;
        for (unsigned m = 0; m < nmaps; m++)
            if (!strcmp(maps[m].symbol, r->symbol))
                fd = maps[m].fd;
        if (fd < 0)
            return -1;
        unsigned char *in = code + 8 * r->insn;
        in[1] = (unsigned char)((in[1] & 0xf0) | 1);
        in[4] = (unsigned char)(fd >> 24);
        in[5] = (unsigned char)(fd >> 16);
        in[6] = (unsigned char)(fd >> 8);
        in[7] = (unsigned char)fd;
    }
    static const char license[] = "GPL";
    clear();
    put32(0, prog_type);
    put32(4, size / 8);
    put64(8, (unsigned long)code);
    put64(16, (unsigned long)license);
    put32(68, expected_attach);
    return bpf(5);
}

// Link create 28: the program on a target (a cgroup descriptor or an
// interface index) for one attach type.
inline long link_create(long prog, long target, unsigned attach_type, unsigned flags = 0)
{
    clear();
    put32(0, (unsigned)prog);
    put32(4, (unsigned)target);
    put32(8, attach_type);
    put32(12, flags);
    return bpf(28);
}
// Link update 29, without or with the program expected in place.
inline long link_update(long link, long prog, long old_prog = -1)
{
    clear();
    put32(0, (unsigned)link);
    put32(4, (unsigned)prog);
    if (old_prog >= 0) {
        put32(8, 4);
        put32(12, (unsigned)old_prog);
    }
    return bpf(29);
}
inline long link_detach(long link)
{
    clear();
    put32(0, (unsigned)link);
    return bpf(34);
}

} // namespace bpfu

#define BPF_LOAD(type, attach, name, maps)                                                                         \
    bpfu::load((type), (attach), bpf_obj_##name, sizeof(bpf_obj_##name), bpf_obj_##name##_relocs, (maps),         \
               sizeof(maps) / sizeof((maps)[0]))
