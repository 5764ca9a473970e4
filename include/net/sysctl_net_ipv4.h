// The "net/ipv4" settings tables and their special handlers.
#pragma once
#include <morvu/types.h>
#include <morvu/uidgid.h>

struct sysctl_entry;
struct net_namespace;
struct user_namespace;

[[nodiscard]] int ipv4_sysctl_subsys_init();
[[nodiscard]] int ipv4_sysctl_net_register(net_namespace *net);
void ipv4_sysctl_net_unregister(net_namespace *net);

int ipv4_port_range_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos);
int ipv4_unpriv_port_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos);
int ipv4_ping_groups_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos);
int ipv4_fwd_priority_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos);
int ipv4_mpath_hash_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos);
int tcp_fastopen_blackhole_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos);
int tcp_congestion_control_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos);
int tcp_available_cc_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos);
int tcp_allowed_cc_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos);
int tcp_available_ulp_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos);
int tcp_fastopen_key_handler(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos);

// A Fast Open key as text: four groups of 8 hex digits, each a
// little-endian word of the key (35 characters and the end).
constexpr int TCP_FASTOPEN_KEY_TEXT = 36;
void tcp_fastopen_key_format(const u8 *key, char *out);
// Four hex words separated by '-' (a trailing newline allowed) into the
// 16-byte key; -EINVAL otherwise.
int tcp_fastopen_key_parse(const char *text, size_t len, u8 *key);

// The checks behind the handlers.
bool ipv4_port_range_valid(int low, int high, int unpriv_start);
// The stored ping group pair for a written one, mapped from ns; -EINVAL
// when an end has no mapping.
int ipv4_ping_group_range_from_user(const user_namespace *ns, const int written[2], kgid_t out[2]);
