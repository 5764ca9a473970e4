// Sysfs on kernfs: taken names, missing parents, groups with their
// visibility and modes, bounded binary files, show and store through open
// files, recursive removal and links.
#include "kobject/kobject_fixture.h"
#include <morvu/kernfs.h>
#include <string>

namespace {
umode_t hide_second(kobject *, attribute *attr, int n) { return n == 1 ? 0 : attr->mode; }

ssize_t bin_read(file *, kobject *, bin_attribute *, char *buf, loff_t, size_t count)
{
    memset(buf, 'b', count);
    return (ssize_t)count;
}

ssize_t bin_write(file *, kobject *, bin_attribute *, char *, loff_t, size_t count) { return (ssize_t)count; }

// A type whose show and store record what they were handed.
struct probe {
    std::string stored;
    size_t store_count = 0;
    int stores = 0;
    ssize_t show_ret = 3;
    bool remove_self = false;
    bool removed = false;
};
probe the_probe;

ssize_t probe_show(kobject *, attribute *, char *buf)
{
    if (the_probe.show_ret == 3)
        return sysfs_emit(buf, "42\n");
    memset(buf, 'x', 4096);
    return the_probe.show_ret;
}

ssize_t probe_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    the_probe.stores++;
    the_probe.store_count = count;
    the_probe.stored.assign(buf, count + 1); // with the terminator
    if (the_probe.remove_self)
        the_probe.removed = sysfs_remove_file_self(kobj, attr);
    return (ssize_t)count;
}

constexpr sysfs_ops probe_ops = {probe_show, probe_store};
void probe_release(kobject *kobj) { delete kobj; }
constexpr kobject_type_ops probe_type = {
    .release = probe_release,
    .sysfs_ops = &probe_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

struct sysfs_fixture : ::testing::Test {
    kobject *root = nullptr;
    void SetUp() override
    {
        root = kobject_create_and_add("sysfs_test", nullptr);
        ASSERT_NE(root, nullptr);
        the_probe = probe{};
    }
    void TearDown() override { kobject_put(root); }

    kobject *probe_obj(const char *name)
    {
        auto *k = new kobject{};
        kobject_init(k, &probe_type);
        EXPECT_EQ(kobject_add(k, root, "%s", name), 0);
        return k;
    }
};

attribute one = {"one", 0444}, two = {"two", 0444}, three = {"three", 0200};
attribute *attrs[] = {&one, &two, &three, nullptr};
} // namespace

TEST_F(sysfs_fixture, taken_names_and_missing_parents)
{
    kobject *a = kobject_create_and_add("a", root);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(sysfs_create_file(a, &one), 0);
    EXPECT_EQ(sysfs_create_file(a, &one), -EEXIST);
    kobject orphan = {}, child = {};
    orphan.name = "orphan";
    child.name = "child";
    child.parent = &orphan;
    EXPECT_EQ(sysfs_dir_create(&child, nullptr), -ENOENT);
    // In a tagged directory the same name under another tag is another
    // entry, and an untagged one is refused.
    kobject *tags = kobject_create_and_add("tags", root);
    ASSERT_NE(tags, nullptr);
    kernfs_enable_ns(tags->sd);
    kobject t1 = {}, t2 = {}, bare = {};
    t1.name = t2.name = bare.name = "a";
    t1.parent = t2.parent = bare.parent = tags;
    static int tag1, tag2;
    ASSERT_EQ(sysfs_dir_create(&t1, &tag1), 0);
    ASSERT_EQ(sysfs_dir_create(&t2, &tag2), 0);
    EXPECT_EQ(sysfs_dir_create(&bare, nullptr), -EINVAL);
    EXPECT_EQ(sysfs_list("sysfs_test/tags"), "a\na\n");
    sysfs_dir_remove(&t1);
    sysfs_dir_remove(&t2);
    kobject_put(tags);
    kobject_put(a);
}

TEST_F(sysfs_fixture, create_files_undoes_its_own_files_on_a_taken_name)
{
    static attribute four = {"four", 0444};
    ASSERT_EQ(sysfs_create_file(root, &three), 0);
    const attribute *list[] = {&one, &two, &three, &four, nullptr};
    EXPECT_EQ(sysfs_create_files(root, list), -EEXIST);
    EXPECT_EQ(sysfs_list("sysfs_test"), "three\n") << "the taken third stays, the first two go";
    const attribute *empty[] = {nullptr};
    EXPECT_EQ(sysfs_create_files(root, empty), 0);
}

