// Finding a device's GPIO line for a function: the device tree first, then
// the board's lookup tables; configuring the claimed line; arrays with
// their fast path; hogs.
#include "gpiolib.h"
#include <morvu/bitmap.h>
#include <morvu/errno.h>
#include <morvu/gpio_machine.h>
#include <morvu/of.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

// Resolves a device and function name to a GPIO descriptor, claims the line and configures it.
// gpiod_get_index is the centre: it asks the device tree, falls back to gpiod_find and the board
// tables when the tree has no entry, then requests the line and applies the lookup's and the
// caller's flags. The optional and array getters build on it. Hogs skip this search and claim a
// chip's line through gpiochip_request_own_desc. Tables and hogs sit on two global lists, each
// with its own mutex; gpio_lock is taken inside either one for chip searches.
static DEFINE_MUTEX(gpio_lookup_lock);
static constinit list_head gpio_lookup_list = LIST_HEAD_INIT(gpio_lookup_list);
static DEFINE_MUTEX(gpio_machine_hogs_mutex);
static constinit list_head gpio_machine_hogs = LIST_HEAD_INIT(gpio_machine_hogs);

// The table is linked through its embedded node, not copied, so it must stay in memory until it is
// removed. With tail insertion, the table registered first for a device is the one found.
void gpiod_add_lookup_table(gpiod_lookup_table *table)
{
    mutex_lock(&gpio_lookup_lock);
    list_add_tail(&table->list, &gpio_lookup_list);
    mutex_unlock(&gpio_lookup_lock);
}

void gpiod_remove_lookup_table(gpiod_lookup_table *table)
{
    if (!table)
        return;
    mutex_lock(&gpio_lookup_lock);
    list_del(&table->list);
    mutex_unlock(&gpio_lookup_lock);
}

// A null label finds nothing. Entries without a chip or a chip label are passed over.
gpio_chip_device *gpio_device_find_by_label(const char *label)
{
    spin_lock_irqsave_guard guard(&gpio_lock);
    gpio_chip_device *gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        if (gdev->chip && gdev->chip->label && label && !strcmp(gdev->chip->label, label))
            return gdev;
    }
    return nullptr;
}

// Called with gpio_lookup_lock held.
static gpiod_lookup_table *gpiod_find_lookup_table(device *dev)
{
    const char *dev_id = dev ? dev_name(dev) : nullptr;
    gpiod_lookup_table *table;
    list_for_each_entry(table, &gpio_lookup_list, list) {
        if (table->dev_id && dev_id) {
            if (!strcmp(table->dev_id, dev_id))
                return table;
        } else if (dev_id == table->dev_id) {
            // At least one name is null here, so equality means that both are: a null device is
            // served only by a table without dev_id.
            return table;
        }
    }
    return nullptr;
}

static gpio_desc *gpiod_find(device *dev, const char *con_id, unsigned int idx, unsigned long *flags)
{
    // Stands until an entry matches, so a missing table and a table without the function both end
    // as -ENOENT, which the optional getters turn into null.
    gpio_desc *desc = static_cast<gpio_desc *>(ERR_PTR(-ENOENT));
    mutex_lock(&gpio_lookup_lock);
    gpiod_lookup_table *table = gpiod_find_lookup_table(dev);
    if (!table)
        goto out;
    // The entry with a null key ends the table. The first entry that fits both index and name
    // decides the result; if it fails, later ones are not tried.
    for (gpiod_lookup *p = &table->table[0]; p->key; p++) {
        if (p->idx != idx)
            continue;
        // An entry without function name matches any request.
        if (p->con_id && (!con_id || strcmp(p->con_id, con_id)))
            continue;
        // In this case key holds a line name; otherwise it holds a chip label.
        if (p->chip_hwnum == GPIO_LOOKUP_BY_NAME) {
            desc = gpio_name_to_desc(p->key);
            if (desc) {
                *flags = p->flags;
                goto out;
            }
            dev_warn(dev, "cannot find GPIO line %s, deferring\n", p->key);
            desc = static_cast<gpio_desc *>(ERR_PTR(-EPROBE_DEFER));
            goto out;
        }
        {
            gpio_chip_device *gdev = gpio_device_find_by_label(p->key);
            // The chip may simply not be registered yet, so the answer is to retry later. With
            // -ENOENT an optional getter would report that no such GPIO exists.
            if (!gdev) {
                dev_warn(dev, "cannot find GPIO chip %s, deferring\n", p->key);
                desc = static_cast<gpio_desc *>(ERR_PTR(-EPROBE_DEFER));
                goto out;
            }
            // A chip with 32 lines accepts 0 to 31. Waiting would not cure a 32, hence -EINVAL and
            // no deferral.
            if (p->chip_hwnum >= gdev->ngpio) {
                dev_err(dev, "requested GPIO %u (%u) is out of range [0..%u] for chip %s\n", idx,
                        (unsigned int)p->chip_hwnum, (unsigned int)gdev->ngpio - 1, gdev->chip->label);
                desc = static_cast<gpio_desc *>(ERR_PTR(-EINVAL));
                goto out;
            }
            desc = &gdev->descs[p->chip_hwnum];
            *flags = p->flags;
        }
        goto out;
    }
out:
    mutex_unlock(&gpio_lookup_lock);
    return desc;
}

