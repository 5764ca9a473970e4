/* System V message queues through the C library: every type mode of
   msgrcv, IPC_NOWAIT giving ENOMSG and MSG_NOERROR truncating, across a
   fork. */
#include "check.h"
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

/* A child queues four records and exits before the parent receives any, so the order in the queue
   is fixed. Each receive then removes one record, and the next expected result depends on what is
   left. */
struct rec {
    long type;
    char text[16];
};

static int put(int q, long type, const char *text)
{
    /* The initializer zeroes the rest of text, so a string cut at 15 characters still ends in NUL. */
    struct rec r = {type, ""};
    strncpy(r.text, text, sizeof(r.text) - 1);
    return msgsnd(q, &r, strlen(r.text) + 1, 0);
}

int main(void)
{
    int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    CHECK("msgget makes a queue", q >= 0);
    pid_t child = fork();
    if (child == 0) {
        /* put gives 0 on success, so the chain stops at the first failed send. */
        int bad = put(q, 3, "three") || put(q, 1, "one") || put(q, 2, "two") || put(q, 5, "five-is-long");
        _exit(bad);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK("a child sends four messages", WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct rec r;
    CHECK("type 2 takes the first of type 2", msgrcv(q, &r, sizeof(r.text), 2, 0) == 4 && !strcmp(r.text, "two"));
    /* With "two" gone the oldest is "three", 5 characters and the NUL. */
    CHECK("type 0 takes the oldest", msgrcv(q, &r, sizeof(r.text), 0, 0) == 6 && r.type == 3);
    CHECK("type -4 takes the lowest up to 4", msgrcv(q, &r, sizeof(r.text), -4, 0) == 4 && r.type == 1);
    CHECK("MSG_EXCEPT takes another type", msgrcv(q, &r, sizeof(r.text), 1, MSG_EXCEPT | IPC_NOWAIT) > 0 && r.type == 5);
    errno = 0;
    CHECK("IPC_NOWAIT on an empty queue gives ENOMSG", msgrcv(q, &r, sizeof(r.text), 0, IPC_NOWAIT) < 0 && errno == ENOMSG);
    put(q, 7, "truncate-me");
    errno = 0;
    /* The refused message stays queued, which lets the next receive take it. */
    CHECK("a short buffer gives E2BIG", msgrcv(q, &r, 4, 7, IPC_NOWAIT) < 0 && errno == E2BIG);
    CHECK("MSG_NOERROR cuts it", msgrcv(q, &r, 4, 7, MSG_NOERROR) == 4 && !memcmp(r.text, "trun", 4));
    struct msqid_ds ds;
    CHECK("IPC_STAT reads the queue", msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum == 0 && ds.msg_lrpid == getpid());
    CHECK("IPC_RMID removes it", msgctl(q, IPC_RMID, NULL) == 0);
    return failures;
}
