// Finding lines: device-tree specifiers and their flags, line names,
// reserved ranges and hog nodes of a tree-described chip, board lookup
// tables and board hogs, exclusive and shared claims, managed lines.
#include "gpio/gpio_fixture.h"
#include "support/gpio_lookup_table.h"
#include "of/of_test_util.h"
#include "../../../drivers/gpio/gpiolib.h"
#include <morvu/devres.h>
#include <morvu/of.h>

using namespace oftest;

namespace {

// Resolves a consumer's request for a line by function name and checks which descriptor comes
// back. The answer comes from the properties of the tree node in dev.of_node or from a board table
// whose device name matches. A chip described by a node takes its line names, hogs and reserved
// ranges from it while add() runs, so the node must be attached before that. A reference to a chip
// that is not registered defers the request. Board tables are shared by the whole core, so the
// tests that add them take them out again.
const char tree_text[] = R"(
/dts-v1/;
/ {
    gc: gpio-a {
        gpio-controller;
        #gpio-cells = <2>;
        gpio-line-names = "l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "extra";
        hog-high {
            gpio-hog;
            gpios = <6 0>;
            output-high;
            line-name = "pwr-en";
        };
        hog-none {
            gpio-hog;
            gpios = <7 0>;
        };
    };
    rr1: gpio-r1 { gpio-controller; #gpio-cells = <2>; gpio-reserved-ranges = <30 4>; };
    rr2: gpio-r2 { gpio-controller; #gpio-cells = <2>; gpio-reserved-ranges = <4 2>; };
    rr3: gpio-r3 { gpio-controller; #gpio-cells = <2>; gpio-reserved-ranges = <4 0xffffffff 8 1>; };
    rr4: gpio-r4 { gpio-controller; #gpio-cells = <2>; gpio-reserved-ranges = <4 2 9>; };
    consumer {
        reset-gpios = <&gc 3 1>;
        enable-gpio = <&gc 2 0>;
        led-gpios = <&gc 0 0>, <&gc 1 0x6>, <&gc 4 0x2>;
        bad-gpios = <&gc 20 0>;
        short-gpios = <&gc 1>;
        later-gpios = <&rr1 1 0>;
    };
};
)";

struct GpioLookup : gpio_fixture {
    // The chips and dev hold pointers to nodes of this tree, so it stays loaded for the whole
    // test.
    std::unique_ptr<loaded_tree> tree;
    device dev;
    void SetUp() override
    {
        gpio_fixture::SetUp();
        tree = std::make_unique<loaded_tree>(dtb_from_text("gpio-lookup", tree_text));
        memset(static_cast<void *>(&dev), 0, sizeof(dev));
        // The board table for this device below is matched by this name.
        test_device_init(&dev, "consumer-dev");
    }
    void TearDown() override
    {
        // Managed lines are given back before the base fixture takes down its own state, while
        // their chips can still be there to receive them.
        devres_release_every(&dev);
        gpio_fixture::TearDown();
    }
    // Returns the chip unregistered, with its node attached, so that the caller can still change
    // callbacks before add() reads the node. The path also serves as the chip's label.
    test_gpio_chip *tree_chip(const char *path, unsigned int ngpio)
    {
        auto *t = chip(path, ngpio, -1, false);
        t->gc.of_node = of_find_node_by_path(path);
        return t;
    }
};

TEST_F(GpioLookup, tree_chip_names_lines_and_hogs_them)
{
    auto *t = tree_chip("/gpio-a", 9);
    seam_log_clear();
    ASSERT_EQ(t->add(), 0);
    EXPECT_TRUE(gpio_logged("gpio-line-names is length 10 but should be at most length 9"));
    EXPECT_STREQ(t->line(8)->name, "l8");
    // The hog drove line 6 high at registration; the stateless hog bailed out.
    EXPECT_TRUE(gpio_logged("gpio-509 (pwr-en): hogged as output/high"));
    EXPECT_TRUE(gpio_logged("GPIO line 510 (hog-none): no hogging state specified, bailing out"));
    EXPECT_TRUE(gpio_flag_test(t->line(6), DESC_HOGGED));
    // Both the level and the direction are checked: a high level on a line that is still an input
    // would not be a driven one.
    EXPECT_EQ((t->level >> 6) & 1, 1u);
    EXPECT_EQ((t->out >> 6) & 1, 1u);
    EXPECT_FALSE(gpio_flag_test(t->line(7), DESC_REQUESTED));
    // The hog's node is marked as populated, which records that it has been dealt with.
    EXPECT_TRUE(of_node_check_flag(of_find_node_by_path("/gpio-a/hog-high"), OF_NODE_POPULATED));
    EXPECT_EQ(gpio_to_desc(509)->label != nullptr, true);
    // Removal releases the hog without the still-requested complaint.
    seam_log_clear();
    t->remove();
    EXPECT_FALSE(gpio_logged("STILL REQUESTED"));
}

TEST_F(GpioLookup, reserved_ranges_mark_lines_unusable)
{
    struct {
        const char *path;
        u32 invalid;
    } cases[] = {
        {"/gpio-r1", 0},           // (30, 4) leaves the chip
        {"/gpio-r2", 0x30},        // (4, 2)
        {"/gpio-r3", 0x100},       // a count that would wrap is skipped, (8, 1) applies
        {"/gpio-r4", 0},           // an odd cell count is ignored
    };
    for (auto &c : cases) {
        auto *t = tree_chip(c.path, 32);
        t->gc.request = gpiochip_generic_request;
        ASSERT_EQ(t->add(), 0) << c.path;
        u32 invalid = 0;
        // Rebuilds the mask by asking about each line, so a line wrongly marked shows up as well
        // as one that was missed.
        for (unsigned int i = 0; i < 32; i++)
            if (!gpiochip_line_is_valid(&t->gc, i))
                invalid |= 1u << i;
        EXPECT_EQ(invalid, c.invalid) << c.path;
        if (c.invalid) {
            // Picks the lowest unusable line, for example 4 for 0x30. The check for a nonzero mask
            // is needed because __builtin_ctz(0) is undefined.
            gpio_desc *d = t->line((unsigned int)__builtin_ctz(c.invalid));
            EXPECT_EQ(gpiod_request(d, "x"), -EINVAL) << "no request of an unusable line";
            EXPECT_FALSE(gpio_flag_test(d, DESC_REQUESTED));
        }
        t->remove();
    }
}

TEST_F(GpioLookup, tree_specifiers_and_their_flags)
{
    auto *t = tree_chip("/gpio-a", 16);
    ASSERT_EQ(t->add(), 0);
    dev.of_node = of_find_node_by_path("/consumer");
    gpio_desc *reset = gpiod_get(&dev, "reset", GPIOD_IN);
    ASSERT_FALSE(IS_ERR_OR_NULL(reset));
    EXPECT_EQ(reset, t->line(3));
    // The consumer gave no label of its own, so the function name serves as one.
    EXPECT_STREQ(reset->label, "reset");
    // The pin is forced low so that the read below depends on the active-low flag from the
    // specifier's second cell alone.
    t->level = 0;
    EXPECT_EQ(gpiod_get_value(reset), 1) << "active low: a low pin reads 1";
    // The "-gpio" suffix is tried after "-gpios".
    gpio_desc *en = gpiod_get(&dev, "enable", GPIOD_OUT_HIGH);
    ASSERT_FALSE(IS_ERR_OR_NULL(en));
    EXPECT_EQ(en, t->line(2));
    EXPECT_EQ((t->level >> 2) & 1, 1u);
    // Single-ended with open drain, and without it (open source).
    EXPECT_EQ(gpiod_count(&dev, "led"), 3);
    // Index 1 picks the second specifier of the property and index 2 the third; the first is
    // counted above but not claimed.
    gpio_desc *od = gpiod_get_index(&dev, "led", 1, GPIOD_ASIS);
    gpio_desc *os = gpiod_get_index(&dev, "led", 2, GPIOD_ASIS);
    ASSERT_FALSE(IS_ERR_OR_NULL(od));
    ASSERT_FALSE(IS_ERR_OR_NULL(os));
    EXPECT_TRUE(gpio_flag_test(od, DESC_OPEN_DRAIN));
    EXPECT_TRUE(gpio_flag_test(os, DESC_OPEN_SOURCE));
    // The chip has 16 lines, so offset 20 matches none. The result is a deferral and not -EINVAL,
    // the same as for a chip that has yet to register.
    EXPECT_EQ(PTR_ERR(gpiod_get(&dev, "bad", GPIOD_ASIS)), -EPROBE_DEFER) << "no chip translates offset 20";
    EXPECT_EQ(PTR_ERR(gpiod_get(&dev, "short", GPIOD_ASIS)), -EINVAL) << "too few cells";
    EXPECT_EQ(PTR_ERR(gpiod_get(&dev, "later", GPIOD_ASIS)), -EPROBE_DEFER) << "chip not registered";
    // The optional form turns "no such property" into null, which the plain form reports as
    // -ENOENT.
    EXPECT_EQ(gpiod_get_optional(&dev, "absent", GPIOD_ASIS), nullptr);
    EXPECT_EQ(PTR_ERR(gpiod_get(&dev, "absent", GPIOD_ASIS)), -ENOENT);
    EXPECT_EQ(of_get_named_gpio_flags(dev.of_node, "reset-gpios", 0, nullptr), desc_to_gpio(t->line(3)));
    for (gpio_desc *d : {reset, en, od, os})
        gpiod_put(d);
}

TEST_F(GpioLookup, exclusive_and_shared_claims)
{
    auto *t = tree_chip("/gpio-a", 16);
    ASSERT_EQ(t->add(), 0);
    dev.of_node = of_find_node_by_path("/consumer");
    gpio_desc *a = gpiod_get(&dev, "reset", GPIOD_ASIS);
    ASSERT_FALSE(IS_ERR_OR_NULL(a));
    EXPECT_EQ(PTR_ERR(gpiod_get(&dev, "reset", GPIOD_ASIS)), -EBUSY);
    seam_log_clear();
    // The nonexclusive flag turns the -EBUSY of the line above into the same descriptor. It adds
    // no second claim: the single put below frees the line, and the managed request after it
    // succeeds without the flag.
    gpio_desc *b = gpiod_get(&dev, "reset", (gpiod_flags)(GPIOD_ASIS | GPIOD_FLAGS_BIT_NONEXCLUSIVE));
    EXPECT_EQ(a, b);
    EXPECT_TRUE(gpio_logged("nonexclusive access to GPIO for reset"));
    gpiod_put(a);
    // Managed lines go when the device lets go; a shared one is managed once.
    gpio_desc *m = devm_gpiod_get(&dev, "reset", GPIOD_ASIS);
    ASSERT_FALSE(IS_ERR_OR_NULL(m));
    gpio_desc *m2 = devm_gpiod_get(&dev, "reset", (gpiod_flags)GPIOD_FLAGS_BIT_NONEXCLUSIVE);
    EXPECT_EQ(m, m2);
    // Two managed requests returned one descriptor, but it must be put just once here, and the
    // line ends up free.
    devres_release_every(&dev);
    EXPECT_FALSE(gpio_flag_test(t->line(3), DESC_REQUESTED));
    EXPECT_EQ(devm_gpiod_get_optional(&dev, "absent", GPIOD_ASIS), nullptr);
}

TEST_F(GpioLookup, board_tables_match_by_function_and_defer_for_missing_chips)
{
    // The nameless row shares index 0 with several named rows, yet those functions still get their
    // own entries. Two rows use GPIO_LOOKUP_BY_NAME, where the first column is a line name and not
    // a chip label.
    static lookup_table_of table{"consumer-dev",
                                 {{"board-chip", 6, "irq", 1, 0},
                                  {"board-chip", 40, "far", 0, 0},
                                  {"missing-chip", 0, "wait", 0, 0},
                                  {"no-such-line", GPIO_LOOKUP_BY_NAME, "byname", 0, 0},
                                  {"pin-b", GPIO_LOOKUP_BY_NAME, "named", 0, 0},
                                  {"board-chip", 5, nullptr, 0, GPIO_ACTIVE_LOW},
                                  {nullptr, 0, nullptr, 0, 0}}};
    static const char *const names[] = {"pin-a", "pin-b", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    auto *t = chip("board-chip", 8, -1, false);
    t->gc.names = names;
    ASSERT_EQ(t->add(), 0);
    gpiod_add_lookup_table(table.get());
    // An entry without function name serves any request of its index.
    gpio_desc *any = gpiod_get(&dev, "whatever", GPIOD_IN);
    ASSERT_FALSE(IS_ERR_OR_NULL(any));
    EXPECT_EQ(any, t->line(5));
    EXPECT_TRUE(gpio_flag_test(any, DESC_ACTIVE_LOW));
    // The nameless entry has index 0, and the one entry with index 1 is for "irq", so nothing
    // matches.
    EXPECT_EQ(PTR_ERR(gpiod_get_index(&dev, "other", 1, GPIOD_ASIS)), -ENOENT);
    gpio_desc *irq = gpiod_get_index(&dev, "irq", 1, GPIOD_ASIS);
    EXPECT_EQ(irq, t->line(6));
    seam_log_clear();
    EXPECT_EQ(PTR_ERR(gpiod_get(&dev, "far", GPIOD_ASIS)), -EINVAL);
    EXPECT_TRUE(gpio_logged("requested GPIO 0 (40) is out of range [0..7] for chip board-chip"));
    EXPECT_EQ(PTR_ERR(gpiod_get(&dev, "wait", GPIOD_ASIS)), -EPROBE_DEFER);
    EXPECT_TRUE(gpio_logged("cannot find GPIO chip missing-chip, deferring"));
    EXPECT_EQ(PTR_ERR(gpiod_get(&dev, "byname", GPIOD_ASIS)), -EPROBE_DEFER);
    EXPECT_TRUE(gpio_logged("cannot find GPIO line no-such-line, deferring"));
    gpio_desc *named = gpiod_get(&dev, "named", GPIOD_ASIS);
    EXPECT_EQ(named, t->line(1));
    // Pull-up with pull-down is refused and the line released.
    static lookup_table_of both{"both-dev",
                                {{"board-chip", 2, nullptr, 0, GPIO_PULL_UP | GPIO_PULL_DOWN}, {nullptr, 0, nullptr, 0, 0}}};
    gpiod_add_lookup_table(both.get());
    device dev2;
    memset(static_cast<void *>(&dev2), 0, sizeof(dev2));
    test_device_init(&dev2, "both-dev");
    // A null function name matches the nameless entry. The contradictory flags come to light after
    // the line is claimed, so the failure path has to release it, as the next check confirms.
    EXPECT_EQ(PTR_ERR(gpiod_get(&dev2, nullptr, GPIOD_ASIS)), -EINVAL);
    EXPECT_FALSE(gpio_flag_test(t->line(2), DESC_REQUESTED));
    gpiod_remove_lookup_table(both.get());
    for (gpio_desc *d : {any, irq, named})
        gpiod_put(d);
    gpiod_remove_lookup_table(table.get());
}

TEST_F(GpioLookup, board_hogs_apply_to_present_and_later_chips)
{
    // The array is static because nothing in this test takes the hogs back, so the core may refer
    // to them after it ends. The entry with a null chip label ends it.
    static gpiod_hog hogs[] = {
        {{}, "hog-now", 1, "now-line", 0, GPIOD_OUT_HIGH},
        {{}, "hog-later", 2, "later-line", GPIO_ACTIVE_LOW, GPIOD_IN},
        {{}, nullptr, 0, nullptr, 0, 0},
    };
    auto *now = chip("hog-now", 4);
    seam_log_clear();
    gpiod_add_hogs(hogs);
    EXPECT_TRUE(gpio_flag_test(now->line(1), DESC_HOGGED));
    EXPECT_EQ((now->level >> 1) & 1, 1u);
    // No further call is needed for this chip: its hog was stored when the list was added and is
    // applied as the chip registers.
    auto *later = chip("hog-later", 4);
    EXPECT_TRUE(gpio_flag_test(later->line(2), DESC_HOGGED));
    EXPECT_TRUE(gpio_logged("(later-line): hogged as input\n"));
    EXPECT_STREQ(later->line(2)->label, "later-line");
    // A consumer sharing a hog does not release it with its put.
    static lookup_table_of share{"hog-user",
                                 {{"hog-now", 1, nullptr, 0, 0}, {nullptr, 0, nullptr, 0, 0}}};
    gpiod_add_lookup_table(share.get());
    device user;
    memset(static_cast<void *>(&user), 0, sizeof(user));
    test_device_init(&user, "hog-user");
    // A hog counts as a claim, so an exclusive request is refused; the line can only be shared
    // with the nonexclusive flag.
    EXPECT_EQ(PTR_ERR(gpiod_get(&user, nullptr, GPIOD_ASIS)), -EBUSY);
    gpio_desc *d = gpiod_get(&user, nullptr, (gpiod_flags)GPIOD_FLAGS_BIT_NONEXCLUSIVE);
    EXPECT_EQ(d, now->line(1));
    gpiod_put(d);
    EXPECT_TRUE(gpio_flag_test(now->line(1), DESC_HOGGED));
    EXPECT_STREQ(now->line(1)->label, "now-line");
    gpiod_remove_lookup_table(share.get());
}

} // namespace
