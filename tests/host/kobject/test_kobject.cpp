// Kernel objects and sets over the in-memory sysfs: names, adding and its
// failures, the last put, paths, rename and move, set lookup and namespace
// types.
#include "kobject/kobject_fixture.h"
#include "support/untouched.h"
#include <morvu/slab.h>

namespace {
// Checks reference counts, names, sysfs directories and uevents of kernel objects inside a fresh
// set called kobj_test. SetUp starts the uevent sockets, clears what earlier tests recorded and
// creates the set; TearDown unregisters it and expects its directory to be gone. add() makes an
// object with one reference that the test owns and must put. When the last reference goes,
// test_obj_release deletes the object and notes its id, so released_ids() shows which objects died
// and in what order.
struct kobject_fixture : ::testing::Test {
    kset *set = nullptr;
    void SetUp() override
    {
        uevent_host_start();
        seam_log_clear();
        released_ids().clear();
        set = kset_create_and_add("kobj_test", nullptr, nullptr);
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override
    {
        kset_unregister(set);
        EXPECT_FALSE(sysfs_exists("kobj_test"));
    }
    test_obj *add(int id, kobject *parent, const char *name, kset *k = nullptr)
    {
        test_obj *o = new_obj(id);
        // Set before kobject_add, which enters the object in its set and, for a null parent, uses
        // the set as parent.
        o->kobj.kset = k;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_EQ(kobject_add(&o->kobj, parent, "%s", name), 0) << name;
        return o;
    }
};

const char rodata_names[] = "constname";
int net_tag;
} // namespace

TEST_F(kobject_fixture, names_are_copied_only_when_needed)
{
    // Marks the array as read-only data; kobject_set_name then keeps the pointer instead of
    // allocating a copy.
    seam_set_rodata(rodata_names, sizeof(rodata_names));
    test_obj *o = new_obj(1);
    ASSERT_EQ(kobject_set_name(&o->kobj, "%s", rodata_names), 0);
    EXPECT_EQ(o->kobj.name, rodata_names) << "a constant is kept by reference";
    // A name is one path element, so each slash becomes an exclamation mark.
    ASSERT_EQ(kobject_set_name(&o->kobj, "a/b/%d", 7), 0);
    EXPECT_STREQ(o->kobj.name, "a!b!7");
    ASSERT_EQ(kobject_set_name(&o->kobj, nullptr), 0);
    EXPECT_STREQ(o->kobj.name, "a!b!7") << "a null format keeps the name";
    ASSERT_EQ(kobject_add(&o->kobj, &set->kobj, "%s", rodata_names), 0);
    EXPECT_TRUE(sysfs_exists("kobj_test/constname"));
    kobject_put(&o->kobj); // ASan reports a free of the constant
    EXPECT_EQ(released_ids(), std::vector<int>{1});
    // The range is process-wide state and would otherwise stay set for later tests.
    seam_set_rodata(nullptr, 0);
}

TEST_F(kobject_fixture, empty_name_warns_and_touches_nothing)
{
    test_obj *o = new_obj(1);
    o->kobj.kset = set;
    unsigned int before = refcount_read(&set->kobj.kref);
    EXPECT_EQ(kobject_add(&o->kobj, &set->kobj, "%s", ""), -EINVAL);
    EXPECT_TRUE(log_has("attempted to be registered with empty name!"));
    EXPECT_TRUE(log_has("WARNING"));
    EXPECT_EQ(refcount_read(&set->kobj.kref), before);
    EXPECT_TRUE(list_empty(&set->list));
    EXPECT_EQ(o->kobj.parent, &set->kobj) << "stored, not counted";
    // The failed add took no reference on the parent, so the pointer is cleared first; otherwise
    // the put would drop a reference that was never taken.
    o->kobj.parent = nullptr;
    kobject_put(&o->kobj);
}

TEST_F(kobject_fixture, duplicate_name_fails_and_leaves_the_set)
{
    test_obj *a = add(1, nullptr, "dup", set);
    unsigned int before = refcount_read(&set->kobj.kref);
    test_obj *b = new_obj(2);
    b->kobj.kset = set;
    EXPECT_EQ(kobject_add(&b->kobj, nullptr, "dup"), -EEXIST);
    EXPECT_TRUE(log_has("kobject_add_internal failed for dup with -EEXIST, don't try to register things with "
                        "the same name in the same directory.\n"));
    EXPECT_EQ(b->kobj.parent, nullptr);
    EXPECT_FALSE(b->kobj.state_in_sysfs);
    EXPECT_EQ(refcount_read(&set->kobj.kref), before);
    EXPECT_EQ(set->list.next, &a->kobj.entry);
    EXPECT_EQ(set->list.prev, &a->kobj.entry) << "only the first is a member";
    EXPECT_STREQ(b->kobj.name, "dup") << "the name stays for the owner's put";
    kobject_put(&b->kobj);
    kobject_put(&a->kobj);
    EXPECT_EQ(released_ids(), (std::vector<int>{2, 1}));
}

TEST_F(kobject_fixture, member_without_parent_sits_under_its_set)
{
    test_obj *o = add(1, nullptr, "member", set);
    EXPECT_EQ(o->kobj.parent, &set->kobj);
    EXPECT_TRUE(sysfs_exists("kobj_test/member"));
    char *path = kobject_get_path(&o->kobj, GFP_KERNEL);
    EXPECT_STREQ(path, "/kobj_test/member");
    kfree(path);
    kobject *found = kset_find_obj(set, "member");
    EXPECT_EQ(found, &o->kobj);
    // The lookup returned its own reference, so two puts are needed: this one and the owner's.
    kobject_put(found);
    kobject_put(&o->kobj);
}

TEST_F(kobject_fixture, last_put_removes_announces_and_releases_the_chain_bottom_up)
{
    test_obj *a = add(1, nullptr, "a", set);
    // Each child holds a reference to its parent, so c keeps b alive and b keeps a alive after
    // their owners let go.
    test_obj *b = add(2, &a->kobj, "b");
    test_obj *c = add(3, &b->kobj, "c");
    ASSERT_EQ(kobject_uevent(&c->kobj, KOBJ_ADD), 0);
    unsigned long total = uevent_total();
    kobject_put(&b->kobj); // b is now held only by c
    kobject_put(&a->kobj);
    EXPECT_TRUE(sysfs_exists("kobj_test/a/b/c"));
    EXPECT_TRUE(released_ids().empty());
    // Releases c, whose reference on b was the last one, and b's end does the same for a: 3, 2, 1.
    kobject_put(&c->kobj);
    EXPECT_EQ(released_ids(), (std::vector<int>{3, 2, 1}));
    EXPECT_FALSE(sysfs_exists("kobj_test/a"));
    // The remove event is sent without a call for it, since c announced its add; a and b did not.
    ASSERT_EQ(uevent_total(), total + 1) << "only c had announced itself";
    EXPECT_EQ(event()[0], "remove@/kobj_test/a/b/c");
    EXPECT_EQ(event(1)[0], "add@/kobj_test/a/b/c");
}

TEST_F(kobject_fixture, deleted_object_stays_until_its_last_put)
{
    test_obj *a = add(1, nullptr, "a", set);
    test_obj *b = add(2, &a->kobj, "b");
    // Deleting gives up the directory and the hold on the parent, but not the owner's reference.
    kobject_del(&b->kobj);
    EXPECT_FALSE(sysfs_exists("kobj_test/a/b"));
    EXPECT_EQ(b->kobj.parent, nullptr);
    kobject_put(&a->kobj);
    EXPECT_EQ(released_ids(), std::vector<int>{1}) << "b no longer holds a";
    kobject_put(&b->kobj);
    EXPECT_EQ(released_ids(), (std::vector<int>{1, 2}));
}

TEST_F(kobject_fixture, paths)
{
    // This object is on the stack and must not reach a last put, as test_obj_release would call
    // delete on it.
    kobject top = {};
    kobject_init(&top, &test_obj_type);
    top.name = "kernel";
    char *p = kobject_get_path(&top, GFP_KERNEL);
    EXPECT_STREQ(p, "/kernel");
    kfree(p);
    kobject nameless = {}, child = {};
    child.name = "child";
    child.parent = &nameless;
    // One element without a name makes the whole path fail; no partial path is returned.
    EXPECT_EQ(kobject_get_path(&child, GFP_KERNEL), nullptr);
}

TEST_F(kobject_fixture, rename_sends_one_move_with_the_old_path)
{
    kobject orphan = {};
    kobject_init(&orphan, &test_obj_type);
    orphan.name = "orphan";
    EXPECT_EQ(kobject_rename(&orphan, "x"), -EINVAL);
    EXPECT_EQ(kobject_rename(nullptr, "x"), -EINVAL);

    test_obj *o = add(1, nullptr, "old", set);
    test_obj *other = add(2, nullptr, "taken", set);
    // Counted before the failing rename as well, so the later total of plus one also shows that a
    // refused rename sends nothing.
    unsigned long total = uevent_total();
    EXPECT_EQ(kobject_rename(&o->kobj, "taken"), -EEXIST);
    EXPECT_STREQ(o->kobj.name, "old");
    ASSERT_EQ(kobject_rename(&o->kobj, "new"), 0);
    EXPECT_STREQ(o->kobj.name, "new");
    EXPECT_TRUE(sysfs_exists("kobj_test/new"));
    EXPECT_FALSE(sysfs_exists("kobj_test/old"));
    ASSERT_EQ(uevent_total(), total + 1);
    std::vector<std::string> ev = event();
    EXPECT_EQ(ev[0], "move@/kobj_test/new");
    EXPECT_EQ(ev[4], "DEVPATH_OLD=/kobj_test/old");
    kobject_put(&other->kobj);
    kobject_put(&o->kobj);
}

TEST_F(kobject_fixture, move_changes_the_parent_and_links_follow)
{
    test_obj *a = add(1, nullptr, "a", set);
    test_obj *b = add(2, nullptr, "b", set);
    // Membership and place are separate: c belongs to the set but its directory is under a.
    test_obj *c = add(3, &a->kobj, "c", set);
    ASSERT_EQ(sysfs_create_link(&b->kobj, &c->kobj, "to_c"), 0);
    ASSERT_EQ(kobject_move(&c->kobj, &b->kobj), 0);
    EXPECT_EQ(c->kobj.parent, &b->kobj);
    EXPECT_TRUE(sysfs_exists("kobj_test/b/c"));
    char target[128];
    ASSERT_EQ(sysfs_test_link_target("kobj_test/b/to_c", target, sizeof(target)), 0);
    EXPECT_STREQ(target, "kobj_test/b/c");
    EXPECT_EQ(event()[0], "move@/kobj_test/b/c");
    EXPECT_EQ(event()[4], "DEVPATH_OLD=/kobj_test/a/c");
    kobject_put(&a->kobj);
    EXPECT_EQ(released_ids(), std::vector<int>{1}) << "c let go of its old parent";
    ASSERT_EQ(kobject_move(&c->kobj, nullptr), 0);
    EXPECT_TRUE(sysfs_exists("kobj_test/c")) << "null parent means the set's directory";
    kobject_put(&c->kobj);
    kobject_put(&b->kobj);
}

TEST_F(kobject_fixture, find_skips_a_dying_member_and_stops_there)
{
    test_obj *a = add(1, nullptr, "same", set);
    test_obj *b = new_obj(2);
    b->kobj.kset = set;
    // The same name is possible twice in one set, as b's directory is under a and not beside it.
    ASSERT_EQ(kobject_add(&b->kobj, &a->kobj, "same"), 0);
    unsigned int count = refcount_read(&a->kobj.kref);
    // A count of 0 imitates a member in the middle of its last put. The search meets a first,
    // cannot take a reference and returns null instead of going on to b. The real count must be
    // back before the puts below.
    refcount_set(&a->kobj.kref, 0);
    EXPECT_EQ(kset_find_obj(set, "same"), nullptr);
    refcount_set(&a->kobj.kref, (int)count);
    EXPECT_EQ(kset_find_obj(set, "none"), nullptr);
    kobject_put(&b->kobj);
    kobject_put(&a->kobj);
}

TEST_F(kobject_fixture, create_and_add_and_attribute_dispatch)
{
    kobject *k = kobject_create_and_add("plain", &set->kobj);
    ASSERT_NE(k, nullptr);
    // The mode allows writing but there is no store callback, so the write below fails with -EIO.
    static kobject_attribute shown = {{"shown", 0644},
                                      [](kobject *kobj, kobject_attribute *, char *buf) -> ssize_t {
                                          return sysfs_emit(buf, "%s\n", kobject_name(kobj));
                                      },
                                      nullptr};
    ASSERT_EQ(sysfs_create_file(k, &shown.attr), 0);
    alignas(4096) static char page[4096];
    EXPECT_EQ(sysfs_test_read("kobj_test/plain/shown", page), 6);
    EXPECT_STREQ(page, "plain\n");
    EXPECT_EQ(sysfs_test_write("kobj_test/plain/shown", "x", 1), -EIO) << "no store";
    EXPECT_EQ(kobject_create_and_add("plain", &set->kobj), nullptr);
    EXPECT_TRUE(log_has("kobject_create_and_add: kobject_add error: -17\n"));
    kobject_put(k);
    EXPECT_FALSE(sysfs_exists("kobj_test/plain"));
}

TEST(kobject_ns, install_accepts_only_the_network_type_once)
{
    // The network core installs its type at start-up and nothing takes it
    // out again: the case needs a process no earlier case started it in.
    in_untouched_child(nullptr, [] {
        // KOBJ_NS_TYPE_NONE and KOBJ_NS_TYPES lie just outside the valid range at either end.
        static const kobj_ns_type_ops none = {KOBJ_NS_TYPE_NONE, nullptr, nullptr, nullptr, nullptr, nullptr};
        static const kobj_ns_type_ops two = {KOBJ_NS_TYPES, nullptr, nullptr, nullptr, nullptr, nullptr};
        static const kobj_ns_type_ops net = {
            KOBJ_NS_TYPE_NET, [] { return false; }, []() -> void * { return &net_tag; }, nullptr, nullptr, nullptr};
        EXPECT_EQ(kobj_ns_type_install(&none), -EINVAL);
        EXPECT_EQ(kobj_ns_type_install(&two), -EINVAL);
        // With nothing installed the answer is true; the callback that returns false decides once
        // net is in.
        EXPECT_TRUE(kobj_ns_may_mount(KOBJ_NS_TYPE_NET));
        EXPECT_EQ(kobj_ns_type_install(&net), 0);
        EXPECT_EQ(kobj_ns_type_install(&net), -EBUSY);
        EXPECT_FALSE(kobj_ns_may_mount(KOBJ_NS_TYPE_NET)) << "the installed type decides";
        EXPECT_EQ(kobj_ns_grab_current(KOBJ_NS_TYPE_NET), &net_tag);
        EXPECT_EQ(kobj_ns_grab_current(KOBJ_NS_TYPE_NONE), nullptr);
    });
}