TEST_F(sysfs_fixture, groups_honour_visibility_and_go_with_their_directory)
{
    static const attribute_group named = {"grp", hide_second, nullptr, attrs, nullptr};
    static bin_attribute blob = {{"blob", 0444}, 10, nullptr, bin_read, nullptr};
    static bin_attribute *bins[] = {&blob, nullptr};
    static const attribute_group plain = {nullptr, nullptr, nullptr, nullptr, bins};
    static const attribute_group *groups[] = {&named, &plain, nullptr};
    ASSERT_EQ(sysfs_create_groups(root, groups), 0);
    EXPECT_EQ(sysfs_list("sysfs_test/grp"), "one\nthree\n");
    alignas(4096) static char page[4096];
    EXPECT_EQ(sysfs_test_read("sysfs_test/blob", page), 10) << "bounded by the file's size";
    EXPECT_EQ(sysfs_test_read("sysfs_test/grp/three", page), -EACCES);
    EXPECT_EQ(sysfs_create_groups(root, groups), -EEXIST);
    EXPECT_EQ(sysfs_list("sysfs_test"), "blob\ngrp\n") << "a failed second call leaves the first";
    sysfs_remove_groups(root, groups);
    EXPECT_EQ(sysfs_list("sysfs_test"), "");

    ASSERT_EQ(sysfs_create_group(root, &named), 0);
    kobject *sub = kobject_create_and_add("sub", root);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sysfs_create_file(sub, &one), 0);
    EXPECT_EQ(root->sd->dir.subdirs, 2u);
    kernfs_node *held = kernfs_find_and_get_ns(root->sd, "sub", nullptr);
    ASSERT_EQ(held, sub->sd);
    kobject_del(root);
    EXPECT_FALSE(sysfs_exists("sysfs_test"));
    EXPECT_FALSE(kernfs_node_linked(held)) << "removed with its parent, still valid while held";
    EXPECT_EQ(kernfs_active_get(held), nullptr);
    kernfs_put(held);
    kobject_put(sub);
}

