// The QE interrupt controller over the register model: source mapping and
// its refusals, mask bits, and the cascades from one or two outputs.
#include "qe/qe_fixture.h"
#include "irq/irq_fixture.h"
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/interrupt.h>
#include <morvu/irqdomain.h>

using namespace qetest;

namespace {

// Puts a small parent controller under the QE interrupt controller and plays the hardware by
// writing vector registers and raising parent lines. A raised line runs the cascade handler, which
// reads a vector, looks up the mapped source and ends in count_hit. Tests call boot() first, then
// source() for the lines they want, then fire(). Handler hits and the parent's end-of-interrupt
// calls are counted in globals that set-up clears.
constexpr u32 QEIC = 0x80;

void pic_noop(irq_data *) {}
int pic_eois;
void pic_eoi(irq_data *) { pic_eois++; }
// A lambda called on the spot fills the table, so the object itself can be const.
const irq_chip_ops pic_chip = [] {
    irq_chip_ops c;
    c.name = "testpic";
    c.irq_mask = pic_noop;
    c.irq_unmask = pic_noop;
    c.irq_eoi = pic_eoi;
    return c;
}();
int pic_map(irq_map_domain *, unsigned int irq, unsigned int)
{
    irq_set_chip_and_handler(irq, &pic_chip, handle_simple_irq);
    irq_clear_status_flags(irq, IRQ_NOREQUEST);
    return 0;
}
// Two cells per interrupt: "<32 2 33 2>" therefore names two parent lines, 32 and 33.
const irq_domain_ops_table pic_ops = {.map = pic_map, .xlate = irq_domain_xlate_twocell};

// Indexed by source number, which request_irq carries as the cookie; sources must stay below 64.
int hits[64];
irqreturn_t count_hit(int, void *cookie)
{
    hits[(uintptr_t)cookie]++;
    return IRQ_RET_HANDLED;
}

struct QeIc : qe_fixture {
    irq_map_domain *pic = nullptr;
    irq_map_domain *qeic = nullptr;
    std::vector<unsigned int> mapped;

