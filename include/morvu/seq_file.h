// Sequential record files: a producer's records turned into the byte stream
// of a read-only text file. Output operations mark a full buffer by setting
// the fill count to the size; the engine then retries the record with a
// buffer twice as large.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/sprintf.h>

struct seq_file;
struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct path;
struct dentry;

struct seq_operations {
    void *(*start)(seq_file *m, loff_t *pos);
    void (*stop)(seq_file *m, void *v);
    void *(*next)(seq_file *m, void *v, loff_t *pos);
    int (*show)(seq_file *m, void *v);
};
// The iterator operations of a sequential file.
using seq_ops = seq_operations;

struct seq_file {
    char *buf = nullptr;
    size_t size = 0;
    size_t from = 0;
    size_t count = 0;
    size_t pad_until = 0;
    loff_t index = 0;
    loff_t read_pos = 0;
    sleep_mutex lock = {};
    const seq_operations *op = nullptr;
    int poll_event = 0;
    const struct file *file = nullptr;
    void *private_data = nullptr;
};

// The start operation's header-line token.
#define SEQ_START_TOKEN (reinterpret_cast<void *>(1))
constexpr int SEQ_SKIP = 1;
constexpr size_t SEQ_BUF_MAX = 0x7ffff000;

inline bool seq_has_overflowed(const seq_file *m) { return m->count == m->size; }
inline void seq_set_overflow(seq_file *m) { m->count = m->size; }
// The room left for a direct writer, and the commit of what it wrote (a
// negative length marks overflow).
size_t seq_get_buf(seq_file *m, char **bufp);
void seq_commit(seq_file *m, int num);

[[nodiscard]] int seq_open(file *f, const seq_operations *op);
void *__seq_open_private(file *f, const seq_ops *op, int psize);
[[nodiscard]] int seq_open_private(file *f, const seq_ops *op, int psize);
[[nodiscard]] int single_open(file *f, int (*show)(seq_file *, void *), void *data);
[[nodiscard]] int single_open_size(file *f, int (*show)(seq_file *, void *), void *data, size_t size);
int seq_release(inode *in, file *f);
int seq_release_private(inode *in, file *f);
int single_release(inode *in, file *f);
ssize_t seq_read_iter(kiocb *iocb, iov_iter *iter);
ssize_t seq_read(file *f, char *ubuf, size_t size, loff_t *ppos);
loff_t seq_lseek(file *f, loff_t offset, int whence);

__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
__printf(2, 0) void seq_vprintf(seq_file *m, const char *fmt, va_list args);
void seq_puts(seq_file *m, const char *s);
inline void seq_putc(seq_file *m, char c)
{
    if (m->count >= m->size)
        return;
    m->buf[m->count++] = c;
}
int seq_write(seq_file *m, const void *data, size_t len);
void seq_pad(seq_file *m, char c);
void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ull_padded(seq_file *m, const char *delimiter, unsigned long long num, unsigned int width);
void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num);
void seq_put_hex_value(seq_file *m, const char *delimiter, unsigned long long v, unsigned int width);
void seq_escape(seq_file *m, const char *s, const char *esc);
void seq_escape_mem_ascii(seq_file *m, const char *src, size_t isz);
void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii);
char *mangle_path(char *s, const char *p, const char *esc);
struct path;
struct dentry;
// Escaped path texts; -1 (and overflow) when they do not fit.
int seq_path(seq_file *m, const path *p, const char *esc);
int seq_file_path(seq_file *m, file *f, const char *esc);
int seq_dentry(seq_file *m, dentry *d, const char *esc);
// 1 when p is not below root; 0 with overflow marked when it does not fit.
int seq_path_under_root(seq_file *m, const path *p, const path *root, const char *esc);

list_head *seq_list_start(list_head *head, loff_t pos);
list_head *seq_list_start_head(list_head *head, loff_t pos);
list_head *seq_list_next(void *v, list_head *head, loff_t *ppos);
hlist_node *seq_hlist_start(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_start_head(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_next(void *v, hlist_head *head, loff_t *ppos);
hlist_node *seq_hlist_start_rcu(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_start_head_rcu(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_next_rcu(void *v, hlist_head *head, loff_t *ppos);
hlist_node *seq_hlist_start_percpu(hlist_head *head, int *cpu, loff_t pos);
hlist_node *seq_hlist_next_percpu(void *v, hlist_head *head, int *cpu, loff_t *pos);

void *single_seq_start(seq_file *m, loff_t *pos);
void *single_seq_next(seq_file *m, void *v, loff_t *pos);
void single_seq_stop(seq_file *m, void *v);

void seq_file_start();
