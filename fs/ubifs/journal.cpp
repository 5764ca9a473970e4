// The journal: every change is one node group appended to one journal
// head, then applied to the in-memory index and the LEB properties. A
// writer holds commit_sem for reading from its reservation until its index
// updates are done, so a commit sees all of a change or none of it.
// Lock order: commit_sem, the head's io_mutex, log_mutex, lp_mutex.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/cred.h>
#include <morvu/random.h>
#include <morvu/stat.h>
#include <morvu/bug.h>

namespace {

// Turns file system changes into node groups in the journal and then points the index at them. A
// typical operation sizes its group, allocates a buffer, calls ubifs_jhead_reserve, packs the
// nodes, and gets their LEB and offset from ubifs_jhead_write; it then frees the head for other
// writers and enters each node in the index at that offset plus the node's place in the buffer. Up
// to the reservation an error leaves no trace; once nodes or index may be half changed,
// journal_fail switches to read-only mode. Inode sizes and budgets are settled last, after
// success.
constexpr int WRITE_DATA_BUF_SZ = UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE * 2;
// Holds the largest group of ubifs_journal_truncate: an inode node without inline data, a
// truncation node, and the cut data block with room for twice the largest data node.
constexpr int TRUNC_BUF_SZ = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ + UBIFS_MAX_DATA_NODE_SZ * 2;

ubifs_write_buffer *head_wbuf(ubifs_fs_info *c, int jhead) { return &c->journal_heads[jhead].wbuf; }

void head_release(ubifs_fs_info *c, int jhead) { mutex_unlock(&head_wbuf(c, jhead)->io_mutex); }

void reservation_finish(ubifs_fs_info *c) { up_read(&c->commit_sem); }

u32 id_on_flash(const ubifs_fs_info *c, u32 id, bool gid)
{
    // Without a superblock or a user namespace to map through, the id is stored as it is.
    if (!c->vfs_sb || !c->vfs_sb->s_user_ns)
        return id;
    return gid ? from_kgid(c->vfs_sb->s_user_ns, id) : from_kuid(c->vfs_sb->s_user_ns, id);
}

// Steps 1-5 of placing a head: a LEB with len bytes after the used part.
// Returns 0 with the head's io_mutex held.
int head_space_reserve(ubifs_fs_info *c, int jhead, int len)
{
    ubifs_write_buffer *wbuf = head_wbuf(c, jhead);
    int squeeze = jhead == UBIFS_BASE_HEAD;
    // Up to three collector runs may end in -ENOSPC: the counter goes to 2 and 1, each followed by
    // a new try, then to 0, which returns the error. Each try starts from the top because the head
    // may have moved while its mutex was free.
    int attempts = 3;
    int lnum, offs = 0, err;

    ubifs_assert(c, !c->ro_media && !c->ro_mount);
again:
    mutex_lock(&wbuf->io_mutex);
    // Tested under the mutex and again on each retry, since another writer may have hit an error
    // and switched to read-only mode meanwhile.
    if (c->ro_error) {
        err = -EROFS;
        goto out_unlock;
    }
    // An lnum of -1 means the head has no LEB yet. Otherwise the free tail counts from the end of
    // the buffered bytes: with leb_size 131072, offs 126976 and used 1000, 3096 bytes are left.
    if (wbuf->lnum != -1 && c->leb_size - wbuf->offs - wbuf->used >= len)
        return 0;

    lnum = ubifs_pick_free_space(c, len, &offs, squeeze);
    if (lnum >= 0)
        goto switch_bud;
    err = lnum;
    if (err != -ENOSPC)
        goto out_unlock;

    // The collector takes the GC head's mutex and flushes other heads.
    mutex_unlock(&wbuf->io_mutex);
    lnum = ubifs_gc_run(c, 0);
    if (lnum < 0) {
        if (lnum == -ENOSPC && --attempts > 0)
            goto again;
        return lnum;
    }
    mutex_lock(&wbuf->io_mutex);
    if (wbuf->lnum != -1 && c->leb_size - wbuf->offs - wbuf->used >= len) {
        // Another writer moved this head meanwhile: the freed LEB goes back.
        err = ubifs_lprops_change_one(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err)
            goto out_unlock;
        return 0;
    }
    // A LEB from the collector is filled from its start, whereas ubifs_pick_free_space reports its
    // own starting offset.
    offs = 0;

switch_bud:
    // The old bud is complete on flash before the log names the new one.
    err = ubifs_wbuf_flush(wbuf);
    if (!err)
        err = ubifs_log_ref_bud(c, jhead, lnum, offs);
    if (err) {
        // The LEB did not become a bud, so its taken flag is cleared again. -EAGAIN would make
        // ubifs_jhead_reserve commit and retry; if giving the LEB back failed as well, that error
        // replaces it and stops the retry. Other errors are kept.
        int err1 = ubifs_lprops_change_one(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err1 && err == -EAGAIN)
            err = err1;
        goto out_unlock;
    }
    // From here the log names the LEB as a bud, so a failure only drops the mutex and does not
    // give the LEB back.
    err = ubifs_wbuf_position(wbuf, lnum, offs);
    if (err)
        goto out_unlock;
    return 0;

out_unlock:
    mutex_unlock(&wbuf->io_mutex);
    return err;
}

// A name as the caller knows it: its bytes, and for a name known only by
// its hash (the entry's key hash and its cookie), that hash and cookie too.
struct entry_name {
    const char *name;
    int len;
    bool hashed;
    u32 hash;
    u32 cookie;
};

u32 name_hash(ubifs_fs_info *c, const entry_name &nm) { return nm.hashed ? nm.hash : c->key_hash(nm.name, nm.len); }

void entry_pack(ubifs_fs_info *c, ubifs_dent_node *dent, int key_type_, u32 parent, const char *name, int nlen,
                u64 target, int itype, bool zero_cookie, const u32 *hashed = nullptr, u32 cookie = 0)
{
    u32 hash = hashed ? *hashed : c->key_hash(name, nlen);
    // The hash has to fit the key's hash field; a wider value would spill into the key's other
    // bits.
    ubifs_assert(c, !(hash & ~UBIFS_S_KEY_HASH_MASK));
    ubifs_key key;
    // Parent, type and name hash form the key. Different names can share a hash, which is why
    // index calls for entries also take the name or the cookie.
    entry_key_init(&key, key_type_, parent, hash);
    dent->ch.node_type = key_type_ == UBIFS_XENT_KEY ? UBIFS_XENT_NODE : UBIFS_DENT_NODE;
    key_write_slot(&key, dent->key);
    dent->inum = cpu_to_le64(target);
    dent->padding1 = 0;
    dent->type = static_cast<u8>(itype);
    dent->nlen = cpu_to_le16(static_cast<u16>(nlen));
    memcpy(dent->name, name, nlen);
    dent->name[nlen] = 0;
    // A name known by its hash names one entry: its cookie is kept.
    u32 ck = hashed ? cookie : c->double_hash && !zero_cookie ? get_random_u32() : 0;
    dent->cookie = cpu_to_le32(ck);
    // dlen counts the name and its closing NUL but not the padding: a 5-byte name gives
    // UBIFS_DENT_NODE_SZ + 6. The gap up to the next multiple of 8 is zeroed, as the next node of
    // the group starts there.
    int dlen = UBIFS_DENT_NODE_SZ + nlen + 1;
    memset(reinterpret_cast<u8 *>(dent) + dlen, 0, ALIGN(dlen, 8) - dlen);
    ubifs_group_node_prepare(c, dent, dlen, 0);
}

ubifs_key entry_key(ubifs_fs_info *c, int type, u32 parent, const char *name, int nlen)
{
    ubifs_key key;
    entry_key_init(&key, type, parent, c->key_hash(name, nlen));
    return key;
}

void budget_done(ubifs_fs_info *c, inode *in)
{
    struct ubifs_inode *ui = ubifs_inode(in);
    // Only a dirty inode holds a budget. Clearing the flag afterwards keeps a second call from
    // releasing it twice.
    if (ui->dirty)
        ubifs_budget_release_dirty_inode(c, ui);
    ui->dirty = 0;
}

void note_inode(ubifs_fs_info *c, int jhead, const inode *in)
{
    // Callers do this before head_release: afterwards another writer could move the head on, and
    // the inode would be recorded with the wrong buffer contents. It is skipped after a
    // synchronous write, which leaves nothing buffered.
    ubifs_wbuf_note_inode(head_wbuf(c, jhead), static_cast<u32>(in->i_ino));
}

// Counts len bytes of a LEB as dirty, for nodes that were written to the journal but that the
// index does not refer to.
int add_dirt(ubifs_fs_info *c, int lnum, int len) { return ubifs_lprops_update_one(c, lnum, LPROPS_NC, len, 0, 0); }

// A failure after the reservation: read-only mode, the orphan this change
// added taken back, commit_sem released.
int journal_fail(ubifs_fs_info *c, int err, u32 orphan)
{
    // Read-only mode comes before commit_sem is released, so no commit can slip in between and
    // store a half-updated index. The caller has already released the head's mutex; an orphan of 0
    // means that none was added.
    ubifs_enter_ro_mode(c, err);
    if (orphan)
        ubifs_orphan_delete(c, orphan);
    reservation_finish(c);
    return err;
}

// The last link of `in` goes: the inode is an orphan until its deletion
// is committed. A failure undoes the reservation and frees the node buffer.
int orphan_last_link(ubifs_fs_info *c, inode *in, u8 *buf, u32 *orphan)
{
    int err = ubifs_orphan_add(c, static_cast<u32>(in->i_ino));
    if (err) {
        head_release(c, UBIFS_BASE_HEAD);
        reservation_finish(c);
        kfree(buf);
        return err;
    }
    *orphan = static_cast<u32>(in->i_ino);
    // Recorded while commit_sem is held for reading, so the number belongs to the commit period in
    // which the deletion is journalled. ubifs_journal_delete_inode compares it later to see
    // whether a commit has happened since.
    ubifs_inode(in)->deletion_cmt_no = c->cmt_no;
    return 0;
}

} // namespace