TEST_F(sysfs_fixture, group_modes_outside_0664_are_masked)
{
    static attribute wide = {"wide", 0777};
    static attribute *list[] = {&wide, nullptr};
    static const attribute_group grp = {nullptr, nullptr, nullptr, list, nullptr};
    ASSERT_EQ(sysfs_create_group(root, &grp), 0);
    kernfs_node *kn = sysfs_test_lookup("sysfs_test/wide");
    ASSERT_NE(kn, nullptr);
    EXPECT_EQ(kn->mode & 07777, 0664);
    static const attribute_group none = {"none", nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(sysfs_create_group(root, &none), -EINVAL);
}

TEST_F(sysfs_fixture, show_and_store_through_an_open_file)
{
    kobject *p = probe_obj("p");
    static attribute val = {"val", 0644};
    ASSERT_EQ(sysfs_create_file(p, &val), 0);
    alignas(4096) static char page[4096];
    EXPECT_EQ(sysfs_test_read("sysfs_test/p/val", page), 3);
    EXPECT_STREQ(page, "42\n");

    the_probe.show_ret = 4096;
    EXPECT_EQ(sysfs_test_read("sysfs_test/p/val", page), 4095) << "an overlong show is cut";

    EXPECT_EQ(sysfs_test_write("sysfs_test/p/val", "", 0), 0);
    EXPECT_EQ(the_probe.stores, 0) << "an empty write calls no store";
    std::string big(5000, 'w');
    EXPECT_EQ(sysfs_test_write("sysfs_test/p/val", big.c_str(), big.size()), 4096);
    EXPECT_EQ(the_probe.store_count, 4096u);
    EXPECT_EQ(the_probe.stored.back(), '\0');
    kobject_put(p);
}

TEST_F(sysfs_fixture, preallocated_show_reads_its_value_at_each_offset)
{
    kobject *p = probe_obj("p");
    static attribute pre = {"pre", 0644 | SYSFS_MODE_PREALLOC};
    ASSERT_EQ(sysfs_create_file(p, &pre), 0);
    sysfs_test_file tf;
    ASSERT_EQ(sysfs_test_open(sysfs_test_lookup("sysfs_test/p/pre"), fm_read | fm_can_read, &tf), 0);
    char buf[8] = {};
    EXPECT_EQ(sysfs_test_file_read(&tf, buf, 1), 1);
    EXPECT_EQ(sysfs_test_file_read(&tf, buf + 1, 7), 2);
    EXPECT_STREQ(buf, "42\n");
    EXPECT_EQ(sysfs_test_file_read(&tf, buf, 7), 0) << "end of file";
    sysfs_test_close(&tf);
    kobject_put(p);
}

TEST_F(sysfs_fixture, binary_files_are_bounded_by_their_size)
{
    static bin_attribute blob = {{"blob", 0644}, 10, nullptr, bin_read, bin_write};
    ASSERT_EQ(sysfs_create_bin_file(root, &blob), 0);
    sysfs_test_file tf;
    ASSERT_EQ(sysfs_test_open(sysfs_test_lookup("sysfs_test/blob"), fm_read | fm_write | fm_can_read, &tf), 0);
    char buf[16];
    tf.f->f_offset = 6;
    EXPECT_EQ(sysfs_test_file_read(&tf, buf, 8), 4);
    tf.f->f_offset = 10;
    EXPECT_EQ(sysfs_test_file_read(&tf, buf, 8), 0);
    EXPECT_EQ(sysfs_test_file_write(&tf, "x", 1), -EFBIG);
    tf.f->f_offset = 8;
    EXPECT_EQ(sysfs_test_file_write(&tf, "xyz", 3), 2);
    sysfs_test_close(&tf);
}

TEST_F(sysfs_fixture, removal_refuses_later_reads_on_an_open_file)
{
    kobject *p = probe_obj("p");
    static attribute val = {"val", 0644};
    ASSERT_EQ(sysfs_create_file(p, &val), 0);
    sysfs_test_file tf;
    ASSERT_EQ(sysfs_test_open(sysfs_test_lookup("sysfs_test/p/val"), fm_read | fm_can_read, &tf), 0);
    sysfs_remove_file(p, &val);
    char buf[8];
    EXPECT_EQ(sysfs_test_file_read(&tf, buf, sizeof(buf)), -ENODEV);
    sysfs_test_close(&tf);
    EXPECT_EQ(sysfs_test_read("sysfs_test/p/val", buf), -ENOENT);
    kobject_put(p);
}

TEST_F(sysfs_fixture, a_store_removes_its_own_file)
{
    kobject *p = probe_obj("p");
    static attribute val = {"val", 0644};
    ASSERT_EQ(sysfs_create_file(p, &val), 0);
    the_probe.remove_self = true;
    EXPECT_EQ(sysfs_test_write("sysfs_test/p/val", "1", 1), 1);
    EXPECT_TRUE(the_probe.removed);
    EXPECT_FALSE(sysfs_exists("sysfs_test/p/val"));
    kobject_put(p);
}

TEST_F(sysfs_fixture, links_rename_delete_and_owners)
{
    kobject *a = kobject_create_and_add("a", root);
    kobject *b = kobject_create_and_add("b", root);
    ASSERT_EQ(sysfs_create_link(a, b, "peer"), 0);
    EXPECT_EQ(sysfs_create_link(a, b, "peer"), -EEXIST);
    char target[64];
    ASSERT_EQ(sysfs_test_link_target("sysfs_test/a/peer", target, sizeof(target)), 0);
    EXPECT_STREQ(target, "sysfs_test/b");
    EXPECT_EQ(kernfs_link_text(sysfs_test_lookup("sysfs_test/a/peer"), target, sizeof(target)), 4);
    EXPECT_STREQ(target, "../b");
    EXPECT_EQ(sysfs_test_link_target("sysfs_test/a", target, sizeof(target)), -EINVAL);
    EXPECT_EQ(sysfs_rename_link_ns(a, a, "peer", "x", nullptr), -EINVAL) << "another target";
    ASSERT_EQ(sysfs_rename_link_ns(a, b, "peer", "friend", nullptr), 0);
    EXPECT_EQ(sysfs_list("sysfs_test/a"), "friend\n");
    EXPECT_EQ(sysfs_link_change_owner(a, b, "friend", 5, 6), 0);
    EXPECT_EQ(sysfs_test_lookup("sysfs_test/a/friend")->iattr->uid, 5u);
    sysfs_link_delete(a, b, "friend");
    EXPECT_EQ(sysfs_list("sysfs_test/a"), "");

    ASSERT_EQ(sysfs_create_file(a, &one), 0);
    EXPECT_EQ(sysfs_change_owner(a, 7, 8), 0);
    ASSERT_NE(sysfs_test_lookup("sysfs_test/a")->iattr, nullptr);
    EXPECT_EQ(sysfs_test_lookup("sysfs_test/a")->iattr->gid, 8u);
    EXPECT_EQ(sysfs_test_lookup("sysfs_test/a/one")->iattr, nullptr) << "not one of the type's own files";
    EXPECT_EQ(sysfs_file_change_owner(a, "none", 1, 1), -ENOENT);
    kobject_put(a);
    kobject_put(b);
}

TEST(sysfs_emit, bounded_by_the_page_and_refuses_an_unaligned_buffer)
{
    alignas(4096) static char page[4096];
    std::string big(5000, 'x');
    EXPECT_EQ(sysfs_emit(page, "%s", big.c_str()), 4095);
    EXPECT_EQ(sysfs_emit_at(page, 4090, "%s", big.c_str()), 5);
    EXPECT_EQ(sysfs_emit_at(page, 3, "%d\n", 42), 3);
    EXPECT_EQ(std::string(page, 6), "xxx42\n");
    EXPECT_EQ(sysfs_emit(page + 1, "%d", 1), 0);
    EXPECT_EQ(sysfs_emit_at(page, 4096, "%d", 1), 0);
}
