// The raw NAND core in the kernel over the simulated chip (the model the
// host tests use): identification and ECC set-up, reads that correct and
// count flips or report -EBADMSG, a protected chip refusing writes, the
// flash table and its mirror created, found again and rewritten, the
// legacy road, and the software-ECC benches.
#include <morvu/mtd/rawnand.h>
#include <morvu/mtd/nand-ecc-sw-hamming.h>
#include <morvu/ktest.h>
#include <morvu/debugfs.h>
#include <morvu/init.h>
#include <morvu/of.h>
#include <morvu/of_platform.h>
#include <morvu/platform_device.h>
#include <morvu/log_ring.h>
#include <morvu/mm_util.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "ktest_assert.h"
#include "ktest_sysfs.h"
#include <morvu/sprintf.h>
#include "ktest_threads.h"
#include "ktest_ivshmem.h"
#include <morvu/kstrtox.h>
#include "../host/drivers/mtd/nand_sim_model.h"
#include "ktest_scratch.h"

namespace {

// One page and one block of the default geometry: 64 pages a block, so page 128 is the first page
// of block 2.
constexpr u32 ps = 2048, bs = 128 * 1024;

// A chip record, its controller and a model over kernel memory; the
// flash may come from another instance (a reboot).
struct kchip {
    // All three records come from kzalloc and stay null when that fails, so ok() must be checked
    // before anything else is used.
    nandsim::model *sim = nullptr;
    raw_nand_chip *chip = nullptr;
    nand_controller_rec *ctrl = nullptr;
    // The array holds the pages of all targets one after the other. counts has one byte per page
    // and is handed to the model as its program counts.
    u8 *flash = nullptr, *counts = nullptr;
    // own_flash is false for an instance that borrows another's array. scanned is true only after
    // a successful scan and decides whether teardown() calls nand_cleanup.
    bool own_flash = true, scanned = false;
    bool flash_outside = false; // the array is the ivshmem window's

