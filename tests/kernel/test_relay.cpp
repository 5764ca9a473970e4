// Relay channels through the test client: the default refusal when the
// readers fall behind, oversized items and the close warning, reads that
// skip tail gaps, the mapping length rule and late file set-up.
#include <morvu/ktest.h>
#include <morvu/relay.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/mm_types.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include "ktest_debugfs.h"
#include "relay_client.h"

namespace {
u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// Reads up to n bytes of the channel's file in one call.
ssize_t read_file(const char *path, char *out, size_t n)
{
    file *f = dbg_open(path, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ktest_user_page u;
    loff_t pos = 0;
    const ssize_t r = f->f_ops->read(f, u.user(0), n, &pos);
    if (r > 0)
        memcpy(out, u.kernel(0), (size_t)r);
    __fput_sync(f);
    return r;
}
} // namespace

KTEST(relay, a_full_buffer_refuses_switches_until_a_reader_consumes)
{
    relay_channel *chan = relay_client_open("full", 100, 4);
    KT_EXPECT(chan != nullptr);
    if (!chan)
        return;
    char item[100];
    for (int i = 0; i < 4; i++) {
        memset(item, 'a' + i, sizeof(item));
        KT_EXPECT(relay_client_write(chan, item, sizeof(item)));
    }
    KT_EXPECT(!relay_client_write(chan, item, sizeof(item)));
    KT_EXPECT(!relay_client_write(chan, item, sizeof(item)));
    KT_EXPECT(relay_buf_full(chan->buf[0]));
    // A refused retry counts no new sub-buffer.
    KT_EXPECT_EQ(chan->buf[0]->subbufs_produced, 4u);
    char out[100] = {};
    KT_EXPECT_EQ(read_file("ktrelay/full0", out, 100), 100);
    KT_EXPECT(out[0] == 'a' && out[99] == 'a');
    memset(item, 'e', sizeof(item));
    KT_EXPECT(relay_client_write(chan, item, sizeof(item)));
    relay_close(chan);
}

KTEST(relay, an_oversized_item_is_refused_and_reported_at_close)
{
    relay_channel *chan = relay_client_open("big", 100, 4);
    KT_EXPECT(chan != nullptr);
    if (!chan)
        return;
    char item[101] = {};
    KT_EXPECT_EQ(relay_switch_subbuf(chan->buf[0], sizeof(item)), 0u);
    KT_EXPECT(!relay_client_write(chan, item, sizeof(item)));
    KT_EXPECT(relay_client_write(chan, item, 100));
    const u64 seq = log_seq();
    relay_close(chan);
    KT_EXPECT_EQ(ktest_log_count(seq, "relay: one or more items not logged [item size (101) > sub-buffer size (100)]"),
                 1);
}

KTEST(relay, a_read_stops_at_a_tail_gap_and_goes_on_in_the_next_sub_buffer)
{
    relay_channel *chan = relay_client_open("gap", 100, 4);
    KT_EXPECT(chan != nullptr);
    if (!chan)
        return;
    char a[60], b[60];
    memset(a, 'A', sizeof(a));
    memset(b, 'B', sizeof(b));
    KT_EXPECT(relay_client_write(chan, a, sizeof(a)));
    KT_EXPECT(relay_client_write(chan, b, sizeof(b)));
    relay_flush(chan);
    KT_EXPECT_EQ(chan->buf[0]->padding[0], 40u);
    KT_EXPECT_EQ(chan->buf[0]->padding[1], 40u);
    char out[200] = {};
    KT_EXPECT_EQ(read_file("ktrelay/gap0", out, sizeof(out)), 120);
    KT_EXPECT(out[0] == 'A' && out[59] == 'A' && out[60] == 'B' && out[119] == 'B');
    KT_EXPECT_EQ(chan->buf[0]->subbufs_consumed, 2u);
    KT_EXPECT_EQ(read_file("ktrelay/gap0", out, sizeof(out)), 0);
    relay_close(chan);
}

KTEST(relay, mapping_needs_the_buffer_size_and_late_setup_happens_once)
{
    relay_channel *chan = relay_client_open(nullptr, 100, 4);
    KT_EXPECT(chan != nullptr);
    if (!chan)
        return;
    KT_EXPECT_EQ(chan->alloc_size, 4096u);
    KT_EXPECT_EQ(relay_late_setup_files(chan, "late", relay_client_dir()), 0);
    KT_EXPECT_EQ(relay_late_setup_files(chan, "again", relay_client_dir()), -EEXIST);
    KT_EXPECT_EQ(relay_late_setup_files(nullptr, "late", relay_client_dir()), -EINVAL);
    file *f = dbg_open("ktrelay/late0", 0);
    KT_EXPECT(!IS_ERR(f));
    if (!IS_ERR(f)) {
        vm_area_struct vma;
        vma.vm_start = 0x10000000;
        vma.vm_end = vma.vm_start + 8192;
        KT_EXPECT_EQ(f->f_ops->mmap(f, &vma), -EINVAL);
        vma.vm_end = vma.vm_start + 4096;
        KT_EXPECT_EQ(f->f_ops->mmap(f, &vma), 0);
        KT_EXPECT(vma.vm_ops != nullptr && (vma.vm_flags & VM_DONTEXPAND));
        __fput_sync(f);
    }
    relay_close(chan);
}
