// The non-volatile memory providers: registration on the "nvmem" bus with
// the "nvmem" content file, cells from the configuration, board tables and
// the provider's device-tree children, provider lookups and the raw read
// and write paths. A provider lives while its registration or any consumer
// holds a reference (refs).
#include <morvu/nvmem.h>
#include <morvu/devres.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/gpio_consumer.h>
#include <morvu/idr.h>
#include <morvu/init.h>
#include <morvu/module.h>
#include <morvu/mutex.h>
#include <morvu/notifier.h>
#include <morvu/of.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>
#include <morvu/bug.h>

constinit bus_type nvmem_bus_type = {.name = "nvmem"};

namespace {

DEFINE_IDA(nvmem_ida);
// Guards the cell lists of the providers and the search of the bus. It is not held while notifiers
// run, so a callback may look up cells.
DEFINE_MUTEX(nvmem_providers_lock);
// Guards nvmem_cell_tables. It is held while table cells are added, which takes
// nvmem_providers_lock inside it, so the two must not be taken the other way round.
DEFINE_MUTEX(nvmem_cell_tables_lock);
constinit list_head nvmem_cell_tables = LIST_HEAD_INIT(nvmem_cell_tables);
BLOCKING_NOTIFIER_HEAD(nvmem_notifier);

const char *const nvmem_type_str[] = {"Unknown", "EEPROM", "OTP", "Battery backed"};

nvmem_provider *to_nvmem(device *dev) { return container_of(dev, nvmem_provider, dev); }

ssize_t type_show(device *dev, dev_attribute *, char *buf)
{
    const u32 type = to_nvmem(dev)->type;
    return sysfs_emit(buf, "%s\n", type < 4 ? nvmem_type_str[type] : "Unknown");
}

dev_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};

nvmem_provider *provider_of_file(kobject *kobj, bin_attribute *attr)
{
    // The compat "eeprom" file hangs on base_dev, whose kobject does not lead to the provider, so
    // its attribute carries the provider in priv. The shared "nvmem" attribute has a null priv and
    // is resolved through the device.
    return attr->priv ? static_cast<nvmem_provider *>(attr->priv) : to_nvmem(kobj_to_dev(kobj));
}

// Checks a sysfs access and cuts it to whole words inside the content;
// 0 means nothing to do.
ssize_t sysfs_span(const nvmem_provider *nvmem, loff_t pos, size_t count, bool write)
{
    // At or past the end, a read reports end of file with 0, while a write fails.
    if (pos >= (loff_t)nvmem->size)
        return write ? -EFBIG : 0;
    if (pos % nvmem->stride)
        return -EINVAL;
    if (count < (size_t)nvmem->word_size)
        return -EINVAL;
    // With size 256, word_size 4, stride 2 and pos 250, a count of 16 is first cut to 6 and then
    // to 4. The subtraction cannot go negative, because pos has been checked against size.
    if ((loff_t)count > (loff_t)nvmem->size - pos)
        count = (size_t)((loff_t)nvmem->size - pos);
    return (ssize_t)(count - count % (size_t)nvmem->word_size);
}

ssize_t bin_attr_nvmem_read(file *, kobject *kobj, bin_attribute *attr, char *buf, loff_t pos, size_t count)
{
    nvmem_provider *nvmem = provider_of_file(kobj, attr);
    ssize_t n = sysfs_span(nvmem, pos, count, false);
    if (n <= 0)
        return n;
    if (!nvmem->reg_read)
        return -EPERM;
    int err = nvmem->reg_read(nvmem->priv, (unsigned int)pos, buf, (size_t)n);
    return err ? err : n;
}

ssize_t bin_attr_nvmem_write(file *, kobject *kobj, bin_attribute *attr, char *buf, loff_t pos, size_t count)
{
    nvmem_provider *nvmem = provider_of_file(kobj, attr);
    ssize_t n = sysfs_span(nvmem, pos, count, true);
    if (n <= 0)
        return n;
    if (!nvmem->reg_write)
        return -EPERM;
    int err = nvmem_write_through(nvmem, (unsigned int)pos, buf, (size_t)n);
    return err ? err : n;
}

