// A register model of the SoC's DDR controller, L2 cache and PCI/PCIe
// error blocks, shared by host tests and the in-kernel suites. Each block
// is a plain register file whose error-detect register is write-1-to-clear;
// a block binds to the first mapping the driver uses after the test names it.
#pragma once
#include <morvu/types.h>

enum class edac_model_kind { ddr, l2, pci };

struct edac_model_block {
    edac_model_kind kind;
    void *base; // bound on first use
    u32 regs[0x1000 / 4];
    u32 writes[0x1000 / 4]; // writes per register
    u32 last_written[0x1000 / 4];
};

struct edac_model {
    edac_model_block blocks[4];
    int nblocks;
    int pending; // block the next unknown mapping binds to, -1 none
    u32 bad_accesses;
};

void edac_model_reset(edac_model *m);
// Adds a block of that kind; the next new mapping the driver uses is it.
edac_model_block *edac_model_add(edac_model *m, edac_model_kind kind);
inline u32 &edac_model_reg(edac_model_block *b, u32 off) { return b->regs[off / 4]; }
// Points the drivers' register accessors at m (null: the real registers).
void edac_model_attach(edac_model *m);