static int platform_gpio_count(device *dev, const char *con_id)
{
    int count = 0;
    mutex_lock(&gpio_lookup_lock);
    gpiod_lookup_table *table = gpiod_find_lookup_table(dev);
    if (table) {
        for (gpiod_lookup *p = &table->table[0]; p->key; p++) {
            // The match is narrower than in gpiod_find: an entry without a function name counts
            // only when con_id is null too, although gpiod_find would hand it to a named request.
            if ((con_id && p->con_id && !strcmp(con_id, p->con_id)) || (!con_id && !p->con_id))
                count++;
        }
    }
    mutex_unlock(&gpio_lookup_lock);
    return count ? count : -ENOENT;
}

int gpiod_count(device *dev, const char *con_id)
{
    int count = -ENOENT;
    if (dev && dev->of_node)
        count = of_gpio_get_count(dev, con_id);
    // A negative result of whatever kind moves on to the board tables, while a count of zero from
    // the tree is final.
    if (count < 0)
        count = platform_gpio_count(dev, con_id);
    return count;
}

// lflags come from the lookup and describe the wiring; dflags are the consumer's wishes. The
// descriptor flags are set before the direction, since the direction calls act on them. Flags
// already set are not undone on an error; releasing the line is left to the caller.
int gpiod_configure_flags(gpio_desc *desc, const char *con_id, unsigned long lflags, gpiod_flags dflags)
{
    if (lflags & GPIO_ACTIVE_LOW)
        gpio_flag_set(desc, DESC_ACTIVE_LOW);
    if (lflags & GPIO_OPEN_DRAIN) {
        gpio_flag_set(desc, DESC_OPEN_DRAIN);
    } else if (dflags & GPIOD_FLAGS_BIT_OPEN_DRAIN) {
        gpio_flag_set(desc, DESC_OPEN_DRAIN);
        gpiod_msg(KERN_WARNING, desc, "enforced open drain please flag it properly in DT/ACPI DSDT/board file\n");
    }
    if (lflags & GPIO_OPEN_SOURCE)
        gpio_flag_set(desc, DESC_OPEN_SOURCE);
    // Checked before either pull flag is set, so a contradictory entry leaves both of them
    // untouched.
    if ((lflags & GPIO_PULL_UP) && (lflags & GPIO_PULL_DOWN)) {
        gpiod_msg(KERN_ERR, desc, "both pull-up and pull-down enabled, invalid configuration\n");
        return -EINVAL;
    }
    if (lflags & GPIO_PULL_UP)
        gpio_flag_set(desc, DESC_PULL_UP);
    else if (lflags & GPIO_PULL_DOWN)
        gpio_flag_set(desc, DESC_PULL_DOWN);
    int ret = gpiod_set_transitory(desc, lflags & GPIO_TRANSITORY);
    if (ret < 0)
        return ret;
    // Without the direction bit the line keeps the direction it has, and a requested value is
    // ignored.
    if (!(dflags & GPIOD_FLAGS_BIT_DIR_SET)) {
        (void)con_id;
        return 0;
    }
    // The value is logical: gpiod_direction_output applies DESC_ACTIVE_LOW, so a 1 on an
    // active-low line drives the pin low.
    if (dflags & GPIOD_FLAGS_BIT_DIR_OUT)
        return gpiod_direction_output(desc, !!(dflags & GPIOD_FLAGS_BIT_DIR_VAL));
    return gpiod_direction_input(desc);
}

