// The test image's RAM flash chip (see ktest_ram_flash.h): the driver of
// "morvu,test-ram-flash" tree nodes and the chips suites make themselves.
#include "ktest_ram_flash.h"
#include "ktest_ivshmem.h"
#include <morvu/mtd/partitions.h>
#include <morvu/bitmap.h>
#include <morvu/byteorder.h>
#include <morvu/debugfs.h>
#include <morvu/init.h>
#include <morvu/of_platform.h>
#include <morvu/kernel.h>
#include <morvu/memremap.h>
#include <morvu/of.h>
#include <morvu/of_reserved_mem.h>
#include "ktest_fixture.h"
#include <morvu/pci.h>
#include <morvu/platform_device.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/vmalloc.h>

namespace {

// Emulates NOR and NAND flash in ordinary memory behind an mtd_device, with switches that make
// operations fail or cut the power. kt_flash_create sets up the array, the out-of-band bytes, the
// bad-block map and the callbacks for the type; kt_flash_probe takes the geometry and memory from
// a tree node, calls it and registers the chip. The callbacks find their kt_flash through
// driver_data, go through the fault checks and then touch the memory: programs only clear bits,
// erases set them. After a power cut, later programs and erases keep their usual answers but
// change nothing.
kt_flash *flash_of(mtd_device *m) { return static_cast<kt_flash *>(m->driver_data); }

// Limits only what kt_flash_probed can find: a fifth chip still registers and works, but has no
// slot.
constexpr int max_probed = 4;
constinit kt_flash *probed[max_probed];
constinit dentry *debug_root;

// Counts a switch down; true when it fires now.
bool fires(u32 *sw)
{
    // 0 means switched off. Set to 3, the first two calls answer false and the third true; the
    // switch is then at 0, so a fault strikes once until it is armed again.
    if (!*sw)
        return false;
    return --*sw == 0;
}

// A program of bytes: only bits that are 1 can become 0. A power cut tears
// the program that hits it and drops the rest.
void program(kt_flash *f, u64 to, const u8 *buf, size_t len)
{
    if (f->cut)
        return;
    f->programs++;
    if (fires(&f->faults.cut_after)) {
        // Half of the bytes still get in: a 512-byte program leaves 256 new ones followed by the
        // old contents. The caller gets no error.
        len /= 2;
        f->cut = true;
        pr_info("kt_ram_flash: %s: power cut during a program at 0x%llx\n", f->label, (unsigned long long)to);
    }
    u8 *dst = f->mem + to;
    size_t i = 0;
    // Aligned words where both sides allow them, as a chip's program
    // buffer takes them; bytes otherwise.
    if (!((reinterpret_cast<uintptr_t>(dst) ^ reinterpret_cast<uintptr_t>(buf)) & 3)) {
        // Both addresses have the same low two bits here, so at most 3 single bytes bring source
        // and target to a word boundary together.
        for (; i < len && (reinterpret_cast<uintptr_t>(dst + i) & 3); i++)
            dst[i] &= buf[i];
        auto *d = reinterpret_cast<u32_alias *>(dst + i);
        auto *s = reinterpret_cast<const u32_alias *>(buf + i);
#pragma GCC unroll 8
        for (size_t n = (len - i) / 4; n; n--)
            *d++ &= *s++;
        // Steps over what the word loop did: with 10 bytes left it covered 8, and the byte loop
        // takes the last 2.
        i += (len - i) & ~size_t{3};
    }
    for (; i < len; i++)
        dst[i] &= buf[i];
}

// The answer of a read of [from, from + len): corrected flips or an error.
int read_answer(kt_flash *f, u64 from, size_t len)
{
    f->reads++;
    f->last_read_from = from;
    f->last_read_len = len;
    // ~0 matches no block. A new chip starts at block 0 instead, yet reads there succeed: with
    // read_fail and read_flips both 0, the default case adds and returns 0.
    const u64 blk = f->faults.read_error_block;
    if (blk == ~0ull)
        return 0;
    // Any overlap counts: with 64 KiB blocks, 0x200 bytes from 0x1ff00 touch blocks 1 and 2. A
    // length of 0 is treated as one byte, since len - 1 would wrap.
    const u64 first = from / f->geo.erasesize, last = (from + (len ? len - 1 : 0)) / f->geo.erasesize;
    if (blk < first || blk > last)
        return 0;
    switch (f->faults.read_fail) {
    case 1:
        f->mtd.ecc_counters.corrected_bits += f->faults.read_flips;
        return -EUCLEAN;
    case 2:
        f->mtd.ecc_counters.ecc_failures++;
        return -EBADMSG;
    default:
        f->mtd.ecc_counters.corrected_bits += f->faults.read_flips;
        // Returns the number of flips for the caller to weigh, where cases 1 and 2 give a finished
        // error code.
        return (int)f->faults.read_flips;
    }
}

u32 subpage(const kt_flash *f) { return f->geo.writesize >> f->geo.subpage_shift; }

int check_write(kt_flash *f, u64 to, size_t len)
{
    // The subtraction comes after to is known to lie within the chip, so neither side can wrap as
    // a sum to + len could.
    if (to > f->geo.size || len > f->geo.size - to)
        return -EINVAL;
    // One test covers both values as long as the sub-page is a power of two. Pages of 2048 shifted
    // by 2 give 512: 1024 bytes at 512 pass, at 256 they do not.
    if (f->geo.type == mtd_type_nand && ((to | len) % subpage(f)))
        return -EINVAL; // whole sub-pages only
    // Refused requests are neither counted nor do they use up fail_write.
    f->writes++;
    return fires(&f->faults.fail_write) ? -EIO : 0;
}

int kt_read(mtd_device *m, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    kt_flash *f = flash_of(m);
    const int ret = read_answer(f, (u64)from, len);
    // Copied even when the answer is an error, because -EUCLEAN stands for data that was corrected
    // and is usable.
    memcpy(buf, f->mem + from, len);
    *retlen = len;
    return ret;
}

// A NOR array is mapped: a reader may use it in place. Where a read fault
// is armed the reader goes through reads, which report it.
int kt_point(mtd_device *m, loff_t from, size_t len, size_t *retlen, void **virt, resource_size_t *phys)
{
    kt_flash *f = flash_of(m);
    const u64 blk = f->faults.read_error_block;
    if ((f->faults.read_fail || f->faults.read_flips) && blk != ~0ull && blk >= (u64)from / f->geo.erasesize &&
        blk <= ((u64)from + len - 1) / f->geo.erasesize)
        return -EOPNOTSUPP;
    *virt = f->mem + from;
    if (phys)
        *phys = 0;
    *retlen = len;
    return 0;
}

int kt_unpoint(mtd_device *, loff_t, u64) { return 0; }

int kt_write(mtd_device *m, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    kt_flash *f = flash_of(m);
    const int err = check_write(f, (u64)to, len);
    if (err)
        return err;
    program(f, (u64)to, buf, len);
    *retlen = len;
    return 0;
}

// The division has to come first, as it turns the offset into a page number: with 2048-byte pages
// and 64 spare bytes, offset 4096 is page 2, whose bytes start at 128.
u8 *oob_at(kt_flash *f, u64 ofs, u32 oob_offset) { return f->oob + ofs / f->geo.writesize * f->geo.oobsize + oob_offset; }

// Automatic placement puts the caller's bytes in the free area, which
// starts at byte 2 (kt_free_section).
u32 oob_start(const kt_flash *f, const mtd_oob_request *req)
{
    return req->mode == mtd_oob_auto && f->mtd.oob_layout ? 2 + req->oob_offset : req->oob_offset;
}

int kt_read_oob(mtd_device *m, loff_t from, mtd_oob_request *req)
{
    kt_flash *f = flash_of(m);
    // With no data asked for, data_len of 0 still lets the fault hit, through the block that holds
    // from.
    const int ret = read_answer(f, (u64)from, req->data_len);
    if (req->data_buf) {
        memcpy(req->data_buf, f->mem + from, req->data_len);
        req->data_done = req->data_len;
    }
    if (req->oob_buf && req->oob_len) {
        memcpy(req->oob_buf, oob_at(f, (u64)from, oob_start(f, req)), req->oob_len);
        req->oob_done = req->oob_len;
    }
    return ret;
}

int kt_write_oob(mtd_device *m, loff_t to, mtd_oob_request *req)
{
    kt_flash *f = flash_of(m);
    // A write of out-of-band bytes alone also passes here and advances fail_write, while cut_after
    // moves only in program.
    const int err = check_write(f, (u64)to, req->data_len);
    if (err)
        return err;
    if (req->data_buf) {
        program(f, (u64)to, req->data_buf, req->data_len);
        req->data_done = req->data_len;
    }
    // When the data part was torn, its out-of-band bytes are dropped and oob_done is not set,
    // though the call returns 0.
    if (req->oob_buf && req->oob_len && !f->cut) {
        u8 *dst = oob_at(f, (u64)to, oob_start(f, req));
        // Bits only fall from 1 to 0 here as well, so two writes to the same bytes leave the AND
        // of both.
        for (size_t i = 0; i < req->oob_len; i++)
            dst[i] &= req->oob_buf[i];
        req->oob_done = req->oob_len;
    }
    return 0;
}

// Unaligned ranges are refused, as a chip's erase refuses them.
int kt_erase(mtd_device *m, mtd_erase_request *req)
{
    kt_flash *f = flash_of(m);
    const u32 es = f->geo.erasesize;
    if (req->start % es || req->length % es || req->start > f->geo.size || req->length > f->geo.size - req->start)
        return -EINVAL;
    f->erases++;
    f->last_erase_start = req->start;
    f->last_erase_len = req->length;
    if (fires(&f->faults.fail_erase)) {
        req->failed_at = req->start;
        return -EIO;
    }
    // The whole range is searched before any of it is cleared, so one bad block leaves the good
    // blocks ahead of it unerased too.
    for (u64 b = req->start / es; b < (req->start + req->length) / es; b++) {
        if (f->bad && test_bit((unsigned long)b, f->bad)) {
            req->failed_at = b * es;
            return -EIO;
        }
    }
    // Placed after the checks, so erases on a chip without power are still counted and can still
    // report an armed fault or a bad block.
    if (f->cut)
        return 0;
    memset(f->mem + req->start, 0xff, req->length);
    // One spare area for each page: a 128 KiB block of 2048-byte pages has 64 of them, which at 64
    // bytes each is 4096 to reset.
    if (f->oob)
        memset(oob_at(f, req->start, 0), 0xff, req->length / f->geo.writesize * f->geo.oobsize);
    return 0;
}

int kt_isbad(mtd_device *m, loff_t ofs)
{
    kt_flash *f = flash_of(m);
    return test_bit((unsigned long)((u64)ofs / f->geo.erasesize), f->bad) ? 1 : 0;
}

int kt_markbad(mtd_device *m, loff_t ofs)
{
    kt_flash *f = flash_of(m);
    // Marking a block twice counts it once. The mark lives in the bitmap and not in the spare
    // bytes; from then on kt_erase refuses the block.
    if (!test_and_set_bit((unsigned long)((u64)ofs / f->geo.erasesize), f->bad))
        f->mtd.ecc_counters.bad_blocks++;
    return 0;
}

void kt_sync(mtd_device *m) { flash_of(m)->syncs++; }

// 40 ECC bytes at the end of a 64-byte area, 22 free bytes after the
// bad-block marker.
int kt_ecc_section(mtd_device *m, int section, mtd_oob_region *r)
{
    // There is a single section, and -ERANGE for the next number ends a walk over them.
    if (section)
        return -ERANGE;
    *r = {flash_of(m)->geo.oobsize - 40, 40};
    return 0;
}
// With 64 spare bytes the marker has 0 to 1, the free area 2 to 23 and the ECC 24 to 63. The 42 is
// the 2 marker bytes plus 40 of ECC, and oobavail takes off the same sum.
int kt_free_section(mtd_device *m, int section, mtd_oob_region *r)
{
    if (section)
        return -ERANGE;
    *r = {2, flash_of(m)->geo.oobsize - 42};
    return 0;
}
constexpr mtd_oob_layout_ops kt_layout = {kt_ecc_section, kt_free_section};

void debugfs_add(kt_flash *f)
{
    if (!debug_root)
        debug_root = debugfs_create_dir("kt_ram_flash", nullptr);
    // Failure here is not passed on: the chip works without its files, and debug_dir stays null.
    if (IS_ERR_OR_NULL(debug_root))
        return;
    dentry *d = debugfs_create_dir(f->label, debug_root);
    if (IS_ERR(d))
        return;
    f->debug_dir = d;
    // The files point straight at fields of f, so they have to be removed before f is freed. The
    // switches can be written, the two counters at the end only read.
    debugfs_create_u32("fail_write", 0600, d, &f->faults.fail_write);
    debugfs_create_u32("fail_erase", 0600, d, &f->faults.fail_erase);
    debugfs_create_u32("cut_after", 0600, d, &f->faults.cut_after);
    debugfs_create_u64("read_error_block", 0600, d, &f->faults.read_error_block);
    debugfs_create_u32("read_flips", 0600, d, &f->faults.read_flips);
    debugfs_create_u32("read_fail", 0600, d, &f->faults.read_fail);
    debugfs_create_u32("programs", 0400, d, &f->programs);
    debugfs_create_u32("erases", 0400, d, &f->erases);
}

} // namespace

