// fanotify's side of the notification core: an event for the group becomes
// a path, identifier, identifier-with-name or error record, merged with an
// equal record of the same process in its hash bucket.
#include "fanotify.h"
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/exportfs.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Filters a raised event against the group's marks, builds a record for what survives, and queues
// it or folds it into an equal one still waiting. Control enters through the operations table:
// fanotify_handle_event reduces the mask, picks the record kind, gathers a hash while the record
// is filled, then passes it to fsnotify_queue_event with the merge and insert callbacks. Those two
// share the group's hash table, and a record must leave its bucket before its memory goes.
// fanotify_free_event undoes what the allocators took: pid and path references, outside handle
// buffers, or the error slot.
kmem_cache *fanotify_mark_cache;
kmem_cache *fanotify_fid_event_cachep;
kmem_cache *fanotify_path_event_cachep;

namespace {

// Caps the bucket walk in fanotify_merge, so a long chain costs a new event at most 128
// comparisons.
constexpr unsigned FANOTIFY_MAX_MERGE_EVENTS = 128;

// The shift by 3 leaves a 29-bit value, which is the room type_hash has below its kind bits. For v
// = 1 the result is 0x61C88647 >> 3 = 0x0C3910C8.
u32 hash_mix(u32 v) { return (v * 0x61C88647u) >> 3; }

// Null means the data is no path. A group that opens descriptors drops such events in
// fanotify_group_event_mask, so alloc_path_event gets a real path.
const path *data_path(const void *data, int type)
{
    return type == FSNOTIFY_EVENT_PATH ? static_cast<const path *>(data) : nullptr;
}

dentry *data_dentry(const void *data, int type)
{
    if (type == FSNOTIFY_EVENT_DENTRY)
        return const_cast<dentry *>(static_cast<const dentry *>(data));
    if (type == FSNOTIFY_EVENT_PATH)
        return static_cast<const path *>(data)->dentry;
    return nullptr;
}

// An unknown data kind or a dentry without an inode gives null, so callers must cope with a
// missing object; encode_fh turns it into an empty handle.
inode *data_inode(const void *data, int type)
{
    switch (type) {
    case FSNOTIFY_EVENT_INODE:
        return const_cast<inode *>(static_cast<const inode *>(data));
    case FSNOTIFY_EVENT_DENTRY:
        return d_inode(static_cast<const dentry *>(data));
    case FSNOTIFY_EVENT_PATH:
        return d_inode(static_cast<const path *>(data)->dentry);
    case FSNOTIFY_EVENT_ERROR:
        return static_cast<const fs_error_report *>(data)->in;
    default:
        return nullptr;
    }
}

// Length is compared before the bytes, so memcmp stays inside both handles. Two empty handles,
// type 255 and length 0, count as equal.
bool fh_equal(const fanotify_fh *a, const fanotify_fh *b)
{
    return a->type == b->type && a->len == b->len && !memcmp(fanotify_fh_buf(a), fanotify_fh_buf(b), a->len);
}

// Encodes the inode's handle; a failure is reported once in a while and
// leaves type 255 with length 0.
void encode_fh(fanotify_fh *fh, inode *in, u8 *ext, u32 *hash)
{
    // The failed state is written first, so the early returns below leave a handle that counts as
    // absent, and they leave the hash alone.
    fh->type = (u8)FILEID_INVALID;
    fh->len = 0;
    fh->flags = 0;
    fh->pad = 0;
    if (!in)
        return;
    u32 buf[MAX_HANDLE_SZ / 4];
    int dwords = MAX_HANDLE_SZ / 4;
    int type = exportfs_encode_inode_fh(in, buf, &dwords, nullptr);
    // The length is counted in 32-bit words, so 2 words make 8 bytes. The largest accepted handle,
    // 128 bytes, still fits the u8 len.
    const int bytes = dwords * 4;
    if (type <= 0 || type == FILEID_INVALID || bytes > (int)MAX_HANDLE_SZ) {
        static constinit ratelimit_record rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs))
            pr_warn("fanotify: failed to encode fid (type=%d, len=%d, err=%i)\n", type, bytes, type < 0 ? type : 0);
        return;
    }
    u8 *dst = fh->buf;
    // Up to 12 bytes stay inside the record; a 16-byte handle goes to an outside buffer. If the
    // caller passes ext, as error events do with their own fh_buf, nothing is allocated. Since
    // ext_buf shares a union with buf, the flag must be set together with the pointer.
    if (bytes > (int)FANOTIFY_INLINE_FH_LEN) {
        if (!ext) {
            ext = static_cast<u8 *>(kmalloc((size_t)bytes, GFP_KERNEL));
            if (!ext)
                return;
        }
        fh->ext_buf = ext;
        fh->flags = FANOTIFY_FH_FLAG_EXT_BUF;
        dst = ext;
    }
    memcpy(dst, buf, (size_t)bytes);
    fh->type = (u8)type;
    fh->len = (u8)bytes;
    *hash ^= full_name_hash(nullptr, reinterpret_cast<const char *>(dst), (unsigned)bytes);
}

