// Arbitrary interrupt specifiers of 0 to 16 cells through the MPIC's
// translation and the domain mapping, on a register model of a version 2.0
// controller and of a 4.1 one with the error block: no crash or undefined
// behaviour, and nothing past the 256 sources is mapped but timer vectors
// (and error vectors on the 4.1 model).
#include <cstdint>
#include <cstring>
#include <map>
#include "host_names.h"
#include "seam.h"
#include <morvu/of.h>
#include <morvu/irq.h>
#include <morvu/irqdomain.h>
#include <morvu/radix-tree.h>
#include <morvu/rcupdate.h>
#include <asm/io.h>
#include <asm/mpic.h>

void ppc_dt_add_memory(u64, u64) {}
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }

namespace {

constexpr u32 BASE = 0xe0040000;

// Registers of one controller, keyed by offset from BASE. A register never written reads as 0,
// because the map's operator[] inserts a zero entry.
struct model {
    std::map<u32, u32> regs;
    u32 version;
};
model models[2] = {{{}, 0x0200}, {{}, 0x0401}};
// Both controllers sit at the same BASE address, so this pointer alone decides whose registers an
// access reaches. Set it before any call that may touch a controller.
model *cur;

u32 model_read(phys_addr_t a)
{
    u32 off = (u32)a - BASE;
    if (off == MPIC_BRR1)
        return 0x00400000 | cur->version;
    if (off == MPIC_GREG_BASE + MPIC_GREG_FEATURE_0)
        return 0x004f0002;
    // The reset bit always reads as clear, whatever was written, so code that sets it and polls
    // for completion sees the reset finished at once.
    if (off == MPIC_GREG_BASE + MPIC_GREG_GLOBAL_CONF_0)
        return cur->regs[off] & ~MPIC_GREG_GCONF_RESET;
    return cur->regs[off];
}
void model_write(phys_addr_t a, u32 v) { cur->regs[(u32)a - BASE] = v; }
seam_mmio_model mmio = {model_read, model_write};

// A root and one controller node per model, built by hand.
struct prop_store {
    // The nodes keep pointers into this storage, so it has to live as long as they do; the
    // instances are therefore globals.
    of_property props[9];
    u32 reg[2];
    u32 cells[3];
};
of_node root_node, pic_nodes[2];
prop_store root_props, pic_props[2];
// Two strings in one property, split by the inner NUL; sizeof also counts the final terminator.
const char compat[] = "fsl,mpic\0chrp,open-pic";

void set_prop(of_property *p, const char *name, const void *value, int len, of_property *next)
{
    p->name = name;
    p->value = const_cast<void *>(value);
    p->length = len;
    p->next = next;
}

// Each property list is linked from its tail to its head, since set_prop takes the next element's
// address. Cells go through fdt32_st because property values are big-endian.
void build_tree()
{
    fdt32_st(&root_props.cells[0], 1);
    fdt32_st(&root_props.cells[1], 1);
    set_prop(&root_props.props[1], "#size-cells", &root_props.cells[1], 4, nullptr);
    set_prop(&root_props.props[0], "#address-cells", &root_props.cells[0], 4, &root_props.props[1]);
    root_node.full_name = "/";
    root_node.name = "";
    root_node.properties = &root_props.props[0];
    root_node.fwnode.ops = &of_fwnode_ops;
    for (int i = 0; i < 2; i++) {
        prop_store &s = pic_props[i];
        fdt32_st(&s.reg[0], BASE);
        fdt32_st(&s.reg[1], 0x40000);
        fdt32_st(&s.cells[0], 4);
        fdt32_st(&s.cells[1], 0);
        fdt32_st(&s.cells[2], 255);
        of_property *p = s.props;
        set_prop(&p[6], "last-interrupt-source", &s.cells[2], 4, nullptr);
        set_prop(&p[5], "big-endian", nullptr, 0, &p[6]);
        set_prop(&p[4], "#address-cells", &s.cells[1], 4, &p[5]);
        set_prop(&p[3], "#interrupt-cells", &s.cells[0], 4, &p[4]);
        set_prop(&p[2], "interrupt-controller", nullptr, 0, &p[3]);
        set_prop(&p[1], "compatible", compat, sizeof(compat), &p[2]);
        set_prop(&p[0], "reg", s.reg, 8, &p[1]);
        of_node &n = pic_nodes[i];
        n.full_name = i ? "/pic401@e0040000" : "/pic@e0040000";
        n.name = "pic";
        n.properties = p;
        n.parent = &root_node;
        n.fwnode.ops = &of_fwnode_ops;
    }
    root_node.child = &pic_nodes[0];
    pic_nodes[0].sibling = &pic_nodes[1];
}

mpic *controllers[2];

// Runs its body once per process. Descriptors, tree and register model must be in place before the
// first mpic_create, and the controllers then persist across inputs.
void setup()
{
    if (controllers[0])
        return;
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    irq_descs_early_init();
    build_tree();
    seam_mmio = &mmio;
    for (int i = 0; i < 2; i++) {
        cur = &models[i];
        controllers[i] = mpic_create(&pic_nodes[i], 0, 0x1002, 0, 256, " OpenPIC  ");
        if (!controllers[i])
            __builtin_trap();
        mpic_start(controllers[i]);
    }
}

// The timer and error vector ranges are inclusive at both ends; the error range counts only when
// the controller's flags include MPIC_FSL_HAS_EIMR.
bool allowed(const mpic *m, unsigned int hw)
{
    if (hw < m->num_sources)
        return true;
    if (hw >= m->timer_vecs[0] && hw <= m->timer_vecs[7])
        return true;
    return (m->flags & MPIC_FSL_HAS_EIMR) && hw >= m->err_int_vecs[0] && hw <= m->err_int_vecs[31];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size < 1)
        return 0;
    int which = data[0] & 1;
    // Bit 0 picks the controller and the other bits the cell count, 0 to 16: 0x0b gives controller
    // 1 with 5 cells, 0x23 gives controller 1 with 17 % 17 = 0.
    unsigned int count = (data[0] >> 1) % 17;
    data++;
    size--;
    mpic *m = controllers[which];
    cur = &models[which];

