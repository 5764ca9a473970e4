// UBI on the test flash in the kernel: attaching an erased NAND-like chip
// with the self-checks on and again from what it wrote, the debugfs knobs
// and the erase-counter listing, power cuts of the chip during an atomic
// change, the background thread's give-up rule, and the attach, read,
// append and atomic-change benches.
#include <morvu/kthread.h>
#include <morvu/ktest.h>
#include <morvu/log_ring.h>
#include <morvu/mm_util.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/bitops.h>
#include <morvu/timer.h>
#include "ktest_assert.h"
#include "ktest_debugfs.h"
#include "ktest_ram_flash.h"
#include "ktest_threads.h"
#include "../../drivers/mtd/ubi/ubi.h"
#include "ktest_scratch.h"

namespace {

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

kt_flash_geometry nand(int pebs)
{
    kt_flash_geometry g;
    g.type = mtd_type_nand;
    g.erasesize = 128 << 10;
    g.size = (u64)pebs * g.erasesize;
    g.writesize = 2048;
    g.subpage_shift = 2;
    g.write_buffer_size = 2048;
    g.oobsize = 64;
    return g;
}

kt_flash_geometry nor(int pebs)
{
    kt_flash_geometry g;
    g.size = (u64)pebs * g.erasesize;
    return g;
}

// The geometry of the device record as the attach derives it from the MTD
// device (that code is not here yet).
void set_geometry(ubi_device *ubi, mtd_device *mtd)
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
    ubi->ec_hdr_unit = ubi->vid_hdr_unit = ubi_round_up(UBI_EC_HDR_SIZE, ubi->subpage_size);
    ubi->vid_hdr_offset = ubi->vid_hdr_unit_offset = ubi->ec_hdr_unit;
    ubi->leb_data_offset = ubi_round_up(ubi->vid_hdr_offset + UBI_VID_HDR_SIZE, ubi->min_io_size);
    ubi->erroneous_limit = ubi->peb_total / 10 < 16 ? 16 : ubi->peb_total / 10;
    ubi->leb_bytes = ubi->peb_bytes - ubi->leb_data_offset;
    ubi->bad_peb_ceiling = ubi->may_have_bad ? (ubi->peb_total * 20 + 1023) / 1024 : 0;
}

// A device record on the chip, not attached yet.
ubi_device *prepare(kt_flash *f, bool checks)
{
    if (!ubi_wl_entry_slab)
        ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(ubi_wl_entry), 0, 0, nullptr);
    auto *ubi = static_cast<ubi_device *>(kzalloc(sizeof(ubi_device), GFP_KERNEL));
    if (!ubi)
        return nullptr;
    device_initialize(&ubi->device_obj); // for the table's references; never released
    ubi->autoresize_volume = -1;
    ubi->fastmap_off = 1;
    __mutex_init(&ubi->buf_mutex, "&ubi->buf_mutex");
    __mutex_init(&ubi->ckvol_mutex, "&ubi->ckvol_mutex");
    __mutex_init(&ubi->device_mutex, "&ubi->device_mutex");
    __init_rwsem(&ubi->fm_protect, "&ubi->fm_protect", nullptr);
    __init_rwsem(&ubi->fm_eba_sem, "&ubi->fm_eba_sem", nullptr);
    set_geometry(ubi, &f->mtd);
    ubi->debug_knobs.chk_gen = checks;
    ubi->debug_knobs.chk_io = checks;
    ubi->peb_buffer = kvzalloc((size_t)ubi->peb_bytes, GFP_KERNEL);
    if (!ubi->peb_buffer) {
        kfree(ubi);
        return nullptr;
    }
    return ubi;
}

// Runs the scan on a prepared record; frees it when the scan fails.
ubi_device *scan(ubi_device *ubi, int *err)
{
    *err = ubi ? ubi_attach_scan(ubi) : -ENOMEM;
    if (ubi && *err) {
        kvfree(ubi->peb_buffer);
        kfree(ubi);
        return nullptr;
    }
    return ubi;
}

ubi_device *attach(kt_flash *f, int *err, bool checks = true) { return scan(prepare(f, checks), err); }