// Meant for handles whose outside buffer came from kmalloc. Error events set the same flag for
// memory inside their pool slot, so they must not come here.
void free_fh(fanotify_fh *fh)
{
    if (fh->flags & FANOTIFY_FH_FLAG_EXT_BUF)
        kfree(fh->ext_buf);
}

// For entry changes the reported object is the directory whose entry changed, unless
// FAN_REPORT_TARGET_FID asks for the child itself.
inode *fanotify_fid_inode(u32 mask, const void *data, int data_type, inode *dir, u32 fid_mode)
{
    if ((mask & ALL_FSNOTIFY_DIRENT_EVENTS) && !(fid_mode & FAN_REPORT_TARGET_FID))
        return dir;
    return data_inode(data, data_type);
}

// Picks the directory to report. A null result, when the object is no directory and dir is null,
// makes the caller fall back to the plain identifier.
inode *fanotify_dfid_inode(u32 mask, const void *data, int data_type, inode *dir)
{
    inode *in = data_inode(data, data_type);
    if (mask & ALL_FSNOTIFY_DIRENT_EVENTS)
        return dir;
    if (in && S_ISDIR(in->i_mode))
        return in;
    return dir;
}

// Decides whether the object gets a handle beside the directory's. An event on a directory itself
// needs none, because fanotify_dfid_inode already put that directory in the directory slot.
bool fanotify_report_child_fid(u32 fid_mode, u32 mask)
{
    if (mask & ALL_FSNOTIFY_DIRENT_EVENTS)
        return fid_mode & FAN_REPORT_TARGET_FID;
    return (fid_mode & FAN_REPORT_FID) && !(mask & FAN_ONDIR);
}

// A mark reached through the parent must have asked for child events, and an event on a directory
// needs FS_ISDIR in the mark's mask.
bool mask_applicable(u32 mask, bool is_dir, int iter_type)
{
    if (iter_type == FSNOTIFY_ITER_TYPE_PARENT && !(mask & FS_EVENT_ON_CHILD))
        return false;
    return !is_dir || (mask & FS_ISDIR);
}

u32 mark_effective_ignore(const fsnotify_mark *mark, bool is_dir, int type)
{
    u32 ignore_mask = mark->ignore_mask & ALL_FSNOTIFY_EVENTS;
    if (!ignore_mask)
        return 0;
    // For a non-directory event that did not come through the parent, neither flag bit matters, so
    // the plain event bits are enough.
    if (!is_dir && type != FSNOTIFY_ITER_TYPE_PARENT)
        return ignore_mask;
    ignore_mask = mark->ignore_mask;
    // Without explicit ignore flags the mask gets defaults: it covers directories, and its child
    // setting comes from mark->mask instead of ignore_mask. With the flag set, both bits count as
    // stored.
    if (!(mark->flags & FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS)) {
        ignore_mask |= FS_ISDIR;
        ignore_mask &= ~FS_EVENT_ON_CHILD;
        ignore_mask |= mark->mask & FS_EVENT_ON_CHILD;
    }
    if (is_dir && !(ignore_mask & FS_ISDIR))
        return 0;
    if (type == FSNOTIFY_ITER_TYPE_PARENT && !(ignore_mask & FS_EVENT_ON_CHILD))
        return 0;
    return ignore_mask;
}

