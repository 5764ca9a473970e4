// The mounted file system's pure parts: the option text, the volume names,
// the format-version parameter, the inode validation table, the flag
// conversions, entry sizes and the device-number encoding.
#include "ubifs_test.h"
#include <morvu/kdev_t.h>

namespace {

// Checks the conversions a mount needs: option text to mount state, volume names to UBI open
// calls, the version parameter, inode rules, flags, entry sizes and device numbers. The fixture
// wraps a small instance, and its parse helper clears the log before each call, so a message found
// afterwards comes from that call. Volume names are checked through the record kept by a fake UBI
// that opens nothing. The default version and that record are globals, which the tests restore or
// clear themselves.
struct options_fs : ubifs_test_fs {
    options_fs() : ubifs_test_fs(20, 126976, 2048, 2048) {}
    int parse(const char *text, int remount = 0)
    {
        // The parser takes writable text, so it gets a copy. The copy is gone when this returns,
        // so names kept in the instance need memory of their own.
        std::string copy(text);
        seam_log_clear();
        return ubifs_options_parse(c, copy.data(), remount);
    }
};

TEST(UbifsOptions, each_word_sets_its_state)
{
    options_fs t;
    // The empty word between the two commas is skipped. The two-way options hold 2 for the
    // spelling used here and 1 for the opposite one below, and skip_data_crc is the inverse of
    // chk_data_crc.
    ASSERT_EQ(t.parse("fast_unmount,,bulk_read,chk_data_crc,compr=zstd,assert=panic,ubi=0,vol=1"), 0);
    EXPECT_EQ(t.c->option_state.unmount_mode, 2u);
    EXPECT_EQ(t.c->option_state.bulk_read, 2u);
    EXPECT_TRUE(t.c->bulk_read);
    EXPECT_EQ(t.c->option_state.chk_data_crc, 2u);
    EXPECT_FALSE(t.c->skip_data_crc);
    EXPECT_TRUE(t.c->option_state.override_compr);
    EXPECT_EQ(t.c->option_state.compr_type, 3u);
    EXPECT_EQ(t.c->default_compr, 3);
    EXPECT_EQ(t.c->assert_mode, 2u);
    // Parsed over the same instance, so each word has to replace what the first text set.
    ASSERT_EQ(t.parse("norm_unmount,no_bulk_read,no_chk_data_crc,compr=none,assert=report"), 0);
    EXPECT_EQ(t.c->option_state.unmount_mode, 1u);
    EXPECT_EQ(t.c->option_state.bulk_read, 1u);
    EXPECT_FALSE(t.c->bulk_read);
    EXPECT_TRUE(t.c->skip_data_crc);
    EXPECT_EQ(t.c->default_compr, 0);
    EXPECT_EQ(t.c->assert_mode, 0u);
}

TEST(UbifsOptions, refused_words_name_themselves)
{
    struct {
        const char *text, *message;
    } cases[] = {
        {"compr=lzma", "unknown compressor \"lzma\""},
        {"assert=loud", "unknown assert action \"loud\""},
        {"frobnicate", "unrecognized mount option \"frobnicate\" or missing value"},
        {"compr", "unrecognized mount option \"compr\" or missing value"},
    };
    for (auto &k : cases) {
        options_fs t;
        EXPECT_EQ(t.parse(k.text), -EINVAL) << k.text;
        EXPECT_TRUE(ubifs_log_has(k.message)) << k.text << seam_log();
    }
    options_fs t;
    EXPECT_EQ(t.parse("frobnicate"), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("UBIFS: parse frobnicate"));
    // sync is accepted after the notice.
    EXPECT_EQ(t.parse("sync"), 0);
    EXPECT_TRUE(ubifs_log_has("UBIFS: parse sync"));
}

TEST(UbifsOptions, the_key_name_is_kept_on_a_first_mount_only)
{
    options_fs t;
    ASSERT_EQ(t.parse("auth_key=k1,auth_hash_name=sha256"), 0);
    ASSERT_NE(t.c->auth_key_name, nullptr);
    EXPECT_STREQ(t.c->auth_key_name, "k1");
    EXPECT_STREQ(t.c->auth_hash_name, "sha256");
    // The last argument marks a remount: the word is accepted, but k1 stays.
    ASSERT_EQ(t.parse("auth_key=k2", 1), 0);
    EXPECT_STREQ(t.c->auth_key_name, "k1");
    kfree(t.c->auth_key_name);
    kfree(t.c->auth_hash_name);
}

TEST(UbifsVolumeNames, each_form_opens_its_volume)
{
    using o = fake_ubi_open;
    struct {
        const char *name;
        // The calls expected to reach UBI, in order: the name is tried as a path first, then in
        // its parsed form. ubi1 is volume 1 of device 0, ubi1_0 is volume 0 of device 1, and -1
        // marks a number that is not given.
        std::vector<o> opens;
    } cases[] = {
        {"ubi0", {{o::by_path, -1, -1, "ubi0"}, {o::by_number, 0, 0, ""}}},
        {"ubi1", {{o::by_path, -1, -1, "ubi1"}, {o::by_number, 0, 1, ""}}},
        {"ubi1_0", {{o::by_path, -1, -1, "ubi1_0"}, {o::by_number, 1, 0, ""}}},
        {"ubi0x10_2", {{o::by_path, -1, -1, "ubi0x10_2"}, {o::by_number, 16, 2, ""}}},
        {"ubi1:data", {{o::by_path, -1, -1, "ubi1:data"}, {o::by_name, 1, -1, "data"}}},
        {"ubi0!rootfs", {{o::by_path, -1, -1, "ubi0!rootfs"}, {o::by_name, 0, -1, "rootfs"}}},
        {"ubi:rootfs", {{o::by_path, -1, -1, "ubi:rootfs"}, {o::by_name, 0, -1, "rootfs"}}},
        {"/dev/ubi0_0", {{o::by_path, -1, -1, "/dev/ubi0_0"}}},
        {"ubi0_", {{o::by_path, -1, -1, "ubi0_"}}},
        {"ubi0_1x", {{o::by_path, -1, -1, "ubi0_1x"}, }},
        {"ubix", {{o::by_path, -1, -1, "ubix"}}},
        {"mtd0", {{o::by_path, -1, -1, "mtd0"}}},
    };
    for (auto &k : cases) {
        fake_ubi_opens.clear();
        ubi_volume_desc *d = ubifs_volume_open_by_name(k.name, UBI_OPEN_READ);
        ASSERT_TRUE(IS_ERR(d)) << k.name;
        bool opened = k.opens.size() > 1;
        // The fake opens nothing: a form that reaches UBI gives its -ENODEV.
        EXPECT_EQ(PTR_ERR(d), opened ? -ENODEV : -EINVAL) << k.name;
        EXPECT_EQ(fake_ubi_opens, k.opens) << k.name;
    }
    // An empty or null name is refused before the path is tried.
    fake_ubi_opens.clear();
    EXPECT_EQ(PTR_ERR(ubifs_volume_open_by_name("", UBI_OPEN_READ)), -EINVAL);
    EXPECT_EQ(PTR_ERR(ubifs_volume_open_by_name(nullptr, UBI_OPEN_READ)), -EINVAL);
    EXPECT_TRUE(fake_ubi_opens.empty());
}

TEST(UbifsDefaultVersion, only_four_and_five_are_taken)
{
    int saved = ubifs_default_version;
    EXPECT_EQ(ubifs_format_version_param_set("4", nullptr), 0);
    EXPECT_EQ(ubifs_default_version, 4);
    EXPECT_EQ(ubifs_format_version_param_set("5", nullptr), 0);
    EXPECT_EQ(ubifs_default_version, 5);
    for (const char *bad : {"3", "6", "", "x", "4x", "-5"})
        EXPECT_EQ(ubifs_format_version_param_set(bad, nullptr), -EINVAL) << bad;
    // The refused texts left the last good value in place.
    EXPECT_EQ(ubifs_default_version, 5);
    ubifs_default_version = saved;
}

TEST(UbifsInodeValidation, each_rule_has_its_number)
{
    options_fs t;
    struct {
        umode_t mode;
        long long size;
        int data_len;
        unsigned xattr_cnt, xattr_names;
        bool xattr;
        // The number of the broken rule, or 0 for a valid inode. The limits themselves are
        // allowed: a size of 2^41 passes and one byte more breaks rule 1; 65000 + 536 = 65536
        // passes and 65537 breaks rule 3. Device nodes pass with 4 or 8 bytes of data and fail
        // with 6.
        int want;
    } cases[] = {
        {S_IFREG | 0644, (1LL << 41) + 1, 0, 0, 0, false, 1},
        {S_IFREG | 0644, 1LL << 41, 0, 0, 0, false, 0},
        {S_IFREG | 0644, 0, 0, 65000, 536, false, 0},
        {S_IFREG | 0644, 0, 0, 65000, 537, false, 3},
        {S_IFREG | 0644, 0, 4097, 0, 0, true, 4},
        {S_IFDIR | 0755, 0, 0, 0, 0, true, 5},
        {S_IFREG | 0644, 0, 10, 0, 0, false, 10},
        {S_IFREG | 0644, 0, 10, 0, 0, true, 0},
        {S_IFDIR | 0755, 160, 8, 0, 0, false, 11},
        {S_IFLNK | 0777, 0, 0, 0, 0, false, 12},
        {S_IFLNK | 0777, 4096, 4096, 0, 0, false, 0},
        {S_IFCHR | 0644, 0, 6, 0, 0, false, 13},
        {S_IFBLK | 0644, 0, 8, 0, 0, false, 0},
        {S_IFCHR | 0644, 0, 4, 0, 0, false, 0},
        {S_IFIFO | 0644, 0, 4, 0, 0, false, 14},
        {S_IFSOCK | 0644, 0, 0, 0, 0, false, 0},
        {0170000, 0, 0, 0, 0, false, 15},
    };
    for (auto &k : cases) {
        struct ubifs_inode ui {};
        ui.vfs_inode.i_mode = k.mode;
        ui.vfs_inode.i_size = k.size;
        ui.data_len = k.data_len;
        ui.xattr_cnt = k.xattr_cnt;
        ui.xattr_names = k.xattr_names;
        ui.xattr = k.xattr;
        EXPECT_EQ(ubifs_inode_validate(t.c, &ui.vfs_inode), k.want) << std::oct << k.mode << std::dec << " "
                                                                    << k.data_len;
    }
    // The message is from the first case, 2^41 + 1.
    EXPECT_TRUE(ubifs_log_has("inode is too large (2199023255553)"));
}

TEST(UbifsInodeFlags, generic_forms_and_the_vfs_mirror)
{
    EXPECT_EQ(ubifs_flags_to_generic(0x0F), 0x3Cu);
    // Three flags go in and two bits come out: UBIFS_XATTR_FL has no generic form.
    EXPECT_EQ(ubifs_flags_to_generic(UBIFS_DIRSYNC_FL | UBIFS_CRYPT_FL | UBIFS_XATTR_FL), 0x10800u);
    EXPECT_EQ(ubifs_flags_from_generic(0x1003C), 0x1Fu);
    EXPECT_EQ(ubifs_flags_from_generic(0x8), static_cast<u32>(UBIFS_SYNC_FL));
    struct ubifs_inode ui {};
    // IFL_IMMUTABLE and IFL_DIRSYNC start set without their UBIFS bits and have to be cleared;
    // IFL_NOATIME is not mirrored and stays.
    ui.vfs_inode.i_flags = IFL_NOATIME | IFL_IMMUTABLE | IFL_DIRSYNC;
    ui.flags = UBIFS_SYNC_FL | UBIFS_APPEND_FL | UBIFS_CRYPT_FL | UBIFS_COMPR_FL;
    ubifs_inode_flags_apply(&ui.vfs_inode);
    // The five mirrored flags follow the UBIFS bits; others stay.
    EXPECT_EQ(ui.vfs_inode.i_flags, IFL_NOATIME | IFL_SYNC | IFL_APPEND | 0x4000u);
}

TEST(UbifsEntries, sizes_and_device_numbers)
{
    // A 56-byte header, the name and a closing zero byte, rounded up to 8: a name of 7 gives 64, a
    // name of 8 gives 65 and so 72.
    EXPECT_EQ(ubifs_entry_size(1), 64);
    EXPECT_EQ(ubifs_entry_size(7), 64);
    EXPECT_EQ(ubifs_entry_size(8), 72);
    EXPECT_EQ(ubifs_entry_size(255), UBIFS_MAX_DENT_NODE_SZ);
    for (dev_t d : {MKDEV(5, 1), MKDEV(4095, 0), MKDEV(1, 0xFFFFF), MKDEV(300, 4096)})
        EXPECT_EQ(ubifs_dev_decode(ubifs_dev_encode(d)), d);
    // Minor low 8 bits, major in 8-19, the minor's rest from bit 20.
    EXPECT_EQ(ubifs_dev_encode(MKDEV(0x123, 0x45678)), 0x45612378u);
}

} // namespace
