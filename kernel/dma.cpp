// The ISA DMA channel registry: eight channels, each claimed by one owner.
#include <morvu/smp.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/atomic.h>
#include <morvu/string.h>

struct dma_chan {
    unsigned int lock;
    const char *device_id;
};

static dma_chan dma_chan_busy[MAX_DMA_CHANNELS];

int request_dma(unsigned int dmanr, const char *device_id)
{
    if (dmanr >= MAX_DMA_CHANNELS)
        return -EINVAL;
    if (xchg(&dma_chan_busy[dmanr].lock, 1u) != 0)
        return -EBUSY;
    dma_chan_busy[dmanr].device_id = device_id;
    return 0;
}

void free_dma(unsigned int dmanr)
{
    if (dmanr >= MAX_DMA_CHANNELS) {
        printk(KERN_WARNING "Trying to free DMA%d\n", dmanr);
        return;
    }
    if (xchg(&dma_chan_busy[dmanr].lock, 0u) == 0)
        printk(KERN_WARNING "Trying to free free DMA%d\n", dmanr);
}

int dma_proc_show(char *buf, size_t size)
{
    size_t n = 0;
    for (int i = 0; i < MAX_DMA_CHANNELS; i++) {
        if (!dma_chan_busy[i].lock || n + 8 >= size)
            continue;
        buf[n++] = i >= 10 ? (char)('0' + i / 10) : ' ';
        buf[n++] = (char)('0' + i % 10);
        buf[n++] = ':';
        buf[n++] = ' ';
        const char *s = dma_chan_busy[i].device_id ? dma_chan_busy[i].device_id : "";
        size_t l = strlen(s);
        if (n + l + 2 > size)
            l = size - n - 2;
        memcpy(buf + n, s, l);
        n += l;
        buf[n++] = '\n';
    }
    buf[n] = 0;
    return (int)n;
}
