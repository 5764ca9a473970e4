// Requests from the input on ubi_ctrl, ubi0 and two ubi0_M files, over a
// UBI device attached to a registered 16-PEB NOR-like RAM flash holding a
// dynamic and a static volume: command words (the table's and arbitrary
// ones) with record bytes, and plain writes and reads of the volume files,
// with or without the capability. A record sits at the start of a user
// window or runs into the faulting guard after it.
// Invariants after every request: available plus reserved PEBs stay what
// the attach left, the volume count is the number of used slots, every
// volume's size matches its table record, no PEB sits in two places, and
// without the capability the device commands change nothing. At the end
// the flash attaches again, self-checks on, with the volumes the device
// last held.
#include <sys/mman.h>
#include "ubi_fuzz.h"
#include "seam_uaccess.h"
#include "seam_pid.h"
#include "seam_sched.h"
#include "../../fs/proc/internal.h"
#include <uapi/mtd/ubi-user.h>
#include <morvu/nvmem.h>
#include <morvu/backing-dev.h>
#include <morvu/fs_internal.h>
#include <morvu/radix-tree.h>
#include <morvu/sysfs.h>
#include <morvu/mtd/partitions.h>

namespace {

using namespace ubifuzz;

constexpr size_t window_size = 64 << 10, guard = 4 << 10;

constexpr u32 commands[] = {
    UBI_CTRL_IOC_ATTACH,       UBI_CTRL_IOC_DETACH,       UBI_DEV_IOC_MAKE_VOLUME, UBI_DEV_IOC_REMOVE_VOLUME,
    UBI_DEV_IOC_RESIZE_VOLUME, UBI_DEV_IOC_RENAME_VOLUMES, UBI_DEV_IOC_CHECK_PEB,   UBI_DEV_IOC_SCRUB_PEB,
    UBI_VOL_IOC_UPDATE,        UBI_VOL_IOC_ERASE_LEB,     UBI_VOL_IOC_CHANGE_LEB,  UBI_VOL_IOC_MAP_LEB,
    UBI_VOL_IOC_UNMAP_LEB,     UBI_VOL_IOC_IS_MAPPED,     UBI_VOL_IOC_SET_PROPERTY, UBI_VOL_IOC_MAKE_BLOCK,
    UBI_VOL_IOC_REMOVE_BLOCK,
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
ram_mtd *chip;

void start()
{
    seq_file_start();
    proc_caches_create();
    seam_cred_caches_init();
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    if (kernfs_caches_init() || sysfs_boot_init())
        abort();
    device_model_start();
    chrdev_registry_init();
    if (bdi_class_setup() || nvmem_init() || mtd_core_init() || class_register(&ubi_class))
        abort();
    ubitest::ensure_slab();
    ram_mtd_geometry g = geometry(false);
    g.ecc_strength = 4;
    chip = new ram_mtd(g, "fuzz-ubi");
    chip->mtd.bitflip_threshold = 1;
    if (mtd_device_parse_register(&chip->mtd, nullptr, nullptr, nullptr, 0))
        abort();
    window = static_cast<u8 *>(mmap(nullptr, window_size + guard, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS
#if defined(__x86_64__)
                                        | MAP_32BIT
#endif
                                    ,
                                    -1, 0));
    if (window == MAP_FAILED)
        abort();
    seam_set_user_fault_range(window + window_size, guard);
}

// Attached as the boot attaches it, minus the background thread.
ubi_device *up()
{
    if (IS_ERR(get_mtd_device(&chip->mtd, -1)))
        abort();
    ubi_device *ubi = ubi_alloc_device(&chip->mtd, 0, 0);
    int err = ubi_io_init(ubi, UBI_DEFAULT_BEB_PER1024);
    if (!err)
        ubi->peb_buffer = kvmalloc((size_t)ubi->peb_bytes, GFP_KERNEL);
    if (!err)
        err = ubi_attach_scan(ubi);
    if (!err)
        err = ubi_uif_init(ubi);
    if (err)
        abort();
    ubi->debug_knobs.chk_gen = 1;
    ubi->debug_knobs.chk_io = 1;
    ubi->bg_thread_enabled = 1;
    ubi_devices_table[0] = ubi;
    return ubi;
}

// What the flash must show at the next attach: per volume id, its name,
// type, size in LEBs and update marker.
using volumes = std::map<int, std::string>;

volumes snapshot(const ubi_device *ubi)
{
    volumes v;
    for (int i = 0; i < ubi->table_slots; i++) {
        const ubi_volume *vol = ubi->volume_slots[i];
        if (vol)
            v[i] = std::string(vol->name) + "/" + std::to_string(vol->vol_type) + "/" +
                   std::to_string(vol->reserved_pebs) + "/" + std::to_string(vol->upd_marker);
    }
    return v;
}

void check_device(ubi_device *ubi, int pebs)
{
    check(ubi->available_pebs >= 0 && ubi->available_pebs + ubi->reserved_peb_total == pebs);
    int used = 0;
    for (ubi_volume *vol : ubi->volume_slots)
        used += vol != nullptr;
    check(ubi->volume_count == used);
    for (int i = 0; i < ubi->table_slots; i++) {
        const ubi_volume *vol = ubi->volume_slots[i];
        const ubi_volume_table_record &r = ubi->volume_table[i];
        check(vol ? (int)r.reserved_pebs.value() == vol->reserved_pebs && strlen(vol->name) == r.name_len.value() &&
                        memcmp(vol->name, r.name, r.name_len.value()) == 0
                  : r.reserved_pebs.value() == 0);
    }
    check_unique(ubi);
}

struct vol_file {
    inode node{};
    file f{};
    bool open = false;
};

void close_file(vol_file &v)
{
    if (v.open && ubi_vol_file_ops.release(&v.node, &v.f))
        abort();
    v.open = false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started;
    if (!started) {
        start();
        started = true;
    }
    if (size < 2 || size > 16384)
        return 0;
    input in{data, size};
    seam_log_clear();
    const uint8_t flags = in.byte();
    chip->block_answer.clear();
    chip->erase_log.clear();
    // Reads of one PEB may report corrected bit flips.
    if (flags & 1)
        chip->block_answer[flags >> 4] = 1;

    ubitest::image img(*chip);
    for (int p = 0; p < PEBS; p++)
        img.erase(p);
    img.format({{0, ubitest::image::record(4, "data")},
                {1, ubitest::image::record(3, "st", UBI_HDR_VOL_STATIC)}});
    ubi_device *ubi = up();
    const int pebs = ubi->available_pebs + ubi->reserved_peb_total;
    const dev_t major = MAJOR(ubi->char_dev.dev);
    volumes want = snapshot(ubi);
    bool attached = true;
    check_device(ubi, pebs);

    seam_capable = !(flags & 2);
    inode dev_node{};
    dev_node.i_rdev = MKDEV(major, 0);
    file dev_file{};
    dev_file.f_inode = &dev_node;
    vol_file vols[2];

    for (int round = 0; round < 16 && in.n; round++) {
        const uint8_t op = in.byte();
        const int node = op & 3; // ubi_ctrl, ubi0, or a volume file
        vol_file *vf = node >= 2 ? &vols[node - 2] : nullptr;
        if (vf && (!vf->open || (op & 0x80))) {
            close_file(*vf);
            if (!attached)
                continue;
            // Volume ids 0..3: the two of the image and two a request may make.
            vf->node.i_rdev = MKDEV(major, (op >> 4 & 3) + 1u);
            vf->f = file{};
            vf->f.f_inode = &vf->node;
            vf->f.f_modebits = fm_read | ((op & 0x40) ? fm_write : 0);
            vf->open = ubi_vol_file_ops.open(&vf->node, &vf->f) == 0;
            if (!vf->open)
                continue;
        }
        const int kind = vf ? (op >> 2 & 3) : 0; // 0, 1: ioctl; 2: write; 3: read
        if (kind == 2 || kind == 3) {
            const size_t count = (size_t)(in.byte() << 8 | in.byte()) % (3 * (PEB - 128));
            const uint8_t fill = in.byte();
            for (size_t i = 0; i < count; i++)
                window[i] = (u8)(fill + i * 13);
            loff_t pos = (loff_t)(in.byte() & 7) * 512;
            const ssize_t r = kind == 2 ? ubi_vol_file_ops.write(&vf->f, reinterpret_cast<char __user *>(window), count, &pos)
                                        : ubi_vol_file_ops.read(&vf->f, reinterpret_cast<char __user *>(window), count, &pos);
            check(r <= (ssize_t)count);
        } else {
            const uint8_t pick = in.byte();
            const u32 word = pick < 0xf0 ? commands[pick % n_commands] : in.word();
            memset(window, 0, window_size);
            const size_t len = (size_t)in.byte() * 2;
            for (size_t i = 0; i < len; i++)
                window[i] = in.byte();
            const uintptr_t arg = (in.byte() & 0x1f) == 0x1f ? reinterpret_cast<uintptr_t>(window) + window_size - 8
                                                               : reinterpret_cast<uintptr_t>(window);
            const volumes before = attached ? snapshot(ubi) : volumes{};
            long r;
            if (node == 0)
                r = ubi_ctrl_file_ops.ioctl_op(&dev_file, word, arg);
            else if (node == 1)
                r = ubi_dev_file_ops.ioctl_op(&dev_file, word, arg);
            else
                r = ubi_vol_file_ops.ioctl_op(&vf->f, word, arg);
            if (!seam_capable && node < 2)
                check(r == -EPERM);
            if (attached && !ubi_devices_table[0]) {
                check(node == 0 && word == UBI_CTRL_IOC_DETACH && r == 0);
                attached = false;
            }
            if (attached && r && node == 1)
                check(snapshot(ubi) == before);
        }
        if (attached) {
            check_device(ubi, pebs);
            want = snapshot(ubi);
        }
    }
    seam_capable = true;
    for (vol_file &v : vols)
        close_file(v);
    if (attached) {
        (void)ubi_wl_flush(ubi, -1, -1);
        check_device(ubi, pebs);
        want = snapshot(ubi);
        check(ubi_detach_mtd_dev(0, 0) == 0);
    }
    check(chip->mtd.use_count == 0);

    // The flash holds what the device last held.
    seam_log_clear();
    int err;
    ubi_device *again = ubitest::attach(*chip, &err, true);
    check(again != nullptr);
    check(!ubitest::log_has("self-check failed") && !ubitest::log_has("bad attaching information"));
    check(snapshot(again) == want);
    check_unique(again);
    ubitest::free_device(again);
    return 0;
}
