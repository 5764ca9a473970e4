// The fast generator's per-CPU state and reseed timer, and its start-up
// calls; the tests look at them.
#pragma once
#include <morvu/random.h>
#include <morvu/random_services.h>

struct prandom_sip_state {
    u32 s0, s1, s2, s3;
};
extern prandom_sip_state prandom_state_pcpu;
extern wheel_timer prandom_timer;
extern u32 net_rand_noise;

int prandom_init_early();
int prandom_init_late();
void prandom_reseed(wheel_timer *t);