// Returns the bits the group should see, or 0 to drop the event, and notes in match_mask which
// iterator types had an applicable mark. Both masks are gathered over the reported marks before
// they are combined, so an ignore on the inode's mark also cancels a bit that the file system's
// mark asked for.
u32 fanotify_group_event_mask(notify_group *group, fsnotify_iter_info *iter_info, unsigned *match_mask,
                              u32 event_mask, const void *data, int data_type, inode *dir)
{
    const u32 fid_mode = fanotify_data(group)->flags & FANOTIFY_FID_BITS;
    const bool ondir = event_mask & FAN_ONDIR;
    const path *p = data_path(data, data_type);
    if (!fid_mode) {
        // Only regular files and directories can be opened for the reader.
        if (!p)
            return 0;
        inode *in = d_inode(p->dentry);
        if (!in || (!S_ISREG(in->i_mode) && !S_ISDIR(in->i_mode)))
            return 0;
    } else if (!(fid_mode & FAN_REPORT_FID)) {
        // A group that reports directories but not objects needs one from somewhere: the parent,
        // or the object itself.
        if (!dir && !ondir)
            return 0;
    }
    u32 marks_mask = 0, marks_ignore_mask = 0;
    for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
        if (!(iter_info->report_mask & (1u << type)))
            continue;
        fsnotify_mark *mark = iter_info->marks[type];
        marks_ignore_mask |= mark_effective_ignore(mark, ondir, type);
        if (!mask_applicable(mark->mask, ondir, type))
            continue;
        marks_mask |= mark->mask;
        *match_mask |= 1u << type;
    }
    const u32 test_mask = event_mask & marks_mask & ~marks_ignore_mask;
    u32 user_mask = FANOTIFY_OUTGOING_EVENTS | FANOTIFY_EVENT_FLAGS;
    if (fid_mode) {
        // What is left may hold just FAN_ONDIR or FAN_EVENT_ON_CHILD. Those are qualifiers and no
        // event by themselves, so nothing is reported.
        if (!(test_mask & ~FANOTIFY_EVENT_FLAGS))
            return 0;
    } else {
        user_mask &= ~FANOTIFY_EVENT_FLAGS;
    }
    return test_mask & user_mask;
}

// Takes the id from the first reported mark whose connector has a nonzero one. Zero in both words
// stands for no id, which is why the walk goes on past it.
bool fanotify_get_fsid(fsnotify_iter_info *iter_info, u32 fsid[2])
{
    fsid[0] = fsid[1] = 0;
    for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
        if (!(iter_info->report_mask & (1u << type)))
            continue;
        // Loaded once, so the null test and the reads after it see the same connector even if the
        // mark's field changes meanwhile.
        fsnotify_mark_connector *conn = __atomic_load_n(&iter_info->marks[type]->connector, __ATOMIC_ACQUIRE);
        if (!conn || !(conn->flags & FSNOTIFY_CONN_FLAG_HAS_FSID))
            continue;
        fsid[0] = conn->fsid[0];
        fsid[1] = conn->fsid[1];
        if (fsid[0] || fsid[1])
            return true;
    }
    return false;
}

// The record keeps its own path reference, because the reader opens the object later;
// fanotify_free_event returns it. The hash uses the mnt and dentry addresses, the same pair
// events_equal compares.
fanotify_event *alloc_path_event(const path *p, u32 *hash)
{
    auto *pevent = static_cast<fanotify_path_event *>(kmem_cache_alloc(fanotify_path_event_cachep, GFP_KERNEL));
    if (!pevent)
        return nullptr;
    pevent->fae.type_hash = FANOTIFY_EVENT_TYPE_PATH << 29;
    pevent->p = *p;
    *hash ^= hash_mix((u32)reinterpret_cast<uintptr_t>(p->mnt) ^ (u32)reinterpret_cast<uintptr_t>(p->dentry));
    path_get(p);
    return &pevent->fae;
}

