// GPIO lines described in the device tree: "*-gpios" specifiers, the
// default two-cell translation, reserved ranges, hog nodes and chips of
// memory-mapped controllers.
#include "gpiolib.h"
#include <morvu/gpio_legacy.h>
#include <morvu/bitmap.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/ioremap.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

// Resolves GPIO lines named in device tree properties to descriptors and attaches chips to their
// nodes. A lookup parses one property entry, finds the registered chip whose node and of_xlate
// accept it, lets of_xlate turn the cells into a line offset, and converts the tree's flag bits to
// the flags that configuration takes. On the provider side, of_gpiochip_add needs the chip's
// record, descriptors and valid mask in place, because it clears reserved lines in the mask and
// then claims hog lines through the same translation. The node reference it takes is dropped by
// of_gpiochip_remove.
static bool of_gpiochip_match_node_and_xlate(gpio_chip *gc, void *data)
{
    auto *gpiospec = static_cast<of_ref_args *>(data);
    return gc->of_node == gpiospec->np && gc->of_xlate && gc->of_xlate(gc, gpiospec, nullptr) >= 0;
}

// The cell count is compared before of_xlate sees the specifier, so a two-cell translation is not
// handed one or three cells. A negative result travels on as an error pointer, and an offset
// beyond the chip's lines becomes -EINVAL in gpiochip_get_desc.
static gpio_desc *of_xlate_and_get_gpiod_flags(gpio_chip *gc, const of_ref_args *gpiospec, u32 *flags)
{
    if (gc->of_gpio_n_cells != (unsigned int)gpiospec->args_count)
        return static_cast<gpio_desc *>(ERR_PTR(-EINVAL));
    int ret = gc->of_xlate(gc, gpiospec, flags);
    if (ret < 0)
        return static_cast<gpio_desc *>(ERR_PTR(ret));
    return gpiochip_get_desc(gc, (unsigned int)ret);
}

// A chip select named in "cs-gpios" follows its child's "spi-cs-high".
static void of_gpio_flags_quirks(const of_node *np, const char *propname, u32 *flags, int index)
{
    if (strcmp(propname, "cs-gpios") || !of_property_present(np, "cs-gpios"))
        return;
    for_each_child_of_node(np, child) {
        u32 cs;
        // A child's reg is its chip select number: entry 2 of cs-gpios belongs to the child whose
        // reg is 2. Children without a readable reg are passed over.
        if (of_property_read_u32(child, "reg", &cs) || (int)cs != index)
            continue;
        // The child's property overrides the flag cell. With spi-cs-high an active-low flag is
        // dropped; without it the flag is set even if the cell held 0.
        if (of_property_present(child, "spi-cs-high")) {
            if (*flags & OF_GPIO_ACTIVE_LOW) {
                pr_warn("%s GPIO handle specifies active low - ignored\n", child->full_name);
                *flags &= ~OF_GPIO_ACTIVE_LOW;
            }
        } else {
            if (!(*flags & OF_GPIO_ACTIVE_LOW))
                pr_info("%s enforce active low on chipselect handle\n", child->full_name);
            *flags |= OF_GPIO_ACTIVE_LOW;
        }
        break;
    }
}

gpio_desc *of_get_named_gpiod_flags(const of_node *np, const char *propname, int index, u32 *flags)
{
    of_ref_args gpiospec{};
    int ret = of_parse_phandle_with_args_map(np, propname, "gpio", index, &gpiospec);
    if (ret)
        return static_cast<gpio_desc *>(ERR_PTR(ret));
    gpio_chip *gc = gpiochip_find(&gpiospec, of_gpiochip_match_node_and_xlate);
    // The chip may register later, so the caller is told to defer. Cells that of_xlate rejects
    // give the same answer, because the match function tests them too.
    if (!gc)
        return static_cast<gpio_desc *>(ERR_PTR(-EPROBE_DEFER));
    u32 xflags = 0;
    gpio_desc *desc = of_xlate_and_get_gpiod_flags(gc, &gpiospec, &xflags);
    if (IS_ERR(desc))
        return desc;
    // The quirk edits the caller's word after translation, so a caller that passes null gets
    // neither flags nor the chip-select correction.
    if (flags) {
        *flags = xflags;
        of_gpio_flags_quirks(np, propname, flags, index);
    }
    return desc;
}

int of_get_named_gpio_flags(of_node *np, const char *list_name, int index, u32 *flags)
{
    gpio_desc *desc = of_get_named_gpiod_flags(np, list_name, index, flags);
    if (IS_ERR(desc))
        return (int)PTR_ERR(desc);
    return desc_to_gpio(desc);
}

