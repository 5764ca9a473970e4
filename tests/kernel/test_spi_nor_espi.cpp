// A SPI-NOR chip end to end: an eSPI controller whose registers are the
// model's (the emulator has no SPI controller), a W25Q32 behind chip
// select 0 holding what the emulator loaded into ktflash0's reserved
// range, the "spi-nor" driver probing it with its tree partitions, and the
// squashfs image in "rootfs" mounted through mtdblock. The case prints the
// SHA-256 of "/big" for the host to compare, then takes the controller
// away, which removes the chip's MTD devices.
#include <morvu/ktest.h>
#include <morvu/boot_calls.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/hrtimer.h>
#include <morvu/ioport.h>
#include <morvu/irq.h>
#include <morvu/memremap.h>
#include <morvu/mount.h>
#include <morvu/mtd/mtd.h>
#include <morvu/namei.h>
#include <morvu/of.h>
#include <morvu/of_reserved_mem.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/platform_device.h>
#include <morvu/printk.h>
#include <morvu/spi_fsl_espi.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include "ktest_proc.h"
#include "../models/espi_model.h"

// A register access by the driver can make the model call model_raise, which starts a timer, and
// kick_fn then runs the interrupt handler until the model has nothing pending. start_controller
// sets all of this up before it adds the platform device, because the probe already does flash
// traffic. The manual case follows the flash node to an MTD partition and a mounted squashfs, and
// file_sha256 passes the file's pages to the sha256 struct. The model, timer, interrupt number and
// delivering flag are single globals, so they serve one controller at a time.
extern fs_type squashfs_fs_type;

