// The in-memory sysfs: taken names, missing parents, groups with their
// visibility, bounded binary files, recursive removal and links.
#include "kobject/kobject_fixture.h"

namespace {
// Gives mode 0 to the attribute at index 1, which leaves it out of the group. With attrs below,
// index 1 is two, so grp lists one and three.
umode_t hide_second(kobject *, attribute *attr, int n) { return n == 1 ? 0 : attr->mode; }

// Fills whatever count it is handed and ignores the offset, so any limit on the length has to come
// from the caller.
ssize_t bin_read(file *, kobject *, bin_attribute *, char *buf, loff_t, size_t count)
{
    memset(buf, 'b', count);
    return (ssize_t)count;
}

// Each test builds its tree under root. TearDown drops the reference taken at creation, so a test
// may call kobject_del(root) but must not put it.
struct sysfs_fixture : ::testing::Test {
    kobject *root = nullptr;
    void SetUp() override
    {
        root = kobject_create_and_add("sysfs_test", nullptr);
        ASSERT_NE(root, nullptr);
    }
    void TearDown() override { kobject_put(root); }
};

// Mode 0200 has no read bit, which the read of grp/three relies on to get -EACCES.
attribute one = {"one", 0444}, two = {"two", 0444}, three = {"three", 0200};
attribute *attrs[] = {&one, &two, &three, nullptr};
} // namespace

TEST_F(sysfs_fixture, taken_names_and_missing_parents)
{
    kobject *a = kobject_create_and_add("a", root);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(sysfs_create_file(a, &one), 0);
    EXPECT_EQ(sysfs_create_file(a, &one), -EEXIST);
    // Both objects are filled in by hand and orphan is not given a directory, so child has a
    // parent pointer but nowhere to go.
    kobject orphan = {}, child = {};
    orphan.name = "orphan";
    child.name = "child";
    child.parent = &orphan;
    EXPECT_EQ(sysfs_dir_create(&child, nullptr), -ENOENT);
    // The same name under another tag is another entry.
    kobject tagged = {};
    tagged.name = "a";
    tagged.parent = root;
    // Its address serves as the tag and the value is not read. Being static, it also differs from
    // the null tag under which a was created.
    static int tag;
    ASSERT_EQ(sysfs_dir_create(&tagged, &tag), 0);
    EXPECT_EQ(sysfs_list("sysfs_test"), "a\na\n");
    // The directory was made straight through sysfs_dir_create, so it is taken down the same way;
    // kobject_put would be wrong for a stack object that was not initialised as a kobject.
    sysfs_dir_remove(&tagged);
    kobject_put(a);
}

TEST_F(sysfs_fixture, groups_honour_visibility_and_go_with_their_directory)
{
    static const attribute_group named = {"grp", hide_second, nullptr, attrs, nullptr};
    static bin_attribute blob = {{"blob", 0444}, 10, nullptr, bin_read, nullptr};
    static bin_attribute *bins[] = {&blob, nullptr};
    // Without a name the group gets no directory of its own, so blob lands directly in sysfs_test
    // next to grp.
    static const attribute_group plain = {nullptr, nullptr, nullptr, nullptr, bins};
    static const attribute_group *groups[] = {&named, &plain, nullptr};
    ASSERT_EQ(sysfs_create_groups(root, groups), 0);
    EXPECT_EQ(sysfs_list("sysfs_test/grp"), "one\nthree\n");
    alignas(4096) static char page[4096];
    // The page offers 4096 bytes but blob declares a size of 10. As bin_read returns the count it
    // gets, a result of 10 shows that the count was cut before the call.
    EXPECT_EQ(sysfs_standin_read("sysfs_test/blob", page), 10) << "bounded by the file's size";
    EXPECT_EQ(sysfs_standin_read("sysfs_test/grp/three", page), -EACCES);
    EXPECT_EQ(sysfs_create_groups(root, groups), -EEXIST);
    EXPECT_EQ(sysfs_list("sysfs_test"), "grp\nblob\n") << "a failed second call leaves the first";
    sysfs_remove_groups(root, groups);
    EXPECT_EQ(sysfs_list("sysfs_test"), "");

    ASSERT_EQ(sysfs_create_group(root, &named), 0);
    kobject *sub = kobject_create_and_add("sub", root);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sysfs_create_file(sub, &one), 0);
    // The two are grp and sub; files do not count as subdirectories.
    EXPECT_EQ(root->sd->subdirs, 2u);
    // Takes a reference of its own, which keeps the node readable after the removal below and is
    // returned by kernfs_put.
    kernfs_node *held = kernfs_find_and_get_ns(root->sd, "sub", nullptr);
    ASSERT_EQ(held, sub->sd);
    // Deletes just the parent. The child directory must go with it, although sub itself has not
    // been deleted.
    kobject_del(root);
    EXPECT_FALSE(sysfs_exists("sysfs_test"));
    EXPECT_TRUE(held->flags & KERNFS_REMOVED) << "removed with its parent, still valid while held";
    EXPECT_TRUE(sub->sd->flags & KERNFS_REMOVED);
    kernfs_put(held);
    kobject_put(sub);
}

