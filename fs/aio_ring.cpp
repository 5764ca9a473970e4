// The arithmetic of asynchronous-I/O rings and the checks of request
// blocks, apart from the contexts so that it needs no machine.
#include <morvu/aio.h>
#include <morvu/errno.h>

unsigned aio_ring_avail(unsigned head, unsigned tail, unsigned nr)
{
    head %= nr;
    tail %= nr;
    return head <= tail ? tail - head : nr - (head - tail);
}

unsigned aio_ring_next_run(unsigned head, unsigned tail, unsigned nr, unsigned long wanted)
{
    if (head == tail)
        return 0;
    unsigned long avail = (head <= tail ? tail : nr) - head;
    if (avail > wanted)
        avail = wanted;
    const unsigned in_page = AIO_EVENTS_PER_PAGE - (head + 1) % AIO_EVENTS_PER_PAGE;
    if (avail > in_page)
        avail = in_page;
    return (unsigned)avail;
}

int aio_iocb_check(const iocb_record *iocb)
{
    if (iocb->aio_reserved2)
        return -EINVAL;
    // Buffer and count must fit a 32-bit address space, the count as a signed size.
    if (iocb->aio_buf > 0xffffffffull || iocb->aio_nbytes > 0xffffffffull || (s32)(u32)iocb->aio_nbytes < 0)
        return -EINVAL;
    return 0;
}
