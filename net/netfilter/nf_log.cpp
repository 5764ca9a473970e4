// Netfilter logging: the registry of loggers by family and type, each name
// space's default logger per family (/proc/net/netfilter/nf_log and
// net/netfilter/nf_log/N), and the line buffers with their emergency spare.
#include <net/nf_log.h>
#include <net/proc_net.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/mm_util.h>
#include <morvu/module.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>

int sysctl_nf_log_all_netns;

namespace {

const nf_logger *loggers[NFPROTO_NUMPROTO][NF_LOG_TYPE_MAX];
DEFINE_MUTEX(nf_log_mutex);

constexpr unsigned int NFLOGGER_NAME_LEN = 64;

// The registered logger of the family whose name, case aside, begins str.
const nf_logger *nf_logger_lookup(int pf, const char *str)
{
    for (unsigned int i = 0; i < NF_LOG_TYPE_MAX; i++) {
        const nf_logger *log = rcu_dereference_protected(loggers[pf][i], 1);
        if (log && !strncasecmp(str, log->name, strlen(log->name)))
            return log;
    }
    return nullptr;
}

} // namespace

int nf_log_register(u8 pf, const nf_logger *logger)
{
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    if (logger->type >= NF_LOG_TYPE_MAX)
        return -EINVAL;
    int ret = 0;
    mutex_lock(&nf_log_mutex);
    if (pf == NFPROTO_UNSPEC) {
        for (unsigned int i = 0; i < NFPROTO_NUMPROTO; i++)
            if (rcu_access_pointer(loggers[i][logger->type]))
                ret = -EEXIST;
        if (!ret)
            for (unsigned int i = 0; i < NFPROTO_NUMPROTO; i++)
                rcu_assign_pointer(loggers[i][logger->type], logger);
    } else if (rcu_access_pointer(loggers[pf][logger->type])) {
        ret = -EEXIST;
    } else {
        rcu_assign_pointer(loggers[pf][logger->type], logger);
    }
    mutex_unlock(&nf_log_mutex);
    return ret;
}

void nf_log_unregister(const nf_logger *logger)
{
    mutex_lock(&nf_log_mutex);
    for (unsigned int i = 0; i < NFPROTO_NUMPROTO; i++)
        if (rcu_access_pointer(loggers[i][logger->type]) == logger)
            RCU_INIT_POINTER(loggers[i][logger->type], nullptr);
    mutex_unlock(&nf_log_mutex);
    synchronize_rcu();
}

int nf_log_set(net_namespace *net, u8 pf, const nf_logger *logger)
{
    if (pf == NFPROTO_UNSPEC || pf >= NFPROTO_NUMPROTO)
        return -EOPNOTSUPP;
    mutex_lock(&nf_log_mutex);
    if (!rcu_access_pointer(net->nf.nf_loggers[pf]))
        rcu_assign_pointer(net->nf.nf_loggers[pf], logger);
    mutex_unlock(&nf_log_mutex);
    return 0;
}

void nf_log_unset(net_namespace *net, const nf_logger *logger)
{
    mutex_lock(&nf_log_mutex);
    for (unsigned int i = 0; i < NFPROTO_NUMPROTO; i++)
        if (rcu_access_pointer(net->nf.nf_loggers[i]) == logger)
            RCU_INIT_POINTER(net->nf.nf_loggers[i], nullptr);
    mutex_unlock(&nf_log_mutex);
}

int nf_log_bind_pf(net_namespace *net, u8 pf, const nf_logger *logger)
{
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    mutex_lock(&nf_log_mutex);
    const nf_logger *found = nf_logger_lookup(pf, logger->name);
    if (!found) {
        mutex_unlock(&nf_log_mutex);
        return -ENOENT;
    }
    rcu_assign_pointer(net->nf.nf_loggers[pf], found);
    mutex_unlock(&nf_log_mutex);
    return 0;
}

void nf_log_unbind_pf(net_namespace *net, u8 pf)
{
    if (pf >= NFPROTO_NUMPROTO)
        return;
    mutex_lock(&nf_log_mutex);
    RCU_INIT_POINTER(net->nf.nf_loggers[pf], nullptr);
    mutex_unlock(&nf_log_mutex);
}

