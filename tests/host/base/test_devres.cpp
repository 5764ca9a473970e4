// Managed device resources: release order, nested groups, the managed
// allocators and their misuse warnings.
#include <gtest/gtest.h>
#include <string>
#include <cstring>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_pools.h"
#include <morvu/device_standin.h>
#include <morvu/devres.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {
std::string order;

// Also serves as the lookup key: the find, remove and destroy calls below pick records by their
// release function, and so pass this one.
void note_release(device *, void *res) { order += *static_cast<char *>(res); }

// The record's data is a single byte, its name. The returned pointer is to that byte, which is
// also what the lookup functions return.
void *add_res(device *dev, char name)
{
    auto *p = static_cast<char *>(devres_alloc(note_release, 1, GFP_KERNEL));
    *p = name;
    devres_add(dev, p);
    return p;
}

int match_name(device *, void *res, void *data) { return *static_cast<char *>(res) == *static_cast<char *>(data); }

void run_action(void *data) { order += *static_cast<char *>(data); }

// Searches the whole log since the last seam_log_clear. Once true it stays true, so a test must
// clear the log before it checks for a second warning.
bool warned() { return strstr(seam_log(), "WARNING") != nullptr; }

struct devres_fixture : ::testing::Test {
    device dev;
    void SetUp() override
    {
        device_standin_init(&dev, "devres0");
        order.clear();
        seam_log_clear();
    }
    void TearDown() override { devres_release_every(&dev); }
};
} // namespace

TEST_F(devres_fixture, released_newest_first_and_found_newest_first)
{
    add_res(&dev, 'A');
    add_res(&dev, 'B');
    add_res(&dev, 'C');
    char b = 'B';
    // A null match function accepts every record with the given release function, so the newest
    // one, C, is returned.
    EXPECT_EQ(*static_cast<char *>(devres_find(&dev, note_release, nullptr, nullptr)), 'C');
    EXPECT_EQ(*static_cast<char *>(devres_find(&dev, note_release, match_name, &b)), 'B');
    EXPECT_EQ(devres_release_every(&dev), 3);
    EXPECT_EQ(order, "CBA");
    EXPECT_EQ(devres_release_every(&dev), 0);
    EXPECT_EQ(devres_release(&dev, note_release, nullptr, nullptr), -ENOENT);
}

TEST_F(devres_fixture, nested_groups_release_their_own_stretch)
{
    void *g1 = devres_open_group(&dev, nullptr, GFP_KERNEL);
    ASSERT_NE(g1, nullptr);
    add_res(&dev, 'A');
    // Only the address is used, as the identity of the group. With a null id, as for g1, the
    // returned pointer serves that purpose.
    static int g2_id;
    EXPECT_EQ(devres_open_group(&dev, &g2_id, GFP_KERNEL), &g2_id);
    add_res(&dev, 'B');
    // Null means the newest group that is still open, here g2. The list is now g1( A g2( B ) C,
    // with g1 still open, so C belongs to the outer group only.
    devres_close_group(&dev, nullptr);
    add_res(&dev, 'C');
    EXPECT_EQ(devres_release_group(&dev, &g2_id), 1);
    EXPECT_EQ(order, "B");
    // The return value counts resources and not group markers: C and then A, which makes the order
    // "BCA".
    EXPECT_EQ(devres_release_group(&dev, nullptr), 2) << "the still-open outer group";
    EXPECT_EQ(order, "BCA");
    EXPECT_TRUE(list_empty(&dev.devres_head)) << "markers gone with their groups";
    EXPECT_FALSE(warned());
}

TEST_F(devres_fixture, removed_group_leaves_its_resources_to_the_enclosing_one)
{
    add_res(&dev, 'X');
    void *outer = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'A');
    void *inner = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'B');
    devres_close_group(&dev, inner);
    // Takes away only the group's markers. B stays on the list and now belongs to the outer group
    // alone, so releasing the outer group gives B and A. X was added before that group was opened
    // and is left for the final release.
    devres_remove_group(&dev, inner);
    devres_close_group(&dev, outer);
    EXPECT_EQ(devres_release_group(&dev, outer), 2);
    EXPECT_EQ(order, "BA");
    EXPECT_EQ(devres_release_group(&dev, inner), 0);
    EXPECT_TRUE(warned()) << "an unknown group is a warning";
    EXPECT_EQ(devres_release_every(&dev), 1);
    EXPECT_EQ(order, "BAX");
}

TEST_F(devres_fixture, release_of_a_stretch_that_cuts_a_group_keeps_its_markers)
{
    add_res(&dev, 'A');
    void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'B');
    devres_close_group(&dev, g);
    void *h = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'C');
    // h is open: it runs to the end of the list and is wholly released.
    EXPECT_EQ(devres_release_group(&dev, h), 1);
    EXPECT_EQ(devres_release_group(&dev, g), 1);
    EXPECT_EQ(order, "CB");
    EXPECT_EQ(devres_release_every(&dev), 1);
}

