// Terminals: the line record, drivers and their operations, line
// disciplines with their lock, flip buffers and ports.
#pragma once
#include <uapi/termios.h>
#include <morvu/types.h>
#include <morvu/errno.h>
#include <morvu/list.h>
#include <morvu/llist.h>
#include <morvu/atomic.h>
#include <morvu/spinlock.h>
#include <morvu/mutex.h>
#include <morvu/rwsem.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>
#include <morvu/refcount.h>
#include <morvu/bitops.h>
#include <morvu/kdev_t.h>

// Shared declarations of the terminal layer, tying a terminal to its driver, its line discipline
// and its port. Input starts at the port: flip_insert_char puts a character and, where the buffer
// has room for them, its flag byte into the tail buffer of the port's queue, and turns to
// __tty_insert_flip_char when that buffer can't take it. Receive callbacks exist at two levels,
// tty_port_client_ops for the port and tty_ldisc_ops for the discipline. A tty_struct points to
// its driver, operations, discipline instance and port, and the port points back to a tty_struct.
// The discipline pointer has a lock of its own, ldisc_semaphore, whose down calls can end without
// the lock.
struct file;
struct device;
struct module;
struct seq_file;
struct pid_object;
struct proc_dir_entry;
struct poll_request;
struct cdev;
struct fasync_struct;
struct tty_struct;
struct tty_driver;
struct tty_port;
struct inode;
struct kiocb;
struct iov_iter;
struct file_operations;
struct task_struct;
struct device_class;

// ENOIOCTLCMD, seen only between the layers of the ioctl path, comes from
// the kernel's error list.

constexpr int TTY_MAGIC = 0x5401;
constexpr int TTY_DRIVER_MAGIC = 0x5402;
constexpr int TTY_LDISC_MAGIC_VALUE = 0x5403;

extern const termios_record tty_std_termios;

// Terminal flag bits (bit numbers).
constexpr unsigned int TTY_FLAG_THROTTLED = 0, TTY_FLAG_IO_ERROR = 1, TTY_FLAG_OTHER_CLOSED = 2,
                       TTY_FLAG_EXCLUSIVE = 3, TTY_FLAG_WRITE_WAKEUP = 5, TTY_FLAG_LDISC_OPEN = 11,
                       TTY_FLAG_PTY_LOCK = 16, TTY_FLAG_NO_WRITE_SPLIT = 17, TTY_FLAG_HUNG_UP = 18,
                       TTY_FLAG_HANGING_UP = 19, TTY_FLAG_LDISC_CHANGING = 20, TTY_FLAG_LDISC_HALTED = 22;

// Driver flags.
constexpr u32 TTY_DRV_INSTALLED = 0x01, TTY_DRV_RESET_TERMIOS = 0x02, TTY_DRV_REAL_RAW = 0x04,
              TTY_DRV_DYNAMIC_DEV = 0x08, TTY_DRV_DEVPTS_MEM = 0x10, TTY_DRV_HARDWARE_BREAK = 0x20,
              TTY_DRV_DYNAMIC_ALLOC = 0x40, TTY_DRV_UNNUMBERED_NODE = 0x80;

constexpr s16 TTY_TYPE_SYSTEM = 1, TTY_TYPE_CONSOLE = 2, TTY_TYPE_SERIAL = 3, TTY_TYPE_PTY = 4;
constexpr s16 PTY_SUBTYPE_MASTER = 1, PTY_SUBTYPE_SLAVE = 2;

// Flip-buffer flag bytes.
constexpr u8 TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4;

