/* Shared by the programs /test/bpf_progs loads as a user's loader would:
 * types, the helper numbers, and the macros that describe a map in
 * section .maps by the shape of its members (each number is the length
 * of an array the member points to, each type the type pointed to). */
#pragma once

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

#define PROG(name) __attribute__((section(name), used))
#define NOINLINE __attribute__((noinline))
#define MAP_NUM(member, n) int (*member)[n]
#define MAP_TYPE(member, t) t *member
#define MAP(name) name __attribute__((section(".maps"), used))

/* What a socket filter or a classifier sees of its packet. */
struct pkt_ctx {
    u32 len;
};

static void *(*bpf_map_lookup_elem)(void *map, const void *key) = (void *)1;
static long (*bpf_map_update_elem)(void *map, const void *key, const void *value, u64 flags) = (void *)2;
static long (*bpf_tail_call)(void *ctx, void *map, u32 index) = (void *)12;
struct bpf_spin_lock {
    u32 val;
};
static long (*bpf_spin_lock)(struct bpf_spin_lock *lock) = (void *)93;
static long (*bpf_spin_unlock)(struct bpf_spin_lock *lock) = (void *)94;
static long (*bpf_sysctl_get_new_value)(void *ctx, char *buf, unsigned long len) = (void *)103;
static long (*bpf_strtoul)(const char *buf, unsigned long len, u64 flags, unsigned long *res) = (void *)106;
