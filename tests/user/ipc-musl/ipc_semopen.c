/* A named POSIX semaphore passed between two processes over /dev/shm. */
#include "check.h"
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* The parent creates the semaphore at zero and blocks until a child, opening it by name instead of
   using the inherited pointer, posts once. */
int main(void)
{
    /* A name left by an earlier run would make O_EXCL fail. */
    sem_unlink("/ipcmusl");
    sem_t *s = sem_open("/ipcmusl", O_CREAT | O_EXCL, 0600, 0);
    CHECK("sem_open creates it under /dev/shm", s != SEM_FAILED && access("/dev/shm/ipcmusl", F_OK) == 0);
    if (s == SEM_FAILED)
        return failures;
    pid_t child = fork();
    if (child == 0) {
        sem_t *c = sem_open("/ipcmusl", 0);
        _exit(c != SEM_FAILED && sem_post(c) == 0 ? 0 : 1);
    }
    CHECK("the other process's post ends the wait", sem_wait(s) == 0);
    int status = -1;
    waitpid(child, &status, 0);
    CHECK("the child opened it by name", WIFEXITED(status) && WEXITSTATUS(status) == 0);
    errno = 0;
    /* One post met one wait, so the count is zero again. */
    CHECK("no second post", sem_trywait(s) < 0 && errno == EAGAIN);
    CHECK("sem_unlink removes the name", sem_unlink("/ipcmusl") == 0 && access("/dev/shm/ipcmusl", F_OK) < 0);
    sem_close(s);
    return failures;
}
