// Root device names and the root options: "root=" and its friends, the
// name parser that turns a root name into a device number, the partition
// matchers of the block class search, and the initial root's type.
#include <morvu/do_mounts.h>
#include <morvu/blkdev.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/kstrtox.h>
#include <morvu/parser.h>
#include <morvu/ctype.h>
#include <morvu/errno.h>
#include <morvu/boot_calls.h>
#include <morvu/fs.h>
#include <morvu/fs_struct.h>
#include <morvu/sched.h>
#include <morvu/page_alloc.h>
#include <morvu/gfp.h>
#include <morvu/panic.h>
#include <morvu/device.h>
#include <morvu/async.h>
#include <morvu/timer.h>
#include <asm/current.h>

// Option handlers record the wishes of the command line, and root_prepare later acts on them: it
// waits for devices, turns root_name into root_dev, mounts the root on /root and moves that mount
// over "/". name_to_dev_t picks a parser by prefix and gives 0 when no device is found, which the
// rootwait loop takes as a reason to try again. root_mount tries a flash volume first and then a
// /dev/root node made from root_dev, for which root_mount_block goes through the file system
// types.
constinit char root_name[64] __initdata;
// Used for messages. It points into root_name, past any "/dev/", and stays null when no root= was
// given.
constinit const char *root_device_path __initdata;
constinit dev_t root_dev;
// kernel/real-root-dev: an initial RAM disk's program may name the real
// root here; nothing in the kernel reads it back.
constinit int real_root_dev = 0;
constinit int root_mount_flags __initdata = 0x8001; // read-only, silent
constinit char *root_mount_opts __initdata;
constinit char *root_fs_types __initdata;
constinit unsigned long root_delay_s __initdata;
constinit int root_wait_flag __initdata;
constinit int initrd_mount_enabled __initdata = 1;
constinit bool rootfs_is_tmpfs;

constinit unsigned long initrd_start, initrd_end;
constinit int initrd_below_start_ok;
constinit phys_addr_t initrd_phys_start;
constinit unsigned long initrd_phys_size;

namespace {

constexpr int mount_read_only = 0x1;
constexpr unsigned long mount_flag_move = 0x2000;

int __init root_option(char *str)
{
    (void)strscpy(root_name, str, sizeof(root_name));
    return 1;
}

int __init rootfstype_option(char *str)
{
    // The pointer is kept, not a copy, so the option text must stay in place until the root is
    // mounted. root_mount_opts is kept the same way.
    root_fs_types = str;
    return 1;
}

int __init rootflags_option(char *str)
{
    root_mount_opts = str;
    return 1;
}

int __init rootdelay_option(char *str)
{
    // Base 0 follows the C prefixes, so rootdelay=010 waits 8 seconds.
    root_delay_s = simple_strtoul(str, nullptr, 0);
    return 1;
}

int __init rootwait_option(char *str)
{
    // Text after the word means this is not the bare flag, so nothing is set and 0 is returned.
    // The ro and rw handlers do the same.
    if (*str)
        return 0;
    root_wait_flag = 1;
    return 1;
}

int __init readonly_option(char *str)
{
    if (*str)
        return 0;
    root_mount_flags |= mount_read_only;
    return 1;
}

int __init readwrite_option(char *str)
{
    if (*str)
        return 0;
    root_mount_flags &= ~mount_read_only;
    return 1;
}

int __init load_ramdisk_option(char *)
{
    pr_warn("ignoring the deprecated load_ramdisk= option\n");
    return 1;
}

int __init noinitrd_option(char *)
{
    initrd_mount_enabled = 0;
    return 1;
}

// start[,size], each with a size suffix; early, so the tree scan sees it.
int __init initrd_location_option(char *str)
{
    if (!str)
        return -EINVAL;
    char *end;
    initrd_phys_start = (phys_addr_t)memparse(str, &end);
    // "0x2000000,4M" gives start 0x2000000 and size 0x400000. Without a comma the size keeps its
    // earlier value.
    if (*end == ',')
        initrd_phys_size = (unsigned long)memparse(end + 1, &end);
    return 0;
}

// Finds a partition by UUID and can step to a neighbour on the same disk. A well-formed but absent
// UUID gives 0 and may be tried again. A malformed one also clears root_wait_flag, since waiting
// could never make it valid.
dev_t __init devt_from_partuuid(const char *uuid)
{
    int offset = 0;
    size_t len;
    const char *slash = strchr(uuid, '/');
    if (slash) {
        char c = 0;
        // Exactly one number: a stray character after it makes it invalid.
        if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1)
            goto invalid;
        len = (size_t)(slash - uuid);
    } else {
        len = strlen(uuid);
    }
    if (!len)
        goto invalid;
    {
        root_uuid_key key = {uuid, len};
        device *dev = block_class_find(&key, root_match_by_uuid);
        if (!dev)
            return 0;
        dev_t devt;
        if (offset) {
            // The offset counts from the partition found: partition 1 with PARTNROFF=1 looks up
            // partition 2. If there is no such partition, the result is 0.
            disk_part *part = disk_part_get(dev_to_disk(dev), dev_to_part(dev)->partno + offset);
            devt = part ? part_devt(part) : 0;
            if (part)
                disk_part_put(part);
        } else {
            devt = dev->devt;
        }
        // Drops the reference that came with the found device, so dev must not be used after this.
        // devt was copied before for that reason.
        disk_part_put(dev_to_part(dev));
        return devt;
    }
invalid:
    pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
    if (root_wait_flag)
        pr_err("Disabling rootwait; root= is invalid.\n");
    root_wait_flag = 0;
    return 0;
}