unsigned long of_convert_gpio_flags(u32 flags)
{
    unsigned long lflags = 0;
    if (flags & OF_GPIO_ACTIVE_LOW)
        lflags |= GPIO_ACTIVE_LOW;
    // The open-drain bit merely picks between the two single-ended modes. Single-ended alone gives
    // GPIO_OPEN_SOURCE, and open drain without single-ended gives neither.
    if (flags & OF_GPIO_SINGLE_ENDED)
        lflags |= (flags & OF_GPIO_OPEN_DRAIN) ? GPIO_OPEN_DRAIN : GPIO_OPEN_SOURCE;
    if (flags & OF_GPIO_TRANSITORY)
        lflags |= GPIO_TRANSITORY;
    if (flags & OF_GPIO_PULL_UP)
        lflags |= GPIO_PULL_UP;
    if (flags & OF_GPIO_PULL_DOWN)
        lflags |= GPIO_PULL_DOWN;
    return lflags;
}

// Of the errors, -ENOENT alone lets a search go on to another property name; a deferral or a bad
// specifier ends it.
static bool gpiod_not_found(const gpio_desc *desc) { return IS_ERR(desc) && PTR_ERR(desc) == -ENOENT; }

static gpio_desc *of_find_gpio_props(const of_node *np, const char *con_id, unsigned int idx, u32 *of_flags)
{
    // With con_id "reset" the names tried are reset-gpios and then reset-gpio; with null they are
    // gpios and gpio.
    static const char *const suffixes[] = {"gpios", "gpio"};
    gpio_desc *desc = static_cast<gpio_desc *>(ERR_PTR(-ENOENT));
    for (const char *suffix : suffixes) {
        char prop[32];
        if (con_id)
            snprintf(prop, sizeof(prop), "%s-%s", con_id, suffix);
        else
            snprintf(prop, sizeof(prop), "%s", suffix);
        desc = of_get_named_gpiod_flags(np, prop, (int)idx, of_flags);
        if (!gpiod_not_found(desc))
            break;
    }
    return desc;
}

static bool of_is_spi_cs_quirk_node(const of_node *np)
{
    return of_device_is_compatible(np, "fsl,spi") || of_device_is_compatible(np, "aeroflexgaisler,spictrl") ||
           of_device_is_compatible(np, "ibm,ppc4xx-spi");
}

gpio_desc *of_find_gpio(device *dev, const char *con_id, unsigned int idx, unsigned long *flags)
{
    of_node *np = dev->of_node;
    u32 of_flags = 0;
    gpio_desc *desc = of_find_gpio_props(np, con_id, idx, &of_flags);
    // Here the words stand in the other order: con_id "sck" is looked up as gpio-sck. The entry is
    // 0 whatever idx was.
    if (gpiod_not_found(desc) && con_id && of_device_is_compatible(np, "spi-gpio")) {
        char prop[32];
        snprintf(prop, sizeof(prop), "%s-%s", "gpio", con_id);
        desc = of_get_named_gpiod_flags(np, prop, 0, &of_flags);
    }
    // These controllers list chip selects in a plain gpios property, so the lookup is repeated
    // without a con_id.
    if (gpiod_not_found(desc) && con_id && !strcmp(con_id, "cs") && of_is_spi_cs_quirk_node(np))
        desc = of_find_gpio_props(np, nullptr, idx, &of_flags);
    if (IS_ERR(desc))
        return desc;
    *flags = of_convert_gpio_flags(of_flags);
    return desc;
}

int of_gpio_get_count(device *dev, const char *con_id)
{
    of_node *np = dev->of_node;
    if (con_id && !strcmp(con_id, "cs") && of_is_spi_cs_quirk_node(np)) {
        int n = of_count_phandle_with_args(np, "gpios", "#gpio-cells");
        if (n > 0)
            return n;
    }
    static const char *const suffixes[] = {"gpios", "gpio"};
    int ret = -ENOENT;
    for (const char *suffix : suffixes) {
        char prop[32];
        if (con_id)
            snprintf(prop, sizeof(prop), "%s-%s", con_id, suffix);
        else
            snprintf(prop, sizeof(prop), "%s", suffix);
        ret = of_count_phandle_with_args(np, prop, "#gpio-cells");
        if (ret > 0)
            break;
    }
    // An empty property counts 0, which is turned into -ENOENT so that callers see a positive
    // count or an error.
    return ret ? ret : -ENOENT;
}

