// Stand-in for what joins the family later: its start-up step succeeds
// doing nothing.
#include <net/inet_later_standin.h>

int ip_mr_init() { return 0; }
