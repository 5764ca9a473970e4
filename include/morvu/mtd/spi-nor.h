// SPI-NOR flash: the device record, its parameters and erase layout, the
// parts tables' records and the SFDP tables read from the chip.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/mtd/mtd.h>

struct device;
struct spi_mem_dev;
struct spi_mem_map_desc;
struct spi_mem_op;
struct spi_nor_device;
struct spi_nor_params;

// Bus widths of one command: instruction in bits 16-23, address in 8-15,
// data in 0-7.
using spi_nor_proto = u32;

constexpr spi_nor_proto spi_nor_proto_make(u32 inst, u32 addr, u32 data) { return inst << 16 | addr << 8 | data; }
constexpr u32 spi_nor_proto_inst_width(spi_nor_proto p) { return (p >> 16) & 0xFF; }
constexpr u32 spi_nor_proto_addr_width(spi_nor_proto p) { return (p >> 8) & 0xFF; }
constexpr u32 spi_nor_proto_data_width(spi_nor_proto p) { return p & 0xFF; }

constexpr spi_nor_proto spi_nor_proto_1_1_1 = spi_nor_proto_make(1, 1, 1);
constexpr spi_nor_proto spi_nor_proto_1_1_2 = spi_nor_proto_make(1, 1, 2);
constexpr spi_nor_proto spi_nor_proto_1_2_2 = spi_nor_proto_make(1, 2, 2);
constexpr spi_nor_proto spi_nor_proto_2_2_2 = spi_nor_proto_make(2, 2, 2);
constexpr spi_nor_proto spi_nor_proto_1_1_4 = spi_nor_proto_make(1, 1, 4);
constexpr spi_nor_proto spi_nor_proto_1_4_4 = spi_nor_proto_make(1, 4, 4);
constexpr spi_nor_proto spi_nor_proto_4_4_4 = spi_nor_proto_make(4, 4, 4);
constexpr spi_nor_proto spi_nor_proto_1_1_8 = spi_nor_proto_make(1, 1, 8);
constexpr spi_nor_proto spi_nor_proto_1_8_8 = spi_nor_proto_make(1, 8, 8);
constexpr spi_nor_proto spi_nor_proto_8_8_8 = spi_nor_proto_make(8, 8, 8);
static_assert(spi_nor_proto_1_1_4 == 0x10104);

// Device option flags (spi_nor_device::flags).
constexpr u32 spi_nor_opt_use_fsr = 1u << 0;
constexpr u32 spi_nor_opt_has_sr_tb = 1u << 1;
constexpr u32 spi_nor_opt_no_chip_erase = 1u << 2;
constexpr u32 spi_nor_opt_xsr_ready = 1u << 3;
constexpr u32 spi_nor_opt_use_clsr = 1u << 4;
constexpr u32 spi_nor_opt_broken_reset = 1u << 5;
constexpr u32 spi_nor_opt_4b_opcodes = 1u << 6;
constexpr u32 spi_nor_opt_has_4bait = 1u << 7;
constexpr u32 spi_nor_opt_has_lock = 1u << 8;
constexpr u32 spi_nor_opt_has_16bit_sr = 1u << 9;
constexpr u32 spi_nor_opt_no_read_cr = 1u << 10;
constexpr u32 spi_nor_opt_has_sr_tb_bit6 = 1u << 11;
constexpr u32 spi_nor_opt_has_4bit_bp = 1u << 12;
constexpr u32 spi_nor_opt_has_sr_bp3_bit6 = 1u << 13;

