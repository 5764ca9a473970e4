// The MPIC against a scripted register model: what QEMU's controller lacks
// (error block, reversed IPI registers, level sense bits, protected
// sources) and the specifier translation.
#include <map>
#include <memory>
#include "of/of_test_util.h"
#include "irq/irq_fixture.h"
#include <asm/io.h>
#include <asm/mpic.h>
#include <asm/machdep.h>

using namespace irqtest;

namespace {

// Backs the controller's registers with a map that the seam's MMIO hooks reach, so the tests can
// script what the driver reads and inspect what it wrote. The fixture installs the hooks, create()
// loads a generated device tree and calls mpic_create on it, mpic_start programs the model, and
// map() turns specifier cells into interrupt numbers. The hooks find the model through a global
// pointer to the fixture's hw, so assigning a fresh mpic_model to hw gives blank hardware at the
// same address. Model fields and the byte order are set before create(), which already depends on
// them.
constexpr u32 BASE = 0xe0040000;

// Registers by offset from the controller's base, as a big-endian access
// sees them; a few have behaviour of their own.
struct mpic_model {
    // Indexing inserts a zero entry, so a driver read leaves an offset present just as a write
    // does. Checks for an untouched register must use count() and come before anything indexes
    // that offset.
    std::map<u32, u32> regs;
    u32 version = 0x0200;
    u32 feature = 0x004f0002;
    bool reversed_ipi = false;
    // When false, the mask bit is dropped from writes to source vector registers, so a driver that
    // polls for it does not see it set.
    bool mask_sticks = true;
    std::vector<u32> acks; // vectors the acknowledge register hands out, then spurious
    unsigned int eois = 0;
    bool reset_seen = false;

