// Fuzzed flags, mode, resolve and openat2 records through both open-flag
// builders: only the documented errors, and accepted intents carry only
// bits the walk understands.
#include <cstdint>
#include <cstdlib>
#include "host_names.h"
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/namei.h>
#include <morvu/stat.h>

// Turns each input into two open requests, one built from a flags word and a mode word, one
// decoded from the bytes behind them. Both take the same path: build_checked builds the intent
// twice and compares, then check_intent tests the result against the allowed bits. A broken rule
// ends in abort.
static void check_intent(int r, const open_intent &in)
{
    if (r != 0 && r != -EINVAL && r != -EAGAIN)
        abort();
    if (r)
        return;
    // Close-on-exec is accepted in a request but must not reach open_flag.
    constexpr u32 flag_bits = open_accepted & ~open_cloexec;
    constexpr unsigned lookup_bits = walk_follow | walk_directory | walk_no_symlinks | walk_no_magiclinks |
                                     walk_no_xdev | walk_beneath | walk_in_root | walk_cached;
    if (in.open_flag & ~flag_bits)
        abort();
    if (in.lookup_flags & ~lookup_bits)
        abort();
    if (in.intent & ~(walk_open | walk_create | walk_excl))
        abort();
    if (in.acc_mode & ~(perm_read | perm_write | perm_append))
        abort();
    // Zero passes; otherwise the file type must be there too: 0100644 passes, a bare 0644 aborts.
    if (in.create_mode && (in.create_mode & S_IFMT) != S_IFREG)
        abort();
    if ((in.open_flag & open_path_only) && (in.acc_mode || in.intent))
        abort();
    if ((in.lookup_flags & walk_beneath) && (in.lookup_flags & walk_in_root))
        abort();
}

// The build without its plain-open shortcut, from fs/open.cpp.
int open_intent_build_general(const open_request *req, open_intent *out);

// The shortcut and the general build agree on every request.
static int build_checked(const open_request *req, open_intent *out)
{
    open_intent ref{};
    const int r = open_intent_build(req, out);
    if (r != open_intent_build_general(req, &ref))
        abort();
    // After an error only the codes have to match; the outputs are not compared.
    if (!r && (out->open_flag != ref.open_flag || out->create_mode != ref.create_mode || out->acc_mode != ref.acc_mode ||
               out->intent != ref.intent || out->lookup_flags != ref.lookup_flags))
        abort();
    return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    // Big-endian: bytes 00 00 02 41 give 0x241. The casts keep a first byte of 0x80 or more from
    // overflowing int.
    u32 flags = (u32)data[0] << 24 | (u32)data[1] << 16 | (u32)data[2] << 8 | data[3];
    u32 mode = (u32)data[4] << 24 | (u32)data[5] << 16 | (u32)data[6] << 8 | data[7];

    open_request lenient = open_request_build(flags, mode);
    if ((lenient.flags & ~(u64)open_accepted) || (lenient.mode & ~(u64)07777) || lenient.resolve)
        abort();
    open_intent in{};
    // check_intent takes the intent by reference, so it sees what the build stored.
    check_intent(build_checked(&lenient, &in), in);

    open_request strict;
    int r = open_request_decode(data + 8, size - 8, &strict);
    if (r != 0 && r != -EINVAL && r != -E2BIG)
        abort();
    // strict starts uninitialised, so it is used only after a successful decode.
    if (r == 0) {
        open_intent in2{};
        check_intent(build_checked(&strict, &in2), in2);
    }
    return 0;
}
