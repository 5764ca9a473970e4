// Turning open flags into the record the open walk takes.
#include <morvu/compiler.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/namei.h>
#include <morvu/stat.h>
#include "open_request.h"

// Checks an open's flags, mode and resolution rules and translates them into the access mask,
// intent bits and lookup bits of an open_intent. A request comes either from open_request_build,
// which drops unknown bits, or from open_request_decode, which keeps them, so the general build
// has to refuse them. Plain requests take the short in-line build, which must give the same answer
// as the general one.
open_request open_request_build(u32 flags, u32 mode) { return open_request_build_in_line(flags, mode); }

int open_intent_build(const open_request *req, open_intent *out) { return open_intent_build_in_line(req, out); }

int open_intent_build_general(const open_request *req, open_intent *out)
{
    // Tested at full 64-bit width, before the cast to u32 below could hide a high bit.
    constexpr u64 known = open_accepted | open_no_notify;
    if (req->flags & ~known)
        return -EINVAL;
    // Plain opens ask for no resolution rule: one test of the whole word.
    const u64 resolve = req->resolve;
    if (unlikely(resolve)) {
        if (resolve & ~resolve_all)
            return -EINVAL;
        if ((resolve & resolve_beneath) && (resolve & resolve_in_root))
            return -EINVAL;
    }

    // Close-on-exec concerns only the descriptor.
    u32 flags = (u32)req->flags & ~(open_no_notify | open_cloexec);

    u16 create_mode = 0;
    if (flags & (open_creat | open_tmpfile)) {
        // Only permission bits may come in: 0644 becomes 0100644 below, while 0100644 itself is
        // refused.
        if (req->mode & ~(u64)07777)
            return -EINVAL;
        create_mode = (u16)(S_IFREG | req->mode);
    } else if (req->mode) {
        return -EINVAL;
    }

    int acc_mode = open_access_table[flags & open_access_mask];
    if (flags & open_tmpfile) {
        // open_creat is in the mask only to be refused: a tmpfile open needs open_directory and
        // must come without open_creat.
        if ((flags & (open_tmpfile | open_directory | open_creat)) != (open_tmpfile | open_directory))
            return -EINVAL;
        if (!(acc_mode & perm_write))
            return -EINVAL;
    }
    if (flags & open_path_only) {
        if (flags & ~(open_directory | open_nofollow | open_path_only))
            return -EINVAL;
        acc_mode = 0;
    }
    if (flags & open_sync_full)
        flags |= open_dsync;
    // Truncating needs write permission even on a read-only open: perm_read becomes perm_read |
    // perm_write.
    if (flags & open_trunc)
        acc_mode |= perm_write;
    if (flags & open_append)
        acc_mode |= perm_append;

    unsigned intent = (flags & open_path_only) ? 0 : walk_open;
    unsigned lookup = 0;
    if (flags & open_creat) {
        intent |= walk_create;
        if (flags & open_excl) {
            intent |= walk_excl;
            // An exclusive create must not follow a final symlink, so walk_follow stays off below.
            flags |= open_nofollow;
        }
    }
    if (flags & open_directory)
        lookup |= walk_directory;
    if (!(flags & open_nofollow))
        lookup |= walk_follow;
    if (unlikely(resolve)) {
        if (resolve & resolve_no_symlinks)
            lookup |= walk_no_symlinks;
        if (resolve & resolve_no_magic_links)
            lookup |= walk_no_magiclinks;
        if (resolve & resolve_no_mount_cross)
            lookup |= walk_no_xdev;
        if (resolve & resolve_beneath)
            lookup |= walk_beneath;
        if (resolve & resolve_in_root)
            lookup |= walk_in_root;
        if (resolve & resolve_cached) {
            if (flags & (open_trunc | open_creat | open_tmpfile))
                return -EAGAIN;
            lookup |= walk_cached;
        }
    }

    // Written only on success: each refusal above leaves out untouched.
    out->open_flag = flags;
    out->create_mode = create_mode;
    out->acc_mode = acc_mode;
    out->intent = intent;
    out->lookup_flags = lookup;
    return 0;
}

static u64 load_be64(const u8 *p)
{
    u64 v = 0;
    // Big-endian, first byte highest: six zero bytes followed by 02 41 give 0x241.
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

int open_request_decode(const u8 *bytes, size_t size, open_request *out)
{
    if (size < open_request_size_ver0)
        return -EINVAL;
    for (size_t i = open_request_size_ver0; i < size; i++)
        if (bytes[i])
            return -E2BIG;
    out->flags = load_be64(bytes);
    out->mode = load_be64(bytes + 8);
    out->resolve = load_be64(bytes + 16);
    return 0;
}