// Starts from the read bits, adds owner write unless read_only, then takes away what the provider
// has no callback for. A root_only provider with both callbacks that is not read_only gets 0600;
// the same one without reg_read gets 0200.
umode_t nvmem_bin_mode(const nvmem_provider *nvmem)
{
    umode_t mode = nvmem->root_only ? 0400 : 0444;
    if (!nvmem->read_only)
        mode |= 0200;
    if (!nvmem->reg_write)
        mode &= (umode_t)~0200;
    if (!nvmem->reg_read)
        mode &= (umode_t)~0444;
    return mode;
}

bin_attribute bin_attr_nvmem = {{"nvmem", 0644}, 0, nullptr, bin_attr_nvmem_read, bin_attr_nvmem_write};

// Called for each provider as its group is made: the one attribute takes
// that provider's size, which sysfs copies into the file.
umode_t nvmem_bin_visible(kobject *kobj, bin_attribute *attr, int)
{
    nvmem_provider *nvmem = to_nvmem(kobj_to_dev(kobj));
    attr->size = nvmem->size;
    return nvmem_bin_mode(nvmem);
}

attribute *nvmem_attrs[] = {&dev_attr_type.attr, nullptr};
bin_attribute *nvmem_bin_attributes[] = {&bin_attr_nvmem, nullptr};
const attribute_group nvmem_bin_group = {nullptr, nullptr, nvmem_bin_visible, nvmem_attrs, nvmem_bin_attributes};
const attribute_group *nvmem_dev_groups[] = {&nvmem_bin_group, nullptr};

// Runs when the last device reference goes, which also happens when nvmem_register fails after
// device_initialize. It must therefore cope with a half-built provider: wp_line is still null if
// the line was never obtained. Cells are not freed here and must be gone by then.
void nvmem_provider_release(device *dev)
{
    nvmem_provider *nvmem = to_nvmem(dev);
    ida_free(&nvmem_ida, (unsigned int)nvmem->id);
    if (nvmem->wp_line)
        gpiod_put(nvmem->wp_line);
    kfree(nvmem);
}

const device_kind nvmem_provider_kind = {.name = "nvmem"};

void nvmem_cell_entry_drop(nvmem_cell *cell)
{
    // Listeners are told first, while the cell is still linked and its name is valid. The lock is
    // taken only afterwards, for the unlinking.
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_REMOVE, cell);
    mutex_lock(&nvmem_providers_lock);
    list_del(&cell->node);
    mutex_unlock(&nvmem_providers_lock);
    kfree(cell->name);
    kfree(cell);
}

void nvmem_device_remove_all_cells(nvmem_provider *nvmem)
{
    nvmem_cell *cell, *next;
    // The safe form of the loop is needed because each step frees the current cell. The lock is
    // not held around the loop, since nvmem_cell_entry_drop takes it itself.
    list_for_each_entry_safe(cell, next, &nvmem->cells, node)
        nvmem_cell_entry_drop(cell);
}

// The cell must be complete before this call: from here on lookups can find it, and the notifier
// hands it to listeners. The provider's list owns it until nvmem_cell_entry_drop.
void nvmem_cell_entry_add(nvmem_cell *cell)
{
    mutex_lock(&nvmem_providers_lock);
    list_add_tail(&cell->node, &cell->nvmem->cells);
    mutex_unlock(&nvmem_providers_lock);
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_ADD, cell);
}

// A cell made from a description, added to the provider.
int add_cell_from_desc(nvmem_provider *nvmem, const nvmem_cell_desc *desc)
{
    auto *cell = static_cast<nvmem_cell *>(kzalloc(sizeof(nvmem_cell), GFP_KERNEL));
    if (!cell)
        return -ENOMEM;
    // On failure only the cell is freed, because its name still points at the description's
    // string.
    int err = nvmem_cell_from_desc(nvmem, desc, cell);
    if (err) {
        kfree(cell);
        return err;
    }
    // The borrowed name is replaced with a copy, since nvmem_cell_entry_drop frees it with the
    // cell and the description may not outlive the call.
    cell->name = desc->name ? kstrdup(desc->name, GFP_KERNEL) : nullptr;
    if (!cell->name) {
        kfree(cell);
        return -ENOMEM;
    }
    nvmem_cell_entry_add(cell);
    return 0;
}

