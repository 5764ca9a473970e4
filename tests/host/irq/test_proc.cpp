// /proc/interrupts rows and the /proc/irq tree.
#include "irq/irq_fixture.h"
#include <morvu/proc_fs.h>
#include "kernel/ktest_proc.h"
#include <morvu/seq_file.h>

using namespace irqtest;

namespace {

// Checks the exact text of interrupt rows and the contents of each line's proc directory. A test
// sets up a line, requests handlers on it, then prints rows straight into the fixture's buffer
// through a seq_file, or lists and reads proc entries by path. Several tests also write descriptor
// fields by hand to reach states that a request alone does not give, and undo those changes before
// the test ends.
irqreturn_t handled(int, void *) { return IRQ_RET_HANDLED; }
int dev_a, dev_b, dev_c;

class ProcTest : public IrqTest {
protected:
    char buf[4096];
    seq_file m{buf, sizeof(buf), 0};

    void SetUp() override
    {
        IrqTest::SetUp();
        // The fixture is rebuilt for each test while the proc tree stays, so a static flag lets
        // the tree be set up only once per process.
        static bool proc_ready;
        if (!proc_ready) {
            irq_proc_init();
            proc_ready = true;
        }
        buf[0] = 0;
    }
    std::string row(unsigned int irq)
    {
        // Rewinding count makes the row start at the front of the buffer, so repeated calls return
        // only the newest row. A line that prints nothing gives an empty string.
        m.count = 0;
        buf[0] = 0;
        irq_interrupts_show(&m, irq);
        return std::string(buf, m.count);
    }
    std::string path(unsigned int irq, const char *rest = "")
    {
        return "irq/" + std::to_string(irq) + rest;
    }
};

TEST_F(ProcTest, header_is_eleven_spaces_then_the_cpu_column)
{
    m.count = 0;
    irq_interrupts_show(&m, 0);
    // 11 spaces, 4 letters, 7 spaces and the newline make 23 characters, so the comparison ends
    // before any row printed after the header.
    EXPECT_EQ(std::string(buf, m.count).substr(0, 23), "           CPU0       \n");
}

TEST_F(ProcTest, row_shows_count_chip_type_and_actions)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED | IRQ_TRIGGER_HIGH, "first", &dev_a), 0);
    ASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED | IRQ_TRIGGER_HIGH, "second", &dev_b), 0);
    fire(irq);
    fire(irq);
    char want[128];
    snprintf(want, sizeof want, "%3u:          2      fake     Level     first, second\n", irq);
    EXPECT_EQ(row(irq), want);
    free_irq(irq, &dev_a);
    free_irq(irq, &dev_b);
}

TEST_F(ProcTest, chip_and_domain_columns_and_the_flow_name)
{
    irq_map_domain *d = __irq_domain_add(nullptr, 16, 16, 0, &irq_domain_simple_ops, nullptr);
    unsigned int irq = make_line(handle_edge_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    ASSERT_EQ(request_irq(irq, handled, 0, "dev", &dev_a), 0);
    // With a domain set the row gains a number column, 7 here, which is gone again once the domain
    // is cleared below.
    desc->irq_data.domain = d;
    desc->name = "edge";
    // The name is cleared on a copy, so the shared fake_chip keeps its own. A chip without a name
    // prints a dash, a missing chip prints None.
    static irq_chip_ops nameless = fake_chip;
    nameless.name = nullptr;
    desc->irq_data.chip = &nameless;
    char want[128];
    snprintf(want, sizeof want, "%3u:          0         -   7 Edge    -edge      dev\n", irq);
    EXPECT_EQ(row(irq), want);
    desc->irq_data.chip = nullptr;
    desc->irq_data.domain = nullptr;
    desc->name = nullptr;
    snprintf(want, sizeof want, "%3u:          0      None     Edge      dev\n", irq);
    EXPECT_EQ(row(irq), want);
    desc->irq_data.chip = &fake_chip;
    free_irq(irq, &dev_a);
    irq_domain_remove(d);
}

TEST_F(ProcTest, lines_without_real_actions_show_only_when_counted)
{
    unsigned int irq = make_line(handle_level_irq);
    EXPECT_EQ(row(irq), "");
    irq_descriptor *desc = irq_to_desc(irq);
    // The chained action does not count as a real one: the row stays hidden until the count is
    // non-zero, and then it names no action.
    desc->action = &irq_chained_action;
    EXPECT_EQ(row(irq), "");
    (*desc->percpu_count)++;
    char want[96];
    snprintf(want, sizeof want, "%3u:          1      fake     Edge    \n", irq);
    EXPECT_EQ(row(irq), want);
    // The hide flag wins even over a non-zero count.
    desc->status_settings |= IRQ_HIDE;
    EXPECT_EQ(row(irq), "");
    desc->action = nullptr;
}

TEST_F(ProcTest, proc_irq_directories_follow_requests)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED, "twin", &dev_a), 0);
    ASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED, "twin", &dev_b), 0);
    ASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED, "other", &dev_c), 0);
    char list[256];
    ASSERT_GE(ktest::proc_test_list(path(irq).c_str(), list, sizeof list), 0);
    // Shortest name first, equal lengths by bytes.
    EXPECT_STREQ(list, "twin\nother\nspurious\n");

    irq_descriptor *desc = irq_to_desc(irq);
    desc->note_count = 3;
    desc->unhandled_count = 2;
    // 150 jiffies read back as 1500 ms, so one jiffy is 10 ms here.
    desc->last_unhandled = 150;
    char text[128];
    ASSERT_GT(ktest::proc_test_read(path(irq, "/spurious").c_str(), text, sizeof text), 0);
    EXPECT_STREQ(text, "count 3\nunhandled 2\nlast_unhandled 1500 ms\n");

    free_irq(irq, &dev_c);
    free_irq(irq, &dev_a);
    ktest::proc_test_list(path(irq).c_str(), list, sizeof list);
    // Two actions named twin share one directory, which goes with dev_a's action although dev_b is
    // still registered under that name.
    EXPECT_STREQ(list, "spurious\n");
    free_irq(irq, &dev_b);
    irq_free_descs(irq, 1);
    lines.clear();
    EXPECT_FALSE(ktest::proc_test_exists(path(irq).c_str()));
}

} // namespace
