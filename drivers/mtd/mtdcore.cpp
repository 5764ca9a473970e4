// The MTD device table: numbered registration, counted uses, the user
// notifiers, the root-device choice, and the class, attributes, /proc/mtd
// and debugfs root every registered device shows up in.
#include <morvu/mtd/mtd.h>
#include <morvu/mtd/partitions.h>
#include <morvu/mtd/blktrans.h>
#include "mtdcore.h"
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/kernel.h>
#include <morvu/bug.h>
#include <morvu/debugfs.h>
#include <morvu/do_mounts.h>
#include <morvu/idr.h>
#include <morvu/init.h>
#include <morvu/kstrtox.h>
#include <morvu/module.h>
#include <morvu/nvmem.h>
#include <morvu/of.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/reboot.h>
#include <morvu/seq_file.h>
#include <morvu/seq_file_ops.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>

// Keeps the table of MTD devices: a registered device gets a number, device nodes, sysfs
// attributes, an NVMEM provider and debugfs entries, and the registered users are told of it.
// Drivers enter through mtd_device_parse_register, which looks for partitions and otherwise adds
// the device itself with mtd_device_add; mtd_device_del undoes that. Users take a device with the
// get functions and give it back with put_mtd_device. This mutex guards the table, the use counts
// and the notifier list. It is held while notifier callbacks run, so they must use the variants
// that do not lock.
DEFINE_MUTEX(mtd_table_mutex);
constinit backing_dev_info *mtd_bdi;
// May hold an error pointer as well as null, hence the IS_ERR_OR_NULL test in
// mtd_debugfs_populate.
constinit dentry *mtd_debugfs_root;

namespace {

// Maps an index to its mtd_device. Numbers are allocated from 0 upwards, so one that was freed can
// be given to a later device.
DEFINE_IDR(mtd_idr);
LIST_HEAD(mtd_notifiers);

// The MTD core is built in: its module references are the null owner's.
module *const mtd_core_module = nullptr;

} // namespace

// ---- Uses ----

int __get_mtd_device(mtd_device *mtd)
{
    // Runs with mtd_table_mutex held. A use is counted on the device, on each partition above it
    // and on the master, so mtd_device_del finds a parent busy while something inside it is in
    // use.
    mtd_device *master = mtd_get_master(mtd);
    if (!try_module_get(master->owner_module))
        return -ENODEV;
    // The module reference is taken first so that the driver's code stays loaded during this call.
    // A refusal gives the reference back before any count has changed.
    if (master->get_device_fn) {
        const int err = master->get_device_fn(mtd);
        if (err) {
            module_put(master->owner_module);
            return err;
        }
    }
    master->use_count++;
    // Stops short of the master, which has no parent and was counted just above; for a master the
    // loop does nothing.
    for (mtd_device *d = mtd; d->parent; d = d->parent)
        d->use_count++;
    return 0;
}

void __put_mtd_device(mtd_device *mtd)
{
    // Mirrors __get_mtd_device under the same lock, with counts that stop at 0. The module
    // reference goes last because put_device_fn is still the driver's code.
    mtd_device *master = mtd_get_master(mtd);
    for (mtd_device *d = mtd; d->parent; d = d->parent)
        if (d->use_count > 0)
            d->use_count--;
    if (master->use_count > 0)
        master->use_count--;
    if (master->put_device_fn)
        master->put_device_fn(master);
    module_put(master->owner_module);
}

void put_mtd_device(mtd_device *mtd)
{
    mutex_lock(&mtd_table_mutex);
    __put_mtd_device(mtd);
    mutex_unlock(&mtd_table_mutex);
}

// Selects by number, by pointer or by both. With num -1, mtd itself must be in the table; with num
// 0 or more, the entry of that number is taken and a non-null mtd must be that very entry.
// Anything else gives -ENODEV as an error pointer, never null.
mtd_device *get_mtd_device(mtd_device *mtd, int num)
{
    mtd_device *ret = nullptr;
    mutex_lock(&mtd_table_mutex);
    if (num == -1) {
        if (mtd && mtd_device_registered(mtd) && idr_find(&mtd_idr, (unsigned long)mtd->index) == mtd)
            ret = mtd;
    } else if (num >= 0) {
        ret = static_cast<mtd_device *>(idr_find(&mtd_idr, (unsigned long)num));
        if (mtd && mtd != ret)
            ret = nullptr;
    }
    int err = ret ? __get_mtd_device(ret) : -ENODEV;
    mutex_unlock(&mtd_table_mutex);
    return err ? ERR_PTR<mtd_device>(err) : ret;
}

