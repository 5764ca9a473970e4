// Shared by the journal and commit tests: an instance over a mkfs.ubifs
// image brought up as mount leaves it (journal replayed, heads placed),
// and in-memory inodes to write.
#pragma once
#include <deque>
#include "tnc_test.h"
#include <morvu/mm_util.h>

// An instance as mount leaves it: journal replayed, heads placed.
// What mount installs on every head: flushed padding is dirt, and the
// LEB's free space follows the buffer.
inline int journal_test_wbuf_flushed(ubifs_fs_info *c, int lnum, int free, int pad)
{
    return ubifs_lprops_update_one(c, lnum, free, pad, 0, 0);
}

struct journal_fs : image_tnc {
    explicit journal_fs(bool recovery = false) : image_tnc() { start(recovery); }
    explicit journal_fs(std::vector<u8> bytes, bool recovery) : image_tnc(std::move(bytes)) { start(recovery); }
    void start(bool recovery)
    {
        EXPECT_EQ(ubifs_test_jheads_setup(c), 0);
        for (int i = 0; i < c->jhead_cnt; i++)
            c->journal_heads[i].wbuf.flush_callback = journal_test_wbuf_flushed;
        c->max_bud_bytes = 1LL << 40;
        c->bg_bud_bytes = 1LL << 40;
        c->min_log_bytes = c->leb_size;
        c->max_orphans = 1000;
        init_rwsem(&c->commit_sem);
        mutex_init(&c->write_reserve_mutex);
        // As during a mount: data CRCs are checked while replaying.
        c->need_recovery = recovery;
        c->mount_in_progress = 1;
        seam_log_clear();
        replay_err = ubifs_journal_replay(c);
        EXPECT_EQ(replay_err, 0) << seam_log();
        c->need_recovery = 0;
        c->mount_in_progress = 0;
        EXPECT_EQ(ubifs_orphans_mount(c, 0, 0), 0) << seam_log();
        // What the commit needs.
        init_waitqueue_head(&c->cmt_wq);
        c->idx_write_buf = kmalloc(ubifs_idx_write_buf_size(c), GFP_KERNEL);
        c->ileb_buf = kvmalloc(c->leb_size, GFP_KERNEL);
        c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    }
    ~journal_fs()
    {
        ubifs_gc_idx_list_free(c);
        kfree(c->idx_write_buf);
        kvfree(c->ileb_buf);
        c->ileb_buf = nullptr;
    }
    journal_fs(const journal_fs &) = delete;
    journal_fs &operator=(const journal_fs &) = delete;
    int replay_err = 0;
    // Every head's buffer on flash.
    int sync()
    {
        for (int i = 0; i < c->jhead_cnt; i++) {
            mutex_lock(&c->journal_heads[i].wbuf.io_mutex);
            int err = ubifs_wbuf_flush(&c->journal_heads[i].wbuf);
            mutex_unlock(&c->journal_heads[i].wbuf.io_mutex);
            if (err)
                return err;
        }
        return 0;
    }
    // Puts a head on a LEB so that offsets measure only what follows.
    void place(int jhead)
    {
        ASSERT_EQ(ubifs_jhead_reserve(c, jhead, 8), 0);
        mutex_unlock(&c->journal_heads[jhead].wbuf.io_mutex);
        up_read(&c->commit_sem);
    }
    int used(int jhead) { return c->journal_heads[jhead].wbuf.offs + c->journal_heads[jhead].wbuf.used; }
    int read(const ubifs_key &k, std::vector<u8> *out = nullptr)
    {
        std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
        int err = ubifs_tnc_read_leaf(c, &k, buf.data(), nullptr, nullptr);
        if (out)
            *out = buf;
        return err;
    }
    int entry(u32 dir, const char *name)
    {
        std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
        ubifs_key k;
        entry_key_init(&k, UBIFS_DENT_KEY, dir, c->key_hash(name, static_cast<int>(strlen(name))));
        return ubifs_tnc_read_entry(c, &k, buf.data(), name, static_cast<int>(strlen(name)));
    }
    long long ino_size(u32 inum)
    {
        std::vector<u8> buf;
        if (read(ik(inum), &buf) != 0)
            return -1;
        return static_cast<long long>(le64_to_cpu(reinterpret_cast<ubifs_ino_node *>(buf.data())->size));
    }
};

// In-memory inodes, their mutexes held as the callers hold them.
struct test_inodes {
    std::deque<struct ubifs_inode> all;
    ~test_inodes()
    {
        for (auto &ui : all)
            mutex_unlock(&ui.ui_mutex);
    }
    inode *make(unsigned long ino, umode_t mode, unsigned int nlink = 1, long long size = 0)
    {
        all.emplace_back();
        struct ubifs_inode &ui = all.back();
        memset(&ui, 0, sizeof(ui));
        mutex_init(&ui.ui_mutex);
        mutex_lock(&ui.ui_mutex);
        ui.vfs_inode.i_ino = ino;
        ui.vfs_inode.i_mode = mode;
        ui.vfs_inode.i_nlink = nlink;
        ui.vfs_inode.i_size = size;
        ui.ui_size = size;
        return &ui.vfs_inode;
    }
};

inline int write_block(journal_fs &t, inode *in, u32 block, int len, u8 fill)
{
    std::vector<u8> data(len, fill);
    ubifs_key k = dk(static_cast<u32>(in->i_ino), block);
    return ubifs_journal_write_data(t.c, in, &k, data.data(), len);
}

inline int name_len(const char *n) { return static_cast<int>(strlen(n)); }

