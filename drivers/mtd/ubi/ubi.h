// UBI's in-memory state: one ubi_device per attached MTD device, one
// ubi_volume per volume, the LEB-to-PEB tables and LEB locks, the attach
// scan's result and the wear-levelling entries and works.
//
// The build is uniprocessor without preemption, so the spin locks of this
// layer would compile to nothing and are left out; the sleeping locks keep
// the order device_mutex -> LEB locks -> buf_mutex, alc_mutex before a LEB
// write lock, and fm_eba_sem (read) before move_mutex.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/errno.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/rwsem.h>
#include <morvu/rbtree.h>
#include <morvu/printk.h>
#include <morvu/mtd/mtd.h>
#include <morvu/mtd/ubi-media.h>
#include <morvu/mtd/ubi.h>
#include <morvu/device.h>
#include <morvu/cdev.h>

// Defines the state that the UBI layer shares, the prototypes that tie its parts together and a
// few inline helpers for slots, offsets and rounding. Everything hangs off ubi_device, which
// points to its volumes, wear-levelling entries and queued work. The attach_* records gather what
// a scan finds and are passed to the volume-table, wear-levelling and EBA start-up calls that
// build the lasting state. Data calls name a LEB by volume and lnum, the EBA table turns that into
// a PEB number, and the ubi_io_* calls address flash by that number.
struct task_struct;
struct kparam_record;
struct file_operations;
#include <morvu/notifier.h>
#include <morvu/uaccess.h>
struct dentry;
struct kmem_cache;

constexpr int UBI_MAX_DEVICES = 32;
constexpr int UBI_INT_VOL_COUNT = 1;
// Sizes the slot array: user volumes come first and the internal one follows them, as ubi_vol_slot
// computes.
constexpr int UBI_MAX_VOLUMES = UBI_MAX_USER_VOLUMES + UBI_INT_VOL_COUNT;


// Results of the reads and header reads.
enum {
    // Counting from 1 keeps these results apart from zero and from negative errno codes, so one
    // int can carry all three kinds.
    UBI_RD_EMPTY = 1,
    UBI_RD_EMPTY_FLIPS,
    UBI_RD_BAD_HDR,
    UBI_RD_BAD_HDR_ECC,
    UBI_RD_FLIPS,
};

// Results of ubi_eba_copy_leb.
enum {
    // These values overlap the read results above (UBI_RD_EMPTY is 1 as well), so a result must be
    // compared only with the set that belongs to the call it came from.
    UBI_MOVE_CANCEL = 1,
    UBI_MOVE_SRC_RD_ERR,
    UBI_MOVE_DST_RD_ERR,
    UBI_MOVE_DST_WR_ERR,
    UBI_MOVE_DST_FLIPS,
    UBI_MOVE_RETRY,
};

constexpr int WL_PROT_LISTS = 10;
constexpr int WL_RESERVED = 1;
constexpr int EBA_RESERVED = 1;
constexpr int WL_EC_GAP_MIN = 4096;
constexpr int WL_FREE_EC_SPAN = 8192;
constexpr int WL_PROT_BATCH = 34;
constexpr int BGT_MAX_FAILURES = 32;
constexpr int UBI_IO_RETRIES = 3;
constexpr int UBI_DEFAULT_BEB_PER1024 = 20;
constexpr int UBI_SG_MAX_ENTRIES = 64;
// Every volume or every LEB, for ubi_wl_flush.
constexpr int UBI_ALL = -1;

// The power-cut emulation points.
constexpr unsigned UBI_PC_EC_HDR = 1;
// The two points are separate bits, so both fit together in the two-bit emulate_power_cut field.
constexpr unsigned UBI_PC_VID_HDR = 2;

struct ubi_debug_knobs {
    unsigned chk_gen : 1;
    unsigned chk_io : 1;
    unsigned chk_fastmap : 1;
    unsigned disable_bgt : 1;
    unsigned emulate_bitflips : 1;
    unsigned emulate_io_failures : 1;
    unsigned emulate_power_cut : 2;
    unsigned power_cut_counter;
    unsigned power_cut_min;
    unsigned power_cut_max;
    char dfs_dir_name[7];
    dentry *dfs_dir;
};

