// The LED class over a test light: names from the tree's label, colour and
// function with collision renaming, brightness clamping through sysfs, and
// blinking with its defaults and the refusal of a synchronous set.
#include "of/of_test_util.h"
#include "base/device_fixture_bus.h"
#include "seam/seam_workqueue.h"
#include "leds/leds_test_util.h"
#include <morvu/leds.h>
#include "seam/seam.h"

using namespace oftest;

namespace {

// Embeds the class device so that a callback, which is handed just the led_classdev, can get back
// to the record. The hw field holds the last value that test_set received.
struct test_led {
    led_classdev led = {};
    unsigned int hw = 0;
    int sets = 0;
};

// Valid only for an LED embedded in a test_led, since container_of computes the outer address
// without a check.
void test_set(led_classdev *l, unsigned int v)
{
    test_led *t = container_of(l, test_led, led);
    t->hw = v;
    t->sets++;
}

// Reports success and records nothing, so hw shows just what went through test_set. A synchronous
// set must be checked through led.brightness instead.
int test_set_blocking(led_classdev *, unsigned int) { return 0; }

// The nodes differ in where a name can come from: a label, a colour with a function, the same with
// an enumerator, and a colour out of range with neither label nor function. Colour 2 comes out as
// green and 1 as red.
const char tree_text[] = R"(
/dts-v1/;
/ {
    wan: led-wan { label = "wan"; };
    lan: led-lan { color = <2>; function = "lan"; };
    num: led-num { color = <1>; function = "lan"; function-enumerator = <3>; };
    bad: led-bad { color = <12>; };
};
)";

// Owns the LEDs in the vector. A test that allocates one itself must push it there after
// registering it, or it is neither unregistered nor freed.
struct Leds : dm_fixture {
    std::unique_ptr<loaded_tree> tree;
    std::vector<test_led *> leds;

    void SetUp() override
    {
        dm_fixture::SetUp();
        tree = std::make_unique<loaded_tree>(dtb_from_text("leds", tree_text));
        ASSERT_EQ(leds_class_ready(), 0);
    }
    void TearDown() override
    {
        for (test_led *t : leds) {
            // Unregistering comes before the delete because the class works on the led_classdev
            // inside the record.
            led_classdev_unregister(&t->led);
            delete t;
        }
        (void)seam_workqueue_run();
    }
    // Registers an LED whose maximum brightness and default trigger are left unset. The name
    // pointer is stored as it is, so the string must outlive the LED; the callers pass literals.
    // It uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    test_led *add(const char *name, led_register_params *params = nullptr)
    {
        auto *t = new test_led;
        t->led.name = name;
        t->led.brightness_set = test_set;
        t->led.brightness_set_blocking = test_set_blocking;
        EXPECT_EQ(led_classdev_register_ext(nullptr, &t->led, params), 0);
        leds.push_back(t);
        return t;
    }
    // The path is looked up in the tree that SetUp loaded, so this works only inside a running
    // test.
    static led_register_params node_params(const char *path, const char *devicename = nullptr)
    {
        led_register_params p = {};
        p.fwnode = of_fwnode_handle(of_find_node_by_path(path));
        p.devicename = devicename;
        return p;
    }
};

TEST_F(Leds, colliding_names_get_a_number)
{
    test_led *a = add("status");
    test_led *b = add("status");
    EXPECT_STREQ(dev_name(a->led.dev), "status");
    EXPECT_STREQ(dev_name(b->led.dev), "status_1");
    EXPECT_TRUE(log_has("Led status renamed to status_1 due to name collision"));
    // add() left max_brightness at 0, and registration turned that into the full 255.
    EXPECT_EQ(a->led.max_brightness, LED_FULL);
}

