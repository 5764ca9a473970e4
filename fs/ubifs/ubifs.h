// The records UBIFS shares between its files: the mounted volume
// (ubifs_fs_info), write-buffers and journal heads, scanned LEBs, LEB
// properties and their totals, and the messages and assertions.
#pragma once
#include "ubifs-media.h"
#include "key.h"
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/mutex.h>
#include <morvu/spinlock.h>
#include <morvu/rwsem.h>
#include <morvu/hrtimer.h>
#include <morvu/wait.h>
#include <morvu/mtd/ubi.h>
#include <morvu/err.h>
#include <morvu/atomic.h>
#include <morvu/errno.h>
#include <morvu/fs.h>

// Ties the UBIFS sources together through one record, ubifs_fs_info, which nearly every function
// takes as c. Reads go down the index: zroot leads to znodes, their zbranch entries give the flash
// position of a child or leaf, and the node readers fetch it from a write-buffer or from flash.
// Changes go through journal heads into buds, and a commit then writes the index and the LEB
// property tree. The functions are declared by area, with the lock they expect where it matters.
// Results marked nodiscard carry errors that have to be handled.
struct task_struct;
struct super_block;
struct ubifs_fs_info;
struct ubifs_debug_info;
struct ubifs_lpt_pnode;
struct ubifs_lpt_nnode;

// Scan results of one position.
enum {
    // The named results are zero or negative, so a positive result cannot be mistaken for one of
    // them.
    SCANNED_GARBAGE = 0,
    SCANNED_EMPTY_SPACE = -1,
    SCANNED_A_NODE = -2,
    SCANNED_A_CORRUPT_NODE = -3,
    SCANNED_A_BAD_PAD_NODE = -4,
};

// LEB categories (low bits of lprops flags) and the two flag bits.
enum {
    // The category is a number in the low four bits, not a bit set, while TAKEN and INDEX are bits
    // above it. Flags of 33 mean an index LEB of category 1: 33 & 15 is 1 and 33 & 32 is set.
    LPROPS_UNCAT = 0,
    LPROPS_DIRTY = 1,
    LPROPS_DIRTY_IDX = 2,
    LPROPS_FREE = 3,
    LPROPS_EMPTY = 4,
    LPROPS_FREEABLE = 5,
    LPROPS_FRDI_IDX = 6,
    LPROPS_CAT_MASK = 15,
    LPROPS_TAKEN = 16,
    LPROPS_INDEX = 32,
};

// The node-length rule of one node type: exact when min == max.
struct ubifs_node_len_rule {
    // Both bounds are inclusive. The index loader also looks rules up by key type, which works
    // because the leaf types share their numbers.
    int min_len;
    int max_len;
};

// Hangs on the nodes list of its ubifs_scanned_leb through list.
struct ubifs_scanned_node {
    list_head list;
    ubifs_key key;
    unsigned long long sqnum;
    int type;
    int offs;
    int len;
    void *node;
};

// The result of scanning one LEB; ubifs_scan_free releases it.
struct ubifs_scanned_leb {
    int lnum;
    int nodes_cnt;
    list_head nodes;
    int endpt;
    void *buf;
};

struct ubifs_write_buffer {
    // Lets functions that take only the write-buffer, such as ubifs_node_read, reach the volume.
    ubifs_fs_info *c;
    u8 *buf;
    int lnum;
    int offs;
    int size;
    int avail;
    int used;
    int jhead;
    int (*flush_callback)(ubifs_fs_info *c, int lnum, int free, int pad);
    sleep_mutex io_mutex;
    // Embedded by value: the expiry callback gets only the timer's address and has to find the
    // write-buffer from it, so the timer cannot be moved out.
    hr_timer timer;
    unsigned int timer_off : 1;
    // Shares one memory location with timer_off, so writing either bit rewrites both; concurrent
    // writers need the same lock.
    unsigned int sync_due : 1;
    int ino_count;
    // Inode numbers with nodes in the buffer, ino_count of them, so that syncing one inode can
    // pass over buffers that hold nothing of it.
    u32 *ino_list;
};

// Sits in two containers at once, a list through list and the buds tree through rb, and has to
// leave both before it is freed.
struct ubifs_bud_record {
    int lnum;
    int start;
    int jhead;
    list_head list;
    rb_node rb;
};

struct ubifs_journal_head {
    // Held by value, so its address stays good as long as the journal_heads array does.
    ubifs_write_buffer wbuf;
    list_head buds_list;
    unsigned int grouped : 1;
};

// The space figures of one LEB. Which union member is live depends on the category in flags: list
// in a category list, hpos in a heap. A LEB therefore has to leave its old category before its
// category bits change.
struct ubifs_leb_props {
    int free;
    int dirty;
    int flags;
    int lnum;
    union {
        list_head list;
        int hpos;
    };
};

struct ubifs_ltab_entry {
    int free;
    int dirty;
    unsigned tgc : 1;
    unsigned cmt : 1;
};

// LPT node types and the fixed bits every LPT node starts with.
enum { UBIFS_LPT_PNODE, UBIFS_LPT_NNODE, UBIFS_LPT_LTAB, UBIFS_LPT_LSAVE, UBIFS_LPT_NODE_CNT };
constexpr int UBIFS_LPT_FANOUT = 4;
// The logarithm of the fanout: 1 << 2 is 4. The two change together.
constexpr int UBIFS_LPT_FANOUT_SHIFT = 2;
constexpr int UBIFS_LPT_CRC_BITS = 16;
// The 16 checksum bits in bytes.
constexpr int UBIFS_LPT_CRC_BYTES = 2;
constexpr int UBIFS_LPT_TYPE_BITS = 4;
constexpr int LPT_HEAP_CAPACITY = 256;

struct ubifs_lpt_nnode;

// A category heap: a max-heap of LEB properties by the category's key.
struct ubifs_lprops_heap {
    // The top of the heap, arr[0], has the largest key. cnt entries are in use and never more than
    // capacity may be.
    ubifs_leb_props **arr;
    int cnt;
    int capacity;
};
// Three categories live in heaps; the other four, uncategorized, empty, freeable and freeable
// index, have list heads in ubifs_fs_info.
constexpr int LPROPS_HEAP_CNT = 3;

// Cnode flag bits.
constexpr unsigned long DIRTY_CNODE = 0;
constexpr unsigned long OBSOLETE_CNODE = 1;
// These three are bit numbers, not masks: this one stands for 1UL << 2, which is 4.
constexpr unsigned long COW_CNODE = 2;
// LPT dirty flags.
constexpr unsigned int LPT_FLAG_LTAB_DIRTY = 1;
// Unlike the cnode flags above, these are masks and combine with | directly.
constexpr unsigned int LPT_FLAG_LSAVE_DIRTY = 2;
// "No change" for the change operations.
constexpr int LPROPS_NC = static_cast<int>(0x80000001);

// The common start of pnodes and nnodes. Code that handles both goes through this type, so all
// three structs must keep the same first six fields in the same order.
struct ubifs_lpt_cnode {
    ubifs_lpt_nnode *parent;
    // Chains the nodes of a running commit from lpt_commit_list.
    ubifs_lpt_cnode *cnext;
    unsigned long flags;
    // The slot of this node in its parent's nbranch array.
    int iip;
    int level;
    int num;
};

struct ubifs_lpt_pnode {
    ubifs_lpt_nnode *parent;
    ubifs_lpt_cnode *cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
    // One entry for each of the four LEBs a pnode describes.
    ubifs_leb_props lprops[UBIFS_LPT_FANOUT];
};

// Position of a child on flash and, once it is loaded, its address. The parent's level decides
// whether nnode or pnode applies; cnode serves code that needs the shared fields only.
struct ubifs_lpt_branch {
    int lnum;
    int offs;
    union {
        ubifs_lpt_nnode *nnode;
        ubifs_lpt_pnode *pnode;
        ubifs_lpt_cnode *cnode;
    };
};

struct ubifs_lpt_nnode {
    ubifs_lpt_nnode *parent;
    ubifs_lpt_cnode *cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
    ubifs_lpt_branch nbranch[UBIFS_LPT_FANOUT];
};

struct ubifs_lprops_stats {
    int empty_lebs;
    int taken_empty_lebs;
    int idx_lebs;
    // Sums over the main area need 64 bits: 20000 LEBs of 131072 bytes already exceed an int.
    long long total_free;
    long long total_dirty;
    long long total_used;
    long long total_dead;
    long long total_dark;
};

struct zbranch;
struct znode;

// One slot of a znode: the smallest key below it, the position and length on flash, and what is in
// memory for it.
struct zbranch {
    ubifs_key key;
    union {
        struct znode *znode;
        // The union is read by level: a znode above level 0, a cached leaf at level 0. The slot
        // owns a cached leaf, which is freed with it.
        void *leaf;
    };
    int lnum;
    int offs;
    int len;
};

