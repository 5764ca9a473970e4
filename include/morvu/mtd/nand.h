// The technology-neutral NAND device: memory organisation, positions,
// ECC settings, an in-memory status per block, and the hooks a NAND
// technology supplies. The MTD device comes first, so the two share one
// address.
#pragma once
#include <morvu/mtd/mtd.h>

struct nand_generic_device;

constexpr u32 NAND_ECC_ENGINE_TYPE_UNSET = 0;
constexpr u32 NAND_ECC_ENGINE_TYPE_NONE = 1;
constexpr u32 NAND_ECC_ENGINE_TYPE_SOFTWARE = 2;
constexpr u32 NAND_ECC_ENGINE_TYPE_HOST = 3;
constexpr u32 NAND_ECC_ENGINE_TYPE_CHIP = 4;

constexpr u32 NAND_ECC_PLACEMENT_UNSET = 0;
constexpr u32 NAND_ECC_PLACEMENT_OOB_AREA = 1;
constexpr u32 NAND_ECC_PLACEMENT_INTERLEAVE = 2;

constexpr u32 NAND_ECC_ALGO_UNSET = 0;
constexpr u32 NAND_ECC_ALGO_HAMMING = 1;
constexpr u32 NAND_ECC_ALGO_BCH = 2;
constexpr u32 NAND_ECC_ALGO_RS = 3;

constexpr u32 NAND_ECC_MAXIMIZE_STRENGTH = 0x1;

struct nand_mem_layout {
    u32 bits_per_cell;
    u32 page_size;
    u32 oob_size;
    u32 pages_per_block;
    u32 blocks_per_lun;
    u32 max_bad_per_lun;
    u32 planes_per_lun;
    u32 luns_per_target;
    u32 target_count;
};

struct nand_ecc_props_rec {
    u32 engine_kind;
    u32 placement;
    u32 algorithm;
    u32 strength;
    u32 step_size;
    u32 flags;
};

struct nand_ecc_engine_ops {
    int (*ctx_init)(nand_generic_device *dev);
    void (*ctx_cleanup)(nand_generic_device *dev);
    int (*req_prepare)(nand_generic_device *dev, void *req);
    int (*req_finish)(nand_generic_device *dev, void *req);
};

struct nand_ecc_engine_rec {
    const nand_ecc_engine_ops *ops;
};

struct nand_ecc_context {
    nand_ecc_props_rec conf;
    u32 total; // ECC bytes per page
    void *priv;
};

struct nand_ecc_settings {
    nand_ecc_props_rec defaults;
    nand_ecc_props_rec requirements;
    nand_ecc_props_rec user_settings;
    nand_ecc_context ctx;
    nand_ecc_engine_rec *chip_engine;
    nand_ecc_engine_rec *engine;
};

struct nand_position {
    u32 target;
    u32 lun;
    u32 plane;
    u32 block;
    u32 page;
};

struct nand_generic_ops {
    int (*erase)(nand_generic_device *dev, const nand_position *pos);
    int (*markbad)(nand_generic_device *dev, const nand_position *pos);
    bool (*isbad)(nand_generic_device *dev, const nand_position *pos);
};

struct nand_generic_device {
    mtd_device mtd;
    nand_mem_layout memorg;
    nand_ecc_settings ecc;
    u32 lun_shift;
    u32 block_shift;
    u32 *status_table;
    const nand_generic_ops *ops;
};
static_assert(__builtin_offsetof(nand_generic_device, mtd) == 0);

// Block statuses of the in-memory table.
constexpr int NAND_BBT_BLOCK_STATUS_UNKNOWN = 0;
constexpr int NAND_BBT_BLOCK_GOOD = 1;
constexpr int NAND_BBT_BLOCK_WORN = 2;
constexpr int NAND_BBT_BLOCK_RESERVED = 3;
constexpr int NAND_BBT_BLOCK_FACTORY_BAD = 4;

inline nand_generic_device *mtd_to_nanddev(mtd_device *mtd) { return reinterpret_cast<nand_generic_device *>(mtd); }
inline mtd_device *nanddev_to_mtd(nand_generic_device *dev) { return &dev->mtd; }

inline u32 nanddev_blocks_total(const nand_generic_device *d)
{
    return d->memorg.blocks_per_lun * d->memorg.luns_per_target * d->memorg.target_count;
}
inline u64 nanddev_target_size(const nand_generic_device *d)
{
    return (u64)d->memorg.page_size * d->memorg.pages_per_block * d->memorg.blocks_per_lun *
           d->memorg.luns_per_target;
}

[[nodiscard]] int nanddev_init(nand_generic_device *dev, const nand_generic_ops *ops, module *owner);
void nanddev_cleanup(nand_generic_device *dev);
[[nodiscard]] int nanddev_bbt_init(nand_generic_device *dev);
void nanddev_bbt_cleanup(nand_generic_device *dev);
u32 nanddev_bbt_pos_to_entry(const nand_generic_device *dev, const nand_position *pos);
int nanddev_bbt_get_block_status(const nand_generic_device *dev, u32 entry);
int nanddev_bbt_set_block_status(nand_generic_device *dev, u32 entry, int status);
int nanddev_bbt_update(nand_generic_device *dev);
bool nanddev_isbad(nand_generic_device *dev, const nand_position *pos);
bool nanddev_isreserved(nand_generic_device *dev, const nand_position *pos);
[[nodiscard]] int nanddev_erase(nand_generic_device *dev, const nand_position *pos);
[[nodiscard]] int nanddev_markbad(nand_generic_device *dev, const nand_position *pos);
u32 nanddev_offset_to_position(const nand_generic_device *dev, u64 offset, nand_position *pos);
u64 nanddev_position_to_offset(const nand_generic_device *dev, const nand_position *pos);
int nanddev_mtd_erase(mtd_device *mtd, mtd_erase_request *req);
int nanddev_mtd_max_bad_blocks(mtd_device *mtd, loff_t offs, size_t len);

// ECC engine calls, layouts and settings.
int nand_ecc_init_ctx(nand_generic_device *dev);
void nand_ecc_cleanup_ctx(nand_generic_device *dev);
int nand_ecc_prepare_io_req(nand_generic_device *dev, void *req);
int nand_ecc_finish_io_req(nand_generic_device *dev, void *req);
bool nand_ecc_is_strong_enough(nand_generic_device *dev);
void of_get_nand_ecc_user_config(nand_generic_device *dev);
const mtd_oob_layout_ops *nand_get_small_page_ooblayout();
const mtd_oob_layout_ops *nand_get_large_page_ooblayout();
const mtd_oob_layout_ops *nand_get_large_page_hamming_ooblayout();
void nand_extract_bits(u8 *dst, unsigned dst_off, const u8 *src, unsigned src_off, unsigned nbits);