// Describes one PEB to the wear-levelling code, with its erase counter and its number.
struct ubi_wl_entry {
    // Tree node and list node share storage, so an entry can be in one tree or on one list, never
    // both. It has to be taken out of the first before it is added to the second, or the links of
    // the old container are overwritten.
    union {
        rb_node rb;
        list_head list;
    } link;
    int ec;
    int pnum;
};

struct ubi_device;
struct ubi_wl_work {
    list_head link;
    // Each work item carries its own handler. The shutdown argument lets a handler tell a real run
    // from the device going away, when the item only needs to be disposed of.
    int (*run)(ubi_device *ubi, ubi_wl_work *wrk, int shutdown);
    ubi_wl_entry *entry;
    int vol_id;
    int lnum;
    int torture;
};

// One LEB's mapping: the number of the PEB that holds it.
struct eba_entry {
    int pnum;
};
// The table is indexed by LEB number and does not record its own length, so whoever copies or
// replaces one has to know the number of entries.
struct eba_table {
    eba_entry *entries;
};

// A lock for a single LEB, identified by vol_id and lnum together and kept in leb_lock_tree. Locks
// exist only for LEBs in use, which spares a semaphore for every LEB on the device.
struct leb_lock {
    rb_node rb;
    int vol_id;
    int lnum;
    // Counts the users of this lock, waiting ones included, so that it is not freed under any of
    // them.
    int holders;
    rw_sem mutex;
};

// Keeps the start of the I/O memory apart from the header, which need not lie at the start of it.
// ubi_vid_hdr gives out hdr, while the memory is released as a whole through ubi_vid_buffer_free.
struct ubi_vid_io_buf {
    ubi_vid_header *hdr;
    void *buffer;
};

// One volume, from its device nodes and open counts to its size, update state and LEB table. Its
// lifetime follows the references on device_obj, one of which each open descriptor holds.
struct ubi_volume {
    device device_obj;
    cdev char_dev;
    struct ubi_device *ubi_dev;
    int vol_id;
    // Rises and falls with every open and close, whatever the mode, next to the per-mode counts
    // and flags below.
    int open_count;
    // open_with_ref lets in any number of readers but only one writer, so writer_count stays 0 or
    // 1.
    int reader_count, writer_count;
    int exclusive_flag, metaonly_flag;
    // The volume's size in LEBs and the upper bound for lnum in the write-type calls; reads are
    // held to used_ebs instead.
    int reserved_pebs;
    int vol_type;
    int usable_leb_size;
    int used_ebs;
    // Length of the data in the last used LEB. The read checks of a static volume stop there, not
    // at usable_leb_size.
    int last_eb_bytes;
    // Needs 64 bits because a volume can outgrow an int: 20000 LEBs of 126976 bytes make
    // 2539520000 bytes.
    s64 used_bytes;
    int alignment;
    int data_pad;
    // Counted without the terminator, as the lookup by name compares it with a strnlen result.
    int name_len;
    // Has room for the longest permitted name and its terminator.
    char name[UBI_VOL_NAME_MAX + 1];
    int update_lebs;
    int change_lnum;
    s64 update_bytes, update_received;
    void *update_buffer;
    eba_table *eba_tbl;
    // Makes open_with_ref leave out the data check, even though verified is still clear.
    unsigned skip_check : 1;
    // Set once the data check has run, whatever it found, so the check is not repeated on each
    // open.
    unsigned verified : 1;
    // Set by a failed check at open or by a later read of a static volume that returns -EBADMSG.
    // It is advice for users; the read and write checks do not test it.
    unsigned corrupted : 1;
    // While this is set the contents cannot be relied on, and the read, write, change, map and
    // unmap calls answer -EBADF.
    unsigned upd_marker : 1;
    unsigned updating : 1;
    unsigned changing_leb : 1;
    unsigned direct_write_ok : 1;
};