// Read (bits 0-14) and program (bits 16-22) modes.
constexpr u32 spi_nor_cap_read = 1u << 0;
constexpr u32 spi_nor_cap_read_fast = 1u << 1;
constexpr u32 spi_nor_cap_read_1_1_1_dtr = 1u << 2;
constexpr u32 spi_nor_cap_read_1_1_2 = 1u << 3;
constexpr u32 spi_nor_cap_read_1_2_2 = 1u << 4;
constexpr u32 spi_nor_cap_read_2_2_2 = 1u << 5;
constexpr u32 spi_nor_cap_read_1_2_2_dtr = 1u << 6;
constexpr u32 spi_nor_cap_read_1_1_4 = 1u << 7;
constexpr u32 spi_nor_cap_read_1_4_4 = 1u << 8;
constexpr u32 spi_nor_cap_read_4_4_4 = 1u << 9;
constexpr u32 spi_nor_cap_read_1_4_4_dtr = 1u << 10;
constexpr u32 spi_nor_cap_read_1_1_8 = 1u << 11;
constexpr u32 spi_nor_cap_read_1_8_8 = 1u << 12;
constexpr u32 spi_nor_cap_read_8_8_8 = 1u << 13;
constexpr u32 spi_nor_cap_read_1_8_8_dtr = 1u << 14;
constexpr u32 spi_nor_cap_pp = 1u << 16;
constexpr u32 spi_nor_cap_pp_1_1_4 = 1u << 17;
constexpr u32 spi_nor_cap_pp_1_4_4 = 1u << 18;
constexpr u32 spi_nor_cap_pp_4_4_4 = 1u << 19;
constexpr u32 spi_nor_cap_pp_1_1_8 = 1u << 20;
constexpr u32 spi_nor_cap_pp_1_8_8 = 1u << 21;
constexpr u32 spi_nor_cap_pp_8_8_8 = 1u << 22;
constexpr u32 spi_nor_cap_read_mask = 0x7FFF;
constexpr u32 spi_nor_cap_pp_mask = 0x7F0000;
constexpr u32 spi_nor_cap_all = spi_nor_cap_read_mask | spi_nor_cap_pp_mask;
constexpr u32 spi_nor_cap_x_x_x = 0x482220;
constexpr u32 spi_nor_cap_dtr = 0x4444;
static_assert(spi_nor_cap_all == 0x7F7FFF);
static_assert(spi_nor_cap_x_x_x == (spi_nor_cap_read_2_2_2 | spi_nor_cap_read_4_4_4 | spi_nor_cap_read_8_8_8 |
                                    spi_nor_cap_pp_4_4_4 | spi_nor_cap_pp_8_8_8));

constexpr u32 spi_nor_num_reads = 15;
constexpr u32 spi_nor_num_programs = 7;
// Index of a program mode in spi_nor_params::programs.
constexpr u32 spi_nor_program_index(u32 cap) { return __builtin_ctz(cap) - 16; }

struct spi_nor_read_setting {
    u8 num_mode_clocks;
    u8 num_wait_states;
    u8 opcode;
    spi_nor_proto proto;
};

struct spi_nor_program_setting {
    u8 opcode;
    spi_nor_proto proto;
};

struct spi_nor_erase_kind {
    u32 size; // 0: not present
    u32 size_shift;
    u32 size_mask;
    u8 opcode;
    u8 index; // position before sorting
};

// A zone's start is offset with the flag bits cleared.
constexpr u64 spi_nor_zone_kind_mask = 0x0F;
constexpr u64 spi_nor_zone_last = 0x10;
constexpr u64 spi_nor_zone_overlaid = 0x20;
constexpr u64 spi_nor_zone_flags_mask = 0x3F;

struct spi_nor_erase_zone {
    u64 offset;
    u64 size;
};

struct spi_nor_erase_cmd {
    list_head list;
    u32 count;
    u32 size;
    u8 opcode;
};

constexpr u32 spi_nor_erase_kinds = 4;

struct spi_nor_erase_layout {
    spi_nor_erase_zone *zones; // ends at the zone flagged last
    spi_nor_erase_zone uniform_zone;
    spi_nor_erase_kind kinds[spi_nor_erase_kinds]; // smallest first
    u8 uniform_mask;                               // 0: non-uniform chip
};

struct spi_nor_protect_ops {
    int (*lock)(spi_nor_device *nor, loff_t ofs, u64 len);
    int (*unlock)(spi_nor_device *nor, loff_t ofs, u64 len);
    int (*is_locked)(spi_nor_device *nor, loff_t ofs, u64 len);
};

struct spi_nor_params {
    u64 size;
    u32 page_size;
    u32 caps;
    spi_nor_read_setting reads[spi_nor_num_reads];
    spi_nor_program_setting programs[spi_nor_num_programs];
    spi_nor_erase_layout erase_layout;
    int (*quad_enable)(spi_nor_device *nor);
    int (*set_4byte_mode)(spi_nor_device *nor, bool enable);
    u32 (*convert_addr)(spi_nor_device *nor, u32 addr);
    int (*setup)(spi_nor_device *nor, u32 caps);
    const spi_nor_protect_ops *protect_ops;
};

// Host-controller road; nothing on this system supplies one.
struct spi_nor_host_ops {
    int (*prepare)(spi_nor_device *nor);
    void (*unprepare)(spi_nor_device *nor);
    int (*read_reg)(spi_nor_device *nor, u8 opcode, u8 *buf, size_t len);
    int (*write_reg)(spi_nor_device *nor, u8 opcode, const u8 *buf, size_t len);
    ssize_t (*read)(spi_nor_device *nor, loff_t from, size_t len, u8 *buf);
    ssize_t (*write)(spi_nor_device *nor, loff_t to, size_t len, const u8 *buf);
    int (*erase)(spi_nor_device *nor, loff_t offs);
};