TEST_F(Leds, names_come_from_label_or_colour_and_function)
{
    // A label wins and takes the device name as prefix if there is one: sw and wan give sw:wan.
    // Otherwise colour and function are joined, with the enumerator after a dash: red, lan and 3
    // give red:lan-3. With neither label nor function, the node's own name is used.
    struct {
        const char *node, *devicename, *want;
    } cases[] = {
        {"/led-wan", "sw", "sw:wan"},
        {"/led-wan", nullptr, "wan"},
        {"/led-lan", nullptr, "green:lan"},
        {"/led-num", nullptr, "red:lan-3"},
        {"/led-bad", nullptr, "led-bad"},
    };
    for (auto &c : cases) {
        led_register_params p = node_params(c.node, c.devicename);
        // led_compose_name is not told the buffer size, so the caller has to provide
        // LED_MAX_NAME_SIZE bytes.
        char name[LED_MAX_NAME_SIZE];
        ASSERT_EQ(led_compose_name(nullptr, &p, name), 0) << c.node;
        EXPECT_STREQ(name, c.want);
    }
    // Comes from led-bad with colour 12. It is logged, yet composing the name still succeeded
    // above.
    EXPECT_TRUE(log_has("LED color identifier out of range"));
    led_register_params legacy = {};
    legacy.default_label = "x";
    char name[LED_MAX_NAME_SIZE];
    // Drops the colour message logged above, so the level and text checked next belong to this
    // refusal.
    seam_log_clear();
    EXPECT_EQ(led_compose_name(nullptr, &legacy, name), -EINVAL);
    // The refusal's error is a whole line, readable at once: nothing of it
    // is left open to join the next message.
    EXPECT_EQ(seam_log_last_level(), 3);
    EXPECT_TRUE(log_has("Legacy LED naming requires devicename segment"));
    legacy.devicename = "sw";
    EXPECT_EQ(led_compose_name(nullptr, &legacy, name), 0);
    EXPECT_STREQ(name, "sw:x");
    // With no node and no label there is nothing to build a name from.
    led_register_params none = {};
    EXPECT_EQ(led_compose_name(nullptr, &none, name), -EINVAL);
}

TEST_F(Leds, brightness_through_sysfs_clamps_to_the_maximum)
{
    test_led *t = add("power");
    // The result is the number of bytes taken, 3 for "300", not the brightness. The value itself
    // is cut to 255.
    EXPECT_EQ(sysfs_write("devices/virtual/leds/power/brightness", "300"), 3);
    EXPECT_EQ(t->hw, 255u);
    EXPECT_EQ(sysfs_read("devices/virtual/leds/power/brightness"), "255\n");
    EXPECT_EQ(sysfs_read("devices/virtual/leds/power/max_brightness"), "255\n");
    EXPECT_EQ(sysfs_write("devices/virtual/leds/power/brightness", "abc"), -EINVAL);
    // While sysfs access is disabled a write gets -EBUSY. It must be enabled again before the last
    // write, which expects to succeed.
    led_sysfs_disable(&t->led);
    EXPECT_EQ(sysfs_write("devices/virtual/leds/power/brightness", "1"), -EBUSY);
    led_sysfs_enable(&t->led);
    EXPECT_EQ(sysfs_write("devices/virtual/leds/power/brightness", "0"), 1);
    EXPECT_EQ(t->hw, 0u);
}

TEST_F(Leds, blinking_defaults_to_half_a_second_and_refuses_a_sync_set)
{
    test_led *t = add("act");
    unsigned long on = 0, off = 0;
    // With both delays at 0 the defaults are chosen and written back through the pointers.
    led_blink_set(&t->led, &on, &off);
    EXPECT_EQ(on, 500ul);
    EXPECT_EQ(off, 500ul);
    // The LED was off, so there was no level to blink at and the maximum is taken.
    EXPECT_EQ(t->led.blink_brightness, 255u);
    // LED_BLINK_SW is a bit number, hence the shift.
    EXPECT_TRUE(t->led.work_flags & (1ul << LED_BLINK_SW));
    EXPECT_EQ(led_set_brightness_sync(&t->led, 10), -EBUSY);
    // Zero while blinking stops through the work.
    led_set_brightness(&t->led, 0);
    (void)seam_workqueue_run();
    // Stopping clears the flag and the on delay, and after that the synchronous set is accepted.
    EXPECT_FALSE(t->led.work_flags & (1ul << LED_BLINK_SW));
    EXPECT_EQ(t->led.blink_delay_on, 0ul);
    EXPECT_EQ(led_set_brightness_sync(&t->led, 10), 0);
    EXPECT_EQ(t->led.brightness, 10u);
    // An off time of 0 is steady on at the blink level.
    on = 100, off = 0;
    led_blink_set(&t->led, &on, &off);
    // The level 10 comes from the synchronous set above. That went through test_set_blocking,
    // which leaves hw alone, so 10 here shows that the blink call itself drove the light.
    EXPECT_EQ(t->hw, 10u);
    EXPECT_FALSE(t->led.work_flags & (1ul << LED_BLINK_SW));
    led_stop_software_blink(&t->led);
}

} // namespace

