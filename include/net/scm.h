// Socket-level control messages: passed files and credentials, and the
// writer that appends a control message to a receiver's buffer.
#pragma once
#include <morvu/types.h>
#include <morvu/uidgid.h>
#include <net/socket.h>

struct file;
struct pid_object;
struct uid_accounting;
struct socket;

// The control-message header in the user's byte order and layout.
struct cmsg_header {
    u32 cmsg_len;
    s32 cmsg_level;
    s32 cmsg_type;
};
constexpr size_t CMSG_HDR_LEN = sizeof(cmsg_header);
constexpr size_t cmsg_align(size_t n) { return (n + 3) & ~size_t(3); }
constexpr size_t cmsg_space(size_t data) { return cmsg_align(CMSG_HDR_LEN + data); }

constexpr int SCM_RIGHTS = 1;
constexpr int SCM_CREDENTIALS = 2;
constexpr int SCM_TIMESTAMPING_OLD = 37;
constexpr int SCM_TIMESTAMPING_NEW = 65;
constexpr int SCM_MAX_FD = 253;

struct scm_file_list {
    s16 count;
    s16 max;
    uid_accounting *user;
    file *fp[SCM_MAX_FD];
};

struct scm_creds {
    s32 pid;
    kuid_t uid;
    kgid_t gid;
};

struct scm_record {
    pid_object *pid;
    scm_file_list *fp;
    scm_creds creds;
};

struct scm_timestamping_internal {
    struct {
        s64 tv_sec;
        long tv_nsec;
    } ts[3];
};

[[nodiscard]] int __scm_send(socket *sock, msg_header *msg, scm_record *scm);
[[nodiscard]] int put_cmsg(msg_header *msg, int level, int type, int len, const void *data);
void put_cmsg_scm_timestamping64(msg_header *msg, const scm_timestamping_internal *tss);
void put_cmsg_scm_timestamping(msg_header *msg, const scm_timestamping_internal *tss);
void scm_detach_fds(msg_header *msg, scm_record *scm);
scm_file_list *scm_fp_dup(const scm_file_list *fpl);
void __scm_destroy(scm_record *scm);
// The pid reference, then the file list.
void scm_release(scm_record *scm);

// Whether a file is an io_uring instance: such files never travel.
bool io_uring_file_is_ring(const file *f);
