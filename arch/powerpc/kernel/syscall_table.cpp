// The system-call table: 441 handler words indexed by the call number, at
// the start of the read-only data. Built at compile time from rows; every
// number without a row answers -ENOSYS.
#include <morvu/bpf.h>
#include <morvu/sched.h>
#include <morvu/namei.h>
#include <morvu/mount.h>
#include <morvu/fs_context.h>
#include <morvu/utime.h>
#include <asm/syscall.h>
#include <asm/sigframe.h>
#include <uapi/unistd.h>
#include <morvu/module.h>
#include <uapi/errno.h>
#include <morvu/mmap.h>
#include <morvu/fdtable.h>
#include <morvu/file_rw.h>
#include <morvu/file_open.h>
#include <morvu/random.h>
#include <morvu/syslog.h>
#include <morvu/file_stat.h>
#include <morvu/file_attr.h>
#include <morvu/cred.h>
#include <morvu/pagemap.h>
#include <morvu/writeback.h>
#include <morvu/reboot.h>
#include <morvu/namei_calls.h>
#include <morvu/fcntl.h>
#include <morvu/ioctl.h>
#include <morvu/readdir.h>
#include <morvu/statfs.h>
#include <morvu/pipe.h>
#include <morvu/poll.h>
#include <morvu/binfmts.h>
#include <morvu/clone.h>
#include <morvu/pidfd.h>
#include <morvu/pid_wait.h>
#include <morvu/resource.h>
#include <morvu/pid.h>
#include <morvu/signal.h>
#include <morvu/binfmts.h>
#include <morvu/futex.h>
#include <morvu/ioprio.h>
#include <morvu/msg.h>
#include <morvu/sem.h>
#include <morvu/shm.h>
#include <morvu/mqueue.h>
#include <morvu/posix-timers.h>
#include <morvu/timerfd.h>
#include <morvu/eventfd.h>
#include <morvu/memfd.h>
#include <morvu/swapfile.h>
#include <morvu/signalfd.h>
#include <morvu/eventpoll.h>
#include <morvu/file_lock.h>
#include <morvu/fsnotify.h>
#include <morvu/splice.h>
#include <morvu/aio.h>
#include <morvu/io_uring.h>
#include <morvu/time.h>
#include <morvu/ptrace.h>
#include <morvu/exportfs.h>
#include <morvu/xattr.h>
#include <morvu/membarrier.h>
#include <morvu/nsproxy.h>
#include <morvu/pci.h>
#include <morvu/key.h>
#include <morvu/seccomp.h>
#include <asm/pci-bridge.h>
#include <net/socket.h>

// Turns a list of number and handler pairs into a constant array that is indexed by system-call
// number, entirely during compilation. Handlers with ordinary typed parameters are wrapped so that
// each slot has one common signature of six argument words and the register frame; handlers that
// need the frame are entered as they are. The array is first filled with the adapter of this
// function and then overwritten from the rows, so a number without a row still has a callable
// slot. Static assertions check the rows and the finished array, and the one runtime query
// compares a slot with that same default.
long syscall_not_implemented() { return -ENOSYS; }

// The fork family's full-frame stubs (entry_32.S).
extern "C" long ppc_fork_entry(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                               unsigned long, pt_regs *);
// Like the other stubs here, this already has the table's common form, so its row names it
// directly. Going through sc_adapt would drop the pt_regs argument.
extern "C" long ppc_vfork_entry(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                                unsigned long, pt_regs *);
extern "C" long ppc_clone_entry(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                                unsigned long, pt_regs *);
extern "C" long ppc_clone3_entry(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                                 unsigned long, pt_regs *);

