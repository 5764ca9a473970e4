// Configuration accesses on the emulator's host function 00:00.0, through
// the SoC controller: alignment, the disconnected short cut beside user
// reads that still reach the hardware, and user reads held off by a
// blocked function until one unlock releases them all.
#include <morvu/ktest.h>
#include <morvu/pci.h>
#include <morvu/kthread.h>
#include <morvu/completion.h>
#include <morvu/delay.h>
#include <morvu/errno.h>
#include <morvu/err.h>

namespace {

// Both tests look up the same host function and compare reads against one expected ID dword. The
// first calls the plain and user accessors in turn, faking a dead channel through error_state; the
// second holds the config access lock while two threads wait in user reads, then collects their
// results through completions. Each puts back the state it changed.
constexpr u32 HOST_ID = 0x00301957; // vendor 1957, device 0030

pci_dev *host_function()
{
    pci_bus *root = pci_find_bus(0, 0);
    return root ? pci_get_slot(root, 0) : nullptr;
}

struct blocked_reader {
    pci_dev *dev;
    int ret;
    u32 val;
    bool done;
    completion_event finished;
};

int blocked_reader_fn(void *data)
{
    auto *r = static_cast<blocked_reader *>(data);
    r->ret = pci_user_read_config_dword(r->dev, PCI_VENDOR_ID, &r->val);
    // Set before complete(), so the test can poll for an early finish without waiting on the
    // completion.
    r->done = true;
    complete(&r->finished);
    return 0;
}

} // namespace

KTEST(pci_access, alignment_and_disconnected_reads)
{
    pci_dev *dev = host_function();
    KT_EXPECT(dev != nullptr);
    if (!dev)
        return;
    // A recognisable pattern, so a rejected read that still wrote to the buffer would show.
    u16 w = 0x5a5a;
    KT_EXPECT_EQ(pci_read_config_word(dev, 1, &w), PCIBIOS_BAD_REGISTER_NUMBER);
    KT_EXPECT_EQ(w, 0x5a5au);
    KT_EXPECT_EQ(pci_user_read_config_word(dev, 1, &w), -EINVAL);
    u32 d = 0;
    KT_EXPECT_EQ(pci_read_config_dword(dev, PCI_VENDOR_ID, &d), 0);
    KT_EXPECT_EQ(d, HOST_ID);

    int saved = dev->error_state;
    dev->error_state = pci_channel_io_perm_failure;
    d = 0;
    KT_EXPECT_EQ(pci_read_config_dword(dev, PCI_VENDOR_ID, &d), PCIBIOS_DEVICE_NOT_FOUND);
    KT_EXPECT_EQ(d, 0xffffffffu);
    // Cleared so the all-ones value from the plain read cannot linger as this read's result.
    d = 0;
    KT_EXPECT_EQ(pci_user_read_config_dword(dev, PCI_VENDOR_ID, &d), 0);
    dev->error_state = saved;
    KT_EXPECT_EQ(d, HOST_ID);
}

KTEST(pci_access, one_unlock_releases_every_blocked_user_read)
{
    pci_dev *dev = host_function();
    KT_EXPECT(dev != nullptr);
    if (!dev)
        return;
    // Static because the threads keep pointers to these entries, which must not depend on the
    // test's stack frame.
    static blocked_reader readers[2];
    pci_cfg_access_lock(dev);
    KT_EXPECT(!pci_cfg_access_trylock(dev));
    for (auto &r : readers) {
        r.dev = dev;
        r.ret = -1;
        r.val = 0;
        r.done = false;
        init_completion(&r.finished);
        task_struct *t = kthread_run(blocked_reader_fn, &r, "ktpci_user");
        KT_EXPECT(!IS_ERR(t));
    }
    // Gives both threads time to reach the read; otherwise done could be false merely because they
    // had not run.
    msleep(50);
    KT_EXPECT(!readers[0].done && !readers[1].done);
    // Kernel accesses pass the block.
    u32 d = 0;
    KT_EXPECT_EQ(pci_read_config_dword(dev, PCI_VENDOR_ID, &d), 0);
    KT_EXPECT_EQ(d, HOST_ID);
    pci_cfg_access_unlock(dev);
    for (auto &r : readers) {
        wait_for_completion(&r.finished);
        KT_EXPECT_EQ(r.ret, 0);
        KT_EXPECT_EQ(r.val, HOST_ID);
    }
    // Succeeds only if the lock is free again, and takes it, hence the second unlock.
    KT_EXPECT(pci_cfg_access_trylock(dev));
    pci_cfg_access_unlock(dev);
}
