// Run-once sections: a site's body runs at its first use and never again.
// The site tests its static key first; once the body has run the key is
// switched off from the system work queue and the site skips the calls.
#pragma once
#include <morvu/jump_label.h>

struct module;

// Interrupts stay masked from a true return until __do_once_done: the body
// must not sleep.
[[nodiscard]] bool __do_once_start(bool *done, unsigned long *flags);
void __do_once_done(bool *done, static_key *once_key, unsigned long *flags, module *mod);
// The sleeping form: one mutex serialises every slow section of the system.
[[nodiscard]] bool __do_once_slow_start(bool *done);
void __do_once_slow_done(bool *done, static_key *once_key, module *mod);