// One attached device. Its embedded mutexes, trees and lists stay valid only while a reference is
// held, so code that looked it up must finish with them before ubi_device_put.
struct ubi_device {
    cdev char_dev;
    device device_obj;
    int ubi_num;
    char device_name[9];
    int volume_count;
    // Indexed by the result of ubi_vol_slot, not by the raw volume id. An empty slot is null, so
    // each lookup has to test for that.
    ubi_volume *volume_slots[UBI_MAX_VOLUMES];
    // The use count behind ubi_get_device and ubi_device_put; every open volume accounts for one
    // reference.
    int device_refs;
    int image_seq;
    int reserved_peb_total;
    // PEBs not promised to anyone. Taking some means lowering this and raising reserved_peb_total
    // by the same number, as ubi_bad_reserve_refill does.
    int available_pebs;
    // PEBs now set aside to replace ones that go bad. It may lie below bad_reserve_target when too
    // few were available.
    int bad_reserve_pebs;
    int bad_reserve_target;
    // The number of bad PEBs planned for; the reserve target is this minus the ones already bad.
    int bad_peb_ceiling;
    int autoresize_volume;
    // Number of user volume slots, and so the exclusive upper limit for a user volume id. The
    // internal volume sits right behind them.
    int table_slots;
    int table_bytes;
    ubi_volume_table_record *volume_table;
    sleep_mutex device_mutex;
    int max_ec;
    int average_ec;
    u64 next_sqnum;
    rb_root leb_lock_tree;
    sleep_mutex alc_mutex;
    int fastmap_off;
    rw_sem fm_eba_sem;
    rw_sem fm_protect;
    rb_root wl_used;
    rb_root wl_erroneous;
    rb_root wl_free;
    int wl_free_count;
    rb_root wl_scrub;
    // wl_protect_head is an index into this array, so it must stay between 0 and WL_PROT_LISTS -
    // 1.
    list_head wl_protect_queue[WL_PROT_LISTS];
    int wl_protect_head;
    sleep_mutex move_mutex;
    rw_sem work_sem;
    int wl_scheduled;
    // Finds a wear-levelling entry by PEB number, for calls that are given only a pnum.
    ubi_wl_entry **wl_lookup;
    ubi_wl_entry *wl_move_from;
    ubi_wl_entry *wl_move_to;
    int wl_move_to_put;
    list_head work_list;
    int work_count;
    task_struct *bg_thread;
    int bg_thread_enabled;
    char bg_thread_name[13];
    s64 flash_bytes;
    int peb_total;
    int peb_bytes;
    int bad_peb_count;
    int good_peb_count;
    int corrupt_peb_count;
    int erroneous_peb_count;
    int erroneous_limit;
    // Must be a power of two, because the alignment checks use min_io_size - 1 as a bit mask.
    int min_io_size;
    int subpage_size;
    // ubi_enter_ro_mode sets this, and its first setting is the one that gets logged.
    int ro_mode;
    int leb_bytes;
    // Where LEB data starts within a PEB, behind the headers. ubi_io_read_data and
    // ubi_io_write_data add it, so their callers must not.
    int leb_data_offset;
    int ec_hdr_unit;
    int vid_hdr_unit;
    int vid_hdr_offset;
    int vid_hdr_unit_offset;
    int vid_hdr_shift;
    unsigned may_have_bad : 1;
    unsigned is_nor : 1;
    int max_write_bytes;
    mtd_device *mtd;
    void *peb_buffer;
    sleep_mutex buf_mutex;
    // Held by open_with_ref during the data check, so that one opener checks a volume while others
    // wait.
    sleep_mutex ckvol_mutex;
    ubi_debug_knobs debug_knobs;
};

// The attach scan's records.
struct attach_peb {
    int ec;
    int pnum;
    int vol_id;
    int lnum;
    unsigned scrub : 1;
    unsigned copy_flag : 1;
    u64 sqnum;
    // As in ubi_wl_entry, the two links share storage: a record is either in a volume's tree or on
    // one of the scan lists, and has to leave one before joining the other.
    union {
        rb_node rb;
        list_head list;
    } link;
};

struct attach_volume {
    int vol_id;
    int highest_lnum;
    int leb_count;
    int vol_type;
    int used_ebs;
    int last_data_size;
    int data_pad;
    int compat;
    // rb links this volume into attach_info's volume_tree, while root below heads the volume's own
    // tree of attach_peb records.
    rb_node rb;
    rb_root root;
};