    // Takes an offset from BASE and returns the value in big-endian terms; model_read does the
    // swapping for a little-endian controller.
    u32 read(u32 off)
    {
        switch (off) {
        case MPIC_BRR1:
            return 0x00400000 | version;
        case MPIC_GREG_BASE + MPIC_GREG_FEATURE_0:
            return feature;
        case MPIC_GREG_BASE + MPIC_GREG_GLOBAL_CONF_0:
            // The reset bit reads as clear even though write() stores it, so a wait for the reset
            // to finish ends at its first read.
            return regs[off] & ~MPIC_GREG_GCONF_RESET;
        case MPIC_GREG_BASE + MPIC_GREG_IPI_VECTOR_PRI_0:
            // The swap is on the read side alone: a stored 0x80000000 comes back as 0x00000080,
            // which is how the reversal becomes visible to the driver.
            return reversed_ipi ? __builtin_bswap32(regs[off]) : regs[off];
        case MPIC_CPU_BASE + MPIC_CPU_INTACK:
            // With the script used up, the answer is whatever the driver programmed as its
            // spurious vector, so a test for a spurious interrupt needs no entry in acks.
            if (acks.empty())
                return regs[MPIC_GREG_BASE + MPIC_GREG_SPURIOUS];
            {
                u32 v = acks.front();
                // A read consumes its vector, so a driver that read the register twice for one
                // interrupt would lose the next entry and fail the sequence checks.
                acks.erase(acks.begin());
                return v;
            }
        default:
            return regs[off];
        }
    }
    void write(u32 off, u32 v)
    {
        if (off == MPIC_CPU_BASE + MPIC_CPU_EOI)
            eois++;
        // Latched here because read() hides the bit and a later write may replace the stored
        // value.
        if (off == MPIC_GREG_BASE + MPIC_GREG_GLOBAL_CONF_0 && (v & MPIC_GREG_GCONF_RESET))
            reset_seen = true;
        // The low five bits pick out the first register in a 0x20-byte step of the source area,
        // the vector and priority one; writes to the other offsets in the step are stored
        // unchanged.
        if (!mask_sticks && off >= MPIC_IRQ_BASE && off < MPIC_CPU_BASE && (off & 0x1f) == 0)
            v &= ~MPIC_VECPRI_MASK;
        regs[off] = v;
    }
    // Looks at the stored value directly, past the special cases in read(). It indexes the map, so
    // asking for a source's vector register makes has_src() true for it afterwards.
    u32 src(unsigned int s, u32 reg = MPIC_IRQ_VECTOR_PRI) { return regs[MPIC_IRQ_BASE + s * MPIC_IRQ_STRIDE + reg]; }
    bool has_src(unsigned int s) { return regs.count(MPIC_IRQ_BASE + s * MPIC_IRQ_STRIDE); }
};

// The hooks carry no context argument, so SetUp points this at the current fixture's hw before a
// controller is created.
mpic_model *model;
// A little-endian controller: its registers hold the values above, which a
// big-endian access sees byte-swapped.
bool model_little_endian;
u32 model_read(phys_addr_t a)
{
    u32 v = model->read((u32)a - BASE);
    return model_little_endian ? __builtin_bswap32(v) : v;
}
// Swapping here as well keeps the map independent of byte order: vector 42 arrives from a
// little-endian access as 0x2a000000 and is stored as 0x0000002a.
void model_write(phys_addr_t a, u32 v) { model->write((u32)a - BASE, model_little_endian ? __builtin_bswap32(v) : v); }
seam_mmio_model mmio = {model_read, model_write};

// Trees stay loaded for the rest of the run: controllers are never freed
// and keep pointing at their nodes.
std::vector<std::unique_ptr<oftest::loaded_tree>> &trees()
{
    // Holding pointers keeps a loaded tree at its address when the vector grows, which the nodes
    // referenced by older controllers depend on.
    static std::vector<std::unique_ptr<oftest::loaded_tree>> v;
    return v;
}

// pic_extra is pasted into the controller's node as it stands, so it must be whole properties with
// their semicolons. Leaving out big_endian drops that property, which has to agree with
// model_little_endian.
std::string tree_text(const std::string &pic_extra, int cells = 4,
                      const std::string &compat = "\"fsl,mpic\", \"chrp,open-pic\"", bool big_endian = true)
{
    return "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n"
           " mpic: pic@e0040000 { interrupt-controller; #address-cells = <0>; #interrupt-cells = <" +
           std::to_string(cells) +
           ">;\n  reg = <0xe0040000 0x40000>; compatible = " + compat + ";\n"
           "  device_type = \"open-pic\"; " + (big_endian ? "big-endian; " : "") +
           "single-cpu-affinity; last-interrupt-source = <255>; " +
           pic_extra + " };\n};\n";
}

irqreturn_t handled(int, void *) { return IRQ_RET_HANDLED; }
// Counts handler runs, and its address doubles as the device cookie that request_irq and free_irq
// must both be given.
int err5_runs;
irqreturn_t err5_handler(int, void *)
{
    err5_runs++;
    return IRQ_RET_HANDLED;
}

// Owns the model and remembers the newest controller and the mappings made through map(). A test
// may call create() more than once; m then moves to the new controller while the earlier one stays
// allocated.
class MpicTest : public IrqTest {
protected:
    mpic_model hw;
    mpic *m = nullptr;
    // Mappings that TearDown still has to dispose. A test that disposes them itself must clear
    // this list, or they would be disposed twice.
    std::vector<unsigned int> mapped;

