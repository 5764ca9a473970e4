// State shared by the QUICC Engine's files and looked at by its tests.
#pragma once
#include <morvu/qe.h>
#include <morvu/genalloc.h>
#include <morvu/list.h>

struct of_node;

// The QE node: compatible "fsl,qe", else device type "qe".
of_node *qe_get_device_node();

// Checks an image of at most avail readable bytes as the upload does; 0 or
// the upload's error. Logs each refusal.
[[nodiscard]] int qe_firmware_check(const u8 *fw, size_t avail);

extern u8 qe_snum_table[256];
extern unsigned int qe_snum_count;
extern unsigned long qe_snum_state[256 / (8 * sizeof(unsigned long))];
extern unsigned int qe_brg_clk;
extern bool qe_firmware_uploaded;
extern bool qe_firmware_info_read;
extern qe_fw_info qe_fw_info_data;
extern s32 qe_sdma_buf_offset;

// One MURAM block handed out, newest first on muram_block_list.
struct muram_block {
    list_head head;
    s32 start;
    unsigned long size;
};

extern gen_pool *muram_pool;
extern phys_addr_t muram_pbase;
extern u8 *muram_vbase;
extern list_head muram_block_list;

// Parallel I/O ports, mapped by the board set-up.
extern qe_pio_regs *par_io;
extern unsigned int num_par_io_ports;