namespace {

// The first registered device, in index order, that match accepts, with a
// use taken; err when none.
template <typename Match>
mtd_device *first_device_used(Match match, int none)
{
    mutex_lock(&mtd_table_mutex);
    int err = none;
    mtd_device *found = nullptr;
    for (int i = 0;; i++) {
        // Moves i up to the index it found, so gaps in the numbering are skipped and i++ goes on
        // right behind it.
        auto *mtd = static_cast<mtd_device *>(idr_get_next(&mtd_idr, &i));
        if (!mtd)
            break;
        // The first match ends the search even when its use cannot be taken; the caller then gets
        // the error of __get_mtd_device.
        if (match(mtd)) {
            err = __get_mtd_device(mtd);
            found = mtd;
            break;
        }
    }
    mutex_unlock(&mtd_table_mutex);
    return err ? ERR_PTR<mtd_device>(err) : found;
}

} // namespace

mtd_device *get_mtd_device_nm(const char *name)
{
    return first_device_used([name](mtd_device *m) { return m->name && !strcmp(m->name, name); }, -ENODEV);
}

// Differs from get_mtd_device_by_node only in the error: -EPROBE_DEFER lets a driver's probe be
// tried again once the device has appeared.
mtd_device *of_get_mtd_device_by_node(of_node *np)
{
    return first_device_used([np](mtd_device *m) { return m->dev.of_node == np; }, -EPROBE_DEFER);
}

mtd_device *get_mtd_device_by_node(of_node *np)
{
    return first_device_used([np](mtd_device *m) { return m->dev.of_node == np; }, -ENODEV);
}

// Finds the first device with index i or higher, or null. It takes no lock, so a caller holds
// mtd_table_mutex over its whole walk and goes on from mtd->index + 1.
mtd_device *__mtd_next_device(int i) { return static_cast<mtd_device *>(idr_get_next(&mtd_idr, &i)); }

// ---- Users ----

