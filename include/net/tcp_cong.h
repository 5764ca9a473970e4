// The congestion-control name registry that route metrics use: names,
// their keys and the default and allowed lists.
#pragma once
#include <morvu/types.h>

struct net_namespace;

// The name, or null when no algorithm has the key.
const char *tcp_ca_get_name_by_key(u32 key);
// A non-zero key for the name, 0 when no such algorithm exists; *ecn_ca
// tells whether it wants ECN.
u32 tcp_ca_get_key_by_name(net_namespace *net, const char *name, bool *ecn_ca);
const char *tcp_cong_default_get();
[[nodiscard]] int tcp_cong_default_set(const char *name);
// Space-separated lists into buf (at most maxlen bytes with the NUL).
void tcp_cong_available_list(char *buf, size_t maxlen);
void tcp_cong_allowed_list(char *buf, size_t maxlen);
[[nodiscard]] int tcp_cong_allowed_set(const char *val);
