// Boot options as the command line leaves them: each case reads the saved
// command line for the option it checks, so the same image shows the
// default and, booted with the option, its effect.
#include <morvu/ktest.h>
#include "ktest_wq.h"
#include <morvu/console.h>
#include <morvu/printk.h>
#include <morvu/random.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include <morvu/jump_label.h>
#include <morvu/printf_engine.h>
#include <morvu/sprintf.h>
#include <morvu/workqueue.h>
#include <asm/security_features.h>
#include "ktest_scratch.h"

namespace {
struct probe_console {
    log_console con;
    char seen[128];
    unsigned int seen_len;
    char options[16];
    int setups;
};

void probe_write(log_console *con, const char *text, unsigned int len)
{
    auto *p = reinterpret_cast<probe_console *>(con);
    unsigned int n = min<unsigned int>(len, sizeof(p->seen) - 1 - p->seen_len);
    memcpy(p->seen + p->seen_len, text, n);
    p->seen_len += n;
    p->seen[p->seen_len] = 0;
}

int probe_setup(log_console *con, char *options)
{
    auto *p = reinterpret_cast<probe_console *>(con);
    p->setups++;
    strlcpy(p->options, options ? options : "(none)", sizeof(p->options));
    return 0;
}

bool console_listed(const log_console *con)
{
    for (log_console *c = console_drivers; c; c = c->next)
        if (c == con)
            return true;
    return false;
}
} // namespace

// "console=ktcon3,opts" names a console that this case registers (as a
// boot console, so that the debug console stays).
KTEST(options, console_entry_selects_the_console_it_names)
{
    static probe_console probe = {};
    strcpy(probe.con.name, "ktcon");
    probe.con.write = probe_write;
    probe.con.setup = probe_setup;
    probe.con.flags = CON_BOOT;
    probe.con.index = -1;
    log_console *head = console_drivers;
    register_console(&probe.con);
    if (!ktest_boot_word("console=ktcon3,opts")) {
        // Another console is preferred: nothing enables this one.
        KT_EXPECT(!(probe.con.flags & CON_ENABLED));
        KT_EXPECT(!console_listed(&probe.con));
        KT_EXPECT_EQ(probe.setups, 0);
        return;
    }
    KT_EXPECT(probe.con.flags & CON_ENABLED);
    KT_EXPECT(probe.con.flags & CON_CONSDEV);
    KT_EXPECT_EQ(probe.con.index, 3);
    KT_EXPECT_EQ(probe.setups, 1);
    KT_EXPECT_STREQ(probe.options, "opts");
    KT_EXPECT(console_drivers == &probe.con);
    printk(KERN_INFO "ktest: through ktcon\n");
    KT_EXPECT(strstr(probe.seen, "ktest: through ktcon\n") != nullptr);
    KT_EXPECT_EQ(unregister_console(&probe.con), 0);
    KT_EXPECT(console_drivers == head);
    KT_EXPECT(head->flags & CON_CONSDEV);
}

// The options and their printk.* parameter forms set the same flags.
KTEST(options, console_settings_follow_options_and_parameters)
{
    KT_EXPECT_EQ(console_suspend_enabled,
                 !(ktest_boot_word("no_console_suspend") || ktest_boot_word("printk.console_suspend=0")));
    KT_EXPECT_EQ(ignore_loglevel,
                 ktest_boot_word("ignore_loglevel") || ktest_boot_word("printk.ignore_loglevel=1"));
    KT_EXPECT_EQ(printk_time, !ktest_boot_word("printk.time=0"));
}

KTEST(options, nospectre_options_show_in_the_vulnerability_texts)
{
    KT_SCRATCH(char, page, [PAGE_SIZE]);
    ppc_spectre_v1_text(page);
    KT_EXPECT_STREQ(page, ktest_boot_word("nospectre_v1") ? "Vulnerable\n"
                                                          : "Mitigation: __user pointer sanitization\n");
    ppc_spectre_v2_text(page);
    KT_EXPECT_STREQ(page, ktest_boot_word("nospectre_v2") ? "Vulnerable\n"
                                                          : "Mitigation: Branch predictor state flush\n");
}

// The key set-up of the early start-up calls waits for the generator; once
// it is ready the key fills and plain pointers become identifiers.
KTEST(options, pointer_key_fills_once_the_generator_is_ready)
{
    char buf[16];
    if (!rng_is_initialized())
        KT_EXPECT(static_key_enabled(&ptr_key_unfilled));
    // Timing entropy alone readies the generator when nothing else did.
    KT_EXPECT_EQ(wait_for_random_bytes(), 0);
    KT_EXPECT(rng_is_initialized());
    ktest::wq_flush();
    KT_EXPECT(!static_key_enabled(&ptr_key_unfilled));
    snprintf(buf, sizeof(buf), "%p", (void *)0xc0001000);
    if (ktest_boot_word("debug_boot_weak_hash"))
        KT_EXPECT_STREQ(buf, "c8647000");
    else
        KT_EXPECT(strcmp(buf, "(ptrval)") != 0 && strcmp(buf, "c8647000") != 0 && strlen(buf) == 8);
}
