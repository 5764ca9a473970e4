// Dirty throttling before the flusher exists: nothing would write the
// pages back while a writer slept, so no writer is throttled.
#include <morvu/writeback.h>

void page_writeback_setup() {}
void balance_dirty_pages_ratelimited(address_space *) {}
