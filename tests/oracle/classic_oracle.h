// The classic interpreter, kept for tests only: what a checked program
// returns for a packet.
#pragma once
#include <net/filter_classic.h>

unsigned int classic_filter_run(const sock_filter *insns, u32 len, const skbuff *skb);
