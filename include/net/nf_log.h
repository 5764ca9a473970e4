// Packet loggers: a registry by family and logger type, per-name-space
// default bindings, and the line buffers loggers build their text in.
#pragma once
#include <net/netfilter.h>
#include <morvu/compiler.h>

struct module;
struct sysctl_entry;

enum : unsigned int {
    NF_LOG_TYPE_LOG = 0,
    NF_LOG_TYPE_ULOG = 1,
    NF_LOG_TYPE_MAX = 2,
};

// The caller's request: the logger type, then that type's data.
struct nf_log_request {
    u8 type;
    union {
        struct {
            u8 level;
            u8 logflags;
        } log;
        struct {
            u32 copy_len;
            u16 group;
            u16 qthreshold;
            u16 flags;
        } ulog;
    } u;
};

using nf_logfn = void (*)(net_namespace *net, u8 pf, unsigned int hooknum, const skbuff *skb,
                          const net_device *in, const net_device *out, const nf_log_request *req,
                          const char *prefix);

struct nf_logger {
    const char *name;
    unsigned int type;
    nf_logfn logfn;
    module *me;
};

constexpr unsigned int NF_LOG_PREFIXLEN = 128;

extern int sysctl_nf_log_all_netns;

[[nodiscard]] int nf_log_register(u8 pf, const nf_logger *logger);
void nf_log_unregister(const nf_logger *logger);
[[nodiscard]] int nf_log_set(net_namespace *net, u8 pf, const nf_logger *logger);
void nf_log_unset(net_namespace *net, const nf_logger *logger);
[[nodiscard]] int nf_log_bind_pf(net_namespace *net, u8 pf, const nf_logger *logger);
void nf_log_unbind_pf(net_namespace *net, u8 pf);
[[nodiscard]] int nf_logger_find_get(int pf, unsigned int type);
void nf_logger_put(int pf, unsigned int type);
void nf_logger_request_module(int pf, unsigned int type);

__printf(8, 9) void nf_log_packet(net_namespace *net, u8 pf, unsigned int hooknum, const skbuff *skb,
                                   const net_device *in, const net_device *out, const nf_log_request *req,
                                   const char *fmt, ...);
__printf(8, 9) void nf_log_trace(net_namespace *net, u8 pf, unsigned int hooknum, const skbuff *skb,
                                  const net_device *in, const net_device *out, const nf_log_request *req,
                                  const char *fmt, ...);

// A line of at most NF_LOG_BUF_SIZE characters.
constexpr unsigned int NF_LOG_BUF_SIZE = 1024 - (sizeof(unsigned int) + 1);
struct nf_log_buffer {
    unsigned int count;
    char buf[NF_LOG_BUF_SIZE + 1];
};
nf_log_buffer *nf_log_buf_open();
// 0, or -1 once the line is full (it is then cut).
__printf(2, 3) int nf_log_buf_add(nf_log_buffer *m, const char *fmt, ...);
void nf_log_buf_close(nf_log_buffer *m);

[[nodiscard]] int nf_log_sysctl_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);

// The logging name-space operations, registered by netfilter_core_init.
[[nodiscard]] int netfilter_log_init();