gpio_desc *gpiod_get_index(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags)
{
    const char *devname = dev ? dev_name(dev) : "?";
    unsigned long lookupflags = 0;
    gpio_desc *desc = nullptr;
    if (dev && dev->of_node)
        desc = of_find_gpio(dev, con_id, idx, &lookupflags);
    // Only null or -ENOENT moves on to the tables. Other errors, such as -EPROBE_DEFER, are kept,
    // so that a table entry does not hide a problem with a line the tree does describe.
    if (!desc || (IS_ERR(desc) && PTR_ERR(desc) == -ENOENT))
        desc = gpiod_find(dev, con_id, idx, &lookupflags);
    if (IS_ERR(desc))
        return desc;
    int ret = gpiod_request(desc, con_id ? con_id : devname);
    if (ret) {
        // The line is already claimed and this caller agrees to share it. It gets the descriptor
        // without gpiod_configure_flags, so its own flags are not applied and the first user's
        // setup stands.
        if (ret == -EBUSY && (flags & GPIOD_FLAGS_BIT_NONEXCLUSIVE)) {
            dev_info(dev, "nonexclusive access to GPIO for %s\n", con_id ? con_id : devname);
            return desc;
        }
        return static_cast<gpio_desc *>(ERR_PTR(ret));
    }
    ret = gpiod_configure_flags(desc, con_id, lookupflags, flags);
    if (ret < 0) {
        gpiod_put(desc);
        return static_cast<gpio_desc *>(ERR_PTR(ret));
    }
    gpiod_line_state_notify(desc, GPIO_LINE_REQUESTED);
    return desc;
}

gpio_desc *gpiod_get(device *dev, const char *con_id, gpiod_flags flags)
{
    return gpiod_get_index(dev, con_id, 0, flags);
}

gpio_desc *gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags)
{
    gpio_desc *desc = gpiod_get_index(dev, con_id, idx, flags);
    // Only "not found" becomes null. -EPROBE_DEFER or -EBUSY still reaches the caller, because the
    // line is described and merely unavailable.
    if (IS_ERR(desc) && PTR_ERR(desc) == -ENOENT)
        return nullptr;
    return desc;
}

gpio_desc *gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags)
{
    return gpiod_get_index_optional(dev, con_id, 0, flags);
}

// Handles device tree nodes only; another kind of firmware node gives -ENODEV and a null one
// -EINVAL.
gpio_desc *fwnode_get_named_gpiod(fwnode_handle *fwnode, const char *propname, int index, gpiod_flags dflags,
                                  const char *label)
{
    if (!fwnode)
        return static_cast<gpio_desc *>(ERR_PTR(-EINVAL));
    if (is_of_node(fwnode))
        return gpiod_get_from_of_node(to_of_node(fwnode), propname, index, dflags, label);
    return static_cast<gpio_desc *>(ERR_PTR(-ENODEV));
}

gpio_desc *fwnode_gpiod_get_index(fwnode_handle *fwnode, const char *con_id, int index, gpiod_flags flags,
                                  const char *label)
{
    static const char *const suffixes[] = {"gpios", "gpio"};
    gpio_desc *desc = static_cast<gpio_desc *>(ERR_PTR(-ENOENT));
    // A con_id of "reset" tries "reset-gpios", then "reset-gpio"; a null one tries plain "gpios"
    // and "gpio". The second suffix is used only after -ENOENT, so a deferral from the first is
    // returned as it is.
    for (const char *suffix : suffixes) {
        char prop[32];
        if (con_id)
            snprintf(prop, sizeof(prop), "%s-%s", con_id, suffix);
        else
            snprintf(prop, sizeof(prop), "%s", suffix);
        desc = fwnode_get_named_gpiod(fwnode, prop, index, flags, label);
        if (!(IS_ERR(desc) && PTR_ERR(desc) == -ENOENT))
            break;
    }
    return desc;
}

// Arrays.