// A driver's operations; an empty slot selects the default its caller
// documents. The slots stay in this order.
struct tty_operations {
    // Each slot has a null default, so a driver's table names just the operations it implements
    // and the rest are null instead of indeterminate. Code that calls through a slot has to allow
    // for that null.
    tty_struct *(*lookup)(tty_driver *driver, file *f, int index) = nullptr;
    int (*install)(tty_driver *driver, tty_struct *tty) = nullptr;
    void (*remove)(tty_driver *driver, tty_struct *tty) = nullptr;
    int (*open)(tty_struct *tty, file *f) = nullptr;
    void (*close)(tty_struct *tty, file *f) = nullptr;
    void (*shutdown)(tty_struct *tty) = nullptr;
    void (*cleanup)(tty_struct *tty) = nullptr;
    int (*write)(tty_struct *tty, const u8 *buf, int count) = nullptr;
    int (*put_char)(tty_struct *tty, u8 ch) = nullptr;
    void (*flush_chars)(tty_struct *tty) = nullptr;
    unsigned int (*write_room)(tty_struct *tty) = nullptr;
    unsigned int (*chars_in_buffer)(tty_struct *tty) = nullptr;
    int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg) = nullptr;
    long (*compat_ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg) = nullptr;
    void (*set_termios)(tty_struct *tty, const termios_record *old) = nullptr;
    void (*throttle)(tty_struct *tty) = nullptr;
    void (*unthrottle)(tty_struct *tty) = nullptr;
    void (*stop)(tty_struct *tty) = nullptr;
    void (*start)(tty_struct *tty) = nullptr;
    void (*hangup)(tty_struct *tty) = nullptr;
    int (*break_ctl)(tty_struct *tty, int state) = nullptr;
    void (*flush_buffer)(tty_struct *tty) = nullptr;
    void (*set_ldisc)(tty_struct *tty) = nullptr;
    void (*wait_until_sent)(tty_struct *tty, int timeout) = nullptr;
    void (*send_xchar)(tty_struct *tty, u8 ch) = nullptr;
    int (*tiocmget)(tty_struct *tty) = nullptr;
    int (*tiocmset)(tty_struct *tty, unsigned int set, unsigned int clear) = nullptr;
    int (*resize)(tty_struct *tty, winsize_record *ws) = nullptr;
    int (*get_icount)(tty_struct *tty, serial_icounter_record *icount) = nullptr;
    int (*get_serial)(tty_struct *tty, serial_info_record *p) = nullptr;
    int (*set_serial)(tty_struct *tty, serial_info_record *p) = nullptr;
    void (*show_fdinfo)(tty_struct *tty, seq_file *m) = nullptr;
    // Works from a seq_file and an untyped pointer, with no tty_struct argument, so it can't
    // assume that a terminal is at hand.
    int (*proc_show)(seq_file *m, void *data) = nullptr;
};
// Adding or dropping a slot without changing the 33 stops the build. Swapping two slots keeps the
// size and passes, so the order has to be checked by eye.
static_assert(sizeof(tty_operations) == 33 * sizeof(void *));

struct tty_driver {
    int magic;
    refcount_t kref;
    cdev **char_devs;
    module *owner;
    const char *driver_name;
    const char *name;
    int name_base;
    int major;
    int minor_start;
    unsigned int num;
    s16 type;
    s16 subtype;
    termios_record init_termios;
    u32 flags;
    proc_dir_entry *proc_entry;
    tty_driver *other;
    // This and the next two are arrays of pointers held by the driver and not by a terminal, so
    // what they refer to can outlast a single tty_struct.
    tty_struct **line_ttys;
    tty_port **line_ports;
    termios_record **saved_termios;
    void *driver_state;
    const tty_operations *ops;
    list_head driver_list;
};

// The discipline lock: writer-preferring, time-limited.
struct ldisc_semaphore {
    // Two counts in one word. The low 16 bits hold the active holders and the upper part goes down
    // by one for each wait bias. Two readers give 2; one waiter added to them gives 2 - 65536 =
    // -65534, whose low 16 bits are still 2.
    long count;
    spinlock_t wait_lock;
    unsigned int wait_readers;
    list_head read_wait;
    list_head write_wait;
};
// Masks out the active holders. The field has room for 65535 of them; one more would carry into
// the waiter part.
constexpr long LDSEM_ACTIVE_MASK = 0xffff;
constexpr long LDSEM_UNLOCKED = 0;
constexpr long LDSEM_ACTIVE_BIAS = 1;
// Equal to -(LDSEM_ACTIVE_MASK + 1), so adding or removing it leaves the active part untouched.
// The two constants have to change together.
constexpr long LDSEM_WAIT_BIAS = -65536;
constexpr long LDSEM_READ_BIAS = LDSEM_ACTIVE_BIAS;
// Evaluates to -65535: negative like a count with waiters, but with 1 in the active part. A
// negative count alone therefore doesn't tell a writer from a waiter; the active part has to be
// looked at as well.
constexpr long LDSEM_WRITE_BIAS = LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS;
// The same value as MAX_SCHEDULE_TIMEOUT in timer.h, which this header doesn't include, so a
// change to one doesn't carry over to the other.
constexpr long LDSEM_NO_TIMEOUT = 0x7fffffff;