TEST_F(sysfs_fixture, links_rename_delete_and_owners)
{
    kobject *a = kobject_create_and_add("a", root);
    kobject *b = kobject_create_and_add("b", root);
    ASSERT_EQ(sysfs_create_link(a, b, "peer"), 0);
    EXPECT_EQ(sysfs_create_link(a, b, "peer"), -EEXIST);
    char target[64];
    ASSERT_EQ(sysfs_standin_link_target("sysfs_test/a/peer", target, sizeof(target)), 0);
    EXPECT_STREQ(target, "sysfs_test/b");
    EXPECT_EQ(sysfs_standin_link_target("sysfs_test/a", target, sizeof(target)), -EINVAL);
    // The link points at b, so naming a as its target is refused and peer stays in place for the
    // next rename.
    EXPECT_EQ(sysfs_rename_link_ns(a, a, "peer", "x", nullptr), -EINVAL) << "another target";
    ASSERT_EQ(sysfs_rename_link_ns(a, b, "peer", "friend", nullptr), 0);
    EXPECT_EQ(sysfs_list("sysfs_test/a"), "friend\n");
    EXPECT_EQ(sysfs_link_change_owner(a, b, "friend", 5, 6), 0);
    EXPECT_EQ(sysfs_standin_lookup("sysfs_test/a/friend")->uid, 5u);
    sysfs_link_delete(a, b, "friend");
    EXPECT_EQ(sysfs_list("sysfs_test/a"), "");

    ASSERT_EQ(sysfs_create_file(a, &one), 0);
    EXPECT_EQ(sysfs_change_owner(a, 7, 8), 0);
    // The file was there before the owner change on the directory, so the change has to reach
    // existing entries as well.
    EXPECT_EQ(sysfs_standin_lookup("sysfs_test/a/one")->gid, 8u);
    EXPECT_EQ(sysfs_file_change_owner(a, "none", 1, 1), -ENOENT);
    // The result tells whether this call removed the file: true the first time, false once it is
    // gone.
    EXPECT_TRUE(sysfs_remove_file_self(a, &one));
    EXPECT_FALSE(sysfs_remove_file_self(a, &one));
    kobject_put(a);
    kobject_put(b);
}

TEST(sysfs_emit, bounded_by_the_page)
{
    alignas(4096) static char page[4096];
    std::string big(5000, 'x');
    // 4095 characters plus the terminating null fill the 4096-byte page.
    EXPECT_EQ(sysfs_emit(page, "%s", big.c_str()), 4095);
    // From offset 4090 there is room for 5 characters, at 4090 to 4094, and the null at 4095.
    EXPECT_EQ(sysfs_emit_at(page, 4090, "%s", big.c_str()), 5);
    // Writes over the x characters from the first call, so the three before offset 3 survive in
    // the final comparison.
    EXPECT_EQ(sysfs_emit_at(page, 3, "%d\n", 42), 3);
    EXPECT_EQ(std::string(page, 6), "xxx42\n");
}
