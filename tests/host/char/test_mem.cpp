// The memory devices' reads and writes: null, zero and full over kernel
// and user iterators and user buffers, and port over a register model of
// the I/O-port window.
#include <algorithm>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "support/user_pages.h"
#include "../../drivers/char/mem_internal.h"
#include <morvu/uio.h>
#include <morvu/fs.h>
#include <morvu/err.h>
#include <morvu/kdev_t.h>
#include <morvu/sched.h>
#include <morvu/mm_types.h>
#include <asm/current.h>
#include <asm/io.h>
#include <asm/pci-bridge.h>

// The tests below overwrite both globals, so each one puts back a usable value before it ends;
// otherwise later tests in the same process would run with it.
extern bool seam_capable;
extern mount *shmem_internal_mount;

namespace {

constexpr int enospc = 28, efault = 14, eperm = 1;

// The segment lives in the caller's v and not in a local, so it outlasts this function along with
// the returned iterator. Building a second iterator over the same v overwrites the first one's
// segment, so the first must be done with by then.
iov_iter kvec_iter(unsigned dir, kvec *v, void *buf, size_t len)
{
    *v = {buf, len};
    iov_iter it;
    iov_iter_kvec(&it, dir, v, 1, len);
    return it;
}

TEST(mem, null_swallows_writes_and_reads_nothing)
{
    char buf[32];
    kvec v;
    EXPECT_EQ(null_read(nullptr, buf, sizeof(buf), nullptr), 0);
    EXPECT_EQ(null_write(nullptr, buf, sizeof(buf), nullptr), 32);
    iov_iter in = kvec_iter(ITER_DEST, &v, buf, sizeof(buf));
    EXPECT_EQ(null_read_iter(nullptr, &in), 0);
    // A read that delivers nothing also leaves the iterator alone: all 32 bytes are still wanted.
    // The write below does the opposite and consumes the whole iterator.
    EXPECT_EQ(iov_iter_count(&in), 32u);
    iov_iter out = kvec_iter(ITER_SOURCE, &v, buf, sizeof(buf));
    EXPECT_EQ(null_write_iter(nullptr, &out), 32);
    EXPECT_EQ(iov_iter_count(&out), 0u) << "the iterator is used up";
}

TEST(mem, zero_and_full_read_zeros_and_full_refuses_writes)
{
    // The buffer starts as 'x' so that 10000 counted zeros prove every byte was stored. The length
    // spans more than two 4 KB pages and is no multiple of one.
    std::vector<char> buf(10000, 'x');
    kvec v;
    iov_iter it = kvec_iter(ITER_DEST, &v, buf.data(), buf.size());
    EXPECT_EQ(zero_read_iter(nullptr, &it), 10000);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 10000);
    char small[100];
    memset(small, 'x', sizeof(small));
    it = kvec_iter(ITER_DEST, &v, small, sizeof(small)); // /dev/full reads as /dev/zero
    EXPECT_EQ(zero_read_iter(nullptr, &it), 100);
    EXPECT_EQ(std::count(small, small + 100, 0), 100);
    EXPECT_EQ(full_write(nullptr, small, sizeof(small), nullptr), -enospc);
}

TEST(mem, zero_into_a_buffer_whose_second_page_faults_gives_the_first)
{
    user_fault_area area;
    // edge() is the first address that faults, so first begins exactly one accessible page before
    // it, and a two-page request runs into the fault halfway.
    char *first = reinterpret_cast<char *>(area.edge()) - area.page();
    memset(first, 'x', (size_t)area.page());
    EXPECT_EQ(zero_read(nullptr, first, 2 * (size_t)area.page(), nullptr), area.page());
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[area.page() - 1], 0);
    // With no byte stored there is no short count to give, so the fault itself is the result.
    EXPECT_EQ(zero_read(nullptr, reinterpret_cast<char *>(area.edge()), 16, nullptr), -efault);

    // The same half-accessible range through a user iterator must give the same one-page count as
    // the plain read.
    iovec iov = {first, 2 * (size_t)area.page()};
    iov_iter it;
    iov_iter_init(&it, ITER_DEST, &iov, 1, 2 * (size_t)area.page());
    EXPECT_EQ(zero_read_iter(nullptr, &it), area.page());
}