void detach(ubi_device *ubi)
{
    if (ubi->bg_thread)
        (void)kthread_stop(ubi->bg_thread);
    ubi_wl_teardown(ubi);
    ubi_free_volume_records(ubi);
    kvfree(ubi->volume_table);
    kvfree(ubi->peb_buffer);
    kfree(ubi);
}

struct flash {
    kt_flash *f;
    explicit flash(const kt_flash_geometry &g) : f(kt_flash_create(g, nullptr, "kt_ubi", true)) {}
    ~flash() { kt_flash_destroy(f); }
    flash(const flash &) = delete;
    flash &operator=(const flash &) = delete;
};

// A user volume of `lebs` LEBs in slot 0, written through the table; the
// next attach builds its record.
int add_volume(ubi_device *ubi, int lebs)
{
    ubi_volume_table_record r{};
    r.reserved_pebs.set((u32)lebs);
    r.alignment.set(1);
    r.vol_type = UBI_HDR_VOL_DYNAMIC;
    r.name_len.set(4);
    memcpy(r.name, "data", 4);
    return ubi_change_vtbl_record(ubi, 0, &r);
}

} // namespace

KTEST(ubi, erased_chip_attaches_and_attaches_again_from_its_table)
{
    flash fl(nand(32));
    KT_ASSERT(fl.f);
    const u64 seq = log_seq();
    int err;
    ubi_device *ubi = attach(fl.f, &err);
    KT_ASSERT(ubi);
    KT_EXPECT_EQ(ktest_log_count(seq, "ubi0: empty MTD device detected"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "ubi0: scanning is finished"), 1);
    KT_EXPECT_EQ(ubi->table_slots, 128);
    KT_EXPECT_EQ(ubi->table_bytes, 22528);
    KT_EXPECT_EQ(add_volume(ubi, 8), 0);
    KT_SCRATCH(u8, buf, [4096]);
    memset(buf, 0x6b, sizeof(buf));
    ubi_volume *table = ubi->volume_slots[ubi->table_slots];
    KT_ASSERT(table);
    KT_EXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
    const int image_seq = ubi->image_seq;
    detach(ubi);

    ubi = attach(fl.f, &err);
    KT_ASSERT(ubi);
    KT_EXPECT_EQ(ubi->image_seq, image_seq);
    ubi_volume *vol = ubi->volume_slots[0];
    KT_ASSERT(vol);
    KT_EXPECT_EQ(vol->reserved_pebs, 8);
    KT_EXPECT_EQ(ubi_eba_write_data(ubi, vol, 2, buf, 0, sizeof(buf)), 0);
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(ubi_eba_read_leb(ubi, vol, 2, buf, 0, sizeof(buf), 0), 0);
    KT_EXPECT_EQ(buf[4095], 0x6b);
    KT_EXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "self-check failed"), 0);
    detach(ubi);
}

