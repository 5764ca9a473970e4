// Squashfs in the guest: an image made by mksquashfs on the RAM test disk,
// mounted through the block layer; every file's CRC32 against the host's,
// a directory handle reconnected through the stored parents, the gzip
// refusal and a silent mount of a zeroed magic.
#include <morvu/ktest.h>
#include <morvu/boot_calls.h>
#include <morvu/stat.h>
#include <morvu/crc32.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/exportfs.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/bio.h>
#include <morvu/cred.h>
#include <morvu/swap.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/printk.h>
#include "ktest_blkdisk.h"
#include "ktest_threads.h"
#include "../../fs/squashfs/squashfs.h"
#include "ktest_testfs.h"
#include "squashfs_ktest.h"
#include "ktest_scratch.h"

extern fs_type squashfs_fs_type;

namespace {

// The disk's node, at the root: the suites run before any /dev is made.
constexpr const char *sq_node = "/ktsq";

struct sq_mount {
    char name[16];
    ktd::disk *d = nullptr;
    dentry *root = nullptr;
    int err = 0;
    sq_mount(const unsigned char *image, unsigned size, u32 flags = SB_RDONLY)
    {
        ktd::config c;
        c.sectors = (size + 4095) / 4096 * 8;
        // A name of its own: the last disk's queue directory in debugfs may
        // still be going away.
        static unsigned serial;
        snprintf(name, sizeof(name), "ktsq%u", serial++);
        c.name = name;
        c.register_disk = true;
        c.read_only = true;
        c.image = image;
        c.image_len = size;
        d = ktd::create(c);
        if (!d) {
            err = -ENOMEM;
            return;
        }
        err = boot_mknod(sq_node, S_IFBLK | 0600, new_encode_dev(ktd::devt(d)));
        if (err)
            return;
        fs_context *fc = fs_context_for_mount(&squashfs_fs_type, flags);
        if (IS_ERR(fc)) {
            err = (int)PTR_ERR(fc);
            return;
        }
        fc->source = sq_node;
        err = vfs_get_tree(fc);
        if (!err) {
            root = fc->root;
            fc->root = nullptr;
            up_write(&root->d_sb->s_umount);
        }
        fc->source = nullptr;
        put_fs_context(fc);
    }
    ~sq_mount()
    {
        if (root) {
            super_block *sb = root->d_sb;
            dput(root);
            deactivate_super(sb);
        }
        if (d) {
            (void)boot_unlink(sq_node);
            ktd::destroy(d);
        }
    }
    dentry *lookup(const char *path)
    {
        dentry *cur = dentry_get(root);
        while (*path) {
            const char *end = strchr(path, '/');
            int len = end ? (int)(end - path) : (int)strlen(path);
            dentry *next = lookup_one_len_unlocked(path, cur, len);
            dput(cur);
            if (IS_ERR(next) || !next->d_inode) {
                if (!IS_ERR(next))
                    dput(next);
                return nullptr;
            }
            cur = next;
            path += len + (end ? 1 : 0);
        }
        return cur;
    }
};

// The bytes of a file through its page cache, as crc32 (the usual form).
int file_crc(inode *in, u32 *crc)
{
    u32 c = ~0u;
    for (unsigned long i = 0; (loff_t)i << PAGE_SHIFT < in->i_size; i++) {
        page *pg = read_cache_page_gfp(in->i_mapping, i, GFP_KERNEL);
        if (IS_ERR(pg))
            return (int)PTR_ERR(pg);
        size_t n = (size_t)min((loff_t)PAGE_SIZE, in->i_size - ((loff_t)i << PAGE_SHIFT));
        c = crc32_le(c, static_cast<const u8 *>(page_address(pg)), n);
        put_page(pg);
    }
    *crc = ~c;
    return 0;
}

int any_dentry(void *, dentry *) { return 1; }

} // namespace

KTEST(squashfs, a_mksquashfs_image_mounts_and_every_file_reads_with_its_crc)
{
    sq_mount m(squashfs_ktest_xz, sizeof(squashfs_ktest_xz));
    KT_EXPECT_EQ(m.err, 0);
    if (m.err)
        return;
    KT_EXPECT_EQ(m.root->d_sb->s_magic, 0x73717368u);
    KT_EXPECT(sb_rdonly(m.root->d_sb));
    for (const auto &f : squashfs_ktest_files) {
        dentry *d = m.lookup(f.path);
        KT_EXPECT(d != nullptr);
        if (!d)
            continue;
        KT_EXPECT_EQ(d->d_inode->i_size, (loff_t)f.size);
        u32 crc = 0;
        KT_EXPECT_EQ(file_crc(d->d_inode, &crc), 0);
        KT_EXPECT_EQ(crc, f.crc);
        dput(d);
    }
    dentry *link = m.lookup("bin/name");
    KT_EXPECT(link && S_ISLNK(link->d_inode->i_mode));
    if (link) {
        page *pg = read_cache_page_gfp(link->d_inode->i_mapping, 0, GFP_KERNEL);
        KT_EXPECT(!IS_ERR(pg));
        if (!IS_ERR(pg)) {
            KT_EXPECT(!memcmp(page_address(pg), "../etc/hostname", 16));
            put_page(pg);
        }
        dput(link);
    }
}

