// The test image's flash chip: RAM (a reserved range of the tree, the
// ivshmem BAR, or memory a suite allocates) driven as a NOR-like chip
// (programming only clears bits) or a NAND-like one (whole sub-pages, an
// OOB area, bad blocks), with fault switches a suite or debugfs sets.
// Tree nodes are "morvu,test-ram-flash": "memory-region" or
// "morvu,ivshmem", and the geometry properties below; the "partitions"
// child decides the layout.
#pragma once
#include <morvu/mtd/mtd.h>

struct kt_flash_geometry {
    u8 type = mtd_type_nor; // mtd_type_nor or mtd_type_nand
    u64 size = 0;
    u32 erasesize = 64 << 10;
    u32 writesize = 1;
    int subpage_shift = 0;
    u32 write_buffer_size = 64;
    u32 oobsize = 0;
    u32 ecc_strength = 0;
    bool read_only = false;
};

// Switches, each a count-down from the moment it is set: the n-th write
// or erase from then fails with -EIO (an erase with failed_at at its
// start); the n-th program from then is torn half-way and every later
// program and erase is dropped until the emulator restarts (a power cut).
// Reads touching block `read_error_block` report `read_flips` corrected
// flips, or with `read_fail` 1 -EUCLEAN and 2 -EBADMSG.
struct kt_flash_faults {
    u32 fail_write = 0;
    u32 fail_erase = 0;
    u32 cut_after = 0;
    u64 read_error_block = ~0ull;
    u32 read_flips = 0;
    u32 read_fail = 0;
};

struct kt_flash {
    mtd_device mtd;
    kt_flash_geometry geo;
    u8 *mem;
    u8 *oob;
    unsigned long *bad; // one bit per erase block
    kt_flash_faults faults;
    bool cut;           // the power is off
    u32 writes, erases, programs, reads, syncs;
    u64 last_erase_start, last_erase_len;
    u64 last_read_from;
    size_t last_read_len;
    bool owns_mem;
    // The out-of-band area lives in the second half of the ivshmem window
    // ("morvu,ivshmem-oob"), so that it outlives the emulator too.
    bool oob_in_window;
    dentry *debug_dir;
    char label[32];
};

// A flash over mem (or over memory allocated here when mem is null),
// filled with 0xff when erase is set; not registered. Null on failure.
kt_flash *kt_flash_create(const kt_flash_geometry &geo, void *mem, const char *name, bool erase);
void kt_flash_destroy(kt_flash *f);
// The probed chips of the tree, by index of probe, or null.
kt_flash *kt_flash_probed(int n);
