// The part every kind of name space shares, and the operations of a kind,
// for the name-space files and setns.
#pragma once

struct ns_operations;
struct task_struct;
struct user_namespace;

// The name-space part every kind shares.
struct ns_identity {
    unsigned long stashed;
    const ns_operations *ops;
    unsigned int inum;
};

// Operations of one kind of name space, for the name-space files.
struct ns_operations {
    const char *name = nullptr;
    int type = 0;
    ns_identity *(*get)(task_struct *task) = nullptr;
    void (*put)(ns_identity *ns) = nullptr;
    int (*install)(void *nsset, ns_identity *ns) = nullptr;
    user_namespace *(*owner)(ns_identity *ns) = nullptr;
    ns_identity *(*parent)(ns_identity *ns) = nullptr;
    // The name shown for the kind where it differs from `name`.
    const char *real_name = nullptr;
};
