// /proc/driver/rtc: the state of rtc0 as text.
#include "rtc-core.h"
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>

namespace {

const char *yes_no(bool v) { return v ? "yes" : "no"; }

bool is_rtc0(const rtc_device *rtc)
{
    char name[10];
    int n = snprintf(name, sizeof(name), "rtc%d", rtc->id);
    return n < (int)sizeof(name) && !__builtin_strcmp(name, "rtc0");
}

int rtc_proc_text_show(seq_file *seq, void *)
{
    auto *rtc = static_cast<rtc_device *>(pde_data_of(seq));
    rtc_calendar_time tm;
    if (!rtc_read_time(rtc, &tm))
        seq_printf(seq, "rtc_time\t: %ptRt\nrtc_date\t: %ptRd\n", &tm, &tm);
    rtc_alarm_record alarm;
    if (!rtc_read_alarm(rtc, &alarm)) {
        seq_printf(seq, "alrm_time\t: %ptRt\n", &alarm.time);
        seq_printf(seq, "alrm_date\t: %ptRd\n", &alarm.time);
        seq_printf(seq, "alarm_IRQ\t: %s\n", yes_no(alarm.enabled));
        seq_printf(seq, "alrm_pending\t: %s\n", yes_no(alarm.pending));
        seq_printf(seq, "update IRQ enabled\t: %s\n", yes_no(rtc->update_timer.enabled));
        seq_printf(seq, "periodic IRQ enabled\t: %s\n", yes_no(rtc->periodic_enabled));
        seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->periodic_freq);
        seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
    }
    seq_printf(seq, "24hr\t\t: yes\n");
    if (rtc->ops && rtc->ops->proc)
        (void)rtc->ops->proc(rtc->dev.parent, seq);
    return 0;
}

} // namespace

void rtc_proc_add(rtc_device *rtc)
{
    if (is_rtc0(rtc))
        (void)proc_create_single_data("driver/rtc", 0, nullptr, rtc_proc_text_show, rtc);
}

void rtc_proc_del(rtc_device *rtc)
{
    if (is_rtc0(rtc))
        remove_proc_entry("driver/rtc", nullptr);
}
