// Mount options of the shared-memory file system: splitting the legacy
// string, parsing each option into the context record, remounting with new
// limits and the options shown for a mount.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#undef EDEADLOCK // the kernel's value follows
#include "seam/seam.h"
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_parser.h>
#include <morvu/mm.h>
#include <morvu/seq_file.h>
#include <morvu/shmem_fs.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Drives the mount option code through real file system contexts, without mounting anything. Text
// goes through shmem_options_split, which hands each option to the parse_param of the context's
// type: record_param only writes down what it was given, while shmem_option_parse fills the option
// record in fs_private. A remount then applies that record to the limits found through fc->root,
// and the last test prints such limits back as text. Refusals are recognised by their return value
// and by the message in the seam log, which has to be cleared before each case.
bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }

struct recorded {
    std::string keys;
};

// Writes an option as key=[value]; and a flag as its bare key, so the brackets show exactly where
// the splitter ended a value. Returning 0 marks the option as handled, which lets the splitting go
// on.
int record_param(fs_context *fc, fs_parameter *param)
{
    auto *r = static_cast<recorded *>(fc->fs_private);
    r->keys += param->key;
    r->keys += param->type == fs_value_is_flag ? "" : "=[" + std::string(param->string) + "]";
    r->keys += ";";
    return 0;
}
constexpr fs_context_ops record_ops = {.parse_param = record_param, .parse_monolithic = shmem_options_split};
int record_init(fs_context *fc)
{
    fc->ops = &record_ops;
    return 0;
}
fs_type record_type = [] {
    fs_type t;
    t.name = "shmrecord";
    t.init_fs_context = record_init;
    return t;
}();

// Uses the same splitter as record_ops, but with the real parser, so a failure in these tests and
// not in the recording one points at the parsing.
constexpr fs_context_ops shmem_test_ops = {.free = shmem_context_free,
                                           .parse_param = shmem_option_parse,
                                           .parse_monolithic = shmem_options_split,
                                           .reconfigure = shmem_remount_apply};
int shmem_test_init(fs_context *fc)
{
    fc->ops = &shmem_test_ops;
    return shmem_context_init(fc);
}
fs_type shmem_test_type = [] {
    fs_type t;
    t.name = "tmpfs";
    t.init_fs_context = shmem_test_init;
    return t;
}();

struct ram_pages {
    // Member initializers run before the constructor body, so this keeps the old count before it
    // is replaced.
    unsigned long saved = _totalram_pages;
    explicit ram_pages(unsigned long n) { _totalram_pages = n; }
    ~ram_pages() { _totalram_pages = saved; }
};

struct shmem_context {
    fs_context *fc = fs_context_for_mount(&shmem_test_type, 0);
    // A constructor cannot use the ASSERT macros, which return from the function they are in.
    shmem_context() { EXPECT_FALSE(IS_ERR(fc)); }
    ~shmem_context() { put_fs_context(fc); }
    shmem_mount_options *opts() const { return static_cast<shmem_mount_options *>(fc->fs_private); }
    int split(const char *s)
    {
        // The splitter takes a writable string, so a literal has to be copied first.
        std::string copy = s;
        return shmem_options_split(fc, copy.data());
    }
};

TEST(shmem_options, a_comma_before_a_digit_stays_in_the_value)
{
    fs_context *fc = fs_context_for_mount(&record_type, 0);
    ASSERT_FALSE(IS_ERR(fc));
    recorded r;
    fc->fs_private = &r;
    // The commas before 1 and 3 stay in the mpol value, and the one before size ends it. The empty
    // piece between two commas yields no call, while =x is passed on with an empty key.
    char text[] = "mpol=bind:0,1,3-4,size=10%,,nr_inodes=5,inode32,=x";
    EXPECT_EQ(shmem_options_split(fc, text), 0);
    EXPECT_EQ(r.keys, "mpol=[bind:0,1,3-4];size=[10%];nr_inodes=[5];inode32;=[x];");
    // fs_private points at a local of this test, so it is detached before the context is put.
    fc->fs_private = nullptr;
    put_fs_context(fc);
}