// Adds all of the descriptions or none. The rollback takes cells from the tail of the list, which
// works because nvmem_cell_entry_add appends there.
int add_cells(nvmem_provider *nvmem, const nvmem_cell_desc *descs, int ndescs)
{
    for (int i = 0; i < ndescs; i++) {
        int err = add_cell_from_desc(nvmem, &descs[i]);
        if (err) {
            // Drop this array's cells, newest first.
            for (int j = 0; j < i; j++)
                nvmem_cell_entry_drop(list_last_entry(&nvmem->cells, nvmem_cell, node));
            return err;
        }
    }
    return 0;
}

// Several tables may name the same provider, and each one that matches is applied. The provider's
// name must be set before this runs. On an error the cells added so far stay, and nvmem_register
// removes them.
int add_cells_from_table(nvmem_provider *nvmem)
{
    int err = 0;
    // The lock stays held while NVMEM_CELL_ADD listeners run, so a listener that adds or deletes a
    // cell table would deadlock on it.
    mutex_lock(&nvmem_cell_tables_lock);
    nvmem_cell_table_rec *table;
    list_for_each_entry(table, &nvmem_cell_tables, node) {
        if (strcmp(nvmem_dev_name(nvmem), table->nvmem_name))
            continue;
        for (size_t i = 0; i < table->ncells && !err; i++)
            err = add_cell_from_desc(nvmem, &table->cells[i]);
        if (err)
            break;
    }
    mutex_unlock(&nvmem_cell_tables_lock);
    return err;
}

// Turns each child node with a "reg" property into a cell; children without one are skipped. Cells
// added before an error are left for nvmem_register to remove.
int add_cells_from_of(nvmem_provider *nvmem)
{
    of_node *parent = nvmem->dev.of_node;
    if (!parent)
        return 0;
    for_each_child_of_node(parent, child) {
        int len;
        const void *reg = of_get_property(child, "reg", &len);
        if (!reg)
            continue;
        // "reg" has to hold two 32-bit big-endian values, the offset and then the byte count.
        if (len < 8) {
            dev_err(&nvmem->dev, "nvmem: invalid reg on %pOF\n", child);
            return -EINVAL;
        }
        nvmem_cell_desc desc = {};
        desc.offset = get_unaligned_be32(reg);
        desc.bytes = get_unaligned_be32(static_cast<const u8 *>(reg) + 4);
        desc.np = child;
        const void *bits = of_get_property(child, "bits", &len);
        // A "bits" property of another length is ignored and the cell is then read as whole bytes.
        // When it is used and nbits is not 0, nvmem_cell_from_desc works out the byte count from
        // it and not from "reg".
        if (bits && len == 8) {
            desc.bit_offset = get_unaligned_be32(bits);
            desc.nbits = get_unaligned_be32(static_cast<const u8 *>(bits) + 4);
        }
        auto *cell = static_cast<nvmem_cell *>(kzalloc(sizeof(nvmem_cell), GFP_KERNEL));
        if (!cell)
            return -ENOMEM;
        char *name = kasprintf(GFP_KERNEL, "%pOFn", child);
        // nvmem_cell_from_desc stores this pointer without copying, so on success the allocated
        // name passes to the cell. On failure it is freed here, and a null name from a failed
        // kasprintf ends as -ENOMEM.
        desc.name = name;
        int err = name ? nvmem_cell_from_desc(nvmem, &desc, cell) : -ENOMEM;
        if (err) {
            kfree(name);
            kfree(cell);
            return err;
        }
        nvmem_cell_entry_add(cell);
    }
    return 0;
}

// Runs once, when refs reaches zero. Listeners hear of the removal while the cells still exist;
// then the files and cells go.
void nvmem_device_release_refs(nvmem_provider *nvmem)
{
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_REMOVE, nvmem);
    if (nvmem->flags & FLAG_COMPAT)
        device_remove_bin_file(nvmem->base_dev, &nvmem->eeprom_file);
    nvmem_device_remove_all_cells(nvmem);
    // This drops the registration's device reference and may free the provider through
    // nvmem_provider_release, so it has to be the last step.
    device_unregister(&nvmem->dev);
}

void devm_nvmem_release(device *, void *res) { nvmem_unregister(*static_cast<nvmem_provider **>(res)); }
void devm_nvmem_device_release(device *, void *res) { nvmem_device_put(*static_cast<nvmem_provider **>(res)); }
int devm_nvmem_match(device *, void *res, void *data) { return *static_cast<nvmem_provider **>(res) == data; }

} // namespace