    void SetUp() override
    {
        IrqTest::SetUp();
        model = &hw;
        model_little_endian = false;
        seam_mmio = &mmio;
    }
    void TearDown() override
    {
        model_little_endian = false;
        for (unsigned int v : mapped)
            irq_dispose_mapping(v);
        IrqTest::TearDown();
    }
    mpic *create(const std::string &pic_extra = "", unsigned int flags = 0x1002, int cells = 4,
                 const std::string &compat = "\"fsl,mpic\", \"chrp,open-pic\"")
    {
        // The counter runs on across tests, which gives the trees distinct names while they stay
        // loaded together.
        static int n;
        trees().push_back(std::make_unique<oftest::loaded_tree>(
            oftest::dtb_from_text("mpic" + std::to_string(n++),
                                  tree_text(pic_extra, cells, compat, !model_little_endian))));
        // Neither a node nor an address is passed, so both have to come from the tree just loaded;
        // the start-up test sees its e0040000. The ISU size of 0 with 256 sources ends up as a
        // single unit of 256, shift 8.
        m = mpic_create(nullptr, 0, flags, 0, 256, " OpenPIC  ");
        return m;
    }
    // Addresses the specifier to the node of m, so create() must have succeeded first. The number
    // of values given becomes the cell count: map({42, 2}) is a two-cell specifier.
    unsigned int map(std::initializer_list<u32> cells)
    {
        irq_fwspec fwspec = {};
        fwspec.fwnode = of_fwnode_handle(m->node);
        for (u32 c : cells)
            fwspec.param[fwspec.param_count++] = c;
        unsigned int v = irq_create_fwspec_mapping(&fwspec);
        // Mapping a source again can return the same number, which must be listed once to be
        // disposed once. A 0 means the mapping failed and leaves nothing to dispose.
        if (v && std::find(mapped.begin(), mapped.end(), v) == mapped.end())
            mapped.push_back(v);
        return v;
    }
};

TEST_F(MpicTest, boards_arguments_give_256_sources_and_the_start_up_lines)
{
    seam_log_clear();
    ASSERT_NE(create(), nullptr);
    // The flags passed in were 0x1002; mpic_create adds 0x8100 to them.
    EXPECT_EQ(m->flags, 0x9102u);
    EXPECT_EQ(m->num_sources, 256u);
    EXPECT_EQ(m->isu_shift, 8u);
    EXPECT_EQ(m->isu_mask, 0xffu);
    // The internal vectors are packed downwards from the spurious one: four IPIs take 2043 to 2046
    // and eight timers 2035 to 2042.
    EXPECT_EQ(m->spurious_vec, 2047u);
    EXPECT_EQ(m->timer_vecs[0], 2035u);
    EXPECT_EQ(m->timer_vecs[7], 2042u);
    EXPECT_EQ(m->ipi_vecs[0], 2043u);
    EXPECT_TRUE(hw.reset_seen);
    EXPECT_EQ(mpic_main, m);
    EXPECT_EQ(irq_default_domain, m->irqhost);
    mpic_start(m);
    EXPECT_STREQ(seam_log(), "mpic: Setting up MPIC \" OpenPIC  \" version 1.2 at e0040000, max 1 CPUs\n"
                             "mpic: ISU size: 256, shift: 8, mask: ff\n"
                             "mpic: Initializing for 256 sources\n");
    // The first, a middle and the last source. Each starts masked at priority 8 with its own
    // number as the vector, so source 42 holds 0x8008002a.
    for (unsigned int s : {0u, 42u, 255u}) {
        EXPECT_EQ(hw.src(s), 0x80080000u | s) << s;
        EXPECT_EQ(hw.src(s, MPIC_IRQ_DESTINATION), 1u) << s;
    }
    EXPECT_FALSE(hw.has_src(256));
    EXPECT_EQ(hw.regs[MPIC_GREG_BASE + MPIC_GREG_SPURIOUS], 2047u);
    // Offset 0x30 is the fourth IPI's register: masked, priority 10, vector 2043 + 3.
    EXPECT_EQ(hw.regs[MPIC_GREG_BASE + MPIC_GREG_IPI_VECTOR_PRI_0 + 0x30], 0x800a0000u | 2046u);
    EXPECT_EQ(hw.regs[MPIC_CPU_BASE + MPIC_CPU_CURRENT_TASK_PRI], 0u);
    EXPECT_TRUE(hw.regs[MPIC_GREG_BASE + MPIC_GREG_GLOBAL_CONF_0] & MPIC_GREG_GCONF_8259_PTHROU_DIS);
}

// The versions sit on both sides of the two thresholds: 0x301 brings the second group of four
// timers and 0x401 the error block.
TEST_F(MpicTest, timer_count_and_error_block_follow_the_version)
{
    struct {
        u32 version;
        bool eight_timers;
        bool errors;
    } cases[] = {{0x300, false, false}, {0x301, true, false}, {0x400, true, false}, {0x401, true, true}};
    for (auto &c : cases) {
        // Clears the registers left by the previous case, whose entries would otherwise satisfy
        // the count() check below.
        hw = mpic_model{};
        hw.version = c.version;
        ASSERT_NE(create(), nullptr);
        mpic_start(m);
        // Timer 4 is the first of the second group, so its vector is 2035 + 4 = 2039, at priority
        // 9.
        u32 t4 = MPIC_TIMER_BASE + MPIC_TIMER_GROUP_STRIDE + MPIC_TIMER_VECTOR_PRI;
        EXPECT_EQ(hw.regs.count(t4) != 0, c.eight_timers) << std::hex << c.version;
        if (c.eight_timers) {
            EXPECT_EQ(hw.regs[t4], 0x80090000u | 2039u);
        }
        EXPECT_EQ((m->flags & MPIC_FSL_HAS_EIMR) != 0, c.errors) << std::hex << c.version;
        if (c.errors) {
            // The 32 error vectors lie directly below the timers: 2035 - 32 = 2003 for error 0, up
            // to 2034 for error 31.
            EXPECT_EQ(m->err_int_vecs[0], 2047u - 44);
            EXPECT_EQ(m->err_int_vecs[31], 2047u - 13);
            EXPECT_EQ(hw.regs[MPIC_ERR_INT_BASE + MPIC_ERR_INT_EIMR], 0xffffffffu);
            // The test maps nothing here: the driver itself must have mapped the summary source
            // and requested its handler.
            unsigned int summary = irq_find_mapping(m->irqhost, MPIC_FSL_ERR_INT);
            ASSERT_NE(summary, 0u);
            EXPECT_STREQ(irq_to_desc(summary)->action->name, "mpic-error-int");
        }
    }
}

TEST_F(MpicTest, demux_handles_owned_errors_and_masks_the_rest)
{
    hw.version = 0x401;
    ASSERT_NE(create(), nullptr);
    mpic_start(m);
    unsigned int summary = irq_find_mapping(m->irqhost, MPIC_FSL_ERR_INT);
    // The third cell, 1, selects an error interrupt and the fourth its number, so this is error 5
    // behind source 16.
    unsigned int err5 = map({16, 2, 1, 5});
    ASSERT_NE(err5, 0u);
    EXPECT_EQ(irq_get_irq_data(err5)->hwirq, m->err_int_vecs[5]);
    EXPECT_EQ(irq_to_desc(err5)->handle_irq, handle_level_irq);
    err5_runs = 0;
    ASSERT_EQ(request_irq(err5, err5_handler, 0, "err5", &err5_runs), 0);
    // References into a std::map survive insertions, so this one keeps following the register
    // while the driver touches others.
    u32 &eimr = hw.regs[MPIC_ERR_INT_BASE + MPIC_ERR_INT_EIMR];
    // Errors are numbered from the top bit: error 5 is 0x04000000, and requesting it leaves a mask
    // of 0xfbffffff.
    EXPECT_EQ(eimr, 0xffffffffu & ~(0x80000000u >> 5));

    // Errors 0 and 5 are pending. Error 5 is unmasked and has a handler, so the demux has work to
    // do; error 0 is masked and the test gave it no mapping.
    hw.regs[MPIC_ERR_INT_BASE + MPIC_ERR_INT_EISR] = 0x80000000u | (0x80000000u >> 5);
    seam_log_clear();
    seam_irq_flag = 0; // handlers run with interrupts masked
    EXPECT_EQ(mpic_err_demux((int)summary, m), IRQ_RET_HANDLED);
    seam_irq_flag = 1;
    EXPECT_EQ(err5_runs, 1);
    EXPECT_EQ(eimr, 0xffffffffu & ~(0x80000000u >> 5));
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);