    // The instance given as from has to outlive this one, because it keeps ownership of the array
    // and the counts. Locals satisfy this when the lender is declared first, since destruction
    // runs in reverse order.
    kchip(const nandsim::geometry &g, bool legacy = false, kchip *from = nullptr) { setup(g, legacy, from); }
    ~kchip() { teardown(); }
    // Over zeroed memory as well as from the constructor; outside, when
    // given, is the array (left as it is: it holds the last boot's data).
    void setup(const nandsim::geometry &g, bool legacy, kchip *from, u8 *outside = nullptr)
    {
        // The flags are assigned here and not left to the member initialisers, which do not run
        // when new_kchip hands over zeroed memory: own_flash would then stay false and the array
        // would never be freed.
        own_flash = !from;
        flash_outside = outside != nullptr;
        scanned = false;
        sim = static_cast<nandsim::model *>(kzalloc(sizeof(*sim), GFP_KERNEL));
        chip = static_cast<raw_nand_chip *>(kzalloc(sizeof(*chip), GFP_KERNEL));
        ctrl = static_cast<nand_controller_rec *>(kzalloc(sizeof(*ctrl), GFP_KERNEL));
        // flash and counts are still null at this point, so ok() reports the failure and
        // teardown() frees whatever was obtained.
        if (!sim || !chip || !ctrl)
            return;
        sim->init(g);
        // A borrower sees the same pages and the same program counts, but has fresh model, chip
        // and controller records, as after a reboot. Its geometry must match the lender's, because
        // the offsets below are computed from its own.
        if (from) {
            flash = from->flash;
            counts = from->counts;
        } else if (outside) {
            flash = outside;
            // Only the data lives in the outside window; the program counts start from zero at
            // each set-up. One target's worth is enough, as the probe refuses a window with more
            // targets.
            counts = static_cast<u8 *>(kvzalloc(sim->pages(), GFP_KERNEL));
        } else {
            // Every target's array, one after the other.
            const size_t per = (size_t)sim->pages() * sim->stride();
            flash = static_cast<u8 *>(kvmalloc(per * (size_t)g.targets, GFP_KERNEL));
            counts = static_cast<u8 *>(kvzalloc((size_t)sim->pages() * (size_t)g.targets, GFP_KERNEL));
            // Erased NAND reads as 0xff, so a new array starts as a fully erased chip.
            if (flash)
                memset(flash, 0xff, per * (size_t)g.targets);
        }
        // Target t begins t whole arrays into the allocation. After a failed allocation the
        // pointers stay null instead of becoming small bogus offsets, and ok() then fails.
        for (int t = 0; t < g.targets; t++) {
            sim->mem[t] = flash ? flash + (size_t)t * sim->pages() * sim->stride() : nullptr;
            sim->prog_count[t] = counts ? counts + (size_t)t * sim->pages() : nullptr;
        }
        chip->controller_data = sim;
        // On the legacy road the controller record stays allocated but is not attached to the
        // chip; ok() still asks for it.
        if (legacy) {
            nandsim::use_legacy(chip);
        } else {
            // The record is only zeroed memory, so its lock has to be initialised before the core
            // can take it.
            mutex_init(&ctrl->lock);
            ctrl->ops = &nandsim::exec_ops;
            chip->controller = ctrl;
        }
        chip->gen.mtd.name = "nandsim";
        chip->ecc.engine_kind = NAND_ECC_ENGINE_TYPE_SOFTWARE;
        chip->ecc.algorithm = NAND_ECC_ALGO_HAMMING;
    }
    void teardown()
    {
        // The clean-up works on the chip record, so it has to come before the kfree calls, and it
        // is skipped when no scan succeeded.
        if (scanned)
            nand_cleanup(chip);
        // A borrowed array and its counts are left to the lender. The outside window did not come
        // from kvmalloc, so only the counts that go with it are freed.
        if (own_flash) {
            if (!flash_outside)
                kvfree(flash);
            kvfree(counts);
        }
        kfree(sim);
        kfree(chip);
        kfree(ctrl);
    }
    // A copy would hold the same pointers, and both destructors would free them.
    kchip(const kchip &) = delete;
    kchip &operator=(const kchip &) = delete;
    bool ok() const { return sim && chip && ctrl && flash && counts; }
    // An ONFI page of the model's geometry, so the table area is small.
    void onfi()
    {
        // With the default identification the chip is taken for 256 MiB, while 16 blocks of 128
        // KiB are only 2 MiB. The device byte is cleared and the parameter page states the real
        // size, which puts the end of the chip inside the array.
        for (auto &id : sim->g.id)
            id[1] = 0x00;
        // The model keeps a pointer to this buffer, hence static. All instances share it, so the
        // scan() of one has to follow its onfi() before another instance calls onfi().
        static u8 pages[3 * 256];
        nandsim::make_onfi_page(*sim, pages, 1, 1);
        // ONFI asks for at least three copies of the parameter page, one after the other: 3 * 256
        // = 768 bytes.
        memcpy(pages + 256, pages, 256);
        memcpy(pages + 512, pages, 256);
        sim->onfi = true;
        sim->param = pages;
        sim->param_len = sizeof(pages);
    }
    int scan()
    {
        // The target count is the most chips the core will look for; the null table selects the
        // core's built-in identification table.
        const int r = nand_scan_with_ids(chip, (unsigned int)sim->g.targets, nullptr);
        scanned = r == 0;
        return r;
    }
    mtd_device *mtd() { return nand_to_mtd(chip); }
    // Reads target 0's array directly, past the MTD core, so a test can see what really reached
    // the flash.
    u8 *page(u32 p) { return sim->page_at(0, p); }
};

// For chips that outlive a function. No constructor runs, so the result must be given back through
// delete_kchip and not with delete. Any failed allocation yields null with nothing left behind.
kchip *new_kchip(const nandsim::geometry &g, bool legacy, u8 *outside = nullptr)
{
    kchip *c = static_cast<kchip *>(kzalloc(sizeof(kchip), GFP_KERNEL));
    if (!c)
        return nullptr;
    c->setup(g, legacy, nullptr, outside);
    if (!c->ok()) {
        c->teardown();
        kfree(c);
        return nullptr;
    }
    return c;
}

void delete_kchip(kchip *c)
{
    c->teardown();
    kfree(c);
}

// The controller boundary for the page-read bench: time spent from
// exec_op inward (parser, controller and model) is kept apart.
constinit bool timing_boundary;
// Grows by the duration of each timed call; the bench sets it to zero before every batch.
constinit unsigned long boundary_ticks;
int timed_exec_op(raw_nand_chip *chip, const nand_op_request *op, bool check_only)
{
    // With the switch off this is the plain model call, so the timed table may stay installed
    // outside the measured loops.
    if (!timing_boundary)
        return nandsim::exec_op(chip, op, check_only);
    const unsigned long t0 = ktest::tb();
    const int r = nandsim::exec_op(chip, op, check_only);
    boundary_ticks += ktest::tb() - t0;
    return r;
}
constexpr nand_controller_ops timed_ops = {nullptr, nullptr, timed_exec_op, nandsim::setup_interface};

// The suite's small chip: 16 blocks of 64 pages, 1024 pages or 2 MiB of data. The flash bad block
// tables then land in blocks 15 and 14.
nandsim::geometry geo16()
{
    nandsim::geometry g;
    g.blocks = 16;
    return g;
}

// Taken before the action under test, so that logged_since counts only the messages that came
// after it.
u64 log_seq() { return log_ring_next_seq(log_ring_current); }

bool logged_since(u64 seq, const char *text) { return ktest_log_count(seq, text) > 0; }

void fill(u8 *buf, size_t n, u8 seed)
{
    // The i >> 8 term keeps 256-byte ECC steps from being equal, since i * 13 alone repeats every
    // 256 bytes. With seed 3, byte 0 is 3 and byte 256 is 3 + 3328 + 1, which is 4 in a u8.
    for (size_t i = 0; i < n; i++)
        buf[i] = (u8)(seed + i * 13 + (i >> 8));
}

// The test compatible: a controller over the model with the node's
// geometry ("morvu,page-size", "morvu,oob-size", "morvu,pages-per-block",
// "morvu,blocks" per target, "morvu,targets", "nand-bus-width"),
// identified by an ONFI page made from it, on the exec_op road or with
// "morvu,legacy" the cmd_ctrl hooks; with "morvu,ivshmem" the array is
// the ivshmem device's host file, so it outlives the emulator. Fault
// switches in debugfs "nand_sim/LABEL".
constexpr int max_probed = 2;
// Filled in probe order and walked by the test of the probed chips. A chip that finds both slots
// taken is still registered, but that test does not visit it.
constinit kchip *probed[max_probed];
constinit dentry *debug_root;

// A property that is absent or cannot be read as a u32 gives the default.
u32 prop_u32(const of_node *np, const char *name, u32 def)
{
    u32 v;
    return of_property_read_u32(np, name, &v) ? def : v;
}

// A block number written here gets the factory marker of target 0.
ssize_t factory_bad_write(file *f, const char __user *buf, size_t count, loff_t *)
{
    // i_private is the pointer given to debugfs_create_file, here the chip instance.
    auto *c = static_cast<kchip *>(file_inode(f)->i_private);
    unsigned int block;
    // Base 0 takes the prefix into account, so 10 and 0xa both name block 10.
    const int err = kstrtouint_from_user(buf, count, 0, &block);
    if (err)
        return err;
    // Valid blocks run from 0 to blocks - 1; with 16 blocks, writing 16 is refused before the
    // array is touched.
    if (block >= c->sim->g.blocks)
        return -EINVAL;
    c->sim->factory_bad(0, block);
    return (ssize_t)count;
}

constexpr file_operations factory_bad_fops = {
    .write = factory_bad_write,
    .open = nonseekable_open,
};

// The files point straight into the model, so a written value is what the model finds at its next
// operation. The instance must therefore stay allocated for as long as the files exist.
void debugfs_add(kchip *c, const char *label)
{
    if (!debug_root)
        debug_root = debugfs_create_dir("nand_sim", nullptr);
    dentry *d = debugfs_create_dir(label, debug_root);
    nandsim::model *m = c->sim;
    debugfs_create_u32("flip_page", 0600, d, &m->flip_page);
    debugfs_create_u32("flip_bit0", 0600, d, &m->flip_bits[0]);
    debugfs_create_u32("flip_bit1", 0600, d, &m->flip_bits[1]);
    // debugfs offers a u32 file, so these fields are exposed through a u32 view of the same bits;
    // a negative value would show as a very large number.
    debugfs_create_u32("flip_count", 0600, d, reinterpret_cast<u32 *>(&m->flip_count));
    debugfs_create_u32("fail_program_nth", 0600, d, reinterpret_cast<u32 *>(&m->fail_program_nth));
    debugfs_create_u32("fail_erase_nth", 0600, d, reinterpret_cast<u32 *>(&m->fail_erase_nth));
    debugfs_create_u32("busy_polls", 0600, d, reinterpret_cast<u32 *>(&m->busy_polls));
    debugfs_create_bool("write_protected", 0600, d, &m->write_protected);
    (void)debugfs_create_file("factory_bad", 0200, d, c, &factory_bad_fops);
}

int nand_sim_probe(platform_device *pdev)
{
    of_node *np = pdev->dev.of_node;
    nandsim::geometry g;
    g.page_size = prop_u32(np, "morvu,page-size", 2048);
    g.oob_size = prop_u32(np, "morvu,oob-size", 64);
    g.pages_per_block = prop_u32(np, "morvu,pages-per-block", 64);
    g.blocks = prop_u32(np, "morvu,blocks", 16);
    g.bus16 = prop_u32(np, "nand-bus-width", 8) == 16;
    g.targets = (int)prop_u32(np, "morvu,targets", 1);
    // A page with its spare area has to fit the model's register, for instance 2048 + 64 = 2112
    // bytes, and a zero count would leave no array. The target count was cast to int, so a huge
    // value turns negative and fails the lower bound.
    if (g.page_size + g.oob_size > sizeof(nandsim::model::reg) || !g.pages_per_block || !g.blocks ||
        g.targets < 1 || g.targets > nandsim::max_targets)
        return -EINVAL;
    u8 *outside = nullptr;
    if (of_property_present(np, "morvu,ivshmem")) {
        // One target only: the window holds one array.
        u64 size = 0;
        outside = static_cast<u8 *>(ktest_ivshmem_window(&size));
        // Widened before multiplying, so the whole product is formed in 64 bits. The defaults need
        // 2112 * 64 * 16 = 2162688 bytes.
        const u64 need = (u64)g.page_size + g.oob_size;
        if (!outside || g.targets != 1 || size < need * g.pages_per_block * g.blocks) {
            dev_err(&pdev->dev, "no flash memory\n");
            return -ENODEV;
        }
    }
    kchip *c = new_kchip(g, of_property_present(np, "morvu,legacy"), outside);
    if (!c)
        return -ENOMEM;
    const char *label = nullptr;
    // A non-zero return means there is no usable label, and the device name is used for both the
    // MTD name and the debugfs directory.
    if (of_property_read_string(np, "label", &label))
        label = dev_name(&pdev->dev);
    c->onfi();
    // The tree's ECC wishes replace the suite's defaults.
    c->chip->ecc.engine_kind = NAND_ECC_ENGINE_TYPE_UNSET;
    c->chip->ecc.algorithm = NAND_ECC_ALGO_UNSET;
    // Name, parent and node are set before the scan, which takes the ECC choice and the bus width
    // from the node. Only the pointer to the name is stored, so the string must live as long as
    // the chip.
    c->chip->gen.mtd.name = label;
    c->chip->gen.mtd.dev.parent = &pdev->dev;
    c->chip->gen.mtd.dev.of_node = np;
    int err = c->scan();
    if (!err)
        err = mtd_device_parse_register(c->mtd(), nullptr, nullptr, nullptr, 0);
    // Covers both a failed scan and a failed registration; teardown() tells them apart by scanned
    // and runs nand_cleanup only for the second.
    if (err) {
        delete_kchip(c);
        return err;
    }
    // Done after the last step that can fail, so no debugfs file is left pointing at a freed
    // model.
    debugfs_add(c, label);
    for (kchip *&slot : probed)
        if (!slot) {
            slot = c;
            break;
        }
    return 0;
}

constexpr of_match_entry nand_sim_ids[] = {
    {"", "", "morvu,test-nand-sim", nullptr},
    {},
};

// There is no remove hook: a probed chip, its array and its debugfs files stay until the kernel
// stops.
platform_driver nand_sim_driver = {.probe = nand_sim_probe,
                                   .driver = {.name = "ktest-nand-sim", .of_match_table = nand_sim_ids}};

// The chips sit at the root of the tree: their devices are made here.
int __init nand_sim_init()
{
    // The driver is registered first, so each device made below finds it at once.
    const int err = platform_driver_register(&nand_sim_driver);
    if (err)
        return err;
    // of_find_compatible_node drops the reference on the node passed in and returns the next one
    // referenced, so the walk leaks none. A node that gets no device is logged and the loop goes
    // on.
    for (of_node *np = nullptr; (np = of_find_compatible_node(np, nullptr, "morvu,test-nand-sim"));)
        if (of_device_is_available(np) && !of_platform_device_create(np, nullptr, nullptr))
            pr_err("ktest-nand-sim: no device for %pOF\n", np);
    return 0;
}
device_startup_call(nand_sim_init);

} // namespace

