// Positions of open files: the seek helpers file systems pick from and the
// seek calls.
#pragma once
#include <morvu/fs.h>
#include <morvu/uaccess.h>

constexpr int seek_set = 0;
constexpr int seek_cur = 1;
constexpr int seek_end = 2;
constexpr int seek_data = 3;
constexpr int seek_hole = 4;
constexpr int seek_max = seek_hole;

constexpr loff_t rw_max_position_small = 0x7fffffff;

loff_t vfs_setpos(file *f, loff_t offset, loff_t maxsize);
loff_t vfs_llseek(file *f, loff_t offset, int whence);
loff_t generic_file_llseek_size(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(file *f, loff_t offset, int whence);
loff_t fixed_size_llseek(file *f, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(file *f, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(file *f, loff_t offset, int whence, loff_t size);
loff_t noop_llseek(file *f, loff_t offset, int whence);
loff_t no_llseek(file *f, loff_t offset, int whence);
loff_t default_llseek(file *f, loff_t offset, int whence);

long lseek_syscall(unsigned fd, s32 offset, unsigned whence);
long llseek_syscall(unsigned fd, unsigned long high, unsigned long low, loff_t __user *result, unsigned whence);