    // Everything pending is masked: not this interrupt.
    hw.regs[MPIC_ERR_INT_BASE + MPIC_ERR_INT_EISR] = 0x80000000u;
    EXPECT_EQ(mpic_err_demux((int)summary, m), IRQ_RET_NONE);
    free_irq(err5, &err5_runs);
}

TEST_F(MpicTest, reversed_ipi_registers_are_detected)
{
    hw.reversed_ipi = true;
    ASSERT_NE(create(), nullptr);
    seam_log_clear();
    mpic_start(m);
    EXPECT_TRUE(m->flags & MPIC_BROKEN_IPI);
    EXPECT_NE(strstr(seam_log(), "mpic: Detected reversed IPI registers\n"), nullptr);
}

TEST_F(MpicTest, protected_sources_are_left_alone)
{
    // 43 is a real source, while 5000 lies far beyond the 256 and must not upset creation.
    ASSERT_NE(create("protected-sources = <43 5000>;"), nullptr);
    mpic_start(m);
    EXPECT_FALSE(hw.has_src(43));
    EXPECT_TRUE(hw.has_src(44));
    seam_log_clear();
    EXPECT_EQ(map({43, 2, 0, 0}), 0u);
    EXPECT_STREQ(seam_log(), "mpic: Mapping of source 0x2b failed, source protected by firmware !\n");

    hw.acks = {43};
    unsigned int eois = hw.eois;
    seam_log_clear();
    EXPECT_EQ(mpic_acknowledge_irq(), 0u);
    // A protected source that fires anyway is ended on the spot, because returning 0 means that no
    // flow handler will end it.
    EXPECT_EQ(hw.eois, eois + 1);
    EXPECT_STREQ(seam_log(), " OpenPIC  : Got protected source 43 !\n");
    // With protected sources listed, the others still reach their lines.
    unsigned int v = map({44, 2, 0, 0});
    ASSERT_NE(v, 0u);
    hw.acks = {44};
    EXPECT_EQ(mpic_acknowledge_irq(), v);
    // A mapped source is not ended by the acknowledge, so the count stays where the protected one
    // left it.
    EXPECT_EQ(hw.eois, eois + 1);
}