    irq_fwspec fwspec = {};
    fwspec.fwnode = of_fwnode_handle(&pic_nodes[which]);
    fwspec.param_count = count;
    // Cells are read big-endian and input may run out midway: with only 12 34 left, this cell
    // becomes 0x1234 and later ones 0.
    for (unsigned int i = 0; i < count; i++) {
        u32 v = 0;
        for (int b = 0; b < 4 && size; b++, data++, size--)
            v = v << 8 | *data;
        fwspec.param[i] = v;
    }

    if (count) {
        unsigned long hw;
        unsigned int type;
        int ret = m->irqhost->ops->xlate(m->irqhost, &pic_nodes[which], fwspec.param, count, &hw, &type);
        // A successful translation may set only the low four bits of the trigger type.
        if (!ret && type & ~0xfu)
            __builtin_trap();
    }

    // Mappings that already existed are left; new ones are checked and undone.
    unsigned int before = 0;
    if (count) {
        unsigned long hw;
        unsigned int type;
        // The width check comes before the cast, which would turn 0x100000000 into source 0. If
        // translation fails, before stays 0, which matches no valid virq.
        if (!m->irqhost->ops->xlate(m->irqhost, &pic_nodes[which], fwspec.param, count, &hw, &type) &&
            hw <= 0xffffffffUL)
            before = irq_find_mapping(m->irqhost, (unsigned int)hw);
    }
    unsigned int virq = irq_create_fwspec_mapping(&fwspec);
    if (virq) {
        irq_data *d = irq_get_irq_data(virq);
        if (!d || d->domain != m->irqhost || !allowed(m, d->hwirq))
            __builtin_trap();
        // Controllers outlive the input, so a new mapping left behind would change what later
        // inputs meet. One that was there beforehand is not this run's to dispose of.
        if (virq != before)
            irq_dispose_mapping(virq);
    }
    seam_rcu_quiescent();
    return 0;
}
