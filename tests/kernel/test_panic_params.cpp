// Panic parameters that leave nothing on the console: the kernel sees what
// the command line set.
#include <morvu/ktest.h>
#include <morvu/panic.h>

KTEST(panic, post_notifiers_parameter_follows_the_command_line)
{
    KT_EXPECT_EQ(crash_kexec_post_notifiers, ktest_boot_word("crash_kexec_post_notifiers"));
}
