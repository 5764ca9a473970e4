// Offload rules, action cookies, driver block callbacks and the registry of
// indirect drivers, which offer offload for devices without a setup call
// of their own and must hear of blocks bound before they registered.
#include <net/flow_offload.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mutex.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/kernel.h>

// Builds offload rules and action cookies, gives views into a rule's match, and links driver
// callbacks to blocks. A direct driver's bind puts a callback object on the request's list and on
// the driver's own, and unbind takes it off both the block and the driver. For indirect drivers, a
// setup request records the bound block and is then offered to the registered drivers, while a
// newly registered driver has the recorded blocks replayed to it. flow_indr_mutex is held during
// those driver calls, so a driver must not register or unregister from inside one.
flow_rule *flow_rule_alloc(unsigned int num_actions)
{
    u32 size;
    // An overflowing size asks for the impossible, so the allocation fails.
    if (__builtin_mul_overflow((u32)num_actions, (u32)sizeof(flow_action_entry), &size) ||
        __builtin_add_overflow(size, (u32)sizeof(flow_rule), &size))
        size = 0xFFFFFFFFu;
    // The zeroed memory leaves the match's dissector, key and mask null, so the caller must fill
    // them in before using any of the match views.
    auto *rule = static_cast<flow_rule *>(kzalloc(size, GFP_KERNEL));
    if (!rule)
        return nullptr;
    rule->action.num_entries = num_actions;
    for (unsigned int i = 0; i < num_actions; i++)
        rule->action.entries[i].hw_stats = FLOW_ACTION_HW_STATS_DONT_CARE;
    return rule;
}

// Key and mask share one layout, so a single offset serves both. Nothing here tests whether the
// dissector uses the key; the caller must know that it does.
static void flow_rule_match_key(const flow_rule *rule, int key_id, flow_match_view *out)
{
    const u16 off = rule->match.dissector->offset[key_id];
    out->key = static_cast<u8 *>(rule->match.key) + off;
    out->mask = static_cast<u8 *>(rule->match.mask) + off;
}

// Each use defines one public accessor that differs only in the key id it passes on.
#define FLOW_RULE_MATCH(name, key_id)                                     \
    void flow_rule_match_##name(const flow_rule *rule, flow_match_view *out) \
    {                                                                     \
        flow_rule_match_key(rule, key_id, out);                           \
    }

FLOW_RULE_MATCH(control, FLOW_DISSECTOR_KEY_CONTROL)
FLOW_RULE_MATCH(basic, FLOW_DISSECTOR_KEY_BASIC)
FLOW_RULE_MATCH(ipv4_addrs, FLOW_DISSECTOR_KEY_IPV4_ADDRS)
FLOW_RULE_MATCH(ipv6_addrs, FLOW_DISSECTOR_KEY_IPV6_ADDRS)
FLOW_RULE_MATCH(ports, FLOW_DISSECTOR_KEY_PORTS)
FLOW_RULE_MATCH(icmp, FLOW_DISSECTOR_KEY_ICMP)
FLOW_RULE_MATCH(eth_addrs, FLOW_DISSECTOR_KEY_ETH_ADDRS)
FLOW_RULE_MATCH(vlan, FLOW_DISSECTOR_KEY_VLAN)
FLOW_RULE_MATCH(enc_keyid, FLOW_DISSECTOR_KEY_ENC_KEYID)
FLOW_RULE_MATCH(enc_ipv4_addrs, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS)
FLOW_RULE_MATCH(enc_ipv6_addrs, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS)
FLOW_RULE_MATCH(enc_control, FLOW_DISSECTOR_KEY_ENC_CONTROL)
FLOW_RULE_MATCH(enc_ports, FLOW_DISSECTOR_KEY_ENC_PORTS)
FLOW_RULE_MATCH(mpls, FLOW_DISSECTOR_KEY_MPLS)
FLOW_RULE_MATCH(tcp, FLOW_DISSECTOR_KEY_TCP)
FLOW_RULE_MATCH(ip, FLOW_DISSECTOR_KEY_IP)
FLOW_RULE_MATCH(cvlan, FLOW_DISSECTOR_KEY_CVLAN)
FLOW_RULE_MATCH(enc_ip, FLOW_DISSECTOR_KEY_ENC_IP)
FLOW_RULE_MATCH(enc_opts, FLOW_DISSECTOR_KEY_ENC_OPTS)
FLOW_RULE_MATCH(meta, FLOW_DISSECTOR_KEY_META)
FLOW_RULE_MATCH(ct, FLOW_DISSECTOR_KEY_CT)

