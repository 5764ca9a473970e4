// Squashfs's in-memory records and the calls its files share.
#pragma once
#include <morvu/squashfs_fs.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/mutex.h>
#include <morvu/spinlock.h>
#include <morvu/wait.h>
#include <morvu/printk.h>
#include <morvu/byteorder.h>

// Ties the parts of the read-only file system together through a few shared records.
// squashfs_sb_info, hung from the super block, owns the caches, the decoder stream and the index
// tables of one mount. squashfs_inode_data wraps a VFS inode with the place of its data in the
// image. Readers fetch a cache entry, test its error field, copy from it and release it; a
// compressor turns bio bytes into output written through a page sink.
struct bio;
struct page;
struct squashfs_sb_info;

// The format is pasted between string literals, so fmt has to be a literal itself.
#define ERROR(fmt, ...) printk(KERN_ERR "SQUASHFS error: " fmt, ##__VA_ARGS__)

// The destination of one block read: page-size kernel buffers or
// page-cache pages.
struct squashfs_page_sink;
// Tables of this type are filled by position, so the order of these members matters.
struct squashfs_sink_ops {
    void *(*sink_first)(squashfs_page_sink *s);
    void *(*sink_next)(squashfs_page_sink *s);
    void (*sink_finish)(squashfs_page_sink *s);
};
struct squashfs_page_sink {
    // ops tells which member is live; nothing else records it.
    union {
        void **buffers;
        page **pages;
    };
    void *current_map;
    const squashfs_sink_ops *ops;
    int page_count;
    int length;
    int next_index;
};
squashfs_page_sink *squashfs_sink_buffers(void **buffers, int count, int length);
squashfs_page_sink *squashfs_sink_pages(page **pages, int count, int length);
void squashfs_sink_free(squashfs_page_sink *s);
inline void *sink_first(squashfs_page_sink *s) { return s->ops->sink_first(s); }
inline void *sink_next(squashfs_page_sink *s) { return s->ops->sink_next(s); }
inline void sink_finish(squashfs_page_sink *s) { s->ops->sink_finish(s); }

struct squashfs_cache;
// A fetched entry is returned even when its read failed, with error set, and has to be released in
// that case too.
struct squashfs_cache_entry {
    u64 block;
    int length;
    int refcount;
    // Where the block after this one starts in the image; symlink reading follows it when the
    // target runs past this block.
    u64 next_index;
    int pending;
    int error;
    int num_waiters;
    wait_queue wait_q;
    squashfs_cache *cache;
    void **data;
    squashfs_page_sink *sink;
};

struct squashfs_cache {
    const char *name;
    int entries;
    int curr_blk;
    int next_blk;
    int num_waiters;
    int unused;
    int block_size;
    int pages;
    spinlock_t lock;
    wait_queue wait_q;
    squashfs_cache_entry *entry;
};

// Also filled by position. As in the xz entry, init and read_options report failure as an error
// pointer, and decompress returns the number of bytes produced or a negative errno.
struct squashfs_compressor {
    void *(*init)(squashfs_sb_info *msblk, void *options);
    void *(*read_options)(squashfs_sb_info *msblk, void *buf, int len);
    void (*free)(void *stream);
    int (*decompress)(squashfs_sb_info *msblk, void *stream, bio *b, int offset, int length,
                      squashfs_page_sink *sink);
    int id;
    const char *name;
    int supported;
};

struct meta_entry {
    u64 data_block;
    unsigned int index_block;
    unsigned short offset;
    unsigned short pad;
};

// An entry takes 16 bytes and the meta_index header 16, so 127 entries make a slot of 16 + 127 *
// 16 = 2048 bytes.
constexpr int SQUASHFS_META_ENTRIES = 127;
constexpr int SQUASHFS_META_SLOTS = 8;

struct meta_index {
    unsigned int inode_number;
    unsigned int offset;
    unsigned short entries;
    unsigned short skip;
    unsigned short locked;
    unsigned short pad;
    meta_entry entry[SQUASHFS_META_ENTRIES];
};

// Zeroed when allocated and filled step by step during mount, so cleanup can run on a partly built
// one.
struct squashfs_sb_info {
    const squashfs_compressor *decompressor;
    int devblksize;
    int devblksize_log2;
    squashfs_cache *block_cache;
    squashfs_cache *fragment_cache;
    squashfs_cache *read_page;
    int next_meta_index;
    // id_table, fragment_index and inode_lookup_table keep the image's little-endian order;
    // convert values with le64_to_cpu on reading.
    u64 *id_table;
    u64 *fragment_index;
    u32 *xattr_id_table;
    sleep_mutex meta_index_mutex;
    meta_index *meta_slots;
    void *stream;
    u64 *inode_lookup_table;
    u64 inode_table;
    u64 directory_table;
    u64 xattr_table;
    unsigned int block_size;
    unsigned short block_log;
    // Signed, so a length with the top bit set shows up as negative and is refused at mount.
    s64 bytes_used;
    unsigned int inodes;
    unsigned int fragments;
    unsigned int ids;
};