namespace {

int activations;
// What the next activation returns. It is a global, so a test that sets an error must put 0 back
// before it expects a trigger to attach.
int activate_result;
int test_activate(led_classdev *)
{
    activations++;
    return activate_result;
}

TEST_F(Leds, triggers_attach_by_file_and_by_default_name)
{
    static led_trigger blinker = {.name = "blinker", .activate = test_activate};
    test_led *t = add("sys");
    t->led.default_trigger = nullptr;
    EXPECT_EQ(led_trigger_register(&blinker), 0);
    // A different object under the same name: the refusal goes by name, not by address.
    static led_trigger again = {.name = "blinker"};
    EXPECT_EQ(led_trigger_register(&again), -EEXIST);

    // rfind with position 0 tests for a prefix. The brackets mark the current choice, here none.
    EXPECT_EQ(sysfs_read("devices/virtual/leds/sys/trigger").rfind("[none] ", 0), 0u);
    // The newline is ignored for the match but counted in the result: 7 letters and 1 newline make
    // 8.
    EXPECT_EQ(sysfs_write("devices/virtual/leds/sys/trigger", "blinker\n"), 8);
    EXPECT_EQ(t->led.trigger, &blinker);
    std::string listing = sysfs_read("devices/virtual/leds/sys/trigger");
    EXPECT_EQ(listing.rfind("none ", 0), 0u);
    EXPECT_NE(listing.find(" [blinker]"), std::string::npos);
    EXPECT_EQ(listing.back(), '\n');
    // Attaching also sends a change event that carries the trigger's name.
    auto ev = last_event_for("change");
    bool has_key = false;
    for (const std::string &kv : ev)
        has_key |= kv == "TRIGGER=blinker";
    EXPECT_TRUE(has_key);
    EXPECT_EQ(sysfs_write("devices/virtual/leds/sys/trigger", "nothing"), -EINVAL);
    EXPECT_EQ(sysfs_write("devices/virtual/leds/sys/trigger", "none\n"), 5);
    EXPECT_EQ(t->led.trigger, nullptr);

    // A failed activation is reported and leaves no trigger.
    activate_result = -EIO;
    EXPECT_EQ(sysfs_write("devices/virtual/leds/sys/trigger", "blinker"), -EIO);
    EXPECT_EQ(t->led.trigger, nullptr);
    activate_result = 0;

    // Brightness 0 through the file detaches.
    EXPECT_EQ(sysfs_write("devices/virtual/leds/sys/trigger", "blinker"), 7);
    EXPECT_EQ(sysfs_write("devices/virtual/leds/sys/brightness", "0"), 1);
    EXPECT_EQ(t->led.trigger, nullptr);
    // Has to go before late is registered, so that its default name finds no trigger yet.
    led_trigger_unregister(&blinker);

    // An LED naming a trigger that registers later gets it then.
    test_led *late = new test_led;
    late->led.name = "late";
    late->led.brightness_set = test_set;
    late->led.default_trigger = "blinker";
    ASSERT_EQ(led_classdev_register(nullptr, &late->led), 0);
    leds.push_back(late);
    EXPECT_EQ(late->led.trigger, nullptr);
    EXPECT_EQ(led_trigger_register(&blinker), 0);
    // Registration looks through the existing LEDs and attaches to one whose default_trigger
    // matches the name.
    EXPECT_EQ(late->led.trigger, &blinker);
    EXPECT_TRUE(late->led.flags & LED_INIT_DEFAULT_TRIGGER);
    // An event hands its brightness to the attached LEDs, so 77 arrives in test_set.
    led_trigger_event(&blinker, 77);
    EXPECT_EQ(late->hw, 77u);
    led_trigger_unregister(&blinker);
    EXPECT_EQ(late->led.trigger, nullptr);
}

} // namespace