void ldisc_sem_init(ldisc_semaphore *sem);
// The result has to be looked at, because a timed wait can end without the lock. Calling
// ldisc_sem_up_read after such a failure would take off a bias that was not added.
[[nodiscard]] int ldisc_sem_down_read(ldisc_semaphore *sem, long timeout);
[[nodiscard]] int ldisc_sem_read_trylock(ldisc_semaphore *sem);
void ldisc_sem_up_read(ldisc_semaphore *sem);
[[nodiscard]] int ldisc_sem_down_write(ldisc_semaphore *sem, long timeout);
// Read and write holds have different biases, 1 and -65535, so each down needs the up of its own
// kind. The wrong one would leave the count off for good.
void ldisc_sem_up_write(ldisc_semaphore *sem);

struct tty_struct {
    int magic;
    refcount_t kref;
    device *dev;
    tty_driver *driver;
    const tty_operations *ops;
    int index;
    ldisc_semaphore ldisc_sem;
    // The struct keyword declares ldisc_instance here, ahead of its definition further down.
    // Without it the name would be unknown at this point.
    struct ldisc_instance *ldisc;
    sleep_mutex atomic_write_lock;
    sleep_mutex legacy_mutex;
    sleep_mutex throttle_mutex;
    rw_sem termios_rwsem;
    sleep_mutex winsize_mutex;
    // ctrl_lock and flow_lock are spinlocks, unlike the mutexes and the rw_sem above. Code holding
    // one must not sleep, so a sleeping lock that is needed too has to be taken first.
    spinlock_t ctrl_lock;
    spinlock_t flow_lock;
    termios_record termios;
    termios_record termios_locked;
    char name[64];
    pid_object *pgrp;
    pid_object *session;
    // Holds the TTY_FLAG_ values as bit numbers and is changed through the atomic helpers below.
    // The word has 32 bits on this system, so a new flag needs a number below 32. A plain
    // assignment could lose a bit that another CPU sets at the same moment.
    unsigned long flags;
    int count;
    winsize_record winsize;
    // The three bit-fields share one storage unit, so writing one rewrites its neighbours. Writers
    // of any of them need a common lock, or an update to another field can be lost.
    unsigned int stopped : 1;
    unsigned int flow_stopped : 1;
    unsigned int packet : 1;
    u8 ctrl_status;
    unsigned int receive_room;
    int flow_change;
    tty_struct *link;
    fasync_struct *fasync;
    wait_queue write_wait;
    wait_queue read_wait;
    // Embedded in the tty_struct, as is sak_work below. The structure has to stay allocated until
    // a queued run has finished, since the worker reaches the item through this memory.
    work_item hangup_work;
    void *ldisc_data;
    void *driver_data;
    spinlock_t open_files_lock;
    // Head of the list on which tty_open_file records hang by their link member. One terminal can
    // have many open files, each with its own record.
    list_head open_files;
    int closing;
    u8 *write_buf;
    int write_cnt;
    work_item sak_work;
    tty_port *port;
};

// One per open file of a terminal, in the file's private data.
struct tty_open_file {
    tty_struct *tty;
    file *filp;
    list_head link;
};

// Atomic flag-word helpers.
inline bool tty_flag(const tty_struct *tty, unsigned int bit) { return test_bit(bit, &tty->flags); }
// Takes a bit number, not a mask: TTY_FLAG_HUNG_UP is 18 and sets 0x40000. Passing the mask itself
// would address a word far outside flags. The TTY_DRV_ values, in contrast, are masks.
inline void tty_flag_set(tty_struct *tty, unsigned int bit) { set_bit(bit, &tty->flags); }
inline void tty_flag_clear(tty_struct *tty, unsigned int bit) { clear_bit(bit, &tty->flags); }