flow_action_cookie *flow_action_cookie_create(const void *data, unsigned int len, gfp_t gfp)
{
    // The bytes follow the header in the same allocation, so one kfree releases both.
    auto *cookie = static_cast<flow_action_cookie *>(kmalloc(sizeof(flow_action_cookie) + len, gfp));
    if (!cookie)
        return nullptr;
    cookie->cookie_len = len;
    memcpy(cookie->cookie, data, len);
    return cookie;
}

void flow_action_cookie_destroy(flow_action_cookie *cookie) { kfree(cookie); }

// Block callbacks.

flow_block_cb *flow_block_cb_alloc(flow_setup_cb_t cb, void *cb_ident, void *cb_priv, void (*release)(void *cb_priv))
{
    // Zeroing starts the reference count at 0. Failure comes back as an error pointer and not as
    // null, so callers must test it with IS_ERR.
    auto *block_cb = static_cast<flow_block_cb *>(kzalloc(sizeof(flow_block_cb), GFP_KERNEL));
    if (!block_cb)
        return ERR_PTR<flow_block_cb>(-ENOMEM);
    block_cb->cb = cb;
    block_cb->cb_ident = cb_ident;
    block_cb->cb_priv = cb_priv;
    block_cb->release = release;
    return block_cb;
}

// Frees the object without unlinking it, so it must be off its lists first. The release hook is
// optional and runs while the object still exists.
void flow_block_cb_free(flow_block_cb *block_cb)
{
    if (block_cb->release)
        block_cb->release(block_cb->cb_priv);
    kfree(block_cb);
}

flow_block_cb *flow_block_cb_lookup(flow_block *block, flow_setup_cb_t cb, void *cb_ident)
{
    // The callback and its identity together name a binding, since one callback function can serve
    // several identities.
    for (auto *block_cb : list_items(&block->cb_list, &flow_block_cb::list))
        if (block_cb->cb == cb && block_cb->cb_ident == cb_ident)
            return block_cb;
    return nullptr;
}

void *flow_block_cb_priv(flow_block_cb *block_cb) { return block_cb->cb_priv; }
// The count is a plain number with no atomic update, so callers must serialise their changes.
void flow_block_cb_incref(flow_block_cb *block_cb) { block_cb->refcnt++; }
// Returns the count that is left and frees nothing; acting on 0 is up to the caller.
unsigned int flow_block_cb_decref(flow_block_cb *block_cb) { return --block_cb->refcnt; }

bool flow_block_cb_is_busy(flow_setup_cb_t cb, void *cb_ident, list_head *driver_block_list)
{
    // This walks the driver's list and not one block's, so it finds a binding whichever block it
    // belongs to.
    for (auto *block_cb : list_items(driver_block_list, &flow_block_cb::driver_list))
        if (block_cb->cb == cb && block_cb->cb_ident == cb_ident)
            return true;
    return false;
}

int flow_block_cb_setup_simple(flow_block_offload *f, list_head *driver_block_list, flow_setup_cb_t cb,
                               void *cb_ident, void *cb_priv, bool ingress_only)
{
    if (ingress_only && f->binder_type != 1)
        return -EOPNOTSUPP;
    f->driver_block_list = driver_block_list;
    switch (f->command) {
    case FLOW_BLOCK_BIND: {
        // Refusing a second bind of the same pair keeps a later lookup unambiguous.
        if (flow_block_cb_is_busy(cb, cb_ident, driver_block_list))
            return -EBUSY;
        // No release hook is given, so cb_priv remains the caller's to free.
        flow_block_cb *block_cb = flow_block_cb_alloc(cb, cb_ident, cb_priv, nullptr);
        if (IS_ERR(block_cb))
            return PTR_ERR(block_cb);
        list_add_tail(&block_cb->list, &f->cb_list);
        list_add_tail(&block_cb->driver_list, driver_block_list);
        return 0;
    }
    case FLOW_BLOCK_UNBIND: {
        // The lookup reads the block's list, while bind filled only the request's. Unbind
        // therefore finds an object only once the caller has moved it to the block.
        flow_block_cb *block_cb = flow_block_cb_lookup(f->block, cb, cb_ident);
        if (!block_cb)
            return -ENOENT;
        // The object is moved and not freed: whoever empties the request's list becomes
        // responsible for it. Leaving the driver's list lets the same pair bind again.
        list_move(&block_cb->list, &f->cb_list);
        list_del(&block_cb->driver_list);
        return 0;
    }
    default:
        return -EOPNOTSUPP;
    }
}

