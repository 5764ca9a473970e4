// Open flags of the system-call interface and the two ways of turning them
// into what the open walk needs. The names are our own (not O_*) so host
// builds, whose C library has other values for some bits, see ours.
#pragma once
#include <morvu/types.h>

constexpr u32 open_access_mask = 0x3;
constexpr u32 open_write_only = 0x1;
constexpr u32 open_read_write = 0x2;
constexpr u32 open_for_exec = 0x20;
constexpr u32 open_creat = 0x40;
constexpr u32 open_excl = 0x80;
constexpr u32 open_noctty = 0x100;
constexpr u32 open_trunc = 0x200;
constexpr u32 open_append = 0x400;
constexpr u32 open_nonblock = 0x800;
constexpr u32 open_dsync = 0x1000;
constexpr u32 open_async = 0x2000;
constexpr u32 open_directory = 0x4000;
constexpr u32 open_nofollow = 0x8000;
constexpr u32 open_large_file = 0x10000;
constexpr u32 open_direct = 0x20000;
constexpr u32 open_no_atime = 0x40000;
constexpr u32 open_cloexec = 0x80000;
constexpr u32 open_sync_full = 0x100000;
constexpr u32 open_path_only = 0x200000;
constexpr u32 open_tmpfile = 0x400000;
constexpr u32 open_no_notify = 0x4000000;

// What user space may ask for: everything but the two internal bits.
constexpr u32 open_accepted = 0x7fffc3;

constexpr u64 resolve_no_mount_cross = 0x01;
constexpr u64 resolve_no_magic_links = 0x02;
constexpr u64 resolve_no_symlinks = 0x04;
constexpr u64 resolve_beneath = 0x08;
constexpr u64 resolve_in_root = 0x10;
constexpr u64 resolve_cached = 0x20;
constexpr u64 resolve_all = 0x3f;

// The openat2 argument as the kernel keeps it; user space gives it as a
// big-endian record of three 64-bit words, possibly followed by zeros.
struct open_request {
    u64 flags;
    u64 mode;
    u64 resolve;
};
constexpr unsigned open_request_size_ver0 = 24;

// What the open walk is handed.
struct open_intent {
    u32 open_flag;
    u16 create_mode;
    int acc_mode;
    unsigned intent;
    unsigned lookup_flags;
};

// Lenient: unknown bits are dropped, a mode without creation ignored.
open_request open_request_build(u32 flags, u32 mode);
// Strict: 0, -EINVAL or -EAGAIN.
[[nodiscard]] int open_intent_build(const open_request *req, open_intent *out);
// Reads a user-layout record of `size` bytes: 0, -EINVAL or -E2BIG.
[[nodiscard]] int open_request_decode(const u8 *bytes, size_t size, open_request *out);
