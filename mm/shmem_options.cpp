// Mount options of the shared-memory file system: the parameter table, the
// legacy option string, the context record, remounting with new limits and
// showing the options that differ from the defaults.
#include <morvu/shmem_fs.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_parser.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/ctype.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Turns mount options, given singly or as a comma-separated string, into a shmem_mount_options
// record, and on remount carries its limits into the live mount state. shmem_context_init makes
// the record, shmem_options_split feeds the pieces of a string to the VFS parser, and
// shmem_option_parse stores one checked value. Bits in the record's seen field tell a limit that
// was given from one left at zero, and shmem_remount_apply goes by them. The context owns the
// record until shmem_context_free.
enum shmem_param {
    Opt_gid,
    Opt_huge,
    Opt_mode,
    Opt_mpol,
    Opt_nr_blocks,
    Opt_nr_inodes,
    Opt_size,
    Opt_uid,
    Opt_inode32,
    Opt_inode64,
};

static constexpr constant_table shmem_param_enums_huge[] = {
    {"never", SHMEM_HUGE_NEVER},
    {"always", SHMEM_HUGE_ALWAYS},
    {"within_size", SHMEM_HUGE_WITHIN_SIZE},
    {"advise", SHMEM_HUGE_ADVISE},
    {nullptr, 0},
};

// Each row ties an option name to the value that fs_parse returns and shmem_option_parse switches
// on. The 8 in the mode row is a number base carried in a pointer field, not an address.
const fs_parameter_spec shmem_mount_params[] = {
    {"gid", fs_param_is_u32, Opt_gid, 0, nullptr},
    {"huge", fs_param_is_enum, Opt_huge, 0, shmem_param_enums_huge},
    {"mode", fs_param_is_u32, Opt_mode, 0, reinterpret_cast<const void *>(8ul)},
    {"mpol", fs_param_is_string, Opt_mpol, 0, nullptr},
    {"nr_blocks", fs_param_is_string, Opt_nr_blocks, 0, nullptr},
    {"nr_inodes", fs_param_is_string, Opt_nr_inodes, 0, nullptr},
    {"size", fs_param_is_string, Opt_size, 0, nullptr},
    {"uid", fs_param_is_u32, Opt_uid, 0, nullptr},
    {"inode32", nullptr, Opt_inode32, 0, nullptr},
    {"inode64", nullptr, Opt_inode64, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

unsigned long shmem_default_max_blocks() { return _totalram_pages / 2; }
// All memory is low memory here, so the low-memory bound changes nothing.
unsigned long shmem_default_max_inodes() { return _totalram_pages / 2; }

static int shmem_invalf(fs_context *fc, const char *fmt, const char *arg)
{
    logfc(fc->log, fc->log_prefix, 'e', fmt, arg);
    return -EINVAL;
}

static int shmem_bad_value(fs_context *fc, fs_parameter *param)
{
    return shmem_invalf(fc, "Bad value for '%s'", param->key);
}

// Memory-size notation (a number in base 0 with an optional K, M, G, T, P
// or E suffix), refusing values that do not fit 64 bits instead of wrapping.
static bool shmem_memparse(const char *s, const char **rest, u64 *out)
{
    unsigned base = 10;
    // 0x counts as hexadecimal only when a hex digit follows. Otherwise it reads as octal 0 with
    // the x left over, which both callers refuse.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit(s[2])) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        base = 8;
    }
    u64 v = 0;
    const char *p = s;
    for (;; p++) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = (unsigned)(*p - '0');
        else if (base == 16 && isxdigit(*p))
            d = (unsigned)(tolower(*p) - 'a' + 10);
        else
            break;
        // Refuses a digit outside the base, so 08 fails, and tests for overflow before the
        // multiplication, since an unsigned result would wrap unnoticed.
        if (d >= base || v > (~0ull - d) / base)
            return false;
        v = v * base + d;
    }
    if (p == s)
        return false;
    static constexpr char suffixes[] = "kmgtpe";
    // The end of the string is tested first because strchr also finds the terminating null, which
    // would pass for a seventh suffix.
    const char *suffix = *p ? strchr(suffixes, tolower(*p)) : nullptr;
    if (suffix) {
        // The index gives the power of 1024: m is at index 1, so the shift is 20 and 16m becomes
        // 16777216.
        const unsigned shift = 10 * (unsigned)(suffix - suffixes + 1);
        if (v > (~0ull >> shift))
            return false;
        v <<= shift;
        p++;
    }
    *rest = p;
    *out = v;
    return true;
}