// Znode flag bits.
constexpr unsigned long ZN_DIRTY = 0;
constexpr unsigned long ZN_COW = 1;
// Bit numbers again; the inline tests below shift 1UL by them, so this one is the mask 4.
constexpr unsigned long ZN_OBSOLETE = 2;

// An index node in memory. For a loaded child, parent->zbranch[iip].znode is the child itself, and
// the walks rely on that to find siblings; whoever shifts slots has to correct iip in the children
// moved. Level 0 is the lowest, its branches pointing to leaves.
struct znode {
    znode *parent;
    // Links the znodes of a commit into a list.
    znode *cnext;
    znode *commit_parent;
    int commit_iip;
    unsigned long flags;
    s64 access_time;
    int level;
    // Slots in use. A loaded znode has at least one and at most fanout.
    int child_cnt;
    int iip;
    int first_key_moved;
    int lnum;
    int offs;
    int len;
    // Its room comes from the allocation of znode_bytes, not from sizeof(znode).
    struct zbranch zbranch[];
};

// Says what an operation is about to add or dirty, so that space is set aside first. The same
// request goes to ubifs_budget_release afterwards.
struct ubifs_budget_request {
    unsigned int fast : 1;
    unsigned int recalculate : 1;
    unsigned int new_page : 1;
    unsigned int dirtied_page : 1;
    unsigned int new_dent : 1;
    unsigned int changed_dent : 1;
    unsigned int new_ino : 1;
    // Bytes of inline data of a new inode. 13 bits reach 8191, enough for the 4096-byte limit; a
    // larger value would be cut silently.
    unsigned int new_ino_d : 13;
    unsigned int dirtied_ino : 4;
    // Inline data of the dirtied inodes together, up to 32767 bytes; dirtied_ino itself counts to
    // 15.
    unsigned int dirtied_ino_d : 15;
    int idx_growth;
    int data_growth;
    int dd_growth;
};

// The volume-wide sums the single requests are added to.
struct ubifs_budget_info {
    long long idx_growth;
    long long data_growth;
    long long dd_growth;
    long long uncommitted_idx;
    unsigned long long old_idx_sz;
    int min_idx_lebs;
    unsigned int nospace : 1;
    unsigned int nospace_rp : 1;
    int page_budget;
    int inode_budget;
    int dent_budget;
};

struct ubifs_mount_opts {
    unsigned int unmount_mode : 2;
    unsigned int bulk_read : 2;
    unsigned int chk_data_crc : 2;
    // Says whether compr_type below was chosen at all, since its value 0 is a valid compressor.
    unsigned int override_compr : 1;
    // Two bits hold the four compressor numbers 0 to 3; a fifth compressor needs a wider field.
    unsigned int compr_type : 2;
};

// One for each head in the media enum: garbage collection, base and data.
constexpr int UBIFS_JHEAD_CNT = 3;

// Sequence numbers warn from the first and run out at the second.
constexpr unsigned long long SQNUM_WARN_WATERMARK = 0xFFFFFFFF00000000ULL;
// The warning band is 0xFF000000 wide, about 4.28 thousand million numbers, before sequence
// numbers run out.
constexpr unsigned long long SQNUM_WATERMARK = 0xFFFFFFFFFF000000ULL;
// Lies below 2^32 because inode numbers are stored as u32 in keys.
constexpr unsigned long long INUM_WATERMARK = 0xFFFFFF00ULL;

// State of one mounted volume, grouped by area. Each mutex stands in the group it belongs to, and
// functions that expect one held say so at their declaration.
struct ubifs_fs_info {
    // Volume.
    ubi_volume_desc *ubi_volume;
    ubi_volume_info volume_info;
    ubi_device_info device_info;

    // Geometry.
    int leb_size;
    int half_leb_bytes;
    // LEB numbers run from 0 to leb_cnt - 1; the index loader refuses branches beyond that.
    int leb_cnt;
    int max_leb_cnt;
    int log_lebs;
    int lpt_lebs;
    int orph_lebs;
    int min_io_size;
    int min_io_shift;
    int max_write_size;
    int max_write_bits;
    int leb_start_offset;
    int log_last_lnum;
    int lpt_first;
    int lpt_last;
    int orph_first;
    int orph_last;
    // The main area runs from here to the end of the volume. An index branch to a lower LEB is
    // treated as corruption.
    int main_first;
    int main_lebs;
    long long main_area_bytes;
    int ref_node_aligned;
    int master_node_aligned;
    // Indexed by node type. Both index checks, of a branch length and of an index node's own
    // length, read it, so it has to be filled before the first znode is loaded.
    ubifs_node_len_rule node_len_rules[UBIFS_NODE_TYPES_CNT];
    int dead_wm;
    int dark_wm;
    int leb_tail_waste;
    int min_idx_node_sz;
    // Sizes the buffer an index node is read into and caps the accepted length. It has to cover a
    // full node: fanout 8 with 8-byte keys and no hash takes 28 + 8 * 20 = 188 bytes.
    int max_idx_node_sz;
    int idx_leb_bytes;
    int max_inode_sz;
    long long block_cnt;
    long long reported_rp_size;

    // Format.
    ubifs_sb_node *sb_node_copy;
    int fmt_version;
    int ro_compat_level;
    // The function turning a name into the hash in its key. It has to be the one the volume was
    // written with, or existing names would not be found.
    u32 (*key_hash)(const char *str, int len);
    int key_hash_type;
    int key_fmt;
    // Part of the branch stride on flash, with hash_len.
    int key_len;
    int hash_len;
    // The most branches one index node may have; it bounds both the check of a loaded node and the
    // room in a znode.
    int fanout;
    int lsave_cnt;
    int default_compr;
    long long rp_size;
    u32 rp_uid;
    u32 rp_gid;
    u32 time_gran;
    u8 uuid[16];
    unsigned int big_lpt : 1;
    unsigned int space_fixup : 1;
    unsigned int double_hash : 1;
    unsigned int encrypted : 1;
    unsigned int ro_only_format : 1;
    unsigned int superblock_dirty : 1;
    // These bits and the state flags that follow are adjacent bit-fields and form one memory
    // location, so writing one rewrites its neighbours. Flags changed while others may change need
    // common locking.
    unsigned int lpt_free_check_pending : 1;

    // State flags.
    unsigned int ro_media : 1;
    unsigned int ro_mount : 1;
    // Set apart from ro_mount and ro_media, so a switch to read-only after an error can be told
    // from a mount asked for that way.
    unsigned int ro_error : 1;
    unsigned int remounting_rw : 1;
    unsigned int need_recovery : 1;
    unsigned int mount_in_progress : 1;
    unsigned int silent_probe : 1;
    unsigned int volume_empty : 1;
    unsigned int skip_data_crc : 1;
    unsigned int bulk_read : 1;
    // Two bits leave room for four modes.
    unsigned int assert_mode : 2;
    ubifs_mount_opts option_state;

    // Master.
    ubifs_mst_node *master_node;
    int master_offs;
    unsigned int no_orphans : 1;
    u64 highest_inum;
    // Checked against the two sequence number watermarks; numbers are handed out upwards and not
    // reused, since replay orders nodes by them.
    unsigned long long last_sqnum;
    unsigned long long cmt_no;

    // Journal heads and I/O.
    int jhead_cnt;
    // An array of jhead_cnt heads, indexed by head number.
    ubifs_journal_head *journal_heads;
    unsigned int wbuf_sync_pending : 1;
    unsigned int bgt_wakeup_pending : 1;
    task_struct *bgt_task;
    char bgt_name[24];
    void *sbuf;
    void *ileb_buf;
    void *write_reserve_buf;
    // Guards write_reserve_buf, a buffer kept ready for when an allocation fails.
    sleep_mutex write_reserve_mutex;

    // Log.
    int lhead_lnum;
    int lhead_offs;
    int ltail_lnum;
    long long log_size_bytes;
    // The buds by LEB number, which is how a reader finds out whether a LEB has a write-buffer.
    rb_root buds;
    list_head old_buds;
    long long bud_bytes;
    // The limit bud_bytes is held against; a fuller journal has to be committed first.
    long long max_bud_bytes;
    long long bg_bud_bytes;
    long long cmt_bud_bytes;
    // Log bytes kept empty for the next commit start.
    int min_log_bytes;
    int max_bud_cnt;
    sleep_mutex log_mutex;

