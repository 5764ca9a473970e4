// The GPIO core over in-memory chips: number space and registration,
// descriptor validation, logical values, open-drain and open-source
// emulation, direction rules, arrays with their fast path, release,
// removal and the debugfs listing.
#include "gpio/gpio_fixture.h"
#include "support/gpio_lookup_table.h"
#include "../../../drivers/gpio/gpiolib.h"
#include <morvu/seq_file.h>
#include <cstdlib>

namespace {

// Drives the GPIO core from the consumer side and checks what reaches a chip held in memory. A
// test gets its chip from the fixture, claims a line, calls the core, then compares return codes,
// the chip's recorded levels and call trace, and the captured log. Messages gather in that log
// until seam_log_clear(), so it is cleared before a step whose messages matter. A chip made with a
// final false argument is not registered until its add() is called, which leaves time to set names
// or callbacks. The list helpers and the debugfs reader look at state that the registered chips
// share.
struct Gpiolib : gpio_fixture {};

// Matches the base exactly, so a number inside a chip's range does not find that chip: with a
// single chip at 432..447, asking for 440 gives -1. Positions count from 0 in list order.
int list_index_of(int base)
{
    int i = 0;
    gpio_chip_device *gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        if (gdev->base == base)
            return i;
        i++;
    }
    return -1;
}

// Counting by a full walk lets a test compare the list before and after a refused add() and see
// that no entry stayed behind.
int list_count()
{
    int n = 0;
    gpio_chip_device *gdev;
    list_for_each_entry(gdev, &gpio_devices, list) n++;
    return n;
}

// Dynamic ranges are packed downward from 512 without gaps: 512 - 32 = 480, 480 - 32 = 448, 448 -
// 16 = 432. The chips must be created in this order, because each base depends on the ranges
// already taken.
TEST_F(Gpiolib, dynamic_bases_grow_down_and_overlaps_are_refused)
{
    auto *a = chip("a", 32);
    auto *b = chip("b", 32);
    auto *c = chip("c", 16);
    EXPECT_EQ(a->gc.base, 480);
    EXPECT_EQ(b->gc.base, 448);
    EXPECT_EQ(c->gc.base, 432);
    auto *low = chip("low", 8, 0);
    EXPECT_EQ(list_index_of(0), 0) << "a fixed base below every chip goes first";
    int before = list_count();
    // The range 440..447 lies wholly inside chip c's 432..447. A fixed base is a demand, so the
    // chip is refused with -EBUSY and not moved to a free range.
    auto *clash = chip("clash", 8, 440, false);
    seam_log_clear();
    EXPECT_EQ(clash->add(), -EBUSY);
    EXPECT_TRUE(gpio_logged("GPIO integer space overlap, cannot add chip"));
    EXPECT_TRUE(gpio_logged("GPIOs 440..447 (clash) failed to register, -16"));
    // A refused chip must leave nothing behind: the list keeps its old length and the chip holds
    // no gpiodev pointer that later code could follow.
    EXPECT_EQ(list_count(), before);
    EXPECT_EQ(clash->gc.gpiodev, nullptr);
    // Numbers map to lines and back.
    EXPECT_EQ(gpio_to_desc(483), a->line(3));
    EXPECT_EQ(gpio_to_desc(448), b->line(0));
    EXPECT_EQ(desc_to_gpio(c->line(15)), 447);
    // The number 300 falls in the gap between the low chip's 0..7 and chip c's first number, 432.
    EXPECT_EQ(gpio_to_desc(300), nullptr);
    (void)low;
}

