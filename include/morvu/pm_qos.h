// Frequency constraints: minimum and maximum frequency requests on a
// device's constraint pair, aggregated with notification on change.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/notifier.h>

constexpr int PM_QOS_MAX = 1; // the largest request wins
constexpr int PM_QOS_MIN = 2; // the smallest request wins

constexpr s32 FREQ_QOS_MIN_DEFAULT_VALUE = 0;
constexpr s32 FREQ_QOS_MAX_DEFAULT_VALUE = S32_MAX;

// A request's place in its set, ordered by value (its priority).
struct qos_req_node {
    list_head node;
    s32 prio;
};

struct qos_constraint_set {
    list_head list;
    s32 target_value;
    s32 default_value;
    s32 no_constraint_value;
    int type;
    blocking_notifier_head *notifiers;
};

struct freq_qos_pair {
    qos_constraint_set min_freq;
    blocking_notifier_head min_freq_notifiers;
    qos_constraint_set max_freq;
    blocking_notifier_head max_freq_notifiers;
};

enum freq_qos_req_type { FREQ_QOS_NONE = 0, FREQ_QOS_MIN = 1, FREQ_QOS_MAX = 2 };

struct freq_qos_request_rec {
    freq_qos_req_type type;
    qos_req_node pnode;
    freq_qos_pair *qos;
};

enum qos_action { QOS_ADD_REQ = 0, QOS_UPDATE_REQ = 1, QOS_REMOVE_REQ = 2 };

void freq_qos_pair_init(freq_qos_pair *qos);
s32 pm_qos_get_value(const qos_constraint_set *c);
int qos_target_update(qos_constraint_set *c, qos_req_node *node, qos_action action, s32 value);
int freq_qos_add_request(freq_qos_pair *qos, freq_qos_request_rec *req, freq_qos_req_type type, s32 value);
int freq_qos_update_request(freq_qos_request_rec *req, s32 new_value);
int freq_qos_remove_request(freq_qos_request_rec *req);
int freq_qos_add_notifier(freq_qos_pair *qos, freq_qos_req_type type, notifier_entry *notifier);
int freq_qos_remove_notifier(freq_qos_pair *qos, freq_qos_req_type type, notifier_entry *notifier);
s32 freq_qos_value_read(freq_qos_pair *qos, freq_qos_req_type type);

// The magic system-request key 'o': powers the machine off from a work
// item, never in the key's interrupt context.
struct sysrq_key_op {
    void (*handler)(u8 key);
    const char *help_msg;
    const char *action_msg;
    int enable_mask;
};
extern const sysrq_key_op sysrq_poweroff_op;
void poweroff_sysrq_handler(u8 key);