// Settings helpers.
inline u32 I_FLAG(const tty_struct *tty, u32 f) { return tty->termios.c_iflag & f; }
// Returns the selected bits, not a yes or no. With a mask of several bits a nonzero result means
// that at least one is set; to require them all, compare with the mask. No lock is taken, so two
// calls in a row can see different settings if termios changes in between.
inline u32 O_FLAG(const tty_struct *tty, u32 f) { return tty->termios.c_oflag & f; }
inline u32 C_FLAG(const tty_struct *tty, u32 f) { return tty->termios.c_cflag & f; }
inline u32 L_FLAG(const tty_struct *tty, u32 f) { return tty->termios.c_lflag & f; }

// Line disciplines.
struct tty_ldisc_ops {
    // The first four members have no default. In an aggregate initialiser an omitted num becomes
    // 0, which is the number of N_TTY, so a new discipline has to set it explicitly.
    int magic;
    const char *name;
    int num;
    int flags;
    int (*open)(tty_struct *tty) = nullptr;
    void (*close)(tty_struct *tty) = nullptr;
    void (*flush_buffer)(tty_struct *tty) = nullptr;
    ssize_t (*read)(tty_struct *tty, file *f, u8 *buf, size_t count, void **cookie, unsigned long offset) = nullptr;
    ssize_t (*write)(tty_struct *tty, file *f, const u8 *buf, size_t count) = nullptr;
    int (*ioctl)(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg) = nullptr;
    int (*compat_ioctl)(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg) = nullptr;
    void (*set_termios)(tty_struct *tty, const termios_record *old) = nullptr;
    unsigned int (*poll)(tty_struct *tty, file *f, poll_request *req) = nullptr;
    int (*hangup)(tty_struct *tty) = nullptr;
    // Returns nothing, so a caller can't learn from the call how many of the count characters were
    // taken. receive_buf2 below has the same arguments and an int result.
    void (*receive_buf)(tty_struct *tty, const u8 *cp, const u8 *fp, int count) = nullptr;
    void (*write_wakeup)(tty_struct *tty) = nullptr;
    void (*dcd_change)(tty_struct *tty, unsigned int status) = nullptr;
    int (*receive_buf2)(tty_struct *tty, const u8 *cp, const u8 *fp, int count) = nullptr;
    module *owner = nullptr;
    // A plain int, unlike the refcount_t of terminals, drivers and ports. Increments and
    // decrements aren't atomic and need a lock shared by all who change it.
    int refcount = 0;
};

// Joins an operations table, which several terminals can share, to one terminal. State that
// belongs to one terminal therefore goes into the ldisc_data of its tty_struct and not into the
// table.
struct ldisc_instance {
    tty_ldisc_ops *ops;
    tty_struct *tty;
};

// Discipline numbers run from 0 to 29, which leaves N_NULL at 27 inside the range.
constexpr int LDISC_SLOTS = 30;
constexpr int N_TTY = 0;
constexpr int N_NULL = 27;

extern int ldisc_autoload_setting;

[[nodiscard]] int tty_register_ldisc(int num, tty_ldisc_ops *ops);
[[nodiscard]] int tty_unregister_ldisc(int num);
tty_ldisc_ops *ldisc_ops_acquire(int num);
void ldisc_ops_release(tty_ldisc_ops *ops);
ldisc_instance *ldisc_instance_create(tty_struct *tty, int num);
int ldisc_instance_open(tty_struct *tty, ldisc_instance *ld);
void ldisc_instance_close(tty_struct *tty, ldisc_instance *ld);
void ldisc_instance_destroy(ldisc_instance *ld);
ldisc_instance *tty_ldisc_ref_wait(tty_struct *tty);
ldisc_instance *tty_ldisc_ref(tty_struct *tty);
// Receives just the instance, so the terminal and its ldisc_sem have to be found through ld->tty.
// That member must stay valid for as long as a reference is held.
void tty_ldisc_deref(ldisc_instance *ld);
void tty_ldisc_flush(tty_struct *tty);
[[nodiscard]] int tty_set_ldisc(tty_struct *tty, int num);
// Can fail or run out of time, and tty_ldisc_halt_unlock belongs after a success alone.
[[nodiscard]] int tty_ldisc_halt_lock(tty_struct *tty, long timeout);
void tty_ldisc_halt_unlock(tty_struct *tty);
[[nodiscard]] int tty_ldisc_replace(tty_struct *tty, int num);
[[nodiscard]] int tty_ldisc_try_attach(tty_struct *tty, int num);
void tty_ldisc_hangup_reset(tty_struct *tty, bool reinstate);
void tty_ldisc_release(tty_struct *tty);
[[nodiscard]] int tty_ldisc_open_pair(tty_struct *tty, tty_struct *peer);
[[nodiscard]] int tty_ldisc_attach_default(tty_struct *tty);
void tty_ldisc_detach(tty_struct *tty);
int ldiscs_proc_show(seq_file *m, void *v);
void tty_sysctl_register();

