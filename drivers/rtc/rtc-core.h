// Shared between the class, the device node, /proc/driver/rtc and the
// attributes of the real-time clocks.
#pragma once
#include <morvu/rtc.h>

constexpr unsigned int RTC_DEV_MAX = 16;

void rtc_node_prepare(rtc_device *rtc);
void rtc_proc_add(rtc_device *rtc);
void rtc_proc_del(rtc_device *rtc);
extern const attribute_group *rtc_sysfs_groups[];
[[nodiscard]] int rtc_add_groups(rtc_device *rtc, const attribute_group **groups);
[[nodiscard]] int rtc_add_group(rtc_device *rtc, const attribute_group *group);

// Start-up: the class and the character-device region.
int rtc_class_init();
int cmos_start_up();
int generic_rtc_init();
