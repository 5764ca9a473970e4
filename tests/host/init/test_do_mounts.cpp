// Root device names over a fake block layer, the root options through the
// option parser, and the initial root's type.
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_block.h"
#include <morvu/do_mounts.h>
#include <morvu/init.h>
#include <morvu/string.h>

namespace {

bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }

// Each row gives disk name, partition number, device number, partition UUID and label. A slash in
// a device name is stored as "!", so /dev/mtd/root finds "mtd!root". The last two names have 31
// and 32 characters, on either side of the length limit.
const seam_block_part disks[] = {
    {"sda", 0, MKDEV(8, 0), nullptr, nullptr},
    {"sda", 1, MKDEV(8, 1), "abcd1234-01", "boot"},
    {"sda", 2, MKDEV(8, 2), "abcd1234-02", "rootfs"},
    {"sda", 0 + 10, MKDEV(8, 10), nullptr, nullptr},
    {"mmcblk0", 0, MKDEV(179, 0), nullptr, nullptr},
    {"mmcblk0", 2, MKDEV(179, 2), nullptr, nullptr},
    {"mtd!root", 0, MKDEV(31, 7), nullptr, nullptr},
    {"n234567890123456789012345678901", 0, MKDEV(100, 1), nullptr, nullptr},
    {"n2345678901234567890123456789012", 0, MKDEV(100, 2), nullptr, nullptr},
};

class RootNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        seam_block_set(disks, sizeof(disks) / sizeof(disks[0]));
        seam_block_refs = 0;
        root_wait_flag = 0;
        seam_log_clear();
    }
    void TearDown() override
    {
        // Checked after each test, so a lookup that leaves a device reference behind fails here
        // even if its result was right.
        EXPECT_EQ(seam_block_refs, 0) << "a block device reference was kept";
        seam_block_set(nullptr, 0);
    }
};

TEST_F(RootNames, names_resolve_by_the_rules)
{
    struct name_case {
        const char *name;
        dev_t devt;
    };
    // A result of 0 means no device. "1f02" is read as hex, major 0x1f = 31 and minor 2, while
    // "12g" is not hex. 4096 and 1048576 are each one past the largest major and minor. With
    // PARTNROFF=1 the lookup goes from partition 1 to 2. In mmcblk0p2 the "p" separates the
    // partition number from a disk name that itself ends in a digit.
    const name_case cases[] = {
        {"PARTUUID=ABCD1234-02", MKDEV(8, 2)}, // case ignored
        {"PARTUUID=ABCD", MKDEV(8, 1)},        // only the given length is compared
        {"PARTUUID=abcd1234-01/PARTNROFF=1", MKDEV(8, 2)},
        {"PARTUUID=abcd1234-01/PARTNROFF=5", 0}, // no such partition
        {"PARTUUID=ffff", 0},
        {"PARTLABEL=rootfs", MKDEV(8, 2)},
        {"PARTLABEL=ROOTFS", 0},
        {"1f02", MKDEV(31, 2)},
        {"31:2", MKDEV(31, 2)},
        {"31:2:9", MKDEV(31, 2)},
        {"31:2x", 0},
        {"4096:0", 0},
        {"1:1048576", 0},
        {"12g", 0},
        {"/dev/nfs", MKDEV(0, 255)},
        {"/dev/cifs", MKDEV(0, 254)},
        {"/dev/ram", MKDEV(1, 0)},
        {"/dev/sda", MKDEV(8, 0)},
        {"/dev/sda2", MKDEV(8, 2)},
        {"/dev/sda10", MKDEV(8, 10)},
        {"/dev/sda0", 0},  // digits may not start with 0
        {"/dev/sda01", 0},
        {"/dev/mmcblk0p2", MKDEV(179, 2)},
        {"/dev/mmcblk0p3", 0},
        {"/dev/mtd/root", MKDEV(31, 7)},
        {"/dev/123", 0},
        {"/dev/n234567890123456789012345678901", MKDEV(100, 1)}, // 31 characters
        {"/dev/n2345678901234567890123456789012", 0},           // 32
    };
    for (const name_case &c : cases)
        EXPECT_EQ(name_to_dev_t(c.name), c.devt) << c.name;
}

TEST_F(RootNames, an_invalid_partuuid_is_reported_and_disables_rootwait)
{
    // The four bad forms are an empty id, text after the offset's number, an empty id before an
    // offset, and an offset without a number.
    for (const char *name : {"PARTUUID=", "PARTUUID=abcd/PARTNROFF=1x", "PARTUUID=/PARTNROFF=1",
                             "PARTUUID=abcd/PARTNROFF="}) {
        seam_log_clear();
        // Set again in each round, because the failed lookup before it cleared the flag.
        root_wait_flag = 1;
        EXPECT_EQ(name_to_dev_t(name), 0u) << name;
        EXPECT_TRUE(log_has("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\n"))
            << name << ": " << seam_log();
        EXPECT_TRUE(log_has("Disabling rootwait; root= is invalid.")) << name;
        EXPECT_EQ(root_wait_flag, 0);
    }
    seam_log_clear();
    // A negative offset is valid: partition 1 and -1 give partition 0. An id that is merely
    // unknown is not reported as invalid either.
    EXPECT_EQ(name_to_dev_t("PARTUUID=abcd1234-01/PARTNROFF=-1"), MKDEV(8, 0)) << "partition 0 is the disk";
    EXPECT_FALSE(log_has("invalid"));
    seam_log_clear();
    // The loop left the wait flag at 0, so the format error is reported without the second
    // message.
    EXPECT_EQ(name_to_dev_t("PARTUUID="), 0u);
    EXPECT_FALSE(log_has("Disabling rootwait")) << "only said when rootwait was on";
}

