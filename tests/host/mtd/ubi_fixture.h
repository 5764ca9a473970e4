// UBI over the RAM flash: the two geometries of the tests (NOR-like 64 KiB
// PEBs with write size 1, NAND-like 128 KiB PEBs with 2048-byte pages and
// 512-byte sub-pages), a device record with the geometry the attach
// derives from the MTD device, and a small image writer for EC headers,
// VID headers, LEB data and volume tables.
#pragma once
#include <cstring>
#include <string>
#include <vector>
#include "../seam/seam.h"
#include "../support/ram_mtd.h"
#include "../../../drivers/mtd/ubi/ubi.h"
#include <morvu/slab.h>
#include <morvu/mm_util.h>

namespace ubitest {

inline ram_mtd_geometry nor_geo(int pebs = 64)
{
    ram_mtd_geometry g;
    g.type = mtd_type_nor;
    g.erasesize = 64 << 10;
    g.size = (u64)pebs * g.erasesize;
    g.writesize = 1;
    g.write_buffer_size = 64;
    return g;
}

inline ram_mtd_geometry nand_geo(int pebs = 64)
{
    ram_mtd_geometry g;
    g.type = mtd_type_nand;
    g.erasesize = 128 << 10;
    g.size = (u64)pebs * g.erasesize;
    g.writesize = 2048;
    g.write_buffer_size = 2048;
    g.subpage_shift = 2;
    g.oobsize = 64;
    g.oobavail = 32;
    g.bad_block_methods = true;
    return g;
}

// The geometry fields as the attach sets them from the MTD device.
inline void set_geometry(ubi_device *ubi, mtd_device *mtd)
{
    ubi->mtd = mtd;
    ubi->peb_bytes = (int)mtd->erasesize;
    ubi->peb_total = (int)(mtd->size / mtd->erasesize);
    ubi->flash_bytes = (s64)mtd->size;
    ubi->may_have_bad = mtd_get_master(mtd)->block_isbad_fn != nullptr;
    ubi->is_nor = mtd->type == mtd_type_nor;
    ubi->min_io_size = (int)mtd->writesize;
    ubi->subpage_size = (int)mtd->writesize >> mtd->subpage_shift;
    ubi->max_write_bytes = (int)mtd->write_buffer_size;
    ubi->ec_hdr_unit = ubi_round_up(UBI_EC_HDR_SIZE, ubi->subpage_size);
    ubi->vid_hdr_unit = ubi->ec_hdr_unit;
    ubi->vid_hdr_offset = ubi->vid_hdr_unit_offset = ubi->ec_hdr_unit;
    ubi->vid_hdr_shift = 0;
    ubi->leb_data_offset = ubi_round_up(ubi->vid_hdr_offset + UBI_VID_HDR_SIZE, ubi->min_io_size);
    ubi->erroneous_limit = ubi->peb_total / 10 < 16 ? 16 : ubi->peb_total / 10;
    ubi->leb_bytes = ubi->peb_bytes - ubi->leb_data_offset;
    ubi->bad_peb_ceiling = ubi->may_have_bad ? (ubi->peb_total * 20 + 1023) / 1024 : 0;
}

inline void ensure_slab()
{
    if (!ubi_wl_entry_slab)
        ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(ubi_wl_entry), 0, 0, nullptr);
}