// SFDP: the 16-byte header at address 0 and the 8-byte parameter headers.
struct sfdp_parameter_header {
    u8 id_lsb;
    u8 minor;
    u8 major;
    u8 length; // in 32-bit words
    u8 parameter_table_pointer[3];
    u8 id_msb;
};
static_assert(sizeof(sfdp_parameter_header) == 8);

struct sfdp_header {
    u32 signature; // little-endian "SFDP"
    u8 minor;
    u8 major;
    u8 nph; // parameter headers after the BFPT's
    u8 unused;
    sfdp_parameter_header bfpt_header;
};
static_assert(sizeof(sfdp_header) == 16);

constexpr u32 sfdp_signature = 0x50444653;
constexpr u16 sfdp_bfpt_id = 0xFF00;
constexpr u16 sfdp_sector_map_id = 0xFF81;
constexpr u16 sfdp_4bait_id = 0xFF84;
constexpr u8 sfdp_read_opcode = 0x5A;
constexpr u32 bfpt_dword_max = 20;
constexpr u32 bfpt_dword_max_jesd216 = 9;

constexpr u16 sfdp_param_id(const sfdp_parameter_header &h) { return u16(h.id_msb << 8 | h.id_lsb); }
constexpr u32 sfdp_param_table_addr(const sfdp_parameter_header &h)
{
    return u32(h.parameter_table_pointer[2]) << 16 | u32(h.parameter_table_pointer[1]) << 8 |
           h.parameter_table_pointer[0];
}

struct spi_nor_part_hooks {
    void (*default_params)(spi_nor_device *nor) = nullptr;
    int (*post_bfpt)(spi_nor_device *nor, const sfdp_parameter_header *bfpt_header, const u32 *bfpt,
                     spi_nor_params *params) = nullptr;
    void (*post_sfdp)(spi_nor_device *nor) = nullptr;
};

// Part flags of a parts-table row.
constexpr u32 spi_nor_part_sect_4k = 1u << 0;
constexpr u32 spi_nor_part_no_erase = 1u << 1;
constexpr u32 spi_nor_part_sst_write = 1u << 2;
constexpr u32 spi_nor_part_no_fr = 1u << 3;
constexpr u32 spi_nor_part_sect_4k_pmc = 1u << 4;
constexpr u32 spi_nor_part_dual_read = 1u << 5;
constexpr u32 spi_nor_part_quad_read = 1u << 6;
constexpr u32 spi_nor_part_use_fsr = 1u << 7;
constexpr u32 spi_nor_part_has_lock = 1u << 8;
constexpr u32 spi_nor_part_has_sr_tb = 1u << 9;
constexpr u32 spi_nor_part_xsr_ready = 1u << 10;
constexpr u32 spi_nor_part_4b_opcodes = 1u << 11;
constexpr u32 spi_nor_part_no_chip_erase = 1u << 12;
constexpr u32 spi_nor_part_skip_sfdp = 1u << 13;
constexpr u32 spi_nor_part_use_clsr = 1u << 14;
constexpr u32 spi_nor_part_octal_read = 1u << 15;
constexpr u32 spi_nor_part_sr_tb_bit6 = 1u << 16;
constexpr u32 spi_nor_part_4bit_bp = 1u << 17;
constexpr u32 spi_nor_part_sr_bp3_bit6 = 1u << 18;

struct spi_nor_part_info {
    const char *name;
    u8 id[6];
    u8 id_len; // 0: found by name only
    u32 sector_size;
    u16 n_sectors;
    u16 page_size;
    u16 addr_width; // 0: from the size
    u32 flags;
    const spi_nor_part_hooks *hooks;
};

struct spi_nor_vendor {
    const char *name;
    const spi_nor_part_info *parts;
    u32 nparts;
    const spi_nor_part_hooks *hooks;
};

struct spi_nor_device {
    mtd_device mtd; // driver_data points back here
    sleep_mutex lock;
    device *dev;
    spi_mem_dev *spimem; // null on the host-controller road
    u8 *bounce_buf;
    u32 bounce_size;
    const spi_nor_part_info *part;
    const spi_nor_vendor *vendor;
    u32 page_size;
    u8 addr_width;
    u8 erase_opcode;
    u8 read_opcode;
    u8 read_dummy;
    u8 program_opcode;
    spi_nor_proto read_proto;
    spi_nor_proto write_proto;
    spi_nor_proto reg_proto;
    bool sst_write_second;
    u32 flags;
    const spi_nor_host_ops *host_ops;
    spi_nor_params *params;
    spi_mem_map_desc *read_map; // null: plain memory operations
    spi_mem_map_desc *write_map;
    void *priv;
};

