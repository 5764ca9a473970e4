// Fuzzed bytes and handle types through the overlay's handle decoder on a
// mounted overlay (tmpfs upper over a tmpfs lower, objects exported): each
// call ends in a dentry of the overlay, nothing, or one of the decoder's
// errors, and leaves no reference behind. Inputs may start from a handle
// the overlay made itself and change it, so the decoder's deeper paths are
// reached too.
#include <sys/mman.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include "host_names.h"
#include "seam.h"
#undef EDEADLOCK
#include "../../fs/overlayfs/ovl_entry.h"
#include <morvu/boot_calls.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>
#include <morvu/fs_struct.h>
#include <morvu/dcache.h>
#include <morvu/exportfs.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/file_rw.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/percpu.h>
#include <morvu/radix-tree.h>
#include <morvu/cred.h>
#include <morvu/path.h>

struct kernel_sections;
void arch_kernel_sections(kernel_sections *) {}
void seam_cred_caches_init();
int ovl_module_init();

namespace {

void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    nr_kernel_pages = nr_all_pages = size >> PAGE_SHIFT;
    dentry_inode_hash_early_init();
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
}

// A new directory or regular file below parent (its reference is kept).
dentry *mk(dentry *parent, const char *name, bool dir)
{
    inode *in = d_inode(parent);
    inode_lock(in);
    dentry *d = lookup_one_len(name, parent, (int)strlen(name));
    int err = IS_ERR(d) ? (int)PTR_ERR(d) : dir ? vfs_mkdir(in, d, 0755) : vfs_create(in, d, S_IFREG | 0644, true);
    inode_unlock(in);
    if (err) {
        fprintf(stderr, "fixture: %s: %d\n", name, err);
        abort();
    }
    return d;
}

dentry *find(dentry *parent, const char *name)
{
    dentry *d = lookup_one_len_unlocked(name, parent, (int)strlen(name));
    if (IS_ERR(d) || !d->d_inode)
        abort();
    return d;
}

super_block *overlay;
dentry *root;
constexpr int N = 4;
u32 handles[N][40];
int lens[N];

void fixture()
{
    memory();
    bit_wait_table_init();
    radix_tree_cache_init();
    seam_cred_caches_init();
    for (int &limit : init_user_ns.ucount_max)
        limit = 1 << 20;
    vfs_object_caches_init();
    if (ovl_module_init())
        abort();
    // A tmpfs at /t of the initial root holds both layers and the work
    // directory.
    dentry *t = mk(init_fs.root.dentry, "t", true);
    mount *tm = vfs_kern_mount(get_fs_type("tmpfs"), 0, "none", nullptr);
    if (IS_ERR(tm))
        abort();
    path mp = {init_fs.root.mnt, t};
    mountpoint_rec *rec = mountpoint_lock(&mp);
    if (IS_ERR(rec) || mount_add(tm, rec, &mp, 0))
        abort();
    mountpoint_unlock(rec);
    dentry *troot = tm->mnt_root;
    dentry *l = mk(troot, "l", true);
    mk(troot, "u", true);
    mk(troot, "w", true);
    mk(l, "f", false);
    dentry *ld = mk(l, "d", true);
    mk(ld, "g", false);
    mk(ld, "e", true);
    char opts[] = "lowerdir=/t/l,upperdir=/t/u,workdir=/t/w,nfs_export=on";
    mount *om = vfs_kern_mount(get_fs_type("overlay"), 0, "overlay", opts);
    if (IS_ERR(om)) {
        fprintf(stderr, "fixture: overlay: %ld\n", PTR_ERR(om));
        abort();
    }
    overlay = om->mnt_sb;
    root = om->mnt_root;
    dentry *od = find(root, "d");
    dentry *named[N] = {find(root, "f"), find(od, "g"), mk(root, "pure", false), find(od, "e")};
    // A directory made below a lower one copies its parents up.
    mk(named[3], "new", true);
    for (int i = 0; i < N; i++) {
        lens[i] = 40;
        if (exportfs_encode_fh(named[i], handles[i], &lens[i], 0) != 0xf8)
            abort();
        // Unchanged, each names its object.
        dentry *back = ovl_fh_to_dentry(overlay, handles[i], lens[i], 0xf8);
        if (IS_ERR_OR_NULL(back) || back->d_inode != named[i]->d_inode)
            abort();
        dput(back);
    }
}

bool decode_error(long err)
{
    switch (err) {
    case -EINVAL:
    case -ESTALE:
    case -ENOENT:
    case -EIO:
    case -EACCES:
    case -ENOMEM:
    case -EXDEV:
    case -ENODATA:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fixture(), true);
    (void)ready;
    if (size < 2)
        return 0;
    static const int types[] = {0xf8, 0xfb, 1, 255};
    int type = types[data[0] & 3];
    // The second byte picks a made handle to change, or none.
    size_t bytes;
    u8 *buf;
    if (data[1] & 0x40) {
        int which = (data[1] & 0x3f) % N;
        bytes = (size_t)lens[which] * 4;
        buf = static_cast<u8 *>(malloc(bytes));
        memcpy(buf, handles[which], bytes);
        for (size_t i = 2; i + 1 < size; i += 2)
            buf[data[i] % bytes] ^= data[i + 1];
    } else {
        bytes = size - 2;
        buf = static_cast<u8 *>(malloc(bytes ? bytes : 1));
        memcpy(buf, data + 2, bytes);
    }
    unsigned before = d_count(root);
    dentry *d = ovl_fh_to_dentry(overlay, reinterpret_cast<const u32 *>(buf), (int)(bytes / 4), type);
    if (IS_ERR(d)) {
        if (!decode_error(PTR_ERR(d)))
            abort();
    } else if (d) {
        if (d->d_sb != overlay || !d->d_inode)
            abort();
        dput(d);
    }
    if (d_count(root) != before)
        abort();
    free(buf);
    return 0;
}
