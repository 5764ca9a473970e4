// The raw NAND core: the chip record a controller driver fills, the
// controller and its operations, bus instructions and the parser that fits
// them to a controller's patterns, the basic chip commands, identification
// tables, ECC control and the on-flash bad-block table.
#pragma once
#include <morvu/mtd/nand.h>
#include <morvu/mutex.h>
#include <morvu/wait.h>

struct raw_nand_chip;
struct nand_op_slice;

// Option bits of chip_options.
constexpr u32 NAND_OPT_BUS16 = 0x2;
constexpr u32 NAND_OPT_CACHE_PROGRAM = 0x8;
constexpr u32 NAND_OPT_READ_WAIT = 0x100;
constexpr u32 NAND_OPT_NO_SUBPAGE_WRITE = 0x200;
constexpr u32 NAND_OPT_IGNORE_WP = 0x400;
constexpr u32 NAND_OPT_READ_ONLY = 0x800;
constexpr u32 NAND_OPT_SUBPAGE_READ = 0x1000;
constexpr u32 NAND_OPT_NEED_SCRAMBLING = 0x2000;
constexpr u32 NAND_OPT_ROW3 = 0x4000;
constexpr u32 NAND_OPT_SKIP_TABLE_SCAN = 0x10000;
constexpr u32 NAND_OPT_SILENT_NODEV = 0x40000;
constexpr u32 NAND_OPT_BUS_AUTO = 0x80000;
constexpr u32 NAND_OPT_DMA_BUFFERS = 0x100000;
constexpr u32 NAND_OPT_WAIT_TCCS = 0x200000;
constexpr u32 NAND_OPT_BOOT_MEDIUM = 0x400000;
constexpr u32 NAND_OPT_KEEP_TIMINGS = 0x800000;
constexpr u32 NAND_OPT_MARK_FIRST = 0x1000000;
constexpr u32 NAND_OPT_MARK_SECOND = 0x2000000;
constexpr u32 NAND_OPT_MARK_LAST = 0x4000000;
constexpr u32 NAND_OPT_NO_MARKERS = 0x8000000;

constexpr u32 NAND_ECC_CHECK_ERASED = 0x1;
constexpr u32 NAND_ECC_HAMMING_SWAPPED = 0x4;

// Bad-block table options (descriptors and table_options).
constexpr u32 NAND_BBT_NRBITS_MSK = 0xF;
constexpr u32 NAND_BBT_LASTBLOCK = 0x10;
constexpr u32 NAND_BBT_ABSPAGE = 0x20;
constexpr u32 NAND_BBT_PERCHIP = 0x80;
constexpr u32 NAND_BBT_VERSION = 0x100;
constexpr u32 NAND_BBT_CREATE = 0x200;
constexpr u32 NAND_BBT_CREATE_EMPTY = 0x400;
constexpr u32 NAND_BBT_WRITE = 0x2000;
constexpr u32 NAND_BBT_SAVECONTENT = 0x4000;
constexpr u32 NAND_BBT_USE_FLASH = 0x20000;
constexpr u32 NAND_BBT_NO_OOB = 0x40000;
constexpr u32 NAND_BBT_NO_OOB_BBM = 0x80000;
constexpr u32 NAND_BBT_DYNAMICSTRUCT = 0x80000000;

// Opcodes.
constexpr u8 NAND_CMD_READ0 = 0x00;
constexpr u8 NAND_CMD_READ1 = 0x01;
constexpr u8 NAND_CMD_RNDOUT = 0x05;
constexpr u8 NAND_CMD_PAGEPROG = 0x10;
constexpr u8 NAND_CMD_CACHEDPROG = 0x15;
constexpr u8 NAND_CMD_READSTART = 0x30;
constexpr u8 NAND_CMD_READOOB = 0x50;
constexpr u8 NAND_CMD_ERASE1 = 0x60;
constexpr u8 NAND_CMD_STATUS = 0x70;
constexpr u8 NAND_CMD_SEQIN = 0x80;
constexpr u8 NAND_CMD_RNDIN = 0x85;
constexpr u8 NAND_CMD_READID = 0x90;
constexpr u8 NAND_CMD_ERASE2 = 0xD0;
constexpr u8 NAND_CMD_RNDOUTSTART = 0xE0;
constexpr u8 NAND_CMD_PARAM = 0xEC;
constexpr u8 NAND_CMD_GET_FEATURES = 0xEE;
constexpr u8 NAND_CMD_SET_FEATURES = 0xEF;
constexpr u8 NAND_CMD_RESET = 0xFF;