TEST(shmem_options, each_option_sets_its_field_or_is_refused)
{
    // Fixes the RAM size so that percentages have known results: 50% of 65536 pages is 32768. It
    // also sets the overflow point, as 70000000000 x 4096 x 65536 is about 1.88e19 and 64 bits end
    // near 1.84e19.
    ram_pages ram(65536);
    struct {
        const char *text;
        int ret;
        u64 blocks, inodes;
        u16 mode;
        // Tells an option that was given from one left out: size=0 and the empty string both leave
        // blocks at 0, but only the first sets SHMEM_SEEN_BLOCKS.
        u32 seen;
        const char *log; // expected message of a refusal
    } cases[] = {
        {"", 0, 0, 0, 01777, 0, nullptr},
        {"size=50%", 0, 32768, 0, 01777, SHMEM_SEEN_BLOCKS, nullptr},
        {"size=25%", 0, 16384, 0, 01777, SHMEM_SEEN_BLOCKS, nullptr},
        {"size=1M", 0, 256, 0, 01777, SHMEM_SEEN_BLOCKS, nullptr},
        {"size=4097", 0, 2, 0, 01777, SHMEM_SEEN_BLOCKS, nullptr}, // a partial page counts whole
        {"size=0", 0, 0, 0, 01777, SHMEM_SEEN_BLOCKS, nullptr},
        {"nr_blocks=0x10", 0, 16, 0, 01777, SHMEM_SEEN_BLOCKS, nullptr},
        {"nr_inodes=1k", 0, 0, 1024, 01777, SHMEM_SEEN_INODES, nullptr},
        {"mode=0755", 0, 0, 0, 0755, 0, nullptr},
        {"mode=177777", 0, 0, 0, 07777, 0, nullptr},
        {"huge=never", 0, 0, 0, 01777, SHMEM_SEEN_HUGE, nullptr},
        {"inode32", 0, 0, 0, 01777, SHMEM_SEEN_INUMS, nullptr},
        {"size=4q", -EINVAL, 0, 0, 01777, 0, "Bad value for 'size'"},
        {"size=50%%", -EINVAL, 0, 0, 01777, 0, "Bad value for 'size'"},
        // N x 4096 x RAM pages must fit 64 bits; a wrapped product would be a small limit.
        {"size=70000000000%", -EINVAL, 0, 0, 01777, 0, "Bad value for 'size'"},
        {"nr_blocks=20E", -EINVAL, 0, 0, 01777, 0, "Bad value for 'nr_blocks'"},
        {"nr_inodes=99999999999999999999", -EINVAL, 0, 0, 01777, 0, "Bad value for 'nr_inodes'"},
        {"huge=always", -EINVAL, 0, 0, 01777, 0, "Unsupported parameter 'huge'"},
        {"mpol=interleave", -EINVAL, 0, 0, 01777, 0, "Unsupported parameter 'mpol'"},
        {"inode64", -EINVAL, 0, 0, 01777, 0, "Cannot use inode64 with <64bit inums in kernel"},
        {"uid=4294967295", -EINVAL, 0, 0, 01777, 0, "Bad value for 'uid'"},
        {"mode=9", -EINVAL, 0, 0, 01777, 0, "Bad value for 'mode'"},
    };
    for (const auto &c : cases) {
        // A fresh context for each case, so that no field or seen bit carries over from the one
        // before.
        shmem_context s;
        seam_log_clear();
        EXPECT_EQ(s.split(c.text), c.ret) << c.text;
        EXPECT_EQ(s.opts()->blocks, c.blocks) << c.text;
        EXPECT_EQ(s.opts()->inodes, c.inodes) << c.text;
        EXPECT_EQ(s.opts()->mode, c.mode) << c.text;
        EXPECT_EQ(s.opts()->seen, c.seen) << c.text;
        if (c.log) {
            EXPECT_TRUE(log_has(c.log)) << c.text << ": " << seam_log();
        }
    }
}