dev_t __init devt_from_partlabel(const char *label)
{
    device *dev = block_class_find(label, root_match_by_label);
    if (!dev)
        return 0;
    dev_t devt = dev->devt;
    disk_part_put(dev_to_part(dev));
    return devt;
}

// "major:minor", "major:minor:offset" or an old-style hexadecimal number.
dev_t __init devt_from_number(const char *name)
{
    unsigned maj, min, offset;
    char dummy;
    // The %c converts only if something follows the number, which raises the count, so "8:1x"
    // fails both forms. The offset of the three-part form is read but not used.
    if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
        sscanf(name, "%u:%u:%u%c", &maj, &min, &offset, &dummy) == 3) {
        if (maj > MAJOR(~0u) || min > MINORMASK)
            return 0;
        return MKDEV(maj, min);
    }
    char *p;
    unsigned long v = simple_strtoul(name, &p, 16);
    if (*p)
        return 0;
    // The major is in bits 8 to 19, and the minor is split around it. "801" gives 8:1, and
    // "100801" gives 8:257, as 0x100801 >> 12 adds 0x100 to the low byte 1.
    return MKDEV((unsigned)(v & 0xfff00) >> 8, (unsigned)((v & 0xff) | ((v >> 12) & 0xfff00)));
}

dev_t __init devt_from_devname(const char *name)
{
    if (!strcmp(name, "nfs"))
        return MKDEV(0, 255);
    if (!strcmp(name, "cifs"))
        return MKDEV(0, 254);
    if (!strcmp(name, "ram"))
        return MKDEV(1, 0);
    char s[32];
    // 31 characters and the terminator fill s exactly.
    if (strlen(name) > 31)
        return 0;
    strcpy(s, name);
    // Block devices with a slash in their name are registered with '!' in its place.
    for (char *p = s; *p; p++)
        if (*p == '/')
            *p = '!';
    // The whole name is tried as a disk first, so a disk whose own name ends in a digit is not
    // split.
    dev_t devt = disk_devt_by_name(s, 0);
    if (devt)
        return devt;
    // A trailing partition number: "sda1", or "mmcblk0p1" for a disk whose
    // name ends in a digit.
    char *p = s + strlen(s);
    while (p > s && isdigit(p[-1]))
        p--;
    // Refuses a name of digits alone, one without a trailing number, and a number starting with 0.
    if (p == s || !*p || *p == '0')
        return 0;
    int part = (int)simple_strtoul(p, nullptr, 10);
    *p = 0;
    devt = disk_devt_by_name(s, part);
    if (devt)
        return devt;
    // For "mmcblk0p1" the cut above left "mmcblk0p"; dropping the 'p' gives "mmcblk0" with part 1.
    // A digit must stand before the 'p', so "sdap1" is not taken for a partition of sda. The test
    // against s + 2 keeps p[-2] inside the name.
    if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
        return 0;
    p[-1] = 0;
    return disk_devt_by_name(s, part);
}

} // namespace

