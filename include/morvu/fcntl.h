// fcntl: descriptor and file flags, duplication, the I/O owner and its
// signal, the asynchronous-notification lists and the commands handed on to
// locks, pipes, seals and write hints.
#pragma once
#include <morvu/types.h>
#include <morvu/uaccess.h>
#include <morvu/rcupdate.h>

struct file;
struct pid_object;
struct fown_record;

constexpr unsigned F_DUPFD = 0;
constexpr unsigned F_GETFD = 1;
constexpr unsigned F_SETFD = 2;
constexpr unsigned F_GETFL = 3;
constexpr unsigned F_SETFL = 4;
constexpr unsigned F_GETLK = 5;
constexpr unsigned F_SETLK = 6;
constexpr unsigned F_SETLKW = 7;
constexpr unsigned F_SETOWN = 8;
constexpr unsigned F_GETOWN = 9;
constexpr unsigned fcntl_set_signal = 10;
constexpr unsigned fcntl_get_signal = 11;
constexpr unsigned F_GETLK64 = 12;
constexpr unsigned F_SETLK64 = 13;
constexpr unsigned F_SETLKW64 = 14;
constexpr unsigned fcntl_set_owner_ex = 15;
constexpr unsigned fcntl_get_owner_ex = 16;
constexpr unsigned F_OFD_GETLK = 36;
constexpr unsigned F_OFD_SETLK = 37;
constexpr unsigned F_OFD_SETLKW = 38;
constexpr unsigned fcntl_set_lease = 0x400;
constexpr unsigned fcntl_get_lease = 0x401;
constexpr unsigned fcntl_dir_notify = 0x402;
constexpr unsigned F_DUPFD_CLOEXEC = 0x406;
constexpr unsigned fcntl_set_pipe_size = 0x407;
constexpr unsigned fcntl_get_pipe_size = 0x408;
constexpr unsigned fcntl_add_seals = 0x409;
constexpr unsigned fcntl_get_seals = 0x40a;
constexpr unsigned fcntl_get_inode_hint = 0x40b;
constexpr unsigned fcntl_set_inode_hint = 0x40c;
constexpr unsigned fcntl_get_file_hint = 0x40d;
constexpr unsigned fcntl_set_file_hint = 0x40e;
constexpr unsigned FD_CLOEXEC = 1;
// The open-flag bits F_SETFL may change.
constexpr u32 fcntl_setfl_mask = 0x60c00;

// Owner types.
constexpr int owner_thread = 0;
constexpr int owner_process = 1;
constexpr int owner_group = 2;

// One entry of an asynchronous-notification list.
struct fasync_struct {
    u32 magic;
    int fa_fd;
    fasync_struct *fa_next;
    file *fa_file;
    rcu_callback_node fa_rcu;
};
constexpr u32 fasync_magic = 0x4601;

constexpr int SIGIO = 29;
constexpr int POLL_IN = 1;
constexpr int POLL_OUT = 2;
constexpr int POLL_MSG = 3;
constexpr int POLL_ERR = 4;
constexpr int POLL_PRI = 5;
constexpr int POLL_HUP = 6;

void fasync_cache_init();
// 1 when an entry was added or removed, 0 when it was updated or absent.
[[nodiscard]] int fasync_helper(int fd, file *f, int on, fasync_struct **list);
void kill_fasync(fasync_struct **list, int sig, int band);
// An entry allocated ahead and put on a list unless the file has one: the
// existing entry (its descriptor updated) or null when fresh was used.
fasync_struct *fasync_alloc();
void fasync_free(fasync_struct *fa);
fasync_struct *fasync_insert_entry(int fd, file *f, fasync_struct **list, fasync_struct *fresh);

void __f_setown(file *f, pid_object *pid, int type, bool force);
[[nodiscard]] int f_setown(file *f, int who, bool force);
void file_owner_clear(file *f);
int file_owner_pid(file *f);
void sigio_send(fown_record *owner, int fd, int band);
int sigurg_send(fown_record *owner);

long fcntl_dispatch(int fd, unsigned cmd, unsigned long arg, file *f);
long fcntl_syscall(unsigned fd, unsigned cmd, unsigned long arg);
long fcntl64_syscall(unsigned fd, unsigned cmd, unsigned long arg);

// What fcntl hands on to locks, pipes and memory files.
struct flock32_record;
struct flock64_record;
[[nodiscard]] long lock_fcntl_get(file *f, unsigned cmd, flock32_record *fl);
[[nodiscard]] long lock_fcntl_set(unsigned fd, file *f, unsigned cmd, flock32_record *fl);
[[nodiscard]] long lock_fcntl_get64(file *f, unsigned cmd, flock64_record *fl);
[[nodiscard]] long lock_fcntl_set64(unsigned fd, file *f, unsigned cmd, flock64_record *fl);
[[nodiscard]] long pipe_size_fcntl(file *f, unsigned cmd, unsigned long arg);

// User lock records (big-endian like all user data).
struct flock32_record {
    s16 l_type;
    s16 l_whence;
    s32 l_start;
    s32 l_len;
    s32 l_pid;
};
static_assert(sizeof(flock32_record) == 16);
struct flock64_record {
    s16 l_type;
    s16 l_whence;
    u32 pad;
    s64 l_start;
    s64 l_len;
    s32 l_pid;
    u32 pad2;
};
static_assert(sizeof(flock64_record) == 32);