TEST_F(MpicTest, acknowledge_of_spurious_and_unmapped_vectors)
{
    ASSERT_NE(create(), nullptr);
    mpic_start(m);
    unsigned int eois = hw.eois;
    EXPECT_EQ(mpic_acknowledge_irq(), 0u); // spurious: no end of interrupt
    EXPECT_EQ(hw.eois, eois);
    // An unmapped source is ended, or its priority would block the rest.
    hw.acks = {100};
    EXPECT_EQ(mpic_acknowledge_irq(), 0u);
    EXPECT_EQ(hw.eois, eois + 1);
    unsigned int v = map({42, 2, 0, 0});
    hw.acks = {42};
    EXPECT_EQ(mpic_acknowledge_irq(), v);
    EXPECT_EQ(hw.eois, eois + 1);

    hw = mpic_model{};
    ASSERT_NE(create("", 0x1002 | MPIC_SPV_EOI), nullptr);
    mpic_start(m);
    EXPECT_EQ(mpic_acknowledge_irq(), 0u);
    // With this flag the spurious vector is ended too. The model is fresh, so a total of 1 also
    // shows that creation and start wrote no end of interrupt.
    EXPECT_EQ(hw.eois, 1u);
}

// The acknowledge reads its register once in either byte order; a
// little-endian controller's vectors come out the same as a big-endian one's.
TEST_F(MpicTest, acknowledge_in_both_byte_orders)
{
    for (bool little : {false, true}) {
        SCOPED_TRACE(little ? "little-endian" : "big-endian");
        hw = mpic_model{};
        // Must precede create(), which derives the tree's big-endian property from it; the 0x2
        // flag below has to match as well.
        model_little_endian = little;
        ASSERT_NE(create("", little ? 0x1000 : 0x1002), nullptr);
        EXPECT_EQ(m->reg_type == 0, little);
        mpic_start(m);
        unsigned int v = map({42, 2, 0, 0});
        ASSERT_NE(v, 0u);
        unsigned int eois = hw.eois;
        // Mapped (vector bits only), unmapped (ended), spurious (not ended).
        hw.acks = {0x80000000u | 42, 100, 42};
        EXPECT_EQ(mpic_acknowledge_irq(), v);
        EXPECT_EQ(mpic_acknowledge_irq(), 0u);
        EXPECT_EQ(hw.eois, eois + 1);
        EXPECT_EQ(mpic_acknowledge_irq(), v);
        EXPECT_EQ(mpic_acknowledge_irq(), 0u);
        EXPECT_EQ(hw.eois, eois + 1);
        EXPECT_EQ(_mpic_get_one_irq(m, MPIC_CPU_INTACK), 0u);
        hw.acks = {42};
        EXPECT_EQ(_mpic_get_one_irq(m, MPIC_CPU_INTACK), v);
        // Checks the write path: a vector stored in the wrong byte order would not have 42 in its
        // low bits.
        EXPECT_EQ(hw.src(42) & MPIC_VECPRI_VECTOR_MASK, 42u);
        // The next pass replaces both the model and m, so this pass's mappings are disposed here
        // and the list is emptied for TearDown.
        for (unsigned int u : mapped)
            irq_dispose_mapping(u);
        mapped.clear();
    }
}

