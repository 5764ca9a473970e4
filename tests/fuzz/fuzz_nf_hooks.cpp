// Netfilter hook lists under random register, unregister and run steps,
// and random text written to a logger-binding sysctl, against a model: the
// list keeps the model's order, a run calls the model's hooks and returns
// its result, and the binding is the logger the model picks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include "host_names.h"
#include "seam.h"
#include <morvu/errno.h>
#include <morvu/skbuff.h>
#include <morvu/sysctl.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/nf_log.h>

namespace {

constexpr unsigned int POOL = 8;

struct slot {
    nf_hook_record reg;
    unsigned int verdict;
    bool registered;
};
slot pool[POOL];
unsigned int model[POOL], model_len;
unsigned int called[POOL * 2], called_len;

unsigned int pool_hook(void *priv, skbuff *, const nf_hook_context *)
{
    auto *s = static_cast<slot *>(priv);
    if (called_len < POOL * 2)
        called[called_len++] = (unsigned int)(s - pool);
    return s->verdict;
}

void model_insert(unsigned int k)
{
    unsigned int j = 0;
    while (j < model_len && pool[k].reg.priority > pool[model[j]].reg.priority)
        j++;
    memmove(&model[j + 1], &model[j], (model_len - j) * sizeof(model[0]));
    model[j] = k;
    model_len++;
}

void model_remove(unsigned int k)
{
    for (unsigned int j = 0; j < model_len; j++) {
        if (model[j] == k) {
            memmove(&model[j], &model[j + 1], (model_len - j - 1) * sizeof(model[0]));
            model_len--;
            return;
        }
    }
}

void check_list()
{
    const nf_hook_entries *e = init_net.nf.hooks_ipv4[NF_INET_LOCAL_IN];
    unsigned int n = 0;
    if (e) {
        const nf_hook_record **orig = nf_hook_entries_get_hook_records(e);
        for (unsigned int i = 0; i < e->num_hook_entries; i++) {
            if (orig[i] == &nf_hook_dummy_record)
                continue;
            if (n >= model_len || orig[i] != &pool[model[n]].reg)
                abort();
            n++;
        }
    }
    if (n != model_len || (!model_len && e))
        abort();
}

void run_once()
{
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    skb_get(skb);
    called_len = 0;
    int result = 1;
    const nf_hook_entries *e = init_net.nf.hooks_ipv4[NF_INET_LOCAL_IN];
    if (e) {
        const nf_hook_context st = {NF_INET_LOCAL_IN, NFPROTO_IPV4, nullptr, nullptr, nullptr, &init_net, nullptr};
        result = nf_hook_slow(skb, &st, e, 0);
    }
    // The model's walk.
    int want = 1;
    bool freed = false;
    unsigned int want_calls = 0;
    for (unsigned int j = 0; j < model_len; j++) {
        const unsigned int v = pool[model[j]].verdict;
        if (called_len <= want_calls || called[want_calls] != model[j])
            abort();
        want_calls++;
        const unsigned int code = v & NF_VERDICT_MASK;
        if (code == NF_ACCEPT || (code == NF_QUEUE && (v & NF_VERDICT_FLAG_QUEUE_BYPASS)))
            continue;
        if (code == NF_DROP) {
            want = (v >> 16) ? -(int)(v >> 16) : -1;
            freed = true;
        } else if (code == NF_QUEUE) {
            want = 0;
            freed = true;
        } else {
            want = 0;
        }
        break;
    }
    if (result != want || called_len != want_calls)
        abort();
    if (refcount_read(&skb->users) != (freed ? 1u : 2u))
        abort();
    kfree_skb(skb);
    if (!freed)
        kfree_skb(skb);
}

void log_fn(net_namespace *, u8, unsigned int, const skbuff *, const net_device *, const net_device *,
            const nf_log_request *, const char *)
{
}
const nf_logger loggers[] = {{"LOG", NF_LOG_TYPE_LOG, log_fn, nullptr}, {"ulog1", NF_LOG_TYPE_ULOG, log_fn, nullptr}};
int family_two = 2;

void sysctl_step(const uint8_t *text, size_t len)
{
    char buf[80] = {};
    memcpy(buf, text, len);
    const sysctl_entry entry = {"2", &init_net, 64, 0644, nullptr, nf_log_sysctl_handler, nullptr, &family_two, nullptr};
    const nf_logger *before = init_net.nf.nf_loggers[NFPROTO_IPV4];
    size_t l = len;
    loff_t pos = 0;
    const int r = nf_log_sysctl_handler(&entry, 1, buf, &l, &pos);
    // What the model reads: up to a newline or a zero, at most 63 bytes.
    char want[64] = {};
    for (size_t i = 0; i < len && i < 63 && text[i] && text[i] != '\n'; i++)
        want[i] = (char)text[i];
    const nf_logger *expect = nullptr;
    int expect_r = 0;
    if (strcmp(want, "NONE")) {
        expect_r = -ENOENT;
        for (const nf_logger &lg : loggers)
            if (!strncasecmp(want, lg.name, strlen(lg.name))) {
                expect = &lg;
                expect_r = 0;
                break;
            }
        if (expect_r)
            expect = before;
    }
    if (r != expect_r || init_net.nf.nf_loggers[NFPROTO_IPV4] != expect)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started;
    if (!started) {
        skb_caches_init();
        net_defaults_init();
        net_namespace_init();
        for (const nf_logger &lg : loggers)
            if (nf_log_register(NFPROTO_IPV4, &lg))
                abort();
        started = true;
    }
    if (size > 512)
        return 0;
    for (unsigned int k = 0; k < POOL; k++) {
        pool[k].reg = {pool_hook, nullptr, &pool[k], NFPROTO_IPV4, NF_INET_LOCAL_IN, 0};
        pool[k].registered = false;
        pool[k].verdict = NF_ACCEPT;
    }
    model_len = 0;
    size_t i = 0;
    while (i + 2 <= size) {
        const uint8_t op = data[i], arg = data[i + 1];
        i += 2;
        const unsigned int k = arg % POOL;
        switch (op % 5) {
        case 0: // register with a small priority range, so that ties happen
            if (pool[k].registered)
                break;
            pool[k].reg.priority = (int)(op >> 3) % 5 - 2;
            if (nf_register_net_hook(&init_net, &pool[k].reg))
                abort();
            pool[k].registered = true;
            model_insert(k);
            break;
        case 1:
            if (!pool[k].registered)
                break;
            nf_unregister_net_hook(&init_net, &pool[k].reg);
            pool[k].registered = false;
            model_remove(k);
            break;
        case 2: {
            static const unsigned int verdicts[] = {NF_ACCEPT, NF_ACCEPT, NF_DROP, NF_DROP_ERR(-7), NF_STOLEN,
                                                    NF_QUEUE_NR(3) | NF_VERDICT_FLAG_QUEUE_BYPASS, NF_QUEUE_NR(3),
                                                    NF_STOP};
            pool[k].verdict = verdicts[(arg >> 3) % 8];
            break;
        }
        case 3:
            run_once();
            break;
        default: {
            const size_t len = arg % 17 < size - i ? arg % 17 : size - i;
            sysctl_step(data + i, len);
            i += len;
            break;
        }
        }
        check_list();
    }
    for (unsigned int k = 0; k < POOL; k++)
        if (pool[k].registered)
            nf_unregister_net_hook(&init_net, &pool[k].reg);
    seam_rcu_quiescent();
    if (init_net.nf.hooks_ipv4[NF_INET_LOCAL_IN])
        abort();
    return 0;
}