KTEST(nand_sim, probed_chips_are_registered_and_work)
{
    // Empty slots are skipped, so the test passes without checking anything when the tree has no
    // such chip.
    for (kchip *c : probed) {
        if (!c)
            continue;
        mtd_device *m = c->mtd();
        KT_EXPECT(mtd_device_registered(m));
        // The tree's bus width and target count reached the chip record.
        KT_EXPECT_EQ(!!(c->chip->chip_options & NAND_OPT_BUS16), c->sim->g.bus16);
        KT_EXPECT_EQ(m->size, (u64)c->sim->g.targets * c->sim->pages() * m->writesize);
        // Static because two pages are too much for a kernel stack. The assertion below keeps a
        // chip with larger pages from overrunning them.
        static u8 data[2048], back[2048];
        fill(data, sizeof(data), 11);
        const u32 ps_ = m->writesize;
        KT_ASSERT(ps_ <= sizeof(data));
        size_t n = 0;
        // Programming can only clear bits, so the block is erased before it is written. Whatever
        // block 0 held is lost, also in an array that outlives the emulator.
        mtd_erase_request er{0, m->erasesize, mtd_fail_addr_unknown};
        KT_EXPECT_EQ(mtd_erase(m, &er), 0);
        KT_EXPECT_EQ(mtd_write(m, 0, ps_, &n, data), 0);
        KT_EXPECT_EQ(mtd_read(m, 0, ps_, &n, back), 0);
        KT_EXPECT_EQ(memcmp(back, data, ps_), 0);
        if (c->sim->g.targets > 1) {
            // The last block is the second target's.
            const u64 at = m->size - m->erasesize;
            // With two targets of 1024 pages, the last block starts at device page 1984, which is
            // page 960 of target 1.
            mtd_erase_request er2{at, m->erasesize, mtd_fail_addr_unknown};
            // A new seed, so data left in the buffers from block 0 cannot pass the comparison.
            fill(data, sizeof(data), 29);
            KT_EXPECT_EQ(mtd_erase(m, &er2), 0);
            KT_EXPECT_EQ(mtd_write(m, at, ps_, &n, data), 0);
            KT_EXPECT_EQ(mtd_read(m, at, ps_, &n, back), 0);
            KT_EXPECT_EQ(memcmp(back, data, ps_), 0);
            // Looks into the second target's array itself: a wrong chip select on both write and
            // read would still pass the read-back.
            KT_EXPECT_EQ(memcmp(c->sim->page_at(1, c->sim->pages() - c->sim->g.pages_per_block), data, ps_), 0);
        }
        // The MTD core's view of the subpages the scan worked out.
        char path[48], text[16] = {};
        snprintf(path, sizeof(path), "class/mtd/mtd%d/subpagesize", m->index);
        sysfs_test_file tf;
        KT_ASSERT(sysfs_test_open(sysfs_test_lookup(path), fm_read, &tf) == 0);
        // One byte is held back so that the zeroed buffer stays a terminated string.
        KT_EXPECT(sysfs_test_file_read(&tf, text, sizeof(text) - 1) > 0);
        sysfs_test_close(&tf);
        char want[16];
        snprintf(want, sizeof(want), "%u\n", c->chip->min_write_size);
        KT_EXPECT_STREQ(text, want);
        // The text read from sysfs brings its own newline, so the format has none.
        printk("nand_sim: %s checked, subpage size %s", m->name, text);
    }
}

