// Entries under /proc: directories, files whose reads and writes go to a
// registrant's operations (or a seq_file producer), and symbolic links.
// Removal drains: when it returns no call into the registrant's operations
// runs any more, and files still open get errors.
#pragma once
#include <morvu/types.h>
#include <morvu/seq_file.h>

struct proc_dir_entry;
struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct vm_area_struct;
struct poll_request;
using umode_t = unsigned short;

// The entry can never be removed; its calls skip the use counting (bit 0
// of both an entry's flags and a table's flags).
constexpr u32 PROC_FLAG_PERMANENT = 0x1;

struct proc_ops {
    u32 flags = 0;
    int (*open)(inode *in, file *f) = nullptr;
    ssize_t (*read)(file *f, char *ubuf, size_t count, loff_t *pos) = nullptr;
    ssize_t (*read_iter)(kiocb *iocb, iov_iter *to) = nullptr;
    ssize_t (*write)(file *f, const char *ubuf, size_t count, loff_t *pos) = nullptr;
    loff_t (*lseek)(file *f, loff_t offset, int whence) = nullptr;
    int (*release)(inode *in, file *f) = nullptr;
    unsigned int (*poll)(file *f, poll_request *req) = nullptr;
    long (*ioctl)(file *f, unsigned int cmd, unsigned long arg) = nullptr;
    int (*mmap)(file *f, vm_area_struct *vma) = nullptr;
    unsigned long (*get_unmapped_area)(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                       unsigned long flags) = nullptr;
};

// Creation: names may hold '/'-separated components resolved from the parent
// (null = /proc), all but the last already present. Null on refusal.
proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *ops,
                                 void *data);
proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *ops);
proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, proc_dir_entry *parent,
                                        const seq_operations *ops, unsigned int state_size, void *data);
inline proc_dir_entry *proc_create_seq(const char *name, umode_t mode, proc_dir_entry *parent,
                                       const seq_operations *ops)
{
    return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}
proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                        int (*show)(seq_file *m, void *v), void *data);
proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, proc_dir_entry *parent, void *data, bool force_lookup);
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data);
proc_dir_entry *proc_create_mount_point(const char *name);
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *target);

// Removal; these may sleep until running calls return.
void remove_proc_entry(const char *name, proc_dir_entry *parent);
[[nodiscard]] int remove_proc_subtree(const char *name, proc_dir_entry *parent);
void proc_remove(proc_dir_entry *de);

void proc_set_size(proc_dir_entry *de, loff_t size);
void proc_set_user(proc_dir_entry *de, u32 uid, u32 gid);
void *PDE_DATA(const inode *in);
void *proc_get_parent_data(const inode *in);
// The data pointer of the entry a seq_file was opened on.
void *pde_data_of(const seq_file *m);

// A /proc file name as a process, task or descriptor number; all ones when
// it is not a canonical decimal number.
unsigned int proc_name_to_number(const char *name, unsigned int len);

// Inode numbers of dynamic entries and of name spaces.
[[nodiscard]] int proc_inum_alloc(unsigned int *inum);
void proc_inum_free(unsigned int inum);

// Start-up of the /proc caches, the fixed tree, /proc/sys and the type.
void proc_startup();

// /proc/tty/driver/<driver name> for terminal drivers with a show operation.
struct tty_driver;
void tty_driver_proc_add(tty_driver *driver);
void tty_driver_proc_remove(tty_driver *driver);
