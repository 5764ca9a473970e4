// Generic memory-mapped GPIO: a data register with one bit per line,
// optional set/clear registers and direction registers. Shadows of the
// data and direction registers make single-line changes one write.
#include "gpiolib.h"
#include <asm/io.h>
#include <morvu/bitmap.h>
#include <morvu/errno.h>

// Fills in a gpio_chip's callbacks according to the registers and flags a driver passes to
// bgpio_init. At run time a callback turns the line number into a register mask with
// bgpio_line2mask and goes through read_reg and write_reg, which hide width and byte order; one
// fast read bypasses them. bgpio_data and bgpio_dir hold the last known values and directions, and
// bgpio_lock covers each change together with the write that follows. bgpio_init must succeed
// before a callback is used, since it picks the accessors and loads the shadows.
static unsigned long bgpio_read8(void *reg) { return ioread8(reg); }
static void bgpio_write8(void *reg, unsigned long data) { iowrite8((u8)data, reg); }
static unsigned long bgpio_read16(void *reg) { return ioread16(reg); }
static void bgpio_write16(void *reg, unsigned long data) { iowrite16((u16)data, reg); }
static unsigned long bgpio_read16be(void *reg) { return ioread16be(reg); }
static void bgpio_write16be(void *reg, unsigned long data) { iowrite16be((u16)data, reg); }
static unsigned long bgpio_read32(void *reg) { return ioread32(reg); }
static void bgpio_write32(void *reg, unsigned long data) { iowrite32((u32)data, reg); }
static unsigned long bgpio_read32be(void *reg) { return ioread32be(reg); }
static void bgpio_write32be(void *reg, unsigned long data) { iowrite32be((u32)data, reg); }

static unsigned long bgpio_line2mask(gpio_chip *gc, unsigned int line)
{
    if (gc->be_bits)
        return 1ul << (gc->bgpio_bits - 1 - (int)line);
    return 1ul << line;
}

// A set bit in bgpio_dir means output, so the direction shadow decides which register answers.
static int bgpio_get_set(gpio_chip *gc, unsigned int gpio)
{
    unsigned long pinmask = bgpio_line2mask(gc, gpio);
    if (gc->bgpio_dir & pinmask)
        return !!(gc->read_reg(gc->reg_set) & pinmask);
    return !!(gc->read_reg(gc->reg_dat) & pinmask);
}

// Outputs are read from the set register, inputs from the data register.
static int bgpio_get_set_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    unsigned long get_mask = 0, set_mask = 0;
    // The caller's mask is used directly as a register mask, which holds only while line n is bit
    // n. With mask 0x6 and bgpio_dir 0x2, bit 1 comes from the set register and bit 2 from the
    // data register; a register no requested line needs is not read.
    set_mask = *mask & gc->bgpio_dir;
    get_mask = *mask & ~gc->bgpio_dir;
    *bits &= ~*mask;
    if (set_mask)
        *bits |= gc->read_reg(gc->reg_set) & set_mask;
    if (get_mask)
        *bits |= gc->read_reg(gc->reg_dat) & get_mask;
    return 0;
}

static noinline int bgpio_get(gpio_chip *gc, unsigned int gpio)
{
    return !!(gc->read_reg(gc->reg_dat) & bgpio_line2mask(gc, gpio));
}

// 32-bit big-endian registers in big-endian bit order (the SoC's block):
// the read inline, the mask from the line alone, no frame.
__fast_path static int bgpio_get_be32_be_bits(gpio_chip *gc, unsigned int gpio)
{
    // The inline read is right for one accessor only. A chip whose read_reg was replaced after
    // bgpio_init takes the general path, which honours the replacement.
    if (unlikely(gc->read_reg != bgpio_read32be))
        return bgpio_get(gc, gpio);
    return !!(ioread32be(gc->reg_dat) & (1ul << (31 - gpio)));
}

static int bgpio_get_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    *bits &= ~*mask;
    *bits |= gc->read_reg(gc->reg_dat) & *mask;
    return 0;
}

