// Dynamic debug: queries on a fixture table, their errors, the control
// file's handlers, the message prefix and the device and network-device
// lines.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/dynamic_debug.h>
#include <morvu/seq_buf.h>
#include <morvu/preempt.h>
#include <morvu/pid.h>
#include "seam/seam_pid.h"
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/device.h>
#include <morvu/netdevice.h>

namespace {

const char mod_foo[] = "foo";
const char mod_net[] = "netx";

// A fixture table per test: two modules, five sites.
struct fixture_tables : ::testing::Test {
    dyndbg_site foo[3] = {
        {mod_foo, "foo_init", "drivers/misc/foo.c", "starting\n", dyndbg_line_flags(10, 0), 0},
        {mod_foo, "foo_probe", "drivers/misc/foo.c", "probe %d\n", dyndbg_line_flags(20, DYNDBG_PRINT), 0},
        {mod_foo, "foo_exit", "drivers/misc/foo.c", "bye\n", dyndbg_line_flags(300, 0), 0},
    };
    dyndbg_site net[3] = {
        {mod_net, "probe", "drivers/net/x.c", "link up\n", dyndbg_line_flags(100, 0), 0},
        {mod_net, "x_poll", "drivers/net/x.c", "now link up, \"fast\"\tok\n", dyndbg_line_flags(150, 0), 0},
        {mod_net, "x_tx", "drivers/net/x.c", "tx\n", dyndbg_line_flags(250, 0), 0},
    };
    void SetUp() override
    {
        ASSERT_EQ(dynamic_debug_add_module(foo, 3, mod_foo), 0);
        // netx is registered second, which makes it the newest module and puts it first in the
        // listing.
        ASSERT_EQ(dynamic_debug_add_module(net, 3, mod_net), 0);
        seam_log_clear();
    }
    void TearDown() override
    {
        dynamic_debug_forget_module(mod_foo);
        dynamic_debug_forget_module(mod_net);
        dyndbg_verbose = 0;
    }
    static int exec(const char *q, const char *mod = nullptr)
    {
        // The parser takes a mutable string, so the literal is copied together with its
        // terminator.
        std::vector<char> buf(q, q + strlen(q) + 1);
        return dynamic_debug_exec_queries(buf.data(), mod);
    }
    // Joins the flag values as decimal numbers, each followed by a comma, so one string comparison
    // covers a whole table.
    static std::string flags_of(const dyndbg_site *sites, int n)
    {
        std::string r;
        for (int i = 0; i < n; i++)
            r += std::to_string(dyndbg_site_flags(&sites[i])) + ",";
        return r;
    }
    static std::string listing()
    {
        char buf[1024];
        seq_buf s;
        seq_buf_init(&s, buf, sizeof(buf));
        dyndbg_control_show(&s);
        // The length comes from the seq_buf, so the text needs no terminator.
        return std::string(buf, seq_buf_used(&s));
    }
};

} // namespace

TEST_F(fixture_tables, module_queries_set_and_clear_flags)
{
    // The result counts matching sites, not changed ones: foo_probe already had print set and is
    // still counted.
    EXPECT_EQ(exec("module foo +p"), 3);
    EXPECT_EQ(flags_of(foo, 3), "1,1,1,");
    EXPECT_EQ(flags_of(net, 3), "0,0,0,");
    EXPECT_NE(listing().find("drivers/misc/foo.c:10 [foo]foo_init =p \"starting\\012\"\n"), std::string::npos);
    EXPECT_EQ(exec("module foo =_"), 3);
    EXPECT_EQ(flags_of(foo, 3), "0,0,0,");
    EXPECT_EQ(exec("-p"), 6) << "no keyword: every site of every module";
    EXPECT_EQ(exec("module f* +mf"), 3) << "wildcards in the module name";
    // 6 is module (2) plus function (4); taking function away below leaves 2.
    EXPECT_EQ(flags_of(foo, 3), "6,6,6,");
    EXPECT_EQ(exec("module foo -f"), 3);
    EXPECT_EQ(flags_of(foo, 3), "2,2,2,");
}