const char *nvmem_dev_name(nvmem_provider *nvmem) { return dev_name(&nvmem->dev); }

// The path that sysfs, cell and device writes share. The range is handed to reg_write as given, so
// callers keep it inside the provider. The result is saved so that the line is raised again after
// a failed write too.
int nvmem_write_through(nvmem_provider *nvmem, unsigned int offset, void *val, size_t bytes)
{
    if (!nvmem->reg_write)
        return -EINVAL;
    // The write-protect line is held high except around a write.
    gpiod_set_value_cansleep(nvmem->wp_line, 0);
    int ret = nvmem->reg_write(nvmem->priv, offset, val, bytes);
    gpiod_set_value_cansleep(nvmem->wp_line, 1);
    return ret;
}

// Checks a description and fills the cell from it. The name and node pointers are borrowed, not
// copied. A failure can leave the cell partly filled, so callers must discard it.
int nvmem_cell_from_desc(nvmem_provider *nvmem, const nvmem_cell_desc *info, nvmem_cell *cell)
{
    cell->nvmem = nvmem;
    cell->name = info->name;
    cell->np = info->np;
    const char *name = info->name ? info->name : "<unknown>";
    u64 bytes = info->bytes;
    // A bit run sets the byte count and info->bytes is ignored. With bit_offset 6 and nbits 4 this
    // gives (6 + 4 + 7) / 8 = 2 bytes. The 64-bit sums here and in the range check cannot wrap as
    // 32-bit ones could.
    if (info->nbits)
        bytes = ((u64)info->bit_offset + info->nbits + 7) / 8;
    // A cell lies inside its provider and holds at least one byte, and its
    // bit run starts in its first byte: reads and writes of it then never
    // reach past its range.
    if (!bytes || info->bit_offset > 7 || (u64)info->offset + bytes > nvmem->size) {
        dev_err(&nvmem->dev, "cell %s out of nvmem range\n", name);
        return -EINVAL;
    }
    cell->offset = (s32)info->offset;
    cell->bytes = (s32)bytes;
    cell->bit_offset = (s32)info->bit_offset;
    cell->nbits = (s32)info->nbits;
    // The remainder is defined because nvmem_register raises a stride of 0 or less to 1.
    if (info->offset % (u32)nvmem->stride) {
        dev_err(&nvmem->dev, "cell %s unaligned to nvmem stride %d\n", name, nvmem->stride);
        return -EINVAL;
    }
    return 0;
}