gpio_desc_array *gpiod_get_array(device *dev, const char *con_id, gpiod_flags flags)
{
    int count = gpiod_count(dev, con_id);
    if (count < 0)
        return static_cast<gpio_desc_array *>(ERR_PTR(count));
    size_t base_size = sizeof(gpio_desc_array) + (size_t)count * sizeof(gpio_desc *);
    auto *descs = static_cast<gpio_desc_array *>(kzalloc(base_size, GFP_KERNEL));
    if (!descs)
        return static_cast<gpio_desc_array *>(ERR_PTR(-ENOMEM));
    gpio_array_fastpath *array_info = nullptr;
    // ndescs grows only once an element is fully stored, so on an error gpiod_put_array releases
    // just the lines obtained so far.
    for (descs->ndescs = 0; descs->ndescs < (unsigned int)count;) {
        gpio_desc *desc = gpiod_get_index(dev, con_id, descs->ndescs, flags);
        if (IS_ERR(desc)) {
            gpiod_put_array(descs);
            return static_cast<gpio_desc_array *>(static_cast<void *>(desc));
        }
        descs->desc[descs->ndescs] = desc;
        gpio_chip *gc = gpiod_to_chip(desc);
        unsigned int i = descs->ndescs;
        // A first line at offset 0 of its chip starts a fast path.
        if (i == 0 && gpio_chip_hwgpio(desc) == 0) {
            // The masks must cover both the array's elements and the chip's lines, so the larger
            // number sizes them. With 100 lines, 4 elements and 64-bit longs each mask takes 2
            // words: get_mask starts 2 words after invert_mask, and set_mask 4 words after.
            unsigned int bits = gc->ngpio > (unsigned int)count ? gc->ngpio : (unsigned int)count;
            size_t words = BITS_TO_LONGS(bits);
            auto *grown = static_cast<gpio_desc_array *>(
                krealloc(descs, base_size + sizeof(gpio_array_fastpath) + 3 * words * sizeof(unsigned long),
                         GFP_KERNEL));
            // A failed krealloc leaves the old block valid. desc is put separately because ndescs
            // is still 0, so gpiod_put_array would not cover it.
            if (!grown) {
                gpiod_put(desc);
                gpiod_put_array(descs);
                return static_cast<gpio_desc_array *>(ERR_PTR(-ENOMEM));
            }
            descs = grown;
            // The fast-path data lies right behind the count pointers in the same allocation and
            // has no lifetime of its own.
            array_info = reinterpret_cast<gpio_array_fastpath *>(&descs->desc[count]);
            array_info->desc = descs->desc;
            array_info->size = (unsigned int)count;
            array_info->chip = gc;
            // krealloc does not clear the space it adds, so the masks are zeroed explicitly.
            bitmap_zero(array_info->invert_mask, bits);
            array_info->get_mask = array_info->invert_mask + words;
            array_info->set_mask = array_info->get_mask + words;
            bitmap_zero(array_info->get_mask, bits);
            bitmap_set(array_info->get_mask, 0, (unsigned int)count);
            bitmap_zero(array_info->set_mask, bits);
            bitmap_set(array_info->set_mask, 0, (unsigned int)count);
            descs->info = array_info;
        }
        // A line on another chip stays in the array but leaves both masks, so it is not part of
        // the one-operation access.
        if (array_info && gc != array_info->chip) {
            __clear_bit(i, array_info->get_mask);
            __clear_bit(i, array_info->set_mask);
        } else if (array_info && gpio_chip_hwgpio(desc) != i) {
            // Every earlier element on the fast path: the run is broken,
            // and no later element can be served by one operation either.
            if (bitmap_full(array_info->get_mask, i)) {
                array_info = nullptr;
                descs->info = nullptr;
            } else {
                // An earlier element has already left the fast path, so this one can leave it too.
                // Take lines A0, A1, B7, A5 on chips A and B: at i = 3 the low bits of get_mask
                // are 011, not full, and only bit 3 is cleared.
                __clear_bit(i, array_info->get_mask);
                __clear_bit(i, array_info->set_mask);
            }
        } else if (array_info) {
            // Open-drain and open-source lines are driven on one level and released on the other,
            // which a plain masked write cannot do. Reading is unaffected, so get_mask keeps the
            // bit.
            if (gpio_flag_test(desc, DESC_OPEN_DRAIN) || gpio_flag_test(desc, DESC_OPEN_SOURCE))
                __clear_bit(i, array_info->set_mask);
            if (gpio_flag_test(desc, DESC_ACTIVE_LOW))
                __set_bit(i, array_info->invert_mask);
        }
        descs->ndescs++;
    }
    return descs;
}

gpio_desc_array *gpiod_get_array_optional(device *dev, const char *con_id, gpiod_flags flags)
{
    gpio_desc_array *descs = gpiod_get_array(dev, con_id, flags);
    if (IS_ERR(descs) && PTR_ERR(descs) == -ENOENT)
        return nullptr;
    return descs;
}

// Own lines and hogs.

