// The part every kind of name space shares, and the operations of a kind,
// for the name-space files and setns.
#pragma once

struct ns_kind_ops;
struct task_struct;
struct user_namespace;

// The name-space part every kind shares.
struct ns_core {
    unsigned long stashed;
    const ns_kind_ops *ops;
    unsigned int inum;
};

// Operations of one kind of name space, for the name-space files.
struct ns_kind_ops {
    const char *name = nullptr;
    int type = 0;
    ns_core *(*get)(task_struct *task) = nullptr;
    void (*put)(ns_core *ns) = nullptr;
    int (*install)(void *nsset, ns_core *ns) = nullptr;
    user_namespace *(*owner)(ns_core *ns) = nullptr;
    ns_core *(*parent)(ns_core *ns) = nullptr;
    // The name shown for the kind where it differs from `name`.
    const char *real_name = nullptr;
};