void register_mtd_user(mtd_user_notifier *n)
{
    // Joining the list and replaying the existing devices happen under one hold of the lock, so
    // the user hears of each device once: a concurrent mtd_device_add comes either wholly before
    // or wholly after.
    mutex_lock(&mtd_table_mutex);
    list_add(&n->list, &mtd_notifiers);
    (void)try_module_get(mtd_core_module);
    for (mtd_device *mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        n->add(mtd);
    mutex_unlock(&mtd_table_mutex);
}

int unregister_mtd_user(mtd_user_notifier *n)
{
    // The user gets a remove call for each device still in the table, which lets it tear down what
    // its add calls set up before it leaves the list.
    mutex_lock(&mtd_table_mutex);
    module_put(mtd_core_module);
    for (mtd_device *mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        n->remove(mtd);
    list_del(&n->list);
    mutex_unlock(&mtd_table_mutex);
    return 0;
}

// ---- Class, attributes, debugfs ----

namespace {

// Indexed by the device's type. The null gap at 5, like a value beyond the table, is shown as
// "unknown" by type_show. The assertion below ties the length to the last type.
const char *const mtd_type_names[] = {"absent", "ram", "rom", "nor", "nand", nullptr, "dataflash", "ubi", "mlc-nand"};
static_assert(sizeof(mtd_type_names) / sizeof(mtd_type_names[0]) == mtd_type_mlc_nand + 1);

// Works for the "mtd%d" device, whose driver data mtd_device_add sets. The "mtd%dro" device is
// created with null data, but also without mtd_devtype, so it does not carry these attributes.
mtd_device *attr_mtd(device *dev) { return static_cast<mtd_device *>(dev_get_drvdata(dev)); }

ssize_t type_show(device *dev, dev_attribute *, char *buf)
{
    const u8 t = attr_mtd(dev)->type;
    const char *name = t < sizeof(mtd_type_names) / sizeof(mtd_type_names[0]) ? mtd_type_names[t] : nullptr;
    return sysfs_emit(buf, "%s\n", name ? name : "unknown");
}

// Defines one show function; expr is evaluated where mtd names the device, so each use below can
// read its fields directly.
#define MTD_ATTR_SHOW(attr_name, fmt, expr)                                \
    ssize_t attr_name##_show(device *dev, dev_attribute *, char *buf)      \
    {                                                                      \
        const mtd_device *mtd = attr_mtd(dev);                             \
        return sysfs_emit(buf, fmt "\n", expr);                            \
    }

MTD_ATTR_SHOW(flags, "0x%lx", (unsigned long)mtd->flags)
MTD_ATTR_SHOW(size, "%llu", (unsigned long long)mtd->size)
MTD_ATTR_SHOW(erasesize, "%lu", (unsigned long)mtd->erasesize)
MTD_ATTR_SHOW(erasesize_minor, "%lu", (unsigned long)mtd->erasesize_minor)
MTD_ATTR_SHOW(writesize, "%lu", (unsigned long)mtd->writesize)
MTD_ATTR_SHOW(subpagesize, "%u", mtd->writesize >> mtd->subpage_shift)
MTD_ATTR_SHOW(oobsize, "%lu", (unsigned long)mtd->oobsize)
MTD_ATTR_SHOW(oobavail, "%u", mtd->oobavail)
MTD_ATTR_SHOW(numeraseregions, "%u", (unsigned)mtd->numeraseregions)
MTD_ATTR_SHOW(name, "%s", mtd->name)
MTD_ATTR_SHOW(ecc_strength, "%u", mtd->ecc_strength)
MTD_ATTR_SHOW(ecc_step_size, "%u", mtd->ecc_step_size)
MTD_ATTR_SHOW(corrected_bits, "%u", mtd->ecc_counters.corrected_bits)
MTD_ATTR_SHOW(ecc_failures, "%u", mtd->ecc_counters.ecc_failures)
MTD_ATTR_SHOW(bad_blocks, "%u", mtd->ecc_counters.bad_blocks)
MTD_ATTR_SHOW(bbt_blocks, "%u", mtd->ecc_counters.bbt_blocks)
MTD_ATTR_SHOW(bitflip_threshold, "%u", mtd->bitflip_threshold)
#undef MTD_ATTR_SHOW

ssize_t bitflip_threshold_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    unsigned int v;
    // Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal. Text that does not parse
    // leaves the old threshold in place.
    const int err = kstrtouint(buf, 0, &v);
    if (err)
        return err;
    attr_mtd(dev)->bitflip_threshold = v;
    return (ssize_t)count;
}

#define MTD_ATTR_RO(attr_name) constinit dev_attribute dev_attr_##attr_name = {{#attr_name, 0444}, attr_name##_show, nullptr};
MTD_ATTR_RO(type)
MTD_ATTR_RO(flags)
MTD_ATTR_RO(size)
MTD_ATTR_RO(erasesize)
MTD_ATTR_RO(erasesize_minor)
MTD_ATTR_RO(writesize)
MTD_ATTR_RO(subpagesize)
MTD_ATTR_RO(oobsize)
MTD_ATTR_RO(oobavail)
MTD_ATTR_RO(numeraseregions)
MTD_ATTR_RO(name)
MTD_ATTR_RO(ecc_strength)
MTD_ATTR_RO(ecc_step_size)
MTD_ATTR_RO(corrected_bits)
MTD_ATTR_RO(ecc_failures)
MTD_ATTR_RO(bad_blocks)
MTD_ATTR_RO(bbt_blocks)
#undef MTD_ATTR_RO
constinit dev_attribute dev_attr_bitflip_threshold = {{"bitflip_threshold", 0644}, bitflip_threshold_show,
                                                      bitflip_threshold_store};

// A new attribute needs an entry before the closing null and a higher count in the assertion that
// follows.
constinit attribute *mtd_attrs[] = {
    &dev_attr_type.attr,           &dev_attr_flags.attr,         &dev_attr_size.attr,
    &dev_attr_erasesize.attr,      &dev_attr_erasesize_minor.attr, &dev_attr_writesize.attr,
    &dev_attr_subpagesize.attr,    &dev_attr_oobsize.attr,       &dev_attr_oobavail.attr,
    &dev_attr_numeraseregions.attr, &dev_attr_name.attr,         &dev_attr_ecc_strength.attr,
    &dev_attr_ecc_step_size.attr,  &dev_attr_corrected_bits.attr, &dev_attr_ecc_failures.attr,
    &dev_attr_bad_blocks.attr,     &dev_attr_bbt_blocks.attr,    &dev_attr_bitflip_threshold.attr,
    nullptr,
};
static_assert(sizeof(mtd_attrs) / sizeof(mtd_attrs[0]) == 18 + 1);

constinit attribute_group mtd_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                       .attrs = mtd_attrs, .bin_attrs = nullptr};
constinit const attribute_group *mtd_groups[] = {&mtd_group, nullptr};

// The end of the "mtd%d" device: its read-only node goes with it, and the
// record is left as before registration, so it may be registered again.
void mtd_device_release_node(device *dev)
{
    // Still needs mtd->index, so the number may be freed only after this has run. Clearing dev
    // also resets dev.kind, the mark by which mtd_device_add refuses a second registration; parent
    // and nodes are carried over because the next registration reads them.
    mtd_device *mtd = dev_to_mtd(dev);
    device_destroy(&mtd_class, MKDEV(mtd_char_major, (unsigned)mtd->index * 2 + 1));
    device *parent = dev->parent;
    of_node *np = dev->of_node;
    fwnode_handle *fwnode = dev->fwnode;
    memset(dev, 0, sizeof(*dev));
    dev->parent = parent;
    dev->of_node = np;
    dev->fwnode = fwnode;
}

constexpr device_kind mtd_devtype = {
    .name = "mtd",
    .groups = mtd_groups,
    .release = mtd_device_release_node,
};

int mtd_debug_text_show(seq_file *m, void *)
{
    seq_printf(m, "%s\n", static_cast<const char *>(m->private_data));
    return 0;
}

void mtd_debugfs_populate(mtd_device *mtd)
{
    // Debugfs is optional: without its root, or when the directory cannot be made, registration
    // goes on and the device has no debug_dir.
    if (IS_ERR_OR_NULL(mtd_debugfs_root))
        return;
    dentry *dir = debugfs_create_dir(dev_name(&mtd->dev), mtd_debugfs_root);
    mtd->debug_dir = IS_ERR(dir) ? nullptr : dir;
    if (!mtd->debug_dir)
        return;
    if (mtd->debug_partid)
        (void)debugfs_create_file("partid", 0400, dir, const_cast<char *>(mtd->debug_partid),
                                  &single_show_fops<mtd_debug_text_show>);
    if (mtd->debug_partname)
        (void)debugfs_create_file("partname", 0400, dir, const_cast<char *>(mtd->debug_partname),
                                  &single_show_fops<mtd_debug_text_show>);
}

int mtd_nvmem_read_cell(void *priv, unsigned int offset, void *val, size_t bytes)
{
    auto *mtd = static_cast<mtd_device *>(priv);
    size_t retlen = 0;
    const int err = mtd_read(mtd, offset, bytes, &retlen, static_cast<u8 *>(val));
    // -EUCLEAN reports bitflips that were corrected, so the data is good and only its length
    // remains to be checked.
    if (err && err != -EUCLEAN)
        return err;
    return retlen == bytes ? 0 : -EIO;
}

// Offers the device as a read-only, byte-addressed NVMEM provider whose reads arrive in
// mtd_nvmem_read_cell through priv. An error returned here makes mtd_device_add take the device
// down again.
int mtd_nvmem_add(mtd_device *mtd)
{
    of_node *np = mtd->dev.of_node;
    nvmem_provider_config config = {};
    config.id = -1;
    config.dev = &mtd->dev;
    config.name = dev_name(&mtd->dev);
    config.owner = mtd_core_module;
    config.reg_read = mtd_nvmem_read_cell;
    config.size = (s32)mtd->size;
    config.word_size = 1;
    config.stride = 1;
    config.read_only = true;
    config.root_only = true;
    // The tree node counts for NVMEM only if it is compatible with "nvmem-cells"; a device without
    // a node is treated the same as one that is not.
    config.no_of_node = !(np && of_device_is_compatible(np, "nvmem-cells"));
    config.priv = mtd;
    nvmem_provider *p = nvmem_register(&config);
    if (IS_ERR(p)) {
        mtd->nvmem_provider = nullptr;
        dev_err(&mtd->dev, "Failed to register NVMEM device\n");
        return (int)PTR_ERR(p);
    }
    mtd->nvmem_provider = p;
    return 0;
}

const char *node_base_name(const of_node *np)
{
    // Gives the part behind the last slash, or the whole name if there is none:
    // "/flash/partition-boot" becomes "partition-boot". A missing name gives an empty string, so
    // callers need no null test.
    const char *slash = np->full_name ? strrchr(np->full_name, '/') : nullptr;
    return slash ? slash + 1 : (np->full_name ? np->full_name : "");
}

// A partition registered without a tree node takes the node of its name
// below the parent's: the parent's own node when the parent is a partition,
// else its "partitions" child.
void mtd_find_partition_node(mtd_device *mtd)
{
    mtd_device *parent = mtd->parent;
    if (!parent || !parent->dev.of_node || !mtd->name)
        return;
    of_node *container = parent->dev.of_node;
    if (!mtd_is_partition(parent)) {
        container = of_get_child_by_name(container, "partitions");
        if (!container)
            return;
    }
    const size_t len = strlen(mtd->name);
    for (of_node *child = of_get_next_child(container, nullptr); child; child = of_get_next_child(container, child)) {
        if (!of_node_name_prefix(child, "partition-"))
            continue;
        const char *text = nullptr;
        // A label wins over the node's own name; without one, "partition-boot" stands for "boot".
        // The length comparison below keeps "boot" from matching "boot2".
        if (of_property_read_string(child, "label", &text))
            text = node_base_name(child) + strlen("partition-");
        if (strlen(text) == len && !strncmp(text, mtd->name, len)) {
            mtd->dev.of_node = child;
            break;
        }
    }
}

int mtd_reboot_hook_call(notifier_entry *n, unsigned long, void *)
{
    // The hook is embedded in the mtd_device, which is how the device is found again.
    // mtd_device_parse_register installs it only when reboot_fn is set, so the call needs no null
    // test.
    mtd_device *mtd = container_of(n, mtd_device, reboot_hook);
    mtd->reboot_fn(mtd);
    return 0; // done: the chain goes on
}

} // namespace