dev_t __init name_to_dev_t(const char *name)
{
    if (!strncmp(name, "PARTUUID=", 9))
        return devt_from_partuuid(name + 9);
    if (!strncmp(name, "PARTLABEL=", 10))
        return devt_from_partlabel(name + 10);
    // Without a known prefix the name must be a number: a bare "sda1" is read as hexadecimal,
    // stops at the 's' and gives 0.
    if (strncmp(name, "/dev/", 5))
        return devt_from_number(name);
    return devt_from_devname(name + 5);
}

// Compares key->len characters without regard to case, so a /PARTNROFF suffix stays out of the
// comparison and a shortened UUID matches by its beginning. Partitions without an info record do
// not match.
int root_match_by_uuid(device *dev, const void *data)
{
    auto *key = static_cast<const root_uuid_key *>(data);
    const part_info_record *info = dev_to_part(dev)->info;
    return info && !strncasecmp(info->uuid, key->uuid, key->len);
}

int root_match_by_label(device *dev, const void *data)
{
    const part_info_record *info = dev_to_part(dev)->info;
    return info && !strcmp(info->volname, static_cast<const char *>(data));
}

// Mounts on /root and enters it. Returns 0 or a negative error, and frees the option page either
// way.
int __init root_mount_try(const char *name, const char *fs, int flags, const void *data)
{
    char *data_page = nullptr;
    if (data) {
        // The mount reads a whole page of options.
        data_page = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, 0));
        if (!data_page)
            return -ENOMEM;
        (void)strncpy(data_page, static_cast<const char *>(data), PAGE_SIZE);
    }
    int ret = boot_mount(name, "/root", fs, (unsigned long)flags, data_page);
    if (!ret)
        ret = boot_chdir("/root");
    if (!ret) {
        // The working directory is now the new root, so its superblock is reached from there.
        // root_dev takes the number of what was really mounted, which may differ from the one
        // asked for.
        const super_block *sb = get_current()->fs->pwd.dentry->d_sb;
        root_dev = sb->s_dev;
        printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", sb->s_type->name,
               sb_rdonly(sb) ? " readonly" : "", MAJOR(root_dev), MINOR(root_dev));
    }
    if (data_page)
        free_page((unsigned long)data_page);
    return ret;
}

namespace {

// Fills the page with zero-terminated type names ended by an empty one:
// the asked-for list, or every registered type that needs a device.
void __init root_type_list(char *page)
{
    char *out = page;
    if (root_fs_types) {
        // Two bytes are held back for the terminators of the last name and of the list.
        const size_t n = strnlen(root_fs_types, PAGE_SIZE - 2);
        memcpy(out, root_fs_types, n);
        out[n] = '\0';
        out[n + 1] = '\0';
        // "ext4,squashfs" becomes two strings. The step past p comes after the replacement, so a
        // comma turned into zero does not end the loop.
        for (char *p = out; *p; p++)
            if (*p == ',')
                *p = '\0';
        return;
    }
    char *list = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, 0));
    if (!list) {
        out[0] = '\0';
        return;
    }
    const int len = fill_fs_type_list(list);
    list[len] = '\0';
    for (char *line = list; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = '\0';
        // A type that needs no device has "nodev" before the tab, so a line starting with a tab
        // names one that does. The copy of n + 1 bytes takes the terminator along.
        if (line[0] == '\t') {
            const size_t n = strlen(line + 1);
            memcpy(out, line + 1, n + 1);
            out += n + 1;
        }
        if (!end)
            break;
        line = end + 1;
    }
    *out = '\0';
    free_page((unsigned long)list);
}

} // namespace

// Returns only once a mount has succeeded; every other way out is a panic.
void __init root_mount_block(const char *name, int flags)
{
    char *fs_names = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, 0));
    if (!fs_names)
        panic("VFS: Unable to mount root fs: no memory for the type list");
    char b[32];
    snprintf(b, sizeof(b), "unknown-block(%u,%u)", MAJOR(root_dev), MINOR(root_dev));
    root_type_list(fs_names);
    // If no type fits with the given flags, a second round tries them all read-only. The flag is
    // then set, so there is no third round.
    for (;;) {
        for (const char *p = fs_names; *p; p += strlen(p) + 1) {
            const int err = root_mount_try(name, p, flags, root_mount_opts);
            if (!err) {
                free_page((unsigned long)fs_names);
                return;
            }
            // These two errors speak against this type or a writable mount, so the next type gets
            // its turn. Another error is taken as a fault of the device and ends the search.
            if (err == -EACCES || err == -EINVAL)
                continue;
            printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_path ? root_device_path : "",
                   b, err);
            printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
            partitions_boot_list();
            panic("VFS: Unable to mount root fs on %s", b);
        }
        if (flags & mount_read_only)
            break;
        flags |= mount_read_only;
    }
    printk("List of all partitions:\n");
    partitions_boot_list();
    printk("No filesystem could mount root, tried: ");
    for (const char *p = fs_names; *p; p += strlen(p) + 1)
        printk(KERN_CONT " %s", p);
    printk(KERN_CONT "\n");
    panic("VFS: Unable to mount root fs on %s", b);
}

