// The state of one partition-table scan and the calls the table parsers
// share: reading a sector through the disk's page cache and filling a slot.
#pragma once
#include <morvu/blkdev.h>

struct page;

struct part_slot {
    u64 from;
    u64 size; // sectors; 0 = empty
    int flags;
    bool has_info;
    part_info_record info;
};

struct part_scan_state {
    block_device *bdev;
    char name[disk_name_len];
    part_slot *slots;
    int next;
    int limit;
    bool beyond_end;
    char *log_line; // one page
};

// A mapped sector of the scan: the data and the page to release.
struct part_sector {
    page *pg;
};

// 512 bytes of the sector, or null (the page holding it could not be read,
// or the sector lies at or beyond the capacity, which marks the state).
const u8 *part_sector_read(part_scan_state *state, u64 sector, part_sector *handle);
void part_sector_put(part_sector *handle);
void part_slot_put(part_scan_state *state, int n, u64 from, u64 size);
// Appends to the scan's log line, never past one page.
__attribute__((format(printf, 2, 3))) void part_log(part_scan_state *state, const char *fmt, ...);
// The capacity in 512-byte sectors of the scanned disk.
u64 part_scan_capacity(const part_scan_state *state);
unsigned part_scan_block_size(const part_scan_state *state);

// The parsers, tried in this order: 1 recognised, 0 not, negative on a read error.
int gpt_table_parse(part_scan_state *state);
int msdos_table_parse(part_scan_state *state);
extern bool gpt_forced;

// Runs the parsers over a prepared state: 1 when one recognised a table, 0
// when none did, else the error (-ENOSPC when a read went beyond the end).
int part_table_recognise(part_scan_state *state);
