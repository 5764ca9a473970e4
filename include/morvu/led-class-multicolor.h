// Multicolor LEDs: one class device over several single-colour sub-LEDs,
// each with an intensity that the driver scales by the overall brightness.
#pragma once
#include <morvu/leds.h>

constexpr u32 LED_COLOR_ID_MAX = 10;

struct led_subled_rec {
    u32 color_index;
    u32 brightness;
    u32 intensity;
    u32 channel;
};

struct led_multicolor_dev {
    led_classdev led_cdev;
    u32 num_colors;
    led_subled_rec *subled_info;
};

inline led_multicolor_dev *lcdev_to_mccdev(led_classdev *led) { return container_of(led, led_multicolor_dev, led_cdev); }

[[nodiscard]] int led_classdev_multicolor_register_ext(device *parent, led_multicolor_dev *mcled,
                                                       led_register_params *params);
void led_classdev_multicolor_unregister(led_multicolor_dev *mcled);
int led_mc_calc_color_components(led_multicolor_dev *mcled, unsigned int brightness);
ssize_t led_mc_multi_intensity_store(led_multicolor_dev *mcled, const char *buf, size_t size);