kt_flash *kt_flash_create(const kt_flash_geometry &geo, void *mem, const char *name, bool erase)
{
    auto *f = static_cast<kt_flash *>(kzalloc(sizeof(kt_flash), GFP_KERNEL));
    if (!f)
        return nullptr;
    f->geo = geo;
    (void)strscpy(f->label, name, sizeof(f->label));
    // Tells kt_flash_destroy whether the array was allocated here; memory that was handed in
    // remains the caller's.
    f->owns_mem = !mem;
    f->mem = static_cast<u8 *>(mem ? mem : ktd::fixture_alloc((unsigned long)geo.size));
    const unsigned long blocks = (unsigned long)(geo.size / geo.erasesize);
    f->bad = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(blocks), sizeof(unsigned long), GFP_KERNEL));
    if (geo.oobsize)
        f->oob = static_cast<u8 *>(ktd::fixture_alloc((unsigned long)(geo.size / geo.writesize * geo.oobsize)));
    if (!f->mem || !f->bad || (geo.oobsize && !f->oob)) {
        kt_flash_destroy(f);
        return nullptr;
    }
    // Without erase the array keeps what the given memory holds, while a newly allocated
    // out-of-band buffer is set to 0xff in both cases.
    if (erase)
        memset(f->mem, 0xff, (size_t)geo.size);
    if (f->oob)
        memset(f->oob, 0xff, (size_t)(geo.size / geo.writesize * geo.oobsize));

    mtd_device &m = f->mtd;
    m.type = geo.type;
    m.flags = geo.read_only ? 0 : mtd_flag_writable;
    m.size = geo.size;
    m.erasesize = geo.erasesize;
    m.writesize = geo.writesize;
    m.write_buffer_size = geo.write_buffer_size;
    m.subpage_shift = geo.subpage_shift;
    m.oobsize = geo.oobsize;
    m.ecc_strength = geo.ecc_strength;
    m.ecc_step_size = geo.ecc_strength ? 512 : 0;
    // Points into f itself, so the name lives as long as the mtd_device beside it.
    m.name = f->label;
    m.driver_data = f;
    m.erase_fn = kt_erase;
    m.sync_fn = kt_sync;
    // NAND gets only the out-of-band callbacks, which carry the page data as well; NOR gets plain
    // reads and writes and in-place access.
    if (geo.type == mtd_type_nand) {
        m.read_oob_fn = kt_read_oob;
        m.write_oob_fn = kt_write_oob;
        m.block_isbad_fn = kt_isbad;
        m.block_markbad_fn = kt_markbad;
        // Smaller areas get no layout, since the 42 bytes taken off would not fit into, say, 16.
        if (geo.oobsize >= 64) {
            m.oob_layout = &kt_layout;
            m.oobavail = geo.oobsize - 42;
        }
    } else {
        m.read_fn = kt_read;
        m.write_fn = kt_write;
        m.point_fn = kt_point;
        m.unpoint_fn = kt_unpoint;
    }
    return f;
}

