// Response and add-descriptor records of random sizes and flags into the
// listener's ioctls while no call waits: every record gets the error a
// separate reading of the rules gives, and none reaches a notification.
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam.h"
#undef EDEADLOCK
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/memblock.h>
#include <morvu/mm_util.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include <morvu/radix-tree.h>
#include <morvu/user_namespace.h>
#include <morvu/seccomp.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/file.h>
#include <morvu/fdtable.h>
#include <morvu/mutex.h>
#include <morvu/wait.h>
#include <morvu/fs_internal.h>
#include <morvu/mount.h>
#include <morvu/ramfs.h>

extern mount *anon_files_mount;
extern inode *anon_shared_inode;
struct kernel_sections;
void arch_kernel_sections(kernel_sections *) {}
void seam_cred_caches_init();

namespace {
void check(bool ok)
{
    if (!ok)
        abort();
}


struct reader {
    const uint8_t *p;
    size_t left;
    uint8_t u8()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
};

file *listener()
{
    static seccomp_filter filter;
    static file *f = nullptr;
    if (!f) {
        refcount_set(&filter.refs, 1);
        refcount_set(&filter.users, 1);
        mutex_init(&filter.notify_lock);
        init_waitqueue_head(&filter.wqh);
        f = seccomp_listener_create(&filter);
        check(!IS_ERR(f));
    }
    return f;
}

// The send rules: known flags, continue only with zeros; with nothing
// waiting every well-formed reply names an unknown id.
long expected_send(const uint8_t *rec)
{
    u64 val;
    s32 error;
    u32 flags;
    memcpy(&val, rec + 8, 8);
    memcpy(&error, rec + 16, 4);
    memcpy(&flags, rec + 20, 4);
    if (flags & ~1u)
        return -EINVAL;
    if ((flags & 1) && (error || val))
        return -EINVAL;
    return -ENOENT;
}

long expected_addfd(const uint8_t *rec, unsigned size)
{
    if (size < 24 || size > 4095)
        return -EINVAL;
    for (unsigned i = 24; i < size; i++)
        if (rec[i])
            return -E2BIG;
    u32 flags, srcfd, newfd, newfd_flags;
    memcpy(&flags, rec + 8, 4);
    memcpy(&srcfd, rec + 12, 4);
    memcpy(&newfd, rec + 16, 4);
    memcpy(&newfd_flags, rec + 20, 4);
    if ((newfd_flags & ~0x80000u) || (flags & ~1u) || (newfd && !(flags & 1)))
        return -EINVAL;
    file *src = fget(srcfd);
    if (!src)
        return -EBADF;
    fput(src);
    return -ENOENT;
}
} // namespace

// The open-file caches and a shared inode for anonymous files, as start-up
// makes them; any in-memory mount can hold that inode.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    constexpr size_t size = 64ul << 20;
    void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    check(mem != MAP_FAILED);
    __lsan_register_root_region(mem, size);
    seam_page_offset = reinterpret_cast<unsigned long>(mem);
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
    bit_wait_table_init();
    radix_tree_cache_init();
    seam_cred_caches_init();
    for (int &limit : init_user_ns.ucount_max)
        limit = 1 << 20;
    vfs_object_caches_init();
    anon_files_mount = kern_mount(&ramfs_fs_type);
    check(!IS_ERR(anon_files_mount));
    anon_shared_inode = alloc_anon_inode(anon_files_mount->mnt_sb);
    check(!IS_ERR(anon_shared_inode));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    file *f = listener();
    reader r = {data, size};
    static uint8_t rec[4096 + 64];
    const unsigned kind = r.u8() % 3;
    const unsigned len = (unsigned)(r.u8() << 8 | r.u8()) % 4200;
    memset(rec, 0, sizeof(rec));
    // Mostly small field values so that the later checks are reached.
    for (unsigned i = 0; i < 24 && r.left; i++)
        rec[i] = r.u8();
    const bool sparse = r.u8() & 1;
    for (unsigned i = 24; i < len && i < sizeof(rec) && r.left; i++)
        rec[i] = sparse ? 0 : r.u8();
    if (r.u8() & 1) {
        u32 small = r.u8() % 4;
        memcpy(rec + 20, &small, 4);
        small = r.u8() % 3;
        memcpy(rec + 8, &small, 4);
    }
    if (kind == 0) {
        check(f->f_ops->ioctl_op(f, 0xc0182101, (unsigned long)rec) == expected_send(rec));
    } else if (kind == 1) {
        const unsigned sz = len & 0x1fff;
        const unsigned cmd = 0x40002103u | sz << 16;
        check(f->f_ops->ioctl_op(f, cmd, (unsigned long)rec) == expected_addfd(rec, sz));
    } else {
        u64 id;
        memcpy(&id, rec, 8);
        check(f->f_ops->ioctl_op(f, 0x80082102, (unsigned long)&id) == -ENOENT);
        // A command of the add family without a direction is no command.
        check(f->f_ops->ioctl_op(f, 0x20002103u | (len & 0x1fff) << 16, (unsigned long)rec) == -EINVAL);
    }
    return 0;
}