namespace {

// The answer for a type that is not a pointer: integers, enumerations and bool all end here.
// sc_arg uses it to choose the kind of cast.
template <typename T> struct sc_is_pointer {
    static constexpr bool value = false;
};
// Matches pointers to anything, const or not, since T takes up the qualifiers of the pointee. A
// pointer that is itself const would not match, but that cannot come up: the language drops
// top-level const from parameter types in a function's type.
template <typename T> struct sc_is_pointer<T *> {
    static constexpr bool value = true;
};

// Turns one register word into one handler parameter. Integers narrower than the word lose their
// upper bits, so 0x12345 passed to a 16-bit unsigned parameter arrives as 0x2345, and 0xffffffff
// passed to an int arrives as -1. A 64-bit parameter gets just this one word, zero-extended on a
// 32-bit build; two words are not joined here, so a handler that needs a 64-bit value must take
// its halves as separate parameters and combine them itself.
template <typename T> constexpr T sc_arg(unsigned long v)
{
    // The choice has to be made at compile time, because the branch not taken would not compile:
    // static_cast cannot make a pointer from an integer, and reinterpret_cast cannot convert
    // between integers of different types.
    if constexpr (sc_is_pointer<T>::value)
        return reinterpret_cast<T>(v);
    else
        return static_cast<T>(v);
}

// Adapts a handler with typed arguments to the table's common form; the
// compiler reduces it to the argument conversions and a tail call. The
// adapters have no buffers to guard, and with the stack protector on the
// compiler gives every function a frame: on the system-call path that is
// two instructions a call for nothing.
template <unsigned... I> struct sc_index {};
// Goes on both halves of the adapter, call and pass, so that neither brings the guard back and
// both are compiled with the same options. The attribute is a GCC extension.
#define SC_UNGUARDED __attribute__((optimize("no-stack-protector")))

// Declared but not defined, so using it with something that is not a function pointer of the form
// below is a compile error instead of a wrong table entry. The auto parameter lets a row name just
// the function; its type is deduced.
template <auto F> struct sc_adapt;
// Takes the return type R and the parameter types A apart from the handler's pointer type. Each
// handler gets a class of its own with F as a compile-time constant, so the call inside is direct
// and the address of its static member can go into the table.
template <typename R, typename... A, R (*F)(A...)> struct sc_adapt<F> {
    // The words are a0 to a5; a seventh parameter would make pass read beyond the array w. Fewer
    // than six is fine, and the surplus words are then ignored.
    static_assert(sizeof...(A) <= 6, "six argument words at most");
    // The signature has to equal syscall_handler exactly, because the address of this function is
    // what the table stores. The frame parameter has no name and is not passed on, so a handler
    // that must see or change the saved registers cannot be adapted; sys_sigreturn and
    // sys_rt_sigreturn are entered in their rows without it for that reason.
    SC_UNGUARDED static long call(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
                                  unsigned long a4, unsigned long a5, pt_regs *)
    {
        // Puts the separate arguments where they can be picked by index, which a parameter pack
        // needs. Six words are stored whatever the handler takes.
        const unsigned long w[6] = {a0, a1, a2, a3, a4, a5};
        // The GCC builtin __integer_pack(n) expands to 0 up to n-1, so a handler with three
        // parameters gets sc_index<0, 1, 2> and one without parameters gets sc_index<>. The object
        // is empty; the numbers travel in its type.
        return pass(w, sc_index<__integer_pack(sizeof...(A))...>{});
    }
    template <unsigned... I> SC_UNGUARDED static long pass(const unsigned long *w, sc_index<I...>)
    {
        return (long)F(sc_arg<A>(w[I])...);
    }
};

// One assignment of a handler to a number. Rows may stand in any order, since the number and not
// the position selects the slot; syscall_rows_valid checks the numbers during compilation.
struct syscall_row {
    // The index into the table. It must be below NR_SYSCALLS, appear in one row only and be absent
    // from syscall_ni_numbers.
    unsigned nr;
    // Either the call member of an adapter or a function that already has the common signature,
    // such as the fork stubs.
    syscall_handler fn;
};

// Numbers of owners not in the tree yet stay at syscall_not_implemented:
//  VFS objects: 203, 428-433;
//  control groups, namespaces and System V IPC: 262-267, 395-398, 418, 419;
//  asynchronous I/O rings: 425-427.
constexpr syscall_row syscall_rows[] = {
    {__NR_bpf, sc_adapt<bpf_syscall_dispatch>::call},
    {__NR_init_module, sc_adapt<init_module_syscall>::call},
    {__NR_delete_module, sc_adapt<delete_module_syscall>::call},
    {__NR_finit_module, sc_adapt<finit_module_syscall>::call},
    {__NR_sigreturn, sys_sigreturn},
    {__NR_rt_sigreturn, sys_rt_sigreturn},
    {__NR_swapcontext, ppc_swapcontext_entry},
    {__NR_debug_setcontext, __do_sys_debug_setcontext},
    {__NR_nice, sc_adapt<nice_syscall>::call},
    {__NR_syslog, sc_adapt<syslog_syscall>::call},
    {__NR_sched_setparam, sc_adapt<sched_setparam_syscall>::call},
    {__NR_sched_getparam, sc_adapt<sched_getparam_syscall>::call},
    {__NR_sched_setscheduler, sc_adapt<sched_setscheduler_syscall>::call},
    {__NR_sched_getscheduler, sc_adapt<sched_getscheduler_syscall>::call},
    {__NR_sched_yield, sc_adapt<sched_yield_syscall>::call},
    {__NR_sched_get_priority_max, sc_adapt<sched_get_priority_max_syscall>::call},
    {__NR_sched_get_priority_min, sc_adapt<sched_get_priority_min_syscall>::call},
    {__NR_sched_rr_get_interval, sc_adapt<sched_rr_get_interval_syscall>::call},
    {__NR_sched_setaffinity, sc_adapt<affinity_set_syscall>::call},
    {__NR_sched_getaffinity, sc_adapt<affinity_get_syscall>::call},
    {__NR_sched_setattr, sc_adapt<sched_attr_set_syscall>::call},
    {__NR_sched_getattr, sc_adapt<sched_attr_get_syscall>::call},
    {__NR_sched_rr_get_interval_time64, sc_adapt<sched_rr_get_interval_time64_syscall>::call},
    {__NR_brk, sc_adapt<sys_brk>::call},
    {__NR_mmap, sc_adapt<ppc_sys_mmap>::call},
    {__NR_mmap2, sc_adapt<ppc_sys_mmap2>::call},
    {__NR_select, sc_adapt<ppc_select>::call},
    {__NR_reboot, sc_adapt<reboot_syscall>::call},
    {__NR_munmap, sc_adapt<sys_munmap>::call},
    {__NR_mprotect, sc_adapt<sys_mprotect>::call},
    {__NR_msync, sc_adapt<sys_msync>::call},
    {__NR_mlock, sc_adapt<sys_mlock>::call},
    {__NR_munlock, sc_adapt<sys_munlock>::call},
    {__NR_mlockall, sc_adapt<sys_mlockall>::call},
    {__NR_munlockall, sc_adapt<sys_munlockall>::call},
    {__NR_mremap, sc_adapt<sys_mremap>::call},
    {__NR_madvise, sc_adapt<sys_madvise>::call},
    {__NR_remap_file_pages, sc_adapt<sys_remap_file_pages>::call},
    {__NR_process_madvise, sc_adapt<sys_process_madvise>::call},
    {__NR_mincore, sc_adapt<sys_mincore>::call},
    {__NR_mlock2, sc_adapt<sys_mlock2>::call},
    {__NR_swapon, sc_adapt<swapon_syscall>::call},
    {__NR_swapoff, sc_adapt<swapoff_syscall>::call},
    {__NR_getcwd, sc_adapt<getcwd_syscall>::call},
    {__NR_mount, sc_adapt<mount_syscall>::call},
    {__NR_umount, sc_adapt<umount_syscall>::call},
    {__NR_umount2, sc_adapt<umount2_syscall>::call},
    {__NR_pivot_root, sc_adapt<pivot_root_syscall>::call},
    {__NR_open_tree, sc_adapt<open_tree_syscall>::call},
    {__NR_move_mount, sc_adapt<move_mount_syscall>::call},
    {__NR_fsmount, sc_adapt<fsmount_syscall>::call},
    {__NR_fsopen, sc_adapt<fsopen_syscall>::call},
    {__NR_fsconfig, sc_adapt<fsconfig_syscall>::call},
    {__NR_fspick, sc_adapt<fspick_syscall>::call},
    {__NR_utime, sc_adapt<utime_syscall>::call},
    {__NR_utimes, sc_adapt<utimes_syscall>::call},
    {__NR_futimesat, sc_adapt<futimesat_syscall>::call},
    {__NR_utimensat, sc_adapt<utimensat_syscall>::call},
    {__NR_utimensat_time64, sc_adapt<utimensat_time64_syscall>::call},
    {__NR_dup, sc_adapt<dup_syscall>::call},
    {__NR_dup2, sc_adapt<dup2_syscall>::call},
    {__NR_dup3, sc_adapt<dup3_syscall>::call},
    {__NR_close, sc_adapt<close_syscall>::call},
    {__NR_close_range, sc_adapt<close_range_syscall>::call},
    {__NR_pipe, sc_adapt<pipe_syscall>::call},
    {__NR_pipe2, sc_adapt<pipe2_syscall>::call},
    {__NR__newselect, sc_adapt<select_syscall>::call},
    {__NR_pselect6, sc_adapt<pselect6_syscall>::call},
    {__NR_pselect6_time64, sc_adapt<pselect6_time64_syscall>::call},
    {__NR_poll, sc_adapt<poll_syscall>::call},
    {__NR_ppoll, sc_adapt<ppoll_syscall>::call},
    {__NR_ppoll_time64, sc_adapt<ppoll_time64_syscall>::call},
    {__NR_lseek, sc_adapt<lseek_syscall>::call},
    {__NR__llseek, sc_adapt<llseek_syscall>::call},
    {__NR_open, sc_adapt<open_syscall>::call},
    {__NR_openat, sc_adapt<openat_syscall>::call},
    {__NR_openat2, sc_adapt<openat2_syscall>::call},
    {__NR_creat, sc_adapt<creat_syscall>::call},
    {__NR_getrandom, sc_adapt<random_syscall_getrandom>::call},
    {__NR_add_key, sc_adapt<add_key_syscall>::call},
    {__NR_request_key, sc_adapt<request_key_syscall>::call},
    {__NR_keyctl, sc_adapt<keyctl_syscall>::call},
    {__NR_oldstat, sc_adapt<old_stat_syscall>::call},
    {__NR_oldlstat, sc_adapt<old_lstat_syscall>::call},
    {__NR_oldfstat, sc_adapt<old_fstat_syscall>::call},
    {__NR_stat, sc_adapt<stat_syscall>::call},
    {__NR_lstat, sc_adapt<lstat_syscall>::call},
    {__NR_fstat, sc_adapt<fstat_syscall>::call},
    {__NR_stat64, sc_adapt<stat64_syscall>::call},
    {__NR_lstat64, sc_adapt<lstat64_syscall>::call},
    {__NR_fstat64, sc_adapt<fstat64_syscall>::call},
    {__NR_fstatat64, sc_adapt<fstatat64_syscall>::call},
    {__NR_statx, sc_adapt<statx_syscall>::call},
    {__NR_ftruncate, sc_adapt<ftruncate_syscall>::call},
    {__NR_ftruncate64, sc_adapt<ftruncate64_syscall>::call},
    {__NR_fallocate, sc_adapt<fallocate_syscall>::call},
    {__NR_chdir, sc_adapt<chdir_syscall>::call},
    {__NR_fchdir, sc_adapt<fchdir_syscall>::call},
    {__NR_chroot, sc_adapt<chroot_syscall>::call},
    {__NR_chmod, sc_adapt<chmod_syscall>::call},
    {__NR_fchmod, sc_adapt<fchmod_syscall>::call},
    {__NR_fchmodat, sc_adapt<fchmodat_syscall>::call},
    {__NR_chown, sc_adapt<chown_syscall>::call},
    {__NR_lchown, sc_adapt<lchown_syscall>::call},
    {__NR_fchown, sc_adapt<fchown_syscall>::call},
    {__NR_fchownat, sc_adapt<fchownat_syscall>::call},
    {__NR_vhangup, sc_adapt<vhangup_syscall>::call},
    {__NR_getgroups, sc_adapt<getgroups_syscall>::call},
    {__NR_setgroups, sc_adapt<setgroups_syscall>::call},
    {__NR_capget, sc_adapt<capget_syscall>::call},
    {__NR_capset, sc_adapt<capset_syscall>::call},
    {__NR_readahead, sc_adapt<readahead_syscall>::call},
    {__NR_fadvise64, sc_adapt<fadvise64_syscall>::call},
    {__NR_fadvise64_64, sc_adapt<ppc_fadvise64_64>::call},
    {__NR_setxattr, sc_adapt<setxattr_syscall>::call},
    {__NR_lsetxattr, sc_adapt<lsetxattr_syscall>::call},
    {__NR_fsetxattr, sc_adapt<fsetxattr_syscall>::call},
    {__NR_getxattr, sc_adapt<getxattr_syscall>::call},
    {__NR_lgetxattr, sc_adapt<lgetxattr_syscall>::call},
    {__NR_fgetxattr, sc_adapt<fgetxattr_syscall>::call},
    {__NR_listxattr, sc_adapt<listxattr_syscall>::call},
    {__NR_llistxattr, sc_adapt<llistxattr_syscall>::call},
    {__NR_flistxattr, sc_adapt<flistxattr_syscall>::call},
    {__NR_removexattr, sc_adapt<removexattr_syscall>::call},
    {__NR_lremovexattr, sc_adapt<lremovexattr_syscall>::call},
    {__NR_fremovexattr, sc_adapt<fremovexattr_syscall>::call},
    {__NR_fsync, sc_adapt<fsync_syscall>::call},
    {__NR_sync, sc_adapt<sync_syscall>::call},
    {__NR_syncfs, sc_adapt<syncfs_syscall>::call},
    {__NR_sync_file_range2, sc_adapt<sync_file_range2_syscall>::call},
    {__NR_bdflush, sc_adapt<bdflush_syscall>::call},
    {__NR_fdatasync, sc_adapt<fdatasync_syscall>::call},
    {__NR_read, sc_adapt<read_syscall>::call},
    {__NR_write, sc_adapt<write_syscall>::call},
    {__NR_pread64, sc_adapt<pread64_syscall>::call},
    {__NR_pwrite64, sc_adapt<pwrite64_syscall>::call},
    {__NR_readv, sc_adapt<readv_syscall>::call},
    {__NR_writev, sc_adapt<writev_syscall>::call},
    {__NR_preadv, sc_adapt<preadv_syscall>::call},
    {__NR_pwritev, sc_adapt<pwritev_syscall>::call},
    {__NR_preadv2, sc_adapt<preadv2_syscall>::call},
    {__NR_pwritev2, sc_adapt<pwritev2_syscall>::call},
    {__NR_truncate, sc_adapt<truncate_syscall>::call},
    {__NR_truncate64, sc_adapt<truncate64_syscall>::call},
    {__NR_mknod, sc_adapt<mknod_syscall>::call},
    {__NR_mknodat, sc_adapt<mknodat_syscall>::call},
    {__NR_mkdir, sc_adapt<mkdir_syscall>::call},
    {__NR_mkdirat, sc_adapt<mkdirat_syscall>::call},
    {__NR_rmdir, sc_adapt<rmdir_syscall>::call},
    {__NR_unlink, sc_adapt<unlink_syscall>::call},
    {__NR_unlinkat, sc_adapt<unlinkat_syscall>::call},
    {__NR_symlink, sc_adapt<symlink_syscall>::call},
    {__NR_symlinkat, sc_adapt<symlinkat_syscall>::call},
    {__NR_link, sc_adapt<link_syscall>::call},
    {__NR_linkat, sc_adapt<linkat_syscall>::call},
    {__NR_rename, sc_adapt<rename_syscall>::call},
    {__NR_renameat, sc_adapt<renameat_syscall>::call},
    {__NR_renameat2, sc_adapt<renameat2_syscall>::call},
    {__NR_access, sc_adapt<access_syscall>::call},
    {__NR_faccessat, sc_adapt<faccessat_syscall>::call},
    {__NR_faccessat2, sc_adapt<faccessat2_syscall>::call},
    {__NR_readlink, sc_adapt<readlink_syscall>::call},
    {__NR_readlinkat, sc_adapt<readlinkat_syscall>::call},
    {__NR_fcntl, sc_adapt<fcntl_syscall>::call},
    {__NR_fcntl64, sc_adapt<fcntl64_syscall>::call},
    {__NR_flock, sc_adapt<flock_syscall>::call},
    {__NR_io_setup, sc_adapt<io_setup_syscall>::call},
    {__NR_io_destroy, sc_adapt<io_destroy_syscall>::call},
    {__NR_io_getevents, sc_adapt<io_getevents_syscall>::call},
    {__NR_io_submit, sc_adapt<io_submit_syscall>::call},
    {__NR_io_cancel, sc_adapt<io_cancel_syscall>::call},
    {__NR_io_pgetevents, sc_adapt<io_pgetevents_syscall>::call},
    {__NR_io_pgetevents_time64, sc_adapt<io_pgetevents_time64_syscall>::call},
    {__NR_io_uring_setup, sc_adapt<io_uring_setup_syscall>::call},
    {__NR_io_uring_enter, sc_adapt<io_uring_enter_syscall>::call},
    {__NR_io_uring_register, sc_adapt<io_uring_register_syscall>::call},
    {__NR_splice, sc_adapt<splice_syscall>::call},
    {__NR_tee, sc_adapt<tee_syscall>::call},
    {__NR_vmsplice, sc_adapt<vmsplice_syscall>::call},
    {__NR_sendfile, sc_adapt<sendfile_syscall>::call},
    {__NR_sendfile64, sc_adapt<sendfile64_syscall>::call},
    {__NR_copy_file_range, sc_adapt<copy_file_range_syscall>::call},
    {__NR_inotify_init, sc_adapt<inotify_init_syscall>::call},
    {__NR_inotify_init1, sc_adapt<inotify_init1_syscall>::call},
    {__NR_inotify_add_watch, sc_adapt<inotify_add_watch_syscall>::call},
    {__NR_inotify_rm_watch, sc_adapt<inotify_rm_watch_syscall>::call},
    {__NR_fanotify_init, sc_adapt<fanotify_init_syscall>::call},
    {__NR_fanotify_mark, sc_adapt<fanotify_mark_syscall>::call},
    {__NR_ioctl, sc_adapt<ioctl_syscall>::call},
    {__NR_readdir, sc_adapt<old_readdir_syscall>::call},
    {__NR_getdents, sc_adapt<getdents_syscall>::call},
    {__NR_getdents64, sc_adapt<getdents64_syscall>::call},
    {__NR_statfs, sc_adapt<statfs_syscall>::call},
    {__NR_fstatfs, sc_adapt<fstatfs_syscall>::call},
    {__NR_statfs64, sc_adapt<statfs64_syscall>::call},
    {__NR_fstatfs64, sc_adapt<fstatfs64_syscall>::call},
    {__NR_ustat, sc_adapt<ustat_syscall>::call},
    {__NR_execve, sc_adapt<execve_syscall>::call},
    {__NR_execveat, sc_adapt<execveat_syscall>::call},
    {__NR_fork, ppc_fork_entry},
    {__NR_vfork, ppc_vfork_entry},
    {__NR_clone, ppc_clone_entry},
    {__NR_clone3, ppc_clone3_entry},
    {__NR_set_tid_address, sc_adapt<set_tid_address_syscall>::call},
    {__NR_unshare, sc_adapt<unshare_syscall>::call},
    {__NR_seccomp, sc_adapt<seccomp_syscall>::call},
    {__NR_pidfd_open, sc_adapt<pidfd_open_syscall>::call},
    {__NR_pidfd_getfd, sc_adapt<pidfd_getfd_syscall>::call},
    {__NR_setns, sc_adapt<setns_syscall>::call},
    {__NR_ipc, sc_adapt<ipc_multiplex>::call},
    {__NR_semget, sc_adapt<semget_syscall>::call},
    {__NR_semctl, sc_adapt<semctl_syscall>::call},
    {__NR_semtimedop_time64, sc_adapt<semtimedop_syscall>::call},
    {__NR_msgget, sc_adapt<msgget_syscall>::call},
    {__NR_msgsnd, sc_adapt<msgsnd_syscall>::call},
    {__NR_msgrcv, sc_adapt<msgrcv_syscall>::call},
    {__NR_msgctl, sc_adapt<msgctl_syscall>::call},
    {__NR_shmget, sc_adapt<shmget_syscall>::call},
    {__NR_shmctl, sc_adapt<shmctl_syscall>::call},
    {__NR_shmat, sc_adapt<shmat_syscall>::call},
    {__NR_shmdt, sc_adapt<shmdt_syscall>::call},
    {__NR_mq_open, sc_adapt<mq_open_syscall>::call},
    {__NR_mq_unlink, sc_adapt<mq_unlink_syscall>::call},
    {__NR_mq_timedsend, sc_adapt<mq_timedsend_syscall>::call},
    {__NR_mq_timedreceive, sc_adapt<mq_timedreceive_syscall>::call},
    {__NR_mq_timedsend_time64, sc_adapt<mq_timedsend_time64_syscall>::call},
    {__NR_mq_timedreceive_time64, sc_adapt<mq_timedreceive_time64_syscall>::call},
    {__NR_mq_notify, sc_adapt<mq_notify_syscall>::call},
    {__NR_mq_getsetattr, sc_adapt<mq_getsetattr_syscall>::call},
    {__NR_exit, sc_adapt<exit_syscall>::call},
    {__NR_exit_group, sc_adapt<exit_group_syscall>::call},
    {__NR_wait4, sc_adapt<wait4_syscall>::call},
    {__NR_waitpid, sc_adapt<waitpid_syscall>::call},
    {__NR_waitid, sc_adapt<waitid_syscall>::call},
    {__NR_getpid, sc_adapt<getpid_syscall>::call},
    {__NR_gettid, sc_adapt<gettid_syscall>::call},
    {__NR_getppid, sc_adapt<getppid_syscall>::call},
    {__NR_getuid, sc_adapt<getuid_syscall>::call},
    {__NR_geteuid, sc_adapt<geteuid_syscall>::call},
    {__NR_getgid, sc_adapt<getgid_syscall>::call},
    {__NR_getegid, sc_adapt<getegid_syscall>::call},
    {__NR_getresuid, sc_adapt<getresuid_syscall>::call},
    {__NR_getresgid, sc_adapt<getresgid_syscall>::call},
    {__NR_setuid, sc_adapt<setuid_syscall>::call},
    {__NR_setgid, sc_adapt<setgid_syscall>::call},
    {__NR_setreuid, sc_adapt<setreuid_syscall>::call},
    {__NR_setregid, sc_adapt<setregid_syscall>::call},
    {__NR_setresuid, sc_adapt<setresuid_syscall>::call},
    {__NR_setresgid, sc_adapt<setresgid_syscall>::call},
    {__NR_setfsuid, sc_adapt<setfsuid_syscall>::call},
    {__NR_setfsgid, sc_adapt<setfsgid_syscall>::call},
    {__NR_times, sc_adapt<times_syscall>::call},
    {__NR_setpgid, sc_adapt<setpgid_syscall>::call},
    {__NR_getpgid, sc_adapt<getpgid_syscall>::call},
    {__NR_getpgrp, sc_adapt<getpgrp_syscall>::call},
    {__NR_getsid, sc_adapt<getsid_syscall>::call},
    {__NR_setsid, sc_adapt<setsid_syscall>::call},
    {__NR_uname, sc_adapt<uname_syscall>::call},
    {__NR_olduname, sc_adapt<olduname_syscall>::call},
    {__NR_oldolduname, sc_adapt<oldolduname_syscall>::call},
    {__NR_sethostname, sc_adapt<sethostname_syscall>::call},
    {__NR_setdomainname, sc_adapt<setdomainname_syscall>::call},
    {__NR_sysinfo, sc_adapt<sysinfo_syscall>::call},
    {__NR_getcpu, sc_adapt<getcpu_syscall>::call},
    {__NR_umask, sc_adapt<umask_syscall>::call},
    {__NR_personality, sc_adapt<personality_syscall>::call},
    {__NR_ugetrlimit, sc_adapt<getrlimit_syscall>::call},
    {__NR_getrlimit, sc_adapt<old_getrlimit_syscall>::call},
    {__NR_setrlimit, sc_adapt<setrlimit_syscall>::call},
    {__NR_prlimit64, sc_adapt<prlimit64_syscall>::call},
    {__NR_getrusage, sc_adapt<getrusage_syscall>::call},
    {__NR_setpriority, sc_adapt<setpriority_syscall>::call},
    {__NR_getpriority, sc_adapt<getpriority_syscall>::call},
    {__NR_ioprio_set, sc_adapt<ioprio_set_call>::call},
    {__NR_ioprio_get, sc_adapt<ioprio_get_call>::call},
    {__NR_prctl, sc_adapt<prctl_syscall>::call},
    {__NR_kill, sc_adapt<kill_syscall>::call},
    {__NR_futex, sc_adapt<futex_syscall>::call},
    {__NR_futex_time64, sc_adapt<futex_time64_syscall>::call},
    {__NR_timer_create, sc_adapt<timer_create_syscall>::call},
    {__NR_timer_settime, sc_adapt<timer_settime_syscall>::call},
    {__NR_timer_gettime, sc_adapt<timer_gettime_syscall>::call},
    {__NR_timer_getoverrun, sc_adapt<timer_getoverrun_syscall>::call},
    {__NR_timer_delete, sc_adapt<timer_delete_syscall>::call},
    {__NR_clock_settime, sc_adapt<clock_settime_syscall>::call},
    {__NR_clock_gettime, sc_adapt<clock_gettime_syscall>::call},
    {__NR_clock_getres, sc_adapt<clock_getres_syscall>::call},
    {__NR_clock_nanosleep, sc_adapt<clock_nanosleep_syscall>::call},
    {__NR_clock_adjtime, sc_adapt<clock_adjtime_syscall>::call},
    {__NR_clock_gettime64, sc_adapt<clock_gettime64_syscall>::call},
    {__NR_clock_settime64, sc_adapt<clock_settime64_syscall>::call},
    {__NR_clock_adjtime64, sc_adapt<clock_adjtime64_syscall>::call},
    {__NR_clock_getres_time64, sc_adapt<clock_getres64_syscall>::call},
    {__NR_clock_nanosleep_time64, sc_adapt<clock_nanosleep64_syscall>::call},
    {__NR_timer_gettime64, sc_adapt<timer_gettime64_syscall>::call},
    {__NR_timer_settime64, sc_adapt<timer_settime64_syscall>::call},
    {__NR_nanosleep, sc_adapt<nanosleep_syscall>::call},
    {__NR_alarm, sc_adapt<alarm_syscall>::call},
    {__NR_getitimer, sc_adapt<getitimer_syscall>::call},
    {__NR_setitimer, sc_adapt<setitimer_syscall>::call},
    {__NR_timerfd_create, sc_adapt<timerfd_create_syscall>::call},
    {__NR_timerfd_settime, sc_adapt<timerfd_settime_syscall>::call},
    {__NR_timerfd_gettime, sc_adapt<timerfd_gettime_syscall>::call},
    {__NR_timerfd_settime64, sc_adapt<timerfd_settime64_syscall>::call},
    {__NR_timerfd_gettime64, sc_adapt<timerfd_gettime64_syscall>::call},
    {__NR_eventfd, sc_adapt<eventfd_syscall>::call},
    {__NR_epoll_create, sc_adapt<epoll_create_syscall>::call},
    {__NR_epoll_create1, sc_adapt<epoll_create1_syscall>::call},
    {__NR_epoll_ctl, sc_adapt<epoll_ctl_syscall>::call},
    {__NR_epoll_wait, sc_adapt<epoll_wait_syscall>::call},
    {__NR_epoll_pwait, sc_adapt<epoll_pwait_syscall>::call},
    {__NR_eventfd2, sc_adapt<eventfd2_syscall>::call},
    {__NR_memfd_create, sc_adapt<memfd_create_syscall>::call},
    {__NR_signalfd, sc_adapt<signalfd_syscall>::call},
    {__NR_signalfd4, sc_adapt<signalfd4_syscall>::call},
    {__NR_get_robust_list, sc_adapt<robust_list_get_syscall>::call},
    {__NR_set_robust_list, sc_adapt<robust_list_set_syscall>::call},
    {__NR_tkill, sc_adapt<tkill_syscall>::call},
    {__NR_tgkill, sc_adapt<tgkill_syscall>::call},
    {__NR_rt_sigqueueinfo, sc_adapt<rt_sigqueueinfo_syscall>::call},
    {__NR_rt_tgsigqueueinfo, sc_adapt<rt_tgsigqueueinfo_syscall>::call},
    {__NR_restart_syscall, sc_adapt<restart_syscall_call>::call},
    {__NR_pause, sc_adapt<pause_syscall>::call},
    {__NR_signal, sc_adapt<signal_syscall>::call},
    {__NR_sigaction, sc_adapt<sigaction_syscall>::call},
    {__NR_sigsuspend, sc_adapt<sigsuspend_syscall>::call},
    {__NR_sigpending, sc_adapt<sigpending_syscall>::call},
    {__NR_sigprocmask, sc_adapt<sigprocmask_syscall>::call},
    {__NR_rt_sigaction, sc_adapt<rt_sigaction_syscall>::call},
    {__NR_rt_sigprocmask, sc_adapt<rt_sigprocmask_syscall>::call},
    {__NR_rt_sigpending, sc_adapt<rt_sigpending_syscall>::call},
    {__NR_rt_sigtimedwait, sc_adapt<rt_sigtimedwait_syscall>::call},
    {__NR_rt_sigsuspend, sc_adapt<rt_sigsuspend_syscall>::call},
    {__NR_sigaltstack, sc_adapt<sigaltstack_syscall>::call},
    {__NR_rt_sigtimedwait_time64, sc_adapt<rt_sigtimedwait_time64_syscall>::call},
    {__NR_time, sc_adapt<time_syscall>::call},
    {__NR_gettimeofday, sc_adapt<gettimeofday_syscall>::call},
    {__NR_ptrace, sc_adapt<ptrace_syscall>::call},
    {__NR_pidfd_send_signal, sc_adapt<pidfd_send_signal_syscall>::call},
    {__NR_name_to_handle_at, sc_adapt<name_to_handle_at_syscall>::call},
    {__NR_open_by_handle_at, sc_adapt<open_by_handle_at_syscall>::call},
    {__NR_stime, sc_adapt<stime_syscall>::call},
    {__NR_settimeofday, sc_adapt<settimeofday_syscall>::call},
    {__NR_adjtimex, sc_adapt<adjtimex_time32>::call},
    {__NR_membarrier, sc_adapt<membarrier_syscall>::call},
    {__NR_socketcall, sc_adapt<socketcall_syscall>::call},
    {__NR_socket, sc_adapt<socket_syscall>::call},
    {__NR_bind, sc_adapt<bind_syscall>::call},
    {__NR_connect, sc_adapt<connect_syscall>::call},
    {__NR_listen, sc_adapt<listen_syscall>::call},
    {__NR_accept, sc_adapt<accept_syscall>::call},
    {__NR_getsockname, sc_adapt<getsockname_syscall>::call},
    {__NR_getpeername, sc_adapt<getpeername_syscall>::call},
    {__NR_socketpair, sc_adapt<socketpair_syscall>::call},
    {__NR_send, sc_adapt<send_syscall>::call},
    {__NR_sendto, sc_adapt<sendto_syscall>::call},
    {__NR_recv, sc_adapt<recv_syscall>::call},
    {__NR_recvfrom, sc_adapt<recvfrom_syscall>::call},
    {__NR_shutdown, sc_adapt<shutdown_syscall>::call},
    {__NR_setsockopt, sc_adapt<setsockopt_syscall>::call},
    {__NR_getsockopt, sc_adapt<getsockopt_syscall>::call},
    {__NR_sendmsg, sc_adapt<sendmsg_syscall>::call},
    {__NR_recvmsg, sc_adapt<recvmsg_syscall>::call},
    {__NR_recvmmsg, sc_adapt<recvmmsg_time32_syscall>::call},
    {__NR_accept4, sc_adapt<accept4_syscall>::call},
    {__NR_sendmmsg, sc_adapt<sendmmsg_syscall>::call},
    {__NR_recvmmsg_time64, sc_adapt<recvmmsg_syscall>::call},
    {__NR_pciconfig_read, sc_adapt<pci_config_read_syscall>::call},
    {__NR_pciconfig_write, sc_adapt<pci_config_write_syscall>::call},
    {__NR_pciconfig_iobase, sc_adapt<pci_iobase_query_call>::call},
};

// The numbers that no owner will ever fill.
constexpr unsigned syscall_ni_numbers[] = {
    17,  31,  32,  35,  44,  51,  53,  56,  58,  68,  69,  86,  98,  101, 110, 112, 113, 123,
    127, 130, 131, 135, 137, 149, 166, 168, 187, 188, 201, 224, 225, 235, 255, 257, 258, 259,
    260, 261, 268, 278, 279, 301, 310, 319, 351, 352, 354, 363, 364, 366, 367, 368, 369, 370,
    371, 372, 373, 374, 375, 376, 377, 382, 384, 385, 386, 387, 389, 390, 391, 392, 415,
};
// Pins the length of the list, so a number added or lost by accident stops the build. A deliberate
// change has to update this count and the message of the later assertion that mentions 71. It
// counts entries only and would not notice one number replaced by another.
static_assert(sizeof(syscall_ni_numbers) / sizeof(syscall_ni_numbers[0]) == 71);

// The default handler, wrapped because syscall_not_implemented takes no arguments and so lacks the
// table's signature. Its address also serves as the mark of an empty slot: there is one such
// adapter function, so comparing a slot with this value tells whether a row filled it.
constexpr syscall_handler syscall_ni_slot = sc_adapt<syscall_not_implemented>::call;

// Works in two passes whose order matters: the default goes into each slot first and the rows
// replace it afterwards. The other way round the fill would wipe out the rows.
constexpr syscall_table_words syscall_table_build()
{
    // The braces start the slots as null pointers. The loop below overwrites them all, so a number
    // without a row leads to a callable function and not to a jump through null.
    syscall_table_words t{};
    // Iterates by reference; with a plain copy the assignments would be lost and the slots would
    // stay null.
    for (auto &fn : t.fn)
        fn = syscall_ni_slot;
    // The row for sigreturn, number 119, replaces the default in fn[119], while fn[17], which has
    // no row, keeps it. If two rows had the same number, the later one would win without a sound,
    // which is why the duplicates are checked separately. A number past the end cannot damage
    // memory, because an out-of-range index is an error during constant evaluation.
    for (const auto &row : syscall_rows)
        t.fn[row.nr] = row.fn;
    return t;
}

// A separate constexpr copy, because the assertions below must read the slots at compile time. The
// exported table is constinit const, and an object of class type declared that way cannot be read
// in a constant expression.
constexpr syscall_table_words syscall_table_value = syscall_table_build();

} // namespace

