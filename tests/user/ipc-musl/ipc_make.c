/* Leaves a queue, a set and a segment with known keys and modes for the
   busybox ipcs and ipcrm run; prints the queue's id. */
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

int main(void)
{
    int q = msgget(0x1234, IPC_CREAT | 0640);
    int s = semget(0x2345, 3, IPC_CREAT | 0600);
    int m = shmget(0x3456, 4096, IPC_CREAT | 0644);
    printf("ipc_make: queue %d set %d segment %d\n", q, s, m);
    return q < 0 || s < 0 || m < 0;
}