// Holds one handle, of the object or of a directory, as the caller chose. If encoding fails the
// event is still queued, but a read then shows no identifier for it.
fanotify_event *alloc_fid_event(inode *id, const u32 fsid[2], u32 *hash)
{
    auto *ffe = static_cast<fanotify_fid_event *>(kmem_cache_alloc(fanotify_fid_event_cachep, GFP_KERNEL));
    if (!ffe)
        return nullptr;
    ffe->fae.type_hash = FANOTIFY_EVENT_TYPE_FID << 29;
    ffe->fsid[0] = fsid[0];
    ffe->fsid[1] = fsid[1];
    *hash ^= hash_mix(fsid[0]) ^ hash_mix(fsid[1]);
    encode_fh(&ffe->object_fh, id, nullptr, hash);
    return &ffe->fae;
}

// dir is null when the old side of a rename is withheld, and moved is null when there is no new
// side to report; the matching handles are then left empty.
fanotify_event *alloc_name_event(inode *dir, const u32 fsid[2], const qstr *name, inode *child, dentry *moved,
                                 u32 *hash)
{
    const u16 len1 = name ? (u16)name->len : 0;
    const qstr *name2 = moved ? &moved->d_name : nullptr;
    const u16 len2 = name2 ? (u16)name2->len : 0;
    // Both names follow the record with their terminators. For "a.txt" and "b" that is 5 + 1 + 1 +
    // 1 = 8 bytes: the first name at 0, its zero at 5, the second name at 6, its zero at 7.
    auto *fne = static_cast<fanotify_name_event *>(
        kmalloc(sizeof(fanotify_name_event) + len1 + 1u + len2 + 1u, GFP_KERNEL));
    if (!fne)
        return nullptr;
    fne->fae.type_hash = FANOTIFY_EVENT_TYPE_FID_NAME << 29;
    fne->fsid[0] = fsid[0];
    fne->fsid[1] = fsid[1];
    *hash ^= hash_mix(fsid[0]) ^ hash_mix(fsid[1]);
    encode_fh(&fne->dir_fh, dir, nullptr, hash);
    encode_fh(&fne->dir2_fh, moved ? d_inode(moved->d_parent) : nullptr, nullptr, hash);
    encode_fh(&fne->file_fh, child, nullptr, hash);
    fne->name_len = len1;
    fne->name2_len = len2;
    if (len1)
        memcpy(fne->names, name->name, len1);
    fne->names[len1] = 0;
    if (len2)
        memcpy(fne->names + len1 + 1, name2->name, len2);
    fne->names[len1 + 1 + len2] = 0;
    if (len1)
        *hash ^= full_name_hash(nullptr, fne->names, len1);
    if (len2)
        *hash ^= full_name_hash(nullptr, fne->names + len1 + 1, len2);
    return &fne->fae;
}

// Takes a slot from the group's pool, so recording an error needs no allocation. Null, when there
// is no pool or no free slot, makes the caller queue the overflow event.
fanotify_event *alloc_error_event(notify_group *group, const u32 fsid[2], const void *data, int data_type,
                                  u32 *hash)
{
    fanotify_group_data *gd = fanotify_data(group);
    if (!gd->error_events_pool || !gd->error_events_free)
        return nullptr;
    auto *pool = static_cast<fanotify_error_event *>(gd->error_events_pool);
    fanotify_error_event *fee = nullptr;
    // A slot is free when pid and err_count are both zero. Setting err_count to 1 below claims it
    // until the caller stores the pid.
    for (unsigned i = 0; i < 32; i++)
        if (!pool[i].fae.pid && !pool[i].err_count) {
            fee = &pool[i];
            break;
        }
    if (!fee)
        return nullptr;
    gd->error_events_free--;
    const auto *report = static_cast<const fs_error_report *>(data);
    fee->fae.type_hash = FANOTIFY_EVENT_TYPE_FS_ERROR << 29;
    fee->error = report->error;
    fee->err_count = 1;
    fee->fsid[0] = fsid[0];
    fee->fsid[1] = fsid[1];
    *hash ^= hash_mix(fsid[0]) ^ hash_mix(fsid[1]);
    encode_fh(&fee->object_fh, data_inode(data, data_type), fee->fh_buf, hash);
    return &fee->fae;
}

