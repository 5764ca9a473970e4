// The character-device registry: ranges, dynamic majors, the listing, the
// cdev records in the device-number map and the module requests of a
// lookup that finds nothing.
#include <string>
#include <vector>
#include <cerrno>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/cdev.h>
#include "fs/chardev_fixture.h"
#include <morvu/module.h>
#include "seam/seam_umh.h"
#include <morvu/seq_file.h>
#include <morvu/kernel.h>

namespace {

// Exercises the registry of character-device numbers through its public calls and checks the
// results in the listing, the kernel log, the cdev records and the counted module requests. The
// fixture readies the registry once for the suite and clears the log and the module-request state
// before each test. The registry itself is not reset between tests, so a test must unregister what
// it registered, with the same start and count. Reservations are checked first, then dynamic
// majors, and last the path from a number to its cdev.
bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }

// Gives the text printed for one major. The length comes from m.count, so an empty listing is ""
// even though the static buffer still holds text from an earlier call.
std::string listing(int major)
{
    static char buf[512];
    seq_file m{buf, sizeof(buf), 0};
    chrdev_list_show(&m, major);
    return std::string(buf, m.count);
}

class CharDev : public ::testing::Test {
protected:
    static void SetUpTestSuite() { chardev_registry_ready(); }
    void SetUp() override
    {
        seam_log_clear();
        seam_kmod_requests = 0;
        seam_kmod_status = -ENOENT;
    }
    // Also runs when an ASSERT ends a test early, so a changed status does not leak into later
    // tests.
    void TearDown() override { seam_kmod_status = -ENOENT; }
};

TEST_F(CharDev, overlapping_ranges_are_refused_and_neighbours_accepted)
{
    EXPECT_EQ(register_chrdev_region(MKDEV(4, 0), 256, "tty"), 0);
    EXPECT_EQ(register_chrdev_region(MKDEV(4, 0), 256, "tty"), -EBUSY);
    // Minor 255 is the last one of the first range (0 to 255), so even a single number there
    // collides, while the next range may start right at 256.
    EXPECT_EQ(register_chrdev_region(MKDEV(4, 255), 1, "one"), -EBUSY);
    EXPECT_EQ(register_chrdev_region(MKDEV(4, 256), 256, "ttyS"), 0);
    EXPECT_EQ(register_chrdev_region(MKDEV(4, 600), 10, "high"), 0);
    EXPECT_EQ(listing(4), "  4 tty\n  4 ttyS\n  4 high\n") << "sorted by first minor";
    unregister_chrdev_region(MKDEV(4, 0), 256);
    unregister_chrdev_region(MKDEV(4, 256), 256);
    unregister_chrdev_region(MKDEV(4, 600), 10);
    unregister_chrdev_region(MKDEV(4, 0), 3); // unknown: ignored
    EXPECT_EQ(listing(4), "");
}

TEST_F(CharDev, a_range_across_a_major_boundary_is_two_regions)
{
    // Ten numbers from minor 0xffffa: six, up to 0xfffff, belong to major 6 and the other four are
    // minors 0 to 3 of major 7. That is why 7:3 is busy below and 7:4 is free.
    EXPECT_EQ(register_chrdev_region(MKDEV(6, 0xffffa), 10, "span"), 0);
    EXPECT_EQ(listing(6), "  6 span\n");
    EXPECT_EQ(listing(7), "  7 span\n");
    EXPECT_EQ(register_chrdev_region(MKDEV(7, 3), 1, "x"), -EBUSY);
    EXPECT_EQ(register_chrdev_region(MKDEV(7, 4), 1, "x"), 0);
    // The same start and count release both pieces, but leave the neighbour at 7:4 in place.
    unregister_chrdev_region(MKDEV(6, 0xffffa), 10);
    EXPECT_EQ(listing(6), "");
    EXPECT_EQ(listing(7), "  7 x\n");
    unregister_chrdev_region(MKDEV(7, 4), 1);

    // A piece that fails gives back the pieces already reserved.
    EXPECT_EQ(register_chrdev_region(MKDEV(10, 0), 1, "taken"), 0);
    // The count 0x100001 covers all 0x100000 minors of major 9 plus minor 0 of major 10, which is
    // taken.
    EXPECT_EQ(register_chrdev_region(MKDEV(9, 0), 0x100001, "both"), -EBUSY);
    EXPECT_EQ(listing(9), "");
    unregister_chrdev_region(MKDEV(10, 0), 1);
}

TEST_F(CharDev, bad_majors_and_minor_ranges_are_reported)
{
    EXPECT_EQ(register_chrdev_region(MKDEV(512, 0), 1, "big"), -EINVAL);
    EXPECT_TRUE(log_has("CHRDEV \"big\" major requested (512) is greater than the maximum (511)")) << seam_log();
    // The last minor would be 0xffff0 + 0x20 - 1 = 1048591. This call works within a single major,
    // so the range is refused and does not spill into major 21.
    EXPECT_EQ(__register_chrdev(20, 0xffff0, 0x20, "wide", nullptr), -EINVAL);
    EXPECT_TRUE(log_has("CHRDEV \"wide\" minor range requested (1048560-1048591) is out of range of maximum "
                        "range (0-1048575) for a single major"))
        << seam_log();
    EXPECT_EQ(listing(20), "");
}