// Opcodes with a 4-byte address of their own; others are returned unchanged.
constexpr u8 spi_nor_convert_3to4_read(u8 op)
{
    constexpr u8 map[][2] = {{0x03, 0x13}, {0x0B, 0x0C}, {0x3B, 0x3C}, {0xBB, 0xBC}, {0x6B, 0x6C}, {0xEB, 0xEC},
                             {0x8B, 0x7C}, {0xCB, 0xCC}, {0x0D, 0x0E}, {0xBD, 0xBE}, {0xED, 0xEE}};
    for (const auto &m : map)
        if (m[0] == op)
            return m[1];
    return op;
}

constexpr u8 spi_nor_convert_3to4_program(u8 op)
{
    constexpr u8 map[][2] = {{0x02, 0x12}, {0x32, 0x34}, {0x38, 0x3E}, {0x82, 0x84}, {0xC2, 0x8E}};
    for (const auto &m : map)
        if (m[0] == op)
            return m[1];
    return op;
}

constexpr u8 spi_nor_convert_3to4_erase(u8 op)
{
    constexpr u8 map[][2] = {{0x20, 0x21}, {0x52, 0x5C}, {0xD8, 0xDC}};
    for (const auto &m : map)
        if (m[0] == op)
            return m[1];
    return op;
}

// Register and transfer operations; they need the SPI bus. Called with the
// device lock held; they sleep.
[[nodiscard]] ssize_t spi_nor_read_chunk(spi_nor_device *nor, loff_t from, size_t len, u8 *buf);
[[nodiscard]] ssize_t spi_nor_write_chunk(spi_nor_device *nor, loff_t to, size_t len, const u8 *buf);
[[nodiscard]] int spi_nor_read_status(spi_nor_device *nor, u8 *sr);
[[nodiscard]] int spi_nor_read_config(spi_nor_device *nor, u8 *cr);
[[nodiscard]] int spi_nor_read_status2(spi_nor_device *nor, u8 *sr2);
[[nodiscard]] int spi_nor_read_xsr(spi_nor_device *nor, u8 *sr);
[[nodiscard]] int spi_nor_write_enable(spi_nor_device *nor);
[[nodiscard]] int spi_nor_write_disable(spi_nor_device *nor);
// The caller has sent write enable; returns after the ready poll.
[[nodiscard]] int spi_nor_write_status(spi_nor_device *nor, const u8 *sr, size_t n);
[[nodiscard]] int spi_nor_write_sr1_verify(spi_nor_device *nor, u8 sr);
[[nodiscard]] int spi_nor_write_sr_verify(spi_nor_device *nor, u8 sr);
[[nodiscard]] int spi_nor_write_cr_verify(spi_nor_device *nor, u8 cr);
[[nodiscard]] int spi_nor_write_ext_addr(spi_nor_device *nor, u8 ear);
[[nodiscard]] int spi_nor_wait_ready_timeout(spi_nor_device *nor, unsigned long ticks);
[[nodiscard]] int spi_nor_wait_ready(spi_nor_device *nor);
[[nodiscard]] int spi_nor_erase_one(spi_nor_device *nor, u32 addr);
[[nodiscard]] int spi_nor_4byte_mode_en4b(spi_nor_device *nor, bool enable);
[[nodiscard]] int spi_nor_4byte_mode_bank_reg(spi_nor_device *nor, bool enable);
// Points a data phase the controller cannot use in place (on the stack,
// outside the linear map) at the bounce buffer, cut to its size.
bool spi_nor_bounce_check(spi_nor_device *nor, spi_mem_op *op);
[[nodiscard]] int spi_nor_lock_prep(spi_nor_device *nor);
void spi_nor_unlock_unprep(spi_nor_device *nor);

// Quad-enable methods the parameters may name.
int spi_nor_quad_enable_sr2_bit1(spi_nor_device *nor);
int spi_nor_quad_enable_sr1_bit6(spi_nor_device *nor);
int spi_nor_quad_enable_sr2_bit7(spi_nor_device *nor);

// Reads the chip's SFDP area and fills params from it; on an error the
// caller puts its copy of the parameters back.
[[nodiscard]] int sfdp_parse(spi_nor_device *nor, spi_nor_params *params);
[[nodiscard]] int sfdp_read_bytes(spi_nor_device *nor, u32 addr, size_t len, void *buf);