// type_hash holds kind and hash together, so the first comparison also settles the kind for the
// casts below. Pids are compared by address; the reference a record holds keeps that address from
// being reused.
bool events_equal(const fanotify_event *old, const fanotify_event *nw)
{
    if (old->type_hash != nw->type_hash || old->pid != nw->pid)
        return false;
    // Both or neither carry the directory flag and the rename bit.
    if ((old->mask & (FS_ISDIR | FAN_RENAME)) != (nw->mask & (FS_ISDIR | FAN_RENAME)))
        return false;
    switch (fanotify_event_type(old)) {
    case FANOTIFY_EVENT_TYPE_PATH: {
        auto *a = container_of(old, fanotify_path_event, fae);
        auto *b = container_of(nw, fanotify_path_event, fae);
        return a->p.mnt == b->p.mnt && a->p.dentry == b->p.dentry;
    }
    case FANOTIFY_EVENT_TYPE_FID: {
        auto *a = container_of(old, fanotify_fid_event, fae);
        auto *b = container_of(nw, fanotify_fid_event, fae);
        return a->fsid[0] == b->fsid[0] && a->fsid[1] == b->fsid[1] && fh_equal(&a->object_fh, &b->object_fh);
    }
    case FANOTIFY_EVENT_TYPE_FID_NAME: {
        auto *a = container_of(old, fanotify_name_event, fae);
        auto *b = container_of(nw, fanotify_name_event, fae);
        // The lengths are checked before memcmp, so its count fits both records. It spans both
        // names and the terminator between them: 5 + 1 + 1 = 7 for "a.txt" and "b".
        return a->fsid[0] == b->fsid[0] && a->fsid[1] == b->fsid[1] && fh_equal(&a->dir_fh, &b->dir_fh) &&
               fh_equal(&a->dir2_fh, &b->dir2_fh) && fh_equal(&a->file_fh, &b->file_fh) &&
               a->name_len == b->name_len && a->name2_len == b->name2_len &&
               !memcmp(a->names, b->names, a->name_len + 1u + a->name2_len);
    }
    case FANOTIFY_EVENT_TYPE_FS_ERROR: {
        auto *a = container_of(old, fanotify_error_event, fae);
        auto *b = container_of(nw, fanotify_error_event, fae);
        // The error code takes no part, so a different error by the same process on the same
        // object merges, and the first code is kept.
        return a->fsid[0] == b->fsid[0] && a->fsid[1] == b->fsid[1] && fh_equal(&a->object_fh, &b->object_fh);
    }
    default:
        return false;
    }
}

// Returns 1 when a waiting record absorbed the event; fanotify_handle_event then frees the new
// one.
int fanotify_merge(notify_group *group, notify_event *fse)
{
    auto *event = container_of(fse, fanotify_event, fse);
    hlist_head *bucket = &fanotify_data(group)->merge_hash[fanotify_event_hash(event) & (FANOTIFY_HTABLE_SIZE - 1)];
    unsigned i = 0;
    // New records are linked at the head, so when the limit ends the walk it is the older ones
    // that go unchecked.
    for (hlist_node *n = bucket->first; n; n = n->next) {
        if (++i > FANOTIFY_MAX_MERGE_EVENTS)
            break;
        fanotify_event *old = hlist_entry(n, fanotify_event, merge_list);
        if (events_equal(old, event)) {
            if (fanotify_event_type(event) == FANOTIFY_EVENT_TYPE_FS_ERROR)
                container_of(old, fanotify_error_event, fae)->err_count++;
            // Different actions on one object gather in one record, so the reader sees their union
            // and not their order.
            old->mask |= event->mask;
            return 1;
        }
    }
    return 0;
}

void fanotify_insert_event(notify_group *group, notify_event *fse)
{
    auto *event = container_of(fse, fanotify_event, fse);
    // The overflow record is reused by the group and has zero hash bits, so it stays off the merge
    // table.
    if (fse == group->overflow_event)
        return;
    hlist_head *bucket = &fanotify_data(group)->merge_hash[fanotify_event_hash(event) & (FANOTIFY_HTABLE_SIZE - 1)];
    hlist_add_head(&event->merge_list, bucket);
}