// A device record on a flash, not attached yet.
inline ubi_device *new_device(mtd_device *mtd, int ubi_num = 0)
{
    ensure_slab();
    auto *ubi = static_cast<ubi_device *>(kzalloc(sizeof(ubi_device), GFP_KERNEL));
    device_initialize(&ubi->device_obj); // for the table's references; never released
    ubi->ubi_num = ubi_num;
    ubi->autoresize_volume = -1;
    ubi->fastmap_off = 1;
    __mutex_init(&ubi->buf_mutex, "&ubi->buf_mutex");
    __mutex_init(&ubi->ckvol_mutex, "&ubi->ckvol_mutex");
    __mutex_init(&ubi->device_mutex, "&ubi->device_mutex");
    __init_rwsem(&ubi->fm_protect, "&ubi->fm_protect", nullptr);
    __init_rwsem(&ubi->fm_eba_sem, "&ubi->fm_eba_sem", nullptr);
    __mutex_init(&ubi->move_mutex, "&ubi->move_mutex");
    __init_rwsem(&ubi->work_sem, "&ubi->work_sem", nullptr);
    __mutex_init(&ubi->alc_mutex, "&ubi->alc_mutex");
    INIT_LIST_HEAD(&ubi->work_list);
    for (auto &l : ubi->wl_protect_queue)
        INIT_LIST_HEAD(&l);
    set_geometry(ubi, mtd);
    ubi->peb_buffer = kvzalloc((size_t)ubi->peb_bytes, GFP_KERNEL);
    return ubi;
}

// Undoes an attach (or frees a record whose attach failed).
inline void free_device(ubi_device *ubi)
{
    if (!ubi)
        return;
    ubi_wl_teardown(ubi);
    ubi_free_volume_records(ubi);
    kvfree(ubi->volume_table);
    kvfree(ubi->peb_buffer);
    if (ubi_devices_table[ubi->ubi_num] == ubi)
        ubi_devices_table[ubi->ubi_num] = nullptr;
    kfree(ubi);
}

// A device attached to the flash, or null with *err set.
inline ubi_device *attach(ram_mtd &flash, int *err = nullptr, bool chk = true)
{
    ubi_device *ubi = new_device(&flash.mtd);
    ubi->debug_knobs.chk_gen = chk;
    ubi->debug_knobs.chk_io = chk;
    const int e = ubi_attach_scan(ubi);
    if (err)
        *err = e;
    if (e) {
        kvfree(ubi->peb_buffer);
        kfree(ubi);
        return nullptr;
    }
    return ubi;
}

// Runs every queued work, as a flush does.
inline int run_works(ubi_device *ubi) { return ubi_wl_flush(ubi, -1, -1); }

inline bool log_has(const char *text) { return strstr(seam_log(), text) != nullptr; }
inline int log_count(const char *text)
{
    int n = 0;
    for (const char *p = seam_log(); (p = strstr(p, text)); p += strlen(text))
        n++;
    return n;
}

// Writes raw headers into the flash the way a formatting tool would.
struct image {
    ram_mtd &flash;
    int peb_bytes, vid_off, data_off, leb_bytes, min_io;
    u32 image_seq = 0x1234567;
    u64 sqnum = 1;

    explicit image(ram_mtd &f) : flash(f)
    {
        peb_bytes = (int)f.geo.erasesize;
        min_io = (int)f.geo.writesize;
        const int sub = (int)f.geo.writesize >> f.geo.subpage_shift;
        vid_off = ubi_round_up(64, sub);
        data_off = ubi_round_up(vid_off + 64, min_io);
        leb_bytes = peb_bytes - data_off;
    }
    u8 *at(int pnum, int off) { return flash.data.data() + (size_t)pnum * peb_bytes + off; }

    void erase(int pnum) { memset(at(pnum, 0), 0xff, (size_t)peb_bytes); }

    ubi_ec_header ec_hdr(u64 ec) const
    {
        ubi_ec_header h{};
        h.magic.set(UBI_EC_HDR_MAGIC);
        h.version = 1;
        h.ec.set(ec);
        h.vid_hdr_offset.set((u32)vid_off);
        h.data_offset.set((u32)data_off);
        h.image_seq.set(image_seq);
        h.hdr_crc.set(ubi_crc32(&h, UBI_EC_HDR_SIZE_CRC));
        return h;
    }
    void put_ec(int pnum, const ubi_ec_header &h) { memcpy(at(pnum, 0), &h, sizeof(h)); }
    void ec(int pnum, u64 ec = 1) { put_ec(pnum, ec_hdr(ec)); }

