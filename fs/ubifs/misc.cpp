// Messages carry the UBI device and volume of the file system; errors and
// warnings also the pid and the reporting function. A failed assertion
// reports, turns the volume read-only or stops, as "assert=" chose.
#include "ubifs.h"
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/sched.h>
#include <morvu/bug.h>

namespace {

int msg_pid() { return task_pid_nr(get_current()); }

} // namespace

void ubifs_msg_notice(const ubifs_fs_info *c, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_NOTICE "UBIFS (ubi%d:%d): %pV\n", c->volume_info.ubi_num, c->volume_info.vol_id, &vaf);
    va_end(args);
}

void ubifs_msg_error(const ubifs_fs_info *c, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_ERR "UBIFS error (ubi%d:%d pid %d): %ps: %pV\n", c->volume_info.ubi_num, c->volume_info.vol_id,
           msg_pid(), __builtin_return_address(0), &vaf);
    va_end(args);
}

void ubifs_msg_warning(const ubifs_fs_info *c, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_WARNING "UBIFS warning (ubi%d:%d pid %d): %ps: %pV\n", c->volume_info.ubi_num,
           c->volume_info.vol_id, msg_pid(), __builtin_return_address(0), &vaf);
    va_end(args);
}

const char *ubifs_assert_mode_name(const ubifs_fs_info *c)
{
    static constexpr const char *names[] = {"report", "read-only", "panic"};
    return c->assert_mode < 3 ? names[c->assert_mode] : "report";
}

void ubifs_assertion_failed(ubifs_fs_info *c, const char *expr, const char *file, int line)
{
    ubifs_err(c, "UBIFS assert failed: %s, in %s:%u", expr, file, line);
    switch (c->assert_mode) {
    case 1:
        ubifs_enter_ro_mode(c, -EINVAL);
        break;
    case 2:
        BUG();
        break;
    default:
        dump_stack();
        break;
    }
}