// Status register 1 block protection.
constexpr u8 spi_nor_sr_bp_mask = 0x1C;
constexpr u8 spi_nor_sr_bp_mask_4bit = 0x3C;
constexpr u8 spi_nor_sr_bp_mask_bp3_bit6 = 0x5C;
constexpr u8 spi_nor_sr_tb_bit5 = 0x20;
constexpr u8 spi_nor_sr_tb_bit6 = 0x40;
constexpr u8 spi_nor_sr_srwd = 0x80;

u8 spi_nor_sr_bp_bits(const spi_nor_device *nor);
u8 spi_nor_sr_tb_bit(const spi_nor_device *nor);
u64 spi_nor_sr_min_protect_len(const spi_nor_device *nor);
void spi_nor_sr_protected_range(const spi_nor_device *nor, u8 sr, loff_t *ofs, u64 *len);
// Whether [ofs, ofs + len) lies inside (locked) or wholly outside
// (unlocked) the range sr protects. A zero length is locked.
bool spi_nor_sr_range_locked(const spi_nor_device *nor, u8 sr, loff_t ofs, u64 len);
bool spi_nor_sr_range_unlocked(const spi_nor_device *nor, u8 sr, loff_t ofs, u64 len);
// The status value that protects (or leaves protected) what a lock or an
// unlock of [ofs, ofs + len) asks, from the value now in the register;
// *sr_new equal to old means nothing needs writing. -EINVAL when the bits
// cannot express it or it would undo protection the caller did not name.
[[nodiscard]] int spi_nor_sr_lock_value(const spi_nor_device *nor, u8 old, loff_t ofs, u64 len, u8 *sr_new);
[[nodiscard]] int spi_nor_sr_unlock_value(const spi_nor_device *nor, u8 old, loff_t ofs, u64 len, u8 *sr_new);

int spi_nor_sr_lock(spi_nor_device *nor, loff_t ofs, u64 len);
int spi_nor_sr_unlock(spi_nor_device *nor, loff_t ofs, u64 len);
int spi_nor_sr_is_locked(spi_nor_device *nor, loff_t ofs, u64 len);

// Splits an erase of [addr, addr + len) on a non-uniform layout into
// spi_nor_erase_cmd entries on cmds; on an error the list is left empty.
[[nodiscard]] int spi_nor_plan_erase(const spi_nor_erase_layout *layout, u64 addr, u64 len, list_head *cmds);
void spi_nor_free_erase_cmds(list_head *cmds);

int spi_nor_mtd_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
int spi_nor_mtd_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
int spi_nor_mtd_erase(mtd_device *mtd, mtd_erase_request *req);
int spi_nor_mtd_lock(mtd_device *mtd, loff_t ofs, u64 len);
int spi_nor_mtd_unlock(mtd_device *mtd, loff_t ofs, u64 len);
int spi_nor_mtd_is_locked(mtd_device *mtd, loff_t ofs, u64 len);
void spi_nor_mtd_resume(mtd_device *mtd);
[[nodiscard]] int spi_nor_chip_init(spi_nor_device *nor);
void spi_nor_restore(spi_nor_device *nor);
[[nodiscard]] int spi_nor_scan(spi_nor_device *nor, const char *name, u32 caps);

// The vendors' parts tables, each in its own source; identification and
// name lookup walk them in spi_nor_vendors order.
extern const spi_nor_vendor spi_nor_atmel, spi_nor_catalyst, spi_nor_eon, spi_nor_esmt, spi_nor_everspin,
    spi_nor_fujitsu, spi_nor_gigadevice, spi_nor_intel, spi_nor_issi, spi_nor_macronix, spi_nor_micron, spi_nor_st,
    spi_nor_spansion, spi_nor_sst, spi_nor_winbond, spi_nor_xilinx, spi_nor_xmc, spi_nor_xtx;
constexpr u32 spi_nor_vendor_count = 18;
extern const spi_nor_vendor *const spi_nor_vendors[spi_nor_vendor_count];

// Reads the six ID bytes and returns the first part they name (its vendor
// recorded in nor), or an error pointer: -ENODEV for an unknown ID.
[[nodiscard]] const spi_nor_part_info *spi_nor_identify(spi_nor_device *nor);
int spi_nor_default_setup(spi_nor_device *nor, u32 caps);
// MTD get/put hooks: pin the module of the driver the chip hangs off.
int spi_nor_get_host(mtd_device *mtd);
void spi_nor_put_host(mtd_device *mtd);
// MTD write method of SST parts without page program.
int spi_nor_sst_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);

struct mtd_partition_rec;

// Board data a SPI device may carry for its flash.
struct flash_platform_data {
    const char *name;              // MTD name
    const mtd_partition_rec *parts;
    unsigned int nr_parts;
    const char *type;              // part name to look for
};