struct squashfs_inode_data {
    // For a symlink, start is the metadata block holding the target and offset the position inside
    // it.
    u64 start;
    int offset;
    u64 fragment_block;
    int fragment_size;
    int fragment_offset;
    u64 block_list_start;
    // Directories use the file fields' places for their own.
    u64 dir_idx_start;
    // The directory fields are members of their own, with no union, so writing them leaves the
    // file fields unchanged.
    int dir_idx_offset;
    int dir_idx_cnt;
    int parent;
    inode vfs_inode;
};

// Steps back from the embedded vfs_inode to the record around it. Valid just for inodes that came
// from this file system's alloc_inode; another inode would yield a pointer to unrelated memory.
inline squashfs_inode_data *squashfs_i(inode *in)
{
    return reinterpret_cast<squashfs_inode_data *>(reinterpret_cast<char *>(in) -
                                                   __builtin_offsetof(squashfs_inode_data, vfs_inode));
}
inline squashfs_sb_info *squashfs_sb(super_block *sb) { return static_cast<squashfs_sb_info *>(sb->s_fs_info); }

// block.cpp
int squashfs_device_range_read(super_block *sb, u64 index, int length, bio **biop, int *block_offset);
int squashfs_block_read(super_block *sb, u64 index, int length, u64 *next_index, squashfs_page_sink *sink);
u64 squashfs_device_size(super_block *sb);

// cache.cpp
squashfs_cache *squashfs_cache_create(const char *name, int entries, int block_size);
// Has to accept null: an image without fragments gets no fragment cache, and unmount passes the
// member anyway.
void squashfs_cache_destroy(squashfs_cache *cache);
squashfs_cache_entry *squashfs_cache_fetch(super_block *sb, squashfs_cache *cache, u64 block, int length);
void squashfs_cache_release(squashfs_cache_entry *entry);
// Returns how many bytes were copied, fewer than length when the entry ends first.
int squashfs_entry_copy_out(void *buffer, squashfs_cache_entry *entry, int offset, int length);
// A null buffer copies nothing but still moves block and offset forward, which is how symlink
// reading skips to a later page.
int squashfs_metadata_read(super_block *sb, void *buffer, u64 *block, int *offset, int length);
squashfs_cache_entry *squashfs_fragment_fetch(super_block *sb, u64 start_block, int length);
squashfs_cache_entry *squashfs_datablock_fetch(super_block *sb, u64 start_block, int length);
void *squashfs_table_read(super_block *sb, u64 block, int length);

// decompressor.cpp
const squashfs_compressor *squashfs_compressor_find(int id);
void *squashfs_compressor_setup(super_block *sb, unsigned short flags);
void *squashfs_stream_create(squashfs_sb_info *msblk, void *comp_opts);
void squashfs_stream_destroy(squashfs_sb_info *msblk);
int squashfs_decompress_block(squashfs_sb_info *msblk, bio *b, int offset, int length, squashfs_page_sink *sink);
int squashfs_stream_count();
extern const squashfs_compressor squashfs_xz_comp_ops;

// xz_wrapper.cpp
struct squashfs_xz_options_rec {
    int dict_size;
};
void *squashfs_xz_options(squashfs_sb_info *msblk, void *buf, int len);
void *squashfs_xz_init(squashfs_sb_info *msblk, void *options);
void squashfs_xz_free(void *stream);
int squashfs_xz_decompress(squashfs_sb_info *msblk, void *stream, bio *b, int offset, int length,
                           squashfs_page_sink *sink);

// id.cpp, fragment.cpp
int squashfs_id_get(super_block *sb, unsigned int index, unsigned int *id);
u64 *squashfs_id_index_load(super_block *sb, u64 id_table_start, u64 next_table, unsigned short no_ids);
int squashfs_fragment_locate(super_block *sb, unsigned int fragment, u64 *fragment_block);
u64 *squashfs_fragment_index_load(super_block *sb, u64 fragment_table_start, u64 next_table,
                                  unsigned int fragments);

// export.cpp
u64 *squashfs_lookup_index_load(super_block *sb, u64 lookup_table_start, u64 next_table, unsigned int inodes);
extern const export_operations squashfs_export_ops;

// inode.cpp
inode *squashfs_iget(super_block *sb, u64 ino, unsigned int ino_number);
int squashfs_inode_read(inode *in, u64 ino);

// dir.cpp, namei.cpp, symlink.cpp, file.cpp
int squashfs_dir_iterate(file *f, dir_context *ctx);
dentry *squashfs_dir_lookup(inode *dir, dentry *d, unsigned int flags);
int squashfs_link_readpage(file *f, page *pg);
int squashfs_file_readpage(file *f, page *pg);
int read_indexes(super_block *sb, int n, u64 *start_block, int *offset, s64 *sum);
void squashfs_block_to_pages(page *pg, squashfs_cache_entry *entry, int bytes, int offset);
void squashfs_page_fill(page *pg, squashfs_cache_entry *entry, int offset, int avail);
int squashfs_block_direct_read(page *target, u64 block, int bsize, int expected);

extern const inode_operations squashfs_dir_inode_ops;
extern const file_operations squashfs_dir_ops;
extern const address_space_operations squashfs_aops;
extern const file_operations squashfs_file_ops;
extern const inode_operations squashfs_symlink_inode_ops;
extern const address_space_operations squashfs_symlink_aops;
extern const inode_operations squashfs_inode_ops;

// super.cpp
extern fs_type squashfs_fs_type;
int squashfs_start();
