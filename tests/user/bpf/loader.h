// Loading programs built for the BPF target from user space: the bpf(2)
// attribute record built byte by byte in big-endian order, map creation and
// element commands, and a load that puts each map's descriptor into the
// instructions that name the map's symbol. For an object loaded as it is:
// its type information, its maps made from the converter's table, and the
// linked program loaded with its function and line records.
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
inline long elem(long cmd, long fd, const void *key, void *value, unsigned long long flags = 0)
{
    clear();
    put32(0, (unsigned)fd);
    put64(8, (unsigned long)key);
    put64(16, (unsigned long)value);
    put64(24, flags);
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

// The type information (command 18), with a log when one is given.
inline long types_load(const void *blob, unsigned size, char *log = nullptr, unsigned log_size = 0, unsigned level = 0)
{
    clear();
    put64(0, (unsigned long)blob);
    put64(8, (unsigned long)log);
    put32(16, size);
    put32(20, log_size);
    put32(24, level);
    return bpf(18);
}

// A map of the converter's table, typed by the object's information when
// btf_fd is one; a program array takes no types.
inline long map_from(const bpf_obj_map &m, long btf_fd)
{
    clear();
    put32(0, m.type);
    put32(4, m.key_size);
    put32(8, m.value_size);
    put32(12, m.max_entries);
    put32(16, m.flags);
    if (btf_fd >= 0 && m.type != 3) {
        put32(48, (unsigned)btf_fd);
        put32(52, m.key_type_id);
        put32(56, m.value_type_id);
    }
    return bpf(0);
}

// What a load carries beside the instructions: the program's type
// information with its function records (8 bytes each) and line records
// (16 bytes each), and a log.
struct type_records {
    long btf_fd;
    const unsigned *funcs;
    unsigned nfuncs;
    const unsigned *lines;
    unsigned nlines;
};
struct load_opts {
    unsigned prog_type;
    unsigned expected_attach = 0;
    const type_records *records = nullptr;
    unsigned log_level = 0;
    char *log = nullptr;
    unsigned log_size = 0;
};

// A linked program: each map load becomes a load of the map's descriptor
// (source register 1); a map no descriptor answers to fails the load
// before the kernel sees it.
inline long load_linked(const load_opts &o, const unsigned char *prog, unsigned size, const bpf_obj_reloc *map_loads,
                        const named_map *maps, unsigned nmaps)
{
    if (size > sizeof code)
        return -E2BIG;
    memcpy(code, prog, size);
    for (const bpf_obj_reloc *r = map_loads; r->symbol; r++) {
        long fd = -1;
        for (unsigned m = 0; m < nmaps; m++)
            if (!strcmp(maps[m].symbol, r->symbol))
                fd = maps[m].fd;
        if (fd < 0)
            return -ENOENT;
        unsigned char *in = code + 8 * r->insn;
        in[1] = (unsigned char)((in[1] & 0xf0) | 1);
        in[4] = (unsigned char)(fd >> 24);
        in[5] = (unsigned char)(fd >> 16);
        in[6] = (unsigned char)(fd >> 8);
        in[7] = (unsigned char)fd;
    }
    static const char license[] = "GPL";
    clear();
    put32(0, o.prog_type);
    put32(4, size / 8);
    put64(8, (unsigned long)code);
    put64(16, (unsigned long)license);
    if (o.log_level) {
        o.log[0] = 0;
        put32(24, o.log_level);
        put32(28, o.log_size);
        put64(32, (unsigned long)o.log);
    }
    put32(68, o.expected_attach);
    if (o.records) {
        put32(72, (unsigned)o.records->btf_fd);
        put32(76, 8);
        put64(80, (unsigned long)o.records->funcs);
        put32(88, o.records->nfuncs);
        put32(92, 16);
        put64(96, (unsigned long)o.records->lines);
        put32(104, o.records->nlines);
    }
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
// The linked program of an entry and its map loads; its records.
#define BPF_LINKED(name) bpf_linked_##name, sizeof(bpf_linked_##name), bpf_linked_##name##_maps
#define BPF_RECORDS(btf_fd, name)                                                                                  \
    bpfu::type_records { (btf_fd), bpf_linked_##name##_func_info, sizeof(bpf_linked_##name##_func_info) / 8,      \
                         bpf_linked_##name##_line_info, sizeof(bpf_linked_##name##_line_info) / 16 }