KTEST(ubi, debugfs_knobs_and_the_erase_counter_listing)
{
    if (!ubi_debugfs_root)
        KT_ASSERT(ubi_debugfs_init() == 0);
    flash fl(nand(16));
    KT_ASSERT(fl.f);
    set_bit(3, fl.f->bad);
    int err;
    ubi_device *ubi = attach(fl.f, &err, false);
    KT_ASSERT(ubi);
    ubi_devices_table[0] = ubi;
    KT_EXPECT_EQ(ubi_debugfs_init_dev(ubi), 0);
    KT_EXPECT_EQ(dbg_write("ubi/ubi0/chk_gen", "x"), -EINVAL);
    KT_EXPECT_EQ(ubi->debug_knobs.chk_gen, 0u);
    KT_EXPECT_EQ(dbg_write("ubi/ubi0/chk_gen", "1\n"), 2);
    KT_EXPECT_EQ(ubi->debug_knobs.chk_gen, 1u);
    char text[512];
    KT_EXPECT_EQ(dbg_read("ubi/ubi0/chk_gen", text, sizeof(text)), 2);
    KT_EXPECT_STREQ(text, "1\n");
    KT_EXPECT_EQ(dbg_write("ubi/ubi0/tst_emulate_power_cut", "7"), 1);
    KT_EXPECT_EQ(ubi->debug_knobs.emulate_power_cut, 3u);
    KT_EXPECT_EQ(dbg_write("ubi/ubi0/tst_emulate_power_cut", "0x2"), 3);
    KT_EXPECT_EQ(ubi->debug_knobs.emulate_power_cut, 2u);
    KT_EXPECT_EQ(dbg_write("ubi/ubi0/tst_emulate_power_cut_min", "nope"), -EINVAL);
    KT_EXPECT_EQ(dbg_write("ubi/ubi0/tst_emulate_power_cut_max", "12"), 2);
    KT_EXPECT_EQ(dbg_read("ubi/ubi0/tst_emulate_power_cut_max", text, sizeof(text)), 3);
    KT_EXPECT_STREQ(text, "12\n");
    ubi->debug_knobs.emulate_power_cut = 0;

    KT_EXPECT(dbg_read("ubi/ubi0/detailed_erase_block_info", text, sizeof(text)) > 0);
    KT_EXPECT(!strncmp(text, "physical_block_number\terase_count\n", 34));
    char line[48];
    snprintf(line, sizeof(line), "%-22d\t%-11d\n", 2, ubi->wl_lookup[2]->ec);
    KT_EXPECT(strstr(text, line) != nullptr);
    snprintf(line, sizeof(line), "\n%-22d\t", 3);
    KT_EXPECT(strstr(text, line) == nullptr); // the bad PEB
    KT_EXPECT_EQ(ubi->device_refs, 0);

    ubi_debugfs_exit_dev(ubi);
    ubi_devices_table[0] = nullptr;
    detach(ubi);
}

// The chip's own power cut at each program of an atomic change; the chip
// then comes back and a fresh device attaches it.
KTEST(ubi, power_cut_of_the_chip_during_an_atomic_change)
{
    for (int pass = 0; pass < 2; pass++) {
        const bool is_nand = pass == 1;
        flash fl(is_nand ? nand(16) : nor(16));
        KT_ASSERT(fl.f);
        int err;
        ubi_device *ubi = attach(fl.f, &err);
        KT_ASSERT(ubi);
        KT_ASSERT(add_volume(ubi, 4) == 0);
        detach(ubi);
        ubi = attach(fl.f, &err);
        KT_ASSERT(ubi && ubi->volume_slots[0]);
        KT_SCRATCH(u8, buf, [4096]);
        memset(buf, 0x01, sizeof(buf));
        KT_ASSERT(ubi_eba_write_data(ubi, ubi->volume_slots[0], 0, buf, 0, sizeof(buf)) == 0);
        KT_ASSERT(ubi_wl_flush(ubi, -1, -1) == 0);
        detach(ubi);

        u8 *saved = static_cast<u8 *>(kvzalloc((size_t)fl.f->geo.size, GFP_KERNEL));
        KT_ASSERT(saved);
        memcpy(saved, fl.f->mem, (size_t)fl.f->geo.size);
        bool done = false;
        for (u32 k = 1; k < 20 && !done; k++) {
            memcpy(fl.f->mem, saved, (size_t)fl.f->geo.size);
            fl.f->cut = false;
            // The write self-checks would see the torn program: the cut
            // runs without them, the attach after it with them.
            ubi = attach(fl.f, &err, false);
            KT_ASSERT(ubi);
            const u64 sqnum = ubi->next_sqnum;
            fl.f->faults.cut_after = k;
            memset(buf, 0x02, sizeof(buf));
            (void)ubi_eba_leb_change_atomic(ubi, ubi->volume_slots[0], 0, buf, sizeof(buf));
            (void)ubi_wl_flush(ubi, -1, -1);
            done = !fl.f->cut;
            fl.f->faults.cut_after = 0;
            detach(ubi);
            fl.f->cut = false;

            ubi = attach(fl.f, &err);
            KT_ASSERT(ubi);
            KT_EXPECT(ubi->next_sqnum >= sqnum);
            KT_EXPECT_EQ(ubi_eba_read_leb(ubi, ubi->volume_slots[0], 0, buf, 0, sizeof(buf), 0), 0);
            const bool old = ubi_pattern_check(buf, 0x01, sizeof(buf)), neu = ubi_pattern_check(buf, 0x02, sizeof(buf));
            KT_EXPECT(old || neu);
            if (done)
                KT_EXPECT(neu);
            int tracked = 0;
            for (int p = 0; p < ubi->peb_total; p++)
                tracked += ubi->wl_lookup[p] != nullptr;
            KT_EXPECT_EQ(tracked, ubi->good_peb_count);
            detach(ubi);
        }
        KT_EXPECT(done);
        kvfree(saved);
    }
}

