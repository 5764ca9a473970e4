// The file-system type registry: registration rules, lookups by name with
// sub-types and module requests, and the two listings.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include "seam/seam.h"
#include <morvu/fs.h>
#include <morvu/module.h>
#include "seam/seam_umh.h"
#include <morvu/seq_file.h>

namespace {

// Tests one process-wide registry that links the caller's own records, so a record has to stay in
// memory while it is registered. The guard registers on construction and unregisters on
// destruction, expecting 0 from both. Tests declare it after its records, so it is destroyed
// before them. Request counts and log text are shared state too, so a test takes a snapshot or
// clears them before the call it checks.
struct registered {
    fs_type *t;
    explicit registered(fs_type *type) : t(type) { EXPECT_EQ(register_filesystem(t), 0); }
    ~registered() { EXPECT_EQ(unregister_filesystem(t), 0); }
};

TEST(FsTypeRegistry, refuses_duplicates_and_unknown_removals)
{
    fs_type a = {}, a2 = {}, stray = {};
    a.name = "regtest_a";
    a2.name = "regtest_a";
    stray.name = "regtest_stray";
    registered ra(&a);
    EXPECT_EQ(register_filesystem(&a2), -EBUSY) << "same name";
    EXPECT_EQ(register_filesystem(&a), -EBUSY) << "same record";
    EXPECT_EQ(unregister_filesystem(&stray), -EINVAL);
    // A refused record stays unlinked, so a2 can go out of scope without the registry pointing
    // into this stack frame.
    EXPECT_EQ(a2.next, nullptr);
}

TEST(FsTypeRegistry, lookup_pins_the_owner_and_honours_subtypes)
{
    module owner = {};
    // A stored count of 1 reads as no users: the lookup below brings module_refcount to 1, and the
    // release takes it back to 0.
    atomic_set(&owner.ref_count, 1);
    fs_type plain = {}, fuse = {};
    plain.name = "regtest_plain";
    plain.owner = &owner;
    fuse.name = "regtest_fuse";
    fuse.fs_flags = FS_HAS_SUBTYPE;
    registered rp(&plain), rf(&fuse);

    fs_type *t = get_fs_type("regtest_plain");
    ASSERT_EQ(t, &plain);
    EXPECT_EQ(module_refcount(&owner), 1);
    release_fs_type(t);
    EXPECT_EQ(module_refcount(&owner), 0);

    int requests = seam_kmod_requests;
    EXPECT_EQ(get_fs_type("regtest_plain.sub"), nullptr) << "no sub-types without the flag";
    EXPECT_EQ(module_refcount(&owner), 0) << "the module reference is dropped again";
    EXPECT_EQ(seam_kmod_requests, requests) << "found, so nothing is requested";
    EXPECT_EQ(get_fs_type("regtest_fuse.sshfs"), &fuse);

    owner.state = MODULE_STATE_GOING;
    EXPECT_EQ(get_fs_type("regtest_plain"), nullptr) << "a module going away ends the lookup";
    owner.state = MODULE_STATE_LIVE;
}

TEST(FsTypeRegistry, unknown_dotted_name_requests_the_part_before_the_dot)
{
    seam_log_clear();
    int requests = seam_kmod_requests;
    EXPECT_EQ(get_fs_type("nosuchfs.sub"), nullptr);
    EXPECT_EQ(seam_kmod_requests, requests + 1);
    EXPECT_STREQ(seam_kmod_last_name, "fs-nosuchfs");
    EXPECT_EQ(std::string(seam_log()).find("still no fs"), std::string::npos) << "a failed request is silent";
}

TEST(FsTypeRegistry, root_mount_list_stops_before_a_line_that_does_not_fit)
{
    // 37 lines of 107 bytes and one of 56 leave 4015 bytes written: below
    // the 4016 mark, so one more line is due, but 107 bytes no longer fit.
    static char names[45][101];
    static fs_type types[45];
    for (int i = 0; i < 45; i++) {
        // A line is the 6 bytes of "nodev\t", the name and a newline: 6 + 100 + 1 = 107, or 6 + 49
        // + 1 = 56 for the short one at index 37.
        int len = i == 37 ? 49 : 100;
        memset(names[i], 'a' + i % 26, (size_t)len);
        // Two capitals keep the names distinct once the fill letter repeats after 26: i = 30
        // starts with "BE". A repeated name would be refused with -EBUSY.
        names[i][0] = (char)('A' + i / 26);
        names[i][1] = (char)('A' + i % 26);
        names[i][len] = 0;
        types[i] = {};
        types[i].name = names[i];
        ASSERT_EQ(register_filesystem(&types[i]), 0);
    }
    char *page = static_cast<char *>(malloc(4096));
    int len = fill_fs_type_list(page);
    // The exact total needs these types to be first in the list, so nothing else may be registered
    // when the test starts.
    EXPECT_EQ(len, 37 * 107 + 56);
    EXPECT_EQ(page[len], 0);
    EXPECT_EQ(page[len - 1], '\n') << "no line is cut";
    EXPECT_EQ(std::string(page, 6), "nodev\t");
    free(page);
    // All 45 have to go before the next part; they fill the page, and a type registered after them
    // would not be listed.
    for (auto &t : types)
        EXPECT_EQ(unregister_filesystem(&t), 0);

    fs_type blk = {};
    blk.name = "regtest_blk";
    blk.fs_flags = FS_REQUIRES_DEV;
    registered rb(&blk);
    char small[4096];
    len = fill_fs_type_list(small);
    EXPECT_NE(std::string(small, (size_t)len).find("\tregtest_blk\n"), std::string::npos);
    EXPECT_EQ(std::string(small, (size_t)len).find("nodev\tregtest_blk"), std::string::npos);
}

TEST(FsTypeRegistry, proc_listing_shows_every_type_in_order)
{
    fs_type a = {}, b = {};
    a.name = "regtest_first";
    b.name = "regtest_second";
    b.fs_flags = FS_REQUIRES_DEV;
    registered ra(&a), rb(&b);
    char buf[4096];
    seq_file m = {buf, sizeof(buf), 0};
    filesystems_show(&m, nullptr);
    std::string text(buf, m.count);
    size_t first = text.find("nodev\tregtest_first\n");
    size_t second = text.find("\tregtest_second\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    // second is the offset of the tab. A marked line would have the v of "nodev" before it; here
    // it is the newline of the line above.
    EXPECT_NE(text[second - 1], 'v') << "no nodev mark for a block type";
}

} // namespace
