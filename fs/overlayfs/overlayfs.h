// Overlay file system: the stored vocabulary (attribute names, the origin
// record, index names, redirect and link-count texts), the mount options and
// the module parameters that give their defaults.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/kernel.h>
#include <morvu/ratelimit.h>
#include <morvu/printk.h>

struct seq_file;

constexpr unsigned long OVERLAY_STATFS_MAGIC = 0x794c7630;
constexpr unsigned OVL_MAX_STACK = 500;
constexpr int OVL_MAX_STACKING_DEPTH = 2;

// Per-site rate limit of the per-object warnings: 10 in 5 seconds.
#define ovl_warn_ratelimited(fmt, ...)                                                    \
    do {                                                                                  \
        static DEFINE_RATELIMIT_STATE(ovl_rs_, DEFAULT_RATELIMIT_INTERVAL,                \
                                      DEFAULT_RATELIMIT_BURST);                           \
        if (__ratelimit(&ovl_rs_))                                                        \
            pr_warn("overlayfs: " fmt, ##__VA_ARGS__);                                    \
    } while (0)

// Attributes kept on upper objects, in this order.
enum ovl_attr_kind {
    OVL_ATTR_OPAQUE,
    OVL_ATTR_REDIRECT,
    OVL_ATTR_ORIGIN,
    OVL_ATTR_IMPURE,
    OVL_ATTR_NLINK,
    OVL_ATTR_UPPER,
    OVL_ATTR_METACOPY,
    OVL_ATTR_COUNT,
};
#define OVL_ATTR_PREFIX "trusted.overlay."
constexpr size_t OVL_ATTR_PREFIX_LEN = 16;
extern const char *const ovl_attr_names[OVL_ATTR_COUNT];

// The stored file handle; multi-byte fields are raw bytes.
constexpr u8 OVL_ORIGIN_VERSION = 0;
constexpr u8 OVL_ORIGIN_MAGIC = 0xfb;
constexpr u8 OVL_ORIGIN_BIG_ENDIAN = 1;
constexpr u8 OVL_ORIGIN_ANY_ENDIAN = 2;
constexpr u8 OVL_ORIGIN_UPPER = 4;
constexpr u8 OVL_ORIGIN_FLAG_MASK = 7;
constexpr unsigned OVL_FID_MAX_BYTES = 128;

struct ovl_origin_record {
    u8 format_version;
    u8 magic_byte;
    u8 rec_len;
    u8 flag_bits;
    u8 fid_type;
    u8 fs_uuid[16];
    u8 fid_bytes[];
} __packed;
static_assert(offsetof(ovl_origin_record, fid_bytes) == 21);
constexpr unsigned OVL_ORIGIN_HEAD = 21;
constexpr unsigned OVL_ORIGIN_MAX = OVL_ORIGIN_HEAD + OVL_FID_MAX_BYTES;

// In memory and as the NFS handle: three zero bytes put the fid on a word.
struct ovl_file_handle {
    u8 pad[3];
    ovl_origin_record rec;
} __packed;
static_assert(offsetof(ovl_file_handle, rec) + offsetof(ovl_origin_record, fid_bytes) == 24);
constexpr unsigned OVL_FH_PAD = 3;

inline unsigned ovl_fh_len(const ovl_file_handle *fh) { return fh->rec.rec_len + OVL_FH_PAD; }
// The fid as words: handles are allocated word-aligned and the fid starts
// on a word.
inline u32 *ovl_fh_fid(ovl_file_handle *fh) { return reinterpret_cast<u32 *>(reinterpret_cast<u8 *>(fh) + 24); }
inline const u32 *ovl_fh_fid(const ovl_file_handle *fh)
{
    return reinterpret_cast<const u32 *>(reinterpret_cast<const u8 *>(fh) + 24);
}

// 0 when the record is sound, -EINVAL when it is malformed, -ENODATA when it
// is of a form this system does not read (treated as no origin).
[[nodiscard]] int ovl_origin_record_check(const ovl_origin_record *rec, size_t len);
// A record of a fid encoded here: version 0, this processor's byte order,
// the upper flag when asked. Null on -ENOMEM; the fid must fit.
ovl_file_handle *ovl_fh_build(u8 fid_type, const u8 uuid[16], const void *fid, unsigned fid_bytes,
                              bool upper);

// Index names: lowercase hexadecimal of the record, 42 characters at least.
constexpr size_t OVL_INDEX_NAME_MIN = 2 * OVL_ORIGIN_HEAD;
[[nodiscard]] int ovl_index_name_from_handle(const ovl_file_handle *fh, char **name);
// The record an index name spells (allocated), or -EINVAL / -ENODATA /
// -ENOMEM as the record checks say.
[[nodiscard]] int ovl_index_name_decode(const char *name, size_t len, ovl_file_handle **fh);

// A redirect value: "/" then non-empty components each after one "/", or a
// single name without "/".
bool ovl_redirect_valid(const char *value, size_t len);

// The link-count text "U%+i" / "L%+i". Formatting answers the length or
// -EIO when it would not fit the 13-byte buffer.
constexpr size_t OVL_NLINK_TEXT_MAX = 12;
[[nodiscard]] int ovl_nlink_format(char buf[OVL_NLINK_TEXT_MAX + 1], char base, int diff);
// The overlay link count the text gives over the real counts; false with
// the status to log (the bytes read for a malformed text, 0 for a count
// that would not be positive).
bool ovl_nlink_decode(const char *buf, int len, u32 lower_nlink, u32 upper_nlink, u32 *nlink,
                      int *status);

// Module parameters: the defaults of new mounts.
extern bool ovl_redirect_dir_def;
extern bool ovl_redirect_always_follow;
extern u16 ovl_redirect_max;
extern bool ovl_index_def;
extern bool ovl_nfs_export_def;
extern bool ovl_xino_auto_def;
extern bool ovl_metacopy_def;

enum { OVL_XINO_OFF, OVL_XINO_AUTO, OVL_XINO_ON };

struct ovl_options {
    char *lower_spec;
    char *upper_spec;
    char *work_spec;
    bool default_permissions;
    bool redirect_create;
    bool follow_redirects;
    char *redirect_word;
    bool index_on;
    bool nfs_export_on;
    int xino;
    bool metacopy_on;
    bool is_volatile;
};

// Defaults from the module parameters; -ENOMEM when the redirect word
// cannot be copied.
[[nodiscard]] int ovl_options_defaults(ovl_options *o);
// Parses the writable option text (null: none) over the defaults and
// resolves the option dependencies. 0, -EINVAL or -ENOMEM; the strings stay
// owned by the record either way.
[[nodiscard]] int ovl_parse_options(char *text, ovl_options *o);
void ovl_options_free(ovl_options *o);
// Splits a lowerdir text in place at every ":" no backslash protects,
// removing the protecting backslashes; answers the number of names, which
// follow one another, each ended by a zero.
unsigned ovl_split_lowerdirs(char *s);
// A backslash makes the next character literal.
void ovl_unescape(char *s);
// The option display of a mount: ino_mode is that of the mount.
void ovl_options_show(seq_file *m, const ovl_options *o, bool has_upper, int ino_mode);

// Merged directory listings.
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/fs.h>

constexpr unsigned OVL_DT_CHR = 2;

struct ovl_merged_entry {
    u32 len;
    u32 type;
    u64 real_ino;
    u64 ino; // 0: computed when the entry is emitted
    list_head l_node;
    rb_node node;
    ovl_merged_entry *next_maybe_whiteout;
    bool is_upper;
    bool is_whiteout;
    char name[];
};

struct ovl_dir_listing {
    s32 refcount;
    u64 version;
    list_head entries;
    rb_root root;
};

struct ovl_read_state {
    dir_context ctx;
    struct dentry *dentry; // none for plain reads
    bool is_lowest;
    rb_root *root;
    list_head *list;
    list_head middle;
    ovl_merged_entry *first_maybe_whiteout;
    int count;
    int err;
    bool is_upper;
    bool d_type_supported;
    bool dir_impure; // the overlay directory carries the impure mark
};

// The entry callbacks of one real-directory pass: merging a layer above the
// lowest, merging the lowest, and a plain read that keeps every name.
bool ovl_fill_merge(dir_context *ctx, const char *name, int namelen, loff_t pos, u64 ino, unsigned type);
bool ovl_fill_plain(dir_context *ctx, const char *name, int namelen, loff_t pos, u64 ino, unsigned type);
// Brackets the lowest layer's pass: its names go, in its order, before
// those only higher layers have.
void ovl_merge_lowest_begin(ovl_read_state *rs);
void ovl_merge_lowest_end(ovl_read_state *rs);
ovl_merged_entry *ovl_merged_entry_find(rb_root *root, const char *name, int len);
void ovl_free_entries(list_head *list);
// The list position of entry number pos (whiteouts count), or the end.
list_head *ovl_listing_seek(list_head *entries, loff_t pos);
// Emits from the cursor to the end, skipping whiteouts, each step moving
// the cursor and ctx->pos by one. update_ino fills deferred numbers; its
// error ends the call.
int ovl_listing_emit(list_head *entries, list_head **cursor, dir_context *ctx,
                     int (*update_ino)(ovl_merged_entry *e, void *arg), void *arg);
// The emptiness walk of a merged read: upper whiteouts stay listed (to be
// removed with the directory), other whiteouts and "."/".." are freed; any
// other name is -ENOTEMPTY.
int ovl_check_empty_list(list_head *list);
