// The flash-stack tests' start: the device model, the character registry,
// the MTD core and the parsers as start-up leaves them, once per process;
// and small readers of the log, /proc/mtd and the sysfs files.
#pragma once
#include <string>
#include <vector>
#include "base/device_fixture_bus.h"
#include "fs/chardev_fixture.h"
#include "seam/seam.h"
#include "support/ram_mtd.h"
#include "kernel/ktest_proc.h"
#include "nvmem/nvmem_ready.h"
#include <morvu/backing-dev.h>
#include <morvu/do_mounts.h>
#include <morvu/mtd/partitions.h>

namespace mtdtest {

inline void start_once()
{
    static bool done;
    if (done)
        return;
    done = true;
    dm_start_once();
    chardev_registry_ready();
    // The MTD core's backing device joins class "bdi", made at boot.
    ASSERT_EQ(bdi_class_setup(), 0);
    ASSERT_EQ(split_squashfs_init(), 0);
    ASSERT_EQ(split_tplink_init(), 0);
    ASSERT_EQ(nvmem_ready(), 0);
    ASSERT_EQ(mtd_core_init(), 0);
    ASSERT_EQ(ofpart_init(), 0);
}

// Every test starts with an empty table and leaves one.
inline void ready()
{
    start_once();
    EXPECT_EQ(__mtd_next_device(0), nullptr) << "an earlier test left a device registered";
}

inline bool logged(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }

inline int logged_count(const char *s)
{
    const std::string log = seam_log();
    int n = 0;
    for (size_t at = log.find(s); at != std::string::npos; at = log.find(s, at + 1))
        n++;
    return n;
}

inline std::string proc_mtd()
{
    static char buf[4096];
    const long n = ktest::proc_test_read("mtd", buf, sizeof(buf));
    return n < 0 ? "error " + std::to_string(n) : std::string(buf);
}

inline std::string attr(const mtd_device *mtd, const char *file)
{
    return sysfs_read(("devices/virtual/mtd/mtd" + std::to_string(mtd->index) + "/" + file).c_str());
}

// Registered devices by index, as the table holds them.
inline std::vector<std::string> names()
{
    std::vector<std::string> out;
    for (mtd_device *m = __mtd_next_device(0); m; m = __mtd_next_device(m->index + 1))
        out.push_back(std::to_string(m->index) + ":" + m->name);
    return out;
}

// A chip registered (cut by the driver's own table when given), removed
// again at the end of scope.
struct registered {
    mtd_device *chip;
    explicit registered(mtd_device *c, const mtd_partition_rec *parts = nullptr, int n = 0,
                        const char *const *types = nullptr)
        : chip(c)
    {
        err = mtd_device_parse_register(c, types, nullptr, parts, n);
    }
    ~registered()
    {
        if (!err) {
            EXPECT_EQ(mtd_device_unregister(chip), 0);
        }
        EXPECT_FALSE(mtd_device_registered(chip));
    }
    registered(const registered &) = delete;
    registered &operator=(const registered &) = delete;
    int err;
};

inline mtd_device *by_name(const char *name)
{
    for (mtd_device *m = __mtd_next_device(0); m; m = __mtd_next_device(m->index + 1))
        if (!strcmp(m->name, name))
            return m;
    return nullptr;
}

inline ram_mtd_geometry nor(u64 size, u32 erasesize)
{
    ram_mtd_geometry g;
    g.size = size;
    g.erasesize = erasesize;
    return g;
}

inline ram_mtd_geometry nand(u64 size, u32 erasesize, u32 writesize, u32 oobsize)
{
    ram_mtd_geometry g;
    g.type = mtd_type_nand;
    g.size = size;
    g.erasesize = erasesize;
    g.writesize = writesize;
    g.oobsize = oobsize;
    g.oobavail = oobsize / 2;
    g.ecc_strength = 4;
    g.ecc_step_size = 512;
    g.oob_methods = true;
    g.bad_block_methods = true;
    return g;
}

} // namespace mtdtest
