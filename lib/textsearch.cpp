// The text-search registry. Lookups walk the list under RCU and pin the
// algorithm's module, which the configuration holds until destroyed;
// registration and removal serialise on the registry lock.
#include <morvu/textsearch.h>
#include <morvu/rcupdate.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {
LIST_HEAD(ts_ops);
DEFINE_SPINLOCK(ts_mod_lock);

textsearch_ops *lookup_ts_algo(const char *name)
{
    rcu_read_lock();
    for (textsearch_ops *o : list_items(&ts_ops, &textsearch_ops::list)) {
        if (!strcmp(name, o->name)) {
            // A module on its way out counts as not registered.
            textsearch_ops *found = try_module_get(o->owner) ? o : nullptr;
            rcu_read_unlock();
            return found;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

struct ts_linear_state {
    unsigned int len;
    const void *data;
};
static_assert(sizeof(ts_linear_state) <= sizeof(textsearch_state::cb));

unsigned int textsearch_linear_next_block(unsigned int consumed, const u8 **dst, textsearch_config *,
                                          textsearch_state *state)
{
    auto *st = reinterpret_cast<ts_linear_state *>(state->cb);
    if (consumed < st->len) {
        *dst = static_cast<const u8 *>(st->data) + consumed;
        return st->len - consumed;
    }
    return 0;
}
} // namespace

int textsearch_register(textsearch_ops *ops)
{
    if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
        return -EINVAL;
    spin_lock(&ts_mod_lock);
    for (textsearch_ops *o : list_items(&ts_ops, &textsearch_ops::list)) {
        if (!strcmp(ops->name, o->name)) {
            spin_unlock(&ts_mod_lock);
            return -EEXIST;
        }
    }
    list_add_tail(&ops->list, &ts_ops);
    spin_unlock(&ts_mod_lock);
    return 0;
}

int textsearch_unregister(textsearch_ops *ops)
{
    spin_lock(&ts_mod_lock);
    for (textsearch_ops *o : list_items(&ts_ops, &textsearch_ops::list)) {
        if (o == ops) {
            // A reader on this record still finds its way on; only the
            // back link is poisoned.
            __list_del_entry(&o->list);
            o->list.prev = LIST_POISON2;
            spin_unlock(&ts_mod_lock);
            return 0;
        }
    }
    spin_unlock(&ts_mod_lock);
    return -ENOENT;
}

textsearch_config *alloc_ts_config(size_t payload, gfp_t gfp)
{
    auto *conf = static_cast<textsearch_config *>(kzalloc(sizeof(textsearch_config) + payload, gfp));
    return conf ? conf : ERR_PTR<textsearch_config>(-ENOMEM);
}

textsearch_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
                                      int flags)
{
    if (len == 0)
        return ERR_PTR<textsearch_config>(-EINVAL);
    textsearch_ops *ops = lookup_ts_algo(algo);
    if (!ops && (flags & TS_AUTOLOAD)) {
        request_module("ts_%s", algo);
        ops = lookup_ts_algo(algo);
    }
    if (!ops)
        return ERR_PTR<textsearch_config>(-ENOENT);
    textsearch_config *conf = ops->init(pattern, len, gfp, flags);
    if (IS_ERR(conf)) {
        module_put(ops->owner);
        return conf;
    }
    conf->ops = ops;
    return conf;
}

void textsearch_destroy(textsearch_config *conf)
{
    if (conf->ops) {
        if (conf->ops->destroy)
            conf->ops->destroy(conf);
        module_put(conf->ops->owner);
    }
    kfree(conf);
}

unsigned int textsearch_find_continuous(textsearch_config *conf, textsearch_state *state, const void *data,
                                        unsigned int len)
{
    auto *st = reinterpret_cast<ts_linear_state *>(state->cb);
    conf->get_next_block = textsearch_linear_next_block;
    st->data = data;
    st->len = len;
    state->offset = 0;
    unsigned int ret = conf->ops->find(conf, state);
    if (conf->finish)
        conf->finish(conf, state);
    return ret;
}
