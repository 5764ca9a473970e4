// Pass-through buffers on the SCSI-mode test disk: kernel buffers mapped in
// place or copied (always from the stack), the argument checks, and a copied
// user buffer whose submitter has no address space at unmap time.
#include <morvu/bio.h>
#include <morvu/blk_map.h>
#include <morvu/err.h>
#include <morvu/ktest.h>
#include <morvu/mm.h>
#include <morvu/sched.h>
#include <morvu/scsi_ioctl.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include "ktest_block.h"
#include "ktest_blkdisk.h"

namespace {

ktd::disk *scsi_disk()
{
    ktd::config c;
    c.scsi = true;
    c.sectors = 256;
    return ktd::create(c);
}

request *read10(ktd::disk *d, u32 lba, u32 blocks)
{
    request *rq = blk_get_request(d->q, req_op_scsi_in, 0);
    if (IS_ERR(rq))
        return nullptr;
    u8 *cdb = scsi_req(rq)->cmd;
    cdb[0] = 0x28;
    cdb[5] = (u8)lba;
    cdb[8] = (u8)blocks;
    scsi_req(rq)->cmd_len = 10;
    rq->timeout = 700;
    return rq;
}

} // namespace

KTEST(blk_map, kernel_buffers_are_mapped_in_place_unless_on_the_stack)
{
    ktd::disk *d = scsi_disk();
    KT_REQUIRE(d);
    for (unsigned i = 0; i < 4096; i++)
        d->store[512 + i] = (u8)(i * 13 + 5);

    u8 *heap = static_cast<u8 *>(kzalloc(4096, GFP_KERNEL));
    request *rq = read10(d, 1, 8);
    KT_REQUIRE(heap && rq);
    KT_EXPECT_EQ(blk_rq_map_kern(d->q, rq, heap, 4096, GFP_KERNEL), 0);
    KT_EXPECT(rq->bio && rq->bio->vecs[0].page == virt_to_page(heap));
    KT_EXPECT_EQ(blk_rq_bytes(rq), 4096u);
    blk_execute_rq(d->q, nullptr, rq, false);
    KT_EXPECT_EQ(scsi_req(rq)->result, 0u);
    KT_EXPECT(!memcmp(heap, d->store + 512, 4096));
    blk_put_request(rq);
    kfree(heap);

    // Aligned, yet on the stack: copied, and the data still arrives.
    alignas(512) u8 stack_buf[1024];
    memset(stack_buf, 0, sizeof(stack_buf));
    rq = read10(d, 1, 2);
    KT_REQUIRE(rq);
    KT_EXPECT_EQ(blk_rq_map_kern(d->q, rq, stack_buf, sizeof(stack_buf), GFP_KERNEL), 0);
    KT_EXPECT(rq->bio && rq->bio->vecs[0].page != virt_to_page(stack_buf));
    blk_execute_rq(d->q, nullptr, rq, false);
    KT_EXPECT(!memcmp(stack_buf, d->store + 512, sizeof(stack_buf)));
    blk_put_request(rq);

    rq = read10(d, 0, 1);
    KT_REQUIRE(rq);
    KT_EXPECT_EQ(blk_rq_map_kern(d->q, rq, stack_buf, 0, GFP_KERNEL), -EINVAL);
    KT_EXPECT_EQ(blk_rq_map_kern(d->q, rq, nullptr, 512, GFP_KERNEL), -EINVAL);
    KT_EXPECT_EQ(blk_rq_map_kern(d->q, rq, stack_buf, (d->q->limits.max_hw_sectors << 9) + 512, GFP_KERNEL),
                 -EINVAL);
    KT_EXPECT(!rq->bio);
    blk_put_request(rq);
    ktd::destroy(d);
}

KTEST(blk_map, a_copied_user_read_without_an_address_space_unmaps_with_eintr)
{
    KT_REQUIRE(!get_current()->mm);
    ktd::disk *d = scsi_disk();
    KT_REQUIRE(d);
    request *rq = read10(d, 0, 8);
    KT_REQUIRE(rq);
    iovec iov;
    iov_iter it;
    KT_REQUIRE(!import_single_range(ITER_DEST, reinterpret_cast<void __user *>(0x10000003), 4096, &iov, &it));
    // Nothing of the user buffer is touched before the command runs.
    KT_EXPECT_EQ(blk_rq_map_user_iov(d->q, rq, nullptr, &it, GFP_KERNEL), 0);
    KT_EXPECT_EQ(blk_rq_bytes(rq), 4096u);
    KT_EXPECT_EQ(iov_iter_count(&it), 4096u); // the caller's iterator is left alone
    bio *first = rq->bio;
    KT_REQUIRE(first && first->private_data);
    blk_execute_rq(d->q, nullptr, rq, false);
    KT_EXPECT_EQ(blk_rq_unmap_user(first), -EINTR);
    blk_put_request(rq);

    // A kernel iterator is refused and leaves no bios.
    rq = read10(d, 0, 1);
    KT_REQUIRE(rq);
    u8 kbuf[16];
    kvec kv = {kbuf, sizeof(kbuf)};
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(kbuf));
    KT_EXPECT_EQ(blk_rq_map_user_iov(d->q, rq, nullptr, &it, GFP_KERNEL), -EINVAL);
    KT_EXPECT(!rq->bio);
    blk_put_request(rq);
    ktd::destroy(d);
}
