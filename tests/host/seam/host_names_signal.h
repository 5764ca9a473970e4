// Signal names that the C library defines as macros: renamed wherever the
// kernel signal header is included.
#pragma once

#undef CLD_CONTINUED
#undef CLD_DUMPED
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_STOPPED
#undef CLD_TRAPPED
#undef MINSIGSTKSZ
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SA_NODEFER
#undef SA_ONSTACK
#undef SA_RESETHAND
#undef SA_RESTART
#undef SA_RESTORER
#undef SA_SIGINFO
#undef SIGABRT
#undef SIGALRM
#undef SIGBUS
#undef SIGCONT
#undef SIGFPE
#undef SIGHUP
#undef SIGILL
#undef SIGINFO_USER_SIZE
#undef SIGINT
#undef SIGNAL_CLD_CONTINUED
#undef SIGNAL_CLD_STOPPED
#undef SIGNAL_GROUP_COREDUMP
#undef SIGNAL_GROUP_EXIT
#undef SIGNAL_STOP_CONTINUED
#undef SIGNAL_STOP_MASK
#undef SIGNAL_STOP_STOPPED
#undef SIGNAL_UNKILLABLE
#undef SIGPIPE
#undef SIGPOLL
#undef SIGPROF
#undef SIGQUEUE_PREALLOC
#undef SIGQUIT
#undef SIGRTMIN
#undef SIGSEGV
#undef SIGSYS
#undef SIGTERM
#undef SIGTRAP
#undef SIGTSTP
#undef SIGTTIN
#undef SIGTTOU
#undef SIGURG
#undef SIGUSR1
#undef SIGUSR2
#undef SIGVTALRM
#undef SIGWINCH
#undef SIGXCPU
#undef SIGXFSZ
#undef SIG_DFL
#undef SIG_IGN
#undef SIG_KERNEL_COREDUMP_MASK
#undef SIG_KERNEL_IGNORE_MASK
#undef SIG_KERNEL_ONLY_MASK
#undef SIG_KERNEL_STOP_MASK
#undef SIG_KTHREAD
#undef SI_ASYNCIO
#undef SI_ASYNCNL
#undef SI_DETHREAD
#undef SI_KERNEL
#undef SI_MESGQ
#undef SI_QUEUE
#undef SI_SIGIO
#undef SI_TIMER
#undef SI_TKILL
#undef SI_USER
#undef SS_AUTODISARM
#undef SS_DISABLE
#undef SS_FLAG_BITS
#undef SS_ONSTACK
#undef _NSIG
// The C library's headers must come before these lines. Included later, they would define the
// plain names again and undo the renaming. The C library also has the CLD codes as enum constants,
// which outlive the removal of their macros, so a new name is needed to avoid a clash.
#define CLD_CONTINUED morvu_CLD_CONTINUED
#define CLD_DUMPED morvu_CLD_DUMPED
#define CLD_EXITED morvu_CLD_EXITED
#define CLD_KILLED morvu_CLD_KILLED
#define CLD_STOPPED morvu_CLD_STOPPED
#define CLD_TRAPPED morvu_CLD_TRAPPED
#define MINSIGSTKSZ morvu_MINSIGSTKSZ
#define SA_NOCLDSTOP morvu_SA_NOCLDSTOP
#define SA_NOCLDWAIT morvu_SA_NOCLDWAIT
#define SA_NODEFER morvu_SA_NODEFER
#define SA_ONSTACK morvu_SA_ONSTACK
#define SA_RESETHAND morvu_SA_RESETHAND
#define SA_RESTART morvu_SA_RESTART
#define SA_RESTORER morvu_SA_RESTORER
#define SA_SIGINFO morvu_SA_SIGINFO
// From here on a plain signal name means the kernel's constant, in tests too, so it should not be
// passed to a host call that expects the host's number. SIGKILL, SIGSTOP and SIGCHLD are missing
// because host_names_sched.h renames them.
#define SIGABRT morvu_SIGABRT
#define SIGALRM morvu_SIGALRM
#define SIGBUS morvu_SIGBUS
#define SIGCONT morvu_SIGCONT
#define SIGFPE morvu_SIGFPE
#define SIGHUP morvu_SIGHUP
#define SIGILL morvu_SIGILL
#define SIGINFO_USER_SIZE morvu_SIGINFO_USER_SIZE
#define SIGINT morvu_SIGINT
#define SIGNAL_CLD_CONTINUED morvu_SIGNAL_CLD_CONTINUED
#define SIGNAL_CLD_STOPPED morvu_SIGNAL_CLD_STOPPED
#define SIGNAL_GROUP_COREDUMP morvu_SIGNAL_GROUP_COREDUMP
#define SIGNAL_GROUP_EXIT morvu_SIGNAL_GROUP_EXIT
#define SIGNAL_STOP_CONTINUED morvu_SIGNAL_STOP_CONTINUED
#define SIGNAL_STOP_MASK morvu_SIGNAL_STOP_MASK
#define SIGNAL_STOP_STOPPED morvu_SIGNAL_STOP_STOPPED
#define SIGNAL_UNKILLABLE morvu_SIGNAL_UNKILLABLE
#define SIGPIPE morvu_SIGPIPE
#define SIGPOLL morvu_SIGPOLL
#define SIGPROF morvu_SIGPROF
#define SIGQUEUE_PREALLOC morvu_SIGQUEUE_PREALLOC
#define SIGQUIT morvu_SIGQUIT
// The GNU C library expands its own macro of this name to a function call, which cannot serve
// where a constant is needed, such as an array bound.
#define SIGRTMIN morvu_SIGRTMIN
#define SIGSEGV morvu_SIGSEGV
#define SIGSYS morvu_SIGSYS
#define SIGTERM morvu_SIGTERM
#define SIGTRAP morvu_SIGTRAP
#define SIGTSTP morvu_SIGTSTP
#define SIGTTIN morvu_SIGTTIN
#define SIGTTOU morvu_SIGTTOU
#define SIGURG morvu_SIGURG
#define SIGUSR1 morvu_SIGUSR1
#define SIGUSR2 morvu_SIGUSR2
#define SIGVTALRM morvu_SIGVTALRM
#define SIGWINCH morvu_SIGWINCH
#define SIGXCPU morvu_SIGXCPU
#define SIGXFSZ morvu_SIGXFSZ
// The C library's two handler macros are casts to its own handler type, so they would not fit a
// handler type of the kernel's.
#define SIG_DFL morvu_SIG_DFL
#define SIG_IGN morvu_SIG_IGN
#define SIG_KERNEL_COREDUMP_MASK morvu_SIG_KERNEL_COREDUMP_MASK
#define SIG_KERNEL_IGNORE_MASK morvu_SIG_KERNEL_IGNORE_MASK
#define SIG_KERNEL_ONLY_MASK morvu_SIG_KERNEL_ONLY_MASK
#define SIG_KERNEL_STOP_MASK morvu_SIG_KERNEL_STOP_MASK
#define SIG_KTHREAD morvu_SIG_KTHREAD
// These codes are enum constants in the C library as well, like the CLD ones.
#define SI_ASYNCIO morvu_SI_ASYNCIO
#define SI_ASYNCNL morvu_SI_ASYNCNL
#define SI_DETHREAD morvu_SI_DETHREAD
#define SI_KERNEL morvu_SI_KERNEL
#define SI_MESGQ morvu_SI_MESGQ
#define SI_QUEUE morvu_SI_QUEUE
#define SI_SIGIO morvu_SI_SIGIO
#define SI_TIMER morvu_SI_TIMER
#define SI_TKILL morvu_SI_TKILL
#define SI_USER morvu_SI_USER
#define SS_AUTODISARM morvu_SS_AUTODISARM
#define SS_DISABLE morvu_SS_DISABLE
#define SS_FLAG_BITS morvu_SS_FLAG_BITS
#define SS_ONSTACK morvu_SS_ONSTACK
// The prefix is put before the whole name, leading underscore included, hence the double
// underscore.
#define _NSIG morvu__NSIG
// The C library declares these last two as functions, so there is no macro to remove above. The
// replacement works on the bare word: a type, variable or member of that name is renamed too,
// consistently as long as each user of it sees this list.
#define sigqueue morvu_sigqueue
#define sigprocmask morvu_sigprocmask