struct attach_info {
    rb_root volume_tree;
    // ubi_list_each reads the next pointer from the current entry after the loop body, so a body
    // that frees or moves entries of this or the lists below needs a different loop.
    list_head corrupted_list;
    list_head free_list;
    list_head erase_list;
    list_head alien_list;
    list_head fastmap_list;
    int corrupted_count;
    int empty_count;
    int alien_count;
    int bad_count;
    int maybe_bad_count;
    int vols_found;
    int highest_vol_id;
    int is_empty;
    int full_scan_forced;
    int min_ec;
    int max_ec;
    u64 max_sqnum;
    int average_ec;
    // Summed in 64 bits because a total of int counters can overflow an int: 4096 PEBs erased a
    // million times each add up to 4096000000.
    u64 ec_sum;
    int ec_count;
    bool ec_seen;
    bool eof_found;
    kmem_cache *aeb_slab_cache;
    ubi_ec_header *ech;
    ubi_vid_io_buf *vidb;
};

// Walks a list whose entries are of type `type`, declaring `pos`.
#define ubi_list_each(pos, head, type, member)                          \
    for (type *pos = list_first_entry(head, type, member); &pos->member != (head); \
         pos = list_entry(pos->member.next, type, member))

// Messages (misc.cpp).
__printf(2, 3) void ubi_log_info(const ubi_device *ubi, const char *fmt, ...);
__printf(2, 3) void ubi_log_warn(const ubi_device *ubi, const char *fmt, ...);
__printf(2, 3) void ubi_log_error(const ubi_device *ubi, const char *fmt, ...);
// ubi_assert evaluates its expression and then goes on even when it is false, so it cannot replace
// a check that has to stop bad input.
void ubi_assert_failed(const char *func, unsigned line);
#define ubi_assert(expr)                                     \
    do {                                                     \
        if (__builtin_expect(!(expr), 0))                    \
            ubi_assert_failed(__func__, __LINE__);           \
    } while (0)

void ubi_enter_ro_mode(ubi_device *ubi);
int ubi_calc_data_len(const ubi_device *ubi, const void *buf, int length);
int ubi_pattern_check(const void *buf, u8 patt, int size);
int ubi_volume_check_data(ubi_device *ubi, int vol_id);
void ubi_bad_reserve_target_update(ubi_device *ubi);
void ubi_bad_reserve_refill(ubi_device *ubi);
void ubi_free_volume_records(ubi_device *ubi);

// Declared early and defined near the end, once crc32.h has been included.
inline u32 ubi_crc32(const void *p, size_t len);

// Flash I/O (io.cpp).
ubi_vid_io_buf *ubi_vid_buffer_alloc(const ubi_device *ubi);
ubi_vid_io_buf *ubi_vid_buffer_alloc_nofs(const ubi_device *ubi);
void ubi_vid_buffer_free(ubi_vid_io_buf *vidb);
inline ubi_vid_header *ubi_vid_hdr(const ubi_vid_io_buf *vidb) { return vidb->hdr; }
int ubi_io_read(const ubi_device *ubi, void *buf, int pnum, int offset, int len);
int ubi_io_write(ubi_device *ubi, const void *buf, int pnum, int offset, int len);
int ubi_io_sync_erase(ubi_device *ubi, int pnum, int torture);
int ubi_io_is_bad(const ubi_device *ubi, int pnum);
int ubi_io_mark_bad(ubi_device *ubi, int pnum);
int ubi_io_read_ec_hdr(ubi_device *ubi, int pnum, ubi_ec_header *ec_hdr, int verbose);
int ubi_io_write_ec_hdr(ubi_device *ubi, int pnum, ubi_ec_header *ec_hdr);
int ubi_io_read_vid_hdr(ubi_device *ubi, int pnum, ubi_vid_io_buf *vidb, int verbose);
int ubi_io_write_vid_hdr(ubi_device *ubi, int pnum, ubi_vid_io_buf *vidb);
int ubi_ec_header_validate(const ubi_device *ubi, const ubi_ec_header *ec_hdr);
int ubi_vid_header_validate(const ubi_device *ubi, const ubi_vid_header *vid_hdr);
int ubi_selfcheck_all_ff(ubi_device *ubi, int pnum, int offset, int len);

// Takes an offset within the LEB data and turns it into one within the PEB: with leb_data_offset
// 4096, offset 2048 reads from byte 6144.
inline int ubi_io_read_data(const ubi_device *ubi, void *buf, int pnum, int offset, int len)
{
    return ubi_io_read(ubi, buf, pnum, offset + ubi->leb_data_offset, len);
}
// The write counterpart, with the same shift. It keeps data writes behind the headers as long as
// offset is not negative.
inline int ubi_io_write_data(ubi_device *ubi, const void *buf, int pnum, int offset, int len)
{
    return ubi_io_write(ubi, buf, pnum, offset + ubi->leb_data_offset, len);
}