// 64 KB of ports whose value is the low byte of the port number plus one.
u8 ports[65536];
constexpr phys_addr_t port_base = 0x100000;
// The value is computed from the address and never looked up in ports, so written bytes are
// checked in the array and not by reading them back.
u8 port_read8(phys_addr_t a) { return (u8)((a - port_base) + 1); }
void port_write8(phys_addr_t a, u8 v) { ports[a - port_base] = v; }
// The 32-bit callbacks are filled in so that an access of the wrong width shows up as wrong data
// and not as a call through a null pointer.
u32 no_read32(phys_addr_t) { return 0; }
void no_write32(phys_addr_t, u32) {}

// Puts the register model behind the port accessors for one test. The model is a member, so it
// lives as long as seam_mmio points at it.
class Port : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_model = seam_mmio;
        saved_base = isa_io_base;
        model.read32 = no_read32;
        model.write32 = no_write32;
        model.read8 = port_read8;
        model.write8 = port_write8;
        seam_mmio = &model;
        // The base carries SEAM_MMIO_OFFSET while the callbacks subtract just port_base, so port
        // 0x80 must reach the model as 0x100080.
        isa_io_base = SEAM_MMIO_OFFSET + port_base;
    }
    void TearDown() override
    {
        seam_mmio = saved_model;
        isa_io_base = saved_base;
        // Set without a saved copy, so a test that clears the capability needs no cleanup of its
        // own, even if it stops early.
        seam_capable = true;
    }
    seam_mmio_model model{};
    seam_mmio_model *saved_model;
    unsigned long saved_base;
};

TEST_F(Port, reads_stop_at_the_end_of_the_port_space)
{
    char buf[10];
    // Ten bytes from 65530 would pass the last port, 65535, so six are read. The last value is
    // 65536 cut to a byte, which is 0, and a further read at 65536 reports end of file.
    loff_t pos = 65530;
    EXPECT_EQ(port_read(nullptr, buf, sizeof(buf), &pos), 6);
    EXPECT_EQ(pos, 65536);
    EXPECT_EQ((u8)buf[0], (u8)(65530 + 1));
    EXPECT_EQ((u8)buf[5], (u8)(65535 + 1));
    EXPECT_EQ(port_read(nullptr, buf, sizeof(buf), &pos), 0);
    pos = 0x100000010ll; // only the low word names the port
    EXPECT_EQ(port_read(nullptr, buf, 2, &pos), 2);
    // The position is written back from the shortened port number, so the high word is lost: 0x10
    // + 2 = 0x12.
    EXPECT_EQ(pos, 0x12);
    EXPECT_EQ((u8)buf[0], 0x11);
}

TEST_F(Port, writes_go_byte_by_byte_and_stop_at_a_fault)
{
    const char data[] = "abc";
    loff_t pos = 0x80;
    EXPECT_EQ(port_write(nullptr, data, 3, &pos), 3);
    EXPECT_EQ(pos, 0x83);
    EXPECT_EQ(memcmp(ports + 0x80, "abc", 3), 0);

    user_fault_area area;
    // Two readable bytes lie before the faulting address; the write asks for eight and the
    // position moves by the two that reached a port.
    char *last = reinterpret_cast<char *>(area.edge()) - 2;
    last[0] = 'y';
    last[1] = 'z';
    pos = 0x200;
    EXPECT_EQ(port_write(nullptr, last, 8, &pos), 2) << "a fault after some bytes ends the write";
    EXPECT_EQ(pos, 0x202);
    EXPECT_EQ(port_write(nullptr, reinterpret_cast<char *>(area.edge()), 1, &pos), -efault);
    char rd[4];
    EXPECT_EQ(port_read(nullptr, reinterpret_cast<char *>(area.edge()), sizeof(rd), &pos), -efault);
}

TEST_F(Port, opening_needs_the_raw_io_capability)
{
    EXPECT_EQ(port_open(nullptr, nullptr), 0);
    seam_capable = false;
    EXPECT_EQ(port_open(nullptr, nullptr), -eperm);
}

