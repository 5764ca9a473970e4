// The inode-flags ioctl of UBIFS files: request numbers and argument words
// from the input through get-flags, set-flags, the encryption requests and
// unknown numbers, on a file and a directory of a read-write instance over
// the mkfs.ubifs fuzz image (journal replayed, heads placed, budgeting as
// a mount sets it up), with a super block, a mount and an open file around
// them. Checked after every request: the answer is the one the request
// must get; set flags read back as set; a refused request leaves the
// inode, its budget and the mount's writer count as they were; every
// request gives the mount's write access back. At the end every dirty
// inode is written, the budget returns to nothing and the index passes its
// self-check.
//
// Input: records of 6 bytes: a control byte (bits 0-1: get-flags,
// set-flags, an encryption request, any number; bit 2: the directory;
// bit 3: without capabilities; bit 4: a synchronous mount; bit 5: a
// read-only super block), then a little-endian word: the flags to set, the
// encryption request's index, or the request number.
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <fstream>
#include <iterator>
#include "fuzz_crypto.h"
#include "fuzz_ubifs.h"
#include <morvu/backing-dev.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/hrtimer.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include <morvu/mm_util.h>
#include <morvu/mount.h>
#include <morvu/percpu-rwsem.h>
#include <morvu/slab.h>
#include <morvu/wait.h>
#include <morvu/writeback.h>

extern bool seam_capable;
void seam_enter_process(int nr);
struct kernel_sections;
void arch_kernel_sections(kernel_sections *) {}

namespace {

// Pages and per-CPU areas: the super block's write-section lock is per-CPU.
void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    // The per-CPU chunk lists live here: the leak check must see them.
    __lsan_register_root_region(buf, size);
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    nr_kernel_pages = nr_all_pages = size >> PAGE_SHIFT;
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
}

constexpr unsigned GETFLAGS = 0x40046601, SETFLAGS = 0x80046602;
constexpr unsigned encryption_requests[] = {0x400c6613, 0x800c6615, 0x4010661b, 0xc0096616,
                                            0xc0506617, 0xc0406618, 0xc0406619, 0xc080661a};
constexpr u32 REPORTABLE = 0x1083C, SETTABLE = 0x1003C, DIRSYNC = 0x10000, APPEND_IMMUTABLE = 0x30;

std::vector<u8> base_image()
{
    std::ifstream f(MORVU_UBIFS_FIXTURES "/fuzz.img", std::ios::binary);
    std::vector<u8> img((std::istreambuf_iterator<char>(f)), {});
    if (img.empty() || img.size() % FUZZ_UBIFS_LEB || img.size() > size_t(FUZZ_UBIFS_LEB) * FUZZ_UBIFS_LEBS)
        abort();
    return img;
}

int flushed(ubifs_fs_info *c, int lnum, int free, int pad) { return ubifs_lprops_update_one(c, lnum, free, pad, 0, 0); }

// Steps of a read-write mount up to the root inode, as the journal tests
// bring an instance up.
void mount_rw(ubifs_fs_info *c)
{
    init_rwsem(&c->commit_sem);
    mutex_init(&c->write_reserve_mutex);
    init_waitqueue_head(&c->cmt_wq);
    if (ubifs_superblock_read(c) || ubifs_test_sb_geometry(c) ||
        ubifs_master_read(c) || ubifs_lpt_setup(c, 1, 1) || ubifs_test_jheads_setup(c))
        abort();
    for (int i = 0; i < c->jhead_cnt; i++)
        c->journal_heads[i].wbuf.flush_callback = flushed;
    c->bi.page_budget = UBIFS_PAGE_BUDGET;
    c->bi.inode_budget = UBIFS_INODE_BUDGET;
    c->bi.dent_budget = UBIFS_DENT_BUDGET;
    c->max_bud_bytes = 1LL << 40;
    c->bg_bud_bytes = 1LL << 40;
    c->min_log_bytes = c->leb_size;
    c->max_orphans = 100;
    c->mount_in_progress = 1;
    if (ubifs_journal_replay(c) || ubifs_orphans_mount(c, 0, 0))
        abort();
    c->mount_in_progress = 0;
    c->idx_write_buf = kmalloc(ubifs_idx_write_buf_size(c), GFP_KERNEL);
    c->ileb_buf = kvmalloc(c->leb_size, GFP_KERNEL);
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
}

void slab_ctor(void *obj) { inode_init_once(&static_cast<struct ubifs_inode *>(obj)->vfs_inode); }

inode *inode_make(super_block *sb, unsigned long ino, umode_t mode)
{
    inode *in = inode_new_unlisted(sb);
    if (!in)
        abort();
    in->i_ino = ino;
    in->i_mode = mode;
    set_nlink(in, S_ISDIR(mode) ? 2 : 1);
    in->i_size = S_ISDIR(mode) ? UBIFS_INO_NODE_SZ : 0;
    ubifs_inode(in)->ui_size = in->i_size;
    ubifs_inode(in)->synced_i_size = in->i_size;
    return in;
}

void inode_drop(inode *in)
{
    inode_detach_wb(in);
    ubifs_inode_free(in);
}

struct snapshot {
    int flags;
    u32 i_flags;
    timespec64 ctime;
    unsigned dirty;
    long long idx, data, dd;
};

snapshot take(const inode *in, const ubifs_fs_info *c)
{
    const struct ubifs_inode *ui = ubifs_inode(const_cast<inode *>(in));
    return {ui->flags, in->i_flags, in->i_ctime, ui->dirty, c->bi.idx_growth, c->bi.data_growth, c->bi.dd_growth};
}

