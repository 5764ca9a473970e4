/* Declared for liblzma's single-threaded helpers, which are never called:
   the kernel has no signal masks to set for a library. */
#ifndef MORVU_DEPS_SIGNAL_H
#define MORVU_DEPS_SIGNAL_H
typedef unsigned long sigset_t;
int sigprocmask(int how, const sigset_t *set, sigset_t *oset);
#endif