// Attach scan (attach.cpp).
int ubi_attach_scan(ubi_device *ubi);
attach_volume *ubi_attach_volume_find(attach_info *ai, int vol_id);
void ubi_attach_volume_remove(attach_info *ai, attach_volume *av);
int ubi_attach_add_leb(ubi_device *ubi, attach_info *ai, int pnum, int ec, const ubi_vid_header *vid_hdr,
                       int bitflips);
attach_peb *ubi_attach_take_peb(ubi_device *ubi, attach_info *ai);
void ubi_attach_peb_free(attach_info *ai, attach_peb *aeb);
int ubi_attach_list_add(attach_info *ai, int pnum, int vol_id, int lnum, int ec, int to_head, list_head *list);
int ubi_attach_compare_lebs(ubi_device *ubi, const attach_peb *aeb, int pnum, const ubi_vid_header *vid_hdr);

// Volume table (vtbl.cpp).
int ubi_vtbl_read(ubi_device *ubi, attach_info *ai);
int ubi_change_vtbl_record(ubi_device *ubi, int idx, const ubi_volume_table_record *vtbl_rec);
int ubi_vtbl_check(const ubi_device *ubi, const ubi_volume_table_record *vtbl);
int ubi_vtbl_create(ubi_device *ubi, attach_info *ai, int copy, void *vtbl);
extern const ubi_volume_table_record ubi_empty_vtbl_record;

// Turns a volume id into an index for volume_slots. Internal ids start at UBI_INT_VOL_BASE, far
// too high to index with, so they are folded in right after the user slots.
inline int ubi_vol_slot(const ubi_device *ubi, int vol_id)
{
    // With 128 table slots, user id 5 stays 5 and UBI_INT_VOL_BASE becomes 128.
    return vol_id >= UBI_INT_VOL_BASE ? vol_id - UBI_INT_VOL_BASE + ubi->table_slots : vol_id;
}

// Erase-block association (eba.cpp).
int ubi_eba_read_leb(ubi_device *ubi, ubi_volume *vol, int lnum, void *buf, int offset, int len, int check);
int ubi_eba_read_leb_sg(ubi_device *ubi, ubi_volume *vol, ubi_scatter_list *sgl, int lnum, int offset, int len,
                        int check);
int ubi_eba_unmap(ubi_device *ubi, ubi_volume *vol, int lnum);
int ubi_eba_leb_is_mapped(const ubi_volume *vol, int lnum);
eba_table *ubi_eba_table_create(ubi_volume *vol, int nentries);
void ubi_eba_table_destroy(eba_table *tbl);
void ubi_eba_copy_table(ubi_volume *vol, eba_table *dst, int nentries);
void ubi_eba_table_replace(ubi_volume *vol, eba_table *tbl);
int ubi_eba_start(ubi_device *ubi, attach_info *ai);
// A null buf with len 0 is a valid request, which ubi_leb_map uses to map a LEB without writing
// data.
int ubi_eba_write_data(ubi_device *ubi, ubi_volume *vol, int lnum, const void *buf, int offset, int len);
int ubi_eba_write_leb_st(ubi_device *ubi, ubi_volume *vol, int lnum, const void *buf, int len, int used_ebs);
int ubi_eba_leb_change_atomic(ubi_device *ubi, ubi_volume *vol, int lnum, const void *buf, int len);
int ubi_eba_copy_leb(ubi_device *ubi, int from, int to, ubi_vid_io_buf *vidb);
int ubi_eba_leb_read_lock(ubi_device *ubi, int vol_id, int lnum);
void ubi_eba_leb_read_unlock(ubi_device *ubi, int vol_id, int lnum);
int ubi_eba_leb_write_lock(ubi_device *ubi, int vol_id, int lnum);
int ubi_eba_leb_write_trylock(ubi_device *ubi, int vol_id, int lnum);
void ubi_eba_leb_write_unlock(ubi_device *ubi, int vol_id, int lnum);
u64 ubi_next_sqnum(ubi_device *ubi);