// N_TTY and the null discipline.
void n_tty_setup();
void n_tty_inherit_ops(tty_ldisc_ops *ops);
void n_null_register();
ssize_t n_tty_echo_output(tty_struct *tty);

// Flip buffers.
constexpr int FLIP_CHUNK_MAX = 1792;
constexpr int TTYB_NORMAL_ONLY = 1;
// 655360 bytes are 640 KiB.
constexpr int TTYB_DEFAULT_MEM_LIMIT = 655360;
// FLIP_CHUNK_MAX is 7 times this value, so a size rounded up to a multiple of 256 can reach the
// maximum exactly without passing it.
constexpr int TTYB_SMALL_SIZE = 256;

struct tty_buffer {
    union {
        // Shares its storage with free, so a buffer can be in the queue or on the free list but
        // not both. Read next before the buffer is put on the free list, which overwrites it.
        tty_buffer *next;
        llist_link free;
    };
    int used;
    // Capacity in characters, not bytes. A buffer with flags needs twice as many bytes after the
    // header: with size 256 the characters take offsets 0 to 255 and their flags 256 to 511.
    int size;
    // flip_insert_char advances used and leaves this alone, so stored characters and committed
    // characters are separate counts.
    int commit;
    int read;
    int flags;
};
// The characters, then (unless TTYB_NORMAL_ONLY) their flag bytes, follow
// the header in the same allocation.
inline u8 *tty_buffer_data(tty_buffer *b) { return reinterpret_cast<u8 *>(b + 1); }

struct tty_buffer_head {
    tty_buffer *head;
    work_item work;
    sleep_mutex lock;
    atomic_t priority;
    // Has no character space of its own: tty_buffer_data on it would point at the free member that
    // follows. Its size has to stay 0, so that flip_insert_char finds no room when tail points
    // here and leaves the list alone.
    tty_buffer sentinel;
    llist free;
    atomic_t mem_used;
    int mem_limit;
    // flip_insert_char follows this pointer without a null test, so it must point to a buffer, if
    // need be the sentinel, before the first character arrives.
    tty_buffer *tail;
};

int tty_buffer_request_room(tty_port *port, size_t size);
int tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t size);
int tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t size);
int __tty_insert_flip_char(tty_port *port, u8 ch, u8 flag);
int tty_prepare_flip_string(tty_port *port, u8 **chars, size_t size);
void tty_flip_buffer_push(tty_port *port);
int flip_insert_and_push(tty_port *port, const u8 *chars, size_t size);
unsigned int tty_buffer_space_avail(tty_port *port);
[[nodiscard]] int tty_buffer_set_limit(tty_port *port, int limit);
int tty_ldisc_receive_buf(ldisc_instance *ld, const u8 *p, const u8 *f, int count);
void tty_buffer_lock_exclusive(tty_port *port);
void tty_buffer_unlock_exclusive(tty_port *port);
void tty_buffer_discard(tty_struct *tty, ldisc_instance *ld);
void tty_buffer_kick(tty_port *port);
bool tty_buffer_work_cancel(tty_port *port);
void tty_buffer_work_wait(tty_port *port);
void tty_buffer_head_init(tty_port *port);
void tty_buffer_release_all(tty_port *port);
void tty_buffer_lock_class_set(tty_port *port, int cls);
// Marks the whole run as TTY_NORMAL, which a buffer without flag bytes can also take. The result
// is the count from the call below and has to be compared with size.
inline int tty_insert_flip_string(tty_port *port, const u8 *chars, size_t size)
{
    return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}

// Ports.
struct tty_port_ops {
    int (*carrier_raised)(tty_port *port) = nullptr;
    void (*dtr_rts)(tty_port *port, int on) = nullptr;
    void (*shutdown)(tty_port *port) = nullptr;
    int (*activate)(tty_port *port, tty_struct *tty) = nullptr;
    void (*destruct)(tty_port *port) = nullptr;
};