bool ubifs_inode_is_sync(const ubifs_fs_info *c, const inode *in)
{
    // An inode without its own superblock pointer falls back to the one of the file system; if
    // that is missing too, only the inode flag decides.
    const super_block *sb = in->i_sb ? in->i_sb : c->vfs_sb;
    return (sb && (sb->s_flags & SB_SYNCHRONOUS)) || (ubifs_inode(const_cast<inode *>(in))->flags & UBIFS_SYNC_FL);
}

bool ubifs_dir_is_sync(const ubifs_fs_info *c, const inode *dir)
{
    // Works like ubifs_inode_is_sync, but the directory-only sync settings of the mount and of the
    // inode count as well.
    const super_block *sb = dir->i_sb ? dir->i_sb : c->vfs_sb;
    if (sb && (sb->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC)))
        return true;
    return ubifs_inode(const_cast<inode *>(dir))->flags & (UBIFS_SYNC_FL | UBIFS_DIRSYNC_FL);
}


int ubifs_dent_type(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return UBIFS_ITYPE_REG;
    case S_IFDIR:
        return UBIFS_ITYPE_DIR;
    case S_IFLNK:
        return UBIFS_ITYPE_LNK;
    case S_IFBLK:
        return UBIFS_ITYPE_BLK;
    case S_IFCHR:
        return UBIFS_ITYPE_CHR;
    case S_IFIFO:
        return UBIFS_ITYPE_FIFO;
    case S_IFSOCK:
        return UBIFS_ITYPE_SOCK;
    default:
        // An unknown file type gives 0, as does a deletion entry in a rename without whiteout.
        return 0;
    }
}

int ubifs_jhead_reserve(ubifs_fs_info *c, int jhead, int len)
{
    // On success the caller holds commit_sem for reading and the head's io_mutex, and must give
    // both back through head_release and reservation_finish. On an error it holds neither.
    int cmt_retries = 0, nospc_retries = 0, err;
    for (;;) {
        down_read(&c->commit_sem);
        err = head_space_reserve(c, jhead, len);
        if (!err)
            return 0;
        // Has to be released before ubifs_commit_run, because a commit needs to exclude the
        // writers that hold it for reading.
        reservation_finish(c);
        // The first two -ENOSPC results are turned into -EAGAIN, since a commit can make space
        // reclaimable that the collector could not use before. The third one is final.
        if (err == -ENOSPC && nospc_retries < 2) {
            nospc_retries++;
            err = -EAGAIN;
        }
        if (err != -EAGAIN)
            break;
        // The count rises by one per commit, so at most 129 commits run for one reservation.
        // Warnings appear once more than 32 have run, that is from the 34th failed try on.
        if (cmt_retries == 129) {
            ubifs_err(c, "stuck in space allocation");
            err = -ENOSPC;
            break;
        }
        if (cmt_retries > 32)
            ubifs_warn(c, "too many space allocation re-tries (%d)", cmt_retries);
        cmt_retries++;
        err = ubifs_commit_run(c);
        if (err)
            return err;
    }
    ubifs_err(c, "cannot reserve %d bytes in jhead %d, error %d", len, jhead, err);
    if (err == -ENOSPC) {
        // Held for writing so that no journal writer changes the space accounting while it is
        // dumped and checked.
        down_write(&c->commit_sem);
        dump_stack();
        ubifs_dump_budget_info(c, &c->bi);
        ubifs_dump_all_leb_props(c);
        (void)ubifs_lprops_check(c);
        up_write(&c->commit_sem);
    }
    return err;
}

int ubifs_jhead_write(ubifs_fs_info *c, int jhead, void *buf, int len, int *lnum, int *offs, int sync)
{
    // The head's io_mutex has to be held from the reservation on. The position is taken before the
    // append, because appending moves the used mark; lnum and offs then name the first byte of the
    // group, and callers add each node's place in the buffer to offs.
    ubifs_write_buffer *wbuf = head_wbuf(c, jhead);
    ubifs_assert(c, jhead != UBIFS_GC_HEAD);
    *lnum = wbuf->lnum;
    *offs = wbuf->offs + wbuf->used;
    int err = ubifs_wbuf_append(wbuf, buf, len);
    if (!err && sync)
        err = ubifs_wbuf_flush(wbuf);
    return err;
}

