// The character devices' ioctl decoder: command words (the table's and
// arbitrary ones) with record bytes from the input, on a file of a NOR
// partition, a NAND-like chip or their read-only nodes. Record pointers
// point into a user window or just past it, where user accesses fault.
// Invariants: nothing touches memory outside the RAM flash (the sanitizer
// watches), every erase the chip sees lies inside it, added partitions go
// again, and every use count is back to 0 once the file is closed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <set>
#include <string>
#include <vector>
#include "host_names.h"
#include <morvu/nvmem.h>
#include <morvu/string.h>
#include "../host/support/ram_mtd.h"
#include "seam_pid.h"
#include "seam_uaccess.h"
#include "../../fs/proc/internal.h"
#include <morvu/backing-dev.h>
#include <morvu/cdev.h>
#include <morvu/device.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/kdev_t.h>
#include <morvu/radix-tree.h>
#include <morvu/sysfs.h>
#include <morvu/mtd/partitions.h>

namespace {

constexpr size_t window_size = 64 << 10, guard = 4 << 10;

// Each command and where its record holds user pointers (byte offsets of
// 32-bit or 64-bit fields; -1 ends the list).
struct command {
    u32 word;
    int ptr32[2];
    int ptr64[2];
};
constexpr command commands[] = {
    {0x40204D01, {-1}, {-1}},        {0x80084D02, {-1}, {-1}},       {0xC00C4D03, {8, -1}, {-1}},
    {0xC00C4D04, {8, -1}, {-1}},     {0x80084D05, {-1}, {-1}},       {0x80084D06, {-1}, {-1}},
    {0x40044D07, {-1}, {-1}},        {0xC0104D08, {-1}, {-1}},       {0x40C84D0A, {-1}, {-1}},
    {0x80084D0B, {-1}, {-1}},        {0x80084D0C, {-1}, {-1}},       {0x40044D0D, {-1}, {-1}},
    {0x80044D0E, {-1}, {-1}},        {0x800C4D0F, {-1}, {-1}},       {0x400C4D10, {-1}, {-1}},
    {0x41484D11, {-1}, {-1}},        {0x40104D12, {-1}, {-1}},       {0x20004D13, {-1}, {-1}},
    {0x80104D14, {-1}, {-1}},        {0xC0184D15, {-1}, {16, -1}},   {0xC0184D16, {-1}, {16, -1}},
    {0x40084D17, {-1}, {-1}},        {0xC0304D18, {-1}, {24, 32}},   {0x20001269, {12, -1}, {-1}},
    {0x2000125F, {-1}, {-1}},
};
constexpr int n_commands = sizeof(commands) / sizeof(commands[0]);

struct input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    u32 word()
    {
        u32 v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return v;
    }
};

u8 *window;
ram_mtd *nor_chip, *nand_chip;
int nand_index;

int ecc_section(mtd_device *, int s, mtd_oob_region *r)
{
    if (s)
        return -ERANGE;
    *r = {24, 40};
    return 0;
}
int free_section(mtd_device *, int s, mtd_oob_region *r)
{
    if (s)
        return -ERANGE;
    *r = {2, 22};
    return 0;
}
constexpr mtd_oob_layout_ops layout = {ecc_section, free_section};

void start()
{
    // /proc/mtd and the files' caches, as the object caches' start leaves
    // them; the device model's objects live in the sysfs tree.
    seq_file_start();
    proc_caches_create();
    seam_cred_caches_init();
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    if (kernfs_caches_init() || sysfs_boot_init())
        abort();
    device_model_start();
    chrdev_registry_init();
    if (bdi_class_setup() || nvmem_init() || split_squashfs_init() || split_tplink_init() || mtd_core_init() || ofpart_init())
        abort();
    ram_mtd_geometry nor;
    nor.size = 1 << 20;
    nor.erasesize = 0x10000;
    nor_chip = new ram_mtd(nor, "fuzz-nor");
    static const mtd_partition_rec parts[] = {
        {"boot", nullptr, 0x40000, 0, mtd_flag_writable, 0, nullptr},
        {"data", nullptr, 0, mtdpart_ofs_append, 0, 0, nullptr},
    };
    ram_mtd_geometry nand;
    nand.type = mtd_type_nand;
    nand.size = 1 << 20;
    nand.erasesize = 0x20000;
    nand.writesize = 2048;
    nand.oobsize = 64;
    nand.oobavail = 22;
    nand.ecc_strength = 4;
    nand.ecc_step_size = 512;
    nand.oob_methods = true;
    nand.bad_block_methods = true;
    nand.layout = &layout;
    nand_chip = new ram_mtd(nand, "fuzz-nand");
    if (mtd_device_parse_register(&nor_chip->mtd, nullptr, nullptr, parts, 2) ||
        mtd_device_parse_register(&nand_chip->mtd, nullptr, nullptr, nullptr, 0))
        abort();
    nand_index = nand_chip->mtd.index;
    window = static_cast<u8 *>(mmap(nullptr, window_size + guard, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS
#if defined(__x86_64__)
                                        | MAP_32BIT
#endif
                                    ,
                                    -1, 0));
    if (window == MAP_FAILED)
        abort();
    // The guard after the window is user memory that faults.
    seam_set_user_fault_range(window + window_size, guard);
}