namespace {

// The results the queued works return, in order.
int outcomes[80];
int next_outcome;
int scripted_work(ubi_device *, ubi_wl_work *w, int)
{
    kfree(w);
    return outcomes[next_outcome++];
}

void queue_works(ubi_device *ubi, int n)
{
    for (int i = 0; i < n; i++) {
        auto *w = static_cast<ubi_wl_work *>(kzalloc(sizeof(ubi_wl_work), GFP_KERNEL));
        w->run = scripted_work;
        w->vol_id = w->lnum = -1;
        list_add_tail(&w->link, &ubi->work_list);
        ubi->work_count++;
    }
}

} // namespace

KTEST(ubi, background_thread_gives_up_at_the_34th_failure_in_a_row)
{
    for (int pass = 0; pass < 2; pass++) {
        const bool give_up = pass == 1;
        flash fl(nor(16));
        KT_ASSERT(fl.f);
        int err;
        ubi_device *ubi = attach(fl.f, &err, false);
        KT_ASSERT(ubi);
        KT_ASSERT(ubi_wl_flush(ubi, -1, -1) == 0);
        // 34 failures in a row, or 33, a success and 33 more.
        const int n = give_up ? 34 : 67;
        for (int i = 0; i < n; i++)
            outcomes[i] = give_up || i != 33 ? -EIO : 0;
        next_outcome = 0;
        queue_works(ubi, n);
        const u64 seq = log_seq();
        ubi->bg_thread = kthread_create(ubi_bg_thread, ubi, "%s", ubi->bg_thread_name);
        KT_ASSERT(!IS_ERR(ubi->bg_thread));
        ubi->bg_thread_enabled = 1;
        wake_up_process(ubi->bg_thread);
        for (int i = 0; i < 1000 && ubi->work_count && ubi->bg_thread_enabled; i++)
            schedule_timeout_uninterruptible(1);
        KT_EXPECT_EQ(next_outcome, n);
        KT_EXPECT_EQ(ubi->work_count, 0);
        KT_EXPECT_EQ(ubi->bg_thread_enabled, give_up ? 0 : 1);
        KT_EXPECT_EQ(ubi->ro_mode, give_up ? 1 : 0);
        KT_EXPECT_EQ(ktest_log_count(seq, "ubi_bgt0d: 32 consecutive failures"), give_up ? 1 : 0);
        KT_EXPECT_EQ(ktest_log_count(seq, "ubi_bgt0d: work failed with error code -5"), give_up ? 34 : 66);
        detach(ubi);
    }
}

