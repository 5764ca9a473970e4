// Dirty throttling before its loop exists: writers are not put to sleep;
// the flusher's background check still writes the pages back.
#include <morvu/writeback.h>

void balance_dirty_pages_ratelimited(address_space *) {}
