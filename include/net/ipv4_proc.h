// The IPv4 statistics files: /proc/net/snmp, netstat and sockstat.
#pragma once
#include <morvu/types.h>

struct seq_file;

// One counter of a name list: its name and its slot in the counter set.
struct snmp_counter_item {
    const char *name;
    int entry;
};
// The TcpExt names in print order, ended by a null name.
extern const snmp_counter_item snmp4_net_list[124];

void ip_snmp_show_ip(seq_file *seq);
int ip_snmp_show(seq_file *seq, void *v);
int ip_netstat_show(seq_file *seq, void *v);
int ip_sockstat_show(seq_file *seq, void *v);
[[nodiscard]] int ip_misc_proc_register();