KTEST(squashfs, a_directory_handle_reconnects_through_the_stored_parents)
{
    sq_mount m(squashfs_ktest_xz, sizeof(squashfs_ktest_xz));
    KT_EXPECT_EQ(m.err, 0);
    if (m.err)
        return;
    dentry *er = m.lookup("bin/deep/er");
    KT_EXPECT(er != nullptr);
    if (!er)
        return;
    u32 fh[4] = {};
    int len = 4;
    int type = exportfs_encode_fh(er, fh, &len, 0);
    KT_EXPECT_EQ(type, FILEID_INO32_GEN);
    dput(er);
    // Nothing of the path stays in memory.
    shrink_dcache_sb(m.root->d_sb);
    mount *mnt = ktest::mount_record(m.root);
    KT_EXPECT(mnt != nullptr);
    if (!mnt)
        return;
    dentry *got = exportfs_decode_fh_raw(mnt, fh, len, type, any_dentry, nullptr);
    KT_EXPECT(!IS_ERR_OR_NULL(got));
    if (!IS_ERR_OR_NULL(got)) {
        KT_EXPECT(!(got->d_flags & DF_DISCONNECTED));
        KT_EXPECT_STREQ((const char *)got->d_name.name, "er");
        KT_EXPECT_STREQ((const char *)got->d_parent->d_name.name, "deep");
        KT_EXPECT_STREQ((const char *)got->d_parent->d_parent->d_name.name, "bin");
        KT_EXPECT(got->d_parent->d_parent->d_parent == m.root);
        dput(got);
    }
    ktest::mount_record_put(mnt);
}

KTEST(squashfs, gzip_images_are_refused_and_a_silent_mount_of_no_magic_says_nothing)
{
    {
        sq_mount m(squashfs_ktest_gzip, sizeof(squashfs_ktest_gzip));
        KT_EXPECT_EQ(m.err, -EINVAL);
    }
    KT_SCRATCH(unsigned char, zeroed, [sizeof(squashfs_ktest_gzip)]);
    memcpy(zeroed, squashfs_ktest_gzip, sizeof(zeroed));
    memset(zeroed, 0, 4);
    sq_mount m(zeroed, sizeof(zeroed), SB_RDONLY | SB_SILENT);
    KT_EXPECT_EQ(m.err, -EINVAL);
}

namespace {

template <typename Setup, typename Timed> unsigned long best_of5(Setup setup, Timed timed)
{
    unsigned long best = ~0ul;
    for (int n = 0; n < 5; n++) {
        setup();
        const unsigned long t0 = ktest::tb();
        timed();
        best = min(best, ktest::tb() - t0);
    }
    return ktest::per_op(best, 1);
}

} // namespace