// A pointer into the window or into its faulting guard.
u32 user_pointer(u32 raw) { return (u32)reinterpret_cast<uintptr_t>(window) + raw % (u32)(window_size + guard / 2); }

void put32(u8 *at, u32 v) { std::memcpy(at, &v, 4); }
void put64(u8 *at, u64 v) { std::memcpy(at, &v, 8); }

bool inside(const ram_mtd *c)
{
    for (const mtd_erase_request &e : c->erase_log)
        if (e.start > c->geo.size || e.length > c->geo.size - e.start)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started;
    if (!started) {
        start();
        started = true;
    }
    if (size < 2 || size > 8192)
        return 0;
    input in{data, size};
    // mtd0 boot, mtd1 data (NOR partitions), then the NAND chip; odd
    // minors are the read-only nodes.
    const uint8_t which = in.byte();
    const unsigned indices[] = {0u, 1u, (unsigned)nand_index};
    const unsigned index = indices[which % 3];
    const unsigned minor = index * 2 + ((which >> 2) & 1);
    const bool write = which & 8;
    cdev *c = chrdev_lookup(MKDEV(90, minor));
    if (!c)
        abort();
    const file_operations *ops = c->ops;
    cdev_release_ref(c);
    inode in_node{};
    file f{};
    in_node.i_rdev = MKDEV(90, minor);
    f.f_modebits = fm_read | (write ? fm_write : 0);
    f.f_inode = &in_node;
    if (ops->open(&in_node, &f) == 0) {
        for (int round = 0; round < 8 && in.n; round++) {
            const uint8_t pick = in.byte();
            const command *cmd = pick < 0xf0 ? &commands[pick % n_commands] : nullptr;
            const u32 word = cmd ? cmd->word : in.word();
            // A drawn word that names a known command gets its pointers
            // placed too: a user pointer is never a host address outside
            // the window.
            for (int k = 0; !cmd && k < n_commands; k++)
                if (commands[k].word == word)
                    cmd = &commands[k];
            std::memset(window, 0, window_size);
            const size_t len = in.byte() % 80;
            for (size_t i = 0; i < len; i++)
                window[i] = in.byte();
            if (cmd) {
                for (int at : cmd->ptr32)
                    if (at >= 0)
                        put32(window + at, user_pointer(in.word()));
                for (int at : cmd->ptr64)
                    if (at >= 0)
                        put64(window + at, user_pointer(in.word()));
            }
            // The record itself sits at the window's start, or runs into the guard.
            const uintptr_t arg = (in.byte() & 0x1f) == 0x1f ? reinterpret_cast<uintptr_t>(window) + window_size - 8
                                                               : reinterpret_cast<uintptr_t>(window);
            (void)ops->ioctl_op(&f, word, word == 0x20004D13 ? in.byte() & 3 : (unsigned long)arg);
        }
        if (ops->release(&in_node, &f))
            abort();
    }
    // Partitions added by the requests go again.
    (void)mtd_del_all_partitions(&nand_chip->mtd);
    for (mtd_device *m = __mtd_next_device(0); m; m = __mtd_next_device(m->index + 1))
        if (m->use_count)
            abort();
    if (!inside(nor_chip) || !inside(nand_chip))
        abort();
    nor_chip->erase_log.clear();
    nand_chip->erase_log.clear();
    return 0;
}