void ubifs_inode_node_pack(ubifs_fs_info *c, void *node, const inode *in, int last)
{
    auto *ino = static_cast<ubifs_ino_node *>(node);
    const struct ubifs_inode *ui = ubifs_inode(const_cast<inode *>(in));
    // An inode without links is written without its inline data, though the data_len field still
    // records the length. Callers that size a group for a last reference rely on this and count
    // UBIFS_INO_NODE_SZ alone.
    int data_len = in->i_nlink ? ui->data_len : 0;
    memset(ino, 0, UBIFS_INO_NODE_SZ);
    ino->ch.node_type = UBIFS_INO_NODE;
    ubifs_key key;
    ino_key_init(&key, static_cast<u32>(in->i_ino));
    key_write_slot(&key, ino->key);
    ino->creat_sqnum = cpu_to_le64(ui->creat_sqnum);
    ino->atime_sec = cpu_to_le64(static_cast<u64>(in->i_atime.tv_sec));
    ino->atime_nsec = cpu_to_le32(static_cast<u32>(in->i_atime.tv_nsec));
    ino->ctime_sec = cpu_to_le64(static_cast<u64>(in->i_ctime.tv_sec));
    ino->ctime_nsec = cpu_to_le32(static_cast<u32>(in->i_ctime.tv_nsec));
    ino->mtime_sec = cpu_to_le64(static_cast<u64>(in->i_mtime.tv_sec));
    ino->mtime_nsec = cpu_to_le32(static_cast<u32>(in->i_mtime.tv_nsec));
    ino->uid = cpu_to_le32(id_on_flash(c, in->i_uid, false));
    ino->gid = cpu_to_le32(id_on_flash(c, in->i_gid, true));
    ino->mode = cpu_to_le32(in->i_mode);
    ino->flags = cpu_to_le32(static_cast<u32>(ui->flags));
    // The size comes from ui_size and not from the VFS size, so a caller has to have ui_size right
    // before it packs the node. After success the callers copy the same value to synced_i_size.
    ino->size = cpu_to_le64(static_cast<u64>(ui->ui_size));
    ino->nlink = cpu_to_le32(in->i_nlink);
    ino->compr_type = cpu_to_le16(ui->compr_type);
    ino->data_len = cpu_to_le32(static_cast<u32>(ui->data_len));
    ino->xattr_cnt = cpu_to_le32(ui->xattr_cnt);
    ino->xattr_size = cpu_to_le32(ui->xattr_size);
    ino->xattr_names = cpu_to_le32(ui->xattr_names);
    if (data_len)
        memcpy(ino->data, ui->inline_data, data_len);
    int len = UBIFS_INO_NODE_SZ + data_len;
    // The last node of a group is not padded: its buffer may end with it.
    if (!last)
        memset(reinterpret_cast<u8 *>(ino) + len, 0, ALIGN(len, 8) - len);
    // len leaves the padding out. The last argument marks the end of the group, so exactly one
    // node of each group, the final one, may pass 1.
    ubifs_group_node_prepare(c, ino, len, last);
}