TEST_F(fixture_tables, file_function_and_line_ranges)
{
    EXPECT_EQ(exec("file drivers/net/x.c:100-200 +pfl"), 2);
    EXPECT_EQ(flags_of(net, 3), "13,13,0,");
    EXPECT_EQ(exec("file x.c:probe +t"), 1) << "the last path component matches; the part after ':' is a function";
    EXPECT_EQ(dyndbg_site_flags(&net[0]), 13u | DYNDBG_TID);
    EXPECT_EQ(exec("line 0-0 =p"), 6) << "both 0: every line";
    // An open upper end runs to the last line, so this takes x_tx at 250 and foo_exit at 300.
    EXPECT_EQ(exec("line 250- =_"), 2);
    EXPECT_EQ(exec("line -20 =_"), 2) << "from line 0 to 20";
    // Keywords narrow each other. The site's flags were already cleared by the query before, yet
    // it still counts as a match.
    EXPECT_EQ(exec("line 20 module foo =_"), 1);
    EXPECT_EQ(exec("func foo_* =p"), 3);
    EXPECT_EQ(exec("func nothing +p"), 0);
}

TEST_F(fixture_tables, format_matches_anywhere_or_at_the_start)
{
    // The caret ties the text to the start of the format, so "now link up" is left out; without
    // it, the next query finds both sites.
    EXPECT_EQ(exec("format \"^link up\" +p"), 1);
    EXPECT_EQ(dyndbg_site_flags(&net[0]), DYNDBG_PRINT);
    EXPECT_EQ(exec("format 'link up' +m"), 2);
    EXPECT_EQ(exec("format ^link +f"), 1) << "a caret outside quotes belongs to the word";
    // Octal 040 is a space, which lets an unquoted word contain one.
    EXPECT_EQ(exec("format link\\040up -p"), 2) << "escapes in the format are undone";
    EXPECT_EQ(exec("module foo +p # a trailing comment"), 3);
}

TEST_F(fixture_tables, malformed_queries_name_their_fault)
{
    // The last word is taken as the flag operation, so "module foo" fails on the f of foo. The row
    // with nine letters has ten words once +p is counted, one over the limit.
    struct {
        const char *query;
        const char *message;
    } cases[] = {
        {"line 10 line 20 +p", "dyndbg: match-spec: line used 2x\n"},
        {"func a func b +p", "dyndbg: match-spec:func val:a overridden by b\n"},
        {"module foo", "dyndbg: bad flag-op f, at start of foo\n"},
        {"+x", "dyndbg: unknown flag 'x'\n"},
        {"a b c d e f g h i +p", "dyndbg: too many words, legal max <=9\n"},
        {"module \"foo +p", "dyndbg: unclosed quote: foo +p\n"},
        {"module \"\" +p", "dyndbg: parse err after word:1=module\n"},
        {"\"\" +p", "dyndbg: parse err after word:0=<none>\n"},
        {"module +p", "dyndbg: expecting pairs of match-spec <value>\n"},
        {"line x +p", "dyndbg: bad line-number: x\n"},
        {"line 20-10 +p", "dyndbg: last-line:10 < 1st-line:20\n"},
        {"colour red +p", "dyndbg: unknown keyword \"colour\"\n"},
    };
    for (auto &c : cases) {
        seam_log_clear();
        EXPECT_EQ(exec(c.query), -EINVAL) << c.query;
        // A substring search is used because a failing query may log more than the line of
        // interest.
        EXPECT_NE(strstr(seam_log(), c.message), nullptr) << c.query << "\nlog: " << seam_log();
    }
    seam_log_clear();
    // Comments and blank queries match nothing and are not errors.
    EXPECT_EQ(exec("#only a comment"), 0);
    EXPECT_EQ(exec("   "), 0);
    EXPECT_EQ(flags_of(foo, 3), "0,1,0,") << "failed queries change nothing";
}

TEST_F(fixture_tables, query_lists_sum_matches_and_keep_the_last_error)
{
    // Semicolons and newlines both separate queries, and the return value adds up their matches: 3
    // + 3.
    EXPECT_EQ(exec("module foo +p; module netx +p"), 6);
    EXPECT_EQ(exec("module foo -p\nmodule netx -p"), 6);
    EXPECT_EQ(exec("module foo bad; module netx +p"), -EINVAL) << "the second query still runs";
    // Print is set on netx although the call returned an error, so an error does not mean that
    // nothing was changed.
    EXPECT_EQ(flags_of(net, 3), "1,1,1,");
    EXPECT_EQ(exec("+l", "netx"), 3) << "a query without a module is limited to the given one";
    EXPECT_EQ(flags_of(foo, 3), "0,0,0,");
}