gpio_desc *gpiod_get_from_of_node(of_node *node, const char *propname, int index, gpiod_flags dflags,
                                  const char *label)
{
    u32 flags = 0;
    gpio_desc *desc = of_get_named_gpiod_flags(node, propname, index, &flags);
    if (!desc || IS_ERR(desc))
        return desc;
    int ret = gpiod_request(desc, label);
    // With the nonexclusive bit, a line that is already claimed is handed out as it stands. It is
    // not configured again, so the settings of the first holder remain.
    if (ret == -EBUSY && (dflags & GPIOD_FLAGS_BIT_NONEXCLUSIVE))
        return desc;
    if (ret)
        return static_cast<gpio_desc *>(ERR_PTR(ret));
    ret = gpiod_configure_flags(desc, propname, of_convert_gpio_flags(flags), dflags);
    if (ret < 0) {
        // The request above succeeded, so the line has to be released before the error goes out.
        gpiod_put(desc);
        return static_cast<gpio_desc *>(ERR_PTR(ret));
    }
    return desc;
}

// The default translation of two-cell specifiers.
static int of_gpio_simple_xlate(gpio_chip *gc, const of_ref_args *gpiospec, u32 *flags)
{
    if (WARN_ON(gc->of_gpio_n_cells < 2))
        return -EINVAL;
    if (WARN_ON((unsigned int)gpiospec->args_count < gc->of_gpio_n_cells))
        return -EINVAL;
    // args[0] is the offset and args[1] the flag word. On a chip of 8 lines, cells 5 and 1 give
    // offset 5 with flags 1, while an offset of 8 is refused.
    if (gpiospec->args[0] >= gc->ngpio)
        return -EINVAL;
    // flags is null when gpiochip_find is still matching chips.
    if (flags)
        *flags = gpiospec->args[1];
    return (int)gpiospec->args[0];
}

bool of_gpio_need_valid_mask(const gpio_chip *gc)
{
    return gc->of_node && of_property_present(gc->of_node, "gpio-reserved-ranges");
}

static void of_gpiochip_init_valid_mask(gpio_chip *gc)
{
    of_node *np = gc->of_node;
    int size = of_property_count_elems_of_size(np, "gpio-reserved-ranges", sizeof(u32));
    // The cells are pairs of start and count, so an odd number of them discards the whole
    // property.
    if (size <= 0 || size % 2 != 0 || !gc->valid_mask)
        return;
    for (int i = 0; i < size; i += 2) {
        u32 start, count;
        if (of_property_read_u32_index(np, "gpio-reserved-ranges", (u32)i, &start) ||
            of_property_read_u32_index(np, "gpio-reserved-ranges", (u32)i + 1, &count))
            return;
        // Written so that start + count cannot wrap.
        if (start >= gc->ngpio || count > gc->ngpio - start)
            continue;
        // The mask starts out full, and a cleared bit makes a line invalid. With 32 lines, the
        // pair 28 and 4 clears 28 to 31; 28 and 5 asks for more than the 4 that remain and is
        // skipped.
        bitmap_clear(gc->valid_mask, start, count);
    }
}

// The idx-th line of a hog node, or an error pointer that ends the node.
static gpio_desc *of_parse_own_gpio(of_node *np, gpio_chip *gc, unsigned int idx, const char **name,
                                    unsigned long *lflags, gpiod_flags *dflags)
{
    of_node *chip_np = gc->of_node;
    u32 cells;
    // The bound protects gpiospec.args, which the loop below fills cell by cell.
    if (of_property_read_u32(chip_np, "#gpio-cells", &cells) || cells > OF_MAX_ARGS)
        return static_cast<gpio_desc *>(ERR_PTR(-EINVAL));
    of_ref_args gpiospec{};
    gpiospec.np = chip_np;
    gpiospec.args_count = (int)cells;
    for (u32 i = 0; i < cells; i++) {
        u64 pos = (u64)idx * cells + i;
        if (pos > 0xffffffffu || of_property_read_u32_index(np, "gpios", (u32)pos, &gpiospec.args[i]))
            return static_cast<gpio_desc *>(ERR_PTR(-EINVAL));
    }
    u32 xflags = 0;
    gpio_desc *desc = of_xlate_and_get_gpiod_flags(gc, &gpiospec, &xflags);
    if (IS_ERR(desc))
        return desc;
    *lflags = 0;
    if (xflags & OF_GPIO_ACTIVE_LOW)
        *lflags |= GPIO_ACTIVE_LOW;
    if (xflags & OF_GPIO_TRANSITORY)
        *lflags |= GPIO_TRANSITORY;
    if (xflags & OF_GPIO_PULL_UP)
        *lflags |= GPIO_PULL_UP;
    if (xflags & OF_GPIO_PULL_DOWN)
        *lflags |= GPIO_PULL_DOWN;
    if (of_property_present(np, "input")) {
        *dflags = GPIOD_IN;
    } else if (of_property_present(np, "output-low")) {
        *dflags = GPIOD_OUT_LOW;
    } else if (of_property_present(np, "output-high")) {
        *dflags = GPIOD_OUT_HIGH;
    } else {
        pr_warn("GPIO line %d (%s): no hogging state specified, bailing out\n", desc_to_gpio(desc), np->name);
        return static_cast<gpio_desc *>(ERR_PTR(-EINVAL));
    }
    // A non-zero result means there is no usable line-name, and the node's name labels the line
    // instead.
    if (of_property_read_string(np, "line-name", name))
        *name = np->name;
    return desc;
}