static int bgpio_get_multiple_be(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    unsigned long readmask = 0;
    unsigned int bit;
    for_each_set_bit(bit, mask, gc->ngpio)
        readmask |= bgpio_line2mask(gc, bit);
    unsigned long val = gc->read_reg(gc->reg_dat) & readmask;
    *bits &= ~*mask;
    // Register bit b is line width - 1 - b, and the other way round.
    for_each_set_bit(bit, &val, gc->ngpio)
        *bits |= bgpio_line2mask(gc, bit);
    return 0;
}

static void bgpio_set_none(gpio_chip *, unsigned int, int) {}

// The shadow of the output values updated and written whole to reg.
static inline void bgpio_set_shadowed(gpio_chip *gc, unsigned int gpio, int val, void *reg)
{
    unsigned long mask = bgpio_line2mask(gc, gpio);
    // The lock spans the shadow change and the write. Otherwise two callers could write in the
    // opposite order to their updates and leave an older value in the register.
    spin_lock_irqsave_guard guard(&gc->bgpio_lock);
    if (val)
        gc->bgpio_data |= mask;
    else
        gc->bgpio_data &= ~mask;
    gc->write_reg(reg, gc->bgpio_data);
}

static void bgpio_set(gpio_chip *gc, unsigned int gpio, int val) { bgpio_set_shadowed(gc, gpio, val, gc->reg_dat); }

// The written mask names just the line to change, so there is no shared value to read or update;
// this path takes no lock and leaves bgpio_data alone.
static void bgpio_set_with_clear(gpio_chip *gc, unsigned int gpio, int val)
{
    unsigned long mask = bgpio_line2mask(gc, gpio);
    if (val)
        gc->write_reg(gc->reg_set, mask);
    else
        gc->write_reg(gc->reg_clr, mask);
}

static void bgpio_set_set(gpio_chip *gc, unsigned int gpio, int val)
{
    bgpio_set_shadowed(gc, gpio, val, gc->reg_set);
}

// The caller's mask is left as it was: the core may pass a fast-path mask.
static void bgpio_multiple_get_masks(gpio_chip *gc, const unsigned long *mask, const unsigned long *bits,
                                     unsigned long *set_mask, unsigned long *clear_mask)
{
    *set_mask = 0;
    *clear_mask = 0;
    // Each requested line lands in exactly one of the two masks. In normal bit order, mask 0x7
    // with bits 0x5 gives set_mask 0x5 and clear_mask 0x2; lines outside the mask appear in
    // neither.
    for (int i = 0; i < gc->bgpio_bits; i++) {
        if (!test_bit((unsigned long)i, mask))
            continue;
        if (test_bit((unsigned long)i, bits))
            *set_mask |= bgpio_line2mask(gc, (unsigned int)i);
        else
            *clear_mask |= bgpio_line2mask(gc, (unsigned int)i);
    }
}

static void bgpio_set_multiple_single_reg(gpio_chip *gc, unsigned long *mask, unsigned long *bits, void *reg)
{
    unsigned long set_mask, clear_mask;
    bgpio_multiple_get_masks(gc, mask, bits, &set_mask, &clear_mask);
    spin_lock_irqsave_guard guard(&gc->bgpio_lock);
    // All requested lines change in one register write, and the other outputs keep the values held
    // in the shadow.
    gc->bgpio_data |= set_mask;
    gc->bgpio_data &= ~clear_mask;
    gc->write_reg(reg, gc->bgpio_data);
}

static void bgpio_set_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    bgpio_set_multiple_single_reg(gc, mask, bits, gc->reg_dat);
}

static void bgpio_set_set_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    bgpio_set_multiple_single_reg(gc, mask, bits, gc->reg_set);
}

static void bgpio_set_multiple_with_clear(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    unsigned long set_mask, clear_mask;
    bgpio_multiple_get_masks(gc, mask, bits, &set_mask, &clear_mask);
    // Lines going high change before those going low, in two separate writes. An empty mask causes
    // no write.
    if (set_mask)
        gc->write_reg(gc->reg_set, set_mask);
    if (clear_mask)
        gc->write_reg(gc->reg_clr, clear_mask);
}

static int bgpio_simple_dir_in(gpio_chip *, unsigned int) { return 0; }
static int bgpio_dir_out_err(gpio_chip *, unsigned int, int) { return -EINVAL; }