TEST_F(fixture_tables, module_parameter)
{
    char p1[] = "dyndbg";
    EXPECT_EQ(dyndbg_module_param(p1, nullptr, mod_foo), 0);
    EXPECT_EQ(flags_of(foo, 3), "1,1,1,") << "no value means +p";
    char p2[] = "dyndbg", v2[] = "func probe +f";
    EXPECT_EQ(dyndbg_module_param(p2, v2, mod_net), 0);
    // The module given by the loader limits the query, and func must match the whole name: "probe"
    // matches one netx site and gets function, 4.
    EXPECT_EQ(flags_of(net, 3), "4,0,0,");
    EXPECT_STREQ(v2, "func probe +f") << "the loader's value is not split";
    char p3[] = "netx.dyndbg", v3[] = "=t";
    EXPECT_EQ(dyndbg_module_param(p3, v3, "other"), 0) << "the prefix names the module";
    // The = operator replaces the old flags, so the first site goes from 4 to 16 rather than 20.
    EXPECT_EQ(flags_of(net, 3), "16,16,16,");
    char p4[] = "debug", v4[] = "1";
    // A parameter that is not dyndbg is refused with its own error, unlike a dyndbg parameter with
    // a bad query.
    EXPECT_EQ(dyndbg_module_param(p4, v4, mod_foo), -ENOENT);
    char p5[] = "dyndbg", v5[] = "nonsense";
    EXPECT_EQ(dyndbg_module_param(p5, v5, mod_foo), 0) << "a bad query never stops a load";
}

TEST_F(fixture_tables, control_file_write_and_listing)
{
    loff_t pos = 0;
    const char q[] = "module netx +pmflt";
    // A successful write reports every byte as consumed and moves the position by that much; the
    // failed write below leaves the position alone.
    EXPECT_EQ(dyndbg_control_write(q, strlen(q), &pos), (long)strlen(q));
    EXPECT_EQ(pos, (loff_t)strlen(q));
    EXPECT_EQ(dyndbg_control_write(q, 0, &pos), 0);
    const char bad[] = "+x";
    EXPECT_EQ(dyndbg_control_write(bad, 2, &pos), -EINVAL);
    EXPECT_EQ(pos, (loff_t)strlen(q));
    std::string big(4095, ' ');
    // Padding with blanks makes a valid query of exactly the largest size. It also clears the
    // thread flag everywhere, which is why the listing below shows =pmfl although +pmflt was
    // written.
    memcpy(&big[0], "-t", 2);
    EXPECT_EQ(dyndbg_control_write(big.data(), big.size(), &pos), 4095) << "4,095 bytes are accepted";
    big.push_back(' ');
    seam_log_clear();
    EXPECT_EQ(dyndbg_control_write(big.data(), big.size(), &pos), -E2BIG);
    EXPECT_NE(strstr(seam_log(), "dyndbg: expected <4096 bytes into control\n"), nullptr);

    const std::string text = listing();
    EXPECT_EQ(text.rfind("# filename:lineno [module]function flags format\n", 0), 0u);
    // Newest module first; formats escaped in octal.
    EXPECT_LT(text.find("[netx]"), text.find("[foo]"));
    // Quote, tab and newline appear as \042, \011 and \012, so each site stays on one line. A site
    // without flags is shown as =_.
    EXPECT_NE(text.find("drivers/net/x.c:150 [netx]x_poll =pmfl \"now link up, \\042fast\\042\\011ok\\012\"\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("drivers/misc/foo.c:300 [foo]foo_exit =_ \"bye\\012\"\n"), std::string::npos);
}

TEST_F(fixture_tables, forgetting_compares_the_name_pointer)
{
    // The same text at another address must not match.
    char copy[] = "foo";
    EXPECT_EQ(dynamic_debug_forget_module(copy), -ENOENT);
    EXPECT_EQ(dynamic_debug_forget_module(mod_foo), 0);
    // With the table gone, the query is still valid but finds no sites.
    EXPECT_EQ(exec("module foo +p"), 0);
    EXPECT_EQ(dynamic_debug_forget_module(mod_foo), -ENOENT);
}

