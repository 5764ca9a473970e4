// Real-time clocks: the calendar record and its conversions, the "rtc"
// class with its devices, the interface that reads and sets time and
// alarms, and the expiry-ordered timer queue sharing one hardware alarm.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>
#include <morvu/device.h>
#include <morvu/cdev.h>
#include <morvu/mutex.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>
#include <morvu/hrtimer.h>
#include <morvu/timerqueue.h>

// Broken-down calendar time; a field of -1 in an alarm means "not given".
struct rtc_calendar_time {
    s32 second;
    s32 minute;
    s32 hour;
    s32 day;     // 1-31
    s32 month;   // 0-11
    s32 year;    // years since 1900
    s32 weekday; // 0 = Sunday
    s32 yearday;
    s32 is_dst;
};
static_assert(sizeof(rtc_calendar_time) == 36);

// The alarm record of the driver operations and of the device node.
struct rtc_alarm_record {
    u8 enabled;
    u8 pending;
    rtc_calendar_time time;
};
static_assert(sizeof(rtc_alarm_record) == 40);
static_assert(__builtin_offsetof(rtc_alarm_record, time) == 4);

// Calendar library: pure computations.
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
[[nodiscard]] int rtc_valid_tm(const rtc_calendar_time *tm);
s64 rtc_tm_to_time64(const rtc_calendar_time *tm);
void rtc_time64_to_tm(s64 time, rtc_calendar_time *tm);
ktime_t rtc_tm_to_ktime(rtc_calendar_time tm);
rtc_calendar_time rtc_ktime_to_tm(ktime_t kt);

struct rtc_device;
struct seq_file;

// A timer on a clock's queue; queued exactly while enabled is 1.
struct rtc_queue_timer {
    timerqueue_link node; // node.expires: nanoseconds since 1970
    ktime_t period;       // 0: one-shot
    void (*callback)(rtc_device *rtc);
    rtc_device *rtc;
    int enabled;
};

// Driver operations; every slot is optional and gets the hardware device.
struct rtc_class_ops {
    int (*ioctl)(device *dev, unsigned int cmd, unsigned long arg) = nullptr;
    int (*read_time)(device *dev, rtc_calendar_time *tm) = nullptr;
    int (*set_time)(device *dev, rtc_calendar_time *tm) = nullptr;
    int (*read_alarm)(device *dev, rtc_alarm_record *alarm) = nullptr;
    int (*set_alarm)(device *dev, rtc_alarm_record *alarm) = nullptr;
    int (*proc)(device *dev, seq_file *seq) = nullptr;
    int (*alarm_irq_enable)(device *dev, unsigned int enabled) = nullptr;
    int (*read_offset)(device *dev, long *offset) = nullptr;
    int (*set_offset)(device *dev, long offset) = nullptr;
};

struct fasync_struct;

struct rtc_device {
    device dev;
    module *owner;
    int id;
    const rtc_class_ops *ops; // null once unregistered
    sleep_mutex ops_lock;     // driver calls and the timer queue
    cdev chardev;
    unsigned long open_flags; // bit 0: the node is open
    u32 event_word;           // bits 8-31 count, low byte flags
    wait_queue irq_queue;
    fasync_struct *notify_list;
    int periodic_freq;
    int max_user_freq;
    timerqueue timer_queue;
    rtc_queue_timer user_alarm;
    rtc_queue_timer update_timer;
    hr_timer periodic_timer;
    int periodic_enabled;
    work_item timer_work;
    int no_update_events;
    s32 set_time_lead_ns;
    bool is_registered;
    s64 range_first;
    u64 range_last;
    s64 start_year_secs;
    s64 wrap_offset;
    bool has_start_year;
};

inline rtc_device *to_rtc_device(device *d) { return container_of(d, rtc_device, dev); }

// Event flags of event_word.
constexpr u32 RTC_EV_ANY = 0x80;
constexpr u32 RTC_EV_PERIODIC = 0x40;
constexpr u32 RTC_EV_ALARM = 0x20;
constexpr u32 RTC_EV_UPDATE = 0x10;

constexpr int RTC_MAX_FREQ = 8192;

// Class.
extern device_class rtc_class;
extern dev_t rtc_chrdev_base;
extern int rtc_hctosys_result;
rtc_device *devm_rtc_allocate_device(device *parent);
[[nodiscard]] int __rtc_register_device(module *owner, rtc_device *rtc);
rtc_device *devm_rtc_device_register(device *parent, const char *name, const rtc_class_ops *ops,
                                     module *owner);
rtc_device *rtc_class_open(const char *name);
void rtc_class_close(rtc_device *rtc);
// Writes the system time into rtc0 on behalf of clock synchronisation;
// *target_ns is the sub-second position at which the caller should call.
[[nodiscard]] int rtc_sync_from_system(timespec64 now, unsigned long *target_ns);

// Interface.
[[nodiscard]] int rtc_read_time(rtc_device *rtc, rtc_calendar_time *tm);
[[nodiscard]] int rtc_read_time_locked(rtc_device *rtc, rtc_calendar_time *tm);
[[nodiscard]] int rtc_set_time(rtc_device *rtc, rtc_calendar_time *tm);
[[nodiscard]] int rtc_read_alarm(rtc_device *rtc, rtc_alarm_record *alarm);
[[nodiscard]] int rtc_set_alarm(rtc_device *rtc, rtc_alarm_record *alarm);
[[nodiscard]] int rtc_initialize_alarm(rtc_device *rtc, rtc_alarm_record *alarm);
[[nodiscard]] int rtc_read_alarm_hw(rtc_device *rtc, rtc_alarm_record *alarm);
[[nodiscard]] int rtc_alarm_irq_enable(rtc_device *rtc, unsigned int enabled);
[[nodiscard]] int rtc_update_irq_enable(rtc_device *rtc, unsigned int enabled);
void rtc_update_irq(rtc_device *rtc, unsigned long count, unsigned long events);
int rtc_periodic_enable(rtc_device *rtc, int enabled);
[[nodiscard]] int rtc_periodic_set_freq(rtc_device *rtc, int freq);
void rtc_timer_setup(rtc_queue_timer *timer, void (*callback)(rtc_device *rtc), rtc_device *rtc);
[[nodiscard]] int rtc_timer_arm(rtc_device *rtc, rtc_queue_timer *timer, ktime_t expires, ktime_t period);
void rtc_timer_stop(rtc_device *rtc, rtc_queue_timer *timer);
[[nodiscard]] int rtc_offset_get(rtc_device *rtc, long *offset);
[[nodiscard]] int rtc_offset_set(rtc_device *rtc, long offset);
void rtc_timer_work(work_item *work);
void rtc_alarm_event(rtc_device *rtc);
void rtc_update_event(rtc_device *rtc);
hrtimer_restart rtc_periodic_event(hr_timer *timer);
void rtc_post_event(rtc_device *rtc, unsigned long count, u32 flags);
