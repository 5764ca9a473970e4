// Root device names and the root options: "root=" and its friends, the
// name parser that turns a root name into a device number, the partition
// matchers of the block class search, and the initial root's type.
#include <morvu/do_mounts.h>
#include <morvu/genhd_standin.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/kstrtox.h>
#include <morvu/parser.h>
#include <morvu/ctype.h>
#include <morvu/errno.h>

constinit char root_name[64] __initdata;
constinit const char *root_device_path __initdata;
constinit dev_t root_dev;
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

int __init root_option(char *str)
{
    (void)strscpy(root_name, str, sizeof(root_name));
    return 1;
}

int __init rootfstype_option(char *str)
{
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
    root_delay_s = simple_strtoul(str, nullptr, 0);
    return 1;
}

int __init rootwait_option(char *str)
{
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
    if (*end == ',')
        initrd_phys_size = (unsigned long)memparse(end + 1, &end);
    return 0;
}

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
        device *dev = block_class_find_device(&key, root_match_by_uuid);
        if (!dev)
            return 0;
        dev_t devt;
        if (offset) {
            device *part = disk_partition_get(dev, block_device_partno(dev) + offset);
            devt = part ? block_device_devt(part) : 0;
            if (part)
                block_device_put(part);
        } else {
            devt = block_device_devt(dev);
        }
        block_device_put(dev);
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
    device *dev = block_class_find_device(label, root_match_by_label);
    if (!dev)
        return 0;
    dev_t devt = block_device_devt(dev);
    block_device_put(dev);
    return devt;
}

// "major:minor", "major:minor:offset" or an old-style hexadecimal number.
dev_t __init devt_from_number(const char *name)
{
    unsigned maj, min, offset;
    char dummy;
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
    if (strlen(name) > 31)
        return 0;
    strcpy(s, name);
    for (char *p = s; *p; p++)
        if (*p == '/')
            *p = '!';
    dev_t devt = block_devt_lookup(s, 0);
    if (devt)
        return devt;
    // A trailing partition number: "sda1", or "mmcblk0p1" for a disk whose
    // name ends in a digit.
    char *p = s + strlen(s);
    while (p > s && isdigit(p[-1]))
        p--;
    if (p == s || !*p || *p == '0')
        return 0;
    int part = (int)simple_strtoul(p, nullptr, 10);
    *p = 0;
    devt = block_devt_lookup(s, part);
    if (devt)
        return devt;
    if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
        return 0;
    p[-1] = 0;
    return block_devt_lookup(s, part);
}

} // namespace

dev_t __init name_to_dev_t(const char *name)
{
    if (!strncmp(name, "PARTUUID=", 9))
        return devt_from_partuuid(name + 9);
    if (!strncmp(name, "PARTLABEL=", 10))
        return devt_from_partlabel(name + 10);
    if (strncmp(name, "/dev/", 5))
        return devt_from_number(name);
    return devt_from_devname(name + 5);
}

int root_match_by_uuid(device *dev, const void *data)
{
    auto *key = static_cast<const root_uuid_key *>(data);
    const partition_meta *meta = block_device_meta(dev);
    return meta && meta->uuid && !strncasecmp(meta->uuid, key->uuid, key->len);
}

int root_match_by_label(device *dev, const void *data)
{
    const partition_meta *meta = block_device_meta(dev);
    return meta && meta->volname && !strcmp(meta->volname, static_cast<const char *>(data));
}

// tmpfs unless a root device or another type was asked for.
int __init rootfs_choose_tmpfs()
{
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
