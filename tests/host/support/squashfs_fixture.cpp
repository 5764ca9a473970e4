// The fake disk, mount and walk of tests/host/fs/squashfs_fixture.h.
#include "../fs/squashfs_fixture.h"
#include <sys/mman.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__; the two
// definitions are identical, so both may apply at once.
#define SQT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SQT_ASAN 1
#endif
#ifdef SQT_ASAN
#include <sanitizer/lsan_interface.h>
#define SQT_LSAN_ROOT(p, n) __lsan_register_root_region(p, n)
#else
#define SQT_LSAN_ROOT(p, n) ((void)0)
#endif
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include "seam/seam.h"
#include "seam/seam_block.h"
#include <morvu/memblock.h>
#include <morvu/mempool.h>
#include <morvu/percpu.h>
#include <morvu/percpu_refcount.h>
#include <morvu/radix-tree.h>
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/swap.h>
#include <morvu/wait.h>
#include <morvu/vmstat.h>
#include <morvu/fs_internal.h>
#include <morvu/file_table.h>
#include "../../../mm/percpu_internal.h"

#ifndef MORVU_BUILD_DIR
#define MORVU_BUILD_DIR "."
#endif

void seam_cred_caches_init();
void memblock_release_reset();

namespace sqt {

namespace {

// How serve finds its image: the bio is not asked, so one disk at a time can be served.
// disk_create sets it and disk_destroy clears it.
disk *the_disk;
constexpr size_t world_bytes = 96ul << 20;

void per_cpu_reset()
{
    percpu_unit_page_count = percpu_unit_bytes = percpu_slot_count = 0;
    percpu_chunk_lists = nullptr;
    percpu_first_chunk = percpu_reserved_chunk = nullptr;
    percpu_first_base = nullptr;
    percpu_empty_pop_pages[0] = percpu_empty_pop_pages[1] = 0;
    percpu_populated_total = 0;
    percpu_atomic_alloc_failed = false;
    percpu_async_enabled = false;
    percpu_warn_budget = PCPU_FAIL_WARN_BUDGET;
    percpu_alloc_mutex.owner = 0;
}

// The disk's driver: every bio is served at submission from the image.
blk_qc serve(bio *b)
{
    disk *d = the_disk;
    // Sectors are 512 bytes: sector 8 starts at byte 4096.
    u64 pos = b->iter.sector << 9;
    bio_vector bv;
    bio_iter it;
    d->reads++;
    blk_status_code status = blk_sts_ok;
    if (d->fail)
        status = blk_sts_ioerr;
    bio_for_each_segment(bv, b, it) {
        // Bytes between the image's end and the disk's size read as zeros. The copy and the
        // counters run even when the bio is going to fail; only its status tells the reader.
        u8 *dst = static_cast<u8 *>(page_address(bv.page)) + bv.offset;
        for (unsigned i = 0; i < bv.len; i++, pos++)
            dst[i] = pos < d->image.size() ? d->image[pos] : 0;
        d->bytes_read += bv.len;
    }
    // One past the last byte asked for, not the last byte itself.
    if (pos > d->highest)
        d->highest = pos;
    if (pos > d->size)
        status = blk_sts_ioerr;
    // The status goes in before bio_endio, whose completion callback reads it and may release the
    // bio.
    b->status = status;
    bio_endio(b);
    return blk_qc_none;
}

blk_disk_ops disk_ops;

// Nothing to do at the last reference: disk_destroy frees the disk itself.
void usage_released(percpu_ref *) {}

} // namespace

// Once per process (a host test case runs in a child of its own): the
// state other tests left behind is reset first.
void world_setup()
{
    static bool ready;
    if (ready)
        return;
    // Set before the work is done, which is harmless to later callers because the failures checked
    // below abort the process.
    ready = true;
    // Early records (the per-CPU chunk lists, the hashes) live in the
    // buffer: the leak check must see the pointers they hold.
    void *buf = mmap(nullptr, world_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    SQT_LSAN_ROOT(buf, world_bytes);
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memset(&contig_page_data, 0, sizeof(contig_page_data));
    memset(vm_zone_stat, 0, sizeof(vm_zone_stat));
    memset(vm_node_stat, 0, sizeof(vm_node_stat));
    _totalram_pages = totalreserve_pages = 0;
    mem_map = nullptr;
    max_mapnr = 0;
    min_free_kbytes = 1024;
    user_min_free_kbytes = -1;
    watermark_scale_factor = 10;
    init_on_alloc = init_on_free = false;
    gfp_allowed_mask = GFP_ALL_MASK;
    mm_init_reset_options();
    // The same base as seam_page_offset, so physical address 0 is the first byte of the buffer for
    // both the early map and the page allocator.
    memblock_virt_base = seam_page_offset;
    memset(memory_init_regions, 0, sizeof(memory_init_regions));
    memset(reserved_init_regions, 0, sizeof(reserved_init_regions));
    memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory"};
    memblock.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, reserved_init_regions, "reserved"};
    memblock.current_limit = PHYS_ADDR_MAX;
    memblock.bottom_up = false;
    memblock_can_resize = false;
    memblock_release_reset();
    memblock_add(0, (phys_addr_t)world_bytes);
    memblock_reserve(0, 1 << 20);
    per_cpu_reset();
    // The per-CPU areas and the hashes take early memory, so they come before
    // memblock_release_to_buddy gives what is left to the page allocator.
    percpu_setup_areas();
    nr_kernel_pages = nr_all_pages = world_bytes >> PAGE_SHIFT;
    dentry_inode_hash_early_init();
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {world_bytes >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
    page_wait_table_setup();
    // Inodes going away wake the waiters on their state bits.
    bit_wait_table_init();
    // Another test's support code may have made this cache already.
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    seam_cred_caches_init();
    for (int &limit : init_user_ns.ucount_max)
        limit = 1 << 20;
    vfs_object_caches_init();
    // The bio set of the file systems without the start-up's vector
    // caches: every vector array comes from its largest class's pool.
    if (bioset_init(&fs_bio_set, 2, 0, 0))
        abort();
    // Each array holds 256 vectors, and the pool below keeps two of them in reserve.
    kmem_cache *vecs = kmem_cache_create("biovec-max", 256 * (unsigned)sizeof(bio_vector), 0, SLAB_PANIC, nullptr);
    if (mempool_init(&fs_bio_set.vec_pool, 2, mempool_alloc_slab, mempool_free_slab, vecs))
        abort();
    // The type and its inode cache.
    (void)squashfs_start();
}

// The order of the drains matters: emptying the LRU batches drops page references, which can put
// pages on the per-CPU lists, and those are then returned to the zone. A test can compare two
// results to find leaked pages.
long pages_in_use()
{
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    lru_drain_local();
    pcp_drain_local(z);
    return (long)zone_managed_pages(z) - zone_page_state(z, NR_FREE_PAGES);
}

disk *current() { return the_disk; }

disk *disk_create(const std::vector<u8> &image, u64 size)
{
    disk *d = new disk;
    d->image = image;
    // Without a size the image is rounded up to 4096 bytes: 5000 becomes 8192. A given size is
    // used as it is, so one below the image's length makes a cut-off disk whose later reads fail.
    d->size = size ? size : (image.size() + 4095) & ~(u64)4095;
    blk_set_default_limits(&d->q.limits);
    init_waitqueue_head(&d->q.freeze_wait);
    if (percpu_ref_init(&d->q.usage_counter, usage_released, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL))
        abort();
    d->gd.queue = &d->q;
    disk_ops.submit_bio = serve;
    d->gd.ops = &disk_ops;
    d->gd.whole_part.nr_sects = d->size >> 9;
    strlcpy(d->gd.disk_name, "sqt0", sizeof(d->gd.disk_name));
    d->bdev.bd_dev = MKDEV(31u, 3u);
    d->bdev.bd_disk = &d->gd;
    d->bdev.bd_part = &d->gd.whole_part;
    mutex_init(&d->bdev.bd_fsfreeze_mutex);
    // Ties the path that mount uses as its source to this block device.
    seam_block_open_set("/dev/sqtest", &d->bdev);
    the_disk = d;
    return d;
}

void disk_destroy(disk *d)
{
    // The path goes first, so that it no longer leads to a device about to be deleted. The file
    // system must be unmounted by then, as the disk owns the queue and the block device.
    seam_block_open_set(nullptr, nullptr);
    percpu_ref_exit(&d->q.usage_counter);
    if (the_disk == d)
        the_disk = nullptr;
    delete d;
}

std::string fixture_path(const std::string &name) { return std::string(MORVU_BUILD_DIR) + "/squashfs/" + name; }

std::vector<u8> load(const std::string &name)
{
    // A file that cannot be opened gives an empty vector, not an error.
    std::ifstream f(fixture_path(name), std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The disk argument is not used: the mount goes by path and gets the disk created last.
mounted mount(disk *, u32 flags)
{
    mounted m;
    fs_context *fc = fs_context_for_mount(&squashfs_fs_type, flags);
    if (IS_ERR(fc)) {
        m.err = (int)PTR_ERR(fc);
        return m;
    }
    fc->source = "/dev/sqtest";
    m.err = vfs_get_tree(fc);
    if (!m.err) {
        // The root and its superblock reference pass to the caller, to be dropped by umount.
        // Clearing fc->root keeps put_fs_context from dropping them too, and s_umount, which
        // vfs_get_tree leaves held for writing, is released here.
        m.root = fc->root;
        fc->root = nullptr;
        up_write(&m.root->d_sb->s_umount);
    }
    // The source is a string literal, which put_fs_context would otherwise try to free.
    fc->source = nullptr;
    put_fs_context(fc);
    return m;
}

void umount(dentry *root)
{
    // Read before dput, after which the dentry may be gone.
    super_block *sb = root->d_sb;
    dput(root);
    deactivate_super(sb);
}

namespace {

struct list_ctx {
    // Must stay the first member: actor casts the dir_context pointer back to the whole record.
    dir_context ctx;
    std::vector<entry> *out;
    unsigned room;
};

bool actor(dir_context *c, const char *name, int len, loff_t, u64 ino, unsigned type)
{
    auto *l = reinterpret_cast<list_ctx *>(c);
    if (!l->room)
        return false;
    l->room--;
    l->out->push_back({std::string(name, (size_t)len), ino, type});
    return true;
}

} // namespace

// Appends to out without clearing it, and keeps what was listed before an error. The position in
// l.ctx carries over between calls: with per_call 2, a directory of five entries takes calls
// adding 2, 2, 1 and 0, and the empty one ends the loop.
int list(dentry *dir, std::vector<entry> *out, unsigned per_call)
{
    file f{};
    f.f_inode = dir->d_inode;
    f.f_location.dentry = dir;
    list_ctx l{{actor, 0}, out, 0};
    for (;;) {
        size_t before = out->size();
        l.room = per_call ? per_call : ~0u;
        int err = dir->d_inode->i_fop->readdir_shared(&f, &l.ctx);
        if (err)
            return err;
        if (out->size() == before)
            return 0;
        if (!per_call)
            return 0;
    }
}

int read_all(inode *in, std::string *out)
{
    out->clear();
    loff_t size = in->i_size;
    for (unsigned long index = 0; (loff_t)index << PAGE_SHIFT < size; index++) {
        page *pg = read_cache_page_gfp(in->i_mapping, index, GFP_KERNEL);
        if (IS_ERR(pg))
            return (int)PTR_ERR(pg);
        // The last page counts only up to the file's end: with 4096-byte pages, a 5000-byte file
        // gives 4096 and then 904 bytes. An empty file never enters the loop.
        size_t n = (size_t)min((loff_t)PAGE_SIZE, size - ((loff_t)index << PAGE_SHIFT));
        out->append(static_cast<const char *>(page_address(pg)), n);
        put_page(pg);
    }
    return 0;
}

namespace {

// Damaged images may loop: the walk goes 32 levels deep at most.
int walk_dir(dentry *dir, const std::string &prefix, const std::function<void(const std::string &, dentry *)> &visit,
             int depth)
{
    // The root is depth 0. A directory at depth 33 is still visited, but its entries are left out
    // without an error.
    if (depth > 32)
        return 0;
    std::vector<entry> names;
    // Entries listed before an error are still walked; the first error met is the one returned.
    int first = list(dir, &names);
    for (const entry &e : names) {
        if (e.name == "." || e.name == "..")
            continue;
        dentry *d = lookup_one_len_unlocked(e.name.c_str(), dir, (int)e.name.size());
        if (IS_ERR(d)) {
            if (!first)
                first = (int)PTR_ERR(d);
            // One bad entry does not hide its siblings.
            continue;
        }
        std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
        if (d->d_inode) {
            visit(path, d);
            if (S_ISDIR(d->d_inode->i_mode)) {
                int err = walk_dir(d, path, visit, depth + 1);
                if (!first)
                    first = err;
            }
        } else if (!first) {
            // The name was listed, but its lookup found no inode.
            first = -ENOENT;
        }
        // Dropped after the subtree is done, so a visitor that keeps the dentry must take its own
        // reference.
        dput(d);
    }
    return first;
}

} // namespace

int walk(dentry *root, const std::function<void(const std::string &, dentry *)> &visit)
{
    return walk_dir(root, "", visit, 0);
}

} // namespace sqt