    // Index.
    zbranch zroot;
    // Guards the tree under zroot; the search, walk and load functions take no lock of their own.
    sleep_mutex tnc_mutex;
    int ihead_lnum;
    int ihead_offs;
    // Positions the committed index still uses although the tree in memory has left them. They
    // must stay unwritten until the next commit is complete, or a power cut would lose the old
    // index.
    rb_root old_idx_tree;
    atomic_t dirty_zn_cnt;
    // ubifs_znode_load raises this and the global counter together. ubifs_znode_subtree_free
    // lowers neither and returns the number of clean znodes freed, so the figure can be taken off
    // both.
    atomic_t clean_zn_cnt;
    long long calc_idx_sz;
    // Allocation size of a znode, which has to include fanout branches, since a loaded node may
    // fill that many.
    int znode_bytes;
    // Slots remembered on the way up a path to be dirtied, dirty_path_len of them; deeper trees
    // need a longer array.
    int *dirty_path_buf;
    int dirty_path_len;
    znode *commit_list;
    znode *layout_next;
    // Index LEBs rebuilt with filled gaps, ended by -1, and the length
    // of the one being rebuilt in ileb_buf.
    int *gap_lebs;
    int ileb_len;
    // The committed root the old-index check walks from.
    zbranch old_zroot;
    // Level and sequence number of that root, kept so that the check can tell whether it reads the
    // same node.
    int old_zroot_level;
    unsigned long long old_zroot_sqnum;
    void *idx_write_buf;
    int planned_ihead_lnum;
    // With planned_ihead_lnum, where the layout phase expects the index head to end; the write
    // phase is compared with it.
    int planned_ihead_offs;
    // One of the COMMIT_ states.
    int cmt_state;
    // Taken for reading by operations that change the file system and for writing to start a
    // commit, so a commit starts between whole operations.
    rw_sem commit_sem;
    wait_queue cmt_wq;
    void *cbuf;
    int *bottom_up_buf;
    int *ilebs;
    int ileb_cnt;
    int ileb_nxt;

    // LEB properties.
    sleep_mutex lp_mutex;
    // Running totals over the main area; they have to change together with the LEB entries they
    // sum up.
    ubifs_lprops_stats lst;
    int lpt_lnum;
    int lpt_offs;
    int nhead_lnum;
    int nhead_offs;
    int ltab_lnum;
    int ltab_offs;
    int lsave_lnum;
    int lsave_offs;
    int lscan_lnum;
    ubifs_ltab_entry *ltab;
    // The copy a commit writes out, so that the live table can go on changing.
    ubifs_ltab_entry *ltab_commit_copy;
    int *lsave;
    ubifs_lpt_nnode *lpt_root;
    ubifs_lpt_cnode *lpt_commit_list;
    void *lpt_node_buf;
    void *lpt_leb_buf;
    int pnodes_in_memory;
    // Holds the LPT_FLAG_ masks.
    unsigned int lpt_dirty_flags;
    ubifs_lprops_heap lprops_heaps[LPROPS_HEAP_CNT];
    // A snapshot of the dirty index LEBs, kept apart from the live heap, which goes on changing.
    ubifs_lprops_heap dirty_idx;
    list_head uncat_list;
    list_head empty_list;
    list_head freeable_list;
    list_head frdi_idx_list;
    int freeable_cnt;
    int idx_gc_cnt;
    int in_a_category_cnt;
    long long lpt_sz;
    int pnode_sz;
    int nnode_sz;
    int ltab_sz;
    int lsave_sz;
    int lpt_hght;
    int pnode_cnt;
    int nnode_cnt;
    int space_bits;
    int lpt_lnum_bits;
    int lpt_offs_bits;
    int lpt_spc_bits;
    int pcnt_bits;
    // These widths follow from the volume's geometry and fix the packed layout of the LPT nodes.
    // Packing and unpacking must use the same values.
    int lnum_bits;
    int dirty_pn_cnt;
    int dirty_nn_cnt;

    // Budgeting.
    ubifs_budget_info bi;

    // Garbage collection.
    int gc_lnum;
    list_head idx_gc;
    // Published in this order: the LEB collected last, then the count.
    int gced_lnum;
    int gc_seq;

    // Orphans.
    rb_root orphan_tree;
    list_head orphan_list;
    // Orphans added since the last commit; they are on orphan_list as well.
    list_head orphan_new_list;
    struct ubifs_orphan_entry *orphan_commit_list;
    // Entries deleted while a commit was using them, freed once it is over.
    struct ubifs_orphan_entry *orphan_delete_list;
    void *orph_buf;
    int ohead_lnum;
    int ohead_offs;
    int tot_orphans;
    int new_orphans;
    int cmt_orphans;
    int max_orphans;


    // Replay and recovery.
    unsigned int replaying : 1;
    unsigned long long cs_sqnum;
    // Inode sizes gathered during replay, for correcting sizes after an unclean unmount.
    rb_root size_tree;
    list_head unclean_leb_list;
    ubifs_mst_node *rcvrd_mst_node;

    // Bulk read.
    sleep_mutex bu_mutex;
    // The largest read to attempt, while bulk_read_buf_len is the size of the buffer there is.
    int max_bu_buf_len;
    void *bulk_read_buf;
    int bulk_read_buf_len;
    // The record bu_mutex guards, over bulk_read_buf.
    struct ubifs_bulk_read_info *bulk_read_rec;

    // Pages dirty with their budget held.
    atomic_t dirty_pg_cnt;
    // Authentication names from the options (refused at mount).
    char *auth_key_name;
    char *auth_hash_name;

    // Instance.
    sleep_mutex umount_mutex;
    // Links the volume into ubifs_mounted_list, where the shrinker finds it.
    list_head infos_list;
    unsigned int shrinker_run_no;
    super_block *vfs_sb;
    ubifs_debug_info *dbg;
};

// Messages and assertions.
[[gnu::format(printf, 2, 3)]] void ubifs_msg_notice(const ubifs_fs_info *c, const char *fmt, ...);
// The attribute lets the compiler check the arguments from the third on against the format in the
// second.
[[gnu::format(printf, 2, 3)]] void ubifs_msg_error(const ubifs_fs_info *c, const char *fmt, ...);
[[gnu::format(printf, 2, 3)]] void ubifs_msg_warning(const ubifs_fs_info *c, const char *fmt, ...);
void ubifs_assertion_failed(ubifs_fs_info *c, const char *expr, const char *file, int line);
const char *ubifs_assert_mode_name(const ubifs_fs_info *c);

