// /dev/rtcN: one open file at a time reads the event word, polls for it,
// subscribes to SIGIO, and reads or sets time and alarm through ioctls in
// the processor's command encoding.
#include "rtc-core.h"
#include <morvu/fs.h>
#include <morvu/file_rw.h>
#include <morvu/fcntl.h>
#include <morvu/poll.h>
#include <morvu/uaccess.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/wait.h>
#include <morvu/bitops.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

constexpr unsigned int RTC_AIE_ON = 0x20007001;
constexpr unsigned int RTC_AIE_OFF = 0x20007002;
constexpr unsigned int RTC_UIE_ON = 0x20007003;
constexpr unsigned int RTC_UIE_OFF = 0x20007004;
constexpr unsigned int RTC_PIE_ON = 0x20007005;
constexpr unsigned int RTC_PIE_OFF = 0x20007006;
constexpr unsigned int RTC_ALM_SET = 0x80247007;
constexpr unsigned int RTC_ALM_READ = 0x40247008;
constexpr unsigned int RTC_RD_TIME = 0x40247009;
constexpr unsigned int RTC_SET_TIME = 0x8024700a;
constexpr unsigned int RTC_IRQP_READ = 0x4004700b;
constexpr unsigned int RTC_IRQP_SET = 0x8004700c;
constexpr unsigned int RTC_EPOCH_SET = 0x8004700e;
constexpr unsigned int RTC_WKALM_SET = 0x8028700f;
constexpr unsigned int RTC_WKALM_RD = 0x40287010;

constexpr unsigned int O_NONBLOCK_FLAG = 0x800;

u32 take_event_word(rtc_device *rtc)
{
    irq_save_guard irq;
    u32 v = rtc->event_word;
    rtc->event_word = 0;
    return v;
}

int rtc_node_open(inode *in, file *f)
{
    rtc_device *rtc = container_of(in->i_cdev, rtc_device, chardev);
    if (test_and_set_bit(0, &rtc->open_flags))
        return -EBUSY;
    f->private_data = rtc;
    (void)take_event_word(rtc);
    return 0;
}

int rtc_node_release(inode *, file *f)
{
    auto *rtc = static_cast<rtc_device *>(f->private_data);
    (void)rtc_update_irq_enable(rtc, 0);
    (void)rtc_periodic_enable(rtc, 0);
    __atomic_fetch_and(&rtc->open_flags, ~1ul, __ATOMIC_RELEASE);
    return 0;
}

ssize_t rtc_node_read(file *f, char *ubuf, size_t count, loff_t *)
{
    auto *rtc = static_cast<rtc_device *>(f->private_data);
    if (count < sizeof(u32))
        return -EINVAL;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    u32 data;
    ssize_t ret = 0;
    for (;;) {
        prepare_to_wait(&rtc->irq_queue, &wait, TASK_INTERRUPTIBLE);
        data = take_event_word(rtc);
        if (data)
            break;
        if (f->f_oflags & O_NONBLOCK_FLAG) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(get_current())) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    finish_wait(&rtc->irq_queue, &wait);
    if (ret)
        return ret;
    if (_copy_to_user(ubuf, &data, sizeof(data)))
        return -EFAULT;
    return sizeof(data);
}

unsigned int rtc_node_poll(file *f, poll_request *req)
{
    auto *rtc = static_cast<rtc_device *>(f->private_data);
    poll_wait(f, &rtc->irq_queue, req);
    return __atomic_load_n(&rtc->event_word, __ATOMIC_RELAXED) ? POLLIN | POLLRDNORM : 0;
}

int rtc_node_fasync(int fd, file *f, int on)
{
    auto *rtc = static_cast<rtc_device *>(f->private_data);
    return fasync_helper(fd, f, on, &rtc->notify_list);
}

// An alarm at a time of day within the next 24 hours; stored, left off.
long rtc_alarm_at_time_of_day(rtc_device *rtc, void __user *uarg)
{
    rtc_alarm_record alarm = {};
    if (_copy_from_user(&alarm.time, uarg, sizeof(alarm.time)))
        return -EFAULT;
    alarm.time.weekday = -1;
    alarm.time.yearday = -1;
    alarm.time.is_dst = -1;
    rtc_calendar_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err)
        return err;
    s64 now = rtc_tm_to_time64(&tm);
    alarm.time.day = tm.day;
    alarm.time.month = tm.month;
    alarm.time.year = tm.year;
    err = rtc_valid_tm(&alarm.time);
    if (err)
        return err;
    if (rtc_tm_to_time64(&alarm.time) < now) {
        rtc_time64_to_tm(now + 86400, &tm);
        alarm.time.day = tm.day;
        alarm.time.month = tm.month;
        alarm.time.year = tm.year;
    }
    return rtc_set_alarm(rtc, &alarm);
}

