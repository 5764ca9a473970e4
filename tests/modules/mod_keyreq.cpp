// Requests a key from inside the kernel at load, as a driver would: "how"
// picks the form (tag, rcu or aux), "type", "desc" and "callout" what is
// asked for. The key type "ktaux" builds its keys itself from the callout
// and auxiliary data and logs their lengths. Prints the serial or error.
#include <morvu/module.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/key.h>
#include <morvu/moduleparam.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include "../../security/keys/internal.h"

static char *how = const_cast<char *>("tag");
static char *type = const_cast<char *>("user");
static char *desc = const_cast<char *>("");
static char *callout = const_cast<char *>("");
module_param(how, charp, 0444);
module_param(type, charp, 0444);
module_param(desc, charp, 0444);
module_param(callout, charp, 0444);

// Callout data with NULs in it, which no parameter can carry.
static const char aux_callout[6] = {'a', 'b', 0, 'c', 'd', 0};
struct aux_record {
    const char *data;
    size_t len;
};
static aux_record aux = {aux_callout, 3};

static key_type ktaux;

static int ktaux_construct(key *authkey, void *data)
{
    auto *rka = static_cast<request_key_auth_record *>(authkey->payload.data[0]);
    const auto *a = static_cast<const aux_record *>(data);
    printk(KERN_INFO "mod_keyreq: ktaux callout %u aux %u\n", (unsigned)rka->callout_len, a ? (unsigned)a->len : 0u);
    int ret = key_instantiate_and_link(rka->target_key, rka->callout_info, rka->callout_len, nullptr, authkey);
    if (ret < 0)
        complete_request_key(authkey, ret);
    return ret;
}

__init static int keyreq_init()
{
    ktaux = key_type_user;
    ktaux.name = "ktaux";
    ktaux.request_key = ktaux_construct;
    ktaux.link = {};
    int ret = register_key_type(&ktaux);
    if (ret)
        return ret;
    key_type *kt = key_type_find(type);
    key *k;
    if (IS_ERR(kt)) {
        k = ERR_PTR<key>(-ENOKEY);
    } else {
        if (!strcmp(how, "rcu"))
            k = request_key_rcu(kt, desc, nullptr);
        else if (!strcmp(how, "aux"))
            k = request_key_with_auxdata(kt, desc, nullptr, aux_callout, sizeof aux_callout, &aux);
        else
            k = request_key_tag(kt, desc, nullptr, callout[0] ? callout : nullptr);
        key_type_release(kt);
    }
    printk(KERN_INFO "mod_keyreq: %s %s -> %d\n", how, desc, IS_ERR(k) ? (int)PTR_ERR(k) : k->serial);
    if (!IS_ERR(k))
        key_put(k);
    return 0;
}

__section(".exit.text") static void keyreq_exit() { unregister_key_type(&ktaux); }

MODULE_RECORD("mod_keyreq", keyreq_init, keyreq_exit);
MODULE_INFO(name, "mod_keyreq");
