// The SoC error blocks' register model: see mpc85xx_edac_model.h.
#include "mpc85xx_edac_model.h"
#include <morvu/mpc85xx_edac.h>
#include <morvu/string.h>

namespace {

constinit edac_model *attached = nullptr;

edac_model_block *block_of(edac_model *m, void *base)
{
    for (int i = 0; i < m->nblocks; i++) {
        if (m->blocks[i].base == base)
            return &m->blocks[i];
    }
    if (m->pending >= 0) {
        edac_model_block *b = &m->blocks[m->pending];
        b->base = base;
        m->pending = -1;
        return b;
    }
    return nullptr;
}

u32 detect_offset(edac_model_kind k)
{
    switch (k) {
    case edac_model_kind::ddr:
        return MPC85XX_MC_ERR_DETECT;
    case edac_model_kind::l2:
        return MPC85XX_L2_ERRDET;
    case edac_model_kind::pci:
        return MPC85XX_PCI_ERR_DR;
    }
    return 0;
}

u32 model_read(void *base, u32 off)
{
    edac_model_block *b = block_of(attached, base);
    if (!b || off >= sizeof(b->regs) || (off & 3)) {
        attached->bad_accesses++;
        return 0;
    }
    return b->regs[off / 4];
}

void model_write(void *base, u32 off, u32 value)
{
    edac_model_block *b = block_of(attached, base);
    if (!b || off >= sizeof(b->regs) || (off & 3)) {
        attached->bad_accesses++;
        return;
    }
    b->writes[off / 4]++;
    b->last_written[off / 4] = value;
    if (off == detect_offset(b->kind))
        b->regs[off / 4] &= ~value;
    else
        b->regs[off / 4] = value;
}

constinit const mpc85xx_edac_bus_ops model_ops = {model_read, model_write};

} // namespace

void edac_model_reset(edac_model *m)
{
    memset(m, 0, sizeof(*m));
    m->pending = -1;
}

edac_model_block *edac_model_add(edac_model *m, edac_model_kind kind)
{
    edac_model_block *b = &m->blocks[m->nblocks];
    b->kind = kind;
    m->pending = m->nblocks++;
    return b;
}

void edac_model_attach(edac_model *m)
{
    attached = m;
    mpc85xx_edac_bus_override = m ? &model_ops : nullptr;
}