// Returns 0 on every path: drops, merges and failed allocations are not reported to the caller.
int fanotify_handle_event(notify_group *group, u32 mask, const void *data, int data_type, inode *dir,
                          const qstr *file_name, u32, fsnotify_iter_info *iter_info)
{
    fanotify_group_data *gd = fanotify_data(group);
    const u32 fid_mode = gd->flags & FANOTIFY_FID_BITS;
    unsigned match_mask = 0;
    mask = fanotify_group_event_mask(group, iter_info, &match_mask, mask, data, data_type, dir);
    if (!mask)
        return 0;
    u32 fsid[2] = {0, 0};
    // Identifiers are sent together with the file system id kept at the mark, so an event without
    // one is warned about once and dropped.
    if (fid_mode && !fanotify_get_fsid(iter_info, fsid)) {
        WARN_ON_ONCE(1);
        return 0;
    }
    inode *id = fanotify_fid_inode(mask, data, data_type, dir, fid_mode);
    inode *dirid = fanotify_dfid_inode(mask, data, data_type, dir);
    inode *child = nullptr;
    dentry *moved = nullptr;
    bool name_event = false;
    const bool ondir = mask & FAN_ONDIR;
    // Here id becomes the directory and the object moves to child. With FAN_REPORT_FID,
    // FAN_REPORT_DIR_FID and FAN_REPORT_NAME, an access to file f in directory d gives dirid d,
    // name f and f as child. Without FAN_REPORT_NAME the name is dropped, and the named record
    // serves just to carry the second handle.
    if ((fid_mode & FAN_REPORT_DIR_FID) && dirid) {
        if (fanotify_report_child_fid(fid_mode, mask) && id != dirid)
            child = id;
        id = dirid;
        if (!(fid_mode & FAN_REPORT_NAME)) {
            name_event = child != nullptr;
            file_name = nullptr;
        } else if ((mask & ALL_FSNOTIFY_DIRENT_EVENTS) || !ondir) {
            name_event = true;
        }
        if (mask & FAN_RENAME) {
            // Old parent and name when the super block or the old
            // directory matched, the new ones when the super block or
            // the new directory did.
            bool report_old = match_mask & (1u << FSNOTIFY_ITER_TYPE_SB);
            bool report_new = report_old;
            report_old |= match_mask & (1u << FSNOTIFY_ITER_TYPE_INODE);
            report_new |= match_mask & (1u << FSNOTIFY_ITER_TYPE_INODE2);
            // Clearing dirid and file_name leaves dir_fh empty, so the record shows the new side
            // alone.
            if (!report_old) {
                dirid = nullptr;
                file_name = nullptr;
            }
            if (report_new)
                moved = data_dentry(data, data_type);
        }
    }
    task_struct *t = get_current();
    // This reference passes to the record. It is put back below if no record could be made,
    // otherwise by fanotify_free_event.
    pid_object *pid = get_pid((gd->flags & FAN_REPORT_TID) ? t->thread_pid : t->group_leader->thread_pid);
    u32 hash = 0;
    fanotify_event *event;
    if (mask & FAN_FS_ERROR)
        event = alloc_error_event(group, fsid, data, data_type, &hash);
    else if (name_event && (file_name || moved || child))
        event = alloc_name_event(dirid, fsid, file_name, child, moved, &hash);
    else if (fid_mode)
        event = alloc_fid_event(id, fsid, &hash);
    else
        event = alloc_path_event(data_path(data, data_type), &hash);
    if (!event) {
        // The loss is announced through the group's overflow record, which needs neither merging
        // nor a bucket.
        put_pid(pid);
        (void)fsnotify_queue_event(group, group->overflow_event, nullptr, nullptr);
        return 0;
    }
    fsnotify_init_event(&event->fse);
    // Needed before queueing, since fanotify_free_event tests merge_list even for a record that
    // was merged and not linked.
    INIT_HLIST_NODE(&event->merge_list);
    event->mask = mask;
    event->pid = pid;
    hash ^= hash_mix((u32)(reinterpret_cast<uintptr_t>(pid) | (ondir ? 1u : 0u)));
    // Keeps the kind in the top 3 bits and puts 29 bits of hash below it. Kind 2, a path,
    // contributes 0x40000000.
    event->type_hash = (event->type_hash & 0xe0000000u) | (hash & 0x1fffffff);
    // Any other result, a merge included, leaves the record with this function, so it must be
    // freed here.
    if (fsnotify_queue_event(group, &event->fse, fanotify_merge, fanotify_insert_event) != FSNOTIFY_QUEUED)
        fanotify_free_event(group, &event->fse);
    return 0;
}

