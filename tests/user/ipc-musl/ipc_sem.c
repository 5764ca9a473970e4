/* Semaphore sets through the C library: SEM_UNDO across fork and exit, and
   a semtimedop time-out. */
#include "check.h"
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* main passes this union to semctl, which reads the member that fits the command. Semaphore 0
   shows the undo on exit, and semaphore 1, which nothing raises, makes the timed wait run out. */
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

int main(void)
{
    int s = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    CHECK("semget makes a set of two", s >= 0);
    union semun arg = {.val = 1};
    CHECK("SETVAL 1", semctl(s, 0, SETVAL, arg) == 0);
    pid_t child = fork();
    if (child == 0) {
        /* The kernel records an adjustment of +1 for the child and applies it at exit, so the
           value goes 1, 0, 1. */
        struct sembuf take = {0, -1, SEM_UNDO};
        _exit(semop(s, &take, 1) == 0 && semctl(s, 0, GETVAL) == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK("a child takes it with SEM_UNDO", WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK("its exit gives it back", semctl(s, 0, GETVAL) == 1);
    struct sembuf wait_one = {1, -1, 0};
    struct timespec t = {0, 200 * 1000 * 1000};
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    errno = 0;
    int r = semtimedop(s, &wait_one, 1, &t);
    clock_gettime(CLOCK_MONOTONIC, &b);
    /* A negative nanosecond difference corrects the seconds: from 1.9 s to 2.1 s gives 1000 - 800
       = 200. */
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    CHECK("semtimedop times out with EAGAIN", r < 0 && errno == EAGAIN);
    CHECK("after the interval", ms >= 190);
    struct semid_ds ds;
    arg.buf = &ds;
    CHECK("IPC_STAT reads two semaphores", semctl(s, 0, IPC_STAT, arg) == 0 && ds.sem_nsems == 2);
    CHECK("IPC_RMID removes the set", semctl(s, 0, IPC_RMID) == 0);
    return failures;
}