// Wear levelling (wl.cpp).
extern kmem_cache *ubi_wl_entry_slab;
int ubi_wl_get_peb(ubi_device *ubi);
int ubi_wl_put_peb(ubi_device *ubi, int vol_id, int lnum, int pnum, int torture);
int ubi_wl_request_scrub(ubi_device *ubi, int pnum);
// vol_id and lnum each accept UBI_ALL; with two real numbers the flush is limited to one LEB, as
// ubi_leb_erase needs.
int ubi_wl_flush(ubi_device *ubi, int vol_id, int lnum);
int ubi_wl_check_bitflips(ubi_device *ubi, int pnum, int force);
int ubi_wl_init(ubi_device *ubi, attach_info *ai);
void ubi_wl_teardown(ubi_device *ubi);
void wl_tree_add(ubi_wl_entry *e, rb_root *root);
int in_wl_tree(const ubi_wl_entry *e, const rb_root *root);
void prot_queue_add(ubi_device *ubi, ubi_wl_entry *e);
int prot_queue_remove(ubi_device *ubi, int pnum);
ubi_wl_entry *wl_find_below(const rb_root *root, int diff);
ubi_wl_entry *get_peb_for_wl(ubi_device *ubi);
int do_work(ubi_device *ubi);
int ubi_bg_thread(void *u);
int wl_request_work(ubi_device *ubi, int nested);
int wear_leveling_worker(ubi_device *ubi, ubi_wl_work *wrk, int shutdown);

// Debugging knobs and dumps (debug.cpp).
int ubi_debugfs_init();
void ubi_debugfs_exit();
int ubi_debugfs_init_dev(ubi_device *ubi);
void ubi_debugfs_exit_dev(ubi_device *ubi);
int ubi_dbg_power_cut(ubi_device *ubi, unsigned caller);
void ubi_dump_flash(const ubi_device *ubi, int pnum, int offset, int len);
void ubi_dump_ec_hdr(const ubi_ec_header *ec_hdr);
void ubi_dump_vid_hdr(const ubi_vid_header *vid_hdr);
void ubi_dump_vol_info(const ubi_volume *vol);
void ubi_dump_vtbl_record(const ubi_volume_table_record *r, int idx);
void ubi_dump_av(const attach_volume *av);
void ubi_dump_aeb(const attach_peb *aeb, int type);
extern dentry *ubi_debugfs_root;

inline bool ubi_dbg_chk_gen(const ubi_device *ubi) { return ubi->debug_knobs.chk_gen; }
inline bool ubi_dbg_chk_io(const ubi_device *ubi) { return ubi->debug_knobs.chk_io; }
inline bool ubi_dbg_is_bgt_disabled(const ubi_device *ubi) { return ubi->debug_knobs.disable_bgt; }

// The device table, start-up and attach (build.cpp).
extern ubi_device *ubi_devices_table[UBI_MAX_DEVICES];
extern sleep_mutex ubi_devices_mutex;
extern device_class ubi_class;
extern blocking_notifier_head ubi_volume_notifiers;
// Returns null if there is no such device. Otherwise it takes a reference that the caller has to
// give back with ubi_device_put.
ubi_device *ubi_get_device(int ubi_num);
void ubi_device_put(ubi_device *ubi);
ubi_device *ubi_get_by_major(int major);
// Gives a negative value when no device has this major, which ubi_open_volume_path turns into
// -ENODEV.
int ubi_num_of_major(int major);
int ubi_volume_event_send(ubi_device *ubi, ubi_volume *vol, int ntype);
int ubi_device_announce_volumes(ubi_device *ubi, int ntype, notifier_entry *nb);
int ubi_announce_all_volumes(notifier_entry *nb);
int ubi_io_init(ubi_device *ubi, int max_beb_per1024);
// The character devices of a device and its volumes, and their removal.
ubi_device *ubi_alloc_device(mtd_device *mtd, int ubi_num, int vid_hdr_offset);
int ubi_uif_init(ubi_device *ubi);
void ubi_uif_teardown(ubi_device *ubi);
int ubi_autoresize_volume(ubi_device *ubi, int vol_id);
void ubi_device_release(device *dev);
int ubi_attach_mtd(mtd_device *mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024);
int ubi_detach_mtd_dev(int ubi_num, int force);
mtd_device *ubi_open_mtd(const char *mtd_dev);
int ubi_mtd_param_set(const char *val, const kparam_record *kp);
int ubi_bytes_parse(const char *str);
int ubi_start();