// Size alone does not rule a chip out. 600 lines find no room when the core has to choose the
// base, yet the same size at fixed base 0 registers and only draws a warning about the fast path.
TEST_F(Gpiolib, refuses_zero_lines_and_a_too_big_dynamic_chip)
{
    auto *zero = chip("zero", 0, -1, false);
    seam_log_clear();
    EXPECT_EQ(zero->add(), -EINVAL);
    EXPECT_TRUE(gpio_logged("(zero): tried to insert a GPIO chip with zero lines"));
    auto *big = chip("big", 600, -1, false);
    EXPECT_EQ(big->add(), -ENOSPC);
    EXPECT_TRUE(gpio_logged("gpiochip_find_base: cannot find free range"));
    auto *fixed = chip("fixedbig", 600, 0, false);
    seam_log_clear();
    EXPECT_EQ(fixed->add(), 0);
    EXPECT_TRUE(gpio_logged("(fixedbig): line cnt 600 is greater than fast path cnt 512"));
    // Arrays on it use allocated masks.
    gpio_desc *d[2] = {fixed->line(5), fixed->line(599)};
    ASSERT_EQ(gpiod_request(d[0], "x"), 0);
    ASSERT_EQ(gpiod_request(d[1], "x"), 0);
    ASSERT_EQ(gpiod_direction_output(d[0], 0), 0);
    ASSERT_EQ(gpiod_direction_output(d[1], 0), 0);
    unsigned long v = 0b10;
    EXPECT_EQ(gpiod_set_array_value(2, d, nullptr, &v), 0);
    EXPECT_EQ(gpiod_get_value(d[1]), 1);
    EXPECT_EQ(gpiod_get_value(d[0]), 0);
    gpiod_put(d[0]);
    gpiod_put(d[1]);
}

TEST_F(Gpiolib, chip_registered_before_start_up_is_published_by_it)
{
    // While this flag is false, add() enters the chip in the core but leaves its device
    // unregistered. gpiolib_publish_all() makes up for that, and the label attribute can be read
    // afterwards.
    gpiolib_initialized = false;
    auto *t = chip("early", 8);
    EXPECT_FALSE(device_is_registered(&t->gc.gpiodev->dev));
    EXPECT_EQ(gpiolib_publish_all(), 0);
    EXPECT_TRUE(device_is_registered(&t->gc.gpiodev->dev));
    EXPECT_EQ(gpio_read("gpiochip" + std::to_string(t->gc.base), "label"), "early\n");
    int base = t->gc.base;
    t->remove();
    EXPECT_EQ(gpio_to_desc((unsigned int)base), nullptr) << "the record goes with its last reference";
}

TEST_F(Gpiolib, fixed_names_collide_with_a_warning_and_are_used)
{
    static const char *const n1[] = {"led", "reset"};
    static const char *const n2[] = {"reset", nullptr};
    auto *a = chip("n1", 2, -1, false);
    a->gc.names = n1;
    ASSERT_EQ(a->add(), 0);
    auto *b = chip("n2", 2, -1, false);
    b->gc.names = n2;
    seam_log_clear();
    ASSERT_EQ(b->add(), 0);
    EXPECT_TRUE(gpio_logged("Detected name collision for GPIO name 'reset'"));
    EXPECT_STREQ(b->line(0)->name, "reset");
    EXPECT_EQ(b->line(1)->name, nullptr);
}

// Unusable descriptors are told apart. Null stands for an optional line that is absent, so value
// and direction calls quietly succeed and a read gives 0. An error pointer is logged and a read
// hands its own code back. A descriptor without a device gives -EINVAL.
TEST_F(Gpiolib, validation_of_null_error_and_orphan_descriptors)
{
    seam_log_clear();
    gpiod_set_value(nullptr, 1);
    EXPECT_EQ(gpiod_get_value(nullptr), 0);
    EXPECT_EQ(gpiod_direction_output(nullptr, 1), 0);
    EXPECT_STREQ(seam_log(), "") << "an absent line logs nothing";
    auto *bad = static_cast<gpio_desc *>(ERR_PTR(-ENOENT));
    gpiod_set_value(bad, 1);
    EXPECT_TRUE(gpio_logged("gpiod_set_value: invalid GPIO (errorpointer)"));
    EXPECT_EQ(gpiod_get_value(bad), -ENOENT);
    gpio_desc orphan{};
    seam_log_clear();
    EXPECT_EQ(gpiod_direction_input(&orphan), -EINVAL);
    EXPECT_TRUE(gpio_logged("gpiod_direction_input: invalid GPIO (no device)"));
    // The leniency towards null ends here: a result of 0 could be taken for an interrupt number,
    // so the conversion reports -EINVAL for all three kinds.
    EXPECT_EQ(gpiod_to_irq(nullptr), -EINVAL);
    EXPECT_EQ(gpiod_to_irq(bad), -EINVAL);
    EXPECT_EQ(gpiod_to_irq(&orphan), -EINVAL);
}