constinit device_class mtd_class = {.name = "mtd"};

// ---- Registration ----

int mtd_device_add(mtd_device *mtd)
{
    mtd_device *master = mtd_get_master(mtd);
    if (mtd->dev.kind) {
        WARN_ONCE(1, "MTD already registered\n");
        return -EEXIST;
    }
    BUG_ON(mtd->writesize == 0);
    // A driver provides either the plain or the OOB form of reading, and likewise of writing;
    // having both forms of one is refused.
    if (WARN_ON((mtd->write_fn && mtd->write_oob_fn) || (mtd->read_fn && mtd->read_oob_fn)))
        return -EINVAL;
    if (WARN_ON((!mtd->erasesize || !master->erase_fn) && !(mtd->flags & mtd_flag_no_erase)))
        return -EINVAL;
    // SLC emulation is accepted only on a partition of an MLC NAND master that has a pairing
    // scheme and no writev_fn of its own.
    if ((mtd->flags & mtd_flag_slc_emulation) &&
        (!mtd_is_partition(mtd) || master->type != mtd_type_mlc_nand || !master->pairing_scheme || master->writev_fn))
        return -EINVAL;

    mutex_lock(&mtd_table_mutex);
    const int i = idr_alloc(&mtd_idr, mtd, 0, 0, GFP_KERNEL);
    if (i < 0) {
        mutex_unlock(&mtd_table_mutex);
        return i;
    }
    mtd->index = i;
    mtd->use_count = 0;
    if (!mtd->bitflip_threshold)
        mtd->bitflip_threshold = mtd->ecc_strength;

    // Only one page group of each block is used, so blocks shrink while their number stays. With 2
    // groups, a 4 MiB master erase size and a 1 GiB partition, erasesize becomes 2 MiB and size
    // 256 * 2 MiB = 512 MiB. This precedes the shifts, which are derived from the new erasesize.
    if (mtd->flags & mtd_flag_slc_emulation) {
        const int groups = mtd_pairing_groups(master);
        mtd->erasesize /= (u32)groups;
        mtd->size = div_u64(mtd->size, master->erasesize) * mtd->erasesize;
    }
    // A shift of 0 marks a size that is not a power of two, and its mask is then 0 as well. An
    // erase size of 128 KiB gives shift 17 and mask 0x1FFFF.
    if (is_power_of_2(mtd->erasesize))
        mtd->erase_shift = (u32)__ffs(mtd->erasesize);
    else
        mtd->erase_shift = 0;
    if (is_power_of_2(mtd->writesize))
        mtd->write_shift = (u32)__ffs(mtd->writesize);
    else
        mtd->write_shift = 0;
    mtd->erase_mask = mtd->erase_shift ? (1u << mtd->erase_shift) - 1 : 0;
    mtd->write_mask = mtd->write_shift ? (1u << mtd->write_shift) - 1 : 0;

    if ((mtd->flags & mtd_flag_writable) && (mtd->flags & mtd_flag_powerup_lock)) {
        // Failing to unlock does not stop registration, and a device with no unlock operation is
        // passed over without a warning.
        const int err = mtd_unlock(mtd, 0, mtd->size);
        if (err && err != -EOPNOTSUPP)
            pr_warn("%s: unlock failed, writes may not work\n", mtd->name);
    }

    device_initialize(&mtd->dev);
    mtd->dev.kind = &mtd_devtype;
    mtd->dev.class_ = &mtd_class;
    // Each index owns two minors, the even one for "mtd%d" and the odd one for "mtd%dro": index 3
    // has 6 and 7. mtd_device_release_node computes the odd one the same way, so the two must
    // change together.
    mtd->dev.devt = MKDEV(mtd_char_major, (unsigned)i * 2);
    int err = dev_set_name(&mtd->dev, "mtd%d", i);
    dev_set_drvdata(&mtd->dev, mtd);
    if (!mtd->dev.of_node)
        mtd_find_partition_node(mtd);
    if (!err)
        err = device_add(&mtd->dev);
    if (err) {
        // Once device_initialize has run, the device has to be given up through its reference
        // count. That runs mtd_device_release_node, which clears dev so that a later attempt can
        // succeed.
        put_device(&mtd->dev);
        goto fail;
    }
    err = mtd_nvmem_add(mtd);
    if (err) {
        device_unregister(&mtd->dev);
        goto fail;
    }
    mtd_debugfs_populate(mtd);
    (void)device_create(&mtd_class, mtd->dev.parent, MKDEV(mtd_char_major, (unsigned)i * 2 + 1), nullptr, "mtd%dro", i);

    {
        mtd_user_notifier *n;
        // Users are told last, when the nodes and the NVMEM provider exist, and still under the
        // lock so that no user can join halfway.
        list_for_each_entry(n, &mtd_notifiers, list)
            n->add(mtd);
    }
    mutex_unlock(&mtd_table_mutex);

    // The tree property claims the root role even if root_dev is already set, whereas the name
    // "rootfs" counts only while it is not.
    if (of_property_present(mtd->dev.of_node, "morvu,rootfs") ||
        (mtd->name && !strcmp(mtd->name, "rootfs") && !root_dev)) {
        pr_info("mtd: setting mtd%d (%s) as root device\n", mtd->index, mtd->name);
        root_dev = MKDEV(mtd_block_major, (unsigned)mtd->index);
    }
    (void)try_module_get(mtd_core_module);
    return 0;

fail:
    idr_remove(&mtd_idr, (unsigned long)i);
    mutex_unlock(&mtd_table_mutex);
    return err;
}