void nf_logger_request_module(int pf, unsigned int type)
{
    if (pf < 0 || pf >= NFPROTO_NUMPROTO || type >= NF_LOG_TYPE_MAX)
        return;
    if (!rcu_access_pointer(loggers[pf][type]))
        (void)request_module("nf-logger-%u-%u", pf, type);
}

int nf_logger_find_get(int pf, unsigned int type)
{
    if (pf == NFPROTO_INET) {
        int ret = nf_logger_find_get(NFPROTO_IPV4, type);
        if (ret)
            return ret;
        ret = nf_logger_find_get(NFPROTO_IPV6, type);
        if (ret)
            nf_logger_put(NFPROTO_IPV4, type);
        return ret;
    }
    if (pf < 0 || pf >= NFPROTO_NUMPROTO || type >= NF_LOG_TYPE_MAX)
        return -ENOENT;
    if (!rcu_access_pointer(loggers[pf][type]))
        (void)request_module("nf-logger-%u-%u", pf, type);
    int ret = -ENOENT;
    rcu_read_lock();
    const nf_logger *logger = rcu_dereference(loggers[pf][type]);
    if (logger && try_module_get(logger->me))
        ret = 0;
    rcu_read_unlock();
    return ret;
}

void nf_logger_put(int pf, unsigned int type)
{
    if (pf == NFPROTO_INET) {
        nf_logger_put(NFPROTO_IPV4, type);
        nf_logger_put(NFPROTO_IPV6, type);
        return;
    }
    if (pf < 0 || pf >= NFPROTO_NUMPROTO || type >= NF_LOG_TYPE_MAX)
        return;
    const nf_logger *logger = rcu_dereference(loggers[pf][type]);
    if (!logger)
        pr_warn_once("nf_logger_put: no logger of family %d type %u\n", pf, type);
    else
        module_put(logger->me);
}

namespace {

void nf_log_vpacket(const nf_logger *logger, net_namespace *net, u8 pf, unsigned int hooknum, const skbuff *skb,
                    const net_device *in, const net_device *out, const nf_log_request *req, const char *fmt,
                    va_list args)
{
    char prefix[NF_LOG_PREFIXLEN];
    vsnprintf(prefix, sizeof(prefix), fmt, args);
    logger->logfn(net, pf, hooknum, skb, in, out, req, prefix);
}

} // namespace

void nf_log_packet(net_namespace *net, u8 pf, unsigned int hooknum, const skbuff *skb, const net_device *in,
                   const net_device *out, const nf_log_request *req, const char *fmt, ...)
{
    if (pf >= NFPROTO_NUMPROTO || (req && req->type >= NF_LOG_TYPE_MAX))
        return;
    rcu_read_lock();
    const nf_logger *logger = req ? rcu_dereference(loggers[pf][req->type]) : rcu_dereference(net->nf.nf_loggers[pf]);
    if (logger) {
        va_list args;
        va_start(args, fmt);
        nf_log_vpacket(logger, net, pf, hooknum, skb, in, out, req, fmt, args);
        va_end(args);
    }
    rcu_read_unlock();
}

void nf_log_trace(net_namespace *net, u8 pf, unsigned int hooknum, const skbuff *skb, const net_device *in,
                  const net_device *out, const nf_log_request *req, const char *fmt, ...)
{
    if (pf >= NFPROTO_NUMPROTO)
        return;
    rcu_read_lock();
    const nf_logger *logger = rcu_dereference(net->nf.nf_loggers[pf]);
    if (logger) {
        va_list args;
        va_start(args, fmt);
        nf_log_vpacket(logger, net, pf, hooknum, skb, in, out, req, fmt, args);
        va_end(args);
    }
    rcu_read_unlock();
}

// ---------------------------------------------------------------------------
// Line buffers

namespace {

nf_log_buffer emergency;
nf_log_buffer *emergency_ptr = &emergency;

} // namespace

