// Byte and element FIFOs. Every copy into the buffer is complete before the
// owning count moves (a compiler barrier suffices on one processor), which
// is what lets one writer and one reader run without a lock.
#include <morvu/kfifo.h>
#include <morvu/scatterlist.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/atomic.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {

unsigned char *fifo_bytes(kfifo *fifo) { return static_cast<unsigned char *>(fifo->data); }

// Byte counts above the largest int are refused as faults.
unsigned long user_copy_in(void *to, const void __user *from, unsigned long n)
{
    if (WARN_ON_ONCE(n > (unsigned long)INT_MAX))
        return n;
    return _copy_from_user(to, from, n);
}

unsigned long user_copy_out(void __user *to, const void *from, unsigned long n)
{
    if (WARN_ON_ONCE(n > (unsigned long)INT_MAX))
        return n;
    return _copy_to_user(to, from, n);
}

void kfifo_copy_in(kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
    unsigned int size = fifo->mask + 1;
    unsigned int esize = fifo->element_size;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    unsigned int l = min(len, size - off);
    memcpy(fifo_bytes(fifo) + off, src, l);
    memcpy(fifo_bytes(fifo), static_cast<const unsigned char *>(src) + l, len - l);
    smp_wmb();
}

void kfifo_copy_out(kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
    unsigned int size = fifo->mask + 1;
    unsigned int esize = fifo->element_size;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    unsigned int l = min(len, size - off);
    memcpy(dst, fifo_bytes(fifo) + off, l);
    memcpy(static_cast<unsigned char *>(dst) + l, fifo_bytes(fifo), len - l);
    smp_wmb();
}

namespace {
// The user copy in either direction: part(fifo bytes, user offset, n)
// copies one contiguous piece and returns the bytes not copied. Returns the
// elements not copied; *copied gets the bytes of whole elements done.
template <typename Part>
unsigned long kfifo_copy_user(kfifo *fifo, unsigned int len, unsigned int off, unsigned int *copied, Part part)
{
    unsigned int size = fifo->mask + 1;
    unsigned int esize = fifo->element_size;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    unsigned int l = min(len, size - off);
    unsigned long ret = part(fifo_bytes(fifo) + off, 0u, l);
    if (unlikely(ret)) {
        ret = DIV_ROUND_UP(ret + len - l, esize);
    } else {
        ret = part(fifo_bytes(fifo), l, len - l);
        if (unlikely(ret))
            ret = DIV_ROUND_UP(ret, esize);
    }
    smp_wmb();
    *copied = len - (unsigned int)ret * esize;
    return ret;
}
} // namespace

unsigned long kfifo_copy_from_user(kfifo *fifo, const void __user *from, unsigned int len, unsigned int off,
                                   unsigned int *copied)
{
    return kfifo_copy_user(fifo, len, off, copied, [from](unsigned char *buf, unsigned int at, unsigned int n) {
        return user_copy_in(buf, static_cast<const char __user *>(from) + at, n);
    });
}

unsigned long kfifo_copy_to_user(kfifo *fifo, void __user *to, unsigned int len, unsigned int off,
                                 unsigned int *copied)
{
    return kfifo_copy_user(fifo, len, off, copied, [to](unsigned char *buf, unsigned int at, unsigned int n) {
        return user_copy_out(static_cast<char __user *>(to) + at, buf, n);
    });
}

// Describes len bytes at buf, merging physically consecutive pages.
int setup_sgl_buf(sg_entry *sgl, unsigned char *buf, int nents, unsigned int len)
{
    if (nents <= 0 || !len)
        return 0;
    int n = 0;
    page *pg = virt_to_page(buf);
    unsigned int off = (unsigned int)(reinterpret_cast<uintptr_t>(buf) & (PAGE_SIZE - 1));
    unsigned int l = 0;
    while (len >= l + PAGE_SIZE - off) {
        l += PAGE_SIZE;
        buf += PAGE_SIZE;
        page *npage = virt_to_page(buf);
        if (page_to_pfn(npage) != page_to_pfn(pg) + l / PAGE_SIZE) {
            sg_set_page(sgl, pg, l - off, off);
            sgl = sg_next(sgl);
            if (++n == nents || !sgl)
                return n;
            pg = npage;
            len -= l - off;
            l = off = 0;
        }
    }
    // A range ending on a page boundary just before a gap leaves nothing.
    if (!len)
        return n;
    sg_set_page(sgl, pg, len, off);
    return n + 1;
}