int mtd_device_del(mtd_device *mtd)
{
    mutex_lock(&mtd_table_mutex);
    if (!mtd_device_registered(mtd) || idr_find(&mtd_idr, (unsigned long)mtd->index) != mtd) {
        mutex_unlock(&mtd_table_mutex);
        return -ENODEV;
    }
    mtd_user_notifier *n;
    // The remove calls come before the use count is looked at, so that a user giving up its hold
    // in its callback does not make the device busy.
    list_for_each_entry(n, &mtd_notifiers, list)
        n->remove(mtd);
    int ret = 0;
    if (mtd->use_count) {
        pr_notice("Removing MTD device #%d (%s) with use count %d\n", mtd->index, mtd->name, mtd->use_count);
        ret = -EBUSY;
    } else {
        debugfs_remove(mtd->debug_dir);
        mtd->debug_dir = nullptr;
        // The provider was registered on mtd->dev and has to go before it. The index returns to
        // the table only after device_unregister, whose release callback reads it.
        if (mtd->nvmem_provider)
            nvmem_unregister(mtd->nvmem_provider);
        mtd->nvmem_provider = nullptr;
        const int index = mtd->index;
        device_unregister(&mtd->dev);
        idr_remove(&mtd_idr, (unsigned long)index);
        module_put(mtd_core_module);
    }
    mutex_unlock(&mtd_table_mutex);
    return ret;
}