// For chips without direction registers: only the value is driven, through whichever set callback
// bgpio_init chose.
static int bgpio_simple_dir_out(gpio_chip *gc, unsigned int gpio, int val)
{
    gc->set(gc, gpio, val);
    return 0;
}

static int bgpio_dir_in(gpio_chip *gc, unsigned int gpio)
{
    spin_lock_irqsave_guard guard(&gc->bgpio_lock);
    gc->bgpio_dir &= ~bgpio_line2mask(gc, gpio);
    // The dir_in register uses 1 for input, the inverse of the shadow. On an 8-bit chip with
    // bgpio_dir 0x05, dir_in gets 0xfa and dir_out gets 0x05.
    if (gc->reg_dir_in)
        gc->write_reg(gc->reg_dir_in, ~gc->bgpio_dir);
    if (gc->reg_dir_out)
        gc->write_reg(gc->reg_dir_out, gc->bgpio_dir);
    return 0;
}

// Returns 0 for output and 1 for input. The shadow answers if the registers cannot be read;
// otherwise dir_out is preferred over dir_in, whose bits have the opposite sense. With neither
// register the line counts as an input.
static int bgpio_get_dir(gpio_chip *gc, unsigned int gpio)
{
    unsigned long mask = bgpio_line2mask(gc, gpio);
    if (gc->bgpio_dir_unreadable)
        return (gc->bgpio_dir & mask) ? 0 : 1;
    if (gc->reg_dir_out)
        return (gc->read_reg(gc->reg_dir_out) & mask) ? 0 : 1;
    if (gc->reg_dir_in)
        return (gc->read_reg(gc->reg_dir_in) & mask) ? 1 : 0;
    return 1;
}

static void bgpio_dir_out(gpio_chip *gc, unsigned int gpio)
{
    spin_lock_irqsave_guard guard(&gc->bgpio_lock);
    gc->bgpio_dir |= bgpio_line2mask(gc, gpio);
    if (gc->reg_dir_in)
        gc->write_reg(gc->reg_dir_in, ~gc->bgpio_dir);
    if (gc->reg_dir_out)
        gc->write_reg(gc->reg_dir_out, gc->bgpio_dir);
}

// The line starts driving whatever value the register already holds and takes the new one a moment
// later.
static int bgpio_dir_out_dir_first(gpio_chip *gc, unsigned int gpio, int val)
{
    bgpio_dir_out(gc, gpio);
    gc->set(gc, gpio, val);
    return 0;
}

// The value is in place before the line starts to drive, so the old output value does not appear
// on the pin in between.
static int bgpio_dir_out_val_first(gpio_chip *gc, unsigned int gpio, int val)
{
    gc->set(gc, gpio, val);
    bgpio_dir_out(gc, gpio);
    return 0;
}

// Byte order is ignored for 8 bits, where there is only one byte.
static int bgpio_setup_accessors(device *dev, gpio_chip *gc, bool byte_be)
{
    switch (gc->bgpio_bits) {
    case 8:
        gc->read_reg = bgpio_read8;
        gc->write_reg = bgpio_write8;
        break;
    case 16:
        gc->read_reg = byte_be ? bgpio_read16be : bgpio_read16;
        gc->write_reg = byte_be ? bgpio_write16be : bgpio_write16;
        break;
    case 32:
        gc->read_reg = byte_be ? bgpio_read32be : bgpio_read32;
        gc->write_reg = byte_be ? bgpio_write32be : bgpio_write32;
        break;
    default:
        dev_err(dev, "unsupported data width %u bits\n", (unsigned int)gc->bgpio_bits);
        return -EINVAL;
    }
    return 0;
}

static int bgpio_request(gpio_chip *gc, unsigned int gpio) { return gpio < gc->ngpio ? 0 : -EINVAL; }