unsigned int setup_sgl(kfifo *fifo, sg_entry *sgl, int nents, unsigned int len, unsigned int off)
{
    unsigned int size = fifo->mask + 1;
    unsigned int esize = fifo->element_size;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    unsigned int l = min(len, size - off);
    int n = setup_sgl_buf(sgl, fifo_bytes(fifo) + off, nents, l);
    // The wrapped part continues in the next slot of the flat array.
    n += setup_sgl_buf(sgl + n, fifo_bytes(fifo), nents - n, len - l);
    return (unsigned int)n;
}

unsigned int peek_n(kfifo *fifo, size_t recsize)
{
    unsigned char *data = fifo_bytes(fifo);
    unsigned int l = data[fifo->out & fifo->mask];
    if (recsize > 1)
        l |= (unsigned int)data[(fifo->out + 1) & fifo->mask] << 8;
    return l;
}

void poke_n(kfifo *fifo, unsigned int n, size_t recsize)
{
    unsigned char *data = fifo_bytes(fifo);
    data[fifo->in & fifo->mask] = (unsigned char)n;
    if (recsize > 1)
        data[(fifo->in + 1) & fifo->mask] = (unsigned char)(n >> 8);
}

unsigned int out_copy_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize, unsigned int *n)
{
    *n = peek_n(fifo, recsize);
    if (len > *n)
        len = *n;
    kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
    return len;
}

} // namespace

int __kfifo_init(kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
    size /= (unsigned int)esize;
    if (size >= 2 && !is_power_of_2(size))
        size = (unsigned int)rounddown_pow_of_two(size);
    fifo->in = 0;
    fifo->out = 0;
    fifo->element_size = (u32)esize;
    fifo->data = buffer;
    if (size < 2) {
        fifo->mask = 0;
        return -EINVAL;
    }
    fifo->mask = size - 1;
    return 0;
}

int __kfifo_alloc(kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->element_size = (u32)esize;
    fifo->data = nullptr;
    fifo->mask = 0;
    if (size > (1u << 31))
        return -ENOMEM;
    size = (unsigned int)roundup_pow_of_two(size);
    if (size < 2)
        return -EINVAL;
    u32 bytes;
    if (__builtin_mul_overflow(size, esize, &bytes))
        return -ENOMEM;
    fifo->data = kmalloc(bytes, gfp);
    if (!fifo->data)
        return -ENOMEM;
    fifo->mask = size - 1;
    return 0;
}

