// Reader-writer semaphores before the scheduler exists: nothing can wait, so
// the count word only records the holders.
#include <morvu/rwsem.h>
#include <morvu/bug.h>

void down_read(rw_sem *sem)
{
    BUG_ON(sem->count & 0x1);
    sem->count += 0x100;
}

int down_read_trylock(rw_sem *sem)
{
    if (sem->count & 0x1)
        return 0;
    sem->count += 0x100;
    return 1;
}

void up_read(rw_sem *sem)
{
    BUG_ON(sem->count < 0x100);
    sem->count -= 0x100;
}

void down_write(rw_sem *sem)
{
    BUG_ON(sem->count != 0);
    sem->count = 0x1;
}

void up_write(rw_sem *sem)
{
    BUG_ON(sem->count != 0x1);
    sem->count = 0;
    sem->owner = 0;
}

// Nothing can wait yet, so nothing can be interrupted by a fatal signal.
int down_read_killable(rw_sem *sem)
{
    down_read(sem);
    return 0;
}
