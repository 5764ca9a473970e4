// Software scrub of a corrected memory word: reading and storing each word
// back under a reservation makes the controller write fresh check bits
// without racing another writer of the same word.
#include <morvu/edac.h>

void edac_atomic_scrub(void *va, u32 size)
{
    u32 *p = static_cast<u32 *>(va);
    for (u32 i = 0; i < size / 4; i++, p++) {
        u32 tmp;
        asm volatile("1: lwarx %0,0,%1\n"
                     "   stwcx. %0,0,%1\n"
                     "   bne- 1b"
                     : "=&r"(tmp)
                     : "r"(p)
                     : "cr0", "memory");
    }
}
