// Stand-in for the IPv4 protocol-handler table: no IPv4 protocol exists
// yet, so no entry is present.
#include <net/protocol_standin.h>

const net_protocol *inet_protos[MAX_INET_PROTOS];