// These callbacks get the port and not a tty_struct, so a receiver of the port's input need not be
// a terminal.
struct tty_port_client_ops {
    int (*receive_buf)(tty_port *port, const u8 *cp, const u8 *fp, int count) = nullptr;
    void (*write_wakeup)(tty_port *port) = nullptr;
};

constexpr u32 PORT_FLAG_HUP_NOTIFY = 0x1;
// Bit numbers for iflags, while PORT_FLAG_HUP_NOTIFY above is a mask for flags. Used as a mask,
// PORT_IFLAG_ACTIVE would pick bit 1 instead of bit 2.
constexpr unsigned int PORT_IFLAG_INITIALIZED = 0, PORT_IFLAG_ACTIVE = 2;
constexpr unsigned int CLOSING_WAIT_NONE = 65535;

struct tty_port {
    tty_buffer_head buf;
    tty_struct *tty;
    tty_struct *rx_tty;
    const tty_port_ops *ops;
    const tty_port_client_ops *client_ops;
    spinlock_t lock;
    int blocked_open;
    int count;
    wait_queue open_wait;
    wait_queue delta_msr_wait;
    u32 flags;
    unsigned long iflags;
    // console and kopened share one storage unit, so changing one rewrites the other and both need
    // the same lock.
    unsigned int console : 1;
    unsigned int kopened : 1; // opened by tty_kopen: user opens get -EBUSY
    sleep_mutex mutex;
    sleep_mutex buf_mutex;
    u8 *xmit_buf;
    unsigned int close_delay;
    unsigned int closing_wait;
    unsigned int drain_delay;
    refcount_t refcount;
    void *client_data;
};
// Keeps the buffer head and its port at the same address, so that a pointer to one can be
// converted to the other. Putting a member before buf stops the build.
static_assert(__builtin_offsetof(tty_port, buf) == 0);

extern const tty_port_client_ops tty_port_default_client_ops;
void tty_port_init(tty_port *port);
void tty_port_destroy(tty_port *port);
void tty_port_put(tty_port *port);
[[nodiscard]] int tty_port_alloc_xmit_buf(tty_port *port);
void tty_port_free_xmit_buf(tty_port *port);
void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned int index);
device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned int index, device *parent);
device *tty_port_register_device_serdev(tty_port *port, tty_driver *driver, unsigned int index, device *parent);
// The struct keyword in the last parameter declares attribute_group, whose own declaration comes
// much further down; without it this line wouldn't compile.
device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned int index, device *parent,
                                      void *drvdata, const struct attribute_group **groups);
device *tty_port_register_device_attr_serdev(tty_port *port, tty_driver *driver, unsigned int index,
                                             device *parent, void *drvdata, const struct attribute_group **groups);
void tty_port_unregister_device(tty_port *port, tty_driver *driver, unsigned int index);
int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty);
tty_struct *tty_port_tty_get(tty_port *port);
void tty_port_tty_set(tty_port *port, tty_struct *tty);
void tty_port_tty_hangup(tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(tty_port *port);
int tty_port_carrier_raised(tty_port *port);
void tty_port_raise_dtr_rts(tty_port *port);
void tty_port_lower_dtr_rts(tty_port *port);
// Open and close run under the terminal's lock.
int tty_port_open(tty_port *port, tty_struct *tty, file *f);
int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *f);
int tty_port_close_start(tty_port *port, tty_struct *tty, file *f);
void tty_port_close_end(tty_port *port, tty_struct *tty);
void tty_port_close(tty_port *port, tty_struct *tty, file *f);
void tty_port_hangup(tty_port *port);
void tty_port_shutdown_hw(tty_port *port, tty_struct *tty);
unsigned long tty_port_drain_jiffies(const tty_port *port, u32 speed);
// Fast path for a single received character: it stores into the tail buffer and returns 1, or
// hands over to __tty_insert_flip_char and returns its result. It takes no lock, and used is a
// plain int, so callers must allow one writer at a time per port; two could claim the same
// position.
inline int flip_insert_char(tty_port *port, u8 ch, u8 flag)
{
    tty_buffer *b = port->buf.tail;
    // A buffer marked TTYB_NORMAL_ONLY has nowhere to record a flag. TTY_PARITY gives 1 there and
    // takes the slow path even if there is room; TTY_NORMAL gives 0 and can be stored in either
    // kind of buffer.
    int change = (b->flags & TTYB_NORMAL_ONLY) && flag != TTY_NORMAL;
    // With size 256, used 255 still passes and fills the last position; at 256 the test fails and
    // the slow path has to find room.
    if (!change && b->used < b->size) {
        // Without flag bytes, position size + used lies past the end of the allocation, so the
        // store must be skipped. With them, size 256 and used 10 put the flag at offset 266 and
        // the character at 10.
        if (!(b->flags & TTYB_NORMAL_ONLY))
            tty_buffer_data(b)[b->size + b->used] = flag;
        // Advances used after the store, and has to follow the flag store above, which needs the
        // old value to give both the same position.
        tty_buffer_data(b)[b->used++] = ch;
        return 1;
    }
    // Reached when the buffer is full or can't record the flag. Nothing has been stored yet, so
    // the character is passed on whole and isn't entered twice.
    return __tty_insert_flip_char(port, ch, flag);
}