// Without large vectors the spurious vector is 255: it and any vector past
// it fall outside the map, the spurious one unended and the others ended.
TEST_F(MpicTest, acknowledge_with_small_vectors)
{
    // Leaving "fsl,mpic" out of the compatible list is what selects the small vectors.
    ASSERT_NE(create("", 0x1002, 4, "\"chrp,open-pic\""), nullptr);
    mpic_start(m);
    ASSERT_EQ(m->spurious_vec, 255u);
    unsigned int v = map({42, 2, 0, 0});
    ASSERT_NE(v, 0u);
    unsigned int eois = hw.eois;
    // In turn: the spurious vector, one past the map, a mapped source, and one inside the map
    // without a mapping. The second and fourth are ended, hence two ends in total.
    hw.acks = {255, 300, 42, 254};
    EXPECT_EQ(mpic_acknowledge_irq(), 0u);
    EXPECT_EQ(hw.eois, eois);
    EXPECT_EQ(mpic_acknowledge_irq(), 0u);
    EXPECT_EQ(hw.eois, eois + 1);
    EXPECT_EQ(mpic_acknowledge_irq(), v);
    EXPECT_EQ(mpic_acknowledge_irq(), 0u);
    EXPECT_EQ(hw.eois, eois + 2);
}

TEST_F(MpicTest, sense_bits_and_trigger_types)
{
    ASSERT_NE(create(), nullptr);
    mpic_start(m);
    unsigned int v = map({50, 0, 0, 0}); // rising
    ASSERT_NE(v, 0u);
    irq_data *d = irq_get_irq_data(v);
    // Sense bits in the register before the call, the bits expected after it, and the type the
    // line should record. DEFAULT and NONE keep what the hardware holds and derive the type from
    // it, so no bits set reads as falling edge. BOTH is recorded as asked but programs the same
    // bits as falling.
    struct {
        unsigned int type;
        u32 hw_before;
        u32 sense_after;
        u32 recorded;
    } cases[] = {
        {IRQ_TRIGGER_BOTH, MPIC_VECPRI_POLARITY_POSITIVE, 0, IRQ_TRIGGER_BOTH},
        {IRQ_TRIGGER_RISING, 0, MPIC_VECPRI_POLARITY_POSITIVE, IRQ_TRIGGER_RISING},
        {IRQ_TRIGGER_HIGH, 0, MPIC_VECPRI_SENSE_MASK, IRQ_TRIGGER_HIGH},
        {IRQ_TRIGGER_LOW, 0, MPIC_VECPRI_SENSE_LEVEL, IRQ_TRIGGER_LOW},
        {IRQ_TRIGGER_DEFAULT, MPIC_VECPRI_SENSE_MASK, MPIC_VECPRI_SENSE_MASK, IRQ_TRIGGER_HIGH},
        {IRQ_TRIGGER_NONE, MPIC_VECPRI_SENSE_LEVEL, MPIC_VECPRI_SENSE_LEVEL, IRQ_TRIGGER_LOW},
        {IRQ_TRIGGER_DEFAULT, 0, 0, IRQ_TRIGGER_FALLING},
    };
    u32 &reg = hw.regs[MPIC_IRQ_BASE + 50 * MPIC_IRQ_STRIDE];
    for (auto &c : cases) {
        reg = (reg & ~MPIC_VECPRI_SENSE_MASK) | c.hw_before;
        // The chip has stored the trigger type itself, and this result tells the core not to copy
        // it again.
        EXPECT_EQ(mpic_set_irq_sense(d, c.type), IRQ_SET_MASK_OK_NOCOPY);
        EXPECT_EQ(reg & MPIC_VECPRI_SENSE_MASK, c.sense_after) << c.type;
        EXPECT_EQ(irqd_get_trigger_type(d), c.recorded) << c.type;
    }
    // Changing the sense must leave the mask, priority and vector as start-up set them.
    EXPECT_EQ(reg & ~MPIC_VECPRI_SENSE_MASK, 0x80080000u | 50);
    // Through the core, the line's level flag follows the chip's choice.
    EXPECT_EQ(irq_set_irq_type(v, IRQ_TRIGGER_HIGH), 0);
    EXPECT_TRUE(irq_to_desc(v)->line_state & IRQ_DATA_LEVEL);
}

