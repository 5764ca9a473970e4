// A register model of the SoC's eSPI block with a serial NOR flash behind
// chip select 0, shared by host tests and the in-kernel suites. Bytes move
// the moment the FIFOs allow it, as if the bus clock were infinitely fast.
#pragma once
#include <morvu/types.h>
#include <morvu/spi_fsl_espi.h>

struct espi_flash_model {
    u8 *mem;   // contents, owned by the test
    u32 size;  // a power of two
    u32 jedec; // three identification bytes
    u8 status; // bit 0 busy (never set: writes finish at once), bit 1 write enabled
    u8 cmd;
    u32 pos;
    u32 addr;
    u32 written;
    u32 commands; // completed chip-select cycles
};

constexpr u8 FLASH_SR_WEL = 0x2;

struct espi_model {
    u32 mode, events, mask, cmd;
    u32 csmode[4];
    u8 txf[ESPI_FIFO_SIZE], rxf[ESPI_FIFO_SIZE];
    u32 tx_head, tx_count, rx_head, rx_count;
    bool active;
    u32 frame_len, frame_pos, skip, cs;
    // Driver faults the model saw: a write to a full transmit FIFO, a read
    // of an empty receive FIFO, an access to an unknown register.
    u32 tx_overruns, rx_underruns, bad_accesses;
    u32 frames;
    u64 bytes_shifted;
    u32 masks_written; // every value written to the mask, OR-ed
    // The first bytes of the current frame as they went out on the wire.
    u8 wire[64];
    u32 wire_len;
    bool stalled; // the bus clock stops: nothing moves

    espi_flash_model flash;
    // Called after an access that leaves an enabled event pending.
    void (*raise)(espi_model *m);
};

void espi_model_reset(espi_model *m, u8 *flash_mem, u32 flash_size);
u32 espi_model_read(espi_model *m, u32 off, unsigned int width);
void espi_model_write(espi_model *m, u32 off, u32 value, unsigned int width);
u32 espi_model_spie(const espi_model *m);
bool espi_model_pending(const espi_model *m);

// Points the driver's register accessors at m (null: the real registers).
void espi_model_attach(espi_model *m);