void kt_flash_destroy(kt_flash *f)
{
    if (!f)
        return;
    // The files go first because they refer to fields of f. Spare bytes inside a window are part
    // of its mapping and did not come from fixture_alloc, so they are left alone.
    debugfs_remove(f->debug_dir);
    if (f->owns_mem)
        ktd::fixture_free(f->mem);
    if (!f->oob_in_window)
        ktd::fixture_free(f->oob);
    kfree(f->bad);
    kfree(f);
}

// Null means either a number out of range or a slot that no chip has taken yet.
kt_flash *kt_flash_probed(int n) { return n >= 0 && n < max_probed ? probed[n] : nullptr; }

void *ktest_ivshmem_window(u64 *size)
{
    pci_bus *bus = pci_find_bus(0, 0);
    if (!bus)
        return nullptr;
    pci_dev *pdev;
    list_for_each_entry(pdev, &bus->devices, bus_list) {
        if (pdev->vendor != 0x1af4 || pdev->device != 0x1110)
            continue;
        const resource_node &r = pdev->resource[2];
        if (!r.start || r.end <= r.start)
            return nullptr;
        // No driver enables the device: the BAR decodes once memory
        // space is switched on.
        u16 cmd = 0;
        if (pci_read_config_word(pdev, PCI_COMMAND, &cmd) ||
            pci_write_config_word(pdev, PCI_COMMAND, (u16)(cmd | PCI_COMMAND_MEMORY)))
            return nullptr;
        *size = (u64)(r.end - r.start + 1);
        // Each call makes a new cached mapping, which the caller then holds.
        return memremap(r.start, (size_t)*size, memremap_wb);
    }
    return nullptr;
}