// Returns a provider with one reference, dropped by nvmem_unregister, or an error pointer after
// undoing what was done. At least one of the two callbacks is required.
nvmem_provider *nvmem_register(const nvmem_provider_config *config)
{
    if (!config->dev || (!config->reg_read && !config->reg_write))
        return ERR_PTR<nvmem_provider>(-EINVAL);
    auto *nvmem = static_cast<nvmem_provider *>(kzalloc(sizeof(nvmem_provider), GFP_KERNEL));
    if (!nvmem)
        return ERR_PTR<nvmem_provider>(-ENOMEM);
    int rval = ida_alloc(&nvmem_ida, GFP_KERNEL);
    if (rval < 0) {
        // The device is not initialized yet, so a plain kfree is right here. After
        // device_initialize the errors go through put_device, which frees the id, the line and the
        // memory in nvmem_provider_release.
        kfree(nvmem);
        return ERR_PTR<nvmem_provider>(rval);
    }
    nvmem->id = rval;
    nvmem->dev.kind = &nvmem_provider_kind;
    nvmem->dev.bus = &nvmem_bus_type;
    nvmem->dev.parent = config->dev;
    device_initialize(&nvmem->dev);
    nvmem->dev.release = nvmem_provider_release;
    if (!config->ignore_wp) {
        gpio_desc *wp = gpiod_get_optional(config->dev, "wp", GPIOD_OUT_HIGH);
        // An error pointer is never stored in wp_line, because the release function would pass it
        // to gpiod_put.
        if (IS_ERR(wp)) {
            put_device(&nvmem->dev);
            return ERR_PTR<nvmem_provider>((int)PTR_ERR(wp));
        }
        nvmem->wp_line = wp;
    }
    refcount_set(&nvmem->refs, 1);
    INIT_LIST_HEAD(&nvmem->cells);
    nvmem->owner = config->owner;
    if (!nvmem->owner && config->dev->driver)
        nvmem->owner = config->dev->driver->owner;
    // stride and word_size are used as divisors in sysfs_span and nvmem_cell_from_desc, so neither
    // may be 0.
    nvmem->stride = config->stride > 0 ? config->stride : 1;
    nvmem->word_size = config->word_size > 0 ? config->word_size : 1;
    nvmem->size = config->size > 0 ? (u32)config->size : 0;
    nvmem->root_only = config->root_only;
    nvmem->priv = config->priv;
    nvmem->type = config->type;
    nvmem->reg_read = config->reg_read;
    nvmem->reg_write = config->reg_write;
    // Without the node the provider cannot be found by phandle, and add_cells_from_of adds
    // nothing.
    if (!config->no_of_node)
        nvmem->dev.of_node = config->dev->of_node;

    switch (config->id) {
    case NVMEM_DEVID_NONE:
        rval = dev_set_name(&nvmem->dev, "%s", config->name);
        break;
    case NVMEM_DEVID_AUTO:
        rval = dev_set_name(&nvmem->dev, "%s%d", config->name, nvmem->id);
        break;
    default:
        // A given name is joined with the configured id, so "foo" with id 3 becomes "foo3".
        // Without a name the allocated id is used after "nvmem".
        rval = config->name ? dev_set_name(&nvmem->dev, "%s%d", config->name, config->id)
                            : dev_set_name(&nvmem->dev, "nvmem%d", nvmem->id);
        break;
    }
    if (rval) {
        put_device(&nvmem->dev);
        return ERR_PTR<nvmem_provider>(rval);
    }
    // One of the three is enough. This must be settled before the compat file is made, since
    // nvmem_bin_mode reads it. The property is looked up on the parent's node even when no_of_node
    // is set.
    nvmem->read_only = of_property_present(config->dev->of_node, "read-only") || config->read_only ||
                       !nvmem->reg_write;
    // The groups are set before device_add so that the files are created together with the device.
    nvmem->dev.groups = nvmem_dev_groups;

    if (config->compat) {
        if (!config->base_dev) {
            put_device(&nvmem->dev);
            return ERR_PTR<nvmem_provider>(-EINVAL);
        }
        // A private copy of the template, as this file needs its own name and priv. It is created
        // directly and not through a group, so nvmem_bin_visible does not fill in mode and size;
        // that is done here.
        nvmem->eeprom_file = bin_attr_nvmem;
        nvmem->eeprom_file.attr.name = "eeprom";
        nvmem->eeprom_file.attr.mode = nvmem_bin_mode(nvmem);
        nvmem->eeprom_file.size = nvmem->size;
        nvmem->eeprom_file.priv = nvmem;
        rval = device_create_bin_file(config->base_dev, &nvmem->eeprom_file);
        if (rval) {
            dev_err(&nvmem->dev, "Failed to create eeprom binary file %d\n", rval);
            put_device(&nvmem->dev);
            return ERR_PTR<nvmem_provider>(rval);
        }
        // Set only once the file exists, so that the cleanup paths remove it exactly when there is
        // something to remove.
        nvmem->flags |= FLAG_COMPAT;
        nvmem->base_dev = config->base_dev;
    }

    // Cells come from the configuration, then the board tables, then the device tree, and all are
    // in place before device_add puts the provider on the bus. A consumer that finds the provider
    // therefore finds its cells too. Listeners see NVMEM_CELL_ADD before NVMEM_ADD for the same
    // reason.
    rval = config->cells ? add_cells(nvmem, config->cells, config->ncells) : 0;
    if (!rval)
        rval = add_cells_from_table(nvmem);
    if (!rval)
        rval = add_cells_from_of(nvmem);
    if (!rval)
        rval = device_add(&nvmem->dev);
    if (rval) {
        nvmem_device_remove_all_cells(nvmem);
        if (nvmem->flags & FLAG_COMPAT)
            device_remove_bin_file(nvmem->base_dev, &nvmem->eeprom_file);
        // The device was not added, so its reference is dropped with put_device and not with
        // device_unregister.
        put_device(&nvmem->dev);
        return ERR_PTR<nvmem_provider>(rval);
    }
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_ADD, nvmem);
    return nvmem;
}

