// Stand-in for the mount-context log and reconfiguration until mount
// contexts are built: messages go to the kernel log with the context's
// prefix; reconfiguring an existing super block changes nothing.
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>

static void fc_log(fs_context *fc, const char *level, const char *fmt, va_list args)
{
    char text[128];
    vsnprintf(text, sizeof(text), fmt, args);
    printk("%s%s: %s\n", level, fc->log_prefix ? fc->log_prefix : "", text);
}

void fc_log_error(fs_context *fc, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    fc_log(fc, KERN_ERR, fmt, args);
    va_end(args);
}

void fc_log_warn(fs_context *fc, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    fc_log(fc, KERN_WARNING, fmt, args);
    va_end(args);
}

int super_reconfigure_from(fs_context *, super_block *) { return 0; }
int super_reconfigure_legacy(super_block *, u32, void *) { return 0; }