namespace {

u32 prop_u32(const of_node *np, const char *name, u32 dflt)
{
    u32 v;
    // Any error, from a missing property or one of the wrong form, gives the default.
    return of_property_read_u32(np, name, &v) ? dflt : v;
}

int kt_flash_probe(platform_device *pdev)
{
    of_node *np = pdev->dev.of_node;
    kt_flash_geometry geo;
    // A node with none of these properties describes a NOR chip with 64 KiB blocks, byte writes
    // and no out-of-band area.
    geo.type = (u8)prop_u32(np, "morvu,flash-type", mtd_type_nor);
    geo.erasesize = prop_u32(np, "morvu,erase-size", 64 << 10);
    geo.writesize = prop_u32(np, "morvu,write-size", 1);
    geo.subpage_shift = (int)prop_u32(np, "morvu,subpage-shift", 0);
    geo.write_buffer_size = prop_u32(np, "morvu,write-buffer-size", 64);
    geo.oobsize = prop_u32(np, "morvu,oob-size", 0);
    geo.ecc_strength = prop_u32(np, "morvu,ecc-strength", 0);
    geo.read_only = of_property_present(np, "read-only");
    if (geo.type != mtd_type_nor && geo.type != mtd_type_nand)
        return -EINVAL;
    void *mem = nullptr;
    const bool ivshmem = of_property_present(np, "morvu,ivshmem");
    const bool oob_in_window = ivshmem && of_property_present(np, "morvu,ivshmem-oob") && geo.oobsize;
    if (ivshmem) {
        mem = ktest_ivshmem_window(&geo.size);
        // The first half is the array, the second its out-of-band bytes
        // (page by page from its start), as the host file holds them.
        if (oob_in_window)
            geo.size /= 2;
    } else {
        of_node *rn = of_parse_phandle(np, "memory-region", 0);
        reserved_mem_region *rmem = rn ? of_reserved_mem_lookup(rn) : nullptr;
        if (rmem) {
            geo.size = rmem->size;
            mem = memremap(rmem->base, rmem->size, memremap_wb);
        }
    }
    if (!mem) {
        dev_err(&pdev->dev, "no flash memory\n");
        return -ENODEV;
    }
    // Can only shrink the chip; 0 or no property leaves the size alone. It has to happen before
    // kt_flash_create, which sizes the bitmap and the spare bytes from it.
    if (const u32 sz = prop_u32(np, "morvu,size", 0))
        geo.size = min<u64>(geo.size, sz);
    const char *label = nullptr;
    if (of_property_read_string(np, "label", &label))
        label = dev_name(&pdev->dev);
    kt_flash *f = kt_flash_create(geo, mem, label, of_property_present(np, "morvu,erased"));
    if (!f)
        return -ENOMEM;
    // A power cut armed from the start, for a boot's own first programs.
    f->faults.cut_after = prop_u32(np, "morvu,cut-after", 0);
    if (oob_in_window && mem) {
        // kt_flash_create has already made a buffer of its own, which gives way to the window's
        // bytes. oob_in_window then keeps kt_flash_destroy from freeing them, and the erased fill
        // is repeated because the first one went to the old buffer.
        ktd::fixture_free(f->oob);
        f->oob = static_cast<u8 *>(mem) + geo.size;
        f->oob_in_window = true;
        if (of_property_present(np, "morvu,erased"))
            memset(f->oob, 0xff, (size_t)(geo.size / geo.writesize * geo.oobsize));
    }
    int len = 0;
    if (const auto *bad = static_cast<const __be32 *>(of_get_property(np, "morvu,bad-blocks", &len)))
        for (int i = 0; i < len / 4; i++) {
            // Numbers beyond the last block are passed over, and a block listed twice is counted
            // once.
            const u32 b = be32_to_cpu(bad[i]);
            if (b < geo.size / geo.erasesize && !test_and_set_bit(b, f->bad))
                f->mtd.ecc_counters.bad_blocks++;
        }
    // Set before the registration, which learns of the node only through f->mtd, its other
    // arguments being empty.
    f->mtd.dev.parent = &pdev->dev;
    f->mtd.dev.of_node = np;
    debugfs_add(f);
    platform_set_drvdata(pdev, f);
    const int err = mtd_device_parse_register(&f->mtd, nullptr, nullptr, nullptr, 0);
    if (err) {
        kt_flash_destroy(f);
        return err;
    }
    // Takes the first free slot, so kt_flash_probed numbers the chips in the order in which they
    // registered.
    for (kt_flash *&slot : probed) {
        if (!slot) {
            slot = f;
            break;
        }
    }
    return 0;
}

constexpr of_match_entry kt_flash_ids[] = {
    {"", "", "morvu,test-ram-flash", nullptr},
    {},
};

platform_driver kt_flash_driver = {.probe = kt_flash_probe,
                                   .driver = {.name = "ktest-ram-flash", .of_match_table = kt_flash_ids}};

// The board code publishes only the SoC buses' children: the chips, which
// sit at the root of the tree, get their devices here.
int __init kt_flash_init()
{
    const int err = platform_driver_register(&kt_flash_driver);
    if (err)
        return err;
    // np hands each search the place to go on from. A node whose device cannot be made is logged
    // and the loop continues, so one failure does not cost the other chips their devices.
    for (of_node *np = nullptr; (np = of_find_compatible_node(np, nullptr, "morvu,test-ram-flash"));)
        if (of_device_is_available(np) && !of_platform_device_create(np, nullptr, nullptr))
            pr_err("ktest-ram-flash: no device for %pOF\n", np);
    return 0;
}
device_startup_call(kt_flash_init);

} // namespace
