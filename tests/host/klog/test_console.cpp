// Consoles: which console is enabled and preferred, the level filter, the
// line forms they receive, replay on registration and the hand-over from
// the boot console to the real one. The preferred-console table is global
// and cannot be emptied, so the cases that add to it run in a child process.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/console.h>
#include <morvu/udbg.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/init.h>
#include "support/in_child.h"

// Registers in-memory consoles with the console code and compares the text each one was sent with
// the text expected. A capture goes in through register_console(), printk() output comes back
// through its write callback into a string, and the flags, index and list links are read from the
// object itself. The cases share the console list, the log ring, the simulated clock and the level
// settings, so what one case changes must be put back. A registered capture is linked by address
// and has to stay in place until it is unregistered.
extern u64 seam_sched_clock_ns;

namespace {

// con has to stay the first member: the callbacks receive a pointer to it and cast that back to
// the capture around it.
struct capture {
    log_console con;
    std::string out;
    std::string setup_options;
};

void cap_write(log_console *con, const char *s, unsigned int n)
{
    // The length is passed separately, so the text is appended by count and needs no terminator.
    reinterpret_cast<capture *>(con)->out.append(s, n);
}

// There is no tty behind a capture, so the callback returns null; what the cases vary is whether
// the device pointer is set.
tty_driver *cap_device(log_console *, int *)
{
    return nullptr;
}

int cap_setup(log_console *con, char *options)
{
    // "(none)" keeps a setup call with a null options pointer apart from a setup that never ran,
    // which leaves the string empty.
    reinterpret_cast<capture *>(con)->setup_options = options ? options : "(none)";
    return 0;
}

// Returns by value, so register the variable it was assigned to, never the temporary. An index of
// -1 leaves the number open for registration to choose; the first case sees it become 0.
capture make(const char *name, u16 flags, s16 index = -1, bool device = false)
{
    capture c = {};
    strcpy(c.con.name, name);
    c.con.write = cap_write;
    c.con.flags = flags;
    c.con.index = index;
    if (device)
        c.con.device = cap_device;
    return c;
}

bool has(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

class console_test : public ::testing::Test {
protected:
    capture a, b;
    void SetUp() override
    {
        // With the clock at zero the stamp is exactly "[    0.000000]", which lets cases compare
        // whole lines.
        seam_sched_clock_ns = 0;
        // Ends a record that an earlier case may have left open, so that its text cannot run into
        // this case's output.
        pr_cont("\n");
    }
    void TearDown() override
    {
        for (capture *c : {&a, &b})
            if (c->con.write)
                (void)unregister_console(&c->con);
        ignore_loglevel = false;
        // The syslog case leaves this format switched on; without the reset later cases would find
        // "<N>" in front of their lines.
        console_msg_format = 0;
    }
};

} // namespace

TEST_F(console_test, first_console_is_enabled_and_preferred_with_a_device)
{
    a = make("first", 0, -1, true);
    register_console(&a.con);
    EXPECT_EQ(a.con.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED | CON_CONSDEV);
    EXPECT_EQ(a.con.index, 0);
    EXPECT_EQ(console_drivers, &a.con);
    // The announcement reaches the very console it is about, so that console is already enabled
    // when the line is printed.
    EXPECT_TRUE(has(a.out, "printk: console [first0] enabled\n"));
    EXPECT_EQ(unregister_console(&a.con), 0);
    EXPECT_FALSE(a.con.flags & CON_ENABLED);
    EXPECT_EQ(unregister_console(&a.con), -ENODEV);
    // The case has unregistered the console itself; a null write makes TearDown pass over it.
    a.con.write = nullptr;
}

TEST_F(console_test, level_filter_and_ignore_loglevel)
{
    a = make("lvl", 0);
    register_console(&a.con);
    // Drops the registration message, so the comparison below covers just the two lines that
    // follow.
    a.out.clear();
    printk(KERN_INFO "info\n");
    printk(KERN_DEBUG "debug\n");
    // Level 6 gets through and level 7 does not. The limit is exclusive, as the second half shows:
    // with console_loglevel at 4, a warning (4) is held back and an error (3) is printed.
    EXPECT_EQ(a.out, "[    0.000000] info\n");
    ignore_loglevel = true;
    printk(KERN_DEBUG "debug again\n");
    EXPECT_TRUE(has(a.out, "debug again"));
    ignore_loglevel = false;
    int saved = console_loglevel;
    console_loglevel = 4;
    printk(KERN_WARNING "warn\n");
    printk(KERN_ERR "err\n");
    // TearDown does not restore this setting, so it is put back before the checks.
    console_loglevel = saved;
    EXPECT_FALSE(has(a.out, "warn"));
    EXPECT_TRUE(has(a.out, "err"));
}

TEST_F(console_test, registering_twice_warns_and_keeps_one_entry)
{
    a = make("twice", 0);
    register_console(&a.con);
    // Cleared after the first registration, so the warning can only come from the second.
    seam_log_clear();
    register_console(&a.con);
    EXPECT_TRUE(has(seam_log(), "console 'twice0' already registered"));
    int n = 0;
    for (log_console *c = console_drivers; c; c = c->next)
        n += c == &a.con;
    // The walk counts this entry alone, so other consoles on the list would not disturb the
    // result.
    EXPECT_EQ(n, 1);
}

TEST_F(console_test, syslog_format_puts_level_before_timestamp)
{
    a = make("fmt", 0);
    register_console(&a.con);
    console_msg_format = 1;
    a.out.clear();
    // 3000001000 ns is 3 s and 1000 ns, that is one microsecond, hence 3.000001 in the line.
    seam_sched_clock_ns = 3000001000ULL;
    printk(KERN_ERR "x\n");
    EXPECT_EQ(a.out, "<3>[    3.000001] x\n");
}

TEST_F(console_test, extended_console_gets_the_extended_form)
{
    a = make("ext", CON_EXTENDED);
    b = make("plainc", 0);
    register_console(&a.con);
    register_console(&b.con);
    a.out.clear();
    b.out.clear();
    printk(KERN_INFO "tab\there\n");
    // The "-" stands where a continuation fragment would have "c". The tab is escaped here, while
    // the plain console below gets it raw from the same record.
    EXPECT_TRUE(has(a.out, ",-;tab\\x09here\n")) << a.out;
    // rfind() with position 0 matches only at the start, so the line must begin with the number 6:
    // facility 0 times 8 plus level 6.
    EXPECT_EQ(a.out.rfind("6,", 0), 0u) << a.out;
    EXPECT_EQ(b.out, "[    0.000000] tab\there\n");
}

TEST_F(console_test, new_console_gets_the_log_replayed_alone)
{
    a = make("old", 0);
    register_console(&a.con);
    printk(KERN_INFO "before the new one\n");
    // The old console has already shown the line; after this, finding it there again would mean
    // that the replay went to both.
    a.out.clear();
    b = make("new", CON_PRINTBUFFER);
    register_console(&b.con);
    EXPECT_TRUE(has(b.out, "before the new one"));
    EXPECT_FALSE(has(a.out, "before the new one")); // the replay is exclusive
    // Both consoles get the announcement, so the exclusive phase is over by the time it is
    // printed.
    EXPECT_TRUE(has(a.out, "console [new0] enabled"));
    EXPECT_TRUE(has(b.out, "console [new0] enabled"));
}

TEST_F(console_test, records_lost_before_printing_are_reported_once)
{
    a = make("slow", 0);
    register_console(&a.con);
    // While someone holds the console lock records only get stored, and
    // the ring holds 4096 of them.
    console_lock();
    for (int i = 0; i < 5000; i++)
        printk(KERN_INFO "r%d\n", i);
    a.out.clear();
    // Releasing the lock is what prints the stored records, so the output must be cleared before
    // this and examined after it.
    console_unlock();
    size_t first = a.out.find("** ");
    // An assertion and not an expectation, because the lines below parse the notice from the start
    // of the output.
    ASSERT_EQ(first, 0u) << a.out.substr(0, 80);
    EXPECT_EQ(a.out.find("** ", 1), std::string::npos);
    size_t end = a.out.find('\n');
    std::string notice = a.out.substr(0, end + 1);
    // Skips the "** " in front; stoul() stops at the blank after the digits.
    unsigned long n = std::stoul(notice.substr(3));
    // At least 5000 - 4096 = 904 records must be gone. The exact number is taken from the notice
    // and put back into the expected text below.
    EXPECT_GT(n, 5000u - 4096u - 1);
    EXPECT_EQ(notice, "** " + std::to_string(n) + " printk messages dropped **\n");
    EXPECT_TRUE(has(a.out, "] r4999\n"));
    EXPECT_FALSE(has(a.out, "] r0\n"));
}

namespace {
std::string console_calls_seen;
int first_console_call()
{
    console_calls_seen += "first ";
    return -EBUSY; // a refusal does not stop the next call
}
int second_console_call()
{
    console_calls_seen += "second ";
    return 0;
}
// The macro leaves a record of each function for console_boot_start() to find; nothing here calls
// the two by name.
console_startup_call(first_console_call);
console_startup_call(second_console_call);
} // namespace

TEST(console_start, runs_every_console_start_up_call_once)
{
    // The compiler may lay out one file's records in either order.
    console_calls_seen.clear();
    console_boot_start();
    EXPECT_TRUE(console_calls_seen == "first second " || console_calls_seen == "second first ")
        << console_calls_seen;
}

TEST_F(console_test, real_console_takes_over_from_the_boot_console)
{
    checks_in_child([&] {
        // The boot console brings its own index and is marked enabled beforehand, so it needs no
        // entry in the preferred table.
        a = make("udbg", CON_PRINTBUFFER | CON_ENABLED | CON_BOOT | CON_ANYTIME, 0);
        register_console(&a.con);
        EXPECT_TRUE(has(a.out, "printk: bootconsole [udbg0] enabled\n"));
        printk(KERN_INFO "seen on the boot console\n");

        // The handler takes a plain char pointer, so the text is held in an array and not passed
        // as a literal. It splits into the name "ttyS", the index 0 and the options "115200".
        char opt[] = "ttyS0,115200";
        EXPECT_EQ(console_option_setup(opt), 1);
        EXPECT_TRUE(console_set_on_cmdline);
        // With the index open, the table entry supplies 0, and its options are what cap_setup()
        // receives.
        b = make("ttyS", CON_PRINTBUFFER, -1, true);
        b.con.setup = cap_setup;
        register_console(&b.con);
        EXPECT_EQ(b.setup_options, "115200");
        EXPECT_EQ(b.con.index, 0);
        EXPECT_TRUE(b.con.flags & CON_CONSDEV);
        EXPECT_FALSE(b.con.flags & CON_PRINTBUFFER); // the boot console showed the log
        EXPECT_FALSE(has(b.out, "seen on the boot console"));
        EXPECT_TRUE(has(b.out, "printk: console [ttyS0] enabled\n"));
        // The boot console still gets the line about its own end, so it is taken off the list only
        // after that line is printed.
        EXPECT_TRUE(has(a.out, "printk: bootconsole [udbg0] disabled\n"));
        EXPECT_EQ(console_drivers, &b.con);
        EXPECT_EQ(b.con.next, nullptr);
        // Registering the real console has already removed this one, and a null write tells
        // TearDown so.
        a.con.write = nullptr;

        // Boot consoles are refused once a real one is registered.
        capture late = make("early", CON_BOOT | CON_ENABLED, 0);
        seam_log_clear();
        register_console(&late.con);
        EXPECT_TRUE(has(seam_log(), "printk: Too late to register bootconsole early0"));
        EXPECT_EQ(console_drivers->next, nullptr);
    });
}

TEST_F(console_test, keep_bootcon_leaves_the_boot_console_beside_the_real_one)
{
    checks_in_child([&] {
        char none[] = "";
        seam_log_clear();
        // The choice has to be made before the real console is registered, since that registration
        // is what would drop the boot console.
        EXPECT_EQ(keep_bootcon_setup(none), 0);
        EXPECT_TRUE(has(seam_log(), "printk: debug: skip boot console de-registration.\n"));
        a = make("udbg", CON_PRINTBUFFER | CON_ENABLED | CON_BOOT | CON_ANYTIME, 0);
        register_console(&a.con);
        char opt[] = "ttyS0,115200";
        console_option_setup(opt);
        b = make("ttyS", CON_PRINTBUFFER, -1, true);
        a.out.clear(); // the replay holds earlier cases' lines
        register_console(&b.con);
        keep_bootcon = false;
        EXPECT_TRUE(b.con.flags & CON_CONSDEV);
        EXPECT_TRUE(has(a.out, "printk: console [ttyS0] enabled\n"));
        EXPECT_FALSE(has(a.out, "bootconsole [udbg0] disabled"));
        // The real console goes to the head of the list although it came second; the boot console
        // follows it.
        EXPECT_EQ(console_drivers, &b.con);
        EXPECT_EQ(b.con.next, &a.con);
        printk(KERN_INFO "on both consoles\n");
        EXPECT_TRUE(has(a.out, "on both consoles\n"));
        EXPECT_TRUE(has(b.out, "on both consoles\n"));
    });
}

TEST_F(console_test, null_console_and_a_full_table)
{
    checks_in_child([&] {
        char serial_opt[] = "ttyS0,115200";
        console_option_setup(serial_opt);
        char null_opt[] = "null";
        console_option_setup(null_opt);
        // "ttynull" exists only in the table: a console of another name is
        // enabled by nothing.
        a = make("other", 0);
        register_console(&a.con);
        // An empty table lets the first console in by default; once it has entries, a console that
        // matches none of them stays disabled.
        EXPECT_FALSE(a.con.flags & CON_ENABLED);
        a.con.write = nullptr;

        // ttyS0 and ttynull are in; six more fill the eight entries.
        char names[6][8];
        for (int i = 0; i < 6; i++) {
            strcpy(names[i], "fill0");
            // Overwrites the digit at offset 4, so i = 3 gives "fill3" and the six names differ.
            names[i][4] = (char)('0' + i);
            EXPECT_EQ(console_preferred_add(names[i], 0, nullptr), 0);
        }
        EXPECT_EQ(console_preferred_add("ninth", 0, nullptr), -E2BIG);
        EXPECT_EQ(console_preferred_add("fill2", 0, nullptr), 0); // known entries still match
    });
}

// The start-up call clears a front-panel display with a line of blanks;
// neither the line console nor the log shows it as an empty line.
TEST(console, blank_progress_text_is_not_shown)
{
    EXPECT_TRUE(progress_text_blank("             "));
    EXPECT_TRUE(progress_text_blank(""));
    EXPECT_FALSE(progress_text_blank("MMU:enter"));
    // One visible character among the blanks is enough for the text to be shown.
    EXPECT_FALSE(progress_text_blank("  x  "));
}
