// The crypto manager: answers the registry's requests on crypto_chain. A
// name nobody has is parsed as a template expression and built by a
// "cryptomgr_probe" thread; a registered algorithm gets its test result
// from a "cryptomgr_test" thread. No self-tests are built in: every test
// passes.
#include "internal.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/ctype.h>
#include <morvu/kstrtox.h>
#include <morvu/kthread.h>
#include <morvu/sched.h>
#include <morvu/moduleparam.h>
#include <morvu/module.h>
#include <morvu/init.h>
#include <morvu/bug.h>

// Stored for the self-tests, which this system does not build.
static constinit bool cryptomgr_notests;
static constinit bool cryptomgr_panic_on_fail;
module_param_named("cryptomgr", notests, cryptomgr_notests, bool, 0644);
module_param_named("cryptomgr", panic_on_fail, cryptomgr_panic_on_fail, bool, 0444);

// One block carries the whole parsed request to the probe thread. The tb pointers lead into type
// and attrs of this same block, so it must not be copied or moved, and it has to live until create
// has returned. tb[0] is the type, the arguments start at tb[1], and a null pointer ends them.
struct crypto_probe_params {
    netlink_attribute *tb[CRYPTO_MAX_ATTRS + 2];
    struct {
        netlink_attribute attr;
        crypto_attr_type data;
    } type;
    struct {
        netlink_attribute attr;
        union {
            crypto_attr_alg alg;
            crypto_attr_number nu;
        };
    } attrs[CRYPTO_MAX_ATTRS];
    char template_name[CRYPTO_MAX_ALG_NAME];
    crypto_larval_record *larval; // a bare reference
    u32 otype;
    u32 omask;
};
#if __SIZEOF_POINTER__ == 4
// The 32-bit layout follows from 32 attributes: 34 pointers make 136 bytes, type adds 12, and 32
// slots of 132 bytes bring template_name to 4372. The 128-byte name and three 4-byte fields then
// give 4512.
static_assert(sizeof(crypto_probe_params) == 4512);
static_assert(offsetof(crypto_probe_params, type) == 136);
static_assert(sizeof(crypto_probe_params::attrs[0]) == 132);
static_assert(offsetof(crypto_probe_params, template_name) == 4372);
#endif

// Holds copies of the names, so the test thread needs no pointer to the algorithm and no reference
// on it.
struct crypto_test_params {
    char driver[CRYPTO_MAX_ALG_NAME];
    char alg[CRYPTO_MAX_ALG_NAME];
    u32 type;
};

int alg_test(const char *, const char *, u32, u32) { return 0; }

static bool name_char(char c) { return isalnum((unsigned char)c) || c == '-' || c == '_'; }

// Owns param and one larval reference. The completion is signalled even when the template is
// unknown or create failed, otherwise waiters on the larval would hang; the reference is dropped
// only after that, as the completion lies inside the larval.
static int crypto_manager_probe_thread(void *data)
{
    auto *param = static_cast<crypto_probe_params *>(data);
    crypto_template_record *tmpl = crypto_lookup_template(param->template_name);
    if (tmpl) {
        int err;
        // -EAGAIN asks for another attempt with the same attributes; a pending signal ends the
        // retries.
        do {
            err = tmpl->create(tmpl, param->tb);
        } while (err == -EAGAIN && !signal_pending(get_current()));
        module_put(tmpl->owner);
    }
    // The adult, if any, was set when the new instance's test result came.
    complete_all(&param->larval->completion);
    crypto_alg_ref_put(&param->larval->alg);
    kfree(param);
    __module_put_and_kthread_exit(nullptr, 0);
}

