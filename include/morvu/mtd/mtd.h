// Flash devices as the rest of the kernel sees them: one mtd_device per
// chip, partition or concatenation. Users call the mtd_* operations, which
// check a request against the device given, move partition offsets up to
// the master (the top of the parent chain) and call the master's method.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/device.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/notifier.h>
#include <morvu/math64.h>
#include <morvu/err.h>
#include <morvu/errno.h>

struct mtd_device;
struct module;
struct dentry;
struct kvec;
struct of_node;

// Device types; sysfs shows "unknown" for 5 and anything above 8.
constexpr u8 mtd_type_absent = 0;
constexpr u8 mtd_type_ram = 1;
constexpr u8 mtd_type_rom = 2;
constexpr u8 mtd_type_nor = 3;
constexpr u8 mtd_type_nand = 4;
constexpr u8 mtd_type_dataflash = 6;
constexpr u8 mtd_type_ubi = 7;
constexpr u8 mtd_type_mlc_nand = 8;

constexpr u32 mtd_flag_writable = 0x400;
constexpr u32 mtd_flag_bit_writable = 0x800;
constexpr u32 mtd_flag_no_erase = 0x1000;
constexpr u32 mtd_flag_powerup_lock = 0x2000;
constexpr u32 mtd_flag_slc_emulation = 0x4000;

struct mtd_ecc_counters {
    u32 corrected_bits;
    u32 ecc_failures;
    u32 bad_blocks;
    u32 bbt_blocks;
};

constexpr u64 mtd_fail_addr_unknown = ~0ull;

struct mtd_erase_request {
    u64 start;
    u64 length;
    u64 failed_at; // first block that failed, mtd_fail_addr_unknown when not known
};

constexpr u32 mtd_oob_place = 0;
constexpr u32 mtd_oob_auto = 1;
constexpr u32 mtd_oob_raw = 2;

struct mtd_oob_request {
    u32 mode;
    size_t data_len;
    size_t data_done;
    size_t oob_len;
    size_t oob_done;
    u32 oob_offset;
    u8 *data_buf;
    u8 *oob_buf;
};

struct mtd_erase_region {
    u64 region_start;
    u32 region_erasesize;
    u32 block_count;
    unsigned long *lock_bits;
};

struct mtd_pairing_position {
    int pair;
    int group;
};

struct mtd_pairing_scheme {
    int group_count;
    int (*unit_to_position)(mtd_device *master, int unit, mtd_pairing_position *pos);
    int (*position_to_unit)(mtd_device *master, const mtd_pairing_position *pos);
};

struct mtd_oob_region {
    u32 offset;
    u32 length;
};

struct mtd_oob_layout_ops {
    int (*ecc_section)(mtd_device *dev, int section, mtd_oob_region *region);
    int (*free_section)(mtd_device *dev, int section, mtd_oob_region *region);
};

// One OTP region as the protection-info methods and the user see it.
struct mtd_otp_region {
    u32 start;
    u32 length;
    u32 locked;
};
static_assert(sizeof(mtd_otp_region) == 12);

struct mtd_device {
    u8 type;
    u32 flags;
    u64 size;
    u32 erasesize;
    u32 erasesize_minor;
    u32 writesize;
    u32 write_buffer_size;
    u32 oobsize;
    u32 oobavail;
    u32 erase_shift, write_shift;
    u32 erase_mask, write_mask;
    u32 bitflip_threshold;
    const char *name;
    int index;
    const mtd_oob_layout_ops *oob_layout;
    const mtd_pairing_scheme *pairing_scheme;
    u32 ecc_step_size;
    u32 ecc_strength;
    int numeraseregions;
    mtd_erase_region *erase_regions;

    // The methods: only a master's are called, always with master offsets.
    int (*erase_fn)(mtd_device *m, mtd_erase_request *req);
    int (*point_fn)(mtd_device *m, loff_t from, size_t len, size_t *retlen, void **virt, resource_size_t *phys);
    int (*unpoint_fn)(mtd_device *m, loff_t from, u64 len);
    int (*read_fn)(mtd_device *m, loff_t from, size_t len, size_t *retlen, u8 *buf);
    int (*write_fn)(mtd_device *m, loff_t to, size_t len, size_t *retlen, const u8 *buf);
    int (*panic_write_fn)(mtd_device *m, loff_t to, size_t len, size_t *retlen, const u8 *buf);
    int (*read_oob_fn)(mtd_device *m, loff_t from, mtd_oob_request *req);
    int (*write_oob_fn)(mtd_device *m, loff_t to, mtd_oob_request *req);
    int (*get_fact_prot_info_fn)(mtd_device *m, size_t len, size_t *retlen, mtd_otp_region *buf);
    int (*get_user_prot_info_fn)(mtd_device *m, size_t len, size_t *retlen, mtd_otp_region *buf);
    int (*read_fact_prot_reg_fn)(mtd_device *m, loff_t from, size_t len, size_t *retlen, u8 *buf);
    int (*read_user_prot_reg_fn)(mtd_device *m, loff_t from, size_t len, size_t *retlen, u8 *buf);
    int (*write_user_prot_reg_fn)(mtd_device *m, loff_t to, size_t len, size_t *retlen, const u8 *buf);
    int (*lock_user_prot_reg_fn)(mtd_device *m, loff_t from, size_t len);
    int (*writev_fn)(mtd_device *m, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen);
    void (*sync_fn)(mtd_device *m);
    int (*lock_fn)(mtd_device *m, loff_t ofs, u64 len);
    int (*unlock_fn)(mtd_device *m, loff_t ofs, u64 len);
    int (*is_locked_fn)(mtd_device *m, loff_t ofs, u64 len);
    int (*block_isreserved_fn)(mtd_device *m, loff_t ofs);
    int (*block_isbad_fn)(mtd_device *m, loff_t ofs);
    int (*block_markbad_fn)(mtd_device *m, loff_t ofs);
    int (*max_bad_blocks_fn)(mtd_device *m, loff_t ofs, size_t len);
    int (*suspend_fn)(mtd_device *m);
    void (*resume_fn)(mtd_device *m);
    void (*reboot_fn)(mtd_device *m);
    int (*get_device_fn)(mtd_device *dev); // the device being taken, not the master
    void (*put_device_fn)(mtd_device *m);