// size: bytes, or with a trailing '%' a share of memory; pages round up.
static bool shmem_parse_size(const char *s, u64 *pages)
{
    const char *rest;
    u64 size;
    if (!shmem_memparse(s, &rest, &size))
        return false;
    if (*rest == '%') {
        const u64 ram = _totalram_pages;
        // Refuse a product that does not fit rather than keep its low bits.
        if (size && ram && size > ~0ull / PAGE_SIZE / ram)
            return false;
        // Multiplying before dividing keeps precision: with 4096-byte pages and 1000 pages of
        // memory, 50% gives 2048000 bytes, which is 500 pages.
        size = size * PAGE_SIZE * ram / 100;
        rest++;
    }
    if (*rest)
        return false;
    *pages = size / PAGE_SIZE + ((size % PAGE_SIZE) ? 1 : 0);
    return true;
}

// Counts take the same suffixes as sizes, so 4k means 4096, but a percent sign or other trailing
// text is refused. The output may be written even on failure.
static bool shmem_parse_count(const char *s, u64 *count)
{
    const char *rest;
    return shmem_memparse(s, &rest, count) && !*rest;
}

// Records one option in the context without touching the live mount. A value that fails its check
// leaves the record as it was.
int shmem_option_parse(fs_context *fc, fs_parameter *param)
{
    auto *ctx = static_cast<shmem_mount_options *>(fc->fs_private);
    fs_parse_result result;
    const int opt = fs_parse(fc, shmem_mount_params, param, &result);
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_size: {
        u64 pages;
        if (!shmem_parse_size(param->string, &pages))
            return shmem_bad_value(fc, param);
        // size and nr_blocks fill the same field, in pages, so the later one given wins.
        ctx->blocks = pages;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    }
    case Opt_nr_blocks: {
        u64 blocks;
        if (!shmem_parse_count(param->string, &blocks))
            return shmem_bad_value(fc, param);
        ctx->blocks = blocks;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    }
    case Opt_nr_inodes: {
        u64 inodes;
        if (!shmem_parse_count(param->string, &inodes))
            return shmem_bad_value(fc, param);
        ctx->inodes = inodes;
        ctx->seen |= SHMEM_SEEN_INODES;
        break;
    }
    case Opt_mode:
        ctx->mode = (u16)(result.uint_32 & 07777);
        break;
    case Opt_uid:
        if (result.uint_32 == INVALID_UID || !kuid_has_mapping(fc->user_ns, result.uint_32))
            return shmem_bad_value(fc, param);
        ctx->uid = result.uint_32;
        break;
    case Opt_gid:
        if (result.uint_32 == INVALID_GID || !kgid_has_mapping(fc->user_ns, result.uint_32))
            return shmem_bad_value(fc, param);
        ctx->gid = result.uint_32;
        break;
    case Opt_huge:
        // The enum table also knows the other policies, so those names parse and are refused here.
        if (result.uint_32 != SHMEM_HUGE_NEVER)
            return shmem_invalf(fc, "Unsupported parameter '%s'", param->key);
        ctx->huge = (int)result.uint_32;
        ctx->seen |= SHMEM_SEEN_HUGE;
        break;
    case Opt_mpol:
        return shmem_invalf(fc, "Unsupported parameter '%s'", param->key);
    case Opt_inode32:
        ctx->full_inums = false;
        ctx->seen |= SHMEM_SEEN_INUMS;
        break;
    case Opt_inode64:
        logfc(fc->log, fc->log_prefix, 'e', "Cannot use inode64 with <64bit inums in kernel\n");
        return -EINVAL;
    }
    return 0;
}

// Cuts the caller's string in place and stops at the first option that fails; the options before
// it have already been passed on.
int shmem_options_split(fs_context *fc, void *data)
{
    char *options = static_cast<char *>(data);
    while (options && *options) {
        // A comma before a digit belongs to the value (node lists).
        char *this_char = options;
        for (;;) {
            options = strchr(options, ',');
            if (!options)
                break;
            options++;
            // In mpol=bind:0,2,uid=5 the first comma is followed by 2 and stays in the value; the
            // second is followed by u and ends the piece.
            if (*options < '0' || *options > '9') {
                options[-1] = '\0';
                break;
            }
        }
        // Empty pieces, as from doubled commas, are skipped. An option without = is passed on with
        // a null value and length 0.
        if (*this_char) {
            char *value = strchr(this_char, '=');
            size_t len = 0;
            if (value) {
                *value++ = '\0';
                len = strlen(value);
            }
            const int err = vfs_parse_fs_string(fc, this_char, value, len);
            if (err < 0)
                return err;
        }
    }
    return 0;
}