TEST_F(MpicTest, four_cell_translation)
{
    ASSERT_NE(create(), nullptr);
    unsigned int E = 0xffffffffu; // refused
    // The third cell picks the kind: timers count from 2035, so {1, 0, 3, 0} is 2036, and IPIs
    // from 2043, so {2, 1, 2, 0} is 2045. Timer 8 and IPI 4 are one past their ranges. A refused
    // case needs at least three cells, as its failure message prints the third.
    struct {
        std::vector<u32> cells;
        unsigned int hw, type;
    } cases[] = {
        {{42, 2, 0, 0}, 42, IRQ_TRIGGER_HIGH},
        {{42, 2}, 42, IRQ_TRIGGER_HIGH},
        {{42, 3, 0}, 42, IRQ_TRIGGER_FALLING},
        {{42}, 42, IRQ_TRIGGER_NONE},
        {{224, 0, 0, 0}, 224, IRQ_TRIGGER_RISING},
        {{1, 0, 3, 0}, 2036, IRQ_TRIGGER_RISING},
        {{7, 1, 3, 0}, 2042, IRQ_TRIGGER_LOW},
        {{8, 0, 3, 0}, E, 0},
        {{2, 1, 2, 0}, 2045, IRQ_TRIGGER_LOW},
        {{4, 0, 2, 0}, E, 0},
        {{16, 2, 1, 5}, 16, IRQ_TRIGGER_HIGH}, // no error block: an ordinary source
        {{16, 2, 4, 0}, E, 0},
    };
    for (auto &c : cases) {
        unsigned long hw = 0;
        // Starts at a value no case expects, so a translation that left the type unset would show.
        unsigned int type = 99;
        int ret = m->irqhost->ops->xlate(m->irqhost, m->node, c.cells.data(), (unsigned int)c.cells.size(), &hw,
                                         &type);
        if (c.hw == E) {
            EXPECT_EQ(ret, -EINVAL) << c.cells[0] << "/" << c.cells[2];
            continue;
        }
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(hw, c.hw) << c.cells[0];
        EXPECT_EQ(type, c.type) << c.cells[0];
    }
    hw = mpic_model{};
    hw.version = 0x401;
    ASSERT_NE(create(), nullptr);
    // Errors run from 0 to 31, so 32 is the first number to be refused.
    const u32 err5[4] = {16, 2, 1, 5}, err32[4] = {16, 2, 1, 32};
    unsigned long out;
    unsigned int type;
    EXPECT_EQ(m->irqhost->ops->xlate(m->irqhost, m->node, err5, 4, &out, &type), 0);
    EXPECT_EQ(out, m->err_int_vecs[5]);
    EXPECT_EQ(m->irqhost->ops->xlate(m->irqhost, m->node, err32, 4, &out, &type), -EINVAL);
}