// The named section lets the linker script choose where the table goes. constinit demands that the
// contents are fixed at build time: no startup code has to fill the table, which could not work in
// read-only data anyway. The extern "C" linkage leaves the symbol unmangled, so assembly can refer
// to it by this name.
extern "C" __attribute__((section(".rodata.syscall_table"))) constinit const syscall_table_words ppc_syscall_table =
    syscall_table_value;

namespace {
// Checks the input list rather than the table, because the table can no longer show some mistakes:
// after the build, a duplicated number looks like any other filled slot. It stops with false at
// the first bad row.
constexpr bool syscall_rows_valid()
{
    // Comparing each row with the earlier ones makes the work quadratic, but the compiler does it
    // once and none of it reaches the running kernel.
    for (unsigned i = 0; i < sizeof(syscall_rows) / sizeof(syscall_rows[0]); i++) {
        // The valid numbers run from 0 to NR_SYSCALLS - 1, so a row numbered 441 is refused and
        // one numbered 440 is accepted.
        if (syscall_rows[i].nr >= NR_SYSCALLS)
            return false;
        // A row for a number listed as unassigned, 17 for example, is a contradiction between the
        // two lists. To give such a number a handler, remove it from syscall_ni_numbers as well
        // and lower the expected count.
        for (unsigned n : syscall_ni_numbers)
            if (syscall_rows[i].nr == n)
                return false;
        // Looking only at earlier rows compares each pair once and keeps a row from matching
        // itself. If the rows at positions 3 and 10 share a number, this finds it at i = 10 and j
        // = 3.
        for (unsigned j = 0; j < i; j++)
            if (syscall_rows[j].nr == syscall_rows[i].nr)
                return false;
    }
    return true;
}
// A failure stops the build but does not say which row is at fault; the three tests above give the
// possible reasons.
static_assert(syscall_rows_valid(), "rows name distinct numbers below 441 and none of the unassigned ones");

// Looks at the finished table, so it also covers the work of syscall_table_build, where
// syscall_rows_valid sees just the rows.
constexpr bool syscall_ni_slots_empty()
{
    // An unassigned number of 441 or more would index past the table, which constant evaluation
    // rejects, so this loop bounds the list as well. Numbers in neither list also keep the default
    // handler, but they are not examined here.
    for (unsigned n : syscall_ni_numbers)
        if (syscall_table_value.fn[n] != syscall_ni_slot)
            return false;
    return true;
}
static_assert(syscall_ni_slots_empty(), "the 71 unassigned numbers answer -ENOSYS");
// 441 slots of 4 bytes make 1764 bytes, which shows that the structure holds the handler words and
// nothing else, without padding. The second condition lets a build with pointers of another size
// pass, where the byte count would differ.
static_assert(sizeof(ppc_syscall_table) == 441 * 4 || sizeof(void *) != 4);
} // namespace

// The range test comes first and guards the array read, so 441 or a larger number gives false
// without touching the table. The answer tells whether a row filled the slot, not whether the call
// will succeed: 17 gives false and 119 gives true, while a handler of its own that returns -ENOSYS
// still counts as implemented.
bool ppc_syscall_implemented(unsigned nr) { return nr < NR_SYSCALLS && ppc_syscall_table.fn[nr] != syscall_ni_slot; }