// Splits a name such as "pkcs1pad(rsa,sha256)" into the template name "pkcs1pad" and the arguments
// "rsa" and "sha256", then starts the probe thread. NOTIFY_STOP means the request was taken;
// NOTIFY_OK means that it was not, be it for syntax, memory or a thread that could not start.
static int crypto_manager_schedule_probe(crypto_larval_record *larval)
{
    auto *param = static_cast<crypto_probe_params *>(kzalloc(sizeof(crypto_probe_params), GFP_KERNEL));
    if (!param)
        return NOTIFY_OK;

    const char *name = larval->alg.name;
    const char *p = name;
    while (name_char(*p))
        p++;
    size_t len = (size_t)(p - name);
    // A plain name without parentheses is no template expression, so nothing can be built for it.
    if (!len || *p != '(')
        goto fail;
    memcpy(param->template_name, name, len);

    // Left without an initialiser because the goto above may not jump over an initialised variable
    // in C++.
    unsigned int i;
    for (i = 0;;) {
        name = ++p;
        bool notnum = false;
        for (; name_char(*p); p++)
            notnum |= !isdigit((unsigned char)*p);
        if (*p == '(') {
            // A nested expression: one name argument up to its closing ')'.
            int depth = 0;
            // For "a(b(c))" as an argument, the inner '(' raises depth to 1, the first ')' lowers
            // it to 0 and the second one ends the loop. Reaching the end of the string first means
            // unbalanced parentheses.
            for (;;) {
                if (!*++p)
                    goto fail;
                if (*p == '(')
                    depth++;
                else if (*p == ')' && !depth--)
                    break;
            }
            notnum = true;
            p++;
        }
        len = (size_t)(p - name);
        if (!len)
            goto fail;
        auto &a = param->attrs[i];
        if (notnum) {
            // The block was zeroed, so the copied name is already terminated.
            a.attr.len = sizeof(a);
            a.attr.type = CRYPTOA_ALG;
            memcpy(a.alg.name, name, len);
        } else {
            a.attr.len = sizeof(a.attr) + sizeof(a.nu);
            a.attr.type = CRYPTOA_U32;
            // Only arguments made of digits alone get here. Base 0 still applies the usual
            // prefixes, so "010" is read as 8.
            a.nu.num = (u32)simple_strtol(name, nullptr, 0);
        }
        param->tb[i + 1] = &a.attr;
        // The test comes after the slot is filled, so an expression with CRYPTO_MAX_ATTRS
        // arguments is already refused and at most one fewer passes.
        if (++i >= CRYPTO_MAX_ATTRS)
            goto fail;
        if (*p == ')')
            break;
        if (*p != ',')
            goto fail;
    }
    param->tb[i + 1] = nullptr;

    param->type.attr.len = sizeof(param->type);
    param->type.attr.type = CRYPTOA_TYPE;
    param->type.data.type = larval->alg.flags & ~CRYPTO_ALG_TESTED;
    param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
    param->tb[0] = &param->type.attr;
    param->otype = larval->alg.flags;
    param->omask = larval->mask;

    {
        // The thread may run and finish before this function returns, so its reference is taken
        // before it exists and given back here if creation fails.
        crypto_alg_ref_get(&larval->alg);
        param->larval = larval;
        task_struct *thread =
            kthread_create_on_node(crypto_manager_probe_thread, param, NUMA_NO_NODE, "cryptomgr_probe");
        if (IS_ERR(thread)) {
            crypto_alg_ref_put(&larval->alg);
            goto fail;
        }
        wake_up_process(thread);
    }
    return NOTIFY_STOP;

fail:
    kfree(param);
    return NOTIFY_OK;
}

// Reports the result under the driver name, which is how the registry finds the entry again, and
// frees param itself.
static int crypto_manager_test_thread(void *data)
{
    auto *param = static_cast<crypto_test_params *>(data);
    int err = alg_test(param->driver, param->alg, param->type, CRYPTO_ALG_TESTED);
    crypto_alg_tested(param->driver, err);
    kfree(param);
    __module_put_and_kthread_exit(nullptr, 0);
}

static int crypto_manager_schedule_test(crypto_alg *alg)
{
    auto *param = static_cast<crypto_test_params *>(kzalloc(sizeof(crypto_test_params), GFP_KERNEL));
    if (!param)
        return NOTIFY_OK;
    memcpy(param->driver, alg->driver_name, sizeof(param->driver));
    memcpy(param->alg, alg->name, sizeof(param->alg));
    param->type = alg->flags | CRYPTO_ALG_TESTED;
    task_struct *thread = kthread_create_on_node(crypto_manager_test_thread, param, NUMA_NO_NODE, "cryptomgr_test");
    if (IS_ERR(thread)) {
        kfree(param);
        return NOTIFY_OK;
    }
    wake_up_process(thread);
    return NOTIFY_STOP;
}

static int crypto_manager_notify(notifier_entry *, unsigned long event, void *data)
{
    switch (event) {
    case CRYPTO_MSG_ALG_REQUEST:
        // For a request the event data is the crypto_alg embedded in a larval, so the larval is
        // recovered from it; for a registration it is the algorithm itself.
        return crypto_manager_schedule_probe(crypto_larval_of(static_cast<crypto_alg *>(data)));
    case CRYPTO_MSG_ALG_REGISTER:
        return crypto_manager_schedule_test(static_cast<crypto_alg *>(data));
    }
    return NOTIFY_DONE;
}

static constinit notifier_entry crypto_manager_notifier = {crypto_manager_notify, nullptr, 0};

// Before the built-in algorithms register at the subsystem level, so that
// every one of them goes through the test step.
int crypto_manager_init() { return crypto_register_notifier(&crypto_manager_notifier); }
arch_startup_call(crypto_manager_init);