// Indirect drivers.

struct flow_indr_dev {
    list_head list;
    flow_indr_block_bind_cb_t cb;
    void *cb_priv;
    // Counts the registrations of the same callback and private pointer.
    refcount_t refcnt;
};

// Remembers one bound block, so that a driver registering later can be offered it. The data
// pointer is its identity.
struct flow_indr_dev_info {
    void *data;
    net_device *dev;
    Qdisc *sch;
    int type;
    flow_indr_cleanup_t cleanup;
    list_head list;
    u32 command;
    u32 binder_type;
    // Points to a list head kept elsewhere, which must stay valid until the unbind drops this
    // record.
    list_head *cb_list;
};

constinit static LIST_HEAD(flow_indr_dev_list);
// Holds the callback objects made for indirect drivers, so that unregistering can find those of
// one driver.
constinit static LIST_HEAD(flow_indr_cb_list);
constinit static LIST_HEAD(flow_indr_binding_list);
constinit static DEFINE_MUTEX(flow_indr_mutex);

static void flow_indr_replay(flow_indr_block_bind_cb_t cb, void *cb_priv)
{
    for (auto *info : list_items(&flow_indr_binding_list, &flow_indr_dev_info::list)) {
        // A fresh request stands in for the one that made the record; only the command, the binder
        // type and an empty list are filled in.
        flow_block_offload bo = {};
        bo.command = info->command;
        bo.binder_type = info->binder_type;
        INIT_LIST_HEAD(&bo.cb_list);
        (void)cb(info->dev, info->sch, cb_priv, info->type, &bo, info->data, info->cleanup);
        // The request lives on the stack, so the callbacks the driver added must move to the
        // block's list before this pass ends.
        list_splice(&bo.cb_list, info->cb_list);
    }
}

int flow_indr_dev_register(flow_indr_block_bind_cb_t cb, void *cb_priv)
{
    mutex_lock(&flow_indr_mutex);
    for (auto *indr_dev : list_items(&flow_indr_dev_list, &flow_indr_dev::list)) {
        if (indr_dev->cb == cb && indr_dev->cb_priv == cb_priv) {
            // A repeated registration only raises the count and gets no second replay.
            refcount_inc(&indr_dev->refcnt);
            mutex_unlock(&flow_indr_mutex);
            return 0;
        }
    }
    auto *indr_dev = static_cast<flow_indr_dev *>(kmalloc(sizeof(flow_indr_dev), GFP_KERNEL));
    if (!indr_dev) {
        mutex_unlock(&flow_indr_mutex);
        return -ENOMEM;
    }
    indr_dev->cb = cb;
    indr_dev->cb_priv = cb_priv;
    refcount_set(&indr_dev->refcnt, 1);
    list_add(&indr_dev->list, &flow_indr_dev_list);
    // Listing and replay happen under one hold of the mutex. A block is thus either recorded
    // already and replayed here, or bound later and offered directly, never both or neither.
    flow_indr_replay(cb, cb_priv);
    mutex_unlock(&flow_indr_mutex);
    return 0;
}