    static void seal(ubi_vid_header &v) { v.hdr_crc.set(ubi_crc32(&v, UBI_VID_HDR_SIZE_CRC)); }
    ubi_vid_header vid_hdr(int vol_id, int lnum, int vol_type = UBI_HDR_VOL_DYNAMIC)
    {
        ubi_vid_header v{};
        v.magic.set(UBI_VID_HDR_MAGIC);
        v.version = 1;
        v.vol_type = (u8)vol_type;
        v.vol_id.set((u32)vol_id);
        v.lnum.set((u32)lnum);
        v.sqnum.set(sqnum++);
        if (vol_id == UBI_LAYOUT_VOL_ID)
            v.compat = UBI_LAYOUT_VOLUME_COMPAT;
        seal(v);
        return v;
    }
    void put_vid(int pnum, const ubi_vid_header &v) { memcpy(at(pnum, vid_off), &v, sizeof(v)); }
    void data(int pnum, const void *p, size_t len, int off = 0) { memcpy(at(pnum, data_off + off), p, len); }

    // A dynamic LEB holding `fill` over its first `len` bytes.
    void leb(int pnum, int vol_id, int lnum, int len = 0, u8 fill = 0x5a, u64 ec_val = 1)
    {
        ec(pnum, ec_val);
        put_vid(pnum, vid_hdr(vol_id, lnum));
        if (len)
            memset(at(pnum, data_off), fill, (size_t)len);
    }
    // A copy (copy_flag 1) holding `len` bytes of `fill`, with their CRC.
    void leb_copy(int pnum, int vol_id, int lnum, int len, u8 fill, bool good_crc = true)
    {
        ec(pnum);
        std::vector<u8> d((size_t)len, fill);
        ubi_vid_header v = vid_hdr(vol_id, lnum);
        v.copy_flag = 1;
        v.data_size.set((u32)len);
        v.data_crc.set(ubi_crc32(d.data(), d.size()) ^ (good_crc ? 0 : 1));
        seal(v);
        put_vid(pnum, v);
        data(pnum, d.data(), d.size());
    }

    int slots() const { return leb_bytes / 172 > 128 ? 128 : leb_bytes / 172; }
    int table_bytes() const { return ubi_round_up(slots() * 172, min_io); }

    static ubi_volume_table_record record(int reserved, const char *name, int type = UBI_HDR_VOL_DYNAMIC,
                                          u8 flags = 0, int alignment = 1, int data_pad = 0)
    {
        ubi_volume_table_record r{};
        r.reserved_pebs.set((u32)reserved);
        r.alignment.set((u32)alignment);
        r.data_pad.set((u32)data_pad);
        r.vol_type = (u8)type;
        r.name_len.set((u16)strlen(name));
        strncpy(r.name, name, sizeof(r.name) - 1);
        r.record_flags = flags;
        r.crc.set(ubi_crc32(&r, UBI_VTBL_RECORD_SIZE_CRC));
        return r;
    }
    std::vector<ubi_volume_table_record> table(const std::vector<std::pair<int, ubi_volume_table_record>> &recs)
    {
        std::vector<ubi_volume_table_record> t((size_t)slots(), ubi_empty_vtbl_record);
        for (auto &[i, r] : recs)
            t[(size_t)i] = r;
        return t;
    }
    void put_table(int pnum, int copy, const std::vector<ubi_volume_table_record> &t)
    {
        leb(pnum, UBI_LAYOUT_VOL_ID, copy);
        std::vector<u8> bytes((size_t)table_bytes(), 0);
        memcpy(bytes.data(), t.data(), t.size() * sizeof(t[0]));
        data(pnum, bytes.data(), bytes.size());
    }
    // EC headers on every PEB from `from` and a table in PEBs 0 and 1.
    void format(const std::vector<std::pair<int, ubi_volume_table_record>> &recs, int from = 2)
    {
        auto t = table(recs);
        put_table(0, 0, t);
        put_table(1, 1, t);
        for (int p = from; p < (int)(flash.geo.size / flash.geo.erasesize); p++)
            ec(p);
    }
};

} // namespace ubitest