// Drops one count and tears the provider down at zero. It serves the registration as well as
// nvmem_release_provider, so the provider outlives its registration while consumers remain. Null
// is accepted.
void nvmem_unregister(nvmem_provider *nvmem)
{
    if (nvmem && refcount_dec_and_test(&nvmem->refs))
        nvmem_device_release_refs(nvmem);
}

// On success the caller holds three things: the device reference from bus_find_device, a reference
// on the owner module and a count in refs. nvmem_release_provider gives all three back.
nvmem_provider *nvmem_find_provider(const void *data, int (*match)(device *dev, const void *data))
{
    mutex_lock(&nvmem_providers_lock);
    device *d = bus_find_device(&nvmem_bus_type, nullptr, data, match);
    mutex_unlock(&nvmem_providers_lock);
    // A provider that is not on the bus may still register, so callers are told to try again later
    // and not that it does not exist.
    if (!d)
        return ERR_PTR<nvmem_provider>(-EPROBE_DEFER);
    nvmem_provider *nvmem = to_nvmem(d);
    if (!try_module_get(nvmem->owner)) {
        dev_err(&nvmem->dev, "could not increase module refcount for cell %s\n", nvmem_dev_name(nvmem));
        put_device(&nvmem->dev);
        return ERR_PTR<nvmem_provider>(-EINVAL);
    }
    refcount_inc(&nvmem->refs);
    return nvmem;
}

// Dropping the device reference first cannot free the provider: the initial device reference lasts
// until device_unregister, which waits for refs to reach zero. The refs count goes last, and after
// it nvmem must not be touched.
void nvmem_release_provider(nvmem_provider *nvmem)
{
    put_device(&nvmem->dev);
    module_put(nvmem->owner);
    nvmem_unregister(nvmem);
}

nvmem_provider *of_nvmem_device_get(of_node *np, const char *id)
{
    int index = 0;
    if (id)
        index = of_property_match_string(np, "nvmem-names", id);
    of_node *nvmem_np = index >= 0 ? of_parse_phandle(np, "nvmem", index) : nullptr;
    if (!nvmem_np)
        return ERR_PTR<nvmem_provider>(-ENOENT);
    return nvmem_find_provider(nvmem_np, device_match_of_node);
}

// Tries the device tree first, with name as an entry of "nvmem-names", and then takes name as the
// provider's own device name. A deferral from the device tree is returned at once. A null name
// works only through the device tree.
nvmem_provider *nvmem_device_get(device *dev, const char *name)
{
    if (dev->of_node) {
        nvmem_provider *nvmem = of_nvmem_device_get(dev->of_node, name);
        if (!IS_ERR(nvmem) || PTR_ERR(nvmem) == -EPROBE_DEFER)
            return nvmem;
    }
    if (!name)
        return ERR_PTR<nvmem_provider>(-EINVAL);
    return nvmem_find_provider(name, device_match_name);
}

nvmem_provider *nvmem_device_find(void *data, int (*match)(device *dev, const void *data))
{
    return nvmem_find_provider(data, match);
}

void nvmem_device_put(nvmem_provider *nvmem) { nvmem_release_provider(nvmem); }

