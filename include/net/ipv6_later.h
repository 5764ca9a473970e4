// Start-up steps of IPv6 parts built on their own: fragment reassembly,
// the netfilter glue and the statistics files.
#pragma once

[[nodiscard]] int ip6_frag_subsys_init();
void ip6_frag_subsys_exit();
[[nodiscard]] int ip6_netfilter_subsys_init();
void ip6_netfilter_subsys_exit();
[[nodiscard]] int ip6_proc_subsys_init();
void ip6_proc_subsys_exit();
int ipv6_mod_enabled();
int inet6_stack_init();
