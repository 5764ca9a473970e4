// The in-memory index of a mounted JFFS2: per-mount and per-block records,
// node references, inode caches, fragment trees and directory entries.
// Lists, counters and references change only in sections that do not
// sleep; fragment trees and entry lists only under the inode's sem.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/mutex.h>
#include <morvu/wait.h>
#include <morvu/completion.h>
#include <morvu/rwsem.h>
#include <morvu/workqueue.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include "jffs2_fs.h"

struct mtd_device;
struct super_block;
struct task_struct;
struct jffs2_summary_collector;
struct jffs2_xattr_ref;
struct jffs2_inode_cache;
struct jffs2_mend;
struct jffs2_name_entry;

// Messages: the "jffs2: " prefix, and for diagnostics the reporter's pid
// and function.
#define jffs2_msg(level, fmt, ...) printk(level "jffs2: " fmt, ##__VA_ARGS__)
#define JFFS2_ERROR(fmt, ...) \
    printk(KERN_ERR "jffs2: error: (%d) %s: " fmt, jffs2_current_pid(), __func__, ##__VA_ARGS__)
#define JFFS2_WARNING(fmt, ...) \
    printk(KERN_WARNING "jffs2: warning: (%d) %s: " fmt, jffs2_current_pid(), __func__, ##__VA_ARGS__)
#define JFFS2_NOTICE(fmt, ...) \
    printk(KERN_NOTICE "jffs2: notice: (%d) %s: " fmt, jffs2_current_pid(), __func__, ##__VA_ARGS__)
int jffs2_current_pid();

constexpr u32 REF_UNCHECKED = 0;
constexpr u32 REF_OBSOLETE = 1;
constexpr u32 REF_PRISTINE = 2;
constexpr u32 REF_NORMAL = 3;
constexpr u32 REF_EMPTY_SLOT = 0xfffffffe;
constexpr u32 REF_LINK_SLOT = 0xffffffff;
constexpr unsigned REFS_PER_BLOCK = 30;

struct jffs2_node_ref {
    jffs2_node_ref *next_of_owner;
    u32 flash_offset;
};

inline u32 ref_flags(const jffs2_node_ref *r) { return r->flash_offset & 3; }
inline u32 ref_offset(const jffs2_node_ref *r) { return r->flash_offset & ~3u; }
inline bool ref_obsolete(const jffs2_node_ref *r) { return ref_flags(r) == REF_OBSOLETE; }
inline void mark_ref_normal(jffs2_node_ref *r) { r->flash_offset = ref_offset(r) | REF_NORMAL; }

// The reference after r in flash order, following link slots; null at the
// end of the block's chain.
inline jffs2_node_ref *ref_next(jffs2_node_ref *r)
{
    r++;
    if (r->flash_offset == REF_LINK_SLOT) {
        r = r->next_of_owner;
        if (!r)
            return nullptr;
    }
    if (r->flash_offset == REF_EMPTY_SLOT)
        return nullptr;
    return r;
}

constexpr u32 MOUNT_READ_ONLY = 0x01;
constexpr u32 MOUNT_SCANNING = 0x02;
constexpr u32 MOUNT_BUILDING = 0x04;
constexpr u32 MOUNT_EOF_MARKER_SEEN = 0x80;

struct jffs2_erase_block_info {
    list_head list;
    int bad_count;
    u32 offset;
    u32 unchecked_size;
    u32 used_size;
    u32 dirty_size;
    u32 wasted_size;
    u32 free_size;
    u32 preallocated_refs;
    jffs2_node_ref *first_node;
    jffs2_node_ref *last_node;
    jffs2_node_ref *gc_node;
};

// An inode whose data waits in the write buffer.
struct jffs2_inodirty {
    u32 ino;
    jffs2_inodirty *next;
};

struct jffs2_mount_opts {
    bool override_compr;
    u32 compr;
    bool set_rp_size;
    u32 rp_size;
};

constexpr u32 JFFS2_COMPR_MODE_NONE = 0;
constexpr u32 JFFS2_COMPR_MODE_PRIORITY = 1;

struct jffs2_mount_info {
    mtd_device *mtd;
    u32 highest_ino;
    u32 next_check_ino;
    u32 flags;
    task_struct *gc_task;
    completion_event gc_start;
    completion_event gc_exit;
    sleep_mutex alloc_sem;
    u32 cleanmarker_size;
    u32 flash_size;
    u32 used_size;
    u32 dirty_size;
    u32 wasted_size;
    u32 free_size;
    u32 erasing_size;
    u32 bad_size;
    u32 sector_size;
    u32 unchecked_size;
    u32 nr_free_blocks;
    u32 nr_erasing_blocks;
    u8 reserve_write_blocks;
    u8 reserve_deletion_blocks;
    u8 gc_trigger_free_blocks;
    u8 gc_bad_free_blocks;
    u8 gc_merge_free_blocks;
    u8 gc_trigger_very_dirty_blocks;
    u32 no_space_dirt_floor;
    u32 nr_blocks;
    jffs2_erase_block_info *blocks;
    jffs2_erase_block_info *nextblock;
    jffs2_erase_block_info *gc_block;
    list_head clean_list;
    list_head very_dirty_list;
    list_head dirty_list;
    list_head erasable_list;
    list_head erasable_after_flush_list;
    list_head erase_running_list;
    list_head erase_verify_list;
    list_head erase_queue_list;
    list_head erase_done_list;
    list_head free_list;
    list_head bad_list;
    list_head bad_in_use_list;
    wait_queue erase_wait;
    wait_queue inocache_wq;
    int inocache_hashsize;
    jffs2_inode_cache **inocache_list;
    sleep_mutex erase_free_sem;
    u32 wbuf_pagesize;
    u8 *wbuf;
    u32 wbuf_ofs;
    u32 wbuf_len;
    rw_sem wbuf_sem;
    jffs2_inodirty *wbuf_pending_inodes;
    delayed_work_item wbuf_flush_work;
    // NAND: a scratch buffer of four pages' available out-of-band bytes.
    u8 *oobbuf;
    u32 oobavail;
    jffs2_summary_collector *summary;
    jffs2_mount_opts mount_opts;
    super_block *os_priv;
    // Extended attributes (xattr.cpp).
    u32 highest_xid;
    u32 highest_xseqno;
    list_head xattrindex[57];
    list_head unchecked_datum_list;
    list_head dead_datum_list;
    jffs2_xattr_ref *dead_xref_list;
    jffs2_xattr_ref *temp_xref_list;
    rw_sem xattr_sem;
    u32 xdatum_mem_usage;
    u32 xdatum_mem_limit;
    // Where the next reclaim pass starts in the index.
    u32 xdatum_reclaim_next;
    // Entries a build undid, to be written by a read-write mount.
    jffs2_mend *mends;
    // Entries replaced by the first write of a rename whose second is not
    // yet written: their nodes stay live (the collector copies them whole)
    // so that a power cut in between leaves them for the build. Changed
    // under alloc_sem and the directory's sem.
    jffs2_name_entry *held_dents;
};

// An entry the build undid: the directory, the name, the inode the name
// leads to again (0: none) with its entry type, and the version of the
// cut entry, which the written result must exceed.
struct jffs2_mend {
    jffs2_mend *next;
    u32 pino;
    u32 cut_version;
    u32 ino;
    u8 type;
    u8 nsize;
    u8 name[];
};

// The block lists in the order the mount record holds them.
static_assert(offsetof(jffs2_mount_info, bad_in_use_list) - offsetof(jffs2_mount_info, clean_list)
              == 11 * sizeof(list_head));

constexpr u8 RAWNODE_CLASS_INODE_CACHE = 0;
constexpr u8 RAWNODE_CLASS_XATTR_DATUM = 1;
constexpr u8 RAWNODE_CLASS_XATTR_REF = 2;

constexpr u16 ICACHE_UNCHECKED = 0;
constexpr u16 ICACHE_CHECKING = 1;
constexpr u16 ICACHE_PRESENT = 2;
constexpr u16 ICACHE_ABSENT = 3;
constexpr u16 ICACHE_IN_GC = 4;
constexpr u16 ICACHE_READING = 5;
constexpr u16 ICACHE_CLEARING = 6;

constexpr u8 ICACHE_XATTR_CHECKED = 0x01;
constexpr u8 ICACHE_FLAG_IS_DIR = 0x02;

struct jffs2_name_entry;

struct jffs2_inode_cache {
    jffs2_name_entry *scan_dirents;
    jffs2_node_ref *nodes;
    u8 class_kind;
    u8 flags;
    u16 state;
    u32 ino;
    jffs2_inode_cache *next;
    jffs2_xattr_ref *xref;
    u32 parent_or_nlink;
};

// An owner chain ends at the owner record, whose first word is null.
inline jffs2_inode_cache *jffs2_raw_ref_to_ic(jffs2_node_ref *raw)
{
    while (raw->next_of_owner)
        raw = raw->next_of_owner;
    return reinterpret_cast<jffs2_inode_cache *>(raw);
}

struct jffs2_full_dnode {
    jffs2_node_ref *raw;
    u32 ofs;
    u32 size;
    u32 frags;
};

struct jffs2_node_frag {
    rb_node rb;
    jffs2_full_dnode *node;
    u32 size;
    u32 ofs;
};

struct jffs2_name_entry {
    jffs2_node_ref *raw;
    jffs2_name_entry *next;
    // During the scan and build: the entry of the same name this one
    // replaced, its node still live until the build knows whether a power
    // cut stopped the operation that wrote this one. For a rename between
    // its two writes: the link of the mount's held entries.
    jffs2_name_entry *replaced;
    u32 version;
    u32 ino;
    u32 nhash;
    u8 type;
    u8 name[];
};

struct jffs2_tmp_dnode {
    rb_node rb;
    jffs2_full_dnode *fn;
    u32 version;
    u32 data_crc;
    u32 partial_crc;
    u32 csize;
    u16 overlapped;
};

struct jffs2_core_inode {
    sleep_mutex sem;
    u32 highest_version;
    rb_root fragtree;
    jffs2_full_dnode *metadata;
    jffs2_name_entry *dents;
    u8 *target;
    jffs2_inode_cache *inocache;
};

inline jffs2_node_frag *frag_first(rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_left)
        n = n->rb_left;
    return rb_entry(n, jffs2_node_frag, rb);
}

inline jffs2_node_frag *frag_last(rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_right)
        n = n->rb_right;
    return rb_entry(n, jffs2_node_frag, rb);
}

inline jffs2_node_frag *frag_next(jffs2_node_frag *f)
{
    return rb_entry_safe(rb_next(&f->rb), jffs2_node_frag, rb);
}

inline jffs2_node_frag *frag_prev(jffs2_node_frag *f)
{
    return rb_entry_safe(rb_prev(&f->rb), jffs2_node_frag, rb);
}

inline u32 ref_totlen_end(const jffs2_mount_info *c, const jffs2_erase_block_info *jeb)
{
    return jeb->offset + c->sector_size - jeb->free_size;
}

// nodes.cpp
jffs2_inode_cache *jffs2_inocache_find(jffs2_mount_info *c, u32 ino);
void jffs2_inocache_add(jffs2_mount_info *c, jffs2_inode_cache *ic);
void jffs2_inocache_del(jffs2_mount_info *c, jffs2_inode_cache *ic);
void jffs2_inocache_free_all(jffs2_mount_info *c);
void jffs2_inocache_set_state(jffs2_mount_info *c, jffs2_inode_cache *ic, u16 state);
[[nodiscard]] int jffs2_refs_prealloc(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u32 n);
u32 jffs2_ref_length(jffs2_mount_info *c, jffs2_erase_block_info *jeb, jffs2_node_ref *ref);
void jffs2_all_refs_free(jffs2_mount_info *c);
void jffs2_dirent_list_add(jffs2_mount_info *c, jffs2_name_entry *new_, jffs2_name_entry **list);
// The scan's form: the newest entry of each name stays in the list and
// keeps the one it replaced in `replaced`; older ones are obsoleted.
void jffs2_scan_dirent_add(jffs2_mount_info *c, jffs2_name_entry *new_, jffs2_name_entry **list);
// The runtime form for a rename's first write: the entry it replaces is
// taken out of the list and returned, its node left live.
jffs2_name_entry *jffs2_dirent_list_swap(jffs2_name_entry *new_, jffs2_name_entry **list);
jffs2_node_frag *jffs2_fragtree_lookup(rb_root *tree, u32 offset);
[[nodiscard]] int jffs2_fragtree_add_dnode(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_full_dnode *fn);
u32 jffs2_fragtree_truncate(jffs2_mount_info *c, rb_root *tree, u32 size);
void jffs2_fragtree_free(rb_root *tree, jffs2_mount_info *c);
void jffs2_fragtree_insert(jffs2_node_frag *newfrag, jffs2_node_frag *base);

// Slab caches of the records (Part of start-up): 0 or -ENOMEM.
[[nodiscard]] int jffs2_create_slab_caches();
void jffs2_destroy_slab_caches();
jffs2_full_dnode *jffs2_alloc_full_dnode();
void jffs2_free_full_dnode(jffs2_full_dnode *p);
jffs2_tmp_dnode *jffs2_alloc_tmp_dnode();
void jffs2_free_tmp_dnode(jffs2_tmp_dnode *p);
jffs2_raw_dirent *jffs2_alloc_raw_dirent();
void jffs2_free_raw_dirent(jffs2_raw_dirent *p);
jffs2_raw_inode *jffs2_alloc_raw_inode();
void jffs2_free_raw_inode(jffs2_raw_inode *p);
jffs2_node_frag *jffs2_alloc_node_frag();
void jffs2_free_node_frag(jffs2_node_frag *p);
jffs2_inode_cache *jffs2_alloc_inode_cache();
void jffs2_free_inode_cache(jffs2_inode_cache *p);
jffs2_node_ref *jffs2_alloc_refblock();
void jffs2_free_refblock(jffs2_node_ref *p);
jffs2_name_entry *jffs2_alloc_name_entry(u32 namesize);
void jffs2_free_name_entry(jffs2_name_entry *p);

// nodemgmt.cpp
void jffs2_mark_node_obsolete(jffs2_mount_info *c, jffs2_node_ref *ref);
jffs2_node_ref *jffs2_link_node_ref(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u32 ofs, u32 len,
                                    jffs2_inode_cache *ic);
int jffs2_scan_add_dirt(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u32 size);
void jffs2_nextblock_close(jffs2_mount_info *c, jffs2_erase_block_info *jeb);
// The node just written at ofs (with its state bits); an error pointer
// when it is not where the next node belongs.
jffs2_node_ref *jffs2_file_written_node(jffs2_mount_info *c, u32 ofs, u32 len, jffs2_inode_cache *ic);
constexpr int RESERVE_NORMAL = 0;
constexpr int RESERVE_DELETION = 1;
constexpr int RESERVE_GC = 2;
constexpr int RESERVE_NO_RETRY = 3;
// 0 with alloc_sem held and *len the room at the write position, or an
// error with alloc_sem released.
[[nodiscard]] int jffs2_reserve_space(jffs2_mount_info *c, u32 minsize, u32 *len, int prio, u32 sumsize);
// The collector's form: alloc_sem is held already.
[[nodiscard]] int jffs2_reserve_space_gc(jffs2_mount_info *c, u32 minsize, u32 *len, u32 sumsize);
void jffs2_reservation_done(jffs2_mount_info *c);
// gc.cpp: one pass of the collector.
int jffs2_garbage_collect_pass(jffs2_mount_info *c);
// The block to collect from next, taken off its list; null when none.
jffs2_erase_block_info *jffs2_gc_pick_block(jffs2_mount_info *c);

inline bool jffs2_block_on_list(list_head *head, jffs2_erase_block_info *jeb)
{
    for (list_head *p = head->next; p != head; p = p->next)
        if (p == &jeb->list)
            return true;
    return false;
}

// wbuf.cpp: both sums of the space counters; a mismatch is fatal.
void jffs2_accounting_check(jffs2_mount_info *c, jffs2_erase_block_info *jeb);
// wbuf.cpp: the write buffer for media written a page at a time; set-up
// returns 0 (with or without a buffer) or an error.
[[nodiscard]] int jffs2_wbuf_setup(jffs2_mount_info *c);
void jffs2_wbuf_cleanup(jffs2_mount_info *c);
// The caller holds alloc_sem and wbuf_sem for writing.
[[nodiscard]] int jffs2_flush_wbuf(jffs2_mount_info *c, int pad);
int jffs2_wbuf_flush_padded(jffs2_mount_info *c);
int jffs2_wbuf_flush_gc(jffs2_mount_info *c, u32 ino);
void jffs2_block_refile(jffs2_mount_info *c, jffs2_erase_block_info *jeb, bool allow_empty);
// wbuf.cpp: NAND's out-of-band clean marker and bad-block counting.
// Empty check: 0 erased, 1 not (a non-zero mode skips the marker bytes).
[[nodiscard]] int jffs2_oob_empty_check(jffs2_mount_info *c, jffs2_erase_block_info *jeb, int mode);
// 0 when the marker is there, 1 when not.
[[nodiscard]] int jffs2_oob_marker_check(jffs2_mount_info *c, jffs2_erase_block_info *jeb);
[[nodiscard]] int jffs2_oob_marker_write(jffs2_mount_info *c, jffs2_erase_block_info *jeb);
// 0 while the block gets another try, 1 once it is marked bad.
[[nodiscard]] int jffs2_block_mark_bad(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u32 bad_offset);

// background.cpp
int jffs2_gc_wake_needed(jffs2_mount_info *c);
void jffs2_gc_should_run(jffs2_mount_info *c);
// The collector thread "jffs2_gcd_mtd<index>": its pid, or an error.
int jffs2_gc_thread_start(jffs2_mount_info *c);
void jffs2_gc_thread_stop(jffs2_mount_info *c);
[[nodiscard]] int jffs2_flash_read(jffs2_mount_info *c, loff_t ofs, size_t len, size_t *retlen, u8 *buf);

// scan.cpp
constexpr int SCAN_EMPTY = 0;
constexpr int SCAN_CLEAN = 1;
constexpr int SCAN_PART_DIRTY = 2;
constexpr int SCAN_MARKER_ONLY = 3;
constexpr int SCAN_ALL_DIRTY = 4;
constexpr int SCAN_BAD = 5;
extern u32 sum_scan_version;
// Blocks the scan has walked node by node (any not erased and without a
// usable summary), for the tests.
extern u32 jffs2_scan_walked_blocks;
[[nodiscard]] int jffs2_scan_medium(jffs2_mount_info *c);
jffs2_inode_cache *jffs2_scan_make_ino_cache(jffs2_mount_info *c, u32 ino);
int jffs2_scan_classify(jffs2_mount_info *c, jffs2_erase_block_info *jeb);

// build.cpp
void jffs2_set_reserve_levels(jffs2_mount_info *c);
void jffs2_lists_rotate(jffs2_mount_info *c);
void jffs2_build_drop_unlinked(jffs2_mount_info *c, jffs2_inode_cache *ic, jffs2_name_entry **dead_fds);
// Writes the entries the build undid (read-write mounts, before the root
// is read); 0 or the first error. The list is freed either way.
int jffs2_mends_write(jffs2_mount_info *c);
void jffs2_mends_free(jffs2_mount_info *c);

// readinode.cpp: the caller holds f->sem.
[[nodiscard]] int jffs2_do_read_inode(jffs2_mount_info *c, jffs2_core_inode *f, u32 ino,
                                      jffs2_raw_inode *latest_node);
[[nodiscard]] int jffs2_inode_crc_check(jffs2_mount_info *c, jffs2_inode_cache *ic);
void jffs2_inode_teardown(jffs2_mount_info *c, jffs2_core_inode *f);

// write.cpp: callers hold a reservation and f->sem (the directory's for
// entries) for the node writes; the composite operations take both.
[[nodiscard]] int jffs2_inode_init_new(jffs2_mount_info *c, jffs2_core_inode *f, u32 mode, jffs2_raw_inode *ri);
jffs2_full_dnode *jffs2_write_dnode(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_raw_inode *ri, const u8 *data,
                                    u32 datalen, int alloc_mode);
jffs2_name_entry *jffs2_write_dirent(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_raw_dirent *rd,
                                     const u8 *name, u32 namelen, int alloc_mode);
[[nodiscard]] int jffs2_write_inode_range(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_raw_inode *ri,
                                          const u8 *buf, u32 offset, u32 writelen, u32 *retlen);
[[nodiscard]] int jffs2_write_create(jffs2_mount_info *c, jffs2_core_inode *dir_f, jffs2_core_inode *f,
                                     jffs2_raw_inode *ri, const u8 *name, u32 namelen);
[[nodiscard]] int jffs2_write_link(jffs2_mount_info *c, jffs2_core_inode *dir_f, u32 ino, u8 type, const u8 *name,
                                   u32 namelen, u32 time);
// A rename's first write: as jffs2_write_link, but a live entry it replaces
// goes on the mount's held list, its node live, until
// jffs2_held_release.
[[nodiscard]] int jffs2_write_link_hold(jffs2_mount_info *c, jffs2_core_inode *dir_f, u32 ino, u8 type,
                                        const u8 *name, u32 namelen, u32 time, jffs2_name_entry **held);
void jffs2_held_release(jffs2_mount_info *c, jffs2_core_inode *dir_f, jffs2_name_entry *held);
// dead_f is embedded in its VFS inode, whose mode tells a directory.
[[nodiscard]] int jffs2_write_unlink(jffs2_mount_info *c, jffs2_core_inode *dir_f, const u8 *name, u32 namelen,
                                     jffs2_core_inode *dead_f, u32 time);

// read.cpp
[[nodiscard]] int jffs2_dnode_read(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_full_dnode *fd, u8 *buf, int ofs,
                                   int len);
[[nodiscard]] int jffs2_inode_range_read(jffs2_mount_info *c, jffs2_core_inode *f, u8 *buf, u32 offset, u32 len);

// erase.cpp
int jffs2_erase_queued(jffs2_mount_info *c, int count);
void jffs2_block_refs_free(jffs2_mount_info *c, jffs2_erase_block_info *jeb);

struct kvec;
// wbuf.cpp: a write through the write buffer (straight to flash without
// one), tagged with the inode it belongs to.
[[nodiscard]] int jffs2_flash_writev(jffs2_mount_info *c, const kvec *vecs, unsigned long count, loff_t to,
                                     size_t *retlen, u32 ino);
// wbuf.cpp: a write that bypasses the write buffer.
[[nodiscard]] int jffs2_direct_writev(jffs2_mount_info *c, const kvec *vecs, unsigned long count, loff_t to,
                                      size_t *retlen);
[[nodiscard]] int jffs2_build_filesystem(jffs2_mount_info *c);
[[nodiscard]] int jffs2_mount_build(jffs2_mount_info *c);