// The least a remount needs: root leads to sb, and sb to sbinfo with the limits and the use so
// far. These pointers refer to members of the same object, so it must not be copied or moved.
struct mounted {
    shmem_mount_state sbinfo = {};
    super_block sb = {};
    dentry root = {};
    mounted(u32 max_blocks, s64 used, u32 max_inodes, u32 free_inodes)
    {
        sbinfo.max_blocks = max_blocks;
        sbinfo.used_blocks = used;
        sbinfo.max_inodes = max_inodes;
        sbinfo.free_inodes = free_inodes;
        sbinfo.mode = 01777;
        spin_lock_init(&sbinfo.stat_lock);
        sb.s_fs_info = &sbinfo;
        root.d_sb = &sb;
    }
    int remount(const char *text)
    {
        shmem_context s;
        s.fc->root = &root;
        int ret = s.split(text);
        // Limits are applied only when the whole text was parsed, so a refused option leaves the
        // mount as it was.
        if (!ret)
            ret = shmem_remount_apply(s.fc);
        // root belongs to this object and no reference was taken for the context, so it is
        // detached before the destructor of s puts the context.
        s.fc->root = nullptr;
        return ret;
    }
};

// A maximum of 0 means no limit. With 10 blocks in use, 32k is 8 pages and too small, while 40k is
// exactly 10 and fits. Inodes in use are the maximum less the free ones, 50 - 40 = 10, so a new
// maximum of 20 leaves 10 free and one of 5 is refused.
TEST(shmem_options, remount_limits_apply_only_when_they_fit)
{
    struct {
        u32 max_blocks;
        s64 used;
        u32 max_inodes, free_inodes;
        const char *text;
        int ret;
        const char *log;
        u32 want_blocks, want_inodes, want_free;
    } cases[] = {
        {0, 0, 0, 0, "size=1M", -EINVAL, "Cannot retroactively limit size", 0, 0, 0},
        {0, 0, 0, 0, "nr_inodes=10", -EINVAL, "Cannot retroactively limit inodes", 0, 0, 0},
        {100, 10, 0, 0, "size=32k", -EINVAL, "Too small a size for current use", 100, 0, 0},
        {100, 10, 50, 40, "nr_inodes=5", -EINVAL, "Too few inodes for current use", 100, 50, 40},
        // The size fails first: the inode limit is not applied either.
        {0, 0, 50, 40, "nr_inodes=20,size=1M", -EINVAL, "Cannot retroactively limit size", 0, 50, 40},
        {100, 10, 50, 40, "size=0", 0, nullptr, 0, 50, 40},
        {100, 10, 50, 40, "size=40k,nr_inodes=20", 0, nullptr, 10, 20, 10},
        {100, 10, 50, 40, "mode=0700,uid=5,gid=6", 0, nullptr, 100, 50, 40},
    };
    for (const auto &c : cases) {
        mounted m(c.max_blocks, c.used, c.max_inodes, c.free_inodes);
        seam_log_clear();
        EXPECT_EQ(m.remount(c.text), c.ret) << c.text;
        if (c.log) {
            EXPECT_TRUE(log_has(c.log)) << c.text << ": " << seam_log();
        }
        EXPECT_EQ(m.sbinfo.max_blocks, c.want_blocks) << c.text;
        EXPECT_EQ(m.sbinfo.max_inodes, c.want_inodes) << c.text;
        EXPECT_EQ(m.sbinfo.free_inodes, c.want_free) << c.text;
        // A remount never changes the root's owner or mode.
        EXPECT_EQ(m.sbinfo.mode, 01777) << c.text;
        EXPECT_EQ(m.sbinfo.uid, 0u) << c.text;
    }
}

TEST(shmem_options, shown_options_are_those_that_differ_from_the_defaults)
{
    ram_pages ram(65536);
    char buf[256];
    auto show = [&](const shmem_mount_state &st) {
        seq_file m;
        m.buf = buf;
        m.size = sizeof(buf);
        shmem_options_show_state(&m, &st);
        // Built from the count, so the text need not end in a null byte.
        return std::string(buf, m.count);
    };
    shmem_mount_state st = {};
    // Half of the 65536 RAM pages is the default for both limits, so neither is shown.
    st.max_blocks = 32768;
    st.max_inodes = 32768;
    st.mode = 01777;
    EXPECT_EQ(show(st), "");
    st.max_blocks = 16384;
    // 16384 pages of 4 KB are 65536k.
    EXPECT_EQ(show(st), ",size=65536k");
    st.max_blocks = 32768;
    // No limit on inodes still differs from the default, so the 0 is shown.
    st.max_inodes = 0;
    st.mode = 0700;
    st.uid = 5;
    st.gid = 6;
    EXPECT_EQ(show(st), ",nr_inodes=0,mode=700,uid=5,gid=6");
}

} // namespace
