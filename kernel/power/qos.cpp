// Frequency QoS: each constraint set keeps its requests sorted by value;
// the target is the largest (minimum-frequency set) or the smallest
// (maximum-frequency set) request, or the no-constraint value.
#include <morvu/pm_qos.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

namespace {
// An empty set reports dflt, and a request made with -1 takes it too. The set keeps a pointer to
// nh, which must live as long as the set does.
void set_init(qos_constraint_set *c, int type, s32 dflt, blocking_notifier_head *nh)
{
    INIT_LIST_HEAD(&c->list);
    c->target_value = dflt;
    c->default_value = dflt;
    c->no_constraint_value = dflt;
    c->type = type;
    c->notifiers = nh;
}

// Ascending by value; equal values keep their arrival order.
void sorted_add(list_head *head, qos_req_node *n)
{
    // Stops at the first larger value and inserts before it: adding 20 to 10, 20, 30 puts it
    // between the old 20 and 30. pm_qos_get_value relies on this order to read the extremes from
    // the two ends.
    list_head *pos = head->next;
    while (pos != head && container_of(pos, qos_req_node, node)->prio <= n->prio)
        pos = pos->next;
    list_add_tail(&n->node, pos);
}

bool freq_qos_pair_invalid(const freq_qos_pair *qos) { return !qos || IS_ERR(qos); }

// req->type picks the set, so both type and qos must be filled in before the call. Another type
// gives -EINVAL and touches no list.
int freq_qos_request_apply(freq_qos_request_rec *req, qos_action action, s32 value)
{
    switch (req->type) {
    case FREQ_QOS_MIN:
        return qos_target_update(&req->qos->min_freq, &req->pnode, action, value);
    case FREQ_QOS_MAX:
        return qos_target_update(&req->qos->max_freq, &req->pnode, action, value);
    default:
        return -EINVAL;
    }
}

// The qos pointer doubles as the active mark, so a request must have it null before its first add.
bool request_active(const freq_qos_request_rec *req) { return req->qos != nullptr; }
} // namespace

void freq_qos_pair_init(freq_qos_pair *qos)
{
    qos->min_freq_notifiers = {RW_SEM_INITIALIZER(qos->min_freq_notifiers.rwsem), nullptr};
    qos->max_freq_notifiers = {RW_SEM_INITIALIZER(qos->max_freq_notifiers.rwsem), nullptr};
    // The minimum set uses PM_QOS_MAX because the strictest lower limit is the largest: requests
    // of 800 and 1200 give 1200. For upper limits of 2000 and 1500 the smaller one, 1500, wins.
    set_init(&qos->min_freq, PM_QOS_MAX, FREQ_QOS_MIN_DEFAULT_VALUE, &qos->min_freq_notifiers);
    set_init(&qos->max_freq, PM_QOS_MIN, FREQ_QOS_MAX_DEFAULT_VALUE, &qos->max_freq_notifiers);
}

s32 pm_qos_get_value(const qos_constraint_set *c)
{
    if (list_empty(&c->list))
        return c->no_constraint_value;
    switch (c->type) {
    case PM_QOS_MAX:
        return container_of(c->list.prev, qos_req_node, node)->prio;
    case PM_QOS_MIN:
        return container_of(c->list.next, qos_req_node, node)->prio;
    default:
        WARN(1, "Unknown PM QoS type in %s\n", __func__);
        return -1;
    }
}

// Returns 1 if the target moved and 0 if not. With 800 and 1200 in the minimum set, removing 800
// leaves 1200 and notifies nobody; removing 1200 moves the target to 800 and runs the chain.
int qos_target_update(qos_constraint_set *c, qos_req_node *node, qos_action action, s32 value)
{
    s32 prev, curr;
    {
        // Interrupts stay off from the first read of the target to the last, so prev and curr
        // differ by this change alone.
        irq_save_guard g;
        prev = pm_qos_get_value(c);
        s32 new_value = value == -1 ? c->default_value : value;
        switch (action) {
        case QOS_REMOVE_REQ:
            list_del_init(&node->node);
            break;
        case QOS_UPDATE_REQ:
            // A new value can mean a new place in the order, so the node is taken out and sorted
            // in again.
            list_del_init(&node->node);
            [[fallthrough]];
        case QOS_ADD_REQ:
            node->prio = new_value;
            sorted_add(&c->list, node);
            break;
        }
        curr = pm_qos_get_value(c);
        // Published for freq_qos_value_read, which reads it without entering this section.
        WRITE_ONCE(c->target_value, curr);
    }
    if (curr == prev)
        return 0;
    // Notifier chains may sleep: outside the section.
    if (c->notifiers)
        blocking_notifier_call_chain(c->notifiers, (unsigned long)curr, nullptr);
    return 1;
}