TEST_F(MpicTest, two_and_four_cell_specifiers_map_alike)
{
    // The test trees' specifiers: UART, I2C, MSI and the PCI map parents.
    const std::pair<u32, u32> specs[] = {{42, 2}, {43, 2}, {224, 0}, {231, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {24, 2}};
    // Hardware number and trigger type from the four-cell pass, in the order of specs, so that the
    // second pass can compare by index.
    std::vector<std::pair<unsigned int, u32>> four;
    ASSERT_NE(create(), nullptr);
    mpic_start(m);
    for (auto &s : specs) {
        unsigned int v = map({s.first, s.second, 0, 0});
        ASSERT_NE(v, 0u) << s.first;
        four.push_back({irq_get_irq_data(v)->hwirq, irqd_get_trigger_type(irq_get_irq_data(v))});
    }
    for (unsigned int v : mapped)
        irq_dispose_mapping(v);
    mapped.clear();
    seam_rcu_quiescent();
    hw = mpic_model{};
    ASSERT_NE(create("", 0x1002, 2), nullptr);
    mpic_start(m);
    for (size_t i = 0; i < std::size(specs); i++) {
        unsigned int v = map({specs[i].first, specs[i].second});
        ASSERT_NE(v, 0u);
        EXPECT_EQ(irq_get_irq_data(v)->hwirq, four[i].first);
        EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(v)), four[i].second) << specs[i].first;
    }
}

TEST_F(MpicTest, mapping_programs_the_source_only_without_reset)
{
    ASSERT_NE(create("pic-no-reset;"), nullptr);
    EXPECT_FALSE(hw.reset_seen);
    mpic_start(m);
    // Without a reset, start leaves the sources alone, so the register first appears when the
    // source is mapped.
    EXPECT_FALSE(hw.has_src(60));
    unsigned int v = map({60, 0, 0, 0});
    ASSERT_NE(v, 0u);
    EXPECT_EQ(hw.src(60) & (MPIC_VECPRI_VECTOR_MASK | MPIC_VECPRI_PRIORITY_MASK), 0x00080000u | 60);
    EXPECT_EQ(hw.src(60, MPIC_IRQ_DESTINATION), 1u);

    hw = mpic_model{};
    ASSERT_NE(create(), nullptr);
    mpic_start(m);
    // Start has already written this destination; with the entry erased, a write made during
    // mapping would bring it back and be noticed.
    hw.regs.erase(MPIC_IRQ_BASE + 61 * MPIC_IRQ_STRIDE + MPIC_IRQ_DESTINATION);
    ASSERT_NE(map({61, 0, 0, 0}), 0u);
    EXPECT_EQ(hw.regs.count(MPIC_IRQ_BASE + 61 * MPIC_IRQ_STRIDE + MPIC_IRQ_DESTINATION), 0u);
    EXPECT_EQ(irq_to_desc(mapped.back())->irq_data.chip, &m->hc_irq);
}

TEST_F(MpicTest, request_unmasks_and_free_masks_the_source_again)
{
    ASSERT_NE(create(), nullptr);
    mpic_start(m);
    unsigned int v = map({42, 2, 0, 0});
    // Its address is the cookie; the value is not used.
    int dev;
    ASSERT_EQ(request_irq(v, handled, 0, "serial", &dev), 0);
    EXPECT_FALSE(hw.src(42) & MPIC_VECPRI_MASK);
    EXPECT_TRUE(irq_to_desc(v)->line_state & IRQ_DATA_LEVEL);
    EXPECT_STREQ(free_irq(v, &dev), "serial");
    EXPECT_TRUE(hw.src(42) & MPIC_VECPRI_MASK);

    // A mask that never reads back is reported and given up on.
    hw.mask_sticks = false;
    seam_log_clear();
    // The driver sets the bit, the model drops it, and the wait must end with a message instead of
    // hanging.
    mpic_mask_irq(irq_get_irq_data(v));
    EXPECT_STREQ(seam_log(), "mpic_mask_irq: timeout on hwirq 42\n");
}

} // namespace