void __init root_mount()
{
    // The flash root of this product line first.
    int err = root_mount_try("ubi0:rootfs", "ubifs", 0x8000, root_mount_opts);
    // A refused writable mount is tried once more with the read-only bit set.
    if (err == -EACCES)
        err = root_mount_try("ubi0:rootfs", "ubifs", 0x8001, root_mount_opts);
    if (!err)
        return;
    (void)boot_unlink("/dev/root");
    // The 32-bit form that node creation takes, with the minor split around the major: 8:1 becomes
    // 0x801 and 8:257 becomes 0x100801.
    const u32 old_dev = (MINOR(root_dev) & 0xff) | (MAJOR(root_dev) << 8) | ((MINOR(root_dev) & ~0xffu) << 12);
    err = boot_mknod("/dev/root", 0x6180, old_dev);
    if (err < 0)
        printk(KERN_EMERG "Failed to create /dev/root: %d\n", err);
    root_mount_block("/dev/root", root_mount_flags);
}

void __init root_prepare()
{
    if (root_delay_s) {
        pr_info("Waiting %d sec before mounting root device...\n", (int)root_delay_s);
        msleep((u32)(root_delay_s * 1000));
    }
    wait_for_device_probe();
    if (root_name[0]) {
        root_device_path = root_name;
        // These names are given to the mount as they stand, without a device number or a /dev/root
        // node.
        if (!strncmp(root_name, "mtd", 3) || !strncmp(root_name, "ubi", 3)) {
            root_mount_block(root_name, root_mount_flags);
            goto out;
        }
        root_dev = name_to_dev_t(root_name);
        // Shortens the name for messages; root_name keeps its prefix for the lookups in the wait
        // loop.
        if (!strncmp(root_name, "/dev/", 5))
            root_device_path += 5;
    }
    (void)root_initrd_node_setup();
    if (!root_dev && root_wait_flag) {
        pr_info("Waiting for root device %s...\n", root_name);
        // The name is looked up only when probing is idle, and the loop has no time limit. A
        // malformed PARTUUID does not get here, because the first lookup cleared root_wait_flag.
        while (driver_probe_idle() != 0 || !(root_dev = name_to_dev_t(root_name)))
            msleep(5);
        async_synchronize_full();
    }
    root_mount();
// root_mount_try left the working directory in the mounted root, so "." is moved over "/" and then
// made the root directory.
out:
    (void)boot_mount(".", "/", nullptr, mount_flag_move, nullptr);
    (void)boot_chroot(".");
}

// No RAM-disk image is loaded: the node is made for programs that look
// for it, and a written image is dropped.
int __init root_initrd_node_setup()
{
    if (initrd_mount_enabled) {
        (void)boot_unlink("/dev/ram");
        (void)boot_mknod("/dev/ram", 0x6180, 1u << 8);
    }
    (void)boot_unlink("/initrd.image");
    return 0;
}

// tmpfs unless a root device or another type was asked for.
int __init rootfs_choose_tmpfs()
{
    // "tmpfs" anywhere in the type list is enough, even with root= given. The options must be
    // parsed before this runs, and rootfs_context_init reads the result.
    rootfs_is_tmpfs = (!root_name[0] && !root_fs_types) || (root_fs_types && strstr(root_fs_types, "tmpfs"));
    return 0;
}

boot_option("root=", root_option);
boot_option("rootfstype=", rootfstype_option);
boot_option("rootflags=", rootflags_option);
boot_option("rootdelay=", rootdelay_option);
boot_option("rootwait", rootwait_option);
boot_option("ro", readonly_option);
boot_option("rw", readwrite_option);
boot_option("load_ramdisk=", load_ramdisk_option);
boot_option("noinitrd", noinitrd_option);
early_boot_option("initrd", initrd_location_option);
static int __init initrdmem_option(char *str) { return initrd_location_option(str); }
early_boot_option("initrdmem", initrdmem_option);
