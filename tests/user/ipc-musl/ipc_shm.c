/* A System V shared segment through the C library, shared across fork,
   with IPC_STAT read back. */
#include "check.h"
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

/* The parent maps the segment before the fork, so the child inherits the attachment and writes
   through the same address. */
int main(void)
{
    int id = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0640);
    CHECK("shmget makes 8 KB", id >= 0);
    char *p = shmat(id, NULL, 0);
    CHECK("shmat maps it", p != (char *)-1);
    if (p == (char *)-1)
        return failures;
    pid_t child = fork();
    if (child == 0) {
        /* Offset 4096 lies beyond the first 4 KB of the segment. */
        strcpy(p + 4096, "from the child");
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK("the child's write is seen", !strcmp(p + 4096, "from the child"));
    struct shmid_ds ds;
    /* The child's exit dropped its inherited attachment, which leaves one and makes the child the
       last to operate on the segment. */
    CHECK("IPC_STAT reads size, mode and one attach",
          shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz == 8192 && (ds.shm_perm.mode & 0777) == 0640 &&
              ds.shm_nattch == 1 && ds.shm_cpid == getpid() && ds.shm_lpid == child);
    /* The segment outlives this call until the last detach below. */
    CHECK("IPC_RMID marks it", shmctl(id, IPC_RMID, NULL) == 0);
    CHECK("shmdt detaches", shmdt(p) == 0);
    errno = 0;
    CHECK("then it is gone", shmctl(id, IPC_STAT, &ds) < 0 && errno == EINVAL);
    return failures;
}