TEST_F(Gpiolib, logical_and_raw_values_by_polarity)
{
    auto *t = chip("vals", 8);
    // Each row holds the polarity, the value the consumer passes and the level expected on the
    // pin. With active_low set the two are opposite: logical 1 must put 0 on the pin.
    struct {
        bool active_low;
        int logical;
        u64 pin;
    } cases[] = {{false, 1, 1}, {false, 0, 0}, {true, 1, 0}, {true, 0, 1}};
    gpio_desc *d = t->line(2);
    ASSERT_EQ(gpiod_request(d, nullptr), 0);
    EXPECT_STREQ(d->label, "?") << "a claim without label";
    EXPECT_STREQ(gpiochip_is_requested(&t->gc, 2), "?");
    EXPECT_EQ(gpiochip_is_requested(&t->gc, 3), nullptr);
    // Offset 99 is beyond the chip's 8 lines and gives null, just like an unclaimed line.
    EXPECT_EQ(gpiochip_is_requested(&t->gc, 99), nullptr);
    for (auto &c : cases) {
        gpio_flag_assign(d, DESC_ACTIVE_LOW, c.active_low);
        EXPECT_EQ(gpiod_direction_output(d, c.logical), 0);
        EXPECT_EQ((t->level >> 2) & 1, c.pin) << c.active_low << c.logical;
        EXPECT_EQ(gpiod_get_value(d), c.logical);
        EXPECT_EQ(gpiod_get_raw_value(d), (int)c.pin);
        // Writes the opposite value, then restores the level with a raw write, which ignores
        // polarity. For the row {true, 1, 0}, logical 0 raises the pin to 1, raw 0 lowers it
        // again, and the logical read is back at 1.
        gpiod_set_value(d, !c.logical);
        EXPECT_EQ((t->level >> 2) & 1, !c.pin);
        gpiod_set_raw_value(d, (int)c.pin);
        EXPECT_EQ(gpiod_get_value_cansleep(d), c.logical);
    }
    // The last row left the active-low flag set, so the toggle below clears it.
    EXPECT_EQ(gpiod_is_active_low(d), 1);
    gpiod_toggle_active_low(d);
    EXPECT_EQ(gpiod_is_active_low(d), 0);
    // A missing get is an I/O error.
    t->gc.get = nullptr;
    EXPECT_EQ(gpiod_get_value(d), -EIO);
    t->gc.get = test_gpio_chip::get;
    gpiod_put(d);
}

// An open-drain output drives low and lets go for high; open source is the reverse. When the chip
// cannot do this itself, the core imitates the released state by turning the line into an input.
TEST_F(Gpiolib, open_drain_and_open_source_are_emulated_by_direction)
{
    auto *t = chip("od", 8);
    gpio_desc *d = t->line(1);
    ASSERT_EQ(gpiod_request(d, "od"), 0);
    gpio_flag_set(d, DESC_OPEN_DRAIN);
    t->trace.clear();
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    // The order in the trace matters: the chip is first asked to do open drain in hardware, and
    // the switch to input is the fallback after it declines.
    EXPECT_EQ(t->traced(), "cfg:1=0x6 in:1") << "driven high floats as an input";
    EXPECT_EQ(gpiod_get_direction(d), 0) << "still an output to the consumer";
    t->trace.clear();
    // Later value changes go through the direction callbacks too. The line is an input at this
    // moment, so a plain set would not drive it; hence set_calls stays 0.
    gpiod_set_value(d, 0);
    gpiod_set_value(d, 1);
    EXPECT_EQ(t->traced(), "out:1=0 in:1");
    EXPECT_EQ(t->set_calls, 0);
    // With hardware open drain the line is a plain output.
    t->od_hw = true;
    // Once the chip accepts the configuration, the same call with value 1 really drives the pin
    // high and no emulation takes place.
    t->trace.clear();
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_EQ(t->traced(), "cfg:1=0x6 out:1=1");
    gpiod_put(d);

    gpio_desc *s = t->line(2);
    ASSERT_EQ(gpiod_request(s, "os"), 0);
    gpio_flag_set(s, DESC_OPEN_SOURCE);
    t->trace.clear();
    ASSERT_EQ(gpiod_direction_output(s, 0), 0);
    EXPECT_EQ(t->traced(), "cfg:2=0x7 in:2");
    t->trace.clear();
    gpiod_set_value(s, 1);
    gpiod_set_value(s, 0);
    EXPECT_EQ(t->traced(), "out:2=1 in:2");
    gpiod_put(s);
}

