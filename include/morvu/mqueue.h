// POSIX message queues: the user records and the per-queue priority tree,
// one node per priority holding its messages in arrival order.
#pragma once
#include <morvu/msg.h>
#include <morvu/rbtree.h>
#include <morvu/posix-timers.h>

constexpr int MQUEUE_PRIO_MAX = 32768;
constexpr unsigned int MQ_HARD_MSGMAX = 65536;
constexpr unsigned int MQ_HARD_MSGSIZEMAX = 16777216;
constexpr unsigned int MQ_QUEUES_DEFAULT = 256;
constexpr unsigned int MQ_MSG_DEFAULT = 10;
constexpr unsigned int MQ_MSGSIZE_DEFAULT = 8192;
constexpr unsigned int MQUEUE_MAGIC = 0x19800202;

constexpr int NOTIFY_COOKIE_LEN = 32;
// The cookie's last byte as a thread-style registration delivers it.
constexpr u8 NOTIFY_WOKENUP = 1;
constexpr u8 NOTIFY_REMOVED = 2;

struct mq_attr_block {
    s32 mq_flags, mq_maxmsg, mq_msgsize, mq_curmsgs;
    s32 reserved[4];
};
static_assert(sizeof(mq_attr_block) == 32);

struct sigevent_block {
    u32 sigev_value;
    s32 sigev_signo;
    s32 sigev_notify;
    u32 rest[13];
};
static_assert(sizeof(sigevent_block) == 64);

// The bytes a queue charges against its user's limit: the texts and, per
// message, a record and (up to the hard limit) a tree node.
constexpr int mq_queue_charge(u32 maxmsg, u32 msgsize, u32 *out)
{
    const u64 texts = (u64)maxmsg * msgsize;
    if (texts > 0xffffffffull)
        return -75;
    const u64 nodes = maxmsg < 32768 ? maxmsg : 32768;
    const u64 total = texts + 24ull * maxmsg + 24ull * nodes;
    if (total > 0xffffffffull)
        return -75;
    *out = (u32)total;
    return 0;
}

struct mq_prio_node {
    rb_node node;
    list_head msg_list;
    int priority;
};

struct mq_prio_tree {
    rb_root root;
    rb_node *rightmost;
    mq_prio_node *cache;
    long curmsgs;
};

// Queues a message under its priority (the record's type), using the spare
// node before allocating one atomically: 0 or -ENOMEM.
[[nodiscard]] int mq_tree_insert(mq_prio_tree *t, ipc_msg_record *msg);
// Takes the oldest message of the highest priority, or null when empty;
// an emptied node becomes the spare unless one is kept already.
ipc_msg_record *mq_tree_take(mq_prio_tree *t);
// Puts a message back at the head of its priority after a failed copy.
[[nodiscard]] int mq_tree_put_back(mq_prio_tree *t, ipc_msg_record *msg);

struct ipc_ns_record;
struct sysctl_table_header;
sysctl_table_header *mq_sysctl_register();

struct old_timespec32;
struct kernel_timespec;
long mq_open_syscall(const char __user *name, int oflag, u16 mode, mq_attr_block __user *attr);
long mq_unlink_syscall(const char __user *name);
long mq_timedsend_syscall(int fd, const char __user *text, size_t len, unsigned int prio,
                          const old_timespec32 __user *ts);
long mq_timedsend_time64_syscall(int fd, const char __user *text, size_t len, unsigned int prio,
                                 const kernel_timespec __user *ts);
long mq_timedreceive_syscall(int fd, char __user *buf, size_t len, unsigned int __user *prio,
                             const old_timespec32 __user *ts);
long mq_timedreceive_time64_syscall(int fd, char __user *buf, size_t len, unsigned int __user *prio,
                                    const kernel_timespec __user *ts);
long mq_notify_syscall(int fd, const sigevent_block __user *notification);
long mq_getsetattr_syscall(int fd, const mq_attr_block __user *new_attr, mq_attr_block __user *old_attr);
