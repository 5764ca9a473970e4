// The IPv6 start-up and the switch that keeps IPv6 off.
#pragma once
#include <net/ipv6_frag.h>
#include <net/ipv6_netfilter.h>
#include <net/ipv6_proc.h>

int ipv6_mod_enabled();
int inet6_stack_init();