KTEST(nand_sim, identification_and_ecc_setup)
{
    kchip c(geo16());
    KT_ASSERT(c.ok());
    // Without the ONFI page the chip is believed to have 2048 blocks while the model holds 16, so
    // a scan for bad blocks would run past the array.
    c.chip->chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
    const u64 seq = log_seq();
    KT_ASSERT(c.scan() == 0);
    KT_EXPECT(logged_since(seq, "nand: device found, Manufacturer ID: 0x2c, Chip ID: 0xda"));
    KT_EXPECT(logged_since(seq, "nand: Micron NAND 256MiB 3,3V 8-bit"));
    KT_EXPECT(logged_since(seq, "nand: 256 MiB, SLC, erase size: 128 KiB, page size: 2048, OOB size: 64"));
    KT_EXPECT_EQ(c.mtd()->ecc_strength, 1u);
    KT_EXPECT_EQ(c.mtd()->ecc_step_size, 256u);
    // 2048 / 256 = 8 steps with 3 code bytes each.
    KT_EXPECT_EQ(c.chip->ecc.ecc_total, 24);
    // With a strength of one bit per step, a single corrected flip is already enough for a read to
    // return -EUCLEAN.
    KT_EXPECT_EQ(c.mtd()->bitflip_threshold, 1u);
    // 2048 >> 2 gives subpages of 512 bytes.
    KT_EXPECT_EQ(c.mtd()->subpage_shift, 2);
    KT_EXPECT(c.chip->chip_options & NAND_OPT_SUBPAGE_READ);
}