constexpr u8 NAND_STATUS_FAIL = 0x01;
constexpr u8 NAND_STATUS_READY = 0x40;
constexpr u8 NAND_STATUS_WP = 0x80;

constexpr int ONFI_FEATURE_ADDR_TIMING_MODE = 1;
constexpr int ONFI_SUBFEATURE_PARAM_LEN = 4;

// Control bits of the legacy cmd_ctrl hook.
constexpr unsigned NAND_NCE = 0x01;
constexpr unsigned NAND_CLE = 0x02;
constexpr unsigned NAND_ALE = 0x04;
constexpr unsigned NAND_CTRL_CHANGE = 0x80;
constexpr int NAND_CMD_NONE = -1;

// One SDR timing setting, picoseconds.
struct nand_sdr_timings {
    u64 tBERS_max;
    u32 tCCS_min;
    u64 tPROG_max;
    u64 tR_max;
    u32 tALH_min, tADL_min, tALS_min, tAR_min, tCEA_max, tCEH_min, tCH_min, tCHZ_max, tCLH_min, tCLR_min,
        tCLS_min, tCOH_min, tCS_min, tDH_min, tDS_min, tFEAT_max, tIR_min, tITC_max, tRC_min, tREA_max,
        tREH_min, tRHOH_min, tRHW_min, tRHZ_max, tRLOH_min, tRP_min, tRR_min;
    u64 tRST_max;
    u32 tWB_max, tWC_min, tWH_min, tWHR_min, tWP_min, tWW_min;
};

constexpr u32 NAND_SDR_IFACE = 0;

struct nand_interface_setting {
    u32 type;
    u32 timing_mode;
    nand_sdr_timings sdr;
};

// Bus instructions.
constexpr u32 NAND_OP_CMD_INSTR = 0;
constexpr u32 NAND_OP_ADDR_INSTR = 1;
constexpr u32 NAND_OP_DATA_IN_INSTR = 2;
constexpr u32 NAND_OP_DATA_OUT_INSTR = 3;
constexpr u32 NAND_OP_WAITRDY_INSTR = 4;

struct nand_instruction {
    u32 kind;
    union {
        struct {
            u8 opcode;
        } cmd;
        struct {
            u32 naddrs;
            const u8 *addrs;
        } addr;
        struct {
            u32 len;
            union {
                void *in;
                const void *out;
            } buf;
            bool force_8bit;
        } data;
        struct {
            u32 timeout_ms;
        } waitrdy;
    } ctx;
    u32 delay_ns;
};

struct nand_op_request {
    u32 target;
    const nand_instruction *instrs;
    u32 ninstrs;
};

struct nand_op_slice {
    u32 target;
    const nand_instruction *instrs;
    u32 ninstrs;
    u32 first_start_offset;
    u32 last_end_offset;
};

struct nand_op_pattern_step {
    u32 kind;
    bool optional;
    u32 limit;
};

struct nand_op_pattern {
    const nand_op_pattern_step *steps;
    u32 nsteps;
    int (*run)(raw_nand_chip *chip, const nand_op_slice *slice);
};

struct nand_op_pattern_set {
    const nand_op_pattern *patterns;
    u32 npatterns;
};

struct nand_controller_ops {
    int (*attach_chip)(raw_nand_chip *chip);
    void (*detach_chip)(raw_nand_chip *chip);
    int (*exec_op)(raw_nand_chip *chip, const nand_op_request *op, bool check_only);
    int (*setup_interface)(raw_nand_chip *chip, int target, const nand_interface_setting *conf);
};

struct nand_controller_rec {
    sleep_mutex lock;
    const nand_controller_ops *ops;
};