struct ubi_attach_param {
    // The 64 bytes include the terminator, so a stored name has at most 63 characters.
    char mtd_name[64];
    int ubi_num;
    int vid_hdr_offs;
    int max_beb_per1024;
};
extern ubi_attach_param ubi_attach_params[UBI_MAX_DEVICES];
// Number of entries filled in ubi_attach_params; it must not go beyond UBI_MAX_DEVICES, the size
// of that array.
extern int ubi_attach_param_count;

// Kernel interface helpers (kapi.cpp).
void ubi_do_get_device_info(ubi_device *ubi, ubi_device_info *di);
void ubi_do_get_volume_info(ubi_device *ubi, ubi_volume *vol, ubi_volume_info *vi);

// Volume management (vmt.cpp).
struct ubi_mkvol_request;
// One step of a multi-volume rename. The entries are chained through link, so that
// ubi_apply_renames and ubi_vtbl_rename can handle the whole request as a list.
struct ubi_rename_entry {
    int new_name_len;
    char new_name[UBI_VOL_NAME_MAX + 1];
    int remove;
    // The volume is reached through an open descriptor, which keeps its record in place until the
    // list is dealt with.
    ubi_volume_desc *desc;
    list_head link;
};
int ubi_make_volume(ubi_device *ubi, ubi_mkvol_request *req);
int ubi_remove_volume(ubi_volume_desc *desc, int no_vtbl);
int ubi_change_volume_size(ubi_volume_desc *desc, int reserved_pebs);
int ubi_apply_renames(ubi_device *ubi, list_head *rename_list);
int ubi_add_volume_devices(ubi_device *ubi, ubi_volume *vol);
void ubi_drop_volume_devices(ubi_device *ubi, ubi_volume *vol);
void ubi_volume_release(device *dev);
int ubi_volumes_self_check(ubi_device *ubi);
int ubi_vtbl_rename(ubi_device *ubi, list_head *rename_list);

// Volume updates (upd.cpp).
struct ubi_leb_change_request;
int ubi_start_update(ubi_device *ubi, ubi_volume *vol, s64 bytes);
int ubi_update_write_leb(ubi_device *ubi, ubi_volume *vol, int lnum, void *buf, int len, int used_ebs);
int ubi_more_update_data(ubi_device *ubi, ubi_volume *vol, const void __user *buf, int count);
int ubi_start_leb_change(ubi_device *ubi, ubi_volume *vol, const ubi_leb_change_request *req);
int ubi_more_leb_change_data(ubi_device *ubi, ubi_volume *vol, const void __user *buf, int count);

// Block devices over volumes (block.cpp).
int ubiblock_start();
int ubiblock_create_disk(ubi_volume_info *vi);
int ubiblock_remove_disk(ubi_volume_info *vi);
void ubiblock_resize_disk(ubi_volume_info *vi);
void ubiblock_remove_all_devices();
int ubiblock_param_set(const char *val, const kparam_record *kp);

// Character devices (cdev.cpp).
extern const file_operations ubi_vol_file_ops;
extern const file_operations ubi_dev_file_ops;
extern const file_operations ubi_ctrl_file_ops;
int ubi_check_mkvol_request(const ubi_device *ubi, const ubi_mkvol_request *req);
struct ubi_rnvol_request;
int ubi_build_rename_list(ubi_device *ubi, ubi_rnvol_request *req, list_head *rename_list);
void ubi_free_rename_list(list_head *rename_list);
void ubi_dump_mkvol_req(const ubi_mkvol_request *req);

#include <morvu/crc32.h>
// Seeds crc32_le with UBI_CRC32_INIT and returns its result without a final inversion. Stored
// checksums have to be computed the same way or they will not match.
inline u32 ubi_crc32(const void *p, size_t len)
{
    return crc32_le(UBI_CRC32_INIT, static_cast<const u8 *>(p), len);
}

// Works for any positive unit, not only powers of two: 2049 with unit 2048 gives 4096, and 0 stays
// 0. x must not be negative, and x + unit - 1 must fit in an int.
inline int ubi_round_up(int x, int unit) { return (x + unit - 1) / unit * unit; }
// Integer division drops the remainder, so 4095 with unit 2048 gives 2048. A negative x would be
// rounded towards zero, that is upwards.
inline int ubi_round_down(int x, int unit) { return x / unit * unit; }
