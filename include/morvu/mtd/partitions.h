// Partitions of a flash device and the parsers that find them: the
// device-tree tables and the splitters that cut a firmware image into its
// kernel, its root image and the free space behind it.
#pragma once
#include <morvu/mtd/mtd.h>

struct module;
struct of_node;
struct of_match_entry;

// What a parser or driver hands over; the partition layer copies it.
struct mtd_partition_rec {
    const char *name;
    const char *const *sub_parsers; // absent: the default list
    u64 size;                       // 0: up to the end of the parent
    u64 offset;                     // or one of the special offsets below
    u32 clear_flags;
    u32 set_flags;
    of_node *tree_node;
};

constexpr u64 mtdpart_ofs_append = ~0ull;      // right after the previous partition
constexpr u64 mtdpart_ofs_next_block = ~0ull - 1; // after it, on the next alignment unit
constexpr u64 mtdpart_ofs_retain = ~0ull - 2;   // after it, leaving `size` bytes at the end free

enum mtd_split_type : int {
    split_type_device = 0,
    split_type_rootfs = 1,
    split_type_firmware = 2,
};

struct mtd_part_parser_rec {
    list_head link;
    module *owner;
    const char *name;
    const of_match_entry *match_table;
    int (*parse)(mtd_device *mtd, const mtd_partition_rec **parts, void *data);
    void (*cleanup)(const mtd_partition_rec *parts, int count);
    mtd_split_type split_type;
};

int __register_mtd_parser(mtd_part_parser_rec *parser, module *owner);
inline int register_mtd_parser(mtd_part_parser_rec *parser) { return __register_mtd_parser(parser, nullptr); }
void deregister_mtd_parser(mtd_part_parser_rec *parser);
void mtd_parser_free_parts(const mtd_partition_rec *parts, int count);

u64 mtd_get_device_size(const mtd_device *mtd);
[[nodiscard]] int mtd_add_partitions(mtd_device *parent, const mtd_partition_rec *parts, int count);
[[nodiscard]] int mtd_add_partition(mtd_device *parent, const char *name, s64 offset, s64 length);
[[nodiscard]] int mtd_del_partition(mtd_device *mtd, int index);
int mtd_del_all_partitions(mtd_device *mtd);
[[nodiscard]] int mtd_parse_partitions(mtd_device *mtd, const char *const *types, void *data);

// Set once a root-file-system partition was split: no second split.
extern bool rootfs_split_done;

// Root images by their first word (big-endian).
enum rootfs_magic_kind : int {
    rootfs_magic_unknown = 0,
    rootfs_magic_squashfs = 1,
    rootfs_magic_jffs2 = 2,
    rootfs_magic_ubi = 3,
};

[[nodiscard]] int mtd_check_rootfs_magic(mtd_device *mtd, size_t offset, rootfs_magic_kind *kind);
[[nodiscard]] int mtd_get_squashfs_len(mtd_device *mtd, size_t offset, size_t *squashfs_len);
[[nodiscard]] int mtd_find_rootfs_from(mtd_device *mtd, size_t from, size_t limit, size_t *ret_offset,
                                       rootfs_magic_kind *kind);

// The parsers' records (start-up registers them; tests call them too).
extern mtd_part_parser_rec ofpart_parser;
extern mtd_part_parser_rec ofoldpart_parser;
extern mtd_part_parser_rec split_squashfs_parser;
extern mtd_part_parser_rec split_tplink_parser;
int split_parse_squashfs(mtd_device *mtd, const mtd_partition_rec **parts, void *data);
int split_parse_tplink(mtd_device *mtd, const mtd_partition_rec **parts, void *data);
int ofpart_parse_fixed(mtd_device *mtd, const mtd_partition_rec **parts, void *data);
int ofpart_parse_old(mtd_device *mtd, const mtd_partition_rec **parts, void *data);
int split_squashfs_init();
int split_tplink_init();
int ofpart_init();