void flow_indr_dev_unregister(flow_indr_block_bind_cb_t cb, void *cb_priv, void (*release)(void *cb_priv))
{
    mutex_lock(&flow_indr_mutex);
    flow_indr_dev *found = nullptr;
    for (auto *indr_dev : list_items(&flow_indr_dev_list, &flow_indr_dev::list)) {
        if (indr_dev->cb == cb && indr_dev->cb_priv == cb_priv) {
            found = indr_dev;
            break;
        }
    }
    if (!found) {
        mutex_unlock(&flow_indr_mutex);
        return;
    }
    // Only the last unregistration goes on: after two registrations, the first call takes the
    // count from 2 to 1 and returns.
    if (WARN_ON(refcount_read(&found->refcnt) <= 0) || !refcount_dec_and_test(&found->refcnt)) {
        mutex_unlock(&flow_indr_mutex);
        return;
    }
    list_del(&found->list);
    LIST_HEAD(cleanup_list);
    flow_block_cb *this_cb, *next_cb;
    list_for_each_entry_safe(this_cb, next_cb, &flow_indr_cb_list, indr.list)
    {
        // Matching objects move to a private list under the mutex, so that they can be cleaned up
        // without it.
        if (this_cb->release == release && this_cb->indr.cb_priv == cb_priv)
            list_move_tail(&this_cb->indr.list, &cleanup_list);
    }
    // The mutex is dropped first, so a cleanup callback that needs it does not deadlock.
    mutex_unlock(&flow_indr_mutex);
    list_for_each_entry_safe(this_cb, next_cb, &cleanup_list, indr.list)
    {
        list_del(&this_cb->indr.list);
        // The cleanup may free the object, which is why it is unlinked beforehand and the walk has
        // already fetched its successor.
        this_cb->indr.cleanup(this_cb);
    }
    kfree(found);
}

bool flow_indr_dev_exists() { return !list_empty(&flow_indr_dev_list); }

flow_block_cb *flow_indr_block_cb_alloc(flow_setup_cb_t cb, void *cb_ident, void *cb_priv,
                                        void (*release)(void *cb_priv), flow_block_offload *bo, net_device *dev,
                                        Qdisc *sch, void *data, void *indr_cb_priv, flow_indr_cleanup_t cleanup)
{
    flow_block_cb *block_cb = flow_block_cb_alloc(cb, cb_ident, cb_priv, release);
    if (IS_ERR(block_cb))
        return block_cb;
    block_cb->indr.data = data;
    block_cb->indr.binder_type = bo->binder_type;
    block_cb->indr.dev = dev;
    block_cb->indr.sch = sch;
    // This pointer ties the object to its driver for unregistering, while cb_priv is what the
    // release hook receives.
    block_cb->indr.cb_priv = indr_cb_priv;
    block_cb->indr.cleanup = cleanup;
    // The list is changed without locking here, so the caller must hold flow_indr_mutex, as it is
    // during a driver's bind callback.
    list_add(&block_cb->indr.list, &flow_indr_cb_list);
    return block_cb;
}

static flow_indr_dev_info *flow_indr_info_find(void *data)
{
    for (auto *info : list_items(&flow_indr_binding_list, &flow_indr_dev_info::list))
        if (info->data == data)
            return info;
    return nullptr;
}

int flow_indr_dev_setup_offload(net_device *dev, Qdisc *sch, int type, void *data, flow_block_offload *bo,
                                flow_indr_cleanup_t cleanup)
{
    mutex_lock(&flow_indr_mutex);
    if (bo->command == FLOW_BLOCK_BIND) {
        // A block bound again under the same data pointer keeps its first record, so a late driver
        // is offered it once.
        if (!flow_indr_info_find(data)) {
            // Without the record a late driver does not hear of this
            // block; the bind itself goes on.
            auto *info = static_cast<flow_indr_dev_info *>(kzalloc(sizeof(flow_indr_dev_info), GFP_KERNEL));
            if (info) {
                info->data = data;
                info->dev = dev;
                info->sch = sch;
                info->type = type;
                info->cleanup = cleanup;
                info->command = bo->command;
                info->binder_type = bo->binder_type;
                info->cb_list = bo->cb_list_head;
                list_add(&info->list, &flow_indr_binding_list);
            }
        }
    } else if (bo->command == FLOW_BLOCK_UNBIND) {
        if (flow_indr_dev_info *info = flow_indr_info_find(data)) {
            list_del(&info->list);
            kfree(info);
        }
    }
    for (auto *indr_dev : list_items(&flow_indr_dev_list, &flow_indr_dev::list))
        (void)indr_dev->cb(dev, sch, indr_dev->cb_priv, type, bo, data, cleanup);
    mutex_unlock(&flow_indr_mutex);
    // An empty list means no driver took part. This holds for unbind too, where a driver must move
    // its object onto the list for the result to be 0.
    return list_empty(&bo->cb_list) ? -EOPNOTSUPP : 0;
}