KTEST(nand_sim, flips_are_corrected_counted_or_reported)
{
    kchip c(geo16());
    KT_ASSERT(c.ok());
    c.onfi();
    KT_ASSERT(c.scan() == 0);
    mtd_device *m = c.mtd();
    static u8 data[ps], back[ps];
    fill(data, ps, 3);
    size_t n = 0;
    KT_ASSERT(mtd_write(m, 2 * bs, ps, &n, data) == 0);
    // Offset 2 * bs is block 2, whose first page is 2 * 64 = 128.
    c.sim->flip_page = 128;
    c.sim->flip_count = 1;
    // Bit 6 of byte 1000, which lies in the fourth ECC step, bytes 768 to 1023.
    c.sim->flip_bits[0] = 1000 * 8 + 6;
    const u32 corrected = m->ecc_counters.corrected_bits, failed = m->ecc_counters.ecc_failures;
    // The error code only asks for the block to be refreshed; the data that came back is correct.
    KT_EXPECT_EQ(mtd_read(m, 2 * bs, ps, &n, back), -EUCLEAN);
    KT_EXPECT_EQ(memcmp(back, data, ps), 0);
    KT_EXPECT_EQ(m->ecc_counters.corrected_bits, corrected + 1);
    c.sim->flip_count = 2;
    // Byte 1001 shares the step with byte 1000. The Hamming code corrects one flipped bit per 256
    // bytes and can only detect two.
    c.sim->flip_bits[1] = 1001 * 8; // the same step
    // Cleared so that the good data of the first read cannot satisfy the last comparison.
    memset(back, 0, ps);
    KT_EXPECT_EQ(mtd_read(m, 2 * bs, ps, &n, back), -EBADMSG);
    // An uncorrectable step does not cut the read short: the full length is still reported.
    KT_EXPECT_EQ(n, ps);
    KT_EXPECT_EQ(m->ecc_counters.ecc_failures, failed + 1);
    // The three steps before the damaged one, 3 * 256 = 768 bytes, must be intact.
    KT_EXPECT_EQ(memcmp(back, data, 768), 0);
}