namespace {

int journal_update(ubifs_fs_info *c, inode *dir, const entry_name &nm, inode *in, int deletion, int xent)
{
    const char *name = nm.name;
    int nlen = nm.len;
    struct ubifs_inode *host_ui = ubifs_inode(dir);
    struct ubifs_inode *ui = ubifs_inode(in);
    ubifs_assert(c, mutex_is_locked(&host_ui->ui_mutex));
    // Only a deletion that leaves no link is a last reference; then the inode becomes an orphan
    // and its node shrinks to the bare size.
    int last_ref = deletion && in->i_nlink == 0;
    int dlen = UBIFS_DENT_NODE_SZ + nlen + 1;
    int ilen = UBIFS_INO_NODE_SZ + (last_ref ? 0 : ui->data_len);
    int hlen = UBIFS_INO_NODE_SZ + host_ui->data_len;
    // Group layout: the entry, the inode, then the parent or xattr host. The first two are rounded
    // up to 8 so that the next node starts aligned; the last one is counted at its exact length.
    int len = ALIGN(dlen, 8) + ALIGN(ilen, 8) + hlen;
    // An inode that loses its last link cannot ask for a synchronous write by its own flag; only
    // the directory's setting counts then.
    int sync = ubifs_dir_is_sync(c, dir) || (!last_ref && ubifs_inode_is_sync(c, in));
    int type = xent ? UBIFS_XENT_KEY : UBIFS_DENT_KEY;
    u32 orphan = 0;

    u8 *buf = static_cast<u8 *>(kzalloc(len, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    int err = ubifs_jhead_reserve(c, UBIFS_BASE_HEAD, len);
    if (err) {
        kfree(buf);
        return err;
    }
    auto *dent = reinterpret_cast<ubifs_dent_node *>(buf);
    // Kept in a local because the entry node and the index key below must carry the same hash,
    // whether it was computed or handed in.
    u32 hash = name_hash(c, nm);
    // Target inode number 0 is what makes this a deletion entry.
    entry_pack(c, dent, type, static_cast<u32>(dir->i_ino), name, nlen, deletion ? 0 : in->i_ino,
               ubifs_dent_type(in->i_mode), false, nm.hashed ? &hash : nullptr, nm.cookie);
    ubifs_inode_node_pack(c, buf + ALIGN(dlen, 8), in, 0);
    ubifs_inode_node_pack(c, buf + ALIGN(dlen, 8) + ALIGN(ilen, 8), dir, 1);

    // Done with the reservation held and before the write, so the orphan record and the deletion
    // nodes fall into the same commit period.
    if (last_ref && (err = orphan_last_link(c, in, buf, &orphan)))
        return err;

    int lnum, offs;
    err = ubifs_jhead_write(c, UBIFS_BASE_HEAD, buf, len, &lnum, &offs, sync);
    if (!err && !sync) {
        note_inode(c, UBIFS_BASE_HEAD, in);
        note_inode(c, UBIFS_BASE_HEAD, dir);
    }
    // The head is free again before the index work, so other writers can append; commit_sem is
    // still held and keeps a commit away until the index matches the journal.
    head_release(c, UBIFS_BASE_HEAD);
    kfree(buf);
    if (err)
        return journal_fail(c, err, orphan);

    ubifs_key key;
    entry_key_init(&key, type, static_cast<u32>(dir->i_ino), hash);
    if (deletion) {
        // A name known by its hash is matched by its cookie, as the bytes at hand may not be the
        // stored name. The deletion entry itself is not indexed, so its bytes are counted as dirty
        // next.
        err = nm.hashed ? ubifs_tnc_delete_entry_cookie(c, &key, nm.cookie) : ubifs_tnc_delete_entry(c, &key, name, nlen);
        if (!err)
            err = add_dirt(c, lnum, dlen);
    } else {
        err = ubifs_tnc_insert_entry(c, &key, lnum, offs, dlen, name, nlen);
    }
    if (!err) {
        // A last reference stays in the index: the orphans remove it later.
        ino_key_init(&key, static_cast<u32>(in->i_ino));
        err = ubifs_tnc_insert_leaf(c, &key, lnum, offs + ALIGN(dlen, 8), ilen);
    }
    if (!err) {
        ino_key_init(&key, static_cast<u32>(dir->i_ino));
        // The parent's node sits behind the two aligned ones, at the same place where it was
        // packed; a change to the layout has to be made in both spots.
        err = ubifs_tnc_insert_leaf(c, &key, lnum, offs + ALIGN(dlen, 8) + ALIGN(ilen, 8), hlen);
    }
    if (err)
        return journal_fail(c, err, orphan);
    reservation_finish(c);
    ui->synced_i_size = ui->ui_size;
    // With xent set, dir is the host of an extended attribute and may be a regular file, so its
    // synced size is updated as well.
    if (xent)
        host_ui->synced_i_size = host_ui->ui_size;
    budget_done(c, in);
    budget_done(c, dir);
    return 0;
}

} // namespace

int ubifs_journal_update(ubifs_fs_info *c, inode *dir, const char *name, int nlen, inode *in, int deletion, int xent)
{
    // The name bytes are complete here, so the hash is computed from them and the hash and cookie
    // fields stay unused.
    return journal_update(c, dir, entry_name{name, nlen, false, 0, 0}, in, deletion, xent);
}

int ubifs_journal_update(ubifs_fs_info *c, inode *dir, const char *name, int nlen, u32 hash, u32 cookie, inode *in,
                         int deletion, int xent)
{
    // For names identified by hash and cookie; both are taken over as given and end up in the
    // entry node and in the index lookup.
    return journal_update(c, dir, entry_name{name, nlen, true, hash, cookie}, in, deletion, xent);
}

int ubifs_journal_write_data(ubifs_fs_info *c, const inode *in, const ubifs_key *key, const void *buf, int len)
{
    const struct ubifs_inode *ui = ubifs_inode(const_cast<inode *>(in));
    ubifs_assert(c, len <= UBIFS_BLOCK_SIZE);
    if (ui->flags & UBIFS_CRYPT_FL) {
        // The condition is already known to be false, so the assertion serves as a report before
        // the write is refused.
        ubifs_assert(c, !(ui->flags & UBIFS_CRYPT_FL));
        return -EOPNOTSUPP;
    }

    bool reserve_buf = false;
    auto *data = static_cast<ubifs_data_node *>(kmalloc(WRITE_DATA_BUF_SZ, GFP_NOFS | __GFP_NOWARN));
    if (!data) {
        // Write-back must not fail for want of memory: one writer at a time
        // uses the buffer set aside at mount.
        mutex_lock(&c->write_reserve_mutex);
        // The set-aside buffer has to hold WRITE_DATA_BUF_SZ bytes like the allocated one. Its
        // mutex stays held until out_free, across the reservation and the index update.
        data = static_cast<ubifs_data_node *>(c->write_reserve_buf);
        reserve_buf = true;
    }
    memset(data, 0, UBIFS_DATA_NODE_SZ);
    data->ch.node_type = UBIFS_DATA_NODE;
    key_write_slot(key, data->key);
    data->size = cpu_to_le32(static_cast<u32>(len));
    int compr_type = (ui->flags & UBIFS_COMPR_FL) ? static_cast<int>(ui->compr_type) : +UBIFS_COMPR_NONE;
    // An in and out value: it goes in as the room behind the node header, twice a block, and comes
    // back as the stored length, which may not exceed one block. compr_type is passed the same
    // way, so it is written to the node only after the call.
    int out_len = WRITE_DATA_BUF_SZ - UBIFS_DATA_NODE_SZ;
    ubifs_data_compress(c, buf, len, data->data, &out_len, &compr_type);
    ubifs_assert(c, out_len <= UBIFS_BLOCK_SIZE);
    data->compr_type = cpu_to_le16(static_cast<u16>(compr_type));
    int dlen = UBIFS_DATA_NODE_SZ + out_len;
    memset(reinterpret_cast<u8 *>(data) + dlen, 0, ALIGN(dlen, 8) - dlen);

    int lnum, offs;
    // Compression is finished by now, so the exact length is reserved and neither the head nor
    // commit_sem is held during that work.
    int err = ubifs_jhead_reserve(c, UBIFS_DATA_HEAD, dlen);
    if (err)
        goto out_free;
    // A data block stands alone and is not part of a group, hence the plain prepare call.
    ubifs_node_prepare(c, data, dlen, 0);
    err = ubifs_jhead_write(c, UBIFS_DATA_HEAD, data, dlen, &lnum, &offs, 0);
    if (!err)
        note_inode(c, UBIFS_DATA_HEAD, in);
    head_release(c, UBIFS_DATA_HEAD);
    // The old copy of the block stays in the index until this insert replaces it under the same
    // key.
    if (!err)
        err = ubifs_tnc_insert_leaf(c, key, lnum, offs, dlen);
    if (err)
        journal_fail(c, err, 0);
    else
        reservation_finish(c);
out_free:
    if (reserve_buf)
        mutex_unlock(&c->write_reserve_mutex);
    else
        kfree(data);
    return err;
}

int ubifs_journal_write_inode(ubifs_fs_info *c, inode *in)
{
    struct ubifs_inode *ui = ubifs_inode(in);
    int ilen = UBIFS_INO_NODE_SZ + ui->data_len;
    int len, sync = 0;
    bool kill_xattrs = false;
    // A live inode is written with its data at its own sync setting. A dead one is written bare,
    // preceded by a bare node for each extended attribute: with 3 attributes, len covers 4 inode
    // nodes.
    if (in->i_nlink) {
        len = ilen;
        sync = ubifs_inode_is_sync(c, in);
    } else {
        ilen = UBIFS_INO_NODE_SZ;
        kill_xattrs = ui->xattr_cnt > 0;
        len = UBIFS_INO_NODE_SZ * (kill_xattrs ? static_cast<int>(ui->xattr_cnt) + 1 : 1);
    }
    // Every byte of the group is written below.
    u8 *buf = static_cast<u8 *>(kmalloc(len, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    int err = ubifs_jhead_reserve(c, UBIFS_BASE_HEAD, len);
    if (err) {
        kfree(buf);
        return err;
    }

    u8 *p = buf;
    if (kill_xattrs) {
        // The group must fit into one LEB, so the attributes may take at most half of it. More
        // than that cannot be deleted as one unit, and the file system goes read-only with -EPERM.
        int max_xattrs = (c->leb_size / 2) / UBIFS_INO_NODE_SZ;
        ubifs_assert(c, max_xattrs < c->max_orphans);
        if (static_cast<int>(ui->xattr_cnt) > max_xattrs) {
            ubifs_err(c, "Cannot delete inode, it has too much xattrs!");
            head_release(c, UBIFS_BASE_HEAD);
            kfree(buf);
            err = -EPERM;
            ubifs_enter_ro_mode(c, err);
            reservation_finish(c);
            return err;
        }
        ubifs_key key;
        lowest_xent_key(&key, static_cast<u32>(in->i_ino));
        const char *prev = nullptr;
        int prev_len = 0;
        ubifs_dent_node *xent = nullptr;
        for (;;) {
            // prev points into the entry found last, so that entry may be freed only after this
            // lookup. The key and name together continue the walk even where several names share a
            // hash.
            ubifs_dent_node *next = ubifs_tnc_entry_after(c, &key, prev, prev_len);
            kfree(xent);
            xent = nullptr;
            if (IS_ERR(next)) {
                err = static_cast<int>(PTR_ERR(next));
                if (err == -ENOENT)
                    break;
                head_release(c, UBIFS_BASE_HEAD);
                kfree(buf);
                return journal_fail(c, err, 0);
            }
            xent = next;
            inode *xino = ubifs_inode_get(c->vfs_sb, static_cast<unsigned long>(le64_to_cpu(xent->inum)));
            if (IS_ERR(xino)) {
                err = static_cast<int>(PTR_ERR(xino));
                ubifs_err(c, "dead directory entry '%s', error %d", reinterpret_cast<const char *>(xent->name), err);
                kfree(xent);
                head_release(c, UBIFS_BASE_HEAD);
                kfree(buf);
                return journal_fail(c, err, 0);
            }
            ubifs_assert(c, ubifs_inode(xino)->xattr);
            // With no links left, ubifs_inode_node_pack leaves the attribute's value out, so each
            // node is exactly UBIFS_INO_NODE_SZ long, as the step of p assumes. The buffer has
            // room for xattr_cnt such nodes, so the walk must not find more.
            clear_nlink(xino);
            ubifs_inode_node_pack(c, p, xino, 0);
            p += UBIFS_INO_NODE_SZ;
            iput(xino);
            key_read(xent->key, &key);
            prev = reinterpret_cast<const char *>(xent->name);
            prev_len = le16_to_cpu(xent->nlen);
        }
        kfree(xent);
        // -ENOENT is the normal end of the walk and must not reach the caller.
        err = 0;
    }
    // The host comes last and closes the group, so its attributes and the host itself are deleted
    // together.
    ubifs_inode_node_pack(c, p, in, 1);

    int lnum, offs;
    err = ubifs_jhead_write(c, UBIFS_BASE_HEAD, buf, len, &lnum, &offs, sync);
    if (!err && !sync)
        note_inode(c, UBIFS_BASE_HEAD, in);
    head_release(c, UBIFS_BASE_HEAD);
    kfree(buf);
    if (err)
        return journal_fail(c, err, 0);

    if (in->i_nlink) {
        ubifs_key key;
        ino_key_init(&key, static_cast<u32>(in->i_ino));
        err = ubifs_tnc_insert_leaf(c, &key, lnum, offs, ilen);
    } else {
        // The index drops the inode before its orphan record goes, so a failure in between leaves
        // the record in place. None of the written deletion nodes is indexed, so the whole len
        // becomes dirty.
        err = ubifs_tnc_delete_inode(c, static_cast<u32>(in->i_ino));
        if (!err) {
            ubifs_orphan_delete(c, static_cast<u32>(in->i_ino));
            err = add_dirt(c, lnum, len);
        }
    }
    if (err)
        return journal_fail(c, err, 0);
    reservation_finish(c);
    ui->synced_i_size = ui->ui_size;
    return 0;
}

int ubifs_journal_delete_inode(ubifs_fs_info *c, inode *in)
{
    struct ubifs_inode *ui = ubifs_inode(in);
    ubifs_assert(c, in->i_nlink == 0);
    // A quick test without commit_sem. Attributes always need the full path, because their inode
    // nodes are written there; a changed commit number means that a commit has run since the last
    // link went.
    if (ui->xattr_cnt || ui->deletion_cmt_no != c->cmt_no)
        return ubifs_journal_write_inode(c, in);

    // No commit since the last link went: its nodes are only in the journal,
    // which replay resolves through the orphans, so nothing is written.
    down_read(&c->commit_sem);
    // Tested again, since a commit may have run between the first test and taking the lock. While
    // it is held, the number stays as it is. The lock is dropped before the full path, which takes
    // it itself.
    if (ui->deletion_cmt_no != c->cmt_no) {
        up_read(&c->commit_sem);
        return ubifs_journal_write_inode(c, in);
    }
    int err = ubifs_tnc_delete_inode(c, static_cast<u32>(in->i_ino));
    if (err)
        ubifs_enter_ro_mode(c, err);
    else
        ubifs_orphan_delete(c, static_cast<u32>(in->i_ino));
    up_read(&c->commit_sem);
    return err;
}

int ubifs_journal_exchange(ubifs_fs_info *c, inode *fst_dir, inode *fst_inode, const char *fst_name, int fst_len,
                           inode *snd_dir, inode *snd_inode, const char *snd_name, int snd_len, int sync)
{
    ubifs_assert(c, ubifs_inode(fst_dir)->data_len == 0);
    ubifs_assert(c, ubifs_inode(snd_dir)->data_len == 0);
    ubifs_assert(c, mutex_is_locked(&ubifs_inode(fst_dir)->ui_mutex));
    ubifs_assert(c, mutex_is_locked(&ubifs_inode(snd_dir)->ui_mutex));
    // With a shared parent one directory node is enough, and it then closes the group.
    bool two_dirs = fst_dir != snd_dir;
    // dlen1 belongs to the entry under the second name, which will point to the first inode; dlen2
    // is the reverse. The name lengths are crossed for that reason.
    int dlen1 = UBIFS_DENT_NODE_SZ + snd_len + 1;
    int dlen2 = UBIFS_DENT_NODE_SZ + fst_len + 1;
    int len = ALIGN(dlen1, 8) + ALIGN(dlen2, 8) + UBIFS_INO_NODE_SZ + (two_dirs ? UBIFS_INO_NODE_SZ : 0);

    u8 *buf = static_cast<u8 *>(kzalloc(len, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    int err = ubifs_jhead_reserve(c, UBIFS_BASE_HEAD, len);
    if (err) {
        kfree(buf);
        return err;
    }
    int off2 = ALIGN(dlen1, 8), off_d1 = off2 + ALIGN(dlen2, 8), off_d2 = off_d1 + UBIFS_INO_NODE_SZ;
    // Both entries are in one group, so after an interruption either both names have changed
    // places or neither has.
    entry_pack(c, reinterpret_cast<ubifs_dent_node *>(buf), UBIFS_DENT_KEY, static_cast<u32>(snd_dir->i_ino),
               snd_name, snd_len, fst_inode->i_ino, ubifs_dent_type(fst_inode->i_mode), false);
    entry_pack(c, reinterpret_cast<ubifs_dent_node *>(buf + off2), UBIFS_DENT_KEY, static_cast<u32>(fst_dir->i_ino),
               fst_name, fst_len, snd_inode->i_ino, ubifs_dent_type(snd_inode->i_mode), false);
    ubifs_inode_node_pack(c, buf + off_d1, fst_dir, !two_dirs);
    if (two_dirs)
        ubifs_inode_node_pack(c, buf + off_d2, snd_dir, 1);

    int lnum, offs;
    err = ubifs_jhead_write(c, UBIFS_BASE_HEAD, buf, len, &lnum, &offs, sync);
    if (!err && !sync) {
        note_inode(c, UBIFS_BASE_HEAD, fst_dir);
        note_inode(c, UBIFS_BASE_HEAD, snd_dir);
    }
    head_release(c, UBIFS_BASE_HEAD);
    kfree(buf);
    if (err)
        return journal_fail(c, err, 0);

    ubifs_key key = entry_key(c, UBIFS_DENT_KEY, static_cast<u32>(snd_dir->i_ino), snd_name, snd_len);
    // Both names exist already, so inserting under the same key and name replaces the old entry;
    // nothing has to be deleted.
    err = ubifs_tnc_insert_entry(c, &key, lnum, offs, dlen1, snd_name, snd_len);
    if (!err) {
        key = entry_key(c, UBIFS_DENT_KEY, static_cast<u32>(fst_dir->i_ino), fst_name, fst_len);
        err = ubifs_tnc_insert_entry(c, &key, lnum, offs + off2, dlen2, fst_name, fst_len);
    }
    if (!err) {
        ino_key_init(&key, static_cast<u32>(fst_dir->i_ino));
        err = ubifs_tnc_insert_leaf(c, &key, lnum, offs + off_d1, UBIFS_INO_NODE_SZ);
    }
    // The second directory has a node in the group only if it differs from the first; otherwise
    // off_d2 lies at the end of the buffer.
    if (!err && two_dirs) {
        ino_key_init(&key, static_cast<u32>(snd_dir->i_ino));
        err = ubifs_tnc_insert_leaf(c, &key, lnum, offs + off_d2, UBIFS_INO_NODE_SZ);
    }
    if (err)
        return journal_fail(c, err, 0);
    reservation_finish(c);
    budget_done(c, fst_dir);
    if (two_dirs)
        budget_done(c, snd_dir);
    return 0;
}

int ubifs_journal_rename(ubifs_fs_info *c, inode *old_dir, inode *old_inode, const char *old_name, int old_len,
                         inode *new_dir, inode *new_inode, const char *new_name, int new_len, inode *whiteout,
                         int sync)
{
    ubifs_assert(c, ubifs_inode(old_dir)->data_len == 0);
    ubifs_assert(c, ubifs_inode(new_dir)->data_len == 0);
    ubifs_assert(c, mutex_is_locked(&ubifs_inode(old_dir)->ui_mutex));
    ubifs_assert(c, mutex_is_locked(&ubifs_inode(new_dir)->ui_mutex));
    if (new_inode)
        ubifs_assert(c, mutex_is_locked(&ubifs_inode(new_inode)->ui_mutex));
    bool two_dirs = old_dir != new_dir;
    // The caller has already dropped the link of the replaced inode, so a count of 0 here means
    // that the rename removes its last name.
    int last_ref = new_inode && new_inode->i_nlink == 0;
    int dlen1 = UBIFS_DENT_NODE_SZ + new_len + 1;
    int dlen2 = UBIFS_DENT_NODE_SZ + old_len + 1;
    // Stays 0 when the new name replaces nothing; off_od then equals off_ino and the directory
    // node follows the entries directly.
    int ilen = 0;
    if (new_inode)
        ilen = UBIFS_INO_NODE_SZ + (last_ref ? 0 : ubifs_inode(new_inode)->data_len);
    int len = ALIGN(dlen1, 8) + ALIGN(dlen2, 8) + ALIGN(ilen, 8) + UBIFS_INO_NODE_SZ +
              (two_dirs ? UBIFS_INO_NODE_SZ : 0);
    u32 orphan = 0;

    u8 *buf = static_cast<u8 *>(kzalloc(len, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    int err = ubifs_jhead_reserve(c, UBIFS_BASE_HEAD, len);
    if (err) {
        kfree(buf);
        return err;
    }
    int off_old = ALIGN(dlen1, 8), off_ino = off_old + ALIGN(dlen2, 8), off_od = off_ino + ALIGN(ilen, 8);
    int off_nd = off_od + UBIFS_INO_NODE_SZ;
    // The entry for the new name points to the moved inode. It shares a group with the change of
    // the old name, so the file cannot be left without a name or with both.
    entry_pack(c, reinterpret_cast<ubifs_dent_node *>(buf), UBIFS_DENT_KEY, static_cast<u32>(new_dir->i_ino),
               new_name, new_len, old_inode->i_ino, ubifs_dent_type(old_inode->i_mode), false);
    // The old name either points to the whiteout inode or gets inode number 0, which makes it a
    // deletion entry.
    entry_pack(c, reinterpret_cast<ubifs_dent_node *>(buf + off_old), UBIFS_DENT_KEY,
               static_cast<u32>(old_dir->i_ino), old_name, old_len, whiteout ? whiteout->i_ino : 0,
               whiteout ? ubifs_dent_type(whiteout->i_mode) : 0, false);
    if (new_inode)
        ubifs_inode_node_pack(c, buf + off_ino, new_inode, 0);
    ubifs_inode_node_pack(c, buf + off_od, old_dir, !two_dirs);
    if (two_dirs)
        ubifs_inode_node_pack(c, buf + off_nd, new_dir, 1);

    // Has to come after the reservation, like the orphan step in journal_update; on failure the
    // helper has already released the locks and freed buf.
    if (last_ref && (err = orphan_last_link(c, new_inode, buf, &orphan)))
        return err;

    int lnum, offs;
    err = ubifs_jhead_write(c, UBIFS_BASE_HEAD, buf, len, &lnum, &offs, sync);
    if (!err && !sync) {
        note_inode(c, UBIFS_BASE_HEAD, new_dir);
        note_inode(c, UBIFS_BASE_HEAD, old_dir);
        if (new_inode)
            note_inode(c, UBIFS_BASE_HEAD, new_inode);
    }
    head_release(c, UBIFS_BASE_HEAD);
    kfree(buf);
    if (err)
        return journal_fail(c, err, orphan);

    ubifs_key key = entry_key(c, UBIFS_DENT_KEY, static_cast<u32>(new_dir->i_ino), new_name, new_len);
    err = ubifs_tnc_insert_entry(c, &key, lnum, offs, dlen1, new_name, new_len);
    if (!err) {
        key = entry_key(c, UBIFS_DENT_KEY, static_cast<u32>(old_dir->i_ino), old_name, old_len);
        // With a whiteout the old name stays in the index and now leads to that inode, which
        // therefore no longer counts as an orphan. Without one the name is removed, and the
        // deletion entry just written becomes dirty space.
        if (whiteout) {
            err = ubifs_tnc_insert_entry(c, &key, lnum, offs + off_old, dlen2, old_name, old_len);
            ubifs_orphan_delete(c, static_cast<u32>(whiteout->i_ino));
        } else {
            err = add_dirt(c, lnum, dlen2);
            if (!err)
                err = ubifs_tnc_delete_entry(c, &key, old_name, old_len);
        }
    }
    // A replaced inode is indexed even if it has no links left, since it may still be open; the
    // orphan record takes care of its later removal.
    if (!err && new_inode) {
        ino_key_init(&key, static_cast<u32>(new_inode->i_ino));
        err = ubifs_tnc_insert_leaf(c, &key, lnum, offs + off_ino, ilen);
    }
    if (!err) {
        ino_key_init(&key, static_cast<u32>(old_dir->i_ino));
        err = ubifs_tnc_insert_leaf(c, &key, lnum, offs + off_od, UBIFS_INO_NODE_SZ);
    }
    if (!err && two_dirs) {
        ino_key_init(&key, static_cast<u32>(new_dir->i_ino));
        err = ubifs_tnc_insert_leaf(c, &key, lnum, offs + off_nd, UBIFS_INO_NODE_SZ);
    }
    if (err)
        return journal_fail(c, err, orphan);
    reservation_finish(c);
    // Only inodes written in this group are marked as clean. The moved inode has no node here, so
    // its dirty state and budget are left alone.
    if (new_inode) {
        budget_done(c, new_inode);
        ubifs_inode(new_inode)->synced_i_size = ubifs_inode(new_inode)->ui_size;
    }
    budget_done(c, old_dir);
    if (two_dirs)
        budget_done(c, new_dir);
    return 0;
}

int ubifs_journal_truncate(ubifs_fs_info *c, inode *in, long long old_size, long long new_size)
{
    struct ubifs_inode *ui = ubifs_inode(in);
    ubifs_assert(c, !ui->data_len);
    ubifs_assert(c, S_ISREG(in->i_mode));
    ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));
    u32 inum = static_cast<u32>(in->i_ino);

    // Every byte of the group is written below.
    u8 *buf = static_cast<u8 *>(kmalloc(TRUNC_BUF_SZ, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    // The inode node comes first, then the truncation node, then the shortened data block if there
    // is one. Inline data is ruled out above, so the inode node has a fixed size.
    auto *trun = reinterpret_cast<ubifs_trun_node *>(buf + UBIFS_INO_NODE_SZ);
    auto *dn = reinterpret_cast<ubifs_data_node *>(buf + UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ);
    memset(trun, 0, UBIFS_TRUN_NODE_SZ);
    trun->ch.node_type = UBIFS_TRUN_NODE;
    trun->inum = cpu_to_le32(inum);
    trun->old_size = cpu_to_le64(static_cast<u64>(old_size));
    trun->new_size = cpu_to_le64(static_cast<u64>(new_size));

    int dlen = 0;
    // Bytes that stay in the last block. For new_size 5000 this is 904 in block 1; for 8192 it is
    // 0 and no block has to be cut.
    int r = static_cast<int>(new_size & (UBIFS_BLOCK_SIZE - 1));
    if (r) {
        u32 block = static_cast<u32>(new_size >> 12);
        ubifs_assert(c, !(block & ~UBIFS_S_KEY_BLOCK_MASK));
        ubifs_key key;
        data_key_init(&key, inum, block);
        // A hole has nothing to cut.
        int err = ubifs_tnc_read_leaf(c, &key, dn, nullptr, nullptr);
        if (err && err != -ENOENT) {
            kfree(buf);
            return err;
        }
        if (!err) {
            int dsize = static_cast<int>(le32_to_cpu(dn->size));
            // The length comes from flash and is used below, so it has to lie between 1 and one
            // block. Nothing is reserved yet, and a bad value ends the call without read-only
            // mode.
            if (dsize <= 0 || dsize > UBIFS_BLOCK_SIZE) {
                ubifs_err(c, "bad data node (block %u, inode %lu)", block, in->i_ino);
                ubifs_node_dump(c, dn);
                kfree(buf);
                return -EINVAL;
            }
            // A block that stores no more than r bytes already fits the new size, so dlen stays 0
            // and the block is not rewritten.
            if (dsize > r) {
                if (ui->flags & UBIFS_CRYPT_FL) {
                    kfree(buf);
                    return -EOPNOTSUPP;
                }
                int compr_type = le16_to_cpu(dn->compr_type);
                // The stored length is what the node holds behind its header. It differs from
                // dsize, the unpacked length, when the block is compressed.
                int stored = static_cast<int>(le32_to_cpu(dn->ch.len)) - UBIFS_DATA_NODE_SZ;
                int out_len = r;
                if (compr_type != UBIFS_COMPR_NONE) {
                    // Packed data cannot be cut in place: the block is unpacked into tmp and its
                    // first r bytes are packed again into dn. The result may use another
                    // compression type, so that field is rewritten. An unpacked block just keeps
                    // its first r bytes.
                    int dec_len = UBIFS_BLOCK_SIZE * 2;
                    u8 *tmp = static_cast<u8 *>(kmalloc(dec_len, GFP_NOFS));
                    if (!tmp) {
                        kfree(buf);
                        return -ENOMEM;
                    }
                    err = ubifs_data_decompress(c, dn->data, stored, tmp, &dec_len, compr_type);
                    if (!err) {
                        out_len = UBIFS_BLOCK_SIZE;
                        ubifs_data_compress(c, tmp, r, dn->data, &out_len, &compr_type);
                        dn->compr_type = cpu_to_le16(static_cast<u16>(compr_type));
                    }
                    kfree(tmp);
                    if (err) {
                        kfree(buf);
                        return err;
                    }
                }
                ubifs_assert(c, out_len <= UBIFS_BLOCK_SIZE);
                dn->compr_size[0] = dn->compr_size[1] = 0;
                dn->size = cpu_to_le32(static_cast<u32>(r));
                // A dlen above 0 also tells the code below that the group has a data node.
                dlen = UBIFS_DATA_NODE_SZ + out_len;
                memset(reinterpret_cast<u8 *>(dn) + dlen, 0, ALIGN(dlen, 8) - dlen);
            }
        }
    }

    int len = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ + dlen;
    int sync = ubifs_inode_is_sync(c, in);
    int err = ubifs_jhead_reserve(c, UBIFS_BASE_HEAD, len);
    if (err) {
        kfree(buf);
        return err;
    }
    ubifs_inode_node_pack(c, buf, in, 0);
    // Exactly one node closes the group: the data node if a block was cut, otherwise the
    // truncation node.
    ubifs_group_node_prepare(c, trun, UBIFS_TRUN_NODE_SZ, dlen ? 0 : 1);
    if (dlen)
        ubifs_group_node_prepare(c, dn, dlen, 1);

    int lnum, offs;
    err = ubifs_jhead_write(c, UBIFS_BASE_HEAD, buf, len, &lnum, &offs, sync);
    if (!err && !sync)
        note_inode(c, UBIFS_BASE_HEAD, in);
    head_release(c, UBIFS_BASE_HEAD);
    if (err) {
        kfree(buf);
        return journal_fail(c, err, 0);
    }
    ubifs_key key;
    if (dlen) {
        // The key is still in the node read from flash, which is why buf is freed only after this
        // step.
        key_read(dn->key, &key);
        err = ubifs_tnc_insert_leaf(c, &key, lnum, offs + UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ, dlen);
    }
    kfree(buf);
    if (!err) {
        ino_key_init(&key, inum);
        err = ubifs_tnc_insert_leaf(c, &key, lnum, offs, UBIFS_INO_NODE_SZ);
    }
    // Replay needs the truncation node, but the index never points to it, so its space is dirty
    // from the start.
    if (!err)
        err = add_dirt(c, lnum, UBIFS_TRUN_NODE_SZ);
    if (!err) {
        // Drops the blocks wholly beyond the new end. From 10000 to 5000: first = 9095 >> 12 = 2
        // and last = 9999 >> 12 = 2, so block 2 goes, while block 1 was shortened above. From 8192
        // to 5000, last is 1 and nothing is removed.
        u32 first = static_cast<u32>((new_size + UBIFS_BLOCK_SIZE - 1) >> 12);
        if (old_size > 0) {
            u32 last = static_cast<u32>((old_size - 1) >> 12);
            if (first <= last) {
                ubifs_key from, to;
                data_key_init(&from, inum, first);
                data_key_init(&to, inum, last);
                err = ubifs_tnc_delete_range(c, &from, &to);
            }
        }
    }
    if (err)
        return journal_fail(c, err, 0);
    reservation_finish(c);
    ui->synced_i_size = ui->ui_size;
    budget_done(c, in);
    return 0;
}

int ubifs_journal_delete_xattr(ubifs_fs_info *c, inode *host, inode *xino, const char *name, int nlen)
{
    struct ubifs_inode *host_ui = ubifs_inode(host);
    ubifs_assert(c, xino->i_nlink == 0);
    ubifs_assert(c, mutex_is_locked(&host_ui->ui_mutex));
    int xlen = UBIFS_DENT_NODE_SZ + nlen + 1;
    int hlen = UBIFS_INO_NODE_SZ + host_ui->data_len;
    // The attribute inode has no links left and is packed without its value, so its node counts
    // with the bare size. The host may carry inline data.
    int len = ALIGN(xlen, 8) + UBIFS_INO_NODE_SZ + ALIGN(hlen, 8);
    int sync = ubifs_dir_is_sync(c, host);

    u8 *buf = static_cast<u8 *>(kzalloc(len, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    int err = ubifs_jhead_reserve(c, UBIFS_BASE_HEAD, len);
    if (err) {
        kfree(buf);
        return err;
    }
    // A deletion entry with target 0. Its cookie is fixed at 0 instead of random, as the removal
    // below finds the entry by its name.
    entry_pack(c, reinterpret_cast<ubifs_dent_node *>(buf), UBIFS_XENT_KEY, static_cast<u32>(host->i_ino), name, nlen,
               0, ubifs_dent_type(xino->i_mode), true);
    ubifs_inode_node_pack(c, buf + ALIGN(xlen, 8), xino, 0);
    ubifs_inode_node_pack(c, buf + ALIGN(xlen, 8) + UBIFS_INO_NODE_SZ, host, 1);

    int lnum, offs;
    err = ubifs_jhead_write(c, UBIFS_BASE_HEAD, buf, len, &lnum, &offs, sync);
    if (!err && !sync)
        note_inode(c, UBIFS_BASE_HEAD, host);
    head_release(c, UBIFS_BASE_HEAD);
    kfree(buf);
    if (err)
        return journal_fail(c, err, 0);

    ubifs_key key = entry_key(c, UBIFS_XENT_KEY, static_cast<u32>(host->i_ino), name, nlen);
    err = ubifs_tnc_delete_entry(c, &key, name, nlen);
    if (!err)
        err = add_dirt(c, lnum, xlen);
    if (!err) {
        ubifs_key from, to;
        // Removes all index entries of the attribute inode, not just its inode key. Unlike a file,
        // it is removed at once and does not pass through the orphans.
        lowest_ino_key(&from, static_cast<u32>(xino->i_ino));
        highest_ino_key(&to, static_cast<u32>(xino->i_ino));
        err = ubifs_tnc_delete_range(c, &from, &to);
    }
    // The inode node written for the deletion is not indexed, so it is dirty like the entry before
    // it.
    if (!err)
        err = add_dirt(c, lnum, UBIFS_INO_NODE_SZ);
    if (!err) {
        ino_key_init(&key, static_cast<u32>(host->i_ino));
        // The host node is the last one and takes ALIGN(hlen, 8) bytes of the group: an hlen of
        // 165 takes 168, so the node starts 168 bytes before the end. Subtracting hlen itself
        // would point 3 bytes too far.
        err = ubifs_tnc_insert_leaf(c, &key, lnum, offs + len - ALIGN(hlen, 8), hlen);
    }
    if (err)
        return journal_fail(c, err, 0);
    reservation_finish(c);
    host_ui->synced_i_size = host_ui->ui_size;
    // Only the host is marked as clean here; the dirty state of the attribute inode is not
    // touched.
    budget_done(c, host);
    return 0;
}

int ubifs_journal_change_xattr(ubifs_fs_info *c, inode *xino, inode *host)
{
    struct ubifs_inode *host_ui = ubifs_inode(host);
    ubifs_assert(c, xino->i_nlink > 0);
    ubifs_assert(c, mutex_is_locked(&host_ui->ui_mutex));
    // Both nodes carry inline data, the attribute inode its value. They go into one group, so the
    // totals kept in the host and the value change together.
    int len1 = UBIFS_INO_NODE_SZ + host_ui->data_len;
    int len2 = UBIFS_INO_NODE_SZ + ubifs_inode(xino)->data_len;
    int len = ALIGN(len1, 8) + ALIGN(len2, 8);
    bool note = !ubifs_dir_is_sync(c, host);

    u8 *buf = static_cast<u8 *>(kzalloc(len, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    int err = ubifs_jhead_reserve(c, UBIFS_BASE_HEAD, len);
    if (err) {
        kfree(buf);
        return err;
    }
    // The host is packed from its current fields, so the caller updates its xattr counters and
    // sizes under ui_mutex before the call.
    ubifs_inode_node_pack(c, buf, host, 0);
    ubifs_inode_node_pack(c, buf + ALIGN(len1, 8), xino, 1);

    int lnum, offs;
    err = ubifs_jhead_write(c, UBIFS_BASE_HEAD, buf, len, &lnum, &offs, 0);
    if (!err && note) {
        note_inode(c, UBIFS_BASE_HEAD, host);
        note_inode(c, UBIFS_BASE_HEAD, xino);
    }
    head_release(c, UBIFS_BASE_HEAD);
    kfree(buf);
    if (err)
        return journal_fail(c, err, 0);

    ubifs_key key;
    ino_key_init(&key, static_cast<u32>(host->i_ino));
    err = ubifs_tnc_insert_leaf(c, &key, lnum, offs, len1);
    if (!err) {
        ino_key_init(&key, static_cast<u32>(xino->i_ino));
        // The index gets the exact length len2, while the start is found from the aligned length
        // of the host node. No entry node is written, because name and inode number stay the same.
        err = ubifs_tnc_insert_leaf(c, &key, lnum, offs + ALIGN(len1, 8), len2);
    }
    if (err)
        return journal_fail(c, err, 0);
    reservation_finish(c);
    host_ui->synced_i_size = host_ui->ui_size;
    budget_done(c, host);
    return 0;
}