struct nand_chip_hooks {
    int (*suspend_hook)(raw_nand_chip *chip);
    void (*resume_hook)(raw_nand_chip *chip);
    int (*lock_range)(raw_nand_chip *chip, loff_t ofs, u64 len);
    int (*unlock_range)(raw_nand_chip *chip, loff_t ofs, u64 len);
    int (*select_retry_mode)(raw_nand_chip *chip, int mode);
    int (*pick_interface)(raw_nand_chip *chip, nand_interface_setting *conf);
};

struct nand_legacy_hooks {
    void *read_port;
    void *write_port;
    void (*chip_select)(raw_nand_chip *chip, int target);
    u8 (*byte_in)(raw_nand_chip *chip);
    void (*byte_out)(raw_nand_chip *chip, u8 byte);
    void (*buf_out)(raw_nand_chip *chip, const u8 *buf, int len);
    void (*buf_in)(raw_nand_chip *chip, u8 *buf, int len);
    void (*cmd_ctrl)(raw_nand_chip *chip, int value, unsigned ctrl);
    void (*command_fn)(raw_nand_chip *chip, unsigned opcode, int column, int row);
    int (*ready_line)(raw_nand_chip *chip);
    int (*wait_status)(raw_nand_chip *chip);
    int (*marker_check)(raw_nand_chip *chip, loff_t ofs);
    int (*marker_write)(raw_nand_chip *chip, loff_t ofs);
    int (*set_feature)(raw_nand_chip *chip, int addr, u8 *params);
    int (*get_feature)(raw_nand_chip *chip, int addr, u8 *params);
    int command_delay_us;
    nand_controller_rec fallback_controller;
};

struct nand_ecc_control {
    u32 engine_kind;
    u32 placement;
    u32 algorithm;
    int step_count;
    int step_size;
    int step_ecc_bytes;
    int ecc_total;
    int strength;
    int pad_before;
    int pad_after;
    u32 ecc_flags;
    void *engine_private;
    u8 *calc_buffer;
    u8 *code_buffer;
    void (*hw_mode_set)(raw_nand_chip *chip, int mode);
    int (*compute_ecc)(raw_nand_chip *chip, const u8 *data, u8 *ecc);
    int (*fix_data)(raw_nand_chip *chip, u8 *data, const u8 *read_ecc, const u8 *calc_ecc);
    int (*page_read_raw)(raw_nand_chip *chip, u8 *buf, int oob_required, int page);
    int (*page_write_raw)(raw_nand_chip *chip, const u8 *buf, int oob_required, int page);
    int (*page_read)(raw_nand_chip *chip, u8 *buf, int oob_required, int page);
    int (*subpage_read)(raw_nand_chip *chip, u32 offs, u32 len, u8 *buf, int page);
    int (*subpage_write)(raw_nand_chip *chip, u32 offs, u32 len, const u8 *buf, int oob_required, int page);
    int (*page_write)(raw_nand_chip *chip, const u8 *buf, int oob_required, int page);
    int (*oob_write_raw)(raw_nand_chip *chip, int page);
    int (*oob_read_raw)(raw_nand_chip *chip, int page);
    int (*oob_read)(raw_nand_chip *chip, int page);
    int (*oob_write)(raw_nand_chip *chip, int page);
};

constexpr int NAND_ECC_READ = 0;
constexpr int NAND_ECC_WRITE = 1;
constexpr int NAND_ECC_READSYN = 2;

// Bad-block table descriptor.
struct bbt_descriptor {
    u32 options;
    s32 pages[8];
    s32 offs;
    s32 veroffs;
    u8 version[8];
    s32 len;
    s32 maxblocks;
    s32 reserved_block_code;
    const u8 *pattern;
};

struct nand_maker_ops {
    void (*detect)(raw_nand_chip *chip);
    int (*init)(raw_nand_chip *chip);
    void (*cleanup)(raw_nand_chip *chip);
    void (*fixup_onfi_param_page)(raw_nand_chip *chip, u8 *page);
};

struct nand_maker_desc {
    s32 id;
    const char *name;
    const nand_maker_ops *ops;
};