    bool panic_write_used;
    notifier_entry reboot_hook;
    mtd_ecc_counters ecc_counters;
    int subpage_shift;
    void *driver_data;
    module *owner_module;
    device dev;
    int use_count;
    dentry *debug_dir;
    const char *debug_partname;
    const char *debug_partid;
    struct nvmem_provider *nvmem_provider;
    mtd_device *parent;
    list_head child_partitions;
    list_head part_link;
    u64 part_offset;
    u64 part_size;
    u32 part_flags;
    sleep_mutex partitions_lock; // master only: every partition list below it
    u8 suspended : 1;
};

inline mtd_device *dev_to_mtd(device *dev) { return container_of(dev, mtd_device, dev); }

// The device at the top of the parent chain.
inline mtd_device *mtd_get_master(mtd_device *mtd)
{
    while (mtd->parent)
        mtd = mtd->parent;
    return mtd;
}

// An offset of the device as an offset of its master.
inline u64 mtd_get_master_ofs(const mtd_device *mtd, u64 ofs)
{
    for (; mtd->parent; mtd = mtd->parent)
        ofs += mtd->part_offset;
    return ofs;
}

inline bool mtd_is_partition(const mtd_device *mtd) { return mtd->parent != nullptr; }

inline u64 mtd_div_by_eb(u64 x, const mtd_device *mtd)
{
    return mtd->erase_shift ? x >> mtd->erase_shift : div_u64(x, mtd->erasesize);
}

inline u32 mtd_mod_by_eb(u64 x, const mtd_device *mtd)
{
    if (mtd->erase_shift)
        return (u32)(x & mtd->erase_mask);
    u32 rem;
    (void)div_u64_rem32(x, mtd->erasesize, &rem);
    return rem;
}

inline u64 mtd_div_by_ws(u64 x, const mtd_device *mtd)
{
    return mtd->write_shift ? x >> mtd->write_shift : div_u64(x, mtd->writesize);
}

inline u32 mtd_mod_by_ws(u64 x, const mtd_device *mtd)
{
    if (mtd->write_shift)
        return (u32)(x & mtd->write_mask);
    u32 rem;
    (void)div_u64_rem32(x, mtd->writesize, &rem);
    return rem;
}

inline int mtd_wunit_per_eb(mtd_device *mtd)
{
    return (int)(mtd_get_master(mtd)->erasesize / mtd->writesize);
}

inline bool mtd_is_bitflip(int err) { return err == -EUCLEAN; }
inline bool mtd_is_eccerr(int err) { return err == -EBADMSG; }
inline bool mtd_is_bitflip_or_eccerr(int err) { return err == -EUCLEAN || err == -EBADMSG; }

// Told of every device added and removed, newest notifier first.
struct mtd_user_notifier {
    void (*add)(mtd_device *mtd);
    void (*remove)(mtd_device *mtd);
    list_head list;
};

// The device table, its users and registration.
extern sleep_mutex mtd_table_mutex;
[[nodiscard]] int __get_mtd_device(mtd_device *mtd);
void __put_mtd_device(mtd_device *mtd);
void put_mtd_device(mtd_device *mtd);
mtd_device *get_mtd_device(mtd_device *mtd, int num);
mtd_device *get_mtd_device_nm(const char *name);
mtd_device *of_get_mtd_device_by_node(of_node *np);
mtd_device *get_mtd_device_by_node(of_node *np);
mtd_device *__mtd_next_device(int i);
void register_mtd_user(mtd_user_notifier *n);
int unregister_mtd_user(mtd_user_notifier *n);
[[nodiscard]] int mtd_device_add(mtd_device *mtd);
[[nodiscard]] int mtd_device_del(mtd_device *mtd);
struct mtd_partition_rec;
[[nodiscard]] int mtd_device_parse_register(mtd_device *mtd, const char *const *types, void *parser_data,
                                            const mtd_partition_rec *parts, int nr_parts);
