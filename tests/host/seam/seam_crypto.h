// Test-side controls of the crypto manager's threads and the larval waits
// on the host (seam_crypto.cpp).
#pragma once

enum class seam_crypto_threads {
    run_in_place, // a woken thread runs at once, inside wake_up_process
    deferred,     // woken threads run when somebody waits (or on request)
    fail_create,  // creation fails as when memory runs out
    never_run,    // created and woken, but never scheduled
};

void seam_crypto_set_threads(seam_crypto_threads mode);
// Runs the woken threads not yet run; how many ran.
int seam_crypto_run_threads();
// Threads created since the last reset, and the name of the i-th.
int seam_crypto_threads_created();
const char *seam_crypto_thread_name(int i);
// Waits end as if a fatal signal arrived.
void seam_crypto_set_fatal_signal(bool on);
// The ticks the last timed wait that timed out asked for.
unsigned long seam_crypto_last_timeout();
// Back to running in place, no signal, no threads recorded; threads never
// run are dropped.
void seam_crypto_reset();