struct nand_id_row {
    const char *name;
    u8 id[8];
    u32 pagesize;
    u32 chipsize; // MiB
    u32 erasesize;
    u32 options;
    u16 id_len;
    u16 oobsize;
    u16 ecc_strength;
    u16 ecc_step;
};

struct onfi_summary {
    s32 version;
    u16 tPROG;
    u16 tBERS;
    u16 tR;
    u16 tCCS;
    u16 async_timing_mode;
    u16 vendor_revision;
    u8 vendor[88];
};

struct raw_nand_chip {
    nand_generic_device gen;
    u8 chip_id[8];
    int id_length;
    char *model_name;
    bool supports_features;
    unsigned long set_feature_map[256 / (8 * sizeof(unsigned long))];
    unsigned long get_feature_map[256 / (8 * sizeof(unsigned long))];
    onfi_summary *onfi_params;
    const nand_maker_desc *maker;
    void *maker_private;
    nand_chip_hooks hooks;
    nand_legacy_hooks legacy;
    u32 chip_options;
    const nand_interface_setting *active_interface;
    nand_interface_setting *best_interface;
    u32 table_block_shift;
    u32 table_options;
    u32 marker_offset;
    u32 marker_good_bits;
    bbt_descriptor *primary_table_desc;
    bbt_descriptor *mirror_table_desc;
    bbt_descriptor *marker_scan_desc;
    u8 *block_table;
    u32 page_bits;
    u32 block_bits;
    u32 target_bits;
    u32 page_index_mask;
    u32 min_write_size;
    u8 *page_buffer;
    u8 *oob_buffer;
    u32 cached_bitflips;
    int cached_page;
    unsigned long dma_alignment;
    sleep_mutex lock;
    u8 is_suspended : 1;
    wait_queue resume_wq;
    int selected_target;
    int retry_mode_count;
    nand_controller_rec *controller;
    nand_ecc_control ecc;
    void *controller_data;
};
static_assert(__builtin_offsetof(raw_nand_chip, gen) == 0);

inline raw_nand_chip *mtd_to_nand(mtd_device *mtd) { return reinterpret_cast<raw_nand_chip *>(mtd); }
inline mtd_device *nand_to_mtd(raw_nand_chip *chip) { return &chip->gen.mtd; }
inline nand_generic_device *nand_to_gen(raw_nand_chip *chip) { return &chip->gen; }
inline raw_nand_chip *gen_to_nand(nand_generic_device *dev) { return reinterpret_cast<raw_nand_chip *>(dev); }
inline const nand_mem_layout &nand_memorg(const raw_nand_chip *chip) { return chip->gen.memorg; }
inline u32 nand_page_size(const raw_nand_chip *chip) { return chip->gen.memorg.page_size; }
inline u32 nand_oob_size(const raw_nand_chip *chip) { return chip->gen.memorg.oob_size; }
inline bool nand_has_exec_op(const raw_nand_chip *chip)
{
    return chip->controller && chip->controller->ops && chip->controller->ops->exec_op;
}
inline bool nand_feature_bit(const unsigned long *map, int addr)
{
    return (map[addr / (8 * sizeof(unsigned long))] >> (addr % (8 * sizeof(unsigned long)))) & 1;
}
inline void nand_set_feature_bit(unsigned long *map, int addr)
{
    map[addr / (8 * sizeof(unsigned long))] |= 1ul << (addr % (8 * sizeof(unsigned long)));
}

// Chip record services.
void nand_select_target(raw_nand_chip *chip, unsigned target);
void nand_deselect_target(raw_nand_chip *chip);
void nand_chip_acquire(raw_nand_chip *chip);
void nand_chip_release(raw_nand_chip *chip);
void nand_cleanup(raw_nand_chip *chip);
void nand_sanitize_string(u8 *s, size_t len);
int nand_mtd_suspend(mtd_device *mtd);
void nand_resume(mtd_device *mtd);

// The operation parser.
int nand_op_parser_exec_op(raw_nand_chip *chip, const nand_op_pattern_set *set, const nand_op_request *op,
                           bool check_only);