static int of_gpiochip_add_hog(gpio_chip *gc, of_node *hog)
{
    for (unsigned int i = 0;; i++) {
        const char *name = nullptr;
        unsigned long lflags = 0;
        gpiod_flags dflags = GPIOD_ASIS;
        gpio_desc *desc = of_parse_own_gpio(hog, gc, i, &name, &lflags, &dflags);
        // The end of the list and an unusable line look alike here: both end this node without
        // failing the chip. A failed claim below does fail it.
        if (IS_ERR(desc))
            return 0;
        int ret = gpiod_hog_line(desc, name, lflags, dflags);
        if (ret < 0)
            return ret;
    }
}

static int of_gpiochip_scan_gpios(gpio_chip *gc)
{
    of_node *np = gc->of_node;
    for (of_node *child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child)) {
        if (!of_property_present(child, "gpio-hog"))
            continue;
        int ret = of_gpiochip_add_hog(gc, child);
        if (ret)
            return ret;
        of_node_set_flag(child, OF_NODE_POPULATED);
    }
    return 0;
}

int of_gpiochip_add(gpio_chip *gc)
{
    if (!gc->of_node)
        return 0;
    // The cell count and the translation are set as a pair, since the count is compared before
    // of_xlate runs.
    if (!gc->of_xlate) {
        gc->of_gpio_n_cells = 2;
        gc->of_xlate = of_gpio_simple_xlate;
    }
    if (gc->of_gpio_n_cells > OF_MAX_ARGS)
        return -EINVAL;
    // Reserved lines leave the mask before hogs are claimed, because a request on a chip with a
    // request operation consults the mask.
    of_gpiochip_init_valid_mask(gc);
    of_node_get(gc->of_node);
    int ret = of_gpiochip_scan_gpios(gc);
    // On failure the core's unwinding skips of_gpiochip_remove, so the reference has to be dropped
    // here.
    if (ret)
        of_node_put(gc->of_node);
    return ret;
}

void of_gpiochip_remove(gpio_chip *gc)
{
    if (gc->of_node)
        of_node_put(gc->of_node);
}

int of_mm_gpiochip_add_data(of_node *np, of_mm_gpio_chip *mm_gc, void *data)
{
    gpio_chip *gc = &mm_gc->gc;
    int ret = -ENOMEM;
    gc->label = kasprintf(GFP_KERNEL, "%pOF", np);
    if (!gc->label)
        goto err;
    mm_gc->regs = of_iomap(np, 0);
    if (!mm_gc->regs)
        goto err_label;
    gc->base = -1;
    // The registers are mapped by now, and consumers cannot reach the lines until the registration
    // below.
    if (mm_gc->save_regs)
        mm_gc->save_regs(mm_gc);
    gc->of_node = np;
    ret = gpiochip_add_data(gc, data);
    if (ret)
        goto err_unmap;
    return 0;
err_unmap:
    iounmap(mm_gc->regs);
err_label:
    kfree(gc->label);
    gc->label = nullptr;
err:
    pr_err("%pOF: GPIO chip registration failed with status %d\n", np, ret);
    return ret;
}

void of_mm_gpiochip_remove(of_mm_gpio_chip *mm_gc)
{
    if (!mm_gc)
        return;
    // Unregistering comes first, since the chip's operations may use the mapping until then.
    gpiochip_remove(&mm_gc->gc);
    iounmap(mm_gc->regs);
    kfree(mm_gc->gc.label);
    mm_gc->gc.label = nullptr;
}
