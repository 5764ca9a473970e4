// Duplication helpers, kmalloc with a vmalloc fallback, the overcommit
// check, locked-memory accounting, the kernel's mmap entry and page-record
// queries. All of them are reentrant; the committed-page counter needs no
// lock on this single-processor build.
#include <morvu/mm_util.h>
#include <morvu/page_alloc.h>
#include <morvu/vmalloc.h>
#include <morvu/task_mm.h>
#include <morvu/swapfile.h>
#include <morvu/extable.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/list.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/random.h>

// Copies kernel and user data into new buffers, reporting failure as null for kernel sources and
// as an error pointer for user sources, so callers must test for the right one. Memory from the
// kvmalloc family may come from either allocator and goes back through kvfree. Commitment is
// charged to the counter declared here before the limit is tested, and taken back on refusal. The
// page queries go to the head page for the mapping word, whose low bits are flags.
s64 vm_committed_pages;
int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
// In kilobytes: 131072, that is 128 MB; the admin reserve below is 8 MB.
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;

namespace {

// Task flag: randomise the layout of the task's address space.

// A length above the largest int is a caller bug: refuse it as a fault.
bool copy_from_user_ok(void *to, const void __user *from, size_t n)
{
    if (WARN_ON_ONCE(n > (size_t)INT_MAX))
        return false;
    return _copy_from_user(to, from, n) == 0;
}

} // namespace

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = __kmalloc(len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
    // For SIZE_MAX, len + 1 would wrap to 0, and the copy would run past a far too small block.
    if (!s || len == SIZE_MAX)
        return nullptr;
    auto *p = static_cast<char *>(__kmalloc(len + 1, gfp));
    if (p) {
        memcpy(p, s, len);
        p[len] = 0;
    }
    return p;
}

char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    return static_cast<char *>(kmemdup(s, strlen(s) + 1, gfp));
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    return kmemdup_nul(s, strnlen(s, max), gfp);
}

// May return s itself, so the result must not be written to and must be released with kfree_const,
// which repeats the same test; plain kfree would be handed read-only kernel data.
const char *kstrdup_const(const char *s, gfp_t gfp)
{
    if (is_kernel_rodata(reinterpret_cast<unsigned long>(s)))
        return s;
    return kstrdup(s, gfp);
}

void kfree_const(const void *p)
{
    if (!is_kernel_rodata(reinterpret_cast<unsigned long>(p)))
        kfree(p);
}