int freq_qos_add_request(freq_qos_pair *qos, freq_qos_request_rec *req, freq_qos_req_type type, s32 value)
{
    if (freq_qos_pair_invalid(qos) || !req)
        return -EINVAL;
    if (WARN(request_active(req), "%s() called for active request\n", __func__))
        return -EINVAL;
    // Set before the call because freq_qos_request_apply reads both fields; on failure they are
    // reset, so the request can be used again.
    req->qos = qos;
    req->type = type;
    int ret = freq_qos_request_apply(req, QOS_ADD_REQ, value);
    if (ret < 0) {
        req->qos = nullptr;
        req->type = FREQ_QOS_NONE;
    }
    return ret;
}

int freq_qos_update_request(freq_qos_request_rec *req, s32 new_value)
{
    if (!req)
        return -EINVAL;
    if (WARN(!request_active(req), "%s() called for unknown object\n", __func__))
        return -EINVAL;
    // Skips the relinking when the value is unchanged. prio holds the resolved value, so a request
    // made with -1 has the set's default here.
    if (req->pnode.prio == new_value)
        return 0;
    return freq_qos_request_apply(req, QOS_UPDATE_REQ, new_value);
}

int freq_qos_remove_request(freq_qos_request_rec *req)
{
    if (!req)
        return -EINVAL;
    if (WARN(!request_active(req), "%s() called for unknown object\n", __func__))
        return -EINVAL;
    // The value plays no part in a removal.
    int ret = freq_qos_request_apply(req, QOS_REMOVE_REQ, -1);
    // Cleared after the removal, which still needs both fields; the request may then be added
    // again.
    req->qos = nullptr;
    req->type = FREQ_QOS_NONE;
    return ret;
}

int freq_qos_add_notifier(freq_qos_pair *qos, freq_qos_req_type type, notifier_entry *notifier)
{
    // Refuses error pointers as well as null, so the result of a failed lookup can be passed
    // straight in.
    if (freq_qos_pair_invalid(qos) || !notifier)
        return -EINVAL;
    switch (type) {
    case FREQ_QOS_MIN:
        return blocking_notifier_chain_register(qos->min_freq.notifiers, notifier);
    case FREQ_QOS_MAX:
        return blocking_notifier_chain_register(qos->max_freq.notifiers, notifier);
    default:
        WARN_ON(1);
        return -EINVAL;
    }
}

int freq_qos_remove_notifier(freq_qos_pair *qos, freq_qos_req_type type, notifier_entry *notifier)
{
    if (freq_qos_pair_invalid(qos) || !notifier)
        return -EINVAL;
    switch (type) {
    case FREQ_QOS_MIN:
        return blocking_notifier_chain_unregister(qos->min_freq.notifiers, notifier);
    case FREQ_QOS_MAX:
        return blocking_notifier_chain_unregister(qos->max_freq.notifiers, notifier);
    default:
        WARN_ON(1);
        return -EINVAL;
    }
}

// Takes no lock and may be out of date as soon as it returns. A null or error pair reads as the
// default limit of the given type.
s32 freq_qos_value_read(freq_qos_pair *qos, freq_qos_req_type type)
{
    switch (type) {
    case FREQ_QOS_MIN:
        return freq_qos_pair_invalid(qos) ? FREQ_QOS_MIN_DEFAULT_VALUE : READ_ONCE(qos->min_freq.target_value);
    case FREQ_QOS_MAX:
        return freq_qos_pair_invalid(qos) ? FREQ_QOS_MAX_DEFAULT_VALUE : READ_ONCE(qos->max_freq.target_value);
    default:
        WARN_ON(1);
        return 0;
    }
}
