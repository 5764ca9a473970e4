// Host side of the software scrub: records the words the core asked to
// rewrite instead of touching them.
#include <morvu/edac.h>

void *seam_scrub_va;
u32 seam_scrub_words;
unsigned int seam_scrub_calls;

void edac_atomic_scrub(void *va, u32 size)
{
    seam_scrub_va = va;
    seam_scrub_words = size / 4;
    seam_scrub_calls++;
}