u32 nand_subop_get_addr_start_off(const nand_op_slice *s, u32 i);
u32 nand_subop_get_num_addr_cyc(const nand_op_slice *s, u32 i);
u32 nand_subop_get_data_start_off(const nand_op_slice *s, u32 i);
u32 nand_subop_get_data_len(const nand_op_slice *s, u32 i);
int nand_exec_request(raw_nand_chip *chip, const nand_op_request *op);
int nand_check_request(raw_nand_chip *chip, const nand_op_request *op);

// Basic operations.
int nand_fill_column_bytes(raw_nand_chip *chip, u8 *addrs, u32 column);
[[nodiscard]] int nand_read_page_op(raw_nand_chip *chip, u32 page, u32 column, void *buf, u32 len);
[[nodiscard]] int nand_read_param_page_op(raw_nand_chip *chip, u8 addr, void *buf, u32 len);
[[nodiscard]] int nand_change_read_column_op(raw_nand_chip *chip, u32 column, void *buf, u32 len, bool force_8bit);
[[nodiscard]] int nand_read_oob_op(raw_nand_chip *chip, u32 page, u32 offset, void *buf, u32 len);
[[nodiscard]] int nand_prog_page_begin_op(raw_nand_chip *chip, u32 page, u32 column, const void *buf, u32 len);
[[nodiscard]] int nand_prog_page_end_op(raw_nand_chip *chip);
[[nodiscard]] int nand_prog_page_op(raw_nand_chip *chip, u32 page, u32 column, const void *buf, u32 len);
[[nodiscard]] int nand_change_write_column_op(raw_nand_chip *chip, u32 column, const void *buf, u32 len,
                                              bool force_8bit);
[[nodiscard]] int nand_readid_op(raw_nand_chip *chip, u8 addr, void *buf, u32 len);
[[nodiscard]] int nand_status_op(raw_nand_chip *chip, u8 *status);
[[nodiscard]] int nand_exit_status_op(raw_nand_chip *chip);
[[nodiscard]] int nand_erase_op(raw_nand_chip *chip, u32 block);
[[nodiscard]] int nand_reset_op(raw_nand_chip *chip);
[[nodiscard]] int nand_read_data_op(raw_nand_chip *chip, void *buf, u32 len, bool force_8bit, bool check_only);
[[nodiscard]] int nand_write_data_op(raw_nand_chip *chip, const void *buf, u32 len, bool force_8bit);
[[nodiscard]] int nand_chip_get_feature(raw_nand_chip *chip, int addr, u8 *params);
[[nodiscard]] int nand_chip_set_feature(raw_nand_chip *chip, int addr, u8 *params);
int nand_soft_waitrdy(raw_nand_chip *chip, unsigned long timeout_ms);
struct gpio_desc;
int nand_gpio_waitrdy(raw_nand_chip *chip, gpio_desc *line, unsigned long timeout_ms);
void nand_wait_ready_after_read(raw_nand_chip *chip);

// Detection, set-up, data interface.
[[nodiscard]] int nand_scan_with_ids(raw_nand_chip *chip, unsigned max_targets, const nand_id_row *table);
void nand_decode_ext_id(raw_nand_chip *chip);
[[nodiscard]] int nand_reset(raw_nand_chip *chip, int target);
int nand_setup_interface(raw_nand_chip *chip, int target);
int nand_choose_sdr_timing_mode(raw_nand_chip *chip, nand_interface_setting *conf, const nand_sdr_timings *spec);

struct nand_ecc_step_info {
    int step_size;
    const int *strengths;
    int nstrengths;
};
struct nand_ecc_caps_rec {
    const nand_ecc_step_info *stepinfos;
    int nstepinfos;
    int (*calc_ecc_bytes)(int step_size, int strength);
};
[[nodiscard]] int nand_ecc_choose_conf(raw_nand_chip *chip, const nand_ecc_caps_rec *caps, int oobavail);