KTEST(nand_sim, protected_chip_refuses_writes)
{
    kchip c(geo16());
    KT_ASSERT(c.ok());
    c.onfi();
    KT_ASSERT(c.scan() == 0);
    static u8 data[ps];
    fill(data, ps, 1);
    c.sim->write_protected = true;
    // Taken after the scan, so that only operations caused by the refused calls would show.
    const int programs = c.sim->program_ops, erases = c.sim->erase_ops;
    // Starts non-zero, so the check for 0 proves that the refused write set it.
    size_t n = 7;
    KT_EXPECT_EQ(mtd_write(c.mtd(), 0, ps, &n, data), -EIO);
    KT_EXPECT_EQ(n, 0u);
    mtd_erase_request er{0, bs, mtd_fail_addr_unknown};
    KT_EXPECT_EQ(mtd_erase(c.mtd(), &er), -EIO);
    KT_EXPECT_EQ(c.sim->program_ops, programs);
    KT_EXPECT_EQ(c.sim->erase_ops, erases);
    c.sim->write_protected = false;
    KT_EXPECT_EQ(mtd_write(c.mtd(), 0, ps, &n, data), 0);
    KT_EXPECT_EQ(memcmp(c.page(0), data, ps), 0);
}

KTEST(nand_sim, flash_table_and_mirror_survive_a_reboot)
{
    kchip first(geo16());
    KT_ASSERT(first.ok());
    first.onfi();
    // Has to be set before the scan, which is when the table is looked for or created.
    first.chip->table_options = NAND_BBT_USE_FLASH;
    u64 seq = log_seq();
    KT_ASSERT(first.scan() == 0);
    // The table goes into the last block, 15 * 128 KiB = 0x1e0000, and the mirror into the one
    // before it, 14 * 128 KiB = 0x1c0000.
    KT_EXPECT(logged_since(seq, "Bad block table written to 0x0000001e0000, version 0x01"));
    KT_EXPECT(logged_since(seq, "Bad block table written to 0x0000001c0000, version 0x01"));
    // The block that holds the table counts as bad and as reserved, which keeps ordinary users of
    // the device away from it.
    KT_EXPECT_EQ(mtd_block_isbad(first.mtd(), 15ll * bs), 1);
    KT_EXPECT_EQ(mtd_block_isreserved(first.mtd(), 15ll * bs), 1);

    // Shares nothing but the array and the program counts with the first, so what it knows about
    // bad blocks has to come from flash.
    kchip second(geo16(), false, &first);
    KT_ASSERT(second.ok());
    second.onfi();
    second.chip->table_options = NAND_BBT_USE_FLASH;
    seq = log_seq();
    KT_ASSERT(second.scan() == 0);
    // Pages 960 and 896 are the starts of blocks 15 and 14. Version 1 shows that the tables were
    // found and not written anew.
    KT_EXPECT(logged_since(seq, "Bad block table found at page 960, version 0x01"));
    KT_EXPECT(logged_since(seq, "Bad block table found at page 896, version 0x01"));
    const u32 bad = second.mtd()->ecc_counters.bad_blocks;
    seq = log_seq();
    // Marking a block rewrites both copies and raises the version in each.
    KT_ASSERT(mtd_block_markbad(second.mtd(), 5ll * bs) == 0);
    KT_EXPECT(logged_since(seq, "Bad block table written to 0x0000001e0000, version 0x02"));
    KT_EXPECT(logged_since(seq, "Bad block table written to 0x0000001c0000, version 0x02"));
    KT_EXPECT_EQ(second.mtd()->ecc_counters.bad_blocks, bad + 1);

    kchip third(geo16(), false, &first);
    KT_ASSERT(third.ok());
    third.onfi();
    third.chip->table_options = NAND_BBT_USE_FLASH;
    KT_ASSERT(third.scan() == 0);
    KT_EXPECT_EQ(mtd_block_isbad(third.mtd(), 5ll * bs), 1);
    // The neighbour is checked too, so a table that marks too much would fail.
    KT_EXPECT_EQ(mtd_block_isbad(third.mtd(), 6ll * bs), 0);
}

