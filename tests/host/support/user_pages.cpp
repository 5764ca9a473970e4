/*
 * Supplies memory at the edges that user-access code has to respect. With MORVU_BOOT_ASM the areas
 * are real mappings around 0xc0000000, and a SIGSEGV handler moves a faulting access to its fixup.
 * Otherwise they are heap pages, and the constructors tell the seam the fault address or the user
 * limit, which the destructors take back.
 */
#include "user_pages.h"
#include <csignal>
#include <cstdlib>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include "seam/seam_pools.h"
#include <morvu/extable.h>

#if MORVU_BOOT_ASM
namespace {
// The host image's table is not sorted after the link: a linear scan.
void on_segv(int, siginfo_t *, void *ctx)
{
    auto *uc = static_cast<ucontext_t *>(ctx);
    unsigned long *gregs = uc->uc_mcontext.uc_regs->gregs;
    for (const exception_entry *e = __start___ex_table; e < __stop___ex_table; e++)
        if (exception_entry_insn(e) == gregs[32]) {
            // Slot 32 is the saved instruction pointer on PowerPC, so the return from the signal
            // resumes at the fixup.
            gregs[32] = exception_entry_fixup(e);
            return;
        }
    // No entry matches: the instruction runs again after the return, faults under the default
    // action and ends the process.
    signal(SIGSEGV, SIG_DFL);
}

constexpr unsigned long user_limit = 0xc0000000ul;

// The user-access checks refuse anything at or above the user limit, and a
// big process under the emulator gets mappings up there: ask for a place
// below it, lower each time one is refused.
uint8_t *map_below_limit(unsigned long len)
{
    for (unsigned long hint = user_limit - len; hint >= 0x10000000ul; hint -= 0x08000000ul) {
        void *p = mmap(reinterpret_cast<void *>(hint), len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            continue;
        // The hint is not binding, so the address actually given is checked; a block ending
        // exactly at the limit still counts.
        if (reinterpret_cast<unsigned long>(p) + len <= user_limit)
            return static_cast<uint8_t *>(p);
        munmap(p, len);
    }
    return nullptr;
}
} // namespace

user_fault_area::user_fault_area()
{
    page_ = sysconf(_SC_PAGESIZE);
    base_ = map_below_limit(2 * page_);
    if (!base_)
        abort();
    mprotect(base_ + page_, page_, PROT_NONE);
    struct sigaction sa = {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGSEGV, &sa, nullptr);
}

user_fault_area::~user_fault_area()
{
    signal(SIGSEGV, SIG_DFL);
    munmap(base_, 2 * page_);
}

user_limit_area::user_limit_area(bool last_page)
{
    page_ = sysconf(_SC_PAGESIZE);
    end_ = reinterpret_cast<uint8_t *>(user_limit);
    void *want = end_ - page_;
    // MAP_FIXED_NOREPLACE fails where plain MAP_FIXED would silently replace a mapping the process
    // already has there.
    void *p = mmap(want, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != want && p != MAP_FAILED) {
        // An older kernel takes the address as a hint only.
        munmap(p, page_);
        p = MAP_FAILED;
    }
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    // With last_page set, base_ stays null and ok() reports it. Otherwise the substitute page does
    // not end at end_.
    if (!base_ && !last_page)
        base_ = map_below_limit(page_);
}

user_limit_area::~user_limit_area()
{
    if (base_)
        munmap(base_, page_);
}
#else
extern unsigned long seam_user_space_end;

user_fault_area::user_fault_area()
{
    page_ = 4096;
    base_ = static_cast<uint8_t *>(aligned_alloc(page_, 2 * page_));
    seam_set_user_fault(edge());
}

user_fault_area::~user_fault_area()
{
    seam_set_user_fault(nullptr);
    free(base_);
}

user_limit_area::user_limit_area(bool)
{
    page_ = 4096;
    base_ = static_cast<uint8_t *>(aligned_alloc(page_, page_));
    end_ = base_ + page_;
    seam_user_space_end = reinterpret_cast<unsigned long>(end_);
}

user_limit_area::~user_limit_area()
{
    // Raises the limit to the top address, so it no longer refers to the page being freed.
    seam_user_space_end = ~0ul;
    free(base_);
}
#endif

uint8_t *map_user_words(unsigned long len)
{
#if MORVU_BOOT_ASM
    return map_below_limit(len);
#else
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    // MAP_32BIT does not exist on all targets, so the end of the block is checked in either case.
    if (reinterpret_cast<uintptr_t>(p) + len > 0xffffffffu) {
        munmap(p, len);
        return nullptr;
    }
    return static_cast<uint8_t *>(p);
#endif
}