TEST(dynamic_debug, message_prefix_by_flags)
{
    dyndbg_site s = {"m", "f", "x.c", "msg %d\n", dyndbg_line_flags(7, DYNDBG_TID | DYNDBG_MODNAME | DYNDBG_FUNCNAME | DYNDBG_LINENO), 0};
    char buf[64];
    static task_struct task;
    seam_task_pid_attach(&task, 42);
    task_struct *saved = seam_current_task;
    seam_current_task = &task;
    EXPECT_STREQ(dynamic_emit_prefix(&s, buf), "[42] m:f:7: ");
    // Raising the hard-interrupt count makes the code believe it runs in an interrupt, where
    // <intr> takes the place of the thread id. The count must be lowered again, or later tests
    // would see interrupt context too.
    __preempt_count += HARDIRQ_OFFSET;
    EXPECT_STREQ(dynamic_emit_prefix(&s, buf), "<intr> m:f:7: ");
    __preempt_count -= HARDIRQ_OFFSET;
    s.line_flags = dyndbg_line_flags(7, DYNDBG_TID);
    EXPECT_STREQ(dynamic_emit_prefix(&s, buf), "[42] ");
    s.line_flags = dyndbg_line_flags(7, 0);
    EXPECT_STREQ(dynamic_emit_prefix(&s, buf), "");
    const char longname[] = "a_function_name_that_is_long_enough_to_overflow_the_prefix_buffer";
    dyndbg_site l = {"m", longname, "x.c", "", dyndbg_line_flags(1, DYNDBG_FUNCNAME), 0};
    // The name alone has 65 characters, so the prefix is cut to 63 plus the terminator in the
    // 64-byte buffer.
    EXPECT_EQ(strlen(dynamic_emit_prefix(&l, buf)), 63u);
    // The saved task goes back before the pid is detached, so the current task keeps a valid pid.
    seam_current_task = saved;
    seam_task_pid_detach(&task);

    seam_log_clear();
    s.line_flags = dyndbg_line_flags(7, DYNDBG_PRINT | DYNDBG_LINENO);
    __dynamic_pr_debug(&s, "value %d\n", 5);
    EXPECT_EQ(seam_log_last_level(), 7);
    EXPECT_NE(strstr(seam_log(), "7: value 5\n"), nullptr) << seam_log();
}

TEST(dynamic_debug, start_up_and_boot_option)
{
    seam_log_clear();
    // An empty site table is reported in the log but still counts as a successful start.
    EXPECT_EQ(ddebug_start(), 0);
    EXPECT_TRUE(ddebug_init_success);
    EXPECT_NE(strstr(seam_log(), "dyndbg: Ignore empty _ddebug table in a CONFIG_DYNAMIC_DEBUG_CORE build\n"), nullptr);
    // These two lengths sit on either side of the limit: 1,023 characters and a terminator fill
    // 1,024 bytes, and one more is too large.
    std::string ok(1023, 'a'), too_long(1024, 'a');
    EXPECT_EQ(ddebug_setup_query(ok.data()), 1);
    seam_log_clear();
    ddebug_setup_query(too_long.data());
    EXPECT_NE(strstr(seam_log(), "dyndbg: ddebug boot param string too large\n"), nullptr);
}

namespace {

// Takes a plain function pointer, so callers pass lambdas without captures.
std::string logged_after(void (*emit)())
{
    seam_log_clear();
    emit();
    return seam_log();
}

} // namespace