TEST_F(Gpiolib, direction_rules_and_refusals)
{
    auto *t = chip("dir", 8);
    gpio_desc *d = t->line(0);
    ASSERT_EQ(gpiod_request(d, "dir"), 0);
    // Messages about a descriptor begin with its global number and the label of its claim, so the
    // expected prefix is built from both.
    std::string prefix = "gpio-" + std::to_string(desc_to_gpio(d)) + " (dir): ";
    // Each row takes callbacks away and names the call, its result and its message. A missing
    // direction callback is tolerated only if the line already points the right way: with only
    // set() left, an output line returns 0 and an input line -EIO.
    struct {
        const char *what;
        void (*change)(gpio_chip *gc);
        bool output;
        int want;
        const char *message;
    } cases[] = {
        {"no get but direction_input", [](gpio_chip *gc) { gc->get = nullptr; }, false, -EIO,
         "gpiod_direction_input: missing get() but have direction_input()"},
        {"no direction_input, line output",
         [](gpio_chip *gc) {
             gc->direction_input = nullptr;
             test_gpio_chip::of(gc)->out = 1;
         },
         false, -EIO, "missing direction_input() operation and line is output"},
        {"no set nor direction_output",
         [](gpio_chip *gc) {
             gc->set = nullptr;
             gc->direction_output = nullptr;
         },
         true, -EIO, "gpiod_direction_output_raw_commit: missing set() and direction_output() operations"},
        {"only set, line input", [](gpio_chip *gc) { gc->direction_output = nullptr; }, true, -EIO,
         "gpiod_direction_output_raw_commit: missing direction_output() operation"},
        {"only set, line output",
         [](gpio_chip *gc) {
             gc->direction_output = nullptr;
             test_gpio_chip::of(gc)->out = 1;
         },
         true, 0, nullptr},
    };
    for (auto &c : cases) {
        // Every row starts from a full set of callbacks, copied from a second chip that is not
        // registered here, and from lines that are inputs. Without this, a callback removed by one
        // row would still be missing in the next.
        test_gpio_chip fresh("x", 8);
        t->gc.get = fresh.gc.get;
        t->gc.set = fresh.gc.set;
        t->gc.direction_input = fresh.gc.direction_input;
        t->gc.direction_output = fresh.gc.direction_output;
        t->out = 0;
        c.change(&t->gc);
        seam_log_clear();
        int r = c.output ? gpiod_direction_output(d, 1) : gpiod_direction_input(d);
        EXPECT_EQ(r, c.want) << c.what;
        if (c.message) {
            EXPECT_TRUE(gpio_logged(c.message)) << c.what << ": " << seam_log();
            EXPECT_TRUE(gpio_logged(prefix.c_str())) << c.what;
        }
    }
    test_gpio_chip fresh("x", 8);
    t->gc.get = fresh.gc.get;
    t->gc.set = fresh.gc.set;
    t->gc.direction_input = fresh.gc.direction_input;
    t->gc.direction_output = fresh.gc.direction_output;
    // A line locked and enabled as an interrupt cannot be driven.
    ASSERT_EQ(gpiod_direction_input(d), 0);
    // The last row left the line an output, so it was made an input just before the lock. While
    // the lock holds, driving it is refused; after the unlock below the same call succeeds.
    ASSERT_EQ(gpiochip_lock_as_irq(&t->gc, 0), 0);
    seam_log_clear();
    EXPECT_EQ(gpiod_direction_output(d, 1), -EIO);
    EXPECT_TRUE(gpio_logged((prefix + "gpiod_direction_output: tried to set a GPIO tied to an IRQ as output").c_str()));
    gpiochip_unlock_as_irq(&t->gc, 0);
    EXPECT_EQ(gpiod_direction_output(d, 1), 0);
    // Without get_direction the answer is "not supported".
    t->gc.get_direction = nullptr;
    // The line was just made an output, but the core reports the missing callback and does not
    // answer from the direction it remembers.
    EXPECT_EQ(gpiod_get_direction(d), -ENOTSUPP);
    gpiod_put(d);
}