// Settings, flow and flush services.
unsigned int tty_chars_in_buffer(tty_struct *tty);
unsigned int tty_write_room(tty_struct *tty);
void tty_driver_flush_buffer(tty_struct *tty);
// The destination comes first; old is const and is just read.
void tty_termios_copy_hw(termios_record *newt, const termios_record *old);
int tty_termios_hw_change(const termios_record *a, const termios_record *b);
void tty_wait_until_sent(tty_struct *tty, long timeout);
int tty_set_termios(tty_struct *tty, const termios_record *newt);
void tty_throttle(tty_struct *tty);
void tty_unthrottle(tty_struct *tty);
int tty_throttle_guarded(tty_struct *tty);
int tty_unthrottle_guarded(tty_struct *tty);
[[nodiscard]] int tty_perform_flush(tty_struct *tty, unsigned long arg);
[[nodiscard]] int tty_flush_selected(tty_struct *tty, unsigned long arg);
int n_tty_ioctl_helper(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg);
int tty_mode_ioctl(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg);
// Separate bits that can be combined: 3 asks for both the flush and the wait.
constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4;

// Output control and the core's small services.
int tty_put_char(tty_struct *tty, u8 ch);
void stop_tty(tty_struct *tty);
void start_tty(tty_struct *tty);
// For callers that already hold the lock stop_tty takes. Taking a spinlock a second time on the
// same CPU would deadlock.
void stop_tty_nolock(tty_struct *tty);
void start_tty_nolock(tty_struct *tty);
void tty_wakeup(tty_struct *tty);
[[nodiscard]] int tty_send_flow_char(tty_struct *tty, u8 ch);
bool tty_hung_up_p(const file *f);
bool tty_file_is_console(const file *f);
int tty_writer_lock(tty_struct *tty, int ndelay);
void tty_writer_unlock(tty_struct *tty);
void tty_poll_wait(file *f, wait_queue *q, poll_request *req);

// Names and the driver registry.
extern sleep_mutex tty_table_mutex;
// Strings the drivers together through their driver_list member.
extern list_head tty_driver_list;
const char *tty_name(const tty_struct *tty);
const char *tty_driver_name_of(const tty_struct *tty);
// No length is passed, so p must have room for the whole name and its terminating zero. The name
// member of tty_struct has 64 bytes.
void tty_line_name(const tty_driver *driver, int index, char *p);
void tty_node_name(const tty_driver *driver, int index, char *p);
dev_t tty_devnum(const tty_struct *tty);
tty_driver *tty_driver_by_devt(dev_t device, int *index);
[[nodiscard]] int tty_dev_name_to_number(const char *name, dev_t *number);
tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, u32 flags);
void tty_set_operations(tty_driver *driver, const tty_operations *op);
void tty_driver_get(tty_driver *driver);
void tty_driver_kref_put(tty_driver *driver);
void put_tty_driver(tty_driver *driver);