gpio_desc *gpiochip_request_own_desc(gpio_chip *gc, unsigned int hwnum, const char *label, unsigned long lflags,
                                     gpiod_flags dflags)
{
    gpio_desc *desc = gpiochip_get_desc(gc, hwnum);
    if (IS_ERR(desc)) {
        chip_err(gc, "failed to get GPIO descriptor\n");
        return desc;
    }
    // Claims through the commit step directly, not through gpiod_request, so the undo below is
    // gpiod_free_commit and not gpiod_put.
    int ret = gpiod_request_commit(desc, label);
    if (ret < 0)
        return static_cast<gpio_desc *>(ERR_PTR(ret));
    ret = gpiod_configure_flags(desc, label, lflags, dflags);
    if (ret) {
        chip_err(gc, "setup of own GPIO %s failed\n", label);
        gpiod_free_commit(desc);
        return static_cast<gpio_desc *>(ERR_PTR(ret));
    }
    return desc;
}

int gpiod_hog_line(gpio_desc *desc, const char *name, unsigned long lflags, gpiod_flags dflags)
{
    gpio_chip *gc = gpiod_to_chip(desc);
    unsigned int hwnum = gpio_chip_hwgpio(desc);
    gpio_desc *local = gpiochip_request_own_desc(gc, hwnum, name, lflags, dflags);
    if (IS_ERR(local)) {
        int ret = (int)PTR_ERR(local);
        pr_err("requesting hog GPIO %s (chip %s, offset %d) failed, %d\n", name, gc->label, (int)hwnum, ret);
        return ret;
    }
    // Set only after the claim succeeded; gpiochip_free_hogs finds the lines it must release by
    // this flag.
    gpio_flag_set(desc, DESC_HOGGED);
    gpiod_msg(KERN_INFO, desc, "hogged as %s%s\n", (dflags & GPIOD_FLAGS_BIT_DIR_OUT) ? "output" : "input",
              (dflags & GPIOD_FLAGS_BIT_DIR_OUT) ? ((dflags & GPIOD_FLAGS_BIT_DIR_VAL) ? "/high" : "/low") : "");
    return 0;
}

void gpiochip_free_hogs(gpio_chip *gc)
{
    gpio_chip_device *gdev = gc->gpiodev;
    // Without a device or descriptors no line can have been hogged, so there is nothing to
    // release.
    if (!gdev || !gdev->descs)
        return;
    for (unsigned int i = 0; i < gdev->ngpio; i++) {
        gpio_desc *desc = &gdev->descs[i];
        if (gpio_flag_test(desc, DESC_HOGGED))
            gpiochip_free_own_desc(desc);
    }
}

static void gpiochip_machine_hog(gpio_chip *gc, gpiod_hog *hog)
{
    gpio_desc *desc = gpiochip_get_desc(gc, hog->chip_hwnum);
    if (IS_ERR(desc)) {
        chip_err(gc, "%s: unable to get GPIO desc: %ld\n", "gpiochip_machine_hog", PTR_ERR(desc));
        return;
    }
    // The line may have been hogged before, for instance by a duplicate entry; a second request
    // for it would only fail.
    if (gpio_flag_test(desc, DESC_HOGGED))
        return;
    int rv = gpiod_hog_line(desc, hog->line_name, hog->lflags, (gpiod_flags)hog->dflags);
    if (rv)
        gpiod_msg(KERN_ERR, desc, "%s: unable to hog GPIO line (%s:%u): %d\n", "gpiochip_machine_hog",
                  gc->label, (unsigned int)hog->chip_hwnum, rv);
}

// Serves entries that were listed before their chip arrived. A failing hog is logged and does not
// stop the ones after it.
void gpiochip_machine_hog_chip(gpio_chip *gc)
{
    mutex_lock(&gpio_machine_hogs_mutex);
    gpiod_hog *hog;
    list_for_each_entry(hog, &gpio_machine_hogs, list) {
        if (gc->label && !strcmp(gc->label, hog->chip_label))
            gpiochip_machine_hog(gc, hog);
    }
    mutex_unlock(&gpio_machine_hogs_mutex);
}

// hogs is an array ended by a null chip_label. Its entries are linked in place, so they must
// remain in memory. Each is listed and, if its chip is already present, applied at once; otherwise
// it waits for gpiochip_machine_hog_chip.
void gpiod_add_hogs(gpiod_hog *hogs)
{
    mutex_lock(&gpio_machine_hogs_mutex);
    for (gpiod_hog *hog = hogs; hog->chip_label; hog++) {
        list_add_tail(&hog->list, &gpio_machine_hogs);
        gpio_chip_device *gdev = gpio_device_find_by_label(hog->chip_label);
        if (gdev)
            gpiochip_machine_hog(gdev->chip, hog);
    }
    mutex_unlock(&gpio_machine_hogs_mutex);
}
