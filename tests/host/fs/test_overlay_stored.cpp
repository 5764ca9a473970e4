// Overlay: option parsing and its dependencies, the lowerdir split, the
// option display, and the stored vocabulary read back from upper layers
// (origin records, index names, redirects, link-count texts).
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "../../fs/overlayfs/overlayfs.h"
#include <morvu/errno.h>
#include <morvu/moduleparam.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Parses overlay mount options and reads back the values that upper layers store, comparing
// results, logged messages and displayed text. The option tests go through Options, which clears
// the log, loads the defaults, parses a copy of the text and keeps the outcome and the log
// together. Defaults live in global module parameters, so a test that changes them holds a
// ParamGuard and sets them before it builds an Options. The record tests build handles, names and
// count texts, then decode them or damaged variants of them.
const char *seam_log();
void seam_log_clear();

namespace {

struct Parsed {
    int rc;
    ovl_options o;
    std::string log;
};

// Module-parameter defaults are restored after every case.
struct ParamGuard {
    // The member initializers take the snapshot, so the guard must be declared before the first
    // change. Its destructor also runs when a failed ASSERT leaves the test early.
    bool redirect = ovl_redirect_dir_def, follow = ovl_redirect_always_follow, index = ovl_index_def,
         nfs = ovl_nfs_export_def, xino = ovl_xino_auto_def, meta = ovl_metacopy_def;
    ~ParamGuard()
    {
        ovl_redirect_dir_def = redirect;
        ovl_redirect_always_follow = follow;
        ovl_index_def = index;
        ovl_nfs_export_def = nfs;
        ovl_xino_auto_def = xino;
        ovl_metacopy_def = meta;
    }
};

struct Options {
    Parsed p;
    explicit Options(const char *text)
    {
        // Clearing first means the saved log covers this parse alone, even when a test builds
        // several Options in a row.
        seam_log_clear();
        // Parsing needs writable text, and this copy is gone when the constructor returns. The
        // parsed option strings are read after that, so they must not point into it.
        std::string copy = text;
        p.rc = ovl_options_defaults(&p.o);
        if (!p.rc)
            p.rc = ovl_parse_options(copy.data(), &p.o);
        p.log = seam_log();
    }
    // Runs after a failed parse too, releasing whatever was stored before the refusal. Copying an
    // Options would release the same strings twice.
    ~Options() { ovl_options_free(&p.o); }
    const ovl_options &o() const { return p.o; }
};

std::vector<std::string> split(const char *text)
{
    std::string copy = text;
    copy.push_back(0);
    unsigned n = ovl_split_lowerdirs(copy.data());
    std::vector<std::string> names;
    const char *p = copy.data();
    for (unsigned i = 0; i < n; i++) {
        names.emplace_back(p);
        // The split rewrites the buffer in place with the names back to back, each ended by a NUL.
        // Stepping by length plus one therefore works even where backslashes were dropped and the
        // names became shorter.
        p += strlen(p) + 1;
    }
    return names;
}

TEST(OverlayOptions, lowerdir_split_honours_backslashes)
{
    EXPECT_EQ(split("a\\:b"), (std::vector<std::string>{"a:b"}));
    EXPECT_EQ(split("a:b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split("a::b"), (std::vector<std::string>{"a", "", "b"}));
    // The text holds two backslashes before the colon: they make one literal backslash, which
    // leaves the colon unprotected, so it separates.
    EXPECT_EQ(split("a\\\\:b"), (std::vector<std::string>{"a\\", "b"}));
    // A backslash with nothing after it is dropped.
    EXPECT_EQ(split("x\\"), (std::vector<std::string>{"x"}));
    std::string many;
    for (int i = 0; i < 501; i++)
        many += (i ? ":" : "") + std::to_string(i);
    // The names run from 0 to 500, so the last one sits at index 500 and shows that the tail was
    // not cut.
    EXPECT_EQ(split(many.c_str()).size(), 501u);
    EXPECT_EQ(split(many.c_str())[500], "500");

    char s[] = "a\\,b\\\\c\\";
    ovl_unescape(s);
    EXPECT_STREQ(s, "a,b\\c");
}

TEST(OverlayOptions, items_split_at_unprotected_commas_and_keep_escapes)
{
    // The escaped comma stays inside lowerdir, and the empty item between the two bare commas is
    // ignored. Backslashes are kept here, as the colon split still needs them.
    Options a("lowerdir=a\\,b:c,,upperdir=u\\ v,workdir=w,default_permissions");
    ASSERT_EQ(a.p.rc, 0);
    EXPECT_STREQ(a.o().lower_spec, "a\\,b:c");
    EXPECT_STREQ(a.o().upper_spec, "u\\ v");
    EXPECT_STREQ(a.o().work_spec, "w");
    EXPECT_TRUE(a.o().default_permissions);
    // A later value replaces the earlier one (the sanitizer sees a leak otherwise).
    Options b("lowerdir=x,lowerdir=y");
    ASSERT_EQ(b.p.rc, 0);
    EXPECT_STREQ(b.o().lower_spec, "y");
}

TEST(OverlayOptions, refusals_name_the_item)
{
    struct Case {
        const char *text, *log;
    } cases[] = {
        {"lowerdir=", "overlayfs: unrecognized mount option \"lowerdir=\" or missing value"},
        {"lowerdir=a,upperdir=", "unrecognized mount option \"upperdir=\" or missing value"},
        {"lowerdir=a,bogus", "unrecognized mount option \"bogus\" or missing value"},
        {"lowerdir=a,index=maybe", "unrecognized mount option \"index=maybe\""},
        {"lowerdir=a,redirect_dir=sideways", "overlayfs: bad mount option \"redirect_dir=sideways\""},
        {"lowerdir=a,upperdir=u,workdir=w,metacopy=on,redirect_dir=off",
         "overlayfs: conflicting options: metacopy=on,redirect_dir=off"},
        {"lowerdir=a,upperdir=u,workdir=w,nfs_export=on,index=off",
         "overlayfs: conflicting options: nfs_export=on,index=off"},
        {"lowerdir=a,upperdir=u,workdir=w,nfs_export=on,metacopy=on",
         "overlayfs: conflicting options: nfs_export=on,metacopy=on"},
    };
    for (const Case &c : cases) {
        Options o(c.text);
        EXPECT_EQ(o.p.rc, -EINVAL) << c.text;
        // A substring search is used because the log may carry more than the expected message;
        // some expected texts leave out the prefix.
        EXPECT_NE(o.p.log.find(c.log), std::string::npos) << c.text << " logged " << o.p.log;
    }
}

TEST(OverlayOptions, redirect_words_set_create_and_follow)
{
    ParamGuard g;
    struct Case {
        const char *text;
        bool always_follow, create, follow;
    } cases[] = {
        {"lowerdir=a,upperdir=u,workdir=w,redirect_dir=on", true, true, true},
        {"lowerdir=a,upperdir=u,workdir=w,redirect_dir=follow", true, false, true},
        {"lowerdir=a,upperdir=u,workdir=w,redirect_dir=off", true, false, true},
        {"lowerdir=a,upperdir=u,workdir=w,redirect_dir=off", false, false, false},
        {"lowerdir=a,upperdir=u,workdir=w,redirect_dir=nofollow", true, false, false},
        // Without an upper layer following implies creating.
        {"lowerdir=a:b,redirect_dir=follow", true, true, true},
        {"lowerdir=a:b,redirect_dir=nofollow", true, false, false},
    };
    for (const Case &c : cases) {
        // Must come before the Options below, whose constructor reads it. With it set, "off" still
        // follows redirects and just stops creating them; with it clear, "off" does neither.
        // "nofollow" wins over it.
        ovl_redirect_always_follow = c.always_follow;
        Options o(c.text);
        ASSERT_EQ(o.p.rc, 0) << c.text;
        EXPECT_EQ(o.o().redirect_create, c.create) << c.text;
        EXPECT_EQ(o.o().follow_redirects, c.follow) << c.text;
    }
}

TEST(OverlayOptions, dependent_options_turn_on_or_fall_back)
{
    ParamGuard g;
    {
        Options o("lowerdir=a,upperdir=u,workdir=w,metacopy=on");
        ASSERT_EQ(o.p.rc, 0);
        EXPECT_TRUE(o.o().metacopy_on);
        // metacopy=on depends on redirects, so asking for it turns on both creating and following
        // them.
        EXPECT_TRUE(o.o().redirect_create && o.o().follow_redirects);
    }
    {
        // A default gives way to an explicit option with a logged notice, whereas two explicit
        // options that conflict are refused with -EINVAL, as the refusal cases show.
        ovl_metacopy_def = true;
        Options o("lowerdir=a,upperdir=u,workdir=w,redirect_dir=off");
        ASSERT_EQ(o.p.rc, 0);
        EXPECT_FALSE(o.o().metacopy_on);
        EXPECT_NE(o.p.log.find("overlayfs: disabling metacopy due to redirect_dir=off"), std::string::npos);
        // The guard restores defaults when the test ends, not between blocks, so this is reset by
        // hand to keep the next block from starting with metacopy on.
        ovl_metacopy_def = false;
    }
    {
        Options o("lowerdir=a,upperdir=u,workdir=w,nfs_export=on");
        ASSERT_EQ(o.p.rc, 0);
        // Index was not asked for; NFS export needs it and brings it along.
        EXPECT_TRUE(o.o().nfs_export_on && o.o().index_on);
    }
    {
        // Redirects are followed by default (always-follow): no NFS export.
        Options o("lowerdir=a:b,nfs_export=on");
        ASSERT_EQ(o.p.rc, 0);
        EXPECT_FALSE(o.o().nfs_export_on);
        EXPECT_FALSE(o.o().index_on);
        EXPECT_NE(o.p.log.find("NFS export requires \"redirect_dir=nofollow\" on non-upper mount, falling back "
                               "to nfs_export=off."),
                  std::string::npos);
    }
    {
        Options o("lowerdir=a:b,nfs_export=on,redirect_dir=nofollow");
        ASSERT_EQ(o.p.rc, 0);
        EXPECT_TRUE(o.o().nfs_export_on);
    }
    {
        ovl_nfs_export_def = true;
        Options o("lowerdir=a,upperdir=u,workdir=w,index=off");
        ASSERT_EQ(o.p.rc, 0);
        EXPECT_FALSE(o.o().nfs_export_on);
        EXPECT_NE(o.p.log.find("overlayfs: disabling nfs_export due to index=off"), std::string::npos);
        // The NFS export default is still on here. It yields to the explicit metacopy=on, the
        // reverse of the last block, where the metacopy default yields to an explicit
        // nfs_export=on.
        Options m("lowerdir=a,upperdir=u,workdir=w,metacopy=on");
        ASSERT_EQ(m.p.rc, 0);
        EXPECT_FALSE(m.o().nfs_export_on);
        EXPECT_TRUE(m.o().metacopy_on);
        EXPECT_NE(m.p.log.find("overlayfs: disabling nfs_export due to metacopy=on"), std::string::npos);
        ovl_nfs_export_def = false;
    }
    {
        ovl_metacopy_def = true;
        Options o("lowerdir=a,upperdir=u,workdir=w,nfs_export=on");
        ASSERT_EQ(o.p.rc, 0);
        EXPECT_TRUE(o.o().nfs_export_on);
        EXPECT_FALSE(o.o().metacopy_on);
        EXPECT_NE(o.p.log.find("overlayfs: disabling metacopy due to nfs_export=on"), std::string::npos);
    }
}

TEST(OverlayOptions, upper_only_options_are_dropped_without_upper)
{
    Options o("lowerdir=a:b,workdir=w,index=on,volatile");
    ASSERT_EQ(o.p.rc, 0);
    // The value is dropped rather than kept unused, and the mount options still parse with
    // success.
    EXPECT_EQ(o.o().work_spec, nullptr);
    EXPECT_FALSE(o.o().index_on);
    EXPECT_FALSE(o.o().is_volatile);
    EXPECT_NE(o.p.log.find("option \"workdir=w\" is useless in a non-upper mount, ignore"), std::string::npos);
    EXPECT_NE(o.p.log.find("option \"index=on\" is useless in a non-upper mount, ignore"), std::string::npos);
    EXPECT_NE(o.p.log.find("option \"volatile\" is meaningless in a non-upper mount, ignoring it."),
              std::string::npos);
    Options x("lowerdir=a,upperdir=u,workdir=w,xino=on");
    EXPECT_EQ(x.o().xino, OVL_XINO_ON);
    // The last of two values for the same option counts.
    Options y("lowerdir=a,upperdir=u,workdir=w,xino=auto,xino=off");
    EXPECT_EQ(y.o().xino, OVL_XINO_OFF);
}

std::string shown(const ovl_options &o, bool upper, int ino_mode)
{
    static char buf[512];
    memset(buf, 0, sizeof(buf));
    seq_file m;
    m.buf = buf;
    m.size = sizeof(buf);
    ovl_options_show(&m, &o, upper, ino_mode);
    // The text is taken by count, not up to a NUL. The static buffer is wiped and reused by the
    // next call, which is fine because the result is a copy.
    return std::string(buf, m.count);
}

TEST(OverlayOptions, display_escapes_values_and_shows_only_changed_options)
{
    ParamGuard g;
    Options a("lowerdir=l o\\,w:x,upperdir=up,workdir=w\\\\k");
    ASSERT_EQ(a.p.rc, 0);
    // Space, backslash and comma come out as the octal codes 040, 134 and 054, while the colon
    // between layers stays as it is. The escapes from the mount text are kept, so the backslash
    // before the comma is encoded as well.
    EXPECT_EQ(shown(a.o(), true, 0), ",lowerdir=l\\040o\\134\\054w:x,upperdir=up,workdir=w\\134\\134k");
    // Without an upper layer neither upperdir nor workdir is shown, even though both are stored.
    EXPECT_EQ(shown(a.o(), false, 0), ",lowerdir=l\\040o\\134\\054w:x");
    Options b("lowerdir=a,upperdir=u,workdir=w,redirect_dir=on,index=on,nfs_export=off,xino=on,default_permissions,"
              "volatile");
    ASSERT_EQ(b.p.rc, 0);
    // nfs_export=off equals its default and is left out. xino=on is left out as well with inode
    // mode 0, but appears with -1 below.
    EXPECT_EQ(shown(b.o(), true, 0), ",lowerdir=a,upperdir=u,workdir=w,default_permissions,redirect_dir=on,index=on,"
                                     "volatile");
    EXPECT_EQ(shown(b.o(), true, -1), ",lowerdir=a,upperdir=u,workdir=w,default_permissions,redirect_dir=on,index=on,"
                                      "xino=on,volatile");
    // Changed after b was parsed: the display compares with the default at the time of showing, so
    // index=on now disappears.
    ovl_index_def = true;
    EXPECT_EQ(shown(b.o(), true, 0), ",lowerdir=a,upperdir=u,workdir=w,default_permissions,redirect_dir=on,volatile");
    Options c("lowerdir=a,upperdir=u,workdir=w,metacopy=on,index=off");
    // index=off is shown because the default is on at this point. The redirects that metacopy=on
    // brings with it are not listed.
    EXPECT_EQ(shown(c.o(), true, 0), ",lowerdir=a,upperdir=u,workdir=w,index=off,metacopy=on");
}

TEST(OverlayOptions, check_copy_up_reads_N_and_a_write_is_only_logged)
{
    const kparam_record *kp = nullptr;
    // Parameters sit in one contiguous array between the two bounds, so this one is found by name.
    // The ASSERT below must precede any use of kp.
    for (const kparam_record *p = __start___param; p < __stop___param; p++)
        if (!strcmp(p->name, "overlay.check_copy_up"))
            kp = p;
    ASSERT_NE(kp, nullptr);
    EXPECT_EQ(kp->perm, 0644);
    char buf[8] = {};
    EXPECT_EQ(kp->ops->get(buf, kp), 2);
    EXPECT_STREQ(buf, "N\n");
    seam_log_clear();
    EXPECT_EQ(kp->ops->set("Y", kp), 0);
    EXPECT_NE(std::string(seam_log()).find("overlayfs: \"check_copy_up\" module option is obsolete"),
              std::string::npos);
    // The write reported success, yet the value read is unchanged.
    EXPECT_EQ(kp->ops->get(buf, kp), 2);
    EXPECT_STREQ(buf, "N\n");
}

// Builds a head plus fid_bytes of filler and sets the first four bytes. The len byte is
// independent of the real size, so a case can store a length that does not match.
std::vector<u8> record(u8 version, u8 magic, u8 len, u8 flags, size_t fid_bytes)
{
    std::vector<u8> r(OVL_ORIGIN_HEAD + fid_bytes, 0x5a);
    r[0] = version;
    r[1] = magic;
    r[2] = len;
    r[3] = flags;
    return r;
}

int check(const std::vector<u8> &r, size_t len)
{
    // The record is copied to exactly its length so that the sanitizer
    // sees any read past it.
    auto *p = static_cast<u8 *>(malloc(len ? len : 1));
    memcpy(p, r.data(), len);
    int rc = ovl_origin_record_check(reinterpret_cast<ovl_origin_record *>(p), len);
    free(p);
    return rc;
}

TEST(OverlayRecords, stored_record_is_checked_against_the_bytes_read)
{
    // The head takes 21 bytes, so an eight-byte fid makes 29. A stored length of 30 runs past the
    // 29 bytes read, and 20 ends inside the head; both give -EINVAL, as does a wrong magic. A
    // record that is well formed but has an unknown version or flag, or no usable byte order,
    // gives -ENODATA instead.
    struct Case {
        std::vector<u8> r;
        size_t len;
        int rc;
        const char *what;
    } cases[] = {
        {record(0, 0xfb, 29, 1, 8), 29, 0, "big-endian record"},
        {record(0, 0xfb, 29, 5, 8), 29, 0, "upper record"},
        {record(0, 0xfb, 29, 2, 8), 29, 0, "any-endian only"},
        {record(0, 0xfb, 21, 1, 0), 21, 0, "empty fid"},
        {record(0, 0xfb, 29, 1, 8), 20, -EINVAL, "shorter than the head"},
        {record(0, 0xfb, 30, 1, 8), 29, -EINVAL, "rec_len past the bytes"},
        {record(0, 0xfb, 20, 1, 8), 29, -EINVAL, "rec_len inside the head"},
        {record(0, 0xfa, 29, 1, 8), 29, -EINVAL, "magic"},
        {record(1, 0xfb, 29, 1, 8), 29, -ENODATA, "version 1"},
        {record(0, 0xfb, 29, 9, 8), 29, -ENODATA, "flag bit 3"},
        {record(0, 0xfb, 29, 0, 8), 29, -ENODATA, "no byte order"},
        {record(0, 0xfb, 29, 4, 8), 29, -ENODATA, "upper without byte order"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check(c.r, c.len), c.rc) << c.what;
}

TEST(OverlayRecords, index_name_is_lowercase_hex_and_decodes_back)
{
    const u8 uuid[16] = {0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};
    const u32 fid[2] = {0x12345678, 0x9abcdef0};
    ovl_file_handle *fh = ovl_fh_build(1, uuid, fid, sizeof(fid), false);
    ASSERT_NE(fh, nullptr);
    // Three bytes precede the record, then come the 21-byte head and the eight fid bytes.
    EXPECT_EQ(ovl_fh_len(fh), 3u + 29u);
    EXPECT_EQ(fh->rec.flag_bits, OVL_ORIGIN_BIG_ENDIAN);
    // 3 + 21 = 24, a multiple of four, so the leading bytes put the fid's 32-bit words on an
    // aligned offset.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fh->rec.fid_bytes) - reinterpret_cast<uintptr_t>(fh), 24u);
    char *name = nullptr;
    ASSERT_EQ(ovl_index_name_from_handle(fh, &name), 0);
    // Two hex digits for each of the 29 record bytes; the three leading bytes are not part of the
    // name.
    ASSERT_EQ(strlen(name), 58u);
    // Reads as version 00, magic fb, length 1d (29), flags 01, fid type 01 and ab, the first uuid
    // byte.
    EXPECT_EQ(std::string(name, 12), "00fb1d0101ab");
    EXPECT_EQ(std::string(name).find_first_of("ABCDEF"), std::string::npos);
    ovl_file_handle *back = nullptr;
    ASSERT_EQ(ovl_index_name_decode(name, strlen(name), &back), 0);
    EXPECT_EQ(memcmp(&back->rec, &fh->rec, 29), 0);
    kfree(back);

    // Too short, bad digits, a rec_len past the name, an unknown form.
    EXPECT_EQ(ovl_index_name_decode(name, 41, &back), -EINVAL);
    std::string bad = name;
    bad[20] = 'g';
    EXPECT_EQ(ovl_index_name_decode(bad.c_str(), bad.size(), &back), -EINVAL);
    // 56 digits hold 28 bytes, but the length stored in them still says 29.
    EXPECT_EQ(ovl_index_name_decode(name, 56, &back), -EINVAL);
    std::string v1 = name;
    // This is the low digit of the version byte, so the name decodes to version 1 and gets the
    // same -ENODATA as a stored record would.
    v1[1] = '1';
    EXPECT_EQ(ovl_index_name_decode(v1.c_str(), v1.size(), &back), -ENODATA);
    kfree(name);

    // With no fid bytes the record is just the head, which gives the shortest name the decoder
    // accepts.
    ovl_file_handle *up = ovl_fh_build(0x81, uuid, fid, 0, true);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->rec.flag_bits, OVL_ORIGIN_BIG_ENDIAN | OVL_ORIGIN_UPPER);
    ASSERT_EQ(ovl_index_name_from_handle(up, &name), 0);
    EXPECT_EQ(strlen(name), OVL_INDEX_NAME_MIN);
    ASSERT_EQ(ovl_index_name_decode(name, strlen(name), &back), 0);
    kfree(back);
    kfree(name);
    kfree(up);
    kfree(fh);
    u8 big[OVL_FID_MAX_BYTES + 4] = {};
    // A fid over the limit gives no handle at all, so there is nothing to free.
    EXPECT_EQ(ovl_fh_build(1, uuid, big, sizeof(big), false), nullptr);
}

TEST(OverlayRecords, redirect_values)
{
    struct Case {
        std::string v;
        bool valid;
    } cases[] = {
        {"/", false},  {"a/", false},   {"a//b", false}, {"a/b", false}, {"", false},
        {"//a", false}, {"/a//b", false}, {"/a/", false}, {"/a/b", true}, {"a", true},
        {"/a", true},  {std::string("\0/", 2), false},
    };
    // A value is either a single name without a slash or an absolute path with no empty part and
    // no trailing slash. Passing the size lets the case with an embedded NUL arrive whole.
    for (const Case &c : cases)
        EXPECT_EQ(ovl_redirect_valid(c.v.data(), c.v.size()), c.valid) << c.v;
}

TEST(OverlayRecords, link_count_texts)
{
    char buf[OVL_NLINK_TEXT_MAX + 1];
    EXPECT_EQ(ovl_nlink_format(buf, 'U', 0), 3);
    EXPECT_STREQ(buf, "U+0");
    EXPECT_EQ(ovl_nlink_format(buf, 'L', -1), 3);
    EXPECT_STREQ(buf, "L-1");
    // The lowest int is written as a subtraction because 2147483648 does not fit an int. Its text
    // is the longest one: letter, sign and ten digits make 12.
    EXPECT_EQ(ovl_nlink_format(buf, 'L', -2147483647 - 1), 12);
    EXPECT_STREQ(buf, "L-2147483648");

    struct Case {
        const char *text;
        // The letter picks the base to which the signed number is added: "L+1" with lower 2 gives
        // 3, "U+0" with upper 7 gives 7. A sum of zero or less is refused, as with "L-2" on lower
        // 2.
        u32 lower, upper;
        bool ok;
        u32 nlink;
        int status;
    } cases[] = {
        {"L+1", 2, 7, true, 3, 0},
        {"U+0", 2, 7, true, 7, 0},
        {"U-5", 9, 2, false, 0, 0},
        {"L-2", 2, 1, false, 0, 0},
        {"X+1", 2, 2, false, 0, 3},
        {"L1", 2, 2, false, 0, 2},
        {"L+", 2, 2, false, 0, 2},
        {"L+1x", 2, 2, false, 0, 4},
        {"U", 2, 2, false, 0, 1},
        {"U+99999999999", 2, 2, false, 0, 13},
        {"U+9999999999", 2, 2, false, 0, 12},
    };
    for (const Case &c : cases) {
        u32 nlink = 0;
        // A starting value that no case expects, so a refusal that left the status unset would
        // fail the comparison.
        int status = -1;
        bool ok = ovl_nlink_decode(c.text, (int)strlen(c.text), c.lower, c.upper, &nlink, &status);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok)
            EXPECT_EQ(nlink, c.nlink) << c.text;
        else
            EXPECT_EQ(status, c.status) << c.text;
    }
}

TEST(OverlayRecords, attribute_names_in_kind_order)
{
    const char *want[] = {"opaque", "redirect", "origin", "impure", "nlink", "upper", "metacopy"};
    for (int i = 0; i < OVL_ATTR_COUNT; i++)
        EXPECT_EQ(std::string(ovl_attr_names[i]), std::string("trusted.overlay.") + want[i]);
    // The constant leaves out the terminating NUL and has to change together with the prefix.
    EXPECT_EQ(strlen(OVL_ATTR_PREFIX), OVL_ATTR_PREFIX_LEN);
}

} // namespace