// Copes with a group whose setup stopped early, where the private data or ucounts is null. Records
// must be gone by now, because freeing one can touch merge_hash and error_events_free.
void fanotify_free_group_priv(notify_group *group)
{
    fanotify_group_data *gd = fanotify_data(group);
    if (!gd)
        return;
    kfree(gd->merge_hash);
    if (gd->ucounts)
        ucount_uncharge(gd->ucounts, UCOUNT_FANOTIFY_GROUPS);
    kfree(gd->error_events_pool);
    kfree(gd);
}

// Returns the charge made in fanotify_mark_add. Both sides test the same flag, so the count
// balances as long as the flag keeps its value after setup.
void fanotify_freeing_mark(fsnotify_mark *, notify_group *group)
{
    fanotify_group_data *gd = fanotify_data(group);
    if (!(gd->flags & FAN_UNLIMITED_MARKS))
        ucount_uncharge(gd->ucounts, UCOUNT_FANOTIFY_MARKS);
}

void fanotify_free_mark(fsnotify_mark *mark) { kmem_cache_free(fanotify_mark_cache, mark); }

} // namespace

// The kind bits in type_hash choose which allocator gets the memory back, so they must be intact.
// Unlinking comes first, or the bucket would point at freed memory.
void fanotify_free_event(notify_group *group, notify_event *fse)
{
    auto *event = container_of(fse, fanotify_event, fse);
    if (!hlist_unhashed(&event->merge_list))
        hlist_del_init(&event->merge_list);
    put_pid(event->pid);
    event->pid = nullptr;
    switch (fanotify_event_type(event)) {
    case FANOTIFY_EVENT_TYPE_PATH: {
        auto *pe = container_of(event, fanotify_path_event, fae);
        path_put(&pe->p);
        kmem_cache_free(fanotify_path_event_cachep, pe);
        break;
    }
    case FANOTIFY_EVENT_TYPE_FID: {
        auto *fe = container_of(event, fanotify_fid_event, fae);
        free_fh(&fe->object_fh);
        kmem_cache_free(fanotify_fid_event_cachep, fe);
        break;
    }
    case FANOTIFY_EVENT_TYPE_FID_NAME: {
        auto *ne = container_of(event, fanotify_name_event, fae);
        free_fh(&ne->dir_fh);
        free_fh(&ne->dir2_fh);
        free_fh(&ne->file_fh);
        kfree(ne);
        break;
    }
    case FANOTIFY_EVENT_TYPE_FS_ERROR: {
        auto *ee = container_of(event, fanotify_error_event, fae);
        // The slot returns to the pool and not to an allocator. With pid already null, a zero
        // count is what makes alloc_error_event see it as free.
        ee->err_count = 0;
        fanotify_data(group)->error_events_free++;
        break;
    }
    // This record is a bare fanotify_event from kzalloc, made in fanotify_init_syscall.
    case FANOTIFY_EVENT_TYPE_OVERFLOW:
        kfree(event);
        break;
    default:
        WARN_ON_ONCE(1);
    }
}

constinit const notify_group_ops fanotify_fsnotify_ops = {
    .handle_event = fanotify_handle_event,
    .handle_inode_event = nullptr,
    .free_group_priv = fanotify_free_group_priv,
    .freeing_mark = fanotify_freeing_mark,
    .free_event = fanotify_free_event,
    .free_mark = fanotify_free_mark,
};