nf_log_buffer *nf_log_buf_open()
{
    auto *m = static_cast<nf_log_buffer *>(kmalloc(sizeof(nf_log_buffer), GFP_ATOMIC));
    if (unlikely(!m)) {
        // The spare's holder runs with bottom halves off until it closes it.
        local_bh_disable();
        do {
            m = xchg(&emergency_ptr, nullptr);
        } while (!m);
    }
    m->count = 0;
    return m;
}

int nf_log_buf_add(nf_log_buffer *m, const char *fmt, ...)
{
    if (m->count < NF_LOG_BUF_SIZE) {
        va_list args;
        va_start(args, fmt);
        const int len = vsnprintf(m->buf + m->count, NF_LOG_BUF_SIZE - m->count, fmt, args);
        va_end(args);
        if (likely(len >= 0 && m->count + (unsigned int)len < NF_LOG_BUF_SIZE)) {
            m->count += (unsigned int)len;
            return 0;
        }
    }
    m->count = NF_LOG_BUF_SIZE;
    printk_once(KERN_ERR "netfilter please increase S_SIZE\n");
    return -1;
}

void nf_log_buf_close(nf_log_buffer *m)
{
    m->buf[m->count] = 0;
    printk("%s\n", m->buf);
    if (likely(m != &emergency)) {
        kfree(m);
    } else {
        WRITE_ONCE(emergency_ptr, m);
        local_bh_enable();
    }
}

// ---------------------------------------------------------------------------
// /proc/net/netfilter/nf_log

namespace {

net_namespace *nflog_seq_net(seq_file *s) { return static_cast<net_seq_private_area *>(s->private_data)->net; }

void *nflog_seq_start(seq_file *, loff_t *pos)
{
    mutex_lock(&nf_log_mutex);
    return *pos < NFPROTO_NUMPROTO ? pos : nullptr;
}

void *nflog_seq_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return *pos < NFPROTO_NUMPROTO ? pos : nullptr;
}

void nflog_seq_stop(seq_file *, void *) { mutex_unlock(&nf_log_mutex); }

int nflog_seq_show(seq_file *s, void *v)
{
    const loff_t *pos = static_cast<loff_t *>(v);
    net_namespace *net = nflog_seq_net(s);
    const nf_logger *bound = rcu_dereference_protected(net->nf.nf_loggers[*pos], 1);
    if (!bound)
        seq_printf(s, "%2lld NONE (", (long long)*pos);
    else
        seq_printf(s, "%2lld %s (", (long long)*pos, bound->name);
    if (seq_has_overflowed(s))
        return -ENOSPC;
    for (unsigned int i = 0; i < NF_LOG_TYPE_MAX; i++) {
        const nf_logger *logger = rcu_dereference_protected(loggers[*pos][i], 1);
        if (!logger)
            continue;
        seq_puts(s, logger->name);
        if (i == 0 && rcu_access_pointer(loggers[*pos][i + 1]))
            seq_puts(s, ",");
        if (seq_has_overflowed(s))
            return -ENOSPC;
    }
    seq_puts(s, ")\n");
    if (seq_has_overflowed(s))
        return -ENOSPC;
    return 0;
}

const seq_operations nflog_seq_ops = {
    .start = nflog_seq_start,
    .stop = nflog_seq_stop,
    .next = nflog_seq_next,
    .show = nflog_seq_show,
};

// ---------------------------------------------------------------------------
// net/netfilter/nf_log/N

int nf_log_family_numbers[NFPROTO_NUMPROTO];
char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
sysctl_entry nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];
sysctl_table_header *nf_log_sysctl_fhdr;

const sysctl_entry nf_log_sysctl_ftable[] = {
    {.name = "nf_log_all_netns",
     .data = &sysctl_nf_log_all_netns,
     .maxlen = sizeof(int),
     .mode = 0644,
     .child_table = nullptr,
     .proc_handler = proc_dointvec,
     .poll_record = nullptr,
     .handler_arg1 = nullptr,
     .handler_arg2 = nullptr},
    {},
};

} // namespace

