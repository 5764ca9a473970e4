// Open flags into the record the open walk takes: the plain open's build
// in line for the open calls, the general one out of line.
#pragma once
#include <morvu/compiler.h>
#include <morvu/file.h>
#include <morvu/namei.h>

// Access value -> permission mask; 3 (ioctl-only) asks for both.
inline constexpr int open_access_table[4] = {
    perm_read, perm_write, perm_read | perm_write, perm_read | perm_write,
};

int open_intent_build_general(const open_request *req, open_intent *out);

// The plain open of an existing file, the common case: none of these bits,
// no mode and no resolution rule. What the general build answers for it.
constexpr u64 open_plain_refused =
    ~(u64)(open_accepted | open_no_notify) | open_creat | open_tmpfile | open_path_only | open_trunc | open_append |
    open_sync_full;

__always_inline open_request open_request_build_in_line(u32 flags, u32 mode)
{
    flags &= open_accepted;
    if (flags & open_path_only)
        flags &= open_directory | open_nofollow | open_path_only | open_cloexec;
    open_request r{};
    r.flags = flags;
    r.mode = (flags & (open_creat | open_tmpfile)) ? (mode & 07777u) : 0;
    r.resolve = 0;
    return r;
}

// The plain open of an existing file: what open_intent_build_general
// answers for it, without the call.
__always_inline bool open_request_is_plain(const open_request *req)
{
    return likely(!(req->flags & open_plain_refused)) && likely(!(req->mode | req->resolve));
}

// The same answer from the call's flags alone: a plain open's accepted
// flags hold no create or tmpfile bit (its mode is then 0) and no path-only
// bit (whose narrowing is then moot), so its request is those flags.
__always_inline bool open_flags_plain(u32 flags)
{
    return likely(!((u64)(flags & open_accepted) & open_plain_refused));
}

__always_inline int open_intent_build_plain(const open_request *req, open_intent *out)
{
    const u32 flags = (u32)req->flags & ~(open_no_notify | open_cloexec);
    out->open_flag = flags;
    out->create_mode = 0;
    out->acc_mode = open_access_table[flags & open_access_mask];
    out->intent = walk_open;
    out->lookup_flags = ((flags & open_directory) ? walk_directory : 0) | ((flags & open_nofollow) ? 0 : walk_follow);
    return 0;
}

__always_inline int open_intent_build_in_line(const open_request *req, open_intent *out)
{
    if (open_request_is_plain(req))
        return open_intent_build_plain(req, out);
    return open_intent_build_general(req, out);
}
