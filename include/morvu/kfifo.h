// First-in first-out ring of fixed-size elements, capacity a power of two.
// One writer and one reader may work concurrently without a lock: the
// writer moves only in, the reader only out. Record mode prefixes each
// entry with a 1- or 2-byte length header stored low byte first.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/uaccess.h>

struct sg_entry;

struct kfifo {
    u32 in;  // elements ever written, modulo 2^32
    u32 out; // elements ever read
    u32 mask;
    u32 element_size;
    void *data;
};

[[nodiscard]] int __kfifo_init(kfifo *fifo, void *buffer, unsigned int size, size_t esize);
[[nodiscard]] int __kfifo_alloc(kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp);
void __kfifo_free(kfifo *fifo);

inline unsigned int kfifo_len(const kfifo *fifo) { return fifo->in - fifo->out; }
inline unsigned int kfifo_unused(const kfifo *fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }

unsigned int __kfifo_in(kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(kfifo *fifo, void *buf, unsigned int len);
[[nodiscard]] int __kfifo_from_user(kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied);
[[nodiscard]] int __kfifo_to_user(kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied);
unsigned int __kfifo_dma_in_prepare(kfifo *fifo, sg_entry *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(kfifo *fifo, sg_entry *sgl, int nents, unsigned int len);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(kfifo *fifo, size_t recsize);
void __kfifo_skip_r(kfifo *fifo, size_t recsize);
unsigned int __kfifo_out_peek_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize);
[[nodiscard]] int __kfifo_from_user_r(kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
                                      size_t recsize);
[[nodiscard]] int __kfifo_to_user_r(kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
                                    size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(kfifo *fifo, sg_entry *sgl, int nents, unsigned int len, size_t recsize);
void __kfifo_dma_in_finish_r(kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(kfifo *fifo, sg_entry *sgl, int nents, unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(kfifo *fifo, size_t recsize);