// Partitions found by the parsers come first, then those in parts; only when there are neither is
// the device itself added here. A parser error other than -EPROBE_DEFER is not fatal and falls
// back to parts in the same way.
int mtd_device_parse_register(mtd_device *mtd, const char *const *types, void *parser_data,
                              const mtd_partition_rec *parts, int nr_parts)
{
    if (device *parent = mtd->dev.parent) {
        if (!mtd->owner_module && parent->driver)
            mtd->owner_module = parent->driver->owner;
        if (!mtd->name)
            mtd->name = dev_name(parent);
    }
    INIT_LIST_HEAD(&mtd->child_partitions);
    __mutex_init(&mtd->partitions_lock, "&mtd->master.partitions_lock");

    int ret = mtd_parse_partitions(mtd, types, parser_data);
    if (ret == -EPROBE_DEFER)
        goto out;
    if (ret > 0)
        ret = 0;
    else if (nr_parts > 0)
        ret = mtd_add_partitions(mtd, parts, nr_parts);
    else if (!mtd_device_registered(mtd))
        ret = mtd_device_add(mtd);
    else
        ret = 0;
    if (ret)
        goto out;

    if (mtd->reboot_fn) {
        // A set notifier_call means the hook is already on the reboot chain. Registering the same
        // entry twice would damage the chain's links, so a repeated call for one device only
        // warns.
        if (mtd->reboot_hook.notifier_call) {
            WARN_ONCE(1, "MTD already registered\n");
        } else {
            mtd->reboot_hook.notifier_call = mtd_reboot_hook_call;
            (void)register_reboot_notifier(&mtd->reboot_hook);
        }
    }
    // Split partitions exist now: only now do the block disks show.
    blktrans_add_pending_disks();
    return 0;

out:
    if (mtd_device_registered(mtd))
        (void)mtd_device_del(mtd);
    return ret;
}