// Guest instructions: the attach of an image whose PEBs hold data, per
// PEB; a 4 KiB read of a mapped LEB; a 2 KiB append; a 2 KiB atomic change
// (flash writes included; the RAM chip's programs are cheap copies).
KTEST(ubi, bench_attach_read_append_and_atomic_change)
{
    flash fl(nand(32));
    KT_ASSERT(fl.f);
    int err;
    ubi_device *ubi = attach(fl.f, &err, false);
    KT_ASSERT(ubi);
    KT_ASSERT(add_volume(ubi, 24) == 0);
    detach(ubi);
    ubi = attach(fl.f, &err, false);
    KT_ASSERT(ubi && ubi->volume_slots[0]);
    KT_SCRATCH(u8, buf, [4096]);
    memset(buf, 0x3a, sizeof(buf));
    ubi_volume *vol = ubi->volume_slots[0];
    for (int l = 0; l < 24; l++)
        KT_ASSERT(ubi_eba_write_data(ubi, vol, l, buf, 0, 2048) == 0);
    KT_ASSERT(ubi_wl_flush(ubi, -1, -1) == 0);
    detach(ubi);

    // The cheapest of three attaches: the others carry interrupts and
    // other tasks' turns.
    unsigned long attach_ticks = ~0ul;
    for (int i = 0; i < 3; i++) {
        ubi = prepare(fl.f, false);
        const unsigned long t0 = ktest::tb();
        ubi = scan(ubi, &err);
        const unsigned long t = ktest::tb() - t0;
        KT_ASSERT(ubi);
        if (t < attach_ticks)
            attach_ticks = t;
        if (i < 2)
            detach(ubi);
    }
    vol = ubi->volume_slots[0];
    const unsigned long per_peb = ktest::per_op(attach_ticks, (unsigned long)ubi->peb_total);
    const unsigned long read =
        ktest::smallest_per_op(5, 16, [&] { (void)ubi_eba_read_leb(ubi, vol, 3, buf, 0, 4096, 0); });
    const unsigned long lock = ktest::smallest_per_op(5, 16, [&] {
        (void)ubi_eba_leb_read_lock(ubi, 0, 3);
        ubi_eba_leb_read_unlock(ubi, 0, 3);
    });
    // The same read through the kernel interface, on a descriptor opened
    // as a volume user opens it: the device sits in a free table slot.
    int slot = UBI_MAX_DEVICES - 1;
    while (slot >= 0 && ubi_devices_table[slot])
        slot--;
    KT_ASSERT(slot >= 0);
    ubi->ubi_num = slot;
    ubi_devices_table[slot] = ubi;
    // Holders take references on the volume's device, which only the
    // full attach registers; never released here.
    device_initialize(&vol->device_obj);
    ubi_volume_desc *desc = ubi_open_volume(slot, 0, UBI_OPEN_READ);
    KT_EXPECT(!IS_ERR(desc));
    unsigned long kapi = 0;
    if (!IS_ERR(desc)) {
        KT_EXPECT_EQ(ubi_leb_read(desc, 3, reinterpret_cast<char *>(buf), 0, 4096, 0), 0);
        KT_EXPECT_EQ(buf[4095], 0xffu); // past the 2 KiB written
        KT_EXPECT_EQ(buf[0], 0x3au);
        kapi = ktest::smallest_per_op(
            5, 16, [&] { (void)ubi_leb_read(desc, 3, reinterpret_cast<char *>(buf), 0, 4096, 0); });
        ubi_close_volume(desc);
    }
    ubi_devices_table[slot] = nullptr;
    KT_EXPECT_EQ(ubi->device_refs, 0);
    printk("bench: ubi_leb_read 4 KiB through the kernel interface %lu instructions: argument checks %ld\n", kapi,
           (long)kapi - (long)read);
    size_t got;
    const loff_t at = (loff_t)vol->eba_tbl->entries[3].pnum * ubi->peb_bytes + ubi->leb_data_offset;
    const unsigned long mtd = ktest::smallest_per_op(5, 16, [&] { (void)mtd_read(ubi->mtd, at, 4096, &got, buf); });
    // Both header reads of one PEB holding data, as the scan does them.
    static ubi_ec_header ech;
    ubi_vid_io_buf *vidb = ubi_vid_buffer_alloc(ubi);
    KT_ASSERT(vidb);
    const int data_peb = vol->eba_tbl->entries[5].pnum;
    const unsigned long headers = ktest::smallest_per_op(5, 16, [&] {
        (void)ubi_io_read_ec_hdr(ubi, data_peb, &ech, 0);
        (void)ubi_io_read_vid_hdr(ubi, data_peb, vidb, 0);
    });
    ubi_vid_buffer_free(vidb);
    int off = 2048;
    const unsigned long append = ktest::smallest_per_op(1, 16, [&] {
        (void)ubi_eba_write_data(ubi, vol, 4 + off / (64 << 10), buf, off % (64 << 10), 2048);
        off += 2048;
    });
    int lnum = 0;
    const unsigned long change = ktest::smallest_per_op(3, 8, [&] {
        (void)ubi_eba_leb_change_atomic(ubi, vol, 16 + (lnum++ % 4), buf, 2048);
        (void)ubi_wl_flush(ubi, -1, -1);
    });
    printk("bench: ubi attach %lu instructions per PEB (%d PEBs, table read and EBA/WL start included), "
           "both header reads of a PEB %lu, read 4 KiB %lu (LEB lock and unlock %lu, MTD read %lu), append 2 KiB "
           "%lu, atomic change 2 KiB with its erasure %lu\n",
           per_peb, ubi->peb_total, headers, read, lock, mtd, append, change);
    printk("bench: ubi_leb_read 4 KiB over its MTD read %ld instructions: LEB lock and unlock %lu, argument checks "
           "%ld\n",
           (long)kapi - (long)mtd, lock, (long)kapi - (long)read);
    detach(ubi);

    // The flash's share of the append and the atomic change: the same
    // programs and erasure on a chip of the same geometry without UBI (the
    // model ANDs, so programming one place again costs the same).
    flash raw(nand(2));
    KT_ASSERT(raw.f);
    mtd_device *m = &raw.f->mtd;
    const int unit = 2048 >> 2; // a sub-page: each header's write
    const unsigned long flash_append =
        ktest::smallest_per_op(5, 16, [&] { (void)mtd_write(m, 2048, 2048, &got, buf); });
    const unsigned long programs = ktest::smallest_per_op(5, 8, [&] {
        (void)mtd_write(m, unit, unit, &got, buf);
        (void)mtd_write(m, 2048, 2048, &got, buf);
    });
    const unsigned long erasure = ktest::smallest_per_op(5, 8, [&] {
        mtd_erase_request req{};
        req.start = 128 << 10;
        req.length = 128 << 10;
        (void)mtd_erase(m, &req);
        (void)mtd_write(m, 128 << 10, unit, &got, buf);
    });
    const unsigned long data_crc = ktest::smallest_per_op(5, 16, [&] { (void)ubi_crc32(buf, 2048); });
    printk("bench: ubi over the flash: append 2 KiB %ld instructions (flash write %lu), atomic change 2 KiB %ld "
           "(programs %lu, erasure %lu, data crc %lu)\n",
           (long)append - (long)flash_append, flash_append, (long)change - (long)(programs + erasure), programs,
           erasure, data_crc);
}

