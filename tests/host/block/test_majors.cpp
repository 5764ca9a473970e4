// Block device numbers: majors chosen downward and checked, chains shared by
// numbers 255 apart, the /proc/devices lines, and the extended numbers of
// major 259 with the lookup of a disk by number.
#include <string>
#include <cerrno>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/blkdev.h>
#include <morvu/kernel.h>
#include <morvu/seq_file.h>
#include "../../../block/genhd_internal.h"

// The disk references of the lookup by number (the disk code's own are not
// in this build): counted, and refused for a disk marked as going.
static int disk_refs;
static bool disk_going;
kobject *get_disk_and_module(gendisk *disk)
{
    if (disk_going)
        return nullptr;
    disk_refs++;
    return &disk_to_dev(disk)->kobj;
}
void put_disk_and_module(gendisk *) { disk_refs--; }

namespace {

bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }

std::string listing(int major)
{
    static char buf[256];
    seq_file m{buf, sizeof(buf), 0};
    blk_major_show(&m, major);
    return std::string(buf, m.count);
}

struct BlockMajors : ::testing::Test {
    void SetUp() override { seam_log_clear(); }
};

TEST_F(BlockMajors, dynamic_majors_go_downward_past_taken_chains)
{
    EXPECT_EQ(register_blkdev(0, "first"), 254);
    EXPECT_EQ(register_blkdev(253, "fixed"), 0);
    EXPECT_EQ(register_blkdev(0, "third"), 252) << "254 and 253 are taken";
    EXPECT_EQ(listing(254), "254 first\n");
    EXPECT_EQ(listing(252), "252 third\n");
    unregister_blkdev(254, "first");
    unregister_blkdev(253, "fixed");
    unregister_blkdev(252, "third");
    EXPECT_EQ(listing(254) + listing(253) + listing(252), "");
}

TEST_F(BlockMajors, numbers_sharing_a_chain_are_kept_apart_and_limits_checked)
{
    EXPECT_EQ(register_blkdev(45, "low"), 0);
    EXPECT_EQ(register_blkdev(300, "high"), 0) << "300 shares 45's chain";
    EXPECT_EQ(listing(45), " 45 low\n");
    EXPECT_EQ(listing(300), "300 high\n");
    EXPECT_EQ(register_blkdev(45, "again"), -EBUSY);
    EXPECT_TRUE(log_has("register_blkdev: cannot get major 45 for again"));
    EXPECT_EQ(register_blkdev(512, "x"), -EINVAL);
    EXPECT_TRUE(log_has("register_blkdev: major requested (512) is greater than the maximum (511) for x"));
    EXPECT_EQ(register_blkdev(511, "top"), 0);
    EXPECT_EQ(listing(511), "511 top\n");
    EXPECT_EQ(listing(-1), "");
    unregister_blkdev(511, "top");
    unregister_blkdev(300, "high");
    EXPECT_EQ(listing(45), " 45 low\n") << "the chain keeps its other member";
    unregister_blkdev(45, "low");
    EXPECT_EQ(listing(45), "");
}

// A disk of 16 minors at 254:16 with partitions 1 and 17.
struct ExtNumbers : BlockMajors {
    gendisk disk{};
    disk_part p1{}, p17{};
    void SetUp() override
    {
        BlockMajors::SetUp();
        disk.major = 254;
        disk.first_minor = 16;
        disk.minors = 16;
        disk.flags = disk_flag_up;
        init_rwsem(&disk.lookup_sem);
        for (disk_part *p : {&p1, &p17})
            p->dev.parent = disk_to_dev(&disk);
        p1.partno = 1;
        p17.partno = 17;
        disk_refs = 0;
        disk_going = false;
    }
};

TEST_F(ExtNumbers, partitions_past_the_minors_take_numbers_of_259_that_stop_resolving_when_invalidated)
{
    dev_t devt = 0;
    ASSERT_EQ(disk_devt_alloc(&p1, &devt), 0);
    EXPECT_EQ(devt, MKDEV(254, 17));
    ASSERT_EQ(disk_devt_alloc(&p17, &devt), 0);
    EXPECT_EQ(MAJOR(devt), blockext_major);
    p17.dev.devt = devt;
    int partno = -1;
    EXPECT_EQ(disk_get_by_devt(devt, &partno), &disk);
    EXPECT_EQ(partno, 17);
    EXPECT_EQ(disk_refs, 1);
    put_disk_and_module(&disk);
    // A hidden disk or one going away is not found.
    disk.flags |= disk_flag_hidden;
    EXPECT_EQ(disk_get_by_devt(devt, &partno), nullptr);
    EXPECT_EQ(disk_refs, 0) << "the reference taken is given back";
    disk.flags &= ~disk_flag_hidden;
    disk_going = true;
    EXPECT_EQ(disk_get_by_devt(devt, &partno), nullptr);
    disk_going = false;
    // Invalidated first, then freed: the number resolves to nothing before
    // anyone can be given it again.
    disk_devt_invalidate(devt);
    EXPECT_EQ(disk_get_by_devt(devt, &partno), nullptr);
    dev_t other = 0;
    ASSERT_EQ(disk_devt_alloc(&p17, &other), 0);
    EXPECT_NE(other, devt) << "an invalidated number is still held";
    disk_devt_free(other);
    disk_devt_free(devt);
    dev_t again = 0;
    ASSERT_EQ(disk_devt_alloc(&p17, &again), 0);
    EXPECT_EQ(again, devt) << "a freed number is given out again";
    disk_devt_free(again);
    disk_devt_free(MKDEV(254, 17)); // a disk's own number: nothing to free
}

kobject *whole_disk_probe(dev_t, int *, void *data) { return &disk_to_dev(static_cast<gendisk *>(data))->kobj; }

TEST_F(ExtNumbers, a_registered_region_resolves_its_numbers_to_the_disk_and_partition)
{
    blk_region_map_init();
    blk_register_region(MKDEV(254, 16), 16, nullptr, whole_disk_probe, nullptr, &disk);
    int partno = -1;
    EXPECT_EQ(disk_get_by_devt(MKDEV(254, 19), &partno), &disk);
    EXPECT_EQ(partno, 3);
    EXPECT_EQ(disk_get_by_devt(MKDEV(254, 32), &partno), nullptr) << "past the region";
    blk_unregister_region(MKDEV(254, 16), 16);
    EXPECT_EQ(disk_get_by_devt(MKDEV(254, 19), &partno), nullptr);
}

} // namespace