[[nodiscard]] int mtd_device_unregister(mtd_device *master);
inline bool mtd_device_registered(const mtd_device *mtd) { return mtd->dev.kind != nullptr; }

// The operations; offsets are of the device given.
[[nodiscard]] int mtd_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
[[nodiscard]] int mtd_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *req);
[[nodiscard]] int mtd_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
[[nodiscard]] int mtd_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *req);
[[nodiscard]] int mtd_erase(mtd_device *mtd, mtd_erase_request *req);
[[nodiscard]] int mtd_lock(mtd_device *mtd, loff_t ofs, u64 len);
[[nodiscard]] int mtd_unlock(mtd_device *mtd, loff_t ofs, u64 len);
[[nodiscard]] int mtd_is_locked(mtd_device *mtd, loff_t ofs, u64 len);
[[nodiscard]] int mtd_block_isreserved(mtd_device *mtd, loff_t ofs);
[[nodiscard]] int mtd_block_isbad(mtd_device *mtd, loff_t ofs);
[[nodiscard]] int mtd_block_markbad(mtd_device *mtd, loff_t ofs);
[[nodiscard]] int mtd_max_bad_blocks(mtd_device *mtd, loff_t ofs, size_t len);
[[nodiscard]] int mtd_point(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt,
                            resource_size_t *phys);
[[nodiscard]] int mtd_unpoint(mtd_device *mtd, loff_t from, size_t len);
unsigned long mtd_get_unmapped_area(mtd_device *mtd, unsigned long len, unsigned long offset, unsigned long flags);
[[nodiscard]] int mtd_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
[[nodiscard]] int mtd_get_fact_prot_info(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_region *buf);
[[nodiscard]] int mtd_get_user_prot_info(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_region *buf);
[[nodiscard]] int mtd_read_fact_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
[[nodiscard]] int mtd_read_user_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
[[nodiscard]] int mtd_write_user_prot_reg(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
[[nodiscard]] int mtd_lock_user_prot_reg(mtd_device *mtd, loff_t from, size_t len);
[[nodiscard]] int mtd_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen);
void mtd_sync(mtd_device *mtd);
// A buffer of at most *size bytes and at least a write unit (or 4 KiB);
// the size got is written back. Absent only when even that fails.
void *mtd_kmalloc_up_to(const mtd_device *mtd, size_t *size);

// OOB layouts and pairing.
[[nodiscard]] int mtd_ooblayout_ecc(mtd_device *mtd, int section, mtd_oob_region *region);
[[nodiscard]] int mtd_ooblayout_free(mtd_device *mtd, int section, mtd_oob_region *region);
[[nodiscard]] int mtd_ooblayout_find_eccregion(mtd_device *mtd, int eccbyte, int *section, mtd_oob_region *region);
[[nodiscard]] int mtd_ooblayout_get_eccbytes(mtd_device *mtd, u8 *eccbuf, const u8 *oobbuf, int start, int nbytes);
[[nodiscard]] int mtd_ooblayout_set_eccbytes(mtd_device *mtd, const u8 *eccbuf, u8 *oobbuf, int start, int nbytes);
[[nodiscard]] int mtd_ooblayout_get_databytes(mtd_device *mtd, u8 *databuf, const u8 *oobbuf, int start, int nbytes);
[[nodiscard]] int mtd_ooblayout_set_databytes(mtd_device *mtd, const u8 *databuf, u8 *oobbuf, int start, int nbytes);
[[nodiscard]] int mtd_ooblayout_count_eccbytes(mtd_device *mtd);
[[nodiscard]] int mtd_ooblayout_count_freebytes(mtd_device *mtd);
int mtd_pairing_groups(mtd_device *mtd);
[[nodiscard]] int mtd_wunit_to_pairing_info(mtd_device *mtd, int wunit, mtd_pairing_position *pos);
[[nodiscard]] int mtd_pairing_info_to_wunit(mtd_device *mtd, const mtd_pairing_position *pos);

// Concatenation of devices placed end to end.
mtd_device *mtd_concat_create(mtd_device *subdev[], int num_devs, const char *name);
void mtd_concat_destroy(mtd_device *mtd);

// The MTD core's class, backing device and debugfs root (absent until
// start-up made them).
extern device_class mtd_class;
struct backing_dev_info;
extern backing_dev_info *mtd_bdi;
extern dentry *mtd_debugfs_root;
int mtd_core_init();

// The character region (major 90, 2 minors per device).
constexpr unsigned mtd_char_major = 90;
// The block translation's major.
constexpr unsigned mtd_block_major = 31;

// Super blocks of file systems that live on an MTD device: one per device,
// holding one use of it until kill_mtd_super. Sources: "mtd:NAME",
// "mtdNUMBER" or the path of an mtdblock disk.
struct fs_context;
struct super_block;
[[nodiscard]] int get_tree_mtd(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc));
void kill_mtd_super(super_block *sb);