TEST_F(devres_fixture, get_remove_and_destroy)
{
    char *a = static_cast<char *>(add_res(&dev, 'A'));
    auto *fresh = static_cast<char *>(devres_alloc(note_release, 1, GFP_KERNEL));
    *fresh = 'F';
    // The lookup uses the release function of the new record. As A is found, the new record is
    // freed and must not be used any more. Its release function is not run, so no "F" appears in
    // the order.
    EXPECT_EQ(devres_get(&dev, fresh, nullptr, nullptr), a) << "the existing record wins, the new one is freed";
    // Removal only detaches the record and hands it over, so the caller has to free it.
    char *removed = static_cast<char *>(devres_remove(&dev, note_release, nullptr, nullptr));
    EXPECT_EQ(removed, a);
    devres_free(removed);
    add_res(&dev, 'B');
    EXPECT_EQ(devres_destroy(&dev, note_release, nullptr, nullptr), 0);
    EXPECT_EQ(order, "") << "destroy does not release";
    int seen = 0;
    add_res(&dev, 'C');
    add_res(&dev, 'D');
    devres_for_each_res(
        &dev, note_release, nullptr, nullptr, [](device *, void *res, void *data) {
            *static_cast<int *>(data) = *static_cast<int *>(data) * 10 + (*static_cast<char *>(res) - 'A');
        },
        &seen);
    // The value starts at 0 and takes one digit per record: D gives 0 * 10 + 3 = 3, then C gives 3
    // * 10 + 2 = 32. Visiting oldest first would give 23.
    EXPECT_EQ(seen, 32) << "newest first";
}

TEST_F(devres_fixture, managed_memory)
{
    EXPECT_EQ(devm_kmalloc(&dev, 0, GFP_KERNEL), ZERO_SIZE_PTR);
    devm_kfree(&dev, ZERO_SIZE_PTR);
    EXPECT_FALSE(warned());

    auto *z = static_cast<u64 *>(devm_kzalloc(&dev, 64, GFP_KERNEL));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % 8, 0u);
    // 64 bytes are eight words of 8 bytes, so this reads the last one.
    EXPECT_EQ(z[7], 0u);
    auto *m = static_cast<u8 *>(add_res(&dev, 'M')); // after the memory in the release order
    char *s = devm_kstrdup(&dev, "hello", GFP_KERNEL);
    EXPECT_STREQ(s, "hello");
    char *f = devm_kasprintf(&dev, GFP_KERNEL, "%s-%d", "eth", 3);
    EXPECT_STREQ(f, "eth-3");
    EXPECT_EQ(memcmp(devm_kmemdup(&dev, "abc", 3, GFP_KERNEL), "abc", 3), 0);

    EXPECT_EQ(devm_krealloc(&dev, z, 8, GFP_KERNEL), z) << "still fits";
    z[0] = 0x1122334455667788ull;
    // 4096 bytes do not fit the 64-byte block, so the data moves and z is no longer valid. The
    // earlier request for 8 bytes fitted and kept the pointer.
    auto *big = static_cast<u64 *>(devm_krealloc(&dev, z, 4096, GFP_KERNEL));
    ASSERT_NE(big, z);
    EXPECT_EQ(big[0], 0x1122334455667788ull);
    // The grown record kept the place of the old one: it is older than M.
    auto *first = reinterpret_cast<u8 *>(dev.devres_head.next);
    auto *second = reinterpret_cast<u8 *>(dev.devres_head.next->next);
    EXPECT_EQ(reinterpret_cast<u8 *>(big) - first, m - second);

    device other;
    device_standin_init(&other, "other");
    void *theirs = devm_kmalloc(&other, 8, GFP_KERNEL);
    // The memory belongs to the other device, so the call warns and leaves it alone. It is freed
    // below through its real owner, just as the plain allocation is freed with kfree.
    devm_kfree(&dev, theirs);
    EXPECT_TRUE(warned());
    seam_log_clear();
    void *plain = kmalloc(32, GFP_KERNEL);
    devm_kfree(&dev, plain);
    EXPECT_TRUE(warned()) << "a plain allocation is not managed";
    kfree(plain);
    devm_kfree(&other, theirs);
    devres_release_every(&other);
    devm_kfree(&dev, s);
    devres_release_every(&dev);
    // M is the only record here with note_release, so the managed memory leaves no mark in the
    // order.
    EXPECT_EQ(order, "M");
}

TEST_F(devres_fixture, constant_strings_are_not_copied)
{
    static const char name[] = "constant";
    // Marks the array as read-only data. Only then does devm_kstrdup_const return the pointer
    // itself, and devm_kfree accept it without a warning although no record exists for it.
    // Resizing such a string is refused with null.
    seam_set_rodata(name, sizeof(name));
    EXPECT_EQ(devm_kstrdup_const(&dev, name, GFP_KERNEL), name);
    devm_kfree(&dev, name);
    EXPECT_FALSE(warned());
    EXPECT_EQ(devm_krealloc(&dev, const_cast<char *>(name), 100, GFP_KERNEL), nullptr);
    EXPECT_TRUE(warned());
    // The marked range is global state, so it is reset for the tests that follow.
    seam_set_rodata(nullptr, 0);
}

TEST_F(devres_fixture, actions_run_at_release_or_never_when_removed)
{
    static char a = 'a', b = 'b';
    ASSERT_EQ(devm_add_action(&dev, run_action, &a), 0);
    ASSERT_EQ(devm_add_action(&dev, run_action, &b), 0);
    // Drops the action without running it, so "b" never appears. Releasing an action runs it at
    // once and removes it, so a second release of the same one finds nothing and warns.
    devm_remove_action(&dev, run_action, &b);
    EXPECT_EQ(order, "");
    devm_release_action(&dev, run_action, &a);
    EXPECT_EQ(order, "a");
    devm_release_action(&dev, run_action, &a);
    EXPECT_TRUE(warned());
    EXPECT_EQ(devres_release_every(&dev), 0);
}

// Uses TEST because the fixture's SetUp would initialise the device. Here the list head is still
// all zero, and the release must notice this and return -ENODEV instead of walking the list.
TEST(devres, never_initialised_device_record)
{
    device dev = {};
    seam_log_clear();
    EXPECT_EQ(devres_release_every(&dev), -ENODEV);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
}