int mtd_device_unregister(mtd_device *master)
{
    // Taken off the chain first, so a reboot does not call reboot_fn on a device being dismantled.
    // Clearing notifier_call lets a later registration install the hook again.
    if (master->reboot_fn && master->reboot_hook.notifier_call) {
        (void)unregister_reboot_notifier(&master->reboot_hook);
        master->reboot_hook.notifier_call = nullptr;
    }
    const int err = mtd_del_all_partitions(master);
    if (err)
        return err;
    // A device that was split into partitions may never have been added itself, and then removing
    // the partitions was the whole job.
    if (!mtd_device_registered(master))
        return 0;
    return mtd_device_del(master);
}

// ---- /proc/mtd and start-up ----

int mtd_proc_show(seq_file *m, void *)
{
    seq_puts(m, "dev:    size   erasesize  name\n");
    mutex_lock(&mtd_table_mutex);
    // The lock is held over the whole listing, so no device can leave the table while its name is
    // printed. Sizes are in hex padded to eight digits: 1 MiB shows as 00100000.
    for (mtd_device *mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->index, (unsigned long long)mtd->size, mtd->erasesize,
                   mtd->name);
    mutex_unlock(&mtd_table_mutex);
    return 0;
}

int __init mtd_core_init()
{
    int ret = class_register(&mtd_class);
    proc_dir_entry *proc = nullptr;
    if (ret)
        goto err_reg;
    mtd_bdi = bdi_alloc(-1);
    if (!mtd_bdi) {
        ret = -ENOMEM;
        goto err_bdi;
    }
    mtd_bdi->readahead_pages = 0;
    mtd_bdi->io_limit_pages = 0;
    ret = bdi_register(mtd_bdi, "%.28s-0", "mtd");
    if (ret) {
        bdi_put(mtd_bdi);
        mtd_bdi = nullptr;
        goto err_bdi;
    }
    // The /proc entry may fail to appear without stopping start-up, which is why the failure path
    // below tests proc before removing it.
    proc = proc_create_single_data("mtd", 0, nullptr, mtd_proc_show, nullptr);
    ret = mtd_cdev_init();
    if (ret) {
        if (proc)
            remove_proc_entry("mtd", nullptr);
        bdi_put(mtd_bdi);
        mtd_bdi = nullptr;
        goto err_bdi;
    }
    // The result is stored unchecked, since the code that uses it copes with an error pointer.
    mtd_debugfs_root = debugfs_create_dir("mtd", nullptr);
    return 0;

// Each failure after class_register undoes its own later steps before jumping here, and control
// then falls through to the message, which also serves a failed class_register.
err_bdi:
    class_unregister(&mtd_class);
err_reg:
    pr_err("Error registering mtd class or bdi: %d\n", ret);
    return ret;
}
device_startup_call(mtd_core_init);