// Terminal lock and job control.
void tty_lock(tty_struct *tty);
// A signal can end the wait without the lock, so tty_unlock may follow a successful result alone.
[[nodiscard]] int tty_lock_intr(tty_struct *tty);
void tty_unlock(tty_struct *tty);
void tty_lock_pair_slave(tty_struct *tty);
void tty_unlock_pair_slave(tty_struct *tty);
void tty_lock_class_set(tty_struct *tty);
pid_object *tty_get_pgrp(tty_struct *tty);
[[nodiscard]] int tty_check_change(tty_struct *tty);
[[nodiscard]] int tty_job_check(tty_struct *tty, int sig);
void tty_kref_get(tty_struct *tty);
void tty_kref_put(tty_struct *tty);

// Speeds.
constexpr u32 TTY_SPEED_OTHER = 0x1f;
// The table has indices 0 to 30, and TTY_SPEED_OTHER is 31, one past its end. That code has to be
// handled before the table is indexed.
constexpr int TTY_SPEED_CODES = 31;
extern const u32 tty_speed_table[TTY_SPEED_CODES];
u32 tty_termios_baud_rate(const termios_record *t);
u32 tty_termios_input_baud_rate(const termios_record *t);
// Input speed comes before output speed, and both are u32, so swapped arguments compile without a
// warning.
void tty_termios_encode_baud_rate(termios_record *t, u32 ibaud, u32 obaud);
void tty_encode_baud_rate(tty_struct *tty, u32 ibaud, u32 obaud);

// Creation, open, release and hang-up.
tty_struct *tty_alloc(tty_driver *driver, int idx);
tty_struct *tty_create(tty_driver *driver, int idx);
int tty_standard_install(tty_driver *driver, tty_struct *tty);
int tty_init_termios(tty_struct *tty);
void tty_save_termios(tty_struct *tty);
[[nodiscard]] int tty_open_existing(tty_struct *tty);
int tty_file_open(inode *in, file *f);
int tty_file_release(inode *in, file *f);
tty_struct *tty_kopen(dev_t device);
void tty_kclose(tty_struct *tty);
void tty_release_struct(tty_struct *tty, int idx);
void tty_hangup(tty_struct *tty);
void tty_vhangup(tty_struct *tty);
void tty_vhangup_current();
void tty_hangup_session_exit(tty_struct *tty);
void do_SAK(tty_struct *tty);
int tty_check_valid(tty_struct *tty, inode *in, const char *routine);
void tty_count_check(tty_struct *tty, const char *routine);
extern const file_operations tty_file_ops;
extern const file_operations console_file_ops;
extern const file_operations hung_up_file_ops;

// File operations and the core's ioctls.
ssize_t tty_file_read(kiocb *iocb, iov_iter *to);
ssize_t tty_file_write(kiocb *iocb, iov_iter *from);
ssize_t console_file_write(kiocb *iocb, iov_iter *from);
unsigned int tty_file_poll(file *f, poll_request *req);
int tty_file_fasync(int fd, file *f, int on);
long tty_file_ioctl(file *f, unsigned int cmd, unsigned long arg);
void tty_file_show_fdinfo(seq_file *m, file *f);
int tty_do_resize(tty_struct *tty, winsize_record *ws);
[[nodiscard]] int tty_timed_break(tty_struct *tty, unsigned int ms);
void tty_default_file_ops(file_operations *fops);
extern file *console_redirect;

// Registration and device nodes.
struct attribute_group;
[[nodiscard]] int tty_register_driver(tty_driver *driver);
int tty_unregister_driver(tty_driver *driver);
device *tty_register_device(tty_driver *driver, unsigned int index, device *parent);
device *tty_register_device_attr(tty_driver *driver, unsigned int index, device *parent, void *drvdata,
                                 const attribute_group **groups);
// Names the device by driver and index, the pair given at registration, so the caller need not
// keep the device pointer.
void tty_unregister_device(tty_driver *driver, unsigned int index);
int tty_class_setup();
int tty_core_setup();
void console_active_attr_notify();
ssize_t console_active_show(char *buf);
extern struct device_class *tty_device_class;

// Job control beyond the checks.
tty_struct *get_current_tty();
void tty_offer_ctty(file *f, tty_struct *tty);
void tty_task_drop_ctty(task_struct *task);
void tty_session_drop_ctty(pid_object *session);
void tty_session_disassociate(int on_exit);
void tty_detach_ctty();
int tty_signal_session_hangup(tty_struct *tty, int exit_session);
int tty_job_ioctl(tty_struct *tty, tty_struct *real, file *f, unsigned int cmd, unsigned long arg);