long rtc_driver_ioctl(rtc_device *rtc, unsigned int cmd, unsigned long arg)
{
    int err = -ENOTTY;
    if (rtc->ops && rtc->ops->ioctl) {
        err = rtc->ops->ioctl(rtc->dev.parent, cmd, arg);
        if (err == -ENOIOCTLCMD)
            err = -ENOTTY;
    }
    return err;
}

long rtc_node_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    auto *rtc = static_cast<rtc_device *>(f->private_data);
    void __user *uarg = reinterpret_cast<void __user *>(arg);
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;

    // The checks run under the lock.
    bool refused = false;
    switch (cmd) {
    case RTC_EPOCH_SET:
    case RTC_SET_TIME:
        refused = !capable(CAP_SYS_TIME);
        break;
    case RTC_IRQP_SET:
        refused = arg > (unsigned long)rtc->max_user_freq && !capable(CAP_SYS_RESOURCE);
        break;
    case RTC_PIE_ON:
        refused = rtc->periodic_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE);
        break;
    default:
        break;
    }
    if (refused) {
        mutex_unlock(&rtc->ops_lock);
        return -EACCES;
    }

    // Commands served under the lock.
    switch (cmd) {
    case RTC_PIE_ON:
        err = rtc_periodic_enable(rtc, 1);
        mutex_unlock(&rtc->ops_lock);
        return err;
    case RTC_PIE_OFF:
        err = rtc_periodic_enable(rtc, 0);
        mutex_unlock(&rtc->ops_lock);
        return err;
    case RTC_IRQP_SET:
        err = rtc_periodic_set_freq(rtc, (int)arg);
        mutex_unlock(&rtc->ops_lock);
        return err;
    case RTC_IRQP_READ: {
        u32 freq = (u32)rtc->periodic_freq;
        mutex_unlock(&rtc->ops_lock);
        return _copy_to_user(uarg, &freq, sizeof(freq)) ? -EFAULT : 0;
    }
    default:
        break;
    }
    mutex_unlock(&rtc->ops_lock);

    switch (cmd) {
    case RTC_AIE_ON:
        return rtc_alarm_irq_enable(rtc, 1);
    case RTC_AIE_OFF:
        return rtc_alarm_irq_enable(rtc, 0);
    case RTC_UIE_ON:
        return rtc_update_irq_enable(rtc, 1);
    case RTC_UIE_OFF:
        return rtc_update_irq_enable(rtc, 0);
    case RTC_ALM_SET:
        return rtc_alarm_at_time_of_day(rtc, uarg);
    case RTC_ALM_READ: {
        rtc_alarm_record alarm;
        err = rtc_read_alarm(rtc, &alarm);
        if (err)
            return err;
        return _copy_to_user(uarg, &alarm.time, sizeof(alarm.time)) ? -EFAULT : 0;
    }
    case RTC_RD_TIME: {
        rtc_calendar_time tm;
        err = rtc_read_time(rtc, &tm);
        if (err)
            return err;
        return _copy_to_user(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;
    }
    case RTC_SET_TIME: {
        rtc_calendar_time tm;
        if (_copy_from_user(&tm, uarg, sizeof(tm)))
            return -EFAULT;
        return rtc_set_time(rtc, &tm);
    }
    case RTC_WKALM_SET: {
        rtc_alarm_record alarm;
        if (_copy_from_user(&alarm, uarg, sizeof(alarm)))
            return -EFAULT;
        return rtc_set_alarm(rtc, &alarm);
    }
    case RTC_WKALM_RD: {
        rtc_alarm_record alarm;
        err = rtc_read_alarm(rtc, &alarm);
        if (err)
            return err;
        return _copy_to_user(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;
    }
    default:
        return rtc_driver_ioctl(rtc, cmd, arg);
    }
}

constexpr file_operations rtc_node_fops = {
    .llseek = no_llseek,
    .read = rtc_node_read,
    .poll = rtc_node_poll,
    .ioctl_op = rtc_node_ioctl,
    .open = rtc_node_open,
    .release = rtc_node_release,
    .fasync = rtc_node_fasync,
};

} // namespace

void rtc_node_prepare(rtc_device *rtc)
{
    if (!rtc_chrdev_base || (unsigned int)rtc->id >= RTC_DEV_MAX)
        return;
    rtc->dev.devt = MKDEV(MAJOR(rtc_chrdev_base), (unsigned int)rtc->id);
    cdev_init(&rtc->chardev, &rtc_node_fops);
    rtc->chardev.owner = rtc->owner;
}