    void SetUp() override
    {
        qe_fixture::SetUp();
        irqtest::ensure_descs();
        memset(hits, 0, sizeof(hits));
        pic_eois = 0;
    }
    // Kept apart from SetUp so that each test chooses the wiring. The first entry is the high
    // output, the second the low one.
    void boot(const char *interrupts = "<32 2 33 2>")
    {
        tree_opts o;
        o.qeic_interrupts = interrupts;
        load(o);
        // The parent domain has to exist before the start-up call, which maps the outputs in it.
        pic = irq_domain_add_linear(of_find_node_by_path("/pic"), 64, &pic_ops, nullptr);
        ASSERT_NE(pic, nullptr);
        ASSERT_EQ(qe_ic_startup(), 0);
        of_node *np = of_find_compatible_node(nullptr, nullptr, "fsl,qe-ic");
        qeic = irq_find_matching_fwnode(of_fwnode_handle(np), DOMAIN_BUS_ANY);
        ASSERT_NE(qeic, nullptr);
        ASSERT_NE(qeic, pic);
    }
    void TearDown() override
    {
        for (unsigned int v : mapped) {
            // free_irq needs the cookie given at request time; it is rebuilt from the hardware
            // number, which must be read before the mapping is disposed of.
            free_irq(v, reinterpret_cast<void *>((uintptr_t)irq_get_irq_data(v)->hwirq));
            irq_dispose_mapping(v);
        }
        if (qeic) {
            // Taken before the domain goes away, since the pointer is reached through it.
            void *ic = qeic->host_data;
            irq_domain_remove(qeic);
            kfree(ic);
        }
        if (pic) {
            for (unsigned int hw : {32u, 33u})
                if (unsigned int v = irq_find_mapping(pic, hw))
                    irq_dispose_mapping(v);
            irq_domain_remove(pic);
        }
        qe_fixture::TearDown();
    }
    unsigned int source(unsigned int hw)
    {
        unsigned int v = irq_create_mapping(qeic, hw);
        EXPECT_NE(v, 0u) << hw;
        if (v) {
            EXPECT_EQ(request_irq(v, count_hit, 0, "qe-src", reinterpret_cast<void *>((uintptr_t)hw)), 0);
            mapped.push_back(v);
        }
        return v;
    }
    void fire(unsigned int parent_hw)
    {
        unsigned int v = irq_find_mapping(pic, parent_hw);
        ASSERT_NE(v, 0u);
        // Holds the interrupt flag at 0 and enters hard interrupt context around the handler, then
        // restores both.
        seam_irq_flag = 0;
        hardirq_enter();
        generic_handle_irq(v);
        hardirq_exit();
        seam_irq_flag = 1;
    }
};

TEST_F(QeIc, reserved_and_out_of_range_sources_are_refused)
{
    boot();
    EXPECT_EQ(m.get32(QEIC + 0x00), 0u);
    EXPECT_EQ(irq_create_mapping(qeic, 4), 0u);
    EXPECT_TRUE(logged("Can't map reserved IRQ\n"));
    // 43 is still accepted below, so 44 is the first number past the end; it gets a different
    // message from a reserved source.
    EXPECT_EQ(irq_create_mapping(qeic, 44), 0u);
    EXPECT_TRUE(logged("qe_ic_host_map: Invalid hw irq number for QEIC\n"));
    for (unsigned int hw : {0u, 9u, 16u, 24u, 31u, 37u, 39u})
        EXPECT_EQ(irq_create_mapping(qeic, hw), 0u) << hw;
}

TEST_F(QeIc, unmask_and_mask_touch_only_the_source_bit)
{
    boot();
    // In these rows sources 1..15 sit at bit 16 - hw of 0x20 (12 gives bit 4), 20 and 28 at bit 48
    // - hw of 0x24, and 32 and 43 at bit 63 - hw of 0x20.
    struct {
        unsigned int hw;
        u32 reg, bit;
    } cases[] = {{1, 0x20, 0x8000}, {12, 0x20, 0x10}, {15, 0x20, 0x02}, {20, 0x24, 0x10000000},
                 {28, 0x24, 0x00100000}, {32, 0x20, 0x80000000}, {43, 0x20, 0x00100000}};
    // Bit 0 belongs to none of the sources below; it must survive every mask and unmask.
    m.put32(QEIC + 0x20, 0x00000001);
    m.put32(QEIC + 0x24, 0x00000001);
    for (auto &c : cases) {
        SCOPED_TRACE(c.hw);
        unsigned int v = source(c.hw); // the request unmasks
        ASSERT_NE(v, 0u);
        EXPECT_EQ(m.get32(QEIC + c.reg) & c.bit, c.bit);
        irq_data *d = irq_get_irq_data(v);
        d->chip->irq_mask(d);
        EXPECT_EQ(m.get32(QEIC + c.reg) & c.bit, 0u);
        d->chip->irq_unmask(d);
        EXPECT_EQ(m.get32(QEIC + c.reg) & c.bit, c.bit);
    }
    EXPECT_EQ(m.get32(QEIC + 0x20) & 1, 1u);
    EXPECT_EQ(m.get32(QEIC + 0x24) & 1, 1u);
}

TEST_F(QeIc, separate_outputs_cascade_their_own_vectors)
{
    boot();
    source(12);
    source(32);
    // The vector sits in the top six bits. Both registers are loaded at once, so each output has
    // to pick its own.
    m.put32(QEIC + 0x04, 12u << 26);
    m.put32(QEIC + 0x60, 32u << 26);
    fire(33); // the low output
    EXPECT_EQ(hits[12], 1);
    EXPECT_EQ(hits[32], 0);
    fire(32); // the high output
    EXPECT_EQ(hits[32], 1);
    EXPECT_EQ(hits[12], 1);
    // A zero vector means nothing is pending: no handler runs, yet the parent still gets its end
    // of interrupt.
    m.put32(QEIC + 0x04, 0);
    fire(33);
    m.put32(QEIC + 0x04, 13u << 26); // pending but never mapped
    fire(33);
    EXPECT_EQ(hits[12], 1);
    EXPECT_EQ(pic_eois, 4) << "the parent's end of interrupt after every cascade";
}

TEST_F(QeIc, one_shared_output_gets_the_combined_handler_only)
{
    boot("<32 2 32 2>");
    source(12);
    source(32);
    m.put32(QEIC + 0x04, 12u << 26);
    fire(32);
    EXPECT_EQ(hits[12], 1) << "the low vector is read when the high one is empty";
    m.put32(QEIC + 0x60, 32u << 26);
    fire(32);
    EXPECT_EQ(hits[32], 1) << "the high vector first";
    // Source 12 is still in the low register, but one cascade serves a single vector.
    EXPECT_EQ(hits[12], 1);
    EXPECT_EQ(pic_eois, 2);
}

TEST_F(QeIc, missing_low_output_stops_the_start_up)
{
    tree_opts o;
    o.qeic_interrupts = "<32 2>";
    load(o);
    pic = irq_domain_add_linear(of_find_node_by_path("/pic"), 64, &pic_ops, nullptr);
    ASSERT_NE(pic, nullptr);
    // The start-up call still returns 0; the log and the absent domain are the signs of failure.
    EXPECT_EQ(qe_ic_startup(), 0);
    EXPECT_TRUE(logged("Failed to map QE_IC low IRQ\n"));
    of_node *np = of_find_compatible_node(nullptr, nullptr, "fsl,qe-ic");
    EXPECT_EQ(irq_find_matching_fwnode(of_fwnode_handle(np), DOMAIN_BUS_ANY), nullptr);
}

TEST_F(QeIc, no_controller_node_is_enodev)
{
    tree_opts o;
    o.with_qe = false;
    load(o);
    EXPECT_EQ(qe_ic_startup(), -ENODEV);
}

} // namespace