int nf_log_sysctl_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const int pf = *static_cast<const int *>(e->handler_arg1);
    net_namespace *net = static_cast<net_namespace *>(e->data);
    char text[NFLOGGER_NAME_LEN] = "";
    sysctl_entry tmp = *e;
    tmp.data = text;
    tmp.maxlen = sizeof(text);
    if (write) {
        int r = proc_dostring(&tmp, write, buf, lenp, ppos);
        if (r)
            return r;
        if (!strcmp(text, "NONE")) {
            nf_log_unbind_pf(net, (u8)pf);
            return 0;
        }
        mutex_lock(&nf_log_mutex);
        const nf_logger *logger = nf_logger_lookup(pf, text);
        if (!logger) {
            mutex_unlock(&nf_log_mutex);
            return -ENOENT;
        }
        rcu_assign_pointer(net->nf.nf_loggers[pf], logger);
        mutex_unlock(&nf_log_mutex);
        return 0;
    }
    mutex_lock(&nf_log_mutex);
    const nf_logger *logger = rcu_dereference_protected(net->nf.nf_loggers[pf], 1);
    (void)strscpy(text, logger ? logger->name : "NONE", sizeof(text));
    mutex_unlock(&nf_log_mutex);
    return proc_dostring(&tmp, write, buf, lenp, ppos);
}

namespace {

int netfilter_log_sysctl_init(net_namespace *net)
{
    sysctl_entry *table = nf_log_sysctl_table;
    if (net == &init_net) {
        for (unsigned int i = 0; i < NFPROTO_NUMPROTO; i++) {
            snprintf(nf_log_sysctl_fnames[i], sizeof(nf_log_sysctl_fnames[i]), "%d", i);
            nf_log_family_numbers[i] = (int)i;
            nf_log_sysctl_table[i] = {.name = nf_log_sysctl_fnames[i],
                                      .data = nullptr,
                                      .maxlen = NFLOGGER_NAME_LEN,
                                      .mode = 0644,
                                      .child_table = nullptr,
                                      .proc_handler = nf_log_sysctl_handler,
                                      .poll_record = nullptr,
                                      .handler_arg1 = &nf_log_family_numbers[i],
                                      .handler_arg2 = nullptr};
        }
        nf_log_sysctl_fhdr = register_net_sysctl(net, "net/netfilter", nf_log_sysctl_ftable);
        if (!nf_log_sysctl_fhdr)
            return -ENOMEM;
    } else {
        table = static_cast<sysctl_entry *>(kmemdup(nf_log_sysctl_table, sizeof(nf_log_sysctl_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
    }
    for (unsigned int i = 0; i < NFPROTO_NUMPROTO; i++)
        table[i].data = net;
    net->nf.nf_log_dir_header = register_net_sysctl(net, "net/netfilter/nf_log", table);
    if (!net->nf.nf_log_dir_header) {
        if (net == &init_net) {
            unregister_net_sysctl_table(nf_log_sysctl_fhdr);
            nf_log_sysctl_fhdr = nullptr;
        } else {
            kfree(table);
        }
        return -ENOMEM;
    }
    return 0;
}

void netfilter_log_sysctl_exit(net_namespace *net)
{
    const sysctl_entry *table = net->nf.nf_log_dir_header->caller_table;
    unregister_net_sysctl_table(net->nf.nf_log_dir_header);
    net->nf.nf_log_dir_header = nullptr;
    if (net == &init_net) {
        unregister_net_sysctl_table(nf_log_sysctl_fhdr);
        nf_log_sysctl_fhdr = nullptr;
    } else {
        kfree(table);
    }
}

int nf_log_net_init(net_namespace *net)
{
    if (!proc_create_net_data("nf_log", 0444, net->nf.proc_netfilter, &nflog_seq_ops,
                              sizeof(net_seq_private_area), nullptr))
        return -ENOMEM;
    if (netfilter_log_sysctl_init(net)) {
        remove_proc_entry("nf_log", net->nf.proc_netfilter);
        return -ENOMEM;
    }
    return 0;
}

void nf_log_net_exit(net_namespace *net)
{
    netfilter_log_sysctl_exit(net);
    remove_proc_entry("nf_log", net->nf.proc_netfilter);
}

pernet_ops nf_log_net_ops = {.init = nf_log_net_init, .exit = nf_log_net_exit};

} // namespace

int netfilter_log_init() { return register_pernet_subsys(&nf_log_net_ops); }
