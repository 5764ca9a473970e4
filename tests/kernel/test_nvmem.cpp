// Non-volatile memory over a RAM provider, "ktest-nvmem", with the cells
// of the test tree's /ktest-nvmem node: the content file's modes and
// bounds (and those of flash partitions), bit-run reads and writes, the refusals, lookups before the
// provider exists, the MAC address of a network-style consumer, and the
// cost of a cell read.
#include <morvu/ktest.h>
#include <morvu/nvmem.h>
#include <morvu/gpio_driver.h>
#include <morvu/of.h>
#include <morvu/of_net.h>
#include <morvu/platform_device.h>
#include <morvu/kernfs.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mtd/partitions.h>
#include "ktest_sysfs.h"
#include "ktest_ram_flash.h"
#include "ktest_scratch.h"

namespace {

// Memory behind every provider registered from kt_nv_config. writes counts the write callbacks
// that got through, which lets a test show that a refused write never reached the provider.
struct kt_ram {
    u8 mem[256];
    int writes;
};
kt_ram kt_nv;

// Answers 0 for success, not a byte count, and checks no bounds: it relies on callers to keep off
// + bytes within the 256 bytes given as the provider's size.
int kt_nv_read(void *priv, unsigned int off, void *val, size_t bytes)
{
    memcpy(val, static_cast<kt_ram *>(priv)->mem + off, bytes);
    return 0;
}

int kt_nv_write(void *priv, unsigned int off, void *val, size_t bytes)
{
    auto *r = static_cast<kt_ram *>(priv);
    memcpy(r->mem + off, val, bytes);
    r->writes++;
    return 0;
}

// The first byte has the multicast bit clear and the locally administered bit set, so this is a
// valid station address.
const u8 kt_mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Puts the shared memory in a known state; cases that compare contents call it first, since
// earlier ones may have written.
void kt_nv_fill()
{
    // The factor 37 is odd, so all 256 bytes differ and a read from a wrong offset shows up: byte
    // 0 is 11, byte 1 is 48, byte 7 is 270 - 256 = 14.
    for (unsigned i = 0; i < sizeof(kt_nv.mem); i++)
        kt_nv.mem[i] = (u8)(i * 37 + 11);
    // Comes after the pattern, which would overwrite it. Offset 0x20 is where the MAC reads below
    // expect the address.
    memcpy(kt_nv.mem + 0x20, kt_mac, 6);
    kt_nv.writes = 0;
}

// Returns a registered device or null, with nothing left to release on failure. The caller ends it
// with platform_device_unregister.
platform_device *kt_nv_pdev(const char *name, of_node *np)
{
    platform_device *pd = platform_device_alloc(name, PLATFORM_DEVID_NONE);
    if (!pd)
        return nullptr;
    // Set before the device is added, so that the node is already there when the device becomes
    // visible.
    pd->dev.of_node = np;
    if (platform_device_add(pd)) {
        // An allocated device is reference counted, so a failed add is answered with a put and not
        // a plain free.
        platform_device_put(pd);
        return nullptr;
    }
    return pd;
}

// Without a write callback the provider is read-only. ignore_wp is on by default, so only the
// write-protect case, which turns it off, involves a GPIO line.
nvmem_provider_config kt_nv_config(device *dev, const char *name, bool writable)
{
    nvmem_provider_config c = {};
    c.dev = dev;
    c.name = name;
    c.id = NVMEM_DEVID_NONE;
    c.reg_read = kt_nv_read;
    c.reg_write = writable ? kt_nv_write : nullptr;
    c.size = sizeof(kt_nv.mem);
    c.priv = &kt_nv;
    c.ignore_wp = true;
    return c;
}

// Gives the permission bits of the provider's content file. A missing file gives 0xffff, which no
// value masked with 0777 can equal, so the caller's comparison fails.
umode_t kt_nv_file_mode(nvmem_provider *p)
{
    kernfs_node *kn = kernfs_find_and_get_ns(p->dev.kobj.sd, "nvmem", nullptr);
    if (!kn)
        return 0xffff;
    umode_t m = (umode_t)(kn->mode & 0777);
    kernfs_put(kn);
    return m;
}

// Reads the PowerPC time base. volatile keeps the compiler from merging two reads, and the
// unsigned difference of two readings stays right across one wrap.
inline unsigned long kt_tb()
{
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

// Instructions from time-base ticks: 400 MHz base, 1 ns per instruction.
inline unsigned long kt_insns(unsigned long ticks, unsigned n) { return ticks * 5 / 2 / n; }

} // namespace

// Registers three providers over the same memory, read-only, root-only and writable, so that bytes
// written through one can be checked directly in kt_nv.
KTEST(nvmem, content_file_modes_and_bounds)
{
    kt_nv_fill();
    platform_device *pd = kt_nv_pdev("kt-nvmem-plain", nullptr);
    KT_EXPECT(pd != nullptr);
    if (!pd)
        return;
    nvmem_provider_config c = kt_nv_config(&pd->dev, "kt-nvmem-ro", false);
    nvmem_provider *ro = nvmem_register(&c);
    // The same configuration again with two fields changed, so this provider is read-only too.
    c.name = "kt-nvmem-root";
    c.root_only = true;
    nvmem_provider *root = nvmem_register(&c);
    nvmem_provider_config w = kt_nv_config(&pd->dev, "kt-nvmem-rw", true);
    nvmem_provider *rw = nvmem_register(&w);
    KT_EXPECT(!IS_ERR(ro) && !IS_ERR(root) && !IS_ERR(rw));
    // The checks below have a block of their own, because C++ does not let a goto skip initialised
    // variables that are still in scope at the label.
    if (IS_ERR(ro) || IS_ERR(root) || IS_ERR(rw))
        goto out;
    KT_EXPECT_EQ(kt_nv_file_mode(ro), (umode_t)0444);
    KT_EXPECT_EQ(kt_nv_file_mode(root), (umode_t)0400);
    KT_EXPECT_EQ(kt_nv_file_mode(rw), (umode_t)0644);
    {
        KT_SCRATCH(char, page, [PAGE_SIZE]);
        KT_EXPECT_EQ(sysfs_test_read("bus/nvmem/devices/kt-nvmem-ro/nvmem", page), (ssize_t)256);
        KT_EXPECT(!memcmp(page, kt_nv.mem, 256));

        kernfs_node *kn = kernfs_find_and_get_ns(rw->dev.kobj.sd, "nvmem", nullptr);
        sysfs_test_file tf;
        KT_EXPECT_EQ(sysfs_test_open(kn, fm_read | fm_write, &tf), 0);
        if (kn)
            kernfs_put(kn);
        if (tf.f) {
            char buf[8];
            // 256 is the first offset past the end: a read there reports end of file, a write
            // there is an error. The offset is set anew before each call, for a transfer may move
            // it.
            tf.f->f_offset = 256;
            KT_EXPECT_EQ(sysfs_test_file_read(&tf, buf, sizeof(buf)), (ssize_t)0);
            tf.f->f_offset = 256;
            KT_EXPECT_EQ(sysfs_test_file_write(&tf, "ab", 2), (ssize_t)-EFBIG);
            // Eight bytes from 252 would end at 260, so only the 4 up to 256 are taken and the
            // short count is returned.
            tf.f->f_offset = 252;
            KT_EXPECT_EQ(sysfs_test_file_write(&tf, "wxyz0123", 8), (ssize_t)4);
            KT_EXPECT(!memcmp(kt_nv.mem + 252, "wxyz", 4));
            sysfs_test_close(&tf);
        }
        // Writes through the API on the read-only provider are refused.
        u8 four[4] = {};
        KT_EXPECT_EQ(nvmem_device_write(ro, 0, 4, four), -EINVAL);
        KT_EXPECT(!memcmp(kt_nv.mem + 252, "wxyz", 4));
    }
out:
    nvmem_provider *all[] = {rw, root, ro};
    // Any of the three may have failed on its own, so each is tested before it is unregistered.
    // The device goes last, as it is the parent of them all.
    for (nvmem_provider *p : all)
        if (!IS_ERR_OR_NULL(p))
            nvmem_unregister(p);
    platform_device_unregister(pd);
}

// Flash partitions may hold factory secrets: their providers are for root.
KTEST(nvmem, flash_partition_providers_are_root_only)
{
    kt_flash_geometry geo;
    geo.size = 1 << 20;
    // The first partition takes 64 KiB at the start. Size 0 in the second means the rest of the 1
    // MiB flash, 960 KiB, appended after the first.
    static const mtd_partition_rec parts[] = {
        {"kt_nv_factory", nullptr, 0x10000, 0, 0, 0, nullptr},
        {"kt_nv_rest", nullptr, 0, mtdpart_ofs_append, 0, 0, nullptr},
    };
    kt_flash *f = kt_flash_create(geo, nullptr, "kt_nv_flash", true);
    KT_EXPECT(f != nullptr);
    if (!f)
        return;
    const int err = mtd_device_parse_register(&f->mtd, nullptr, nullptr, parts, 2);
    KT_EXPECT_EQ(err, 0);
    int seen = 0;
    // Walks all registered MTD devices, so those of other flashes are passed over by name. After a
    // failed registration the loop does not run and seen stays 0.
    for (mtd_device *m = __mtd_next_device(0); !err && m; m = __mtd_next_device(m->index + 1)) {
        if (strcmp(m->name, "kt_nv_factory") && strcmp(m->name, "kt_nv_rest"))
            continue;
        seen++;
        KT_EXPECT(m->nvmem_provider != nullptr);
        if (m->nvmem_provider)
            KT_EXPECT_EQ(kt_nv_file_mode(m->nvmem_provider), (umode_t)0400);
    }
    // Without this count a partition that never appeared would go unnoticed.
    KT_EXPECT_EQ(seen, 2);
    if (!err)
        (void)mtd_device_unregister(&f->mtd);
    kt_flash_destroy(f);
}

// Runs the cells named by the consumer node against the provider node: a lookup too early, then
// bit-run reads and writes, fixed-size reads, whole-device access and the MAC address helper.
KTEST(nvmem, tree_cells_read_and_write_their_bit_runs)
{
    kt_nv_fill();
    of_node *eth = of_find_node_by_path("/kt-nvmem-ethernet");
    of_node *np = of_find_node_by_path("/ktest-nvmem");
    KT_EXPECT(eth && np);
    if (!eth || !np)
        return;
    // Before the provider registers, its consumers are told to wait.
    KT_EXPECT_EQ(PTR_ERR(of_nvmem_cell_get(eth, "mac-address")), (long)-EPROBE_DEFER);
    KT_EXPECT_EQ(PTR_ERR(of_nvmem_device_get(eth, "store")), (long)-EPROBE_DEFER);

    // The provider's node is attached here; through it the consumer's references lead to this
    // provider once it is registered.
    platform_device *pd = kt_nv_pdev("kt-nvmem-tree", np);
    KT_EXPECT(pd != nullptr);
    if (!pd)
        return;
    nvmem_provider_config c = kt_nv_config(&pd->dev, "ktest-nvmem", true);
    nvmem_provider *p = nvmem_register(&c);
    KT_EXPECT(!IS_ERR(p));
    if (IS_ERR(p)) {
        platform_device_unregister(pd);
        return;
    }

    nvmem_cell *bits = of_nvmem_cell_get(eth, "bits");
    KT_EXPECT(!IS_ERR(bits));
    if (!IS_ERR(bits)) {
        // Bits 3 to 12 reach into a second byte, so the cell spans two.
        KT_EXPECT_EQ(bits->bytes, 2);
        // Stored behind the provider's back, so the value read must come from the memory at the
        // time of the read.
        kt_nv.mem[0x10] = 0xb5;
        kt_nv.mem[0x11] = 0xff;
        size_t len = 0;
        auto *v = static_cast<u8 *>(nvmem_cell_read(bits, &len));
        KT_EXPECT(!IS_ERR(v));
        if (!IS_ERR(v)) {
            // Ten bits from bit 3 of the little-endian pair 0xffb5.
            KT_EXPECT_EQ(len, (size_t)2);
            // 0xffb5 >> 3 is 0x1ff6, and its low ten bits are 0x3f6: low byte 0xf6 first, then
            // 0x03. The six bits above the run must read as zero.
            KT_EXPECT_EQ(v[0], (u8)0xf6);
            KT_EXPECT_EQ(v[1], (u8)0x03);
            // The read hands over an allocated buffer that the caller frees.
            kfree(v);
        }
        nvmem_cell_put(bits);
    }

    // One byte into the 8 bits from bit 4 of a 2-byte cell.
    nvmem_cell *nib = of_nvmem_cell_get(eth, "nibble");
    KT_EXPECT(!IS_ERR(nib));
    if (!IS_ERR(nib)) {
        kt_nv.mem[0x50] = 0x5a;
        kt_nv.mem[0x51] = 0xc3;
        const u8 b = 0xe7;
        KT_EXPECT_EQ(nvmem_cell_write(nib, &b, 1), 1);
        // The pair 0xc35a keeps its outer nibbles, 0xc00a, and takes 0xe7 shifted by 4, 0x0e70,
        // which makes 0xce7a. The write therefore has to merge with the bytes already there.
        KT_EXPECT_EQ(kt_nv.mem[0x50], (u8)0x7a);
        KT_EXPECT_EQ(kt_nv.mem[0x51], (u8)0xce);
        const u8 three[3] = {1, 2, 3};
        const int writes = kt_nv.writes;
        // Three bytes do not fit a 2-byte cell. The unchanged write count shows that the refusal
        // came before the provider was called.
        KT_EXPECT_EQ(nvmem_cell_write(nib, three, 3), -EINVAL);
        KT_EXPECT_EQ(kt_nv.writes, writes);
        nvmem_cell_put(nib);
    }

    // Fixed-size reads want the cell's exact length.
    platform_device *cons = kt_nv_pdev("kt-nvmem-consumer", eth);
    KT_EXPECT(cons != nullptr);
    if (cons) {
        u32 w = 0;
        KT_EXPECT_EQ(nvmem_cell_read_u32(&cons->dev, "six", &w), -EINVAL);
        u16 h = 0;
        KT_EXPECT_EQ(nvmem_cell_read_u16(&cons->dev, "plain", &h), 0);
        // Compared as bytes, because the value is expected as stored, whatever the byte order of
        // the machine.
        KT_EXPECT(!memcmp(&h, kt_nv.mem + 0x14, 2));
        platform_device_unregister(cons);
    }

    nvmem_provider *store = of_nvmem_device_get(eth, "store");
    KT_EXPECT(store == p);
    if (!IS_ERR(store)) {
        u8 buf[6];
        // Success is the number of bytes here, unlike the provider callback's 0.
        KT_EXPECT_EQ(nvmem_device_read(store, 0x20, 6, buf), 6);
        KT_EXPECT(!memcmp(buf, kt_mac, 6));
        // The reference has to be returned before the provider is unregistered below.
        nvmem_device_put(store);
    }

    u8 mac[6] = {};
    KT_EXPECT_EQ(of_get_mac_address(eth, mac), 0);
    KT_EXPECT(!memcmp(mac, kt_mac, 6));

    nvmem_unregister(p);
    platform_device_unregister(pd);
}

// The same cells are registered twice, with stride 4 and with stride 1, so the stride alone
// accounts for the refusal.
KTEST(nvmem, a_cell_off_the_stride_refuses_the_provider)
{
    of_node *np = of_find_node_by_path("/kt-nvmem-stride");
    KT_EXPECT(np != nullptr);
    platform_device *pd = kt_nv_pdev("kt-nvmem-stride", np);
    KT_EXPECT(pd != nullptr);
    if (!np || !pd)
        return;
    nvmem_provider_config c = kt_nv_config(&pd->dev, "kt-nvmem-stride", true);
    c.stride = 4;
    // Taken before the registration, so that only messages logged from here on are counted.
    const u64 seq = log_ring_next_seq(log_ring_current);
    nvmem_provider *p = nvmem_register(&c);
    KT_EXPECT_EQ(PTR_ERR(p), (long)-EINVAL);
    KT_EXPECT_EQ(ktest_log_count(seq, "cell odd unaligned to nvmem stride 4"), 1);
    if (!IS_ERR_OR_NULL(p))
        nvmem_unregister(p);
    // The same cells without the stride are taken.
    c.stride = 1;
    // The name is the same as before, so this also shows that the refused registration left
    // nothing behind under it.
    p = nvmem_register(&c);
    KT_EXPECT(!IS_ERR(p));
    if (!IS_ERR_OR_NULL(p))
        nvmem_unregister(p);
    platform_device_unregister(pd);
}

// Guest instructions of a 6-byte cell read from the RAM provider, and of
// its stages: the lookup by name, the provider read, the bit shift (a
// 2-byte run read less a whole 2-byte cell read).
KTEST(nvmem, bench_cell_read)
{
    kt_nv_fill();
    of_node *eth = of_find_node_by_path("/kt-nvmem-ethernet");
    platform_device *pd = kt_nv_pdev("kt-nvmem-tree", of_find_node_by_path("/ktest-nvmem"));
    KT_EXPECT(eth && pd);
    if (!eth || !pd)
        return;
    nvmem_provider_config c = kt_nv_config(&pd->dev, "ktest-nvmem", true);
    nvmem_provider *p = nvmem_register(&c);
    KT_EXPECT(!IS_ERR(p));
    if (IS_ERR(p)) {
        platform_device_unregister(pd);
        return;
    }
    const unsigned N = 200;
    size_t len;
    // Failures are added up and checked once after the timing, which keeps the test macros out of
    // the measured loops.
    int bad = 0;

    unsigned long t0 = kt_tb();
    for (unsigned i = 0; i < N; i++) {
        nvmem_cell *cell = of_nvmem_cell_get(eth, "mac-address");
        // A failed lookup passes its error pointer on as v, so one test covers both steps, and len
        // is not read unless the cell read has set it.
        void *v = IS_ERR(cell) ? cell : nvmem_cell_read(cell, &len);
        bad += IS_ERR(v) || len != 6;
        if (!IS_ERR(v))
            kfree(v);
        if (!IS_ERR(cell))
            nvmem_cell_put(cell);
    }
    // For example, 80,000 ticks are 200,000 instructions by the conversion above, 1000 for each of
    // the 200 reads.
    const unsigned long whole = kt_insns(kt_tb() - t0, N);

    t0 = kt_tb();
    for (unsigned i = 0; i < N; i++) {
        nvmem_cell *cell = of_nvmem_cell_get(eth, "mac-address");
        bad += IS_ERR(cell);
        if (!IS_ERR(cell))
            nvmem_cell_put(cell);
    }
    const unsigned long lookup = kt_insns(kt_tb() - t0, N);

    // Of the lookup, the tree's part: the name's index and the phandle.
    t0 = kt_tb();
    for (unsigned i = 0; i < N; i++) {
        // The position of the name in one property selects the phandle at the same position in the
        // other.
        const int index = of_property_match_string(eth, "nvmem-cell-names", "mac-address");
        bad += !of_parse_phandle(eth, "nvmem-cells", index);
    }
    const unsigned long tree = kt_insns(kt_tb() - t0, N);

    u8 buf[6];
    t0 = kt_tb();
    // Reads the same six bytes without a cell, so neither the lookup nor a cell buffer is part of
    // the figure.
    for (unsigned i = 0; i < N; i++)
        bad += nvmem_device_read(p, 0x20, 6, buf) != 6;
    const unsigned long provider = kt_insns(kt_tb() - t0, N);

    nvmem_cell *bits = of_nvmem_cell_get(eth, "bits");
    nvmem_cell *plain = of_nvmem_cell_get(eth, "plain");
    KT_EXPECT(!IS_ERR(bits) && !IS_ERR(plain));
    // Both stay 0 when one of the cells is missing, and the shift is then reported as 0.
    unsigned long shifted = 0, straight = 0;
    if (!IS_ERR(bits) && !IS_ERR(plain)) {
        t0 = kt_tb();
        for (unsigned i = 0; i < N; i++) {
            void *v = nvmem_cell_read(bits, &len);
            bad += IS_ERR(v);
            if (!IS_ERR(v))
                kfree(v);
        }
        shifted = kt_insns(kt_tb() - t0, N);
        t0 = kt_tb();
        for (unsigned i = 0; i < N; i++) {
            void *v = nvmem_cell_read(plain, &len);
            bad += IS_ERR(v);
            if (!IS_ERR(v))
                kfree(v);
        }
        straight = kt_insns(kt_tb() - t0, N);
    }
    // One lookup may have failed without the other, so each cell is put on its own condition.
    if (!IS_ERR(bits))
        nvmem_cell_put(bits);
    if (!IS_ERR(plain))
        nvmem_cell_put(plain);
    KT_EXPECT_EQ(bad, 0);
    KT_EXPECT(whole > 0 && lookup > 0 && provider > 0);
    // The shift is a difference of two unsigned measurements. If noise makes the plain read the
    // dearer one, 0 is printed rather than a huge wrapped number.
    printk("bench: nvmem cell read of 6 bytes %lu instructions (lookup %lu, provider read %lu, bit shift %lu; "
           "tree part of the lookup %lu)\n",
           whole, lookup, provider, shifted > straight ? shifted - straight : 0ul, tree);
    nvmem_unregister(p);
    platform_device_unregister(pd);
}

// The write-protect line: a line of a test GPIO chip that the tree names as
// the provider's "wp-gpios", driven high while nothing writes, low only
// for the length of each write, whatever the write answers.
namespace {

// The callbacks get only the embedded gc and find this record with container_of. requested is the
// number of lines now held, so 0 means that all were given back.
struct kt_wp_chip {
    gpio_chip gc;
    int level[8];
    int requested;
};
constinit kt_wp_chip kt_wp;

int kt_wp_get(gpio_chip *gc, unsigned int off) { return container_of(gc, kt_wp_chip, gc)->level[off]; }
void kt_wp_set(gpio_chip *gc, unsigned int off, int v) { container_of(gc, kt_wp_chip, gc)->level[off] = v; }
// Switching a line to output also sets its level, so the level is recorded from the first moment
// it is driven.
int kt_wp_out(gpio_chip *gc, unsigned int off, int v)
{
    kt_wp_set(gc, off, v);
    return 0;
}
int kt_wp_request(gpio_chip *gc, unsigned int)
{
    container_of(gc, kt_wp_chip, gc)->requested++;
    return 0;
}
void kt_wp_free(gpio_chip *gc, unsigned int) { container_of(gc, kt_wp_chip, gc)->requested--; }

// The level of line 3 each write saw, and what the write answers.
int kt_wp_seen = -1, kt_wp_answer;
// Notes the line's level before it answers, so failing writes can be checked too. A set
// kt_wp_answer is returned with the memory and the write count left alone.
int kt_wp_write(void *priv, unsigned int off, void *val, size_t bytes)
{
    kt_wp_seen = kt_wp.level[3];
    if (kt_wp_answer)
        return kt_wp_answer;
    return kt_nv_write(priv, off, val, bytes);
}

} // namespace

// Uses the fake chip to see the line at three moments: after registration, inside the write
// callback, and after the write has returned.
KTEST(nvmem, write_protect_line_drops_only_during_writes)
{
    kt_wp = {};
    kt_wp.gc.label = "kt-wp-chip";
    kt_wp.gc.ngpio = 8;
    // A negative base asks the GPIO core to choose the numbers.
    kt_wp.gc.base = -1;
    kt_wp.gc.get = kt_wp_get;
    kt_wp.gc.set = kt_wp_set;
    kt_wp.gc.direction_output = kt_wp_out;
    kt_wp.gc.request = kt_wp_request;
    kt_wp.gc.free = kt_wp_free;
    // The node ties the chip to the tree's GPIO references, so it must be set before the chip is
    // added.
    kt_wp.gc.of_node = of_find_node_by_path("/kt-gpio");
    KT_EXPECT(kt_wp.gc.of_node != nullptr);
    KT_EXPECT_EQ(gpiochip_add_data(&kt_wp.gc, nullptr), 0);
    kt_nv_fill();
    platform_device *pd = kt_nv_pdev("kt-nvmem-wp", of_find_node_by_path("/kt-nvmem-wp"));
    KT_EXPECT(pd != nullptr);
    if (!pd) {
        gpiochip_remove(&kt_wp.gc);
        return;
    }
    nvmem_provider_config c = kt_nv_config(&pd->dev, "kt-nvmem-wp", true);
    // From here the registration has to find and request the line.
    c.ignore_wp = false;
    c.reg_write = kt_wp_write;
    nvmem_provider *nv = nvmem_register(&c);
    KT_EXPECT(!IS_ERR(nv));
    if (!IS_ERR(nv)) {
        // The chip was zeroed above, so a level of 1 shows that registration itself drove the line
        // high.
        KT_EXPECT_EQ(kt_wp.level[3], 1);
        KT_EXPECT_EQ(kt_wp.requested, 1);
        u8 two[2] = {0x5a, 0xa5};
        // -1 is no line level, so if it is still there after a write, the callback was never
        // called. It is set again before each write for that reason.
        kt_wp_seen = -1;
        KT_EXPECT_EQ(nvmem_device_write(nv, 8, 2, two), 2);
        KT_EXPECT_EQ(kt_wp_seen, 0);
        KT_EXPECT_EQ(kt_wp.level[3], 1);
        KT_EXPECT(kt_nv.mem[8] == 0x5a && kt_nv.mem[9] == 0xa5);
        // A failing write still raises the line; its error is passed on.
        kt_wp_answer = -EIO;
        kt_wp_seen = -1;
        KT_EXPECT_EQ(nvmem_device_write(nv, 8, 2, two), -EIO);
        KT_EXPECT_EQ(kt_wp_seen, 0);
        KT_EXPECT_EQ(kt_wp.level[3], 1);
        // The content file takes the same path.
        kernfs_node *kn = kernfs_find_and_get_ns(nv->dev.kobj.sd, "nvmem", nullptr);
        sysfs_test_file tf;
        KT_EXPECT_EQ(sysfs_test_open(kn, fm_read | fm_write, &tf), 0);
        if (kn)
            kernfs_put(kn);
        if (tf.f) {
            kt_wp_seen = -1;
            tf.f->f_offset = 16;
            // The callback's own error must come through the file unchanged, not as a short count.
            KT_EXPECT_EQ(sysfs_test_file_write(&tf, "zz", 2), (ssize_t)-EIO);
            KT_EXPECT_EQ(kt_wp_seen, 0);
            KT_EXPECT_EQ(kt_wp.level[3], 1);
            kt_wp_answer = 0;
            kt_wp_seen = -1;
            tf.f->f_offset = 16;
            KT_EXPECT_EQ(sysfs_test_file_write(&tf, "zz", 2), (ssize_t)2);
            KT_EXPECT_EQ(kt_wp_seen, 0);
            KT_EXPECT_EQ(kt_wp.level[3], 1);
            sysfs_test_close(&tf);
        }
        // Also needed when the file did not open: the variable is static and would otherwise keep
        // -EIO after this case.
        kt_wp_answer = 0;
        nvmem_unregister(nv);
    }
    // The line goes with the provider.
    KT_EXPECT_EQ(kt_wp.requested, 0);
    platform_device_unregister(pd);

    // A line on a chip that is not there yet: no provider, and its number
    // is free for the next one.
    pd = kt_nv_pdev("kt-nvmem-wp-absent", of_find_node_by_path("/kt-nvmem-wp-absent"));
    KT_EXPECT(pd != nullptr);
    if (pd) {
        c = kt_nv_config(&pd->dev, "kt-nvmem-absent", true);
        // The core now picks a number and adds it to the name. The first registration, which
        // ignores the line, finds out which number is free.
        c.id = NVMEM_DEVID_AUTO;
        nvmem_provider *first = nvmem_register(&c);
        KT_EXPECT(!IS_ERR(first));
        const int id = IS_ERR(first) ? -1 : first->id;
        if (!IS_ERR(first))
            nvmem_unregister(first);
        // Only now is the absent chip's line asked for, so the registration is put off.
        c.ignore_wp = false;
        KT_EXPECT_EQ(PTR_ERR(nvmem_register(&c)), (long)-EPROBE_DEFER);
        char path[64];
        // With id 3, for example, the path ends in kt-nvmem-absent3. Nothing may be left there
        // after the refusal.
        snprintf(path, sizeof path, "bus/nvmem/devices/kt-nvmem-absent%d", id);
        KT_EXPECT(sysfs_test_lookup(path) == nullptr);
        // The refused registration gave its number back.
        c.ignore_wp = true;
        nvmem_provider *next = nvmem_register(&c);
        KT_EXPECT(!IS_ERR(next));
        if (!IS_ERR(next)) {
            // Getting the same number again shows that the refusal did not use it up.
            KT_EXPECT_EQ(next->id, id);
            nvmem_unregister(next);
        }
        platform_device_unregister(pd);
    }
    // Comes last, after the provider that held a line of this chip is gone.
    gpiochip_remove(&kt_wp.gc);
}