int shmem_context_init(fs_context *fc)
{
    auto *ctx = static_cast<shmem_mount_options *>(kzalloc(sizeof(shmem_mount_options), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    // kzalloc left the rest zero, the seen bits included, so an option that is never given changes
    // no limit on remount.
    ctx->mode = 01777;
    ctx->uid = current_fsuid();
    ctx->gid = current_fsgid();
    fc->fs_private = ctx;
    return 0;
}

void shmem_context_free(fs_context *fc)
{
    kfree(fc->fs_private);
    fc->fs_private = nullptr;
}

// Tests the limits before changing anything, all in one hold of stat_lock, so a refused remount
// leaves the mount as it was. Mode and owner in the record are not applied here.
int shmem_remount_apply(fs_context *fc)
{
    auto *ctx = static_cast<shmem_mount_options *>(fc->fs_private);
    auto *sbinfo = static_cast<shmem_mount_state *>(fc->root->d_sb->s_fs_info);
    const char *err = nullptr;
    spin_lock(&sbinfo->stat_lock);
    // Must be worked out before the old limit is overwritten. With a limit of 1000 and 900 free,
    // 100 are in use, so a new limit of 500 leaves 400 free.
    const u32 inodes_in_use = sbinfo->max_inodes - sbinfo->free_inodes;
    // A requested 0 means no limit and skips the tests. A mount that already runs without a limit
    // cannot be given one.
    if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
        if (!sbinfo->max_blocks)
            err = "Cannot retroactively limit size";
        else if ((u64)sbinfo->used_blocks > ctx->blocks)
            err = "Too small a size for current use";
    }
    if (!err && (ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
        if (!sbinfo->max_inodes)
            err = "Cannot retroactively limit inodes";
        else if (ctx->inodes < inodes_in_use)
            err = "Too few inodes for current use";
    }
    if (err) {
        spin_unlock(&sbinfo->stat_lock);
        return shmem_invalf(fc, "%s", err);
    }
    if (ctx->seen & SHMEM_SEEN_HUGE)
        sbinfo->huge = (u8)ctx->huge;
    if (ctx->seen & SHMEM_SEEN_INUMS)
        sbinfo->full_inums = ctx->full_inums;
    // Only the low 32 bits of a limit are kept.
    if (ctx->seen & SHMEM_SEEN_BLOCKS)
        sbinfo->max_blocks = (u32)ctx->blocks;
    if (ctx->seen & SHMEM_SEEN_INODES) {
        sbinfo->max_inodes = (u32)ctx->inodes;
        sbinfo->free_inodes = (u32)ctx->inodes - inodes_in_use;
    }
    if (ctx->mpol) {
        sbinfo->mpol = ctx->mpol;
        ctx->mpol = nullptr;
    }
    spin_unlock(&sbinfo->stat_lock);
    return 0;
}

// Size is shown in KiB: 256 pages of 4096 bytes print as size=1024k. The size and inode defaults
// are computed afresh from the current memory total.
void shmem_options_show_state(seq_file *m, const shmem_mount_state *sbinfo)
{
    if (sbinfo->max_blocks != shmem_default_max_blocks())
        seq_printf(m, ",size=%luk", (unsigned long)sbinfo->max_blocks * (PAGE_SIZE / 1024));
    if (sbinfo->max_inodes != shmem_default_max_inodes())
        seq_printf(m, ",nr_inodes=%lu", (unsigned long)sbinfo->max_inodes);
    if (sbinfo->mode != 01777)
        seq_printf(m, ",mode=%03ho", sbinfo->mode);
    if (sbinfo->uid)
        seq_printf(m, ",uid=%u", sbinfo->uid);
    if (sbinfo->gid)
        seq_printf(m, ",gid=%u", sbinfo->gid);
    if (sbinfo->full_inums)
        seq_printf(m, ",inode%d", 64);
}