TEST_F(Gpiolib, bias_and_persistence_go_through_set_config)
{
    auto *t = chip("cfg", 8);
    gpio_desc *d = t->line(3);
    ASSERT_EQ(gpiod_request(d, "cfg"), 0);
    gpio_flag_set(d, DESC_PULL_UP);
    t->trace.clear();
    EXPECT_EQ(gpiod_direction_input(d), 0) << "an unsupported bias counts as success";
    // The direction is set first and the bias configured after it.
    EXPECT_EQ(t->traced(), "in:3 cfg:3=0x105");
    t->trace.clear();
    EXPECT_EQ(gpiod_set_transitory(d, true), 0);
    EXPECT_EQ(t->traced(), "cfg:3=0x16");
    EXPECT_FALSE(gpiochip_line_is_persistent(&t->gc, 3));
    // Unlike a refused bias, a refused debounce is passed on to the caller.
    EXPECT_EQ(gpiod_set_debounce(d, 10), -ENOTSUPP);
    t->gc.set_config = nullptr;
    EXPECT_EQ(gpiod_set_config(d, 0), -ENOTSUPP);
    // Without a set_config callback the call still succeeds, because the core updates its own
    // flag, and the line counts as persistent again. A direct gpiod_set_config() reports the lack
    // instead.
    EXPECT_EQ(gpiod_set_transitory(d, false), 0);
    EXPECT_TRUE(gpiochip_line_is_persistent(&t->gc, 3));
    gpiod_put(d);
}

TEST_F(Gpiolib, release_clears_consumer_flags_and_keeps_direction)
{
    auto *t = chip("rel", 8);
    gpio_desc *d = t->line(4);
    ASSERT_EQ(gpiod_request(d, "rel"), 0);
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    for (unsigned int bit : {DESC_ACTIVE_LOW, DESC_PULL_DOWN, DESC_BIAS_DISABLE, DESC_EDGE_RISING, DESC_EDGE_FALLING,
                             DESC_TRANSITORY})
        gpio_flag_set(d, bit);
    EXPECT_EQ(gpiod_request(d, "again"), -EBUSY);
    gpiod_put(d);
    EXPECT_EQ(d->label, nullptr);
    // Of the six flags set by hand only DESC_TRANSITORY survives the put, next to DESC_IS_OUT from
    // the direction call. The exact comparison also shows that the claim flag is gone. A leftover
    // active-low flag would invert the next consumer's values.
    constexpr u32 kept = 1u << DESC_IS_OUT | 1u << DESC_TRANSITORY;
    EXPECT_EQ(d->flags, kept);
    EXPECT_EQ(gpiod_request(d, "again"), 0);
    gpiod_put(d);
}