#define ubifs_msg(c, ...) ubifs_msg_notice((c), __VA_ARGS__)
#define ubifs_err(c, ...) ubifs_msg_error((c), __VA_ARGS__)
#define ubifs_warn(c, ...) ubifs_msg_warning((c), __VA_ARGS__)
// The expression is evaluated once whether it holds or not, and its text is passed on for the
// message. The do-while makes it a single statement, so it can stand unbraced between if and else,
// as in ubifs_znode_search.
#define ubifs_assert(c, expr)                                                                                          \
    do {                                                                                                               \
        if (__builtin_expect(!(expr), 0))                                                                              \
            ubifs_assertion_failed((c), #expr, __FILE__, __LINE__);                                                    \
    } while (0)

// Dumps.
const char *ubifs_get_key_name(int type);
const char *ubifs_get_type_name(int type);
const char *ubifs_dbg_ntype(int type);
const char *ubifs_dbg_jhead(int jhead);
const char *ubifs_format_key(const ubifs_fs_info *c, const ubifs_key *key, char *buffer, int len);
void ubifs_node_dump(const ubifs_fs_info *c, const void *node);
// The same, reading at most avail bytes of the node.
void ubifs_node_dump_bounded(const ubifs_fs_info *c, const void *node, int avail);
void ubifs_leb_dump(const ubifs_fs_info *c, int lnum);
void ubifs_znode_dump(const ubifs_fs_info *c, const znode *zn);
void ubifs_dump_leb_props(const ubifs_fs_info *c, const ubifs_leb_props *lp);
void ubifs_dump_lprops_totals(const ubifs_lprops_stats *lst);
void ubifs_dump_all_leb_props(ubifs_fs_info *c);
struct ubifs_lprops_heap;
void ubifs_dump_lprops_heap(const ubifs_fs_info *c, const ubifs_lprops_heap *heap, int cat);
void ubifs_dump_budget_info(const ubifs_fs_info *c, const ubifs_budget_info *bi);
void ubifs_dump_lpt_geometry(const ubifs_fs_info *c);
void ubifs_dump_lpt_pnode(const ubifs_fs_info *c, const ubifs_lpt_pnode *pnode, const ubifs_lpt_nnode *parent, int iip);
// The in-memory index in level order; the caller holds tnc_mutex.
void ubifs_tnc_dump(const ubifs_fs_info *c);
// An in-memory inode, and a directory's entries (tnc_mutex not held).
void ubifs_inode_dump(ubifs_fs_info *c, const inode *in);
void ubifs_lpt_dump_lebs(const ubifs_fs_info *c);

// LEB I/O and write-buffers.
[[nodiscard]] int ubifs_read_leb(const ubifs_fs_info *c, int lnum, void *buf, int offs, int len, int report_ebadmsg);
[[nodiscard]] int ubifs_write_leb(ubifs_fs_info *c, int lnum, const void *buf, int offs, int len);
[[nodiscard]] int ubifs_change_leb(ubifs_fs_info *c, int lnum, const void *buf, int len);
[[nodiscard]] int ubifs_unmap_leb(ubifs_fs_info *c, int lnum);
[[nodiscard]] int ubifs_map_leb(ubifs_fs_info *c, int lnum);
[[nodiscard]] int ubifs_leb_mapped(ubifs_fs_info *c, int lnum);
// Further writes are refused from then on; err is the failure that led here.
void ubifs_enter_ro_mode(ubifs_fs_info *c, int err);
[[nodiscard]] int ubifs_node_check(const ubifs_fs_info *c, const void *buf, int lnum, int offs, int quiet,
                                   int force_crc);
void ubifs_pad_gap(const ubifs_fs_info *c, void *buf, int pad);
void ubifs_node_init(ubifs_fs_info *c, void *buf, int len, int pad);
void ubifs_node_prepare(ubifs_fs_info *c, void *buf, int len, int pad);
void ubifs_node_prepare_auth(ubifs_fs_info *c, void *node, int len, int hmac_offs, int pad);
void ubifs_group_node_prepare(ubifs_fs_info *c, void *node, int len, int last);
[[nodiscard]] int ubifs_node_write_auth(ubifs_fs_info *c, void *buf, int len, int lnum, int offs, int hmac_offs);
[[nodiscard]] int ubifs_node_write(ubifs_fs_info *c, void *buf, int len, int lnum, int offs);
[[nodiscard]] int ubifs_node_read_flash(const ubifs_fs_info *c, void *buf, int type, int len, int lnum, int offs);
// For LEBs with a write-buffer: the tail of the node may not be on flash yet.
// ubifs_node_read_flash sees flash only, so callers ask ubifs_bud_wbuf first.
[[nodiscard]] int ubifs_node_read(ubifs_write_buffer *wbuf, void *buf, int type, int len, int lnum, int offs);
[[nodiscard]] int ubifs_wbuf_setup(ubifs_fs_info *c, ubifs_write_buffer *wbuf);
[[nodiscard]] int ubifs_wbuf_position(ubifs_write_buffer *wbuf, int lnum, int offs);
[[nodiscard]] int ubifs_wbuf_append(ubifs_write_buffer *wbuf, void *buf, int len);
[[nodiscard]] int ubifs_wbuf_flush(ubifs_write_buffer *wbuf);
[[nodiscard]] int ubifs_wbufs_timed_sync(ubifs_fs_info *c);
void ubifs_wbuf_note_inode(ubifs_write_buffer *wbuf, u32 inum);
[[nodiscard]] int ubifs_wbufs_sync_inode(ubifs_fs_info *c, u32 inum);
hrtimer_restart ubifs_wbuf_timer_expired(hr_timer *timer);

// Scanning and the master node.
[[nodiscard]] ubifs_scanned_leb *ubifs_leb_scan(const ubifs_fs_info *c, int lnum, int offs, void *sbuf, int quiet);
void ubifs_scan_free(ubifs_scanned_leb *sleb);
// With the next three the steps of a scan: begin, examine each position, add the good nodes,
// finish. ubifs_leb_scan does it all for a LEB expected to be intact.
[[nodiscard]] ubifs_scanned_leb *ubifs_scan_begin(const ubifs_fs_info *c, int lnum, int offs, void *sbuf);
[[nodiscard]] int ubifs_scan_one_node(const ubifs_fs_info *c, void *buf, int len, int lnum, int offs, int quiet);
[[nodiscard]] int ubifs_scan_add_node(const ubifs_fs_info *c, ubifs_scanned_leb *sleb, void *buf, int offs);
void ubifs_scan_finish(const ubifs_fs_info *c, ubifs_scanned_leb *sleb, int lnum, int offs);
void ubifs_scan_report_corruption(const ubifs_fs_info *c, int lnum, int offs, void *buf);
[[nodiscard]] int ubifs_master_read(ubifs_fs_info *c);
[[nodiscard]] int ubifs_master_write(ubifs_fs_info *c);
int ubifs_master_nodes_differ(const void *m1, const void *m2);

// Superblock.
[[nodiscard]] int ubifs_superblock_read(ubifs_fs_info *c);
[[nodiscard]] int ubifs_superblock_write(ubifs_fs_info *c, ubifs_sb_node *sup);
[[nodiscard]] int ubifs_free_space_fixup(ubifs_fs_info *c);
[[nodiscard]] int ubifs_encryption_enable(ubifs_fs_info *c);
extern int ubifs_default_version;

// Compression.
struct crypto_transform;
struct ubifs_compressor {
    int compr_type;
    crypto_transform *cc;
    sleep_mutex *comp_mutex;
    sleep_mutex *decomp_mutex;
    const char *name;
    const char *capi_name;
};
// Indexed by compressor number, so the order follows the media enum.
extern ubifs_compressor *ubifs_compressors[UBIFS_COMPR_TYPES_CNT];
void ubifs_data_compress(const ubifs_fs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
                         int *compr_type);
// out_len goes in as the room in out_buf and comes back as the length produced.
[[nodiscard]] int ubifs_data_decompress(const ubifs_fs_info *c, const void *in_buf, int in_len, void *out_buf,
                                        int *out_len, int compr_type);
[[nodiscard]] int ubifs_compressors_setup();
void ubifs_compressors_release();
bool ubifs_compr_present(const ubifs_fs_info *c, int compr_type);
const char *ubifs_compr_name(const ubifs_fs_info *c, int compr_type);

// LEB properties accounting.
int ubifs_calc_dark_space(const ubifs_fs_info *c, int spc);
int ubifs_lprops_categorize(const ubifs_fs_info *c, const ubifs_leb_props *lprops);
void ubifs_lprops_add_to_category(ubifs_fs_info *c, ubifs_leb_props *lprops, int cat);
void ubifs_lprops_remove_from_category(ubifs_fs_info *c, ubifs_leb_props *lprops, int cat);
void ubifs_lprops_replace_category(ubifs_fs_info *c, ubifs_leb_props *old_lprops, ubifs_leb_props *new_lprops);
void ubifs_lprops_ensure_category(ubifs_fs_info *c, ubifs_leb_props *lprops);
void ubifs_lprops_heap_adjust_at(ubifs_lprops_heap *heap, ubifs_leb_props *lp, int cat);
// The entry may be replaced by a copy while a commit is running, so the caller continues with the
// pointer returned and not with lp. A figure of LPROPS_NC is left as it is.
[[nodiscard]] const ubifs_leb_props *ubifs_lprops_change(ubifs_fs_info *c, const ubifs_leb_props *lp, int free,
                                                        int dirty, int flags, int idx_gc_cnt);
[[nodiscard]] int ubifs_lprops_change_one(ubifs_fs_info *c, int lnum, int free, int dirty, int flags_set,
                                          int flags_clean, int idx_gc_cnt);
[[nodiscard]] int ubifs_lprops_update_one(ubifs_fs_info *c, int lnum, int free, int dirty, int flags_set,
                                          int flags_clean);
[[nodiscard]] int ubifs_lprops_read_one(ubifs_fs_info *c, int lnum, ubifs_leb_props *lp);
void ubifs_lprops_stats_get(ubifs_fs_info *c, ubifs_lprops_stats *lst);
const ubifs_leb_props *ubifs_lprops_fast_free(ubifs_fs_info *c);
const ubifs_leb_props *ubifs_lprops_fast_empty(ubifs_fs_info *c);
const ubifs_leb_props *ubifs_lprops_fast_freeable(ubifs_fs_info *c);
const ubifs_leb_props *ubifs_lprops_fast_frdi_idx(ubifs_fs_info *c);
[[nodiscard]] int ubifs_lprops_check_categories(ubifs_fs_info *c);
// Whether a LEB is in the container of category cat.
bool ubifs_lprops_filed(ubifs_fs_info *c, const ubifs_leb_props *lp, int cat);
// Every main LEB's properties recomputed from flash ("chk_lprops").
[[nodiscard]] int ubifs_lprops_check(ubifs_fs_info *c);

// The LEB properties tree: geometry, node packing and the initial tree.
void ubifs_lpt_pack_bits(const ubifs_fs_info *c, u8 **addr, int *pos, u32 val, int nrbits);
// Moves addr and pos past the bits read, so successive calls take consecutive fields. Fields have
// to be unpacked in the order and with the widths they were packed.
u32 ubifs_lpt_unpack_bits(const ubifs_fs_info *c, const u8 **addr, int *pos, int nrbits);
void ubifs_lpt_geometry_calc(ubifs_fs_info *c);
[[nodiscard]] int ubifs_lpt_geometry_check(ubifs_fs_info *c);
void ubifs_lpt_pack_pnode(const ubifs_fs_info *c, void *buf, const ubifs_lpt_pnode *pnode);
void ubifs_lpt_pack_nnode(const ubifs_fs_info *c, void *buf, const ubifs_lpt_nnode *nnode);
void ubifs_lpt_pack_ltab(const ubifs_fs_info *c, void *buf, const ubifs_ltab_entry *ltab);
void ubifs_lpt_pack_lsave(const ubifs_fs_info *c, void *buf, const int *lsave);
[[nodiscard]] int ubifs_lpt_unpack_pnode(const ubifs_fs_info *c, const void *buf, ubifs_lpt_pnode *pnode);
[[nodiscard]] int ubifs_lpt_unpack_nnode(const ubifs_fs_info *c, const void *buf, ubifs_lpt_nnode *nnode);
[[nodiscard]] int ubifs_lpt_unpack_ltab(const ubifs_fs_info *c, const void *buf, ubifs_ltab_entry *ltab);
[[nodiscard]] int ubifs_lpt_unpack_lsave(const ubifs_fs_info *c, const void *buf, int *lsave);
[[nodiscard]] int ubifs_lpt_setup(ubifs_fs_info *c, int rd, int wr);
void ubifs_lpt_release(ubifs_fs_info *c);
[[nodiscard]] int ubifs_lpt_read_nnode(ubifs_fs_info *c, ubifs_lpt_nnode *parent, int iip);
[[nodiscard]] ubifs_lpt_nnode *ubifs_lpt_get_nnode(ubifs_fs_info *c, ubifs_lpt_nnode *parent, int iip);
[[nodiscard]] ubifs_lpt_pnode *ubifs_lpt_get_pnode(ubifs_fs_info *c, ubifs_lpt_nnode *parent, int iip);
[[nodiscard]] ubifs_lpt_pnode *ubifs_lpt_pnode_at(ubifs_fs_info *c, int i);
[[nodiscard]] ubifs_leb_props *ubifs_lpt_lookup_clean(ubifs_fs_info *c, int lnum);
// The returned entry may be changed; one from ubifs_lpt_lookup_clean may not, since its pnode
// could be part of a running commit.
[[nodiscard]] ubifs_leb_props *ubifs_lpt_lookup_dirty(ubifs_fs_info *c, int lnum);
void ubifs_lpt_add_dirt(ubifs_fs_info *c, int lnum, int dirty);
// Scan callbacks return a negative error or these bits.
constexpr int LPT_SCAN_CONTINUE = 0;
constexpr int LPT_SCAN_KEEP = 1;
// KEEP and DONE are separate bits and may be returned together as 3; CONTINUE is just the absence
// of both.
constexpr int LPT_SCAN_DONE = 2;
using ubifs_lpt_scan_callback = int (*)(ubifs_fs_info *c, const ubifs_leb_props *lprops, int in_tree, void *data);
[[nodiscard]] int ubifs_lpt_scan(ubifs_fs_info *c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb,
                                 void *data);
void ubifs_lpt_add_nnode_dirt(ubifs_fs_info *c, ubifs_lpt_nnode *nnode);
// Self-checks of the tree and the LPT area, run when "chk_lprops" is on.
[[nodiscard]] int ubifs_lpt_check_cnodes(ubifs_fs_info *c, ubifs_lpt_cnode *cnode, int row, int col);
[[nodiscard]] int ubifs_lpt_check_free_space(ubifs_fs_info *c);
[[nodiscard]] int ubifs_lpt_check_ltab(ubifs_fs_info *c);
// The steps reported to ubifs_lpt_check_size, which adds up the bytes laid out and then written.
enum { LPT_CHK_START, LPT_CHK_NODE, LPT_CHK_LEB_END, LPT_CHK_PAD, LPT_CHK_LAYOUT_END, LPT_CHK_WRITE_END };
[[nodiscard]] int ubifs_lpt_check_size(ubifs_fs_info *c, int action, int len);
void ubifs_lpt_pnode_mark_dirty(ubifs_fs_info *c, ubifs_lpt_pnode *pnode);
void ubifs_lpt_nnode_mark_dirty(ubifs_fs_info *c, ubifs_lpt_nnode *nnode);
[[nodiscard]] int ubifs_lpt_commit_begin(ubifs_fs_info *c);
[[nodiscard]] int ubifs_lpt_commit_write(ubifs_fs_info *c);
[[nodiscard]] int ubifs_lpt_commit_finish(ubifs_fs_info *c);
[[nodiscard]] int ubifs_lpt_gc(ubifs_fs_info *c);
int ubifs_lpt_is_node(const ubifs_fs_info *c, const u8 *buf, int len);
bool ubifs_lpt_needs_full_write(const ubifs_fs_info *c);
[[nodiscard]] int ubifs_lpt_create_default(ubifs_fs_info *c, int *main_lebs, int lpt_first, int *lpt_lebs,
                                           int *big_lpt);

// Finding LEBs.
[[nodiscard]] int ubifs_pick_dirty_leb(ubifs_fs_info *c, ubifs_leb_props *ret_lp, int min_space, int pick_free);
[[nodiscard]] int ubifs_pick_free_space(ubifs_fs_info *c, int min_space, int *offs, int squeeze);
[[nodiscard]] int ubifs_pick_idx_leb(ubifs_fs_info *c);
[[nodiscard]] int ubifs_dirty_idx_snapshot_take(ubifs_fs_info *c);
[[nodiscard]] int ubifs_pick_dirty_idx_leb(ubifs_fs_info *c);
[[nodiscard]] int ubifs_idx_lebs_give_back(ubifs_fs_info *c);

// Owned by the journal, commit and recovery code.
[[nodiscard]] int ubifs_master_recover(ubifs_fs_info *c);
[[nodiscard]] int ubifs_master_write_deferred(ubifs_fs_info *c);
struct ubifs_unclean_leb_record {
    list_head list;
    int lnum;
    int endpt;
};
[[nodiscard]] ubifs_scanned_leb *ubifs_leb_recover(ubifs_fs_info *c, int lnum, int offs, void *sbuf, int jhead);
[[nodiscard]] ubifs_scanned_leb *ubifs_log_leb_recover(ubifs_fs_info *c, int lnum, int offs, void *sbuf);
[[nodiscard]] int ubifs_size_accumulate(ubifs_fs_info *c, const ubifs_key *key, int deletion, long long new_size);
[[nodiscard]] int ubifs_size_fixup(ubifs_fs_info *c, int in_place);
void ubifs_size_tree_free(ubifs_fs_info *c);
[[nodiscard]] int ubifs_heads_recover(ubifs_fs_info *c, void *sbuf);
[[nodiscard]] int ubifs_unclean_lebs_clean(ubifs_fs_info *c, void *sbuf);
[[nodiscard]] int ubifs_recovery_gc_commit(ubifs_fs_info *c);
// Records zroot as the committed root for the old-index check.
[[nodiscard]] int ubifs_old_index_check_save(ubifs_fs_info *c);
[[nodiscard]] int ubifs_old_index_check(ubifs_fs_info *c);
[[nodiscard]] int ubifs_gc_idx_leb_take(ubifs_fs_info *c);
// Garbage collection: a freed LEB, or -EAGAIN (commit first), -ENOSPC, -EROFS.
[[nodiscard]] int ubifs_gc_run(ubifs_fs_info *c, int anyway);
// An index LEB emptied by the collector, waiting on idx_gc. The committed index still points into
// it, so it may be reused only after the next commit.
struct ubifs_gc_idx_record {
    list_head list;
    int lnum;
    int unmap;
};
// One taken victim: 0 freed, 1 index LEB freed after the next commit,
// 2 kept as the new reserve, or an error.
[[nodiscard]] int ubifs_gc_leb(ubifs_fs_info *c, const ubifs_leb_props *lp);
[[nodiscard]] int ubifs_gc_commit_start(ubifs_fs_info *c);
[[nodiscard]] int ubifs_gc_commit_end(ubifs_fs_info *c);
void ubifs_gc_idx_list_free(ubifs_fs_info *c);

// Index commit: phase one lays the dirty znodes out, phase two writes them.
[[nodiscard]] int ubifs_idx_commit_start(ubifs_fs_info *c, zbranch *zroot);
// Runs after ubifs_idx_commit_start has given the znodes their positions.
[[nodiscard]] int ubifs_idx_commit_end(ubifs_fs_info *c);

// Space budgeting. Budget sizes of one page, inode and entry node.
constexpr int UBIFS_PAGE_BUDGET = UBIFS_MAX_DATA_NODE_SZ;
// Covers the fixed 160 bytes only; inline data is budgeted separately through new_ino_d and
// dirtied_ino_d.
constexpr int UBIFS_INODE_BUDGET = UBIFS_INO_NODE_SZ;
constexpr int UBIFS_DENT_BUDGET = UBIFS_MAX_DENT_NODE_SZ;
[[nodiscard]] int ubifs_budget_acquire(ubifs_fs_info *c, ubifs_budget_request *req);
void ubifs_budget_release(ubifs_fs_info *c, ubifs_budget_request *req);
void ubifs_budget_convert_page(ubifs_fs_info *c);
void ubifs_budget_release_dirty_inode(ubifs_fs_info *c, const struct ubifs_inode *ui);
int ubifs_calc_min_idx_lebs(const ubifs_fs_info *c);
long long ubifs_calc_available_space(const ubifs_fs_info *c, int min_idx_lebs);
long long ubifs_space_to_report(const ubifs_fs_info *c, long long free);
long long ubifs_free_space_nolock(ubifs_fs_info *c);
long long ubifs_free_space_get(ubifs_fs_info *c);
int ubifs_may_use_reserve(const ubifs_fs_info *c);

// Commit states.
enum {
    COMMIT_IDLE,
    COMMIT_BG_REQUESTED,
    COMMIT_NEEDED,
    COMMIT_RUNNING_BG,
    COMMIT_RUNNING_NEEDED,
    // Final: no commit can be run after one has failed.
    COMMIT_BROKEN,
};

// The in-memory index.
constexpr int UBIFS_MAX_LEVELS = 512;
// Path depth dirty_path_buf holds without reallocating.
constexpr int UBIFS_DIRTY_PATH_LEVELS = 64;
// Blocks in one bulk read; at 4144 bytes for a full data node that is at most 132608 bytes.
constexpr int UBIFS_BULK_READ_MAX = 32;

// Results of comparing an entry's name with a wanted one.
enum { NAME_LESS = 0, NAME_EQUAL = 1, NAME_GREATER = 2, NAME_NOT_ON_FLASH = 3 };

// A position of the committed index that the in-memory tree no longer uses.
struct ubifs_old_idx_pos {
    rb_node rb;
    int lnum;
    int offs;
};

struct ubifs_bulk_read_info {
    ubifs_key key;
    struct zbranch zbranch[UBIFS_BULK_READ_MAX];
    void *buf;
    int buf_len;
    // The collector's count when the positions were looked up. The data is read later without
    // tnc_mutex, so ubifs_gc_maybe_moved has to compare it before the result is trusted.
    int gc_generation;
    int branch_count;
    int block_span;
    int file_end_seen;
};

// Sum of clean_zn_cnt over the mounted volumes, so both have to change by the same amount.
extern atomic_t ubifs_global_clean_zn_cnt;

// The index commit's write buffer: a unit of buffered nodes may end with
// one more node and is then padded to whole units, so it takes two units.
inline int ubifs_idx_write_buf_size(const ubifs_fs_info *c)
{
    int unit = c->min_io_size, node = c->max_idx_node_sz;
    // With units of 2048 and nodes of up to 188 bytes this is 2048 + 188 = 2236, which rounds up
    // to two units, 4096.
    int one = ALIGN(node, unit) + node;
    return ALIGN(one, unit);
}
inline bool ubifs_zn_dirty(const znode *zn) { return zn->flags & (1UL << ZN_DIRTY); }
inline bool ubifs_zn_cow(const znode *zn) { return zn->flags & (1UL << ZN_COW); }
inline bool ubifs_zn_obsolete(const znode *zn) { return zn->flags & (1UL << ZN_OBSOLETE); }
// True for keys made from a name's hash. Only these may occur twice in the index, so a match on
// one has to be settled by comparing names.
inline bool is_hash_key(const ubifs_fs_info *, const ubifs_key *key)
{
    int t = key_type(key);
    return t == UBIFS_DENT_KEY || t == UBIFS_XENT_KEY;
}
inline void lowest_ino_key(ubifs_key *key, u32 inum) { key->u32s[0] = inum, key->u32s[1] = 0; }
// The type bits are all ones here, above every real key type, so the range from lowest_ino_key to
// this key takes in the inode, its data and its entries.
inline void highest_ino_key(ubifs_key *key, u32 inum) { key->u32s[0] = inum, key->u32s[1] = 0xFFFFFFFF; }
inline void lowest_dent_key(ubifs_key *key, u32 inum) { entry_key_init(key, UBIFS_DENT_KEY, inum, 0); }
inline void lowest_xent_key(ubifs_key *key, u32 inum) { entry_key_init(key, UBIFS_XENT_KEY, inum, 0); }
// The largest block number 29 bits can hold, so no data key of the inode sorts after it.
inline void highest_data_key(ubifs_key *key, u32 inum) { data_key_init(key, inum, UBIFS_S_KEY_BLOCK_MASK); }

// Tree operations; the ones that lock say so where they are defined.
[[nodiscard]] int ubifs_tnc_find_level0(ubifs_fs_info *c, const ubifs_key *key, znode **zn, int *n);
[[nodiscard]] int ubifs_tnc_find_level0_dirty(ubifs_fs_info *c, const ubifs_key *key, znode **zn, int *n);
[[nodiscard]] int ubifs_tnc_insert_leaf(ubifs_fs_info *c, const ubifs_key *key, int lnum, int offs, int len);
[[nodiscard]] int ubifs_tnc_move_leaf(ubifs_fs_info *c, const ubifs_key *key, int old_lnum, int old_offs, int lnum,
                                      int offs, int len);
[[nodiscard]] int ubifs_tnc_delete_key(ubifs_fs_info *c, const ubifs_key *key);
[[nodiscard]] int ubifs_tnc_delete_range(ubifs_fs_info *c, const ubifs_key *from, const ubifs_key *to);
[[nodiscard]] int ubifs_tnc_node_is_live(ubifs_fs_info *c, const ubifs_key *key, int level, int lnum, int offs,
                                         int is_idx);
[[nodiscard]] int ubifs_tnc_dirty_index_node(ubifs_fs_info *c, const ubifs_key *key, int level, int lnum, int offs);
[[nodiscard]] int ubifs_tnc_index_node_state(ubifs_fs_info *c, const ubifs_key *key, int level, int lnum, int offs);
void ubifs_tnc_teardown(ubifs_fs_info *c);
[[nodiscard]] int ubifs_tnc_check_size(ubifs_fs_info *c, u32 inum, int is_reg, long long size);
[[nodiscard]] int ubifs_old_idx_add_znode(ubifs_fs_info *c, znode *zn);
void ubifs_old_idx_destroy(ubifs_fs_info *c);
[[nodiscard]] znode *ubifs_znode_make_dirty(ubifs_fs_info *c, zbranch *zbr);
[[nodiscard]] znode *ubifs_znode_dirty_path(ubifs_fs_info *c, znode *zn);
[[nodiscard]] int ubifs_znode_insert(ubifs_fs_info *c, znode *zn, const zbranch *zbr, int n);
[[nodiscard]] int ubifs_znode_delete(ubifs_fs_info *c, znode *zn, int n);
[[nodiscard]] int ubifs_tnc_step_next(ubifs_fs_info *c, znode **zn, int *n);
[[nodiscard]] int ubifs_tnc_step_prev(ubifs_fs_info *c, znode **zn, int *n);

// Traversal and loading; the caller holds tnc_mutex.
int ubifs_znode_search(const ubifs_fs_info *c, const znode *zn, const ubifs_key *key, int *n);
// Failure is an error pointer and never null, unlike the traversal functions below, where null
// means the end.
[[nodiscard]] znode *ubifs_znode_load(ubifs_fs_info *c, zbranch *zbr, znode *parent, int iip);
[[nodiscard]] int ubifs_leaf_read(ubifs_fs_info *c, const zbranch *zbr, void *node);
znode *ubifs_znode_postorder_first(znode *zn);
// Does not stop at the top of a subtree: after it comes its right neighbour or its parent.
znode *ubifs_znode_postorder_next(znode *zn);
// Start with a null zn and pass back each result until null comes. The tree must not change in
// between.
znode *ubifs_znode_levelorder_next(ubifs_fs_info *c, znode *zr, znode *zn);
// The caller clears the branch that pointed to zn and corrects the clean counters by the result.
long ubifs_znode_subtree_free(ubifs_fs_info *c, znode *zn);

// Leaf reads, entries by name or cookie, bulk reads.
[[nodiscard]] int ubifs_tnc_read_leaf(ubifs_fs_info *c, const ubifs_key *key, void *node, int *lnum, int *offs);
[[nodiscard]] int ubifs_tnc_read_entry(ubifs_fs_info *c, const ubifs_key *key, void *node, const char *name,
                                       int nlen);
[[nodiscard]] int ubifs_tnc_read_entry_cookie(ubifs_fs_info *c, const ubifs_key *key, void *node, u32 cookie);
[[nodiscard]] ubifs_dent_node *ubifs_tnc_entry_after(ubifs_fs_info *c, const ubifs_key *key, const char *name,
                                                     int nlen);
[[nodiscard]] int ubifs_tnc_insert_entry(ubifs_fs_info *c, const ubifs_key *key, int lnum, int offs, int len,
                                         const char *name, int nlen);
[[nodiscard]] int ubifs_tnc_delete_entry(ubifs_fs_info *c, const ubifs_key *key, const char *name, int nlen);
[[nodiscard]] int ubifs_tnc_delete_entry_cookie(ubifs_fs_info *c, const ubifs_key *key, u32 cookie);
[[nodiscard]] int ubifs_tnc_delete_inode(ubifs_fs_info *c, u32 inum);
[[nodiscard]] int ubifs_tnc_bulk_keys(ubifs_fs_info *c, ubifs_bulk_read_info *bu);
[[nodiscard]] int ubifs_tnc_bulk_fetch(ubifs_fs_info *c, ubifs_bulk_read_info *bu);
[[nodiscard]] int ubifs_leaf_read_tolerant(ubifs_fs_info *c, const zbranch *zbr, void *node);
// True when the collector may have moved LEB lnum since it counted gc_seq0.
bool ubifs_gc_maybe_moved(const ubifs_fs_info *c, int gc_seq0, int lnum);

// Log: the write-buffer of the head whose bud is in LEB lnum, if any.
ubifs_bud_record *ubifs_search_bud(ubifs_fs_info *c, int lnum);
// Null when no head has its bud there, and the LEB can then be read from flash directly.
ubifs_write_buffer *ubifs_bud_wbuf(ubifs_fs_info *c, int lnum);
void ubifs_bud_add(ubifs_fs_info *c, ubifs_bud_record *bud);
long long ubifs_log_empty_bytes(const ubifs_fs_info *c);
[[nodiscard]] int ubifs_log_ref_bud(ubifs_fs_info *c, int jhead, int lnum, int offs);
[[nodiscard]] int ubifs_log_commit_start(ubifs_fs_info *c, int *ltail_lnum);
// Takes the new log tail that ubifs_log_commit_start handed out; ubifs_log_commit_done then gets
// the old tail, since the LEBs behind it can be released only once the master node is written.
[[nodiscard]] int ubifs_log_commit_end(ubifs_fs_info *c, int ltail_lnum);
[[nodiscard]] int ubifs_log_commit_done(ubifs_fs_info *c, int old_ltail_lnum);
[[nodiscard]] int ubifs_log_consolidate(ubifs_fs_info *c);
[[nodiscard]] int ubifs_check_bud_bytes(ubifs_fs_info *c);

// Commit state requests, and running a commit.
void ubifs_commit_request_bg(ubifs_fs_info *c);
[[nodiscard]] int ubifs_commit_run(ubifs_fs_info *c);
int ubifs_background_thread(void *info);
void ubifs_commit_require(ubifs_fs_info *c);
int ubifs_commit_gc_should(ubifs_fs_info *c);

// Replay.
[[nodiscard]] int ubifs_entry_node_validate(const ubifs_fs_info *c, const ubifs_dent_node *dent);
[[nodiscard]] int ubifs_journal_replay(ubifs_fs_info *c);
int ubifs_replay_entry_cmp(void *priv, const list_head *a, const list_head *b);

// Orphans.
struct ubifs_orphan_entry {
    // An inode without links that is still in use. One entry can be in the tree, in the lists and
    // on the commit chain at once, each with a link field of its own, so it may be freed only
    // after leaving all of them.
    rb_node rb;
    list_head list;
    list_head new_list;
    list_head child_list;
    ubifs_orphan_entry *cnext;
    // Chains entries for deletion separately from cnext, because an entry being deleted may still
    // be on the commit chain.
    ubifs_orphan_entry *dnext;
    u32 inum;
    unsigned int new_ : 1;
    unsigned int cmt : 1;
    unsigned int del : 1;
};
[[nodiscard]] int ubifs_orphan_add(ubifs_fs_info *c, u32 inum);
void ubifs_orphan_delete(ubifs_fs_info *c, u32 inum);
[[nodiscard]] int ubifs_orphan_commit_start(ubifs_fs_info *c);
[[nodiscard]] int ubifs_orphan_commit_end(ubifs_fs_info *c);
[[nodiscard]] int ubifs_orphans_mount(ubifs_fs_info *c, int unclean, int read_only);
// Every inode without links in the index is an orphan in memory or in
// the area ("chk_orphans").
[[nodiscard]] int ubifs_check_orphans(ubifs_fs_info *c);
[[nodiscard]] int ubifs_orphan_area_clear(ubifs_fs_info *c);
void ubifs_orphans_release(ubifs_fs_info *c);

// The in-memory inode: the VFS inode first, so the two convert with no
// offset. ui_mutex guards the fields after it.
struct ubifs_inode {
    inode vfs_inode;
    unsigned long long creat_sqnum;
    unsigned long long deletion_cmt_no;
    unsigned int xattr_size;
    unsigned int xattr_cnt;
    unsigned int xattr_names;
    unsigned int dirty : 1;
    unsigned int xattr : 1;
    unsigned int bulk_read : 1;
    // Two bits, as for the mount option: compressor numbers 0 to 3.
    unsigned int compr_type : 2;
    sleep_mutex ui_mutex;
    rw_sem xattr_sem;
    loff_t synced_i_size;
    // The size UBIFS keeps under ui_mutex; the VFS size is changed under other locks, so the two
    // can differ for a while.
    loff_t ui_size;
    int flags;
    u32 last_page_read;
    u32 read_in_a_row;
    int data_len;
    // Bytes stored in the inode node itself, data_len long.
    void *inline_data;
};
// Valid only for inodes that are embedded in a ubifs_inode, and only while vfs_inode is the first
// member.
inline struct ubifs_inode *ubifs_inode(inode *in) { return reinterpret_cast<struct ubifs_inode *>(in); }

// The journal: heads, node groups, one operation per kind of change.
[[nodiscard]] int ubifs_jhead_reserve(ubifs_fs_info *c, int jhead, int len);
[[nodiscard]] int ubifs_jhead_write(ubifs_fs_info *c, int jhead, void *buf, int len, int *lnum, int *offs, int sync);
// Synchronous by the mount or the inode's flags; a directory also by dirsync.
bool ubifs_inode_is_sync(const ubifs_fs_info *c, const inode *in);
bool ubifs_dir_is_sync(const ubifs_fs_info *c, const inode *dir);
void ubifs_inode_node_pack(ubifs_fs_info *c, void *node, const inode *in, int last);
int ubifs_dent_type(umode_t mode);
[[nodiscard]] int ubifs_journal_update(ubifs_fs_info *c, inode *dir, const char *name, int nlen, inode *in,
                                       int deletion, int xent);
// For a name known by its hash: the entry's key takes `hash`, a deletion
// removes the entry whose cookie is `cookie`; name holds the on-flash bytes.
[[nodiscard]] int ubifs_journal_update(ubifs_fs_info *c, inode *dir, const char *name, int nlen, u32 hash,
                                       u32 cookie, inode *in, int deletion, int xent);
[[nodiscard]] int ubifs_journal_write_data(ubifs_fs_info *c, const inode *in, const ubifs_key *key, const void *buf,
                                           int len);
[[nodiscard]] int ubifs_journal_write_inode(ubifs_fs_info *c, inode *in);
[[nodiscard]] int ubifs_journal_delete_inode(ubifs_fs_info *c, inode *in);
[[nodiscard]] int ubifs_journal_exchange(ubifs_fs_info *c, inode *fst_dir, inode *fst_inode, const char *fst_name,
                                         int fst_len, inode *snd_dir, inode *snd_inode, const char *snd_name,
                                         int snd_len, int sync);
[[nodiscard]] int ubifs_journal_rename(ubifs_fs_info *c, inode *old_dir, inode *old_inode, const char *old_name,
                                       int old_len, inode *new_dir, inode *new_inode, const char *new_name,
                                       int new_len, inode *whiteout, int sync);
[[nodiscard]] int ubifs_journal_truncate(ubifs_fs_info *c, inode *in, long long old_size, long long new_size);
[[nodiscard]] int ubifs_journal_delete_xattr(ubifs_fs_info *c, inode *host, inode *xino, const char *name,
                                             int nlen);
[[nodiscard]] int ubifs_journal_change_xattr(ubifs_fs_info *c, inode *xino, inode *host);

// Owned by the extended attributes and the inode cache.
void ubifs_xattr_inode_evict(ubifs_fs_info *c, u32 inum);
[[nodiscard]] inode *ubifs_inode_get(super_block *sb, unsigned long inum);

// The mounted file system.
constexpr unsigned long UBIFS_ROOT_INO = 1;
// Numbers below 64 are kept back, with 1 for the root directory.
constexpr u64 UBIFS_FIRST_INO = 64;
// Leaves 0xFFF00, or 1048320, numbers between the first warning and the limit.
constexpr u32 INODE_NUMBER_WARN_LEVEL = 0xFFF00000;
constexpr u32 INODE_NUMBER_LIMIT = 0xFFFFFF00;
struct kmem_cache;
struct kparam_record;
struct xattr_handler_rec;
extern fs_type ubifs_fs_type;
extern const super_ops ubifs_super_operations;
extern list_head ubifs_mounted_list;
// Guards ubifs_mounted_list, shared with the shrinker.
extern spinlock_t ubifs_mounted_lock;
extern kmem_cache *ubifs_inode_slab;
[[nodiscard]] ubi_volume_desc *ubifs_volume_open_by_name(const char *name, int mode);
// The mount's first steps: the record over an open volume, the constants
// known from UBI, and those the superblock decides.
[[nodiscard]] ubifs_fs_info *ubifs_info_alloc(ubi_volume_desc *ubi);
[[nodiscard]] int ubifs_constants_early(ubifs_fs_info *c);
// Runs after the superblock is read, while ubifs_constants_early has to come first because reading
// the superblock needs its results.
[[nodiscard]] int ubifs_constants_from_sb(ubifs_fs_info *c);
[[nodiscard]] int ubifs_options_parse(ubifs_fs_info *c, char *options, int is_remount);
[[nodiscard]] int ubifs_format_version_param_set(const char *val, const kparam_record *kp);
[[nodiscard]] int ubifs_free_space_check(ubifs_fs_info *c);
[[nodiscard]] int ubifs_gc_leb_take(ubifs_fs_info *c);
void ubifs_bulk_read_setup(ubifs_fs_info *c);
void ubifs_journal_release(ubifs_fs_info *c);
void ubifs_wbufs_release(ubifs_fs_info *c);
void ubifs_instance_teardown(ubifs_fs_info *c);
struct shrinker;
struct shrink_control;
extern shrinker ubifs_tnc_shrinker;
unsigned long ubifs_tnc_shrink_count(shrinker *s, shrink_control *sc);
unsigned long ubifs_tnc_shrink_scan(shrinker *s, shrink_control *sc);
int ubifs_module_init();
void ubifs_module_exit();

// Inodes.
inode *ubifs_inode_alloc(super_block *sb);
void ubifs_inode_free(inode *in);
void ubifs_inode_mark_dirty(inode *in, int flags);
int ubifs_inode_write(inode *in, writeback_control *wbc);
int ubifs_inode_drop_check(inode *in);
void ubifs_inode_evict(inode *in);
// The validation of an inode read from flash: 0 or the error number.
int ubifs_inode_validate(const ubifs_fs_info *c, const inode *in);

// Directories and their inodes.
struct dir_context;
struct stat_record;
extern const inode_operations ubifs_directory_inode_operations;
extern const inode_operations ubifs_file_inode_operations;
extern const inode_operations ubifs_symlink_inode_ops;
extern const file_operations ubifs_directory_file_operations;
extern const file_operations ubifs_regular_file_operations;
extern const address_space_operations ubifs_page_cache_ops;
// The size a directory grows by for an entry of an nlen-byte name.
inline int ubifs_entry_size(int nlen) { return (nlen + 64) & ~7; }
[[nodiscard]] inode *ubifs_inode_make(ubifs_fs_info *c, inode *parent, umode_t mode);
[[nodiscard]] int ubifs_tmpfile_make(inode *dir, dentry *d, umode_t mode, inode **whiteout);
[[nodiscard]] int ubifs_dir_empty_check(inode *dir);
int ubifs_inode_getattr(const path *p, stat_record *stat, u32 request_mask, unsigned int flags);
int ubifs_dir_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags);
// The device number of a node's inline data and its 4-byte encoding.
u32 ubifs_dev_encode(dev_t dev);
dev_t ubifs_dev_decode(u32 v);