KTEST(squashfs, bench_mount_block_reads_fragments_and_lookups)
{
    // Mount alone: the disk is made outside the timed part.
    unsigned long mount_cost = ~0ul;
    for (int n = 0; n < 5; n++) {
        sq_mount m(squashfs_ktest_xz, sizeof(squashfs_ktest_xz));
        KT_EXPECT_EQ(m.err, 0);
        if (m.err)
            return;
        super_block *sb = m.root->d_sb;
        dentry *root = m.root;
        m.root = nullptr;
        dput(root);
        deactivate_super(sb);
        fs_context *fc = fs_context_for_mount(&squashfs_fs_type, SB_RDONLY);
        fc->source = sq_node;
        const unsigned long t0 = ktest::tb();
        int err = vfs_get_tree(fc);
        const unsigned long t = ktest::tb() - t0;
        KT_EXPECT_EQ(err, 0);
        if (!err) {
            m.root = fc->root;
            fc->root = nullptr;
            up_write(&m.root->d_sb->s_umount);
        }
        fc->source = nullptr;
        put_fs_context(fc);
        mount_cost = min(mount_cost, t);
    }
    mount_cost = ktest::per_op(mount_cost, 1);

    sq_mount m(squashfs_ktest_xz, sizeof(squashfs_ktest_xz));
    KT_EXPECT_EQ(m.err, 0);
    if (m.err)
        return;
    dentry *tool = m.lookup("bin/tool");
    dentry *big = m.lookup("big");
    KT_EXPECT(tool && big);
    if (!tool || !big)
        return;
    address_space *mapping = tool->d_inode->i_mapping;
    // Pages just added wait in the per-CPU list with a reference held, and
    // invalidation passes over held pages.
    auto drop = [&] {
        lru_drain_local();
        (void)invalidate_mapping_pages(mapping, 0, ~0ul);
    };
    auto read_page = [&](unsigned long index) {
        page *pg = read_cache_page_gfp(mapping, index, GFP_KERNEL);
        KT_EXPECT(!IS_ERR(pg));
        if (!IS_ERR(pg))
            put_page(pg);
    };
    // The first page of a 128 KiB xz block: the block decoded into its 32
    // pages; the block list is in the metadata cache after the first pass.
    const unsigned long cold = best_of5(drop, [&] { read_page(0); });
    squashfs_inode_data *ei = squashfs_i(tool->d_inode);
    u64 block_list = ei->block_list_start;
    int offset = ei->offset;
    u32 word = 0;
    KT_EXPECT_EQ(squashfs_metadata_read(m.root->d_sb, &word, &block_list, &offset, 4), 4);
    word = le32_to_cpu(word);
    const unsigned long device = best_of5([] {}, [&] {
        bio *b = nullptr;
        int off = 0;
        KT_EXPECT_EQ(squashfs_device_range_read(m.root->d_sb, ei->start, (int)SQUASHFS_COMPRESSED_SIZE_BLOCK(word), &b, &off), 0);
        if (b) {
            bio_free_pages(b);
            bio_put(b);
        }
    });
    // The same block warm: a 4 KiB read from the page cache through the
    // file's read call, no squashfs code on the way.
    unsigned long warm = 0;
    mount *mnt = ktest::mount_record(m.root);
    KT_EXPECT(mnt != nullptr);
    if (mnt) {
        path p = {mnt, tool};
        file *f = dentry_open(&p, O_RDONLY, current_cred());
        KT_EXPECT(!IS_ERR(f));
        if (!IS_ERR(f)) {
            KT_SCRATCH(char, buf, [4096]);
            loff_t pos = 0;
            KT_EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
            warm = best_of5([&] { pos = 0; }, [&] { (void)kernel_read(f, buf, sizeof(buf), &pos); });
            KT_EXPECT_EQ(pos, (loff_t)sizeof(buf));
            fput(f);
            flush_delayed_fput();
        }
        ktest::mount_record_put(mnt);
    }
    // Files that lie whole in a fragment (mksquashfs keeps the tails of
    // larger files in shared blocks): a one-page tail, and 17 pages filled
    // from one cached fragment entry.
    unsigned long tail[2] = {};
    const char *const tails[2] = {"bin/deep/er/page", "bin/deep/text"};
    for (int i = 0; i < 2; i++) {
        dentry *t = m.lookup(tails[i]);
        KT_EXPECT(t != nullptr);
        if (!t)
            return;
        KT_EXPECT(squashfs_i(t->d_inode)->fragment_block != SQUASHFS_INVALID_BLK);
        mapping = t->d_inode->i_mapping;
        read_page(0);
        tail[i] = best_of5(drop, [&] { read_page(0); });
        dput(t);
    }
    // A name near the end of the 600: one index walk and one run, metadata
    // cached.
    const char *name = "name-0590-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
    auto lookup = [&] {
        dentry *d = lookup_one_len_unlocked(name, big, (int)strlen(name));
        KT_EXPECT(!IS_ERR(d) && d->d_inode);
        if (!IS_ERR(d))
            dput(d);
    };
    lookup();
    const unsigned long look = best_of5([&] { shrink_dcache_parent(big); }, lookup);
    printk("bench: squashfs cold 128 KiB xz block first page %lu instructions: device range read %lu, "
           "%lu per output byte\n", cold, device, (cold - device) / 131072);
    printk("bench: squashfs warm 4 KiB read from the page cache %lu instructions\n", warm);
    printk("bench: squashfs fragment tail with the fragment cached %lu instructions (one page), 17 pages %lu\n",
           tail[0], tail[1]);
    printk("bench: squashfs lookup in a 600-name directory, metadata cached %lu instructions\n", look);
    printk("bench: squashfs mount %lu instructions\n", mount_cost);
    dput(big);
    dput(tool);
}
