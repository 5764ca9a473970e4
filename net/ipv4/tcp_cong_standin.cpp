// Stand-in for the congestion-control registry until it exists: no
// algorithm is registered, so no key has a name.
#include <net/tcp_cong_standin.h>

const char *tcp_ca_get_name_by_key(u32) { return nullptr; }