bool same(const snapshot &a, const snapshot &b)
{
    return a.flags == b.flags && a.i_flags == b.i_flags && a.ctime.tv_sec == b.ctime.tv_sec &&
           a.ctime.tv_nsec == b.ctime.tv_nsec && a.dirty == b.dirty && a.idx == b.idx && a.data == b.data &&
           a.dd == b.dd;
}

u32 get(file *f)
{
    u32 g = 0xdeadbeef;
    if (ubifs_file_ioctl(f, GETFLAGS, reinterpret_cast<unsigned long>(&g)))
        abort();
    return g;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<u8> img;
    static super_block sb;
    if (img.empty()) {
        memory();
        // A synchronous inode's write wakes the waiters on its state bits.
        bit_wait_table_init();
        fuzz_crypto_setup();
        if (ubifs_compressors_setup())
            abort();
        hrtimer_boot_init();
        seam_enter_process(1);
        ubifs_inode_slab = kmem_cache_create("ubifs_inode_slab", sizeof(struct ubifs_inode), 0, 0, slab_ctor);
        if (percpu_init_rwsem(&sb.s_writers.rw_sem[0]))
            abort();
        INIT_LIST_HEAD(&sb.s_inodes);
        INIT_LIST_HEAD(&sb.s_mounts);
        sb.s_op = &ubifs_super_operations;
        sb.s_bdi = &noop_backing_dev_info;
        sb.s_user_ns = &init_user_ns;
        sb.s_blocksize = UBIFS_BLOCK_SIZE;
        sb.s_blocksize_bits = UBIFS_BLOCK_SHIFT;
        sb.s_time_gran = 1;
        ubifs_dbg_global.chk_index = 1;
        img = base_image();
    }
    fuzz_ubifs_fs fs(512, 512);
    ubifs_fs_info *c = fs.c;
    fs.vol.load_image(img);
    mount_rw(c);
    sb.s_fs_info = c;
    sb.s_flags = 0;
    c->vfs_sb = &sb;

    static mount mnt;
    mnt = {};
    mnt.mnt_sb = &sb;
    inode *in[2] = {inode_make(&sb, static_cast<unsigned long>(c->highest_inum + 1), S_IFREG | 0644),
                    inode_make(&sb, UBIFS_ROOT_INO, S_IFDIR | 0755)};
    file f[2] = {};
    for (int i = 0; i < 2; i++) {
        f[i].f_inode = in[i];
        f[i].f_location.mnt = &mnt;
    }

    for (size_t at = 0; at + 6 <= size && at < 6 * 64; at += 6) {
        const u8 ctl = data[at];
        const u32 word = u32(data[at + 2]) | u32(data[at + 3]) << 8 | u32(data[at + 4]) << 16 | u32(data[at + 5]) << 24;
        const int t = (ctl >> 2) & 1;
        seam_capable = !(ctl & 8);
        sb.s_flags = ((ctl & 16) ? SB_SYNCHRONOUS : 0) | ((ctl & 32) ? SB_RDONLY : 0);
        const snapshot before = take(in[t], c);
        const u32 old = get(&f[t]);
        u32 arg = word;
        long r;
        long want;
        switch (ctl & 3) {
        case 0:
            r = ubifs_file_ioctl(&f[t], GETFLAGS, reinterpret_cast<unsigned long>(&arg));
            if (r || arg != old)
                abort();
            want = 0;
            break;
        case 1: {
            r = ubifs_file_ioctl(&f[t], SETFLAGS, reinterpret_cast<unsigned long>(&arg));
            u32 keep = SETTABLE & (t ? ~0u : ~DIRSYNC);
            if (ctl & 32)
                want = -EROFS;
            else if (word & ~REPORTABLE)
                want = -EOPNOTSUPP;
            else if (((word & keep) ^ old) & APPEND_IMMUTABLE && !seam_capable)
                want = -EPERM;
            else
                want = 0;
            // Set flags read back as set, and the VFS mirror follows.
            if (!r) {
                const u32 now = get(&f[t]);
                if (now != (word & keep))
                    abort();
                if (!!(in[t]->i_flags & IFL_APPEND) != !!(now & 0x20) ||
                    !!(in[t]->i_flags & IFL_IMMUTABLE) != !!(now & 0x10))
                    abort();
                // A synchronous inode or mount writes the inode at once.
                if (((ctl & 16) || (now & 0x8)) && ubifs_inode(in[t])->dirty)
                    abort();
            }
            break;
        }
        case 2:
            r = ubifs_file_ioctl(&f[t], encryption_requests[word % 8], reinterpret_cast<unsigned long>(&arg));
            want = -EOPNOTSUPP;
            break;
        default: {
            bool known = word == GETFLAGS || word == SETFLAGS;
            for (unsigned e : encryption_requests)
                known = known || word == e;
            if (known)
                continue;
            r = ubifs_file_ioctl(&f[t], word, reinterpret_cast<unsigned long>(&arg));
            want = -ENOTTY;
            break;
        }
        }
        if (r != want)
            abort();
        // Every path gives the write access back.
        if (mnt.mnt_writers != 0)
            abort();
        if (r && !same(before, take(in[t], c)))
            abort();
    }
    seam_capable = true;
    sb.s_flags = 0;

    // Every dirty inode written: the budget comes back to nothing.
    for (inode *i : in)
        if (ubifs_inode_write(i, nullptr))
            abort();
    if (c->bi.idx_growth || c->bi.data_growth || c->bi.dd_growth)
        abort();
    mutex_lock(&c->tnc_mutex);
    int err = ubifs_check_tnc(c, 1);
    mutex_unlock(&c->tnc_mutex);
    if (err)
        abort();
    for (inode *i : in)
        inode_drop(i);
    ubifs_gc_idx_list_free(c);
    kfree(c->idx_write_buf);
    kvfree(c->ileb_buf);
    c->ileb_buf = nullptr;
    return 0;
}
