// User faults: each bad access kills only the child that makes it; the
// break's placement.
#include "lib/user.h"

// The wait status of a child running fn.
static int in_child(void (*fn)())
{
    const long pid = sys_fork();
    if (pid == 0) {
        fn();
        sys_exit(0);
    }
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid)
        return -1;
    return status;
}

static void load_kernel_address() { (void)*reinterpret_cast<volatile int *>(0xc0000000ul); }
static void store_null() { *reinterpret_cast<volatile int *>(0ul) = 1; }

static void store_read_only()
{
    long a = sys(__NR_mmap, 0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (sys_failed(a))
        sys_exit(2);
    *reinterpret_cast<volatile int *>(a) = 1;
}

static void jump_to_no_exec()
{
    long a = sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (sys_failed(a))
        sys_exit(2);
    *reinterpret_cast<volatile u32 *>(a) = 0x4e800020; // blr
    reinterpret_cast<void (*)()>(a)();
}

// A load needs read, write or execute: with none the fault is refused, not
// retried for ever.
static void load_prot_none()
{
    long a = sys(__NR_mmap, 0, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (sys_failed(a))
        sys_exit(2);
    (void)*reinterpret_cast<volatile int *>(a);
}

extern "C" char _end[];

// The break starts page-aligned at a random offset of under 2048 pages past
// the program's end, and grows into writable memory.
static void break_placement()
{
    const unsigned long end = (unsigned long)_end;
    const unsigned long brk = (unsigned long)sys(__NR_brk, 0);
    CHECK_EQ("the break is page-aligned", brk & 4095, 0);
    CHECK("the break lies past the program's end, less than 2048 pages on",
          brk >= end && brk < ((end + 4095) & ~4095ul) + 2048 * 4096ul);
    CHECK_EQ("the break grows by a page", (unsigned long)sys(__NR_brk, brk + 4096), brk + 4096);
    *reinterpret_cast<volatile int *>(brk) = 7;
    CHECK_EQ("the new page is writable", *reinterpret_cast<volatile int *>(brk), 7);
    CHECK_EQ("and the break goes back", (unsigned long)sys(__NR_brk, brk), brk);
}

static void grow_stack()
{
    unsigned long sp;
    asm volatile("mr %0, 1" : "=r"(sp));
    volatile char *far = reinterpret_cast<volatile char *>(sp - 200 * 1024);
    *far = 1;
    if (*far != 1)
        sys_exit(3);
}

int main(int, char **, char **)
{
    CHECK_EQ("load from 0xc0000000 gets SIGSEGV", in_child(load_kernel_address), 11);
    CHECK_EQ("store to 0 gets SIGSEGV", in_child(store_null), 11);
    CHECK_EQ("store to read-only memory gets SIGSEGV", in_child(store_read_only), 11);
    CHECK_EQ("jump to non-executable memory gets SIGSEGV", in_child(jump_to_no_exec), 11);
    CHECK_EQ("an access far below the stack grows it", in_child(grow_stack), 0);
    CHECK_EQ("a load from a PROT_NONE page gets SIGSEGV", in_child(load_prot_none), 11);
    break_placement();
    unsigned long pvr;
    asm volatile("mfpvr %0" : "=r"(pvr));
    CHECK_EQ("mfpvr from user mode", pvr, 0x80210030);
    return 0;
}