TEST_F(Gpiolib, array_fast_path_writes_one_multiple_call)
{
    auto *t = chip("fast", 8);
    auto *o = chip("other", 8);
    t->gc.set_multiple = test_gpio_chip::set_multiple;
    t->gc.get_multiple = test_gpio_chip::get_multiple;
    // The columns are chip label, line, function, index and flags, and a null row ends the table.
    // For "led" each index equals its line number on one chip, so array bits and chip bits
    // coincide. "mix" breaks this at index 2, and the index, not the row order, decides an
    // element's place.
    static lookup_table_of table{"arraydev",
                                 {{"fast", 0, "led", 0, 0},
                                  {"fast", 1, "led", 1, 0},
                                  {"fast", 2, "led", 2, GPIO_ACTIVE_LOW},
                                  {"fast", 3, "led", 3, 0},
                                  {"other", 2, "mix", 2, 0},
                                  {"fast", 0, "mix", 0, 0},
                                  {"fast", 1, "mix", 1, 0},
                                  {"fast", 3, "mix", 3, 0},
                                  {nullptr, 0, nullptr, 0, 0}}};
    gpiod_add_lookup_table(table.get());
    device dev;
    memset(static_cast<void *>(&dev), 0, sizeof(dev));
    // The device name has to equal the name in the table, or the lookup would find no entry for
    // this device.
    test_device_init(&dev, "arraydev");

    gpio_desc_array *a = gpiod_get_array(&dev, "led", GPIOD_OUT_LOW);
    ASSERT_FALSE(IS_ERR_OR_NULL(a));
    ASSERT_EQ(a->ndescs, 4u);
    ASSERT_NE(a->info, nullptr);
    EXPECT_EQ(a->info->chip, &t->gc);
    EXPECT_EQ(a->info->get_mask[0], 0xful);
    EXPECT_EQ(a->info->set_mask[0], 0xful);
    // The masks hold one bit per element: four elements give 0xf, and the active-low element 2
    // alone gives 0x4.
    EXPECT_EQ(a->info->invert_mask[0], 0x4ul);
    // Counting restarts here, since claiming the lines as outputs may already have driven them
    // through these callbacks.
    t->set_multiple_calls = 0;
    t->set_calls = 0;
    // Elements 0 and 2 are logically 1. Flipping bit 2 with the invert mask gives 0b0101 ^ 0b0100
    // = 0b0001, which reaches the chip in one call.
    unsigned long v = 0b0101;
    EXPECT_EQ(gpiod_set_array_value(a->ndescs, a->desc, a->info, &v), 0);
    EXPECT_EQ(t->set_multiple_calls, 1);
    EXPECT_EQ(t->set_calls, 0);
    EXPECT_EQ(t->last_set_mask, 0xful);
    EXPECT_EQ(t->last_set_bits, 0b0001ul) << "element 2 is active-low";
    EXPECT_EQ(v, 0b0101ul) << "the caller's bitmap is left as given";
    unsigned long back = 0;
    t->get_multiple_calls = 0;
    // Reading applies the same flip in reverse: the pins hold 0b0001, and 0b0001 ^ 0b0100 gives
    // back 0b0101. The raw read further down skips the flip.
    EXPECT_EQ(gpiod_get_array_value(a->ndescs, a->desc, a->info, &back), 0);
    EXPECT_EQ(back, 0b0101ul);
    EXPECT_EQ(t->get_multiple_calls, 1);
    EXPECT_EQ(gpiod_get_raw_array_value(a->ndescs, a->desc, a->info, &back), 0);
    EXPECT_EQ(back, 0b0001ul);
    // A missing descriptor array is refused even when the array info is supplied.
    EXPECT_EQ(gpiod_set_array_value(a->ndescs, nullptr, a->info, &v), -EINVAL);
    gpiod_put_array(a);

    // Element 2 on another chip is served apart.
    gpio_desc_array *m = gpiod_get_array(&dev, "mix", GPIOD_OUT_LOW);
    ASSERT_FALSE(IS_ERR_OR_NULL(m));
    ASSERT_NE(m->info, nullptr);
    // 0xb is 0b1011: elements 0, 1 and 3 share one call, while bit 2 is left out because that line
    // belongs to the other chip and is written separately.
    EXPECT_EQ(m->info->get_mask[0], 0xbul);
    EXPECT_EQ(m->info->set_mask[0], 0xbul);
    v = 0b1111;
    t->set_multiple_calls = 0;
    EXPECT_EQ(gpiod_set_array_value(m->ndescs, m->desc, m->info, &v), 0);
    EXPECT_EQ(t->set_multiple_calls, 1);
    EXPECT_EQ((o->level >> 2) & 1, 1u);
    gpiod_put_array(m);
    gpiod_remove_lookup_table(table.get());
}

