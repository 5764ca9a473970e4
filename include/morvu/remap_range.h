// Range remapping (cloning and deduplication) and whole-file reading into
// kernel buffers.
#pragma once
#include <morvu/types.h>
#include <morvu/uaccess.h>
#include <morvu/ioctl.h>

struct file;

constexpr unsigned int remap_dedup = 0x1;
constexpr unsigned int remap_can_shorten = 0x2;

// Reading purposes the callers name; this build does not act on them.
enum class kernel_read_file_id { unknown, firmware, module, kexec_image, kexec_initramfs, policy, x509_certificate };

[[nodiscard]] int remap_range_check(file *f, loff_t pos, loff_t len, bool write);
[[nodiscard]] int generic_remap_file_range_prep(file *in, loff_t pos_in, file *out, loff_t pos_out, loff_t *len,
                                                unsigned int remap_flags);
loff_t do_clone_file_range(file *in, loff_t pos_in, file *out, loff_t pos_out, loff_t len, unsigned int remap_flags);
loff_t vfs_dedupe_file_range_one(file *src, loff_t src_pos, file *dst, loff_t dst_pos, loff_t len,
                                 unsigned int remap_flags);

// The bytes read or an error; *buf is allocated when null (and freed again
// on failure).
ssize_t kernel_read_file(file *f, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                         kernel_read_file_id id);
ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                   kernel_read_file_id id);
ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
                                          size_t *file_size, kernel_read_file_id id);
ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                 kernel_read_file_id id);