// The device and network-device lines: every form the back ends print,
// with a site whose prefix is empty and one with thread, module, function
// and line.
TEST(dynamic_debug, device_and_network_device_lines)
{
    // The sites, devices and net device are static because the lambdas below capture nothing and
    // can name only objects with static storage.
    static dyndbg_site plain = {"kt", "kt_probe", "kt.c", "x\n", dyndbg_line_flags(7, DYNDBG_PRINT), 0};
    static dyndbg_site full = {"kt", "kt_probe", "kt.c", "x\n",
                               dyndbg_line_flags(7, DYNDBG_PRINT | DYNDBG_TID | DYNDBG_MODNAME | DYNDBG_FUNCNAME |
                                                        DYNDBG_LINENO),
                               0};
    static device_driver drv;
    drv.name = "kt-drv";
    static device parent;
    parent.init_name = "e00f5000.kt";
    parent.driver = &drv;
    static net_device nd;
    static task_struct task;
    seam_task_pid_attach(&task, 42);
    task_struct *saved = seam_current_task;
    seam_current_task = &task;

    struct row {
        const char *name;
        void (*emit)();
        const char *line;
    };
    // The rows with a null device use the site with every prefix flag and still expect no prefix.
    // The lambdas run later in the loop, after nd has been given its name, parent and state.
    const row rows[] = {
        {"no device", [] { __dynamic_dev_dbg(&full, nullptr, "x\n"); }, "(NULL device *): x\n"},
        {"device", [] { __dynamic_dev_dbg(&plain, &parent, "n=%d\n", 3); }, "kt-drv e00f5000.kt: n=3\n"},
        {"device, prefix", [] { __dynamic_dev_dbg(&full, &parent, "x\n"); },
         "[42] kt:kt_probe:7: kt-drv e00f5000.kt: x\n"},
        {"no net device", [] { __dynamic_netdev_dbg(&full, nullptr, "x\n"); }, "(NULL net_device): x\n"},
        {"net device, parent", [] { __dynamic_netdev_dbg(&plain, &nd, "x\n"); },
         "kt-drv e00f5000.kt eth1 (uninitialized): x\n"},
        {"net device, parent, prefix", [] { __dynamic_netdev_dbg(&full, &nd, "x\n"); },
         "[42] kt:kt_probe:7: kt-drv e00f5000.kt eth1 (uninitialized): x\n"},
    };
    strcpy(nd.name, "eth1");
    nd.dev.parent = &parent;
    nd.reg_state = NETREG_UNINITIALIZED;
    for (const row &r : rows) {
        EXPECT_EQ(logged_after(r.emit), r.line) << r.name;
        EXPECT_EQ(seam_log_last_level(), 7) << r.name;
    }

    // Without a parent: the name and the state, no prefix.
    nd.dev.parent = nullptr;
    const struct {
        int state;
        const char *suffix;
    } states[] = {
        {NETREG_UNINITIALIZED, " (uninitialized)"}, {NETREG_REGISTERED, ""},
        {NETREG_UNREGISTERING, " (unregistering)"}, {NETREG_UNREGISTERED, " (unregistered)"},
        {NETREG_RELEASED, " (released)"},           {NETREG_DUMMY, " (dummy)"},
    };
    // Pins both ends of the state range, so the six rows above stand for the values 0 to 5 and 9
    // below is outside it.
    static_assert(NETREG_UNINITIALIZED == 0 && NETREG_DUMMY == 5);
    for (const auto &st : states) {
        nd.reg_state = static_cast<decltype(nd.reg_state)>(st.state);
        EXPECT_EQ(logged_after([] { __dynamic_netdev_dbg(&full, &nd, "x\n"); }),
                  std::string("eth1") + st.suffix + ": x\n")
            << st.state;
        EXPECT_EQ(seam_log_last_level(), 7) << st.state;
    }
    // An unknown state warns once per boot, then only says so.
    static int unknown_runs;
    nd.reg_state = static_cast<decltype(nd.reg_state)>(9);
    // Two calls in one capture show that the warning is not repeated while the "(unknown)" line is
    // still printed.
    const std::string twice = logged_after([] {
        __dynamic_netdev_dbg(&plain, &nd, "x\n");
        __dynamic_netdev_dbg(&plain, &nd, "x\n");
    });
    size_t warnings = 0;
    // Each search resumes one character after the last hit, so every occurrence is counted.
    for (size_t at = twice.find("unknown reg_state 9"); at != std::string::npos;
         at = twice.find("unknown reg_state 9", at + 1))
        warnings++;
    // The static counter remembers earlier runs in the same process. When the test is repeated,
    // the one warning has already been spent and none is expected.
    EXPECT_EQ(warnings, unknown_runs++ == 0 ? 1u : 0u) << twice;
    EXPECT_NE(twice.find("eth1 (unknown): x\n"), std::string::npos) << twice;

    // A name not set yet, or still a pattern, is not shown.
    nd.reg_state = NETREG_REGISTERED;
    // An empty name and one still holding %d both print as "(unnamed net_device)", with the
    // parent's driver and device name in front when there is a parent.
    for (const char *name : {"", "eth%d"}) {
        strcpy(nd.name, name);
        nd.dev.parent = &parent;
        EXPECT_EQ(logged_after([] { __dynamic_netdev_dbg(&plain, &nd, "x\n"); }),
                  "kt-drv e00f5000.kt (unnamed net_device): x\n")
            << name;
        nd.dev.parent = nullptr;
        EXPECT_EQ(logged_after([] { __dynamic_netdev_dbg(&plain, &nd, "x\n"); }), "(unnamed net_device): x\n")
            << name;
        EXPECT_EQ(seam_log_last_level(), 7) << name;
    }
    seam_current_task = saved;
    seam_task_pid_detach(&task);
}