TEST_F(Gpiolib, removal_with_a_claimed_line_warns_and_calls_fail_softly)
{
    auto *t = chip("gone", 8);
    gpio_desc *d = t->line(1);
    ASSERT_EQ(gpiod_request(d, "user"), 0);
    seam_log_clear();
    t->remove();
    EXPECT_TRUE(gpio_logged("REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED"));
    seam_log_clear();
    // The claim does not block removal, so a consumer can still hold the descriptor. Reads and
    // direction calls then answer -ENODEV, while the setter has no result and can only log.
    // gpiod_set_config() differs: it returns 0 although no chip is left to receive the setting.
    EXPECT_EQ(gpiod_get_value(d), -ENODEV);
    EXPECT_TRUE(gpio_logged("gpiod_get_value: backing chip is gone"));
    gpiod_set_value(d, 1);
    EXPECT_TRUE(gpio_logged("gpiod_set_value: backing chip is gone"));
    EXPECT_EQ(gpiod_direction_output(d, 0), -ENODEV);
    EXPECT_EQ(gpiod_to_irq(d), -EINVAL);
    EXPECT_EQ(gpiod_set_config(d, 0), 0);
    // The descriptor memory lives until this last put.
    gpiod_put(d);
}

// Runs the seq_file operations by hand: start, then show and next until next returns null, then
// stop to pair with start. The page is static and keeps text from an earlier call, so the result
// is cut to the s.count bytes written this time.
std::string debugfs_listing()
{
    static char page[16384];
    seq_file s{};
    s.buf = page;
    s.size = sizeof(page);
    loff_t pos = 0;
    void *v = gpiolib_sops.start(&s, &pos);
    while (v) {
        gpiolib_sops.show(&s, v);
        v = gpiolib_sops.next(&s, v, &pos);
    }
    gpiolib_sops.stop(&s, v);
    return std::string(page, s.count);
}

TEST_F(Gpiolib, debugfs_lists_chips_and_claimed_lines)
{
    static const char *const names[] = {"status", nullptr, nullptr, nullptr};
    auto *t = chip("dbg", 4, 200, false);
    t->gc.names = names;
    t->gc.can_sleep = true;
    ASSERT_EQ(t->add(), 0);
    gpio_desc *d = t->line(1);
    ASSERT_EQ(gpiod_request(d, "phy-reset"), 0);
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    // Set only after the pin was driven high. The listing therefore shows the raw level, "hi",
    // beside ACTIVE LOW; with the flag set earlier, the same direction call would have put the pin
    // low.
    gpio_flag_set(d, DESC_ACTIVE_LOW);
    std::string text = debugfs_listing();
    std::string id = dev_name(&t->gc.gpiodev->dev);
    EXPECT_NE(text.find(id + ": GPIOs 200-203, dbg, can sleep:\n"
                             " gpio-200 (status              )\n"
                             " gpio-201 (                    |phy-reset           ) out hi ACTIVE LOW\n"),
              std::string::npos)
        << text;
    gpiod_put(d);
}

TEST_F(Gpiolib, legacy_numbers_defer_until_a_chip_covers_them)
{
    EXPECT_EQ(gpio_request(300, "x"), -EPROBE_DEFER);
    EXPECT_EQ(gpio_request(600, "x"), 0) << "outside the space: an absent line";
    auto *t = chip("legacy", 8, 300);
    EXPECT_EQ(gpio_request_one(302, GPIOF_OUT_INIT_HIGH | GPIOF_ACTIVE_LOW, "l"), 0);
    // A logical 1 on this active-low line would have left the pin at 0.
    EXPECT_EQ((t->level >> 2) & 1, 1u) << "the initial value is raw";
    EXPECT_TRUE(gpio_flag_test(t->line(2), DESC_ACTIVE_LOW));
    EXPECT_EQ(gpio_request(302, "again"), -EBUSY);
    gpio_free(302);
    static const gpio arr[] = {{303, GPIOF_IN, "a"}, {304, GPIOF_IN, "b"}, {303, GPIOF_IN, "dup"}};
    EXPECT_EQ(gpio_request_array(arr, 3), -EBUSY);
    EXPECT_FALSE(gpio_flag_test(t->line(3), DESC_REQUESTED)) << "earlier elements are freed";
    EXPECT_FALSE(gpio_flag_test(t->line(4), DESC_REQUESTED));
}

} // namespace