// Page hooks.
int nand_read_page_raw(raw_nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_monolithic_read_page_raw(raw_nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_read_page_soft_ecc(raw_nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_read_page_host_ecc(raw_nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_read_subpage_host_ecc(raw_nand_chip *chip, u32 offs, u32 len, u8 *buf, int page);
int nand_read_page_interleaved(raw_nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_read_page_raw_interleaved(raw_nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_read_page_raw_unsupported(raw_nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_read_oob_std(raw_nand_chip *chip, int page);
int nand_read_oob_interleaved(raw_nand_chip *chip, int page);
int nand_write_page_raw(raw_nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_monolithic_write_page_raw(raw_nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_write_page_soft_ecc(raw_nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_write_page_host_ecc(raw_nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_write_subpage_host_ecc(raw_nand_chip *chip, u32 offs, u32 len, const u8 *buf, int oob_required, int page);
int nand_write_page_interleaved(raw_nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_write_page_raw_interleaved(raw_nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_write_page_raw_unsupported(raw_nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_write_oob_std(raw_nand_chip *chip, int page);
int nand_write_oob_interleaved(raw_nand_chip *chip, int page);
int nand_check_erased_ecc_chunk(void *data, int datalen, void *ecc, int ecclen, void *extraoob, int extraooblen,
                                int threshold);

// MTD methods.
int nand_mtd_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *req);
int nand_mtd_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *req);
int nand_mtd_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
int nand_do_write_ops(raw_nand_chip *chip, loff_t to, mtd_oob_request *req);
int nand_write_oob_only(raw_nand_chip *chip, loff_t to, mtd_oob_request *req);
int nand_erase_nand(raw_nand_chip *chip, mtd_erase_request *req, int allow_table);
int nand_mtd_erase(mtd_device *mtd, mtd_erase_request *req);
int nand_mtd_block_isbad(mtd_device *mtd, loff_t ofs);
int nand_mtd_block_markbad(mtd_device *mtd, loff_t ofs);
int nand_mtd_block_isreserved(mtd_device *mtd, loff_t ofs);
int nand_markbad_marker(raw_nand_chip *chip, loff_t ofs);
int nand_default_block_bad(raw_nand_chip *chip, loff_t ofs);
int nand_bbm_next_page(raw_nand_chip *chip, int page);

// Legacy hooks.
void nand_legacy_set_defaults(raw_nand_chip *chip);
void nand_legacy_adjust_command(raw_nand_chip *chip);
int nand_legacy_check_hooks(raw_nand_chip *chip);
int nand_get_set_features_notsupp(raw_nand_chip *chip, int addr, u8 *params);
void nand_wait_ready(raw_nand_chip *chip);
int nand_legacy_wait_status(raw_nand_chip *chip);
void nand_legacy_command_sp(raw_nand_chip *chip, unsigned opcode, int column, int row);
void nand_legacy_command_lp(raw_nand_chip *chip, unsigned opcode, int column, int row);

// Bad-block table.
[[nodiscard]] int nand_create_bbt(raw_nand_chip *chip);
int bbt_block_is_bad(raw_nand_chip *chip, loff_t offs, int allow_reserved);
int bbt_block_mark_worn(raw_nand_chip *chip, loff_t offs);
void nand_bbt_release_descs(raw_nand_chip *chip);

// Tables.
extern const nand_id_row nand_flash_ids[];
extern const nand_maker_desc nand_maker_table[];
const nand_maker_desc *nand_maker_lookup(int id);
const nand_interface_setting *nand_sdr_mode0_setting();
void nand_fill_sdr_setting(raw_nand_chip *chip, nand_interface_setting *conf, u32 type, u32 mode);
int nand_closest_sdr_mode(const nand_sdr_timings *spec);

// Parameter pages.
u16 nand_param_crc16(u16 seed, const u8 *p, size_t len);
// Copies after the first: a plain data-in read when the controller can do
// one, else a column change.
bool nand_param_page_datain(raw_nand_chip *chip, u32 len);
// The geometry both page kinds share; the model name, or null with *ret 0
// (unusable page) or -ENOMEM.
char *nand_param_page_geometry(raw_nand_chip *chip, u8 *p, unsigned plane_byte, const char *kind, int *ret);
int nand_onfi_probe(raw_nand_chip *chip);
int nand_jedec_probe(raw_nand_chip *chip);
