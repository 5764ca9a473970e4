// The hardened user-copy check, run on the kernel buffer of every
// variable-size user copy: a null or wrapped pointer, a buffer that crosses
// the task's stack, leaves a slab object's user-copy window or touches
// kernel text stops the task before the copy.
#include <morvu/usercopy.h>
#include <morvu/jump_label.h>
#include <morvu/kstrtox.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/init.h>
#include <morvu/bug.h>
#include <morvu/mm.h>
#include <asm/setup.h>

// Runs a buffer through the wrap, null and stack tests, then the slab and kernel text tests; a
// buffer wholly on the current stack skips the last two. A failed test calls
// usercopy_report_abort, which logs and hits BUG. This flag holds the boot option's choice, and
// usercopy_checks_start later carries it into the static key that the check reads, so the checks
// are on until then whatever the option says.
constinit bool usercopy_checks_wanted = true;

namespace {

constexpr unsigned long KERNEL_BASE = 0xc0000000ul;
constexpr unsigned long ZERO_SIZE_MARK = 16;

constinit static_key usercopy_checks_off = STATIC_KEY_INIT_FALSE;

const char *fill_kind(bool to_user) { return to_user ? "exposure" : "overwrite"; }
const char *fill_dir(bool to_user) { return to_user ? "from" : "to"; }

void check_heap_object(const void *ptr, unsigned long n, bool to_user)
{
    unsigned long addr = reinterpret_cast<unsigned long>(ptr);
    // Only addresses from KERNEL_BASE up to high_memory turn into a page frame number by
    // subtraction; others are left to the text test.
    if (addr < KERNEL_BASE || addr >= reinterpret_cast<unsigned long>(high_memory))
        return;
    if (!pfn_valid((addr - KERNEL_BASE) >> PAGE_SHIFT))
        return;
    page *pg = virt_to_head_page(ptr);
    if (PageSlab(pg))
        slab_usercopy_check(ptr, n, pg, to_user);
}

void check_kernel_text(unsigned long addr, unsigned long n, bool to_user)
{
    unsigned long text = KERNEL_BASE, text_end = reinterpret_cast<unsigned long>(_etext);
    // Overlap of half-open ranges: a buffer that ends exactly at KERNEL_BASE or starts exactly at
    // _etext does not count as touching the text.
    if (addr < text_end && addr + n > text)
        usercopy_report_abort("kernel text", nullptr, to_user, addr - text, n);
}

} // namespace

__weak void usercopy_report_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
                                  unsigned long len)
{
    pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
             fill_kind(to_user), fill_dir(to_user), name ? name : "unknown?!", detail ? " '" : "",
             detail ? detail : "", detail ? "'" : "", offset, len);
    BUG();
}

void usercopy_report_warn(const char *name, const char *detail, bool to_user, unsigned long offset,
                          unsigned long len)
{
    WARN_ONCE(true,
              "Bad or missing usercopy whitelist? Kernel memory %s attempt detected %s %s%s%s%s "
              "(offset %lu, size %lu)!\n",
              fill_kind(to_user), fill_dir(to_user), name ? name : "unknown?!", detail ? " '" : "",
              detail ? detail : "", detail ? "'" : "", offset, len);
}

// Ranges are half-open. For a stack of 8192 bytes at 0xc1000000, 16 bytes at 0xc1001ff0 end
// exactly at the limit and are good, while 16 bytes at 0xc1001ff8 run 8 bytes past it and are bad.
int usercopy_stack_check(const void *obj, unsigned long len)
{
    unsigned long stack = reinterpret_cast<unsigned long>(get_current()->stack);
    unsigned long stack_end = stack + THREAD_SIZE_BYTES;
    unsigned long o = reinterpret_cast<unsigned long>(obj);
    if (o + len <= stack || o >= stack_end)
        return USERCOPY_NOT_STACK;
    if (o < stack || o + len > stack_end)
        return USERCOPY_BAD_STACK;
    return USERCOPY_GOOD_STACK;
}

void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
    // A zero length is let through before the pointer is looked at, and the n - 1 below relies on
    // n being at least 1.
    if (static_key_enabled(&usercopy_checks_off) || !n)
        return;
    unsigned long addr = reinterpret_cast<unsigned long>(ptr);
    // Compares the last byte, not the end, so a buffer may reach the very top of the address
    // space: 0xffffffff with n 1 passes this test, with n 2 it wraps to 0.
    if (addr + n - 1 < addr) {
        usercopy_report_abort("wrapped address", nullptr, to_user, 0, addr + n);
        return;
    }
    if (addr <= ZERO_SIZE_MARK) {
        usercopy_report_abort("null address", nullptr, to_user, addr, n);
        return;
    }
    switch (usercopy_stack_check(ptr, n)) {
    case USERCOPY_GOOD_FRAME:
    case USERCOPY_GOOD_STACK:
        return;
    case USERCOPY_BAD_STACK:
        usercopy_report_abort("process stack", nullptr, to_user, 0, n);
        return;
    default:
        break;
    }
    check_heap_object(ptr, n, to_user);
    check_kernel_text(addr, n, to_user);
}

int usercopy_option_parse(char *s)
{
    bool want;
    // kstrtobool returns nonzero on failure; the earlier setting then stays.
    if (kstrtobool(s, &want))
        pr_warn("usercopy: Invalid option string for hardened_usercopy: '%s'\n", s);
    else
        usercopy_checks_wanted = want;
    return 1;
}
boot_option("hardened_usercopy=", usercopy_option_parse);

int __init usercopy_checks_start()
{
    if (!usercopy_checks_wanted)
        static_key_enable(&usercopy_checks_off);
    return 0;
}
late_startup_call(usercopy_checks_start);