nvmem_provider *devm_nvmem_register(device *dev, const nvmem_provider_config *config)
{
    // Allocated before the registration, so that a registered provider never has to be undone for
    // lack of memory.
    auto **ptr = static_cast<nvmem_provider **>(devres_alloc(devm_nvmem_release, sizeof(nvmem_provider *), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<nvmem_provider>(-ENOMEM);
    nvmem_provider *nvmem = nvmem_register(config);
    if (IS_ERR(nvmem)) {
        devres_free(ptr);
        return nvmem;
    }
    *ptr = nvmem;
    devres_add(dev, ptr);
    return nvmem;
}

// Unregisters early and drops the managed record, so it does not happen a second time when dev
// goes away. A provider that dev does not manage gives an error.
int devm_nvmem_unregister(device *dev, nvmem_provider *nvmem)
{
    return devres_release(dev, devm_nvmem_release, devm_nvmem_match, nvmem);
}

// Like nvmem_device_get, with the reference tied to dev: it is given back by devm_nvmem_device_put
// or when the resources of dev are released.
nvmem_provider *devm_nvmem_device_get(device *dev, const char *id)
{
    auto **ptr = static_cast<nvmem_provider **>(
        devres_alloc(devm_nvmem_device_release, sizeof(nvmem_provider *), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<nvmem_provider>(-ENOMEM);
    nvmem_provider *nvmem = nvmem_device_get(dev, id);
    if (IS_ERR(nvmem)) {
        devres_free(ptr);
        return nvmem;
    }
    *ptr = nvmem;
    devres_add(dev, ptr);
    return nvmem;
}

void devm_nvmem_device_put(device *dev, nvmem_provider *nvmem)
{
    // The release callback is part of the search, so a record made by devm_nvmem_register for the
    // same provider is not taken by mistake.
    int ret = devres_release(dev, devm_nvmem_device_release, devm_nvmem_match, nvmem);
    WARN_ON(ret);
}

// Returns the number of bytes on success. Offset and length go to reg_read unchanged, without the
// trimming that sysfs_span does, so the caller keeps them within the provider's size and word
// size.
int nvmem_device_read(nvmem_provider *nvmem, unsigned int offset, size_t bytes, void *buf)
{
    if (!nvmem || !nvmem->reg_read)
        return -EINVAL;
    int rc = nvmem->reg_read(nvmem->priv, offset, buf, bytes);
    return rc ? rc : (int)bytes;
}

int nvmem_device_write(nvmem_provider *nvmem, unsigned int offset, size_t bytes, void *buf)
{
    if (!nvmem)
        return -EINVAL;
    int rc = nvmem_write_through(nvmem, offset, buf, bytes);
    return rc ? rc : (int)bytes;
}

// Tables are consulted only while a provider registers, so one added later has no effect on a
// provider that already exists. The table is linked, not copied, and must stay in memory until it
// is deleted.
void nvmem_add_cell_table(nvmem_cell_table_rec *table)
{
    mutex_lock(&nvmem_cell_tables_lock);
    list_add_tail(&table->node, &nvmem_cell_tables);
    mutex_unlock(&nvmem_cell_tables_lock);
}

// Cells already made from the table remain, as they have their own copies of the names.
void nvmem_del_cell_table(nvmem_cell_table_rec *table)
{
    mutex_lock(&nvmem_cell_tables_lock);
    list_del(&table->node);
    mutex_unlock(&nvmem_cell_tables_lock);
}

// Only later events are delivered; providers and cells that already exist are not announced to a
// new listener.
int nvmem_register_notifier(notifier_entry *nb) { return blocking_notifier_chain_register(&nvmem_notifier, nb); }

int nvmem_unregister_notifier(notifier_entry *nb)
{
    return blocking_notifier_chain_unregister(&nvmem_notifier, nb);
}

// Compares node pointers, so only a cell made with that node matches. The result is used after the
// lock is dropped, which holds because cells of a registered provider are freed only when refs
// reaches zero; the caller must hold a provider reference.
nvmem_cell *nvmem_find_cell_by_node(nvmem_provider *nvmem, const of_node *np)
{
    nvmem_cell *found = nullptr;
    mutex_lock(&nvmem_providers_lock);
    nvmem_cell *cell;
    list_for_each_entry(cell, &nvmem->cells, node) {
        if (cell->np == np) {
            found = cell;
            break;
        }
    }
    mutex_unlock(&nvmem_providers_lock);
    return found;
}

// The first match in list order wins, so with duplicate names a cell from the configuration hides
// one from a table or the device tree. The caller needs a provider reference here too.
nvmem_cell *nvmem_find_cell_by_name(nvmem_provider *nvmem, const char *name)
{
    nvmem_cell *found = nullptr;
    mutex_lock(&nvmem_providers_lock);
    nvmem_cell *cell;
    list_for_each_entry(cell, &nvmem->cells, node) {
        if (cell->name && !strcmp(cell->name, name)) {
            found = cell;
            break;
        }
    }
    mutex_unlock(&nvmem_providers_lock);
    return found;
}

// The bus has to be registered before nvmem_register can add a device to it or nvmem_find_provider
// can search it.
int __init nvmem_init() { return bus_register(&nvmem_bus_type); }

subsys_startup_call(nvmem_init);
