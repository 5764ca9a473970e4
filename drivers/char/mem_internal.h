// The read, write and open operations of the memory devices of major 1,
// for their operation tables and the tests.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/uaccess.h>

struct file;
struct inode;
struct kiocb;
struct iov_iter;

ssize_t null_read(file *f, char __user *buf, size_t count, loff_t *ppos);
ssize_t null_write(file *f, const char __user *buf, size_t count, loff_t *ppos);
ssize_t null_read_iter(kiocb *iocb, iov_iter *to);
ssize_t null_write_iter(kiocb *iocb, iov_iter *from);
ssize_t zero_read(file *f, char __user *buf, size_t count, loff_t *ppos);
ssize_t zero_read_iter(kiocb *iocb, iov_iter *iter);
ssize_t full_write(file *f, const char __user *buf, size_t count, loff_t *ppos);
int port_open(inode *in, file *f);
ssize_t port_read(file *f, char __user *buf, size_t count, loff_t *ppos);
ssize_t port_write(file *f, const char __user *buf, size_t count, loff_t *ppos);
struct vm_area_struct;
int zero_mmap(file *f, vm_area_struct *vma);
unsigned long zero_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
loff_t null_lseek(file *f, loff_t offset, int whence);
loff_t port_lseek(file *f, loff_t offset, int whence);
[[nodiscard]] int mem_dev_open(inode *in, file *filp);
int mem_chr_init();
// Class "mem", once the start-up made it.
struct device_class;
extern device_class *mem_class;
// The terminal layer's start-up, which the memory devices' start-up runs.
int tty_core_setup();