// The whole attach of a 128-PEB device whose user volume has data in 120
// LEBs, table read and EBA/WL start included. Its 16 MiB chip is more than
// the small-memory boots spare, so only the bench boot asks for it.
KTEST_MANUAL(ubi, bench_attach_of_128_pebs)
{
    flash fl(nand(128));
    KT_ASSERT(fl.f);
    int err;
    ubi_device *ubi = attach(fl.f, &err, false);
    KT_ASSERT(ubi);
    constexpr int LEBS = 120;
    KT_ASSERT(ubi->available_pebs >= LEBS);
    KT_ASSERT(add_volume(ubi, LEBS) == 0);
    detach(ubi);
    ubi = attach(fl.f, &err, false);
    KT_ASSERT(ubi && ubi->volume_slots[0]);
    static u8 buf[2048];
    memset(buf, 0x5c, sizeof(buf));
    for (int l = 0; l < LEBS; l++)
        KT_ASSERT(ubi_eba_write_data(ubi, ubi->volume_slots[0], l, buf, 0, sizeof(buf)) == 0);
    KT_ASSERT(ubi_wl_flush(ubi, -1, -1) == 0);
    detach(ubi);
    unsigned long best = ~0ul;
    for (int i = 0; i < 2; i++) {
        ubi = prepare(fl.f, false);
        const unsigned long t0 = ktest::tb();
        ubi = scan(ubi, &err);
        const unsigned long t = ktest::tb() - t0;
        KT_ASSERT(ubi);
        KT_EXPECT_EQ(ubi->peb_total, 128);
        if (t < best)
            best = t;
        detach(ubi);
    }
    printk("bench: ubi attach of 128 PEBs with %d holding data %lu instructions\n", LEBS, ktest::per_op(best, 1));
}