void *memdup_user(const void __user *src, size_t len)
{
    // The length may come straight from user space, so a failed allocation is an expected result
    // and gives no warning.
    void *p = __kmalloc(len, GFP_USER | __GFP_NOWARN);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (!copy_from_user_ok(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

void *vmemdup_user(const void __user *src, size_t len)
{
    void *p = kvmalloc(len, GFP_USER);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (!copy_from_user_ok(p, src, len)) {
        kvfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

char *memdup_user_nul(const void __user *src, size_t len)
{
    if (len == SIZE_MAX)
        return ERR_PTR<char>(-ENOMEM);
    auto *p = static_cast<char *>(__kmalloc(len + 1, GFP_KERNEL));
    if (!p)
        return ERR_PTR<char>(-ENOMEM);
    if (!copy_from_user_ok(p, src, len)) {
        kfree(p);
        return ERR_PTR<char>(-EFAULT);
    }
    p[len] = 0;
    return p;
}

// strnlen_user counts the terminator, returns 0 on a fault and more than n when no terminator is
// found: "abc" gives 4 with n 10, and ends in -EINVAL with n 3.
char *strndup_user(const char __user *s, long n)
{
    long length = strnlen_user(s, n);
    if (!length)
        return ERR_PTR<char>(-EFAULT);
    if (length > n)
        return ERR_PTR<char>(-EINVAL);
    auto *p = static_cast<char *>(memdup_user(s, (size_t)length));
    if (IS_ERR(p))
        return p;
    // User space can change the string between the measuring and the copy, so the terminator is
    // written again.
    p[length - 1] = 0;
    return p;
}

void *kvmalloc_node(size_t size, gfp_t gfp, int node)
{
    // Callers that cannot take every GFP_KERNEL liberty get kmalloc only:
    // vmalloc allocates its page tables with GFP_KERNEL.
    if ((gfp & GFP_KERNEL) != GFP_KERNEL)
        return __kmalloc(size, gfp);
    if (size <= PAGE_SIZE)
        return __kmalloc(size, gfp);

    // Large: a quiet, single attempt before falling back.
    gfp_t kmalloc_flags = gfp | __GFP_NOWARN;
    // Trying hard for contiguous memory is not worth it with vmalloc to fall back on, unless the
    // caller asked for it.
    if (!(gfp & __GFP_RETRY_MAYFAIL))
        kmalloc_flags |= __GFP_NORETRY;
    void *p = __kmalloc(size, kmalloc_flags);
    if (p)
        return p;
    if (WARN_ON_ONCE(size > (size_t)INT_MAX))
        return nullptr;
    return vmalloc_node_sized(size, 1, gfp, node, __builtin_return_address(0));
}

void kvfree(const void *p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

void kvfree_sensitive(const void *p, size_t len)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    memset(const_cast<void *>(p), 0, len);
    // Keep the compiler from dropping the clearing of memory about to be freed.
    __asm__ __volatile__("" : : "r"(p) : "memory");
    kvfree(p);
}

void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t gfp)
{
    // A buffer is never shrunk: the same pointer comes back. When the allocation below fails, null
    // is returned and p stays valid and still belongs to the caller.
    if (oldsize >= newsize)
        return const_cast<void *>(p);
    void *n = kvmalloc(newsize, gfp);
    if (!n)
        return nullptr;
    memcpy(n, p, oldsize);
    kvfree(p);
    return n;
}

void *__vmalloc_array(size_t n, size_t size, gfp_t gfp)
{
    // The product must fit 32 bits: 65536 elements of 65536 bytes make 2^32 and give null instead
    // of a request for 0 bytes.
    u32 bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return __vmalloc(bytes, gfp);
}

void *vmalloc_array(size_t n, size_t size) { return __vmalloc_array(n, size, GFP_KERNEL); }
void *__vcalloc(size_t n, size_t size, gfp_t gfp) { return __vmalloc_array(n, size, gfp | __GFP_ZERO); }
void *vcalloc(size_t n, size_t size) { return __vmalloc_array(n, size, GFP_KERNEL | __GFP_ZERO); }

unsigned long overcommit_limit_pages()
{
    unsigned long allowed;
    // A nonzero kilobyte limit replaces the ratio; with 4096-byte pages the shift is 2. Otherwise
    // 262144 pages of RAM at ratio 50 allow 131072 pages. Swap is added in both cases.
    if (sysctl_overcommit_kbytes)
        allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
    else
        allowed = (u32)((u32)_totalram_pages * (u32)sysctl_overcommit_ratio) / 100;
    return allowed + (unsigned long)total_swap_pages;
}

int vm_commit_check(mm_struct *mm, long pages, bool cap_sys_admin)
{
    // Charged first, so the comparison with the limit below includes this request. On success the
    // charge stays, also in the mode that refuses nothing.
    vm_committed_pages += pages;

    if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
        return 0;
    if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
        if ((unsigned long)pages > _totalram_pages + (unsigned long)total_swap_pages)
            goto error;
        return 0;
    }

    {
        long allowed = (long)overcommit_limit_pages();
        if (!cap_sys_admin)
            allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (mm) {
            // The smaller of the two is held back: with 4096-byte pages the default reserve is
            // 32768 pages, but a process with total_vm 3200 gives up only 100.
            long reserve = (long)(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
            allowed -= min<long>((long)(mm->total_vm / 32), reserve);
        }
        if (vm_committed_pages < allowed)
            return 0;
    }
error:
    vm_committed_pages -= pages;
    return -ENOMEM;
}

// An unbalanced release must not show as a count near 2^32 pages.
unsigned long vm_memory_committed() { return vm_committed_pages > 0 ? (unsigned long)vm_committed_pages : 0; }

// account_locked_vm calls this with mmap_lock held for writing, which keeps the read and the
// update of locked_vm together. With a limit of 65536 bytes, 16 pages of 4096, and 10 pages
// locked, 6 more pass and 7 are refused.
int __account_locked_vm(mm_struct *mm, unsigned long pages, bool inc, task_struct *task, bool bypass_rlim)
{
    unsigned long locked_vm = mm->locked_vm;
    if (inc) {
        unsigned long total;
        // A total that wraps is refused even with the limit bypassed.
        if (__builtin_add_overflow(locked_vm, pages, &total))
            return -ENOMEM;
        if (!bypass_rlim && total > task_rlimit(task, RLIMIT_MEMLOCK) >> PAGE_SHIFT)
            return -ENOMEM;
        mm->locked_vm = total;
    } else {
        // More unlocked than was locked: an accounting bug; keep the count at 0.
        if (WARN_ON_ONCE(pages > locked_vm))
            pages = locked_vm;
        mm->locked_vm = locked_vm - pages;
    }
    return 0;
}

int account_locked_vm(mm_struct *mm, unsigned long pages, bool inc)
{
    if (pages == 0 || !mm)
        return 0;
    down_write(&mm->mmap_lock);
    int ret = __account_locked_vm(mm, pages, inc, get_current(), capable(CAP_IPC_LOCK));
    up_write(&mm->mmap_lock);
    return ret;
}

unsigned long vm_mmap_with_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                                 unsigned long flag, unsigned long pgoff)
{
    mm_struct *mm = current_mm();
    if (!mm)
        return (unsigned long)-ENOMEM; // nothing to map into
    unsigned long populate = 0;
    LIST_HEAD(uf);
    if (mmap_write_lock_killable(mm))
        return (unsigned long)-EINTR;
    unsigned long ret = mmap_map_request(f, addr, len, prot, flag, pgoff, &populate, &uf);
    mmap_write_unlock(mm);
    // Faulting in may sleep on I/O, so it runs without the lock.
    if (!IS_ERR_VALUE(ret) && populate)
        mm_populate_range(ret, populate, true);
    return ret;
}

unsigned long vm_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flag, unsigned long offset)
{
    if (offset + PAGE_ALIGN(len) < offset)
        return (unsigned long)-EINVAL;
    // The shift to a page offset would silently drop the low bits, so an unaligned offset is
    // refused.
    if (offset & ~PAGE_MASK)
        return (unsigned long)-EINVAL;
    return vm_mmap_with_pgoff(f, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

unsigned long stack_top_randomize(unsigned long stack_top)
{
    unsigned long random_variable = 0;
    const task_struct *task = get_current();
    if (task && (task->flags & PF_RANDOMIZE))
        random_variable = ((unsigned long)get_random_u32() << PAGE_SHIFT) & 0x7ff000ul;
    // Subtracted because the stack grows down. The mask leaves 11 bits, so with 4096-byte pages
    // the top moves down by 0 to 2047 pages.
    return PAGE_ALIGN(stack_top) - random_variable;
}

// Returns the number of bytes stored, 0 when the task has no mm. The text need not end in a zero
// byte, so callers must go by the length.
int process_cmdline_read(task_struct *task, char *buffer, int buflen)
{
    if (buflen <= 0)
        return 0;
    mm_struct *mm = get_task_mm(task);
    if (!mm)
        return 0;
    int res = 0;
    if (mm->arg_end) {
        // The lock gives one consistent set of the four bounds; it is dropped before the read,
        // which may sleep.
        spin_lock(&mm->arg_lock);
        unsigned long arg_start = mm->arg_start, arg_end = mm->arg_end;
        unsigned long env_start = mm->env_start, env_end = mm->env_end;
        spin_unlock(&mm->arg_lock);

        unsigned long len = min<unsigned long>(arg_end - arg_start, (unsigned long)buflen);
        res = access_process_vm(task, arg_start, buffer, (int)len, FOLL_FORCE);

        // A last byte other than 0 means the program rewrote its arguments
        // and the text may run on into the environment area.
        if (res > 0 && buffer[res - 1] != 0 && len < (unsigned long)buflen) {
            // A zero inside the text ends it there. Otherwise the environment follows: 10 argument
            // bytes without a zero in a buffer of 64 leave room for up to 54 more bytes, and the
            // result is cut at the first zero of the whole.
            len = strnlen(buffer, (size_t)res);
            if (len < (unsigned long)res) {
                res = (int)len;
            } else {
                len = min<unsigned long>(env_end - env_start, (unsigned long)(buflen - res));
                int more = access_process_vm(task, env_start, buffer + res, (int)len, FOLL_FORCE);
                if (more > 0)
                    res += more;
                res = (int)strnlen(buffer, (size_t)res);
            }
        }
    }
    mmput(mm);
    return res;
}

// Swap entries: type in the top 6 bits, offset below.
static constexpr unsigned SWP_TYPE_SHIFT = 26;
// One swap address space covers this many pages of swap offset.
static constexpr unsigned SWAP_ADDRESS_SPACE_SHIFT = 14;

address_space *page_mapping(page *p)
{
    p = compound_head(p);
    if (PageSlab(p))
        return nullptr;
    if (PageFlag(p, PG_swapbacked) && PageFlag(p, PG_owner_priv_1)) {
        // For a swap-cache page, private_ holds the swap entry. 0x04008001 splits into type 1 and
        // offset 0x8001, and the shift by 14 picks address space 2 of that type.
        u32 entry = (u32)p->private_;
        u32 offset = entry & ((1u << SWP_TYPE_SHIFT) - 1);
        return swap_address_space_find(entry >> SWP_TYPE_SHIFT, offset >> SWAP_ADDRESS_SPACE_SHIFT);
    }
    unsigned long mapping = reinterpret_cast<unsigned long>(p->mapping);
    if (mapping & PAGE_MAPPING_ANON)
        return nullptr;
    return reinterpret_cast<address_space *>(mapping & ~PAGE_MAPPING_FLAGS);
}

bool page_mapped(page *p)
{
    // _mapcount starts at -1, so 0 already means one mapping.
    if (!PageCompound(p))
        return atomic_read(&p->_mapcount) >= 0;
    page *head = compound_head(p);
    // A compound page can be mapped as a whole or by single subpages, so both are checked, and a
    // tail page answers for the whole compound page.
    if ((long)compound_mapcount_of(head) >= 0)
        return true;
    for (unsigned long i = 0; i < compound_nr_of(head); i++)
        if (atomic_read(&head[i]._mapcount) >= 0)
            return true;
    return false;
}

int __page_mapcount(page *p)
{
    int ret = atomic_read(&p->_mapcount) + 1;
    // Only a compound page has a compound map count to add.
    if (!PageCompound(p))
        return ret;
    page *head = compound_head(p);
    // Mappings of the whole are added only for anonymous compound pages. With a _mapcount of 0 and
    // a compound count of 1 the result is 1 + 2 = 3.
    if (reinterpret_cast<unsigned long>(head->mapping) & PAGE_MAPPING_ANON)
        ret += (int)compound_mapcount_of(head) + 1;
    return ret;
}

void *page_rmap_pointer(page *p)
{
    unsigned long mapping = reinterpret_cast<unsigned long>(compound_head(p)->mapping);
    return reinterpret_cast<void *>(mapping & ~PAGE_MAPPING_FLAGS);
}

anon_vma *page_anon_vma_ptr(page *p)
{
    unsigned long mapping = reinterpret_cast<unsigned long>(compound_head(p)->mapping);
    // All flag bits are compared: a page with another flag set beside PAGE_MAPPING_ANON gives
    // null, since its pointer is not taken for an anon_vma.
    if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    return reinterpret_cast<anon_vma *>(mapping & ~PAGE_MAPPING_FLAGS);
}