void __kfifo_free(kfifo *fifo)
{
    kfree(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->element_size = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}

unsigned int __kfifo_in(kfifo *fifo, const void *buf, unsigned int len)
{
    len = min(len, kfifo_unused(fifo));
    kfifo_copy_in(fifo, buf, len, fifo->in);
    fifo->in += len;
    return len;
}

unsigned int __kfifo_out_peek(kfifo *fifo, void *buf, unsigned int len)
{
    len = min(len, fifo->in - fifo->out);
    kfifo_copy_out(fifo, buf, len, fifo->out);
    return len;
}

unsigned int __kfifo_out(kfifo *fifo, void *buf, unsigned int len)
{
    len = __kfifo_out_peek(fifo, buf, len);
    fifo->out += len;
    return len;
}

int __kfifo_from_user(kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied)
{
    if (fifo->element_size != 1)
        len /= fifo->element_size;
    len = min<unsigned long>(len, kfifo_unused(fifo));
    unsigned long ret = kfifo_copy_from_user(fifo, from, (unsigned int)len, fifo->in, copied);
    int err = 0;
    if (unlikely(ret)) {
        len -= ret;
        err = -EFAULT;
    }
    fifo->in += (unsigned int)len;
    return err;
}

int __kfifo_to_user(kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied)
{
    if (fifo->element_size != 1)
        len /= fifo->element_size;
    len = min<unsigned long>(len, fifo->in - fifo->out);
    unsigned long ret = kfifo_copy_to_user(fifo, to, (unsigned int)len, fifo->out, copied);
    int err = 0;
    if (unlikely(ret)) {
        len -= ret;
        err = -EFAULT;
    }
    fifo->out += (unsigned int)len;
    return err;
}

unsigned int __kfifo_dma_in_prepare(kfifo *fifo, sg_entry *sgl, int nents, unsigned int len)
{
    len = min(len, kfifo_unused(fifo));
    return setup_sgl(fifo, sgl, nents, len, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(kfifo *fifo, sg_entry *sgl, int nents, unsigned int len)
{
    len = min(len, fifo->in - fifo->out);
    return setup_sgl(fifo, sgl, nents, len, fifo->out);
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
    unsigned int max = (1u << (recsize << 3)) - 1;
    return len > max ? max : len;
}

unsigned int __kfifo_len_r(kfifo *fifo, size_t recsize) { return peek_n(fifo, recsize); }

unsigned int __kfifo_in_r(kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > kfifo_unused(fifo))
        return 0;
    poke_n(fifo, len, recsize);
    kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
    fifo->in += len + (unsigned int)recsize;
    return len;
}

void __kfifo_skip_r(kfifo *fifo, size_t recsize)
{
    unsigned int n = peek_n(fifo, recsize);
    fifo->out += n + (unsigned int)recsize;
}

unsigned int __kfifo_out_peek_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    if (fifo->in == fifo->out)
        return 0;
    unsigned int n;
    return out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    if (fifo->in == fifo->out)
        return 0;
    unsigned int n;
    len = out_copy_r(fifo, buf, len, recsize, &n);
    // The part of the record the caller had no room for is dropped.
    fifo->out += n + (unsigned int)recsize;
    return len;
}

int __kfifo_from_user_r(kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
                        size_t recsize)
{
    unsigned int l = __kfifo_max_r((unsigned int)min<unsigned long>(len, U32_MAX), recsize);
    if (l + recsize > kfifo_unused(fifo)) {
        *copied = 0;
        return 0;
    }
    poke_n(fifo, l, recsize);
    if (kfifo_copy_from_user(fifo, from, l, fifo->in + (unsigned int)recsize, copied)) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->in += l + (unsigned int)recsize;
    return 0;
}

int __kfifo_to_user_r(kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied, size_t recsize)
{
    if (fifo->in == fifo->out) {
        *copied = 0;
        return 0;
    }
    unsigned int n = peek_n(fifo, recsize);
    unsigned int l = (unsigned int)min<unsigned long>(len, n);
    if (kfifo_copy_to_user(fifo, to, l, fifo->out + (unsigned int)recsize, copied)) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->out += n + (unsigned int)recsize;
    return 0;
}

unsigned int __kfifo_dma_in_prepare_r(kfifo *fifo, sg_entry *sgl, int nents, unsigned int len, size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > kfifo_unused(fifo))
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned int)recsize);
}

void __kfifo_dma_in_finish_r(kfifo *fifo, unsigned int len, size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    poke_n(fifo, len, recsize);
    fifo->in += len + (unsigned int)recsize;
}

unsigned int __kfifo_dma_out_prepare_r(kfifo *fifo, sg_entry *sgl, int nents, unsigned int len, size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > fifo->in - fifo->out)
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned int)recsize);
}

void __kfifo_dma_out_finish_r(kfifo *fifo, size_t recsize)
{
    unsigned int len = peek_n(fifo, recsize);
    fifo->out += len + (unsigned int)recsize;
}