KTEST(nand_sim, legacy_road_reads_writes_and_erases)
{
    kchip c(geo16(), true);
    KT_ASSERT(c.ok());
    c.onfi();
    KT_ASSERT(c.scan() == 0);
    // Two pages, so that one request has to cross a page boundary.
    KT_SCRATCH(u8, data, [2 * ps]);
    KT_SCRATCH(u8, back, [2 * ps]);
    fill(data, sizeof(data), 9);
    size_t n = 0;
    KT_ASSERT(mtd_write(c.mtd(), 3 * bs, sizeof(data), &n, data) == 0);
    KT_EXPECT_EQ(mtd_read(c.mtd(), 3 * bs, sizeof(back), &n, back), 0);
    KT_EXPECT_EQ(memcmp(back, data, sizeof(data)), 0);
    mtd_erase_request er{3ull * bs, bs, mtd_fail_addr_unknown};
    KT_EXPECT_EQ(mtd_erase(c.mtd(), &er), 0);
    // Block 3 starts at page 192; the array itself must be back to the erased value.
    KT_EXPECT_EQ(c.page(3 * 64)[0], 0xff);
}

KTEST(nand_sim, bench_software_hamming)
{
    kchip c(geo16());
    KT_ASSERT(c.ok());
    c.onfi();
    KT_ASSERT(c.scan() == 0);
    c.chip->chip_options &= ~NAND_OPT_SUBPAGE_READ; // let the page cache answer re-reads
    static u8 data[ps], back[ps];
    fill(data, ps, 5);
    size_t n = 0;
    KT_ASSERT(mtd_write(c.mtd(), bs, ps, &n, data) == 0);
    constexpr unsigned rounds = 16, batches = 5;
    // The smallest of the batches is kept, which drops those disturbed by interrupts.
    auto best = [&](auto op) { return ktest::smallest_per_op(batches, rounds, op); };
    u8 code[3], calc[3];
    const unsigned long ecc = best([&] { __nand_calculate_ecc(data, 256, code, false); });
    __nand_calculate_ecc(data, 256, calc, false);
    // code was filled by the bench before and calc by the single call above. Both cover the same
    // data, so this times the path where nothing needs correcting.
    const unsigned long correct = best([&] { (void)__nand_correct_data(data, code, calc, 256, false); });
    mtd_oob_request req{};
    // Swapped only now, after the scan and the write, so that just the reads below go through the
    // timed wrapper.
    c.ctrl->ops = &timed_ops;
    unsigned long best_core = ~0ul, best_boundary = 0;
    for (unsigned b = 0; b < batches; b++) {
        boundary_ticks = 0;
        timing_boundary = true;
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < rounds; i++) {
            req = {};
            req.data_buf = back;
            req.data_len = ps;
            (void)nand_mtd_read_oob(c.mtd(), bs, &req);
        }
        const unsigned long t = ktest::tb() - t0;
        timing_boundary = false;
        // Batches are compared by the core's share alone, and the boundary time is taken from the
        // same batch, so the two printed figures belong together.
        if (t - boundary_ticks < best_core) {
            best_core = t - boundary_ticks;
            best_boundary = boundary_ticks;
        }
    }
    const unsigned long page = ktest::per_op(best_core, rounds), model = ktest::per_op(best_boundary, rounds);
    KT_EXPECT_EQ(memcmp(back, data, ps), 0);
    (void)mtd_read(c.mtd(), bs + 10, 100, &n, back);
    // The short read just before brought the whole page into the core's page cache, so these
    // re-reads of the same 100 bytes are answered from memory. That needs the subpage flag cleared
    // above.
    const unsigned long cached = best([&] {
        req = {};
        req.data_buf = back;
        req.data_len = 100;
        (void)nand_mtd_read_oob(c.mtd(), bs + 10, &req);
    });
    printk("bench: nand __nand_calculate_ecc 256 bytes %lu instructions\n", ecc);
    printk("bench: nand __nand_correct_data equal codes %lu instructions\n", correct);
    printk("bench: nand 2048-byte page read, software Hamming %lu instructions (controller and model %lu excluded)\n",
           page, model);
    printk("bench: nand cached 100-byte re-read %lu instructions\n", cached);
}