// One word of the command line through the normal parse.
void normal_word(const char *word)
{
    // Static because handlers keep pointers into the word, as root_mount_opts does. The next call
    // overwrites the buffer, so such a value must be checked before another word is passed.
    static char buf[256];
    strcpy(buf, word);
    char *eq = strchr(buf, '=');
    char *val = nullptr;
    // Splits the word the way the parser does. A word without an equals sign gets a null value,
    // which differs from an empty one.
    if (eq) {
        *eq = 0;
        val = eq + 1;
    }
    boot_unknown_option(buf, val, nullptr, nullptr);
}

class RootOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        boot_options_reset();
        root_name[0] = 0;
        // Starts with bit 0 set, the bit that "ro" sets and "rw" clears.
        root_mount_flags = 0x8001;
        root_wait_flag = 0;
        root_delay_s = 0;
        root_fs_types = nullptr;
        initrd_phys_start = 0;
        initrd_phys_size = 0;
        seam_log_clear();
    }
    // Resets again afterwards, since these globals would otherwise carry over into the next test.
    void TearDown() override { boot_options_reset(); }
};

TEST_F(RootOptions, options_set_their_variables)
{
    normal_word("rw");
    normal_word("ro");
    EXPECT_EQ(root_mount_flags, 0x8001) << "the last of rw and ro wins";
    normal_word("rw");
    EXPECT_EQ(root_mount_flags, 0x8000);
    // The number may carry a base prefix: 0x10 is 16 seconds.
    normal_word("rootdelay=0x10");
    EXPECT_EQ(root_delay_s, 16u);
    normal_word("rootwait=1");
    EXPECT_EQ(root_wait_flag, 0) << "rootwait takes no value";
    // Slots 0 and 1 hold the defaults HOME and TERM, so the first extra word lands in slot 2.
    EXPECT_STREQ(init_envp[2], "rootwait=1") << "an unhandled word goes to process 1";
    normal_word("rootwait");
    EXPECT_EQ(root_wait_flag, 1);
    normal_word("rootfstype=ubifs,ramfs");
    EXPECT_STREQ(root_fs_types, "ubifs,ramfs");
    normal_word("rootflags=noatime");
    EXPECT_STREQ(root_mount_opts, "noatime");
    // The value is 5 + 60 = 65 characters long. The name keeps 63 of them and a terminator, and
    // substr(5, 63) skips "root=" to match.
    std::string long_root = "root=/dev/" + std::string(60, 'x');
    normal_word(long_root.c_str());
    EXPECT_EQ(strlen(root_name), 63u);
    EXPECT_EQ(std::string(root_name), long_root.substr(5, 63));
    normal_word("load_ramdisk=1");
    EXPECT_TRUE(log_has("ignoring the deprecated load_ramdisk= option\n"));
    EXPECT_EQ(seam_log_last_level(), 4);
    // Saved and put back at the end, so that "noinitrd" does not affect later tests.
    int enabled = initrd_mount_enabled;
    normal_word("noinitrd");
    EXPECT_EQ(initrd_mount_enabled, 0);
    initrd_mount_enabled = enabled;
}

TEST_F(RootOptions, the_early_initrd_options_take_start_and_size)
{
    // The literal is in two parts because "\0" followed directly by another digit would be read as
    // one longer octal escape. The value starts at a + 7, after six letters and the terminator.
    char a[] = "initrd\0" "0x1000,4K";
    boot_early_option_handler(a, a + 7, nullptr, nullptr);
    EXPECT_EQ(initrd_phys_start, 0x1000u);
    EXPECT_EQ(initrd_phys_size, 4096u);
    char b[] = "initrdmem\0" "2M";
    boot_early_option_handler(b, b + 10, nullptr, nullptr);
    // 2M is 2 << 20. Without a comma just the start changes, so the size is still 4096 from the
    // option before.
    EXPECT_EQ(initrd_phys_start, 2u << 20);
    EXPECT_EQ(initrd_phys_size, 4096u) << "without a comma the size stays";
    EXPECT_FALSE(log_has("Malformed"));
    char c[] = "initrd";
    // A null value stands for "initrd" without an equals sign.
    boot_early_option_handler(c, nullptr, nullptr, nullptr);
    EXPECT_TRUE(log_has("Malformed early option 'initrd'"));
}

TEST_F(RootOptions, the_initial_root_is_tmpfs_without_a_root_or_when_asked)
{
    struct type_case {
        const char *root;
        const char *types;
        bool tmpfs;
    };
    // "tmpfs" counts anywhere in the list of types, not just as the first entry.
    char ramfs[] = "ramfs", tmpfs[] = "ext4,tmpfs";
    // With no type list, an empty root name selects tmpfs and a named root does not. A type list
    // decides by itself, whatever the root name is.
    const type_case cases[] = {
        {"", nullptr, true}, {"/dev/sda1", nullptr, false}, {"", ramfs, false}, {"/dev/sda1", tmpfs, true},
    };
    for (const type_case &c : cases) {
        strcpy(root_name, c.root);
        root_fs_types = const_cast<char *>(c.types);
        EXPECT_EQ(rootfs_choose_tmpfs(), 0);
        EXPECT_EQ(rootfs_is_tmpfs, c.tmpfs) << c.root << " " << (c.types ? c.types : "-");
    }
    root_name[0] = 0;
    // The pointer refers to arrays local to this test, so it must not be left set when the test
    // returns.
    root_fs_types = nullptr;
}

} // namespace