namespace {

constexpr u32 chip_size = 4u << 20; // W25Q32
constexpr u32 chip_jedec = 0xEF4016;

constinit espi_model model;
constinit hr_timer kick;
constinit unsigned int model_irq;
// True while kick_fn loops over the handler. Events raised in that time need no new timer, since
// the loop asks the model again after each handler run.
constinit bool delivering;

// A level-triggered line: the handler runs until nothing enabled is left.
hrtimer_restart kick_fn(hr_timer *)
{
    delivering = true;
    // The guard ends the loop after 100000 runs, so an event that the handler never clears cannot
    // keep the timer callback busy for ever.
    for (int guard = 0; espi_model_pending(&model) && guard < 100000; guard++)
        (void)generic_handle_irq(model_irq);
    delivering = false;
    return HRTIMER_NORESTART;
}

void model_raise(espi_model *)
{
    // Going through the timer keeps the handler from running inside the call that raised the
    // event. A timer already queued is left alone, as its one callback serves everything pending
    // by then.
    if (!delivering && !hrtimer_is_queued(&kick))
        hrtimer_start(&kick, 1000, HRM_REL);
}

// The chip's contents: the reserved range the harness filled, when on.
u8 *flash_memory(of_node *flash)
{
    of_node *rn = of_parse_phandle(flash, "memory-region", 0);
    reserved_mem_region *rmem = rn ? of_reserved_mem_lookup(rn) : nullptr;
    // A range smaller than the chip is refused, because the model is told it has chip_size bytes
    // behind it.
    if (!rmem || rmem->size < chip_size)
        return nullptr;
    return static_cast<u8 *>(memremap(rmem->base, chip_size, memremap_wb));
}

// Returns the added device, or null on failure. The probe runs inside platform_device_add, so the
// model, the timer callback and the interrupt must be ready before that call.
platform_device *start_controller(of_node *np, u8 *mem)
{
    espi_model_reset(&model, mem, chip_size);
    model.flash.jedec = chip_jedec;
    model.raise = model_raise;
    espi_model_attach(&model);
    hrtimer_init(&kick, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
    kick.function = kick_fn;
    // Asks for one descriptor with any free number from 300 up; a failure comes back negative.
    const int irq = irq_alloc_descs(-1, 300, 1, -1);
    if (irq <= 0)
        return nullptr;
    model_irq = unsigned(irq);
    irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
    // An interrupt marked IRQ_NOREQUEST cannot be requested, so the flag has to go before the
    // driver's probe asks for the line.
    irq_clear_status_flags(model_irq, IRQ_NOREQUEST);

    platform_device *pdev = platform_device_alloc("kt-espi-nor", -1);
    if (!pdev)
        return nullptr;
    resource_node res[2] = {};
    // Mapped, never touched: the model answers every register access.
    res[0].start = 0xf0008000;
    // The end address is inclusive: 0xf0008000 to 0xf0008fff is 4096 bytes.
    res[0].end = 0xf0008fff;
    res[0].flags = IORESOURCE_MEM;
    res[1].start = res[1].end = model_irq;
    res[1].flags = IORESOURCE_IRQ;
    pdev->dev.of_node = np;
    // The add is skipped if the resources fail. In both cases the device is not registered, so the
    // reference from the allocation is dropped with a put and not an unregister.
    if (platform_device_add_resources(pdev, res, 2) || platform_device_add(pdev)) {
        platform_device_put(pdev);
        return nullptr;
    }
    return pdev;
}

// SHA-256, for the host's digest of the same file.
struct sha256 {
    u32 h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    u8 block[64];
    u32 fill = 0;
    u64 total = 0;

    // n must be 1 to 31, as a shift by 32 is undefined.
    static u32 ror(u32 x, int n) { return x >> n | x << (32 - n); }

    void compress()
    {
        static constexpr u32 k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        u32 w[64];
        // Words are big-endian. The padded message "abc" starts with 0x61626380. The casts to u32
        // come before the shifts, since a byte of 0x80 or more shifted by 24 would not fit an int.
        for (int i = 0; i < 16; i++)
            w[i] = u32(block[4 * i]) << 24 | u32(block[4 * i + 1]) << 16 | u32(block[4 * i + 2]) << 8 |
                   block[4 * i + 3];
        for (int i = 16; i < 64; i++) {
            const u32 s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const u32 s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; i++) {
            const u32 t1 = hh + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const u32 t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables move down by one from the last to the first, so each takes its
            // neighbour's old value. Another order would overwrite values still needed.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding to the old state, modulo 2^32, chains this block to those before it.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }

    void update(const u8 *p, size_t n)
    {
        total += n;
        while (n--) {
            block[fill++] = *p++;
            if (fill == 64) {
                compress();
                fill = 0;
            }
        }
    }

    void hex(char out[65])
    {
        // The length is taken before the padding, because update counts the padding bytes in total
        // too.
        const u64 bits = total * 8;
        const u8 one = 0x80, zero = 0;
        update(&one, 1);
        // Zeros run up to byte 56, leaving 8 for the length. After 3 message bytes and the 0x80
        // that is 52 zeros; after 60 bytes, 3 zeros complete the block and 56 more go into the
        // next.
        while (fill != 56)
            update(&zero, 1);
        u8 len[8];
        for (int i = 0; i < 8; i++)
            len[i] = u8(bits >> (56 - 8 * i));
        // These 8 bytes bring fill to 64, which runs the last compress.
        update(len, 8);
        static constexpr char digits[] = "0123456789abcdef";
        for (int i = 0; i < 32; i++) {
            const u8 byte = u8(h[i / 4] >> (24 - 8 * (i % 4)));
            out[2 * i] = digits[byte >> 4];
            out[2 * i + 1] = digits[byte & 15];
        }
        out[64] = 0;
    }
};

// Hashes the file through the page cache. Returns 0, or the negative error of the first page that
// fails, in which case out is not written.
int file_sha256(inode *in, char out[65])
{
    sha256 s;
    for (unsigned long i = 0; loff_t(i) << PAGE_SHIFT < in->i_size; i++) {
        page *pg = read_cache_page_gfp(in->i_mapping, i, GFP_KERNEL);
        if (IS_ERR(pg))
            return int(PTR_ERR(pg));
        // The last page counts only up to the file size: with 4096-byte pages, a file of 5000
        // bytes gives 4096 and then 904.
        const size_t n = size_t(min(loff_t(PAGE_SIZE), in->i_size - (loff_t(i) << PAGE_SHIFT)));
        s.update(static_cast<const u8 *>(page_address(pg)), n);
        put_page(pg);
    }
    s.hex(out);
    return 0;
}

constexpr const char *node_path = "/ktspinor";

} // namespace

KTEST(spi_nor, sha256_of_the_standard_vector)
{
    sha256 s;
    s.update(reinterpret_cast<const u8 *>("abc"), 3);
    char out[65];
    s.hex(out);
    // The published digest of "abc": with the hash checked here, a digest that differs on the host
    // points at the read path.
    KT_EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

KTEST_MANUAL(spi_nor, squashfs_in_the_rootfs_partition_reads_through_the_espi_flash)
{
    of_node *np = of_find_node_by_path("/kt-espi-nor");
    of_node *flash = np ? of_get_child_by_name(np, "flash") : nullptr;
    KT_EXPECT(flash != nullptr);
    u8 *mem = flash ? flash_memory(flash) : nullptr;
    KT_EXPECT(mem != nullptr);
    if (!mem)
        return;
    platform_device *pdev = start_controller(np, mem);
    KT_EXPECT(pdev != nullptr);
    if (!pdev)
        return;

    // The probe ran inside the controller's registration.
    mtd_device *rootfs = get_mtd_device_nm("rootfs");
    KT_EXPECT(!IS_ERR_OR_NULL(rootfs));
    if (IS_ERR_OR_NULL(rootfs))
        return;
    mtd_device *master = mtd_get_master(rootfs);
    KT_EXPECT_EQ(master->size, u64(chip_size));
    KT_EXPECT_EQ(master->erasesize, 65536u);
    // The index is read while the reference is held; it becomes the minor number of the block node
    // below.
    const int index = rootfs->index;
    put_mtd_device(rootfs);
    // The chip's partitions in /proc/mtd (the whole chip is not listed).
    static char proc_mtd[1024];
    KT_EXPECT(ktest::proc_test_read("mtd", proc_mtd, sizeof(proc_mtd)) > 0);
    KT_EXPECT(strstr(proc_mtd, "dev:    size   erasesize  name\n") == proc_mtd);
    // The two sizes add up to the chip: 0x10000 + 0x3f0000 = 0x400000.
    KT_EXPECT(strstr(proc_mtd, ": 00010000 00010000 \"u-boot\"\n") != nullptr);
    KT_EXPECT(strstr(proc_mtd, ": 003f0000 00010000 \"rootfs\"\n") != nullptr);

    KT_EXPECT_EQ(boot_mknod(node_path, S_IFBLK | 0600, new_encode_dev(MKDEV(mtd_block_major, index))), 0);
    fs_context *fc = fs_context_for_mount(&squashfs_fs_type, SB_RDONLY);
    KT_EXPECT(!IS_ERR(fc));
    if (IS_ERR(fc))
        return;
    fc->source = node_path;
    int err = vfs_get_tree(fc);
    KT_EXPECT_EQ(err, 0);
    dentry *root = nullptr;
    if (!err) {
        // The root reference moves from the context to this case, so put_fs_context does not drop
        // it. vfs_get_tree returns with s_umount held for writing, hence the up_write.
        root = fc->root;
        fc->root = nullptr;
        up_write(&root->d_sb->s_umount);
    }
    // The source is a string constant, and put_fs_context would free it.
    fc->source = nullptr;
    put_fs_context(fc);
    if (root) {
        dentry *big = lookup_one_len_unlocked("big", root, 3);
        KT_EXPECT(!IS_ERR_OR_NULL(big) && big->d_inode);
        if (!IS_ERR_OR_NULL(big) && big->d_inode) {
            char digest[65];
            KT_EXPECT_EQ(file_sha256(big->d_inode, digest), 0);
            printk("spi_nor: /big %lld bytes sha256 %s\n", (long long)big->d_inode->i_size, digest);
        }
        if (!IS_ERR_OR_NULL(big))
            dput(big);
        // The superblock is read first, as root may not be used after its dput. The filesystem
        // goes before the controller, whose flash it reads.
        super_block *sb = root->d_sb;
        dput(root);
        deactivate_super(sb);
    }
    (void)boot_unlink(node_path);

    platform_device_unregister(pdev);
    // This lookup should fail now. If it succeeds it has taken a reference, which is given back.
    mtd_device *gone = get_mtd_device_nm("rootfs");
    KT_EXPECT(IS_ERR_OR_NULL(gone));
    if (!IS_ERR_OR_NULL(gone))
        put_mtd_device(gone);
    KT_EXPECT_EQ(model.tx_overruns, 0u);
    KT_EXPECT_EQ(model.rx_underruns, 0u);
    KT_EXPECT_EQ(model.bad_accesses, 0u);
}
