// Text forms of network addresses.
#pragma once
#include <morvu/types.h>

// "xx:xx:xx:xx:xx:xx" (either case); characters after the 17th are
// ignored. mac is untouched when the text does not parse.
bool mac_pton(const char *s, u8 *mac);

struct skbuff;
struct net_namespace;
struct sockaddr;
struct sockaddr_storage;

// Dotted IPv4 text of kernel-built strings, unchecked; text from outside
// goes through in4_pton. Network order.
u32 in_aton(const char *str);
// 1 on success, 0 on failure; srclen -1 reads up to the NUL; delim -1
// takes any other character as the end; end, when given, is where
// parsing stopped.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
[[nodiscard]] int inet_pton_with_scope(net_namespace *ns, unsigned short af, const char *src, const char *port,
                                       sockaddr_storage *addr);
bool inet_addr_is_any(sockaddr *addr);
// How the scope of a link-local address finds a device by name: filled by
// the device layer; without it only numeric scopes parse.
extern int (*inet_scope_ifindex_lookup)(net_namespace *ns, const char *name);

// One shared rate limit for networking warnings.
// Interval and burst are the "message_cost" and "message_burst" settings.
extern struct ratelimit_record net_ratelimit_state;
bool net_ratelimit();

// Incremental updates of a transport checksum field (as it lies in the
// packet) when a covered field changes; words as they lie in the packet.
void inet_proto_csum_replace4(void *sum, skbuff *skb, u32 from, u32 to, bool pseudohdr);
void inet_proto_csum_replace16(void *sum, skbuff *skb, const u32 *from, const u32 *to, bool pseudohdr);
void inet_proto_csum_replace_by_diff(void *sum, skbuff *skb, u32 diff, bool pseudohdr);
