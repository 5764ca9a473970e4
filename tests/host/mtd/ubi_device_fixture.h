// A UBI device attached the way the attach builds it, minus the background
// thread (the host has none): geometry from the MTD device, the scan, the
// auto-resize, the character devices and the table entry. Over the RAM
// flash of ubi_fixture.h, with the class and the entry cache of UBI's
// start-up made once.
#pragma once
#include "mtd/mtd_fixture.h"
#include "mtd/ubi_fixture.h"
#include <uapi/mtd/ubi-user.h>

namespace ubitest {

inline void ubi_ready()
{
    static bool done;
    mtdtest::start_once();
    if (done)
        return;
    done = true;
    ASSERT_EQ(class_register(&ubi_class), 0);
    ensure_slab();
}

// A NAND-like flash of `pebs` PEBs formatted with the given table records;
// the caller fills the volumes' LEBs.
struct ubi_rig {
    ram_mtd flash;
    image img;
    mtdtest::registered reg;
    ubi_device *ubi = nullptr;
    explicit ubi_rig(int pebs = 64, ram_mtd_geometry g = nand_geo())
        : flash(with_pebs(g, pebs), "ubi-rig"), img(flash), reg((ubi_ready(), &flash.mtd))
    {
        for (u64 p = 0; p < flash.geo.size / flash.geo.erasesize; p++)
            img.erase((int)p);
    }
    static ram_mtd_geometry with_pebs(ram_mtd_geometry g, int pebs)
    {
        g.size = (u64)pebs * g.erasesize;
        return g;
    }
    // 0 or the failing step's error.
    int up(int ubi_num = 0)
    {
        EXPECT_FALSE(IS_ERR(get_mtd_device(&flash.mtd, -1)));
        ubi = ubi_alloc_device(&flash.mtd, ubi_num, 0);
        int err = ubi_io_init(ubi, UBI_DEFAULT_BEB_PER1024);
        if (!err)
            ubi->peb_buffer = kvmalloc((size_t)ubi->peb_bytes, GFP_KERNEL);
        if (!err)
            err = ubi_attach_scan(ubi);
        if (!err && ubi->autoresize_volume != -1)
            err = ubi_autoresize_volume(ubi, ubi->autoresize_volume);
        if (!err)
            err = ubi_uif_init(ubi);
        if (err) {
            put_mtd_device(&flash.mtd);
            put_device(&ubi->device_obj);
            ubi = nullptr;
            return err;
        }
        ubi->bg_thread_enabled = 1;
        ubi_devices_table[ubi_num] = ubi;
        return 0;
    }
    ~ubi_rig()
    {
        // A test may have detached it already: only the table knows.
        for (int i = 0; ubi && i < UBI_MAX_DEVICES; i++)
            if (ubi_devices_table[i] == ubi) {
                EXPECT_EQ(ubi_detach_mtd_dev(i, 1), 0);
            }
    }
    ubi_rig(const ubi_rig &) = delete;
    ubi_rig &operator=(const ubi_rig &) = delete;
    std::string attr(const char *file) const
    {
        return sysfs_read(("devices/virtual/ubi/ubi" + std::to_string(ubi->ubi_num) + "/" + file).c_str());
    }
    std::string vol_attr(int vol_id, const char *file) const
    {
        return sysfs_read(("devices/virtual/ubi/ubi" + std::to_string(ubi->ubi_num) + "/ubi" +
                           std::to_string(ubi->ubi_num) + "_" + std::to_string(vol_id) + "/" + file)
                              .c_str());
    }
};

inline ubi_mkvol_request mkvol(int vol_id, s64 bytes, const char *name, int type = UBI_DYNAMIC_VOLUME,
                               int alignment = 1)
{
    ubi_mkvol_request r{};
    r.vol_id = vol_id;
    r.alignment = alignment;
    r.bytes = bytes;
    r.vol_type = (s8)type;
    r.name_len = (s16)strlen(name);
    strncpy(r.name, name, sizeof(r.name) - 1);
    return r;
}

} // namespace ubitest
