// Multicolor LEDs: the component scaling, the intensity file's exact count
// of values, the colour limit and the index listing.
#include "base/device_fixture_bus.h"
#include "seam/seam_workqueue.h"
#include "leds/leds_test_util.h"
#include <morvu/led-class-multicolor.h>

namespace {

// The last brightness passed to rgb_set, which shows whether the class called the driver again.
unsigned int applied;
void rgb_set(led_classdev *led, unsigned int v)
{
    applied = v;
    (void)led_mc_calc_color_components(lcdev_to_mccdev(led), v);
}

struct Multicolor : dm_fixture {
    // The fields are colour, brightness, intensity and channel. Colours 1, 2 and 3 list as red,
    // green and blue. The array lives beside mc because mc keeps a pointer to it.
    led_subled_rec sub[3] = {{1, 0, 255, 0}, {2, 0, 128, 1}, {3, 0, 0, 2}};
    led_multicolor_dev mc = {};

    void SetUp() override
    {
        dm_fixture::SetUp();
        ASSERT_EQ(leds_class_ready(), 0);
        mc.led_cdev.name = "rgb-status";
        mc.led_cdev.brightness_set = rgb_set;
        mc.num_colors = 3;
        mc.subled_info = sub;
    }
    void TearDown() override
    {
        led_classdev_multicolor_unregister(&mc);
        (void)seam_workqueue_run();
    }
};

TEST_F(Multicolor, components_scale_by_brightness_and_the_file_takes_one_value_per_colour)
{
    ASSERT_EQ(led_classdev_multicolor_register_ext(nullptr, &mc, nullptr), 0);
    (void)led_mc_calc_color_components(&mc, 100);
    // Each component is brightness * intensity / 255, rounded down: 100 * 255 / 255 = 100, 100 *
    // 128 / 255 = 50, and 0 for blue.
    EXPECT_EQ(sub[0].brightness, 100u);
    EXPECT_EQ(sub[1].brightness, 50u);
    EXPECT_EQ(sub[2].brightness, 0u);

    const char *dir = "devices/virtual/leds/rgb-status/";
    EXPECT_EQ(sysfs_read((std::string(dir) + "multi_index").c_str()), "red green blue\n");
    EXPECT_EQ(sysfs_read((std::string(dir) + "multi_intensity").c_str()), "255 128 0\n");
    EXPECT_EQ(sysfs_write((std::string(dir) + "multi_intensity").c_str(), "1 2\n"), -EINVAL);
    EXPECT_EQ(sysfs_write((std::string(dir) + "multi_intensity").c_str(), "1 2 3 4\n"), -EINVAL);
    // Two values and four values were both refused before anything was stored.
    EXPECT_EQ(sub[0].intensity, 255u);
    // Sets a level first, so the intensity write below has a brightness to apply again.
    led_set_brightness(&mc.led_cdev, 200);
    // Values are read in C notation: 0x10 is 16, 010 is octal 8 and -0 is 0. The 12 counts all
    // characters with the newline.
    EXPECT_EQ(sysfs_write((std::string(dir) + "multi_intensity").c_str(), "0x10 010 -0\n"), 12);
    EXPECT_EQ(sub[0].intensity, 16u);
    EXPECT_EQ(sub[1].intensity, 8u);
    EXPECT_EQ(applied, 200u); // the brightness was applied again
    // 200 * 16 / 255 rounds down to 12.
    EXPECT_EQ(sub[0].brightness, 200u * 16 / 255);
}

TEST_F(Multicolor, colour_count_is_limited)
{
    led_multicolor_dev many = {};
    many.led_cdev.name = "many";
    // Too many colours, none at all and a null device are refused up front, so many needs no
    // unregistering.
    many.num_colors = 11;
    EXPECT_EQ(led_classdev_multicolor_register_ext(nullptr, &many, nullptr), -EINVAL);
    many.num_colors = 0;
    EXPECT_EQ(led_classdev_multicolor_register_ext(nullptr, &many, nullptr), -EINVAL);
    EXPECT_EQ(led_classdev_multicolor_register_ext(nullptr, nullptr, nullptr), -EINVAL);
}

} // namespace