TEST_F(CharDev, dynamic_majors_run_254_to_234_then_511_to_384)
{
    dev_t d;
    ASSERT_EQ(alloc_chrdev_region(&d, 0, 1, "dyn"), 0);
    EXPECT_EQ(MAJOR(d), 254u);
    unregister_chrdev_region(d, 1);
    // 509 shares 254's chain, which is then no longer empty.
    ASSERT_EQ(register_chrdev_region(MKDEV(509, 0), 1, "fixed"), 0);
    std::vector<dev_t> got;
    // Only majors with an empty chain are handed out in this low range, so 254 is passed over
    // while 509 is registered, and 253 down to 234 gives 20 majors.
    for (unsigned want = 253; want >= 234; want--) {
        ASSERT_EQ(alloc_chrdev_region(&d, 5, 2, "dyn"), 0);
        EXPECT_EQ(d, MKDEV(want, 5));
        got.push_back(d);
    }
    for (unsigned want : {511u, 510u, 508u}) { // 509 holds a region of its own
        ASSERT_EQ(alloc_chrdev_region(&d, 5, 2, "dyn"), 0);
        EXPECT_EQ(MAJOR(d), want);
        got.push_back(d);
    }
    int major = __register_chrdev(0, 0, 1, "dyn", nullptr);
    EXPECT_EQ(major, 507) << "a dynamic register answers its major";
    while (alloc_chrdev_region(&d, 0, 1, "dyn") == 0)
        got.push_back(d);
    EXPECT_TRUE(log_has("CHRDEV \"dyn\" dynamic allocation region is full"));
    // The 20 low majors, then 511, 510 and 508, then 506 down to 384, which is 123. Major 507 came
    // from __register_chrdev and is released separately.
    EXPECT_EQ(got.size(), 20u + 3u + 123u);
    for (dev_t g : got)
        unregister_chrdev_region(g, MAJOR(g) >= 384 && MINOR(g) == 0 ? 1 : 2);
    __unregister_chrdev(507, 0, 1, "dyn");
    unregister_chrdev_region(MKDEV(509, 0), 1);
    ASSERT_EQ(alloc_chrdev_region(&d, 0, 1, "dyn"), 0);
    EXPECT_EQ(MAJOR(d), 254u);
    unregister_chrdev_region(d, 1);
}

TEST_F(CharDev, registered_numbers_lead_to_their_cdev_and_others_request_modules)
{
    // Only the address matters here: it gives a distinct pointer to compare with p->ops, and the
    // test never reads through it.
    static const int fops_token = 0;
    auto *fops = reinterpret_cast<const file_operations *>(&fops_token);
    ASSERT_EQ(__register_chrdev(42, 0, 4, "answer", fops), 0);
    cdev *p = chrdev_lookup(MKDEV(42, 3));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ops, fops);
    EXPECT_STREQ(kobject_name(&p->kobj), "answer");
    EXPECT_EQ(refcount_read(&p->kobj.kref), 2u) << "the lookup pins the record";
    cdev_release_ref(p);
    EXPECT_EQ(seam_kmod_requests, 0);

    EXPECT_EQ(chrdev_lookup(MKDEV(42, 4)), nullptr);
    EXPECT_EQ(seam_kmod_requests, 1);
    EXPECT_STREQ(seam_kmod_last_name, "char-major-42-4");
    seam_kmod_status = 1; // a positive status asks for the major's alias too
    EXPECT_EQ(chrdev_lookup(MKDEV(43, 0)), nullptr);
    // One request came from the 42:4 lookup; this lookup made two, first for major and minor and
    // then for the major alone.
    EXPECT_EQ(seam_kmod_requests, 3);
    EXPECT_STREQ(seam_kmod_last_name, "char-major-43");

    __unregister_chrdev(42, 0, 4, "answer");
    seam_kmod_status = -ENOENT;
    EXPECT_EQ(chrdev_lookup(MKDEV(42, 3)), nullptr);
    EXPECT_STREQ(seam_kmod_last_name, "char-major-42-3");
    EXPECT_EQ(listing(42), "");
}

TEST_F(CharDev, a_cdev_holds_its_parent_and_number_zero_is_refused)
{
    cdev c;
    cdev_init(&c, nullptr);
    EXPECT_EQ(cdev_add(&c, 0, 1), -EBUSY);
    EXPECT_TRUE(log_has("WARNING:"));

    kobject *parent = kobject_create_and_add("cdev-parent", nullptr);
    ASSERT_NE(parent, nullptr);
    cdev *d = cdev_alloc();
    ASSERT_NE(d, nullptr);
    cdev_set_parent(d, parent);
    ASSERT_EQ(cdev_add(d, MKDEV(44, 0), 2), 0);
    // One reference is the creator's, the other is held by the cdev since cdev_add.
    EXPECT_EQ(refcount_read(&parent->kref), 2u);
    EXPECT_EQ(chrdev_lookup(MKDEV(44, 1)), d);
    // The lookup's reference must go first, otherwise cdev_del would not drop the last one and the
    // parent would stay pinned.
    cdev_release_ref(d);
    cdev_del(d); // the last reference: the record and the parent's go
    EXPECT_EQ(refcount_read(&parent->kref), 1u);
    kobject_put(parent);
}

} // namespace