TEST_F(Port, seek_refuses_positions_that_read_as_errors_and_passes_the_rest_through)
{
    inode in{};
    init_rwsem(&in.i_rwsem);
    file f{};
    f.f_inode = &in;
    // The flag is cleared before each part so that a later check sees what that seek did and not
    // what an earlier one left behind.
    task_flag_clear(get_current(), TIF_NOERROR_MASK);
    // As an unsigned value -4095 is the lowest that a caller would take for an error code, so it
    // is refused. -4096 lies one below that range and passes, with the flag marking the
    // negative-looking result as a success.
    EXPECT_EQ(port_lseek(&f, -4095, 0), (loff_t)-75);
    EXPECT_FALSE(get_current()->thread_flags & TIF_NOERROR_MASK);
    EXPECT_EQ(port_lseek(&f, -4096, 0), (loff_t)-4096);
    EXPECT_TRUE(get_current()->thread_flags & TIF_NOERROR_MASK);
    task_flag_clear(get_current(), TIF_NOERROR_MASK);
    f.f_offset = 100;
    EXPECT_EQ(port_lseek(&f, -40, 1), (loff_t)60);
    // Seeking from the end is not supported, and the failed call leaves the offset at 60, the
    // result of 100 - 40.
    EXPECT_EQ(port_lseek(&f, 0, 2), (loff_t)-22);
    EXPECT_EQ(f.f_offset, 60);
    task_flag_clear(get_current(), TIF_NOERROR_MASK);
}

} // namespace

TEST(mem, an_open_takes_the_minor_operations_or_fails_for_an_empty_minor)
{
    struct {
        unsigned minor;
        int result;
    } cases[] = {{0, -6}, {1, -6}, {2, -6}, {6, -6}, {10, -6}, {12, -6}, {300, -6}, {3, 0}, {5, 0}, {7, 0}};
    for (const auto &c : cases) {
        inode in{};
        in.i_rdev = MKDEV(1, c.minor);
        file f{};
        EXPECT_EQ(mem_dev_open(&in, &f), c.result) << c.minor;
        // A failed open must leave f_ops null, so the operations are set exactly when the result
        // is 0.
        EXPECT_EQ(f.f_ops != nullptr, c.result == 0) << c.minor;
    }
    inode in{};
    in.i_rdev = MKDEV(1, 7);
    file f{};
    ASSERT_EQ(mem_dev_open(&in, &f), 0);
    EXPECT_EQ(f.f_ops->write(&f, "x", 1, nullptr), -enospc);
    // Starting from 9 and asking for 5 shows that the seek ignores both and rewinds to 0.
    f.f_offset = 9;
    EXPECT_EQ(f.f_ops->llseek(&f, 5, 0), 0);
    EXPECT_EQ(f.f_offset, 0);
}

TEST(mem, a_private_zero_mapping_is_anonymous_and_a_shared_one_gets_its_own_object)
{
    // A recognisable non-null table: the private mapping must have it cleared, and the failed
    // shared mapping must still have it.
    static constexpr vm_operations_struct some_ops = {};
    vm_area_struct priv{};
    priv.vm_ops = &some_ops;
    EXPECT_EQ(zero_mmap(nullptr, &priv), 0);
    EXPECT_EQ(priv.vm_ops, nullptr);
    vm_area_struct shared{};
    shared.vm_flags = VM_SHARED;
    shared.vm_ops = &some_ops;
    // A shared mapping is the shared-memory file system's: with no internal
    // tmpfs mount its error comes back and the mapping is left alone (the
    // image's cases map a real one).
    mount *saved = shmem_internal_mount;
    shmem_internal_mount = static_cast<mount *>(ERR_PTR(-ENODEV));
    // These checks are EXPECT and not ASSERT, so the saved mount is put back even when one of them
    // fails.
    EXPECT_EQ(zero_mmap(nullptr, &shared), -ENODEV);
    EXPECT_EQ(shared.vm_ops, &some_ops);
    EXPECT_EQ(shared.vm_file, nullptr);
    shmem_internal_mount = saved;
}