int bgpio_init(gpio_chip *gc, device *dev, unsigned long sz, void *dat, void *set, void *clr, void *dirout,
               void *dirin, unsigned long flags)
{
    // Accepts 1, 2 and 4 bytes. A power of two shares no bit with its predecessor: 4 & 3 is 0,
    // while 3 & 2 is 2 and is refused.
    if (sz == 0 || (sz & (sz - 1)) || sz > 4)
        return -EINVAL;
    gc->bgpio_bits = (int)(sz * 8);
    spin_lock_init(&gc->bgpio_lock);
    gc->parent = dev;
    gc->label = dev ? dev_name(dev) : nullptr;
    gc->base = -1;
    gc->ngpio = (u16)gc->bgpio_bits;
    gc->request = bgpio_request;
    gc->be_bits = flags & BGPIO_BE_BIT_ORDER;
    if (!dat)
        return -EINVAL;
    gc->reg_dat = dat;

    // The registers supplied choose how outputs are written: a set/clear pair needs no shadow, a
    // lone set register is written whole from it, and with neither the data register is written
    // whole. A clear register without a set register is not used.
    if (set && clr) {
        gc->reg_set = set;
        gc->reg_clr = clr;
        gc->set = bgpio_set_with_clear;
        gc->set_multiple = bgpio_set_multiple_with_clear;
    } else if (set && !clr) {
        gc->reg_set = set;
        gc->set = bgpio_set_set;
        gc->set_multiple = bgpio_set_set_multiple;
    } else if (flags & BGPIO_NO_OUTPUT) {
        gc->set = bgpio_set_none;
        gc->set_multiple = nullptr;
    } else {
        gc->set = bgpio_set;
        gc->set_multiple = bgpio_set_multiple;
    }
    // Reading outputs from the set register needs a reg_set that can be read; BGPIO_SET_UNREADABLE
    // overrides the request.
    if (!(flags & BGPIO_SET_UNREADABLE) && (flags & BGPIO_READ_OUTPUT_FROM_SET)) {
        gc->get = bgpio_get_set;
        // Mixed registers in big-endian bit order get no multiple read.
        if (!gc->be_bits)
            gc->get_multiple = bgpio_get_set_multiple;
    } else {
        const bool be32 = gc->be_bits && gc->bgpio_bits == 32 && (flags & BGPIO_BE_BYTE_ORDER);
        gc->get = be32 ? bgpio_get_be32_be_bits : bgpio_get;
        gc->get_multiple = gc->be_bits ? bgpio_get_multiple_be : bgpio_get_multiple;
    }

    // The accessors must be chosen before the shadows are loaded below, because those reads
    // already go through read_reg.
    int ret = bgpio_setup_accessors(dev, gc, flags & BGPIO_BE_BYTE_ORDER);
    if (ret)
        return ret;

    if (dirout || dirin) {
        gc->reg_dir_out = dirout;
        gc->reg_dir_in = dirin;
        gc->direction_output = (flags & BGPIO_DIR_BEFORE_VALUE) ? bgpio_dir_out_dir_first : bgpio_dir_out_val_first;
        gc->direction_input = bgpio_dir_in;
        gc->get_direction = bgpio_get_dir;
    } else {
        gc->direction_output = (flags & BGPIO_NO_OUTPUT) ? bgpio_dir_out_err : bgpio_simple_dir_out;
        gc->direction_input = bgpio_simple_dir_in;
    }

    // Later changes write the whole shadow, so it has to start from the current register contents
    // or the first change would disturb other lines. A lone readable set register is the better
    // source, being the one that is written.
    gc->bgpio_data = gc->read_reg(gc->reg_dat);
    if (gc->set == bgpio_set_set && !(flags & BGPIO_SET_UNREADABLE))
        gc->bgpio_data = gc->read_reg(gc->reg_set);

    // Nothing is read here, so bgpio_dir keeps what the caller's structure held; in a zeroed
    // structure each line starts as an input.
    if (flags & BGPIO_DIR_UNREADABLE) {
        gc->bgpio_dir_unreadable = true;
    } else if (gc->reg_dir_out) {
        gc->bgpio_dir = gc->read_reg(gc->reg_dir_out);
        // Both registers present: make them agree.
        if (gc->reg_dir_in)
            gc->write_reg(gc->reg_dir_in, ~gc->bgpio_dir);
    } else if (gc->reg_dir_in) {
        // The inversion also sets bits above the register's width. The write accessors cut them
        // off, and no valid line's mask reaches them.
        gc->bgpio_dir = ~gc->read_reg(gc->reg_dir_in);
    }
    return 0;
}
