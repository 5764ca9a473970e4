// User-memory copies, strings and iterator copies against a real user
// page at 0x10000000, mapped through a test page directory; the page after
// it is left unmapped. Accesses that would fault there wait for the fault
// handler's exception-table search; here only the range checks refuse.
#include <morvu/ktest.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/uio.h>
#include <morvu/checksum.h>
#include <morvu/errno.h>
#include "ktest_mmu.h"

namespace {
constexpr unsigned long USER_PAGE = 0x10000000;

__aligned(4096) u32 user_dir[1024];
__aligned(4096) u32 user_table[1024];
__aligned(4096) unsigned char user_backing[4096];

// Maps USER_PAGE to the backing page for the test's duration: present,
// user, writable, dirty, accessed.
class [[nodiscard]] user_page_mapping {
public:
    user_page_mapping() : saved_(init_task.thread.page_dir)
    {
        memset(user_dir, 0, sizeof(user_dir));
        memset(user_table, 0, sizeof(user_table));
        user_table[(USER_PAGE >> 12) & 1023] = ktest_phys_of(user_backing) | 0x2f;
        user_dir[USER_PAGE >> 22] = (u32)(unsigned long)user_table;
        __asm__ __volatile__("sync" ::: "memory");
        init_task.thread.page_dir = (unsigned long)user_dir;
        ktest_tlb_drop(USER_PAGE);
    }
    ~user_page_mapping()
    {
        init_task.thread.page_dir = saved_;
        ktest_tlb_drop(USER_PAGE);
    }
    user_page_mapping(const user_page_mapping &) = delete;
    user_page_mapping &operator=(const user_page_mapping &) = delete;
    char *user(unsigned long off) const { return reinterpret_cast<char *>(USER_PAGE + off); }
    unsigned char *kernel(unsigned long off) const { return user_backing + off; }

private:
    unsigned long saved_;
};
} // namespace

KTEST(usercopy, whole_buffer_copies)
{
    user_page_mapping m;
    unsigned char src[300], dst[300];
    for (int k = 0; k < 300; k++)
        src[k] = (unsigned char)(k * 7 + 3);
    KT_EXPECT_EQ(_copy_to_user(m.user(1001), src, 300), 0ul);
    KT_EXPECT(memcmp(m.kernel(1001), src, 300) == 0);
    memset(dst, 0, sizeof(dst));
    KT_EXPECT_EQ(_copy_from_user(dst, m.user(1001), 300), 0ul);
    KT_EXPECT(memcmp(dst, src, 300) == 0);
    KT_EXPECT_EQ(clear_user(m.user(1003), 10), 0ul);
    KT_EXPECT_EQ(m.kernel(1002)[0], src[1]);
    KT_EXPECT_EQ(m.kernel(1003)[9], 0);
    KT_EXPECT_EQ(m.kernel(1013)[0], src[12]);
    // Ranges reaching the kernel half are refused before any access.
    memset(dst, 0xee, 16);
    KT_EXPECT_EQ(_copy_from_user(dst, reinterpret_cast<void *>(0xbffffff8), 16), 16ul);
    KT_EXPECT_EQ(dst[0], 0);
    KT_EXPECT_EQ(_copy_to_user(reinterpret_cast<void *>(0xc0000000), src, 1), 1ul);
    KT_EXPECT_EQ(csum_and_copy_to_user(src, m.user(0), 40), csum_partial_copy_generic(src, dst, 40));
    KT_EXPECT_EQ(csum_and_copy_from_user(m.user(0), dst, 40), csum_partial_copy_generic(src, dst, 40));
}

KTEST(usercopy, strings_and_zero_checks)
{
    user_page_mapping m;
    memcpy(m.kernel(64), "ab\0xyz", 6);
    char dst[16];
    memset(dst, '#', sizeof(dst));
    KT_EXPECT_EQ(strncpy_from_user(dst, m.user(64), 8), 2l);
    KT_EXPECT(memcmp(dst, "ab\0\0####", 8) == 0);
    memcpy(m.kernel(128), "abcdefg", 8);
    KT_EXPECT_EQ(strnlen_user(m.user(128), 5), 8l);
    KT_EXPECT_EQ(strnlen_user(m.user(129), 100), 7l);
    KT_EXPECT_EQ(strnlen_user(m.user(128), 2), 3l); // longer than count
    KT_EXPECT_EQ(strncpy_from_user(dst, m.user(128), 3), 3l);
    KT_EXPECT_EQ(strncpy_from_user(dst, m.user(130), 16), 5l);
    KT_EXPECT_STREQ(dst, "cdefg");
    KT_EXPECT_EQ(strnlen_user(reinterpret_cast<char *>(0xc0000000), 10), 0l);
    KT_EXPECT_EQ(strncpy_from_user(dst, reinterpret_cast<char *>(0xc0000000), 10), (long)-EFAULT);
    memset(m.kernel(200), 0, 16);
    m.kernel(200)[0] = 1;
    KT_EXPECT_EQ(check_zeroed_user(m.user(201), 3), 1);
    KT_EXPECT_EQ(check_zeroed_user(m.user(200), 3), 0);
    m.kernel(212)[0] = 9;
    KT_EXPECT_EQ(check_zeroed_user(m.user(201), 12), 0);
    KT_EXPECT_EQ(check_zeroed_user(m.user(201), 11), 1);
}

KTEST(usercopy, iterators_over_user_vectors)
{
    user_page_mapping m;
    // The vector array itself lives in user memory.
    iovec uvec[3] = {{m.user(1000), 100}, {m.user(3000), 0}, {m.user(2000), 50}};
    memcpy(m.kernel(0), uvec, sizeof(uvec));
    iovec fast[4], *iovp = fast;
    iov_iter it;
    KT_EXPECT_EQ(import_iovec(ITER_DEST, reinterpret_cast<iovec *>(m.user(0)), 3, 4, &iovp, &it), 150l);
    KT_EXPECT(iovp == nullptr);
    unsigned char src[150];
    for (int k = 0; k < 150; k++)
        src[k] = (unsigned char)(k + 1);
    KT_EXPECT_EQ(_copy_to_iter(src, 150, &it), 150ul);
    KT_EXPECT(memcmp(m.kernel(1000), src, 100) == 0);
    KT_EXPECT(memcmp(m.kernel(2000), src + 100, 50) == 0);
    KT_EXPECT_EQ(it.count, 0ul);
    iovec back[2] = {{m.user(2000), 50}, {m.user(1000), 100}};
    iov_iter_init(&it, ITER_SOURCE, back, 2, 150);
    unsigned char dst[150];
    KT_EXPECT(_copy_from_iter_full(dst, 150, &it));
    KT_EXPECT(memcmp(dst, src + 100, 50) == 0);
    KT_EXPECT(memcmp(dst + 50, src, 100) == 0);
    iov_iter_init(&it, ITER_SOURCE, back, 2, 150);
    KT_EXPECT_EQ(iov_iter_fault_in_readable(&it, 150), 0);
    u32 sum = 0;
    KT_EXPECT_EQ(csum_and_copy_from_iter(dst, 150, &sum, &it), 150ul);
}