// File data.
int ubifs_inode_setattr(dentry *d, iattr *attr);
int ubifs_time_update(inode *in, timespec64 *time, int flags);
int ubifs_file_sync(file *f, loff_t start, loff_t end, int datasync);
const char *ubifs_symlink_target(dentry *d, inode *in, delayed_call *done);
int ubifs_symlink_stat(const path *p, stat_record *stat, u32 request_mask, unsigned int flags);

// Inode flags and attributes.
void ubifs_inode_flags_apply(inode *in);
u32 ubifs_flags_to_generic(int flags);
// The reverse of ubifs_flags_to_generic; a flag added to one has to be added to the other.
u32 ubifs_flags_from_generic(u32 generic);
long ubifs_file_ioctl(file *f, unsigned int cmd, unsigned long arg);
[[nodiscard]] int ubifs_xattr_purge_all(ubifs_fs_info *c, inode *host);
ssize_t ubifs_xattr_list(dentry *d, char *buf, size_t size);
extern const xattr_handler_rec *const ubifs_xattr_handler_list[];

// Owned by the self-checks.
struct ubifs_debug_info {
    // These switches exist for each volume and, through ubifs_dbg_global, once for all volumes.
    unsigned int chk_gen : 1;
    unsigned int chk_index : 1;
    unsigned int chk_orph : 1;
    unsigned int chk_lprops : 1;
    unsigned int chk_fs : 1;
    unsigned int tst_rcvry : 1;
    // Per volume: the power-cut emulation and the saved space figures.
    unsigned int pc_happened : 1;
    int pc_delay;
    unsigned long pc_timeout;
    unsigned int pc_cnt;
    unsigned int pc_cnt_max;
    // The figures taken by ubifs_save_space_info for ubifs_check_space_info to compare with later.
    ubifs_lprops_stats saved_lst;
    ubifs_budget_info saved_bi;
    int saved_idx_gc_cnt;
    long long saved_free;
    // The LPT size check: bytes laid out or written, the layout's figure,
    // the waste among them, finished LEBs and the layout's head offset.
    long long chk_lpt_sz;
    long long chk_lpt_sz2;
    long long chk_lpt_wastage;
    int chk_lpt_lebs;
    int new_nhead_offs;
    // "ubi%d_%d" of any two numbers.
    char dfs_dir_name[24];
    dentry *dfs_dir;
};
[[nodiscard]] int ubifs_check_synced_size(const ubifs_fs_info *c, inode *in);
[[nodiscard]] int ubifs_check_dir(ubifs_fs_info *c, const inode *dir);
void ubifs_save_space_info(ubifs_fs_info *c);
[[nodiscard]] int ubifs_check_space_info(ubifs_fs_info *c);
void ubifs_debugfs_fs_init(ubifs_fs_info *c);
void ubifs_debugfs_fs_exit(ubifs_fs_info *c);
void ubifs_debugfs_global_init();
void ubifs_debugfs_global_exit();
bool ubifs_dbg_is_chk_index(const ubifs_fs_info *c);
extern ubifs_debug_info ubifs_dbg_global;
[[nodiscard]] int ubifs_debug_state_alloc(ubifs_fs_info *c);
void ubifs_debug_state_free(ubifs_fs_info *c);
bool ubifs_dbg_is_tst_rcvry(const ubifs_fs_info *c);
bool ubifs_dbg_is_chk_lprops(const ubifs_fs_info *c);
// Takes the same arguments as ubifs_write_leb, and the next three match the change, unmap and map
// calls, so the emulation can stand in for the real operation.
[[nodiscard]] int ubifs_emul_leb_write(ubifs_fs_info *c, int lnum, const void *buf, int offs, int len);
[[nodiscard]] int ubifs_emul_leb_change(ubifs_fs_info *c, int lnum, const void *buf, int len);
[[nodiscard]] int ubifs_emul_leb_unmap(ubifs_fs_info *c, int lnum);
[[nodiscard]] int ubifs_emul_leb_map(ubifs_fs_info *c, int lnum);
bool ubifs_dbg_is_chk_gen(const ubifs_fs_info *c);
bool ubifs_dbg_is_chk_orph(const ubifs_fs_info *c);
// The in-memory index; the caller holds tnc_mutex. extra: count znodes too.
[[nodiscard]] int ubifs_check_tnc(ubifs_fs_info *c, int extra);
// Two branches of one colliding key: 1 when out of name order.
[[nodiscard]] int ubifs_check_key_order(ubifs_fs_info *c, const zbranch *zbr1, const zbranch *zbr2);
using ubifs_leaf_callback = int (*)(ubifs_fs_info *c, zbranch *zbr, void *priv);
using ubifs_znode_callback = int (*)(ubifs_fs_info *c, znode *zn, void *priv);
// Every znode in post-order, loading as needed; takes tnc_mutex.
[[nodiscard]] int ubifs_index_walk(ubifs_fs_info *c, ubifs_leaf_callback leaf_cb, ubifs_znode_callback znode_cb,
                                   void *priv);
// Recomputes the size from the index nodes themselves and compares it with the figure passed in.
[[nodiscard]] int ubifs_check_index_size(ubifs_fs_info *c, long long index_size);
// Every inode's links, size and attribute figures against its entries and
// data nodes in the index.
[[nodiscard]] int ubifs_check_filesystem(ubifs_fs_info *c);
// The collector's sorted lists of one LEB.
[[nodiscard]] int ubifs_check_data_nodes_order(ubifs_fs_info *c, list_head *head);
[[nodiscard]] int ubifs_check_nondata_nodes_order(ubifs_fs_info *c, list_head *head);

// The write-back period, hundredths of a second.
extern unsigned int dirty_writeback_interval;
