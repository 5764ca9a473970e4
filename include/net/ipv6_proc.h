// The IPv6 statistics files: /proc/net/snmp6, sockstat6 and the per-interface
// files of /proc/net/dev_snmp6.
#pragma once
#include <morvu/types.h>

struct inet6_dev;
struct seq_file;

// The interface's file under dev_snmp6, named after its device: 0,
// -EINVAL (no record or device), -ENOENT (no directory) or -ENOMEM.
[[nodiscard]] int snmp6_register_dev(inet6_dev *idev);
// 0, -ENOENT (no directory) or -EINVAL (no file).
int snmp6_unregister_dev(inet6_dev *idev);

int snmp6_seq_show(seq_file *seq, void *v);
int sockstat6_seq_show(seq_file *seq, void *v);
int snmp6_dev_seq_show(seq_file *seq, void *v);
// The text of an interface's file.
void snmp6_dev_show(seq_file *seq, const inet6_dev *idev);

[[nodiscard]] int ip6_proc_subsys_init();
void ip6_proc_subsys_exit();
