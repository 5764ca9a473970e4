// Memory for the suites' big fixtures (disk stores, flash images).
#pragma once

namespace ktd {

// Zeroed: from the reserved range when the tree has one with room
// (tests/kernel/ktest_fixture_pool.cpp), else from vmalloc without retry
// or warning; null when neither has room. Never wakes the killer.
void *fixture_alloc(unsigned long bytes);
void fixture_free(void *p);
bool fixture_in_pool(const void *p);
unsigned long fixture_pool_bytes(); // 0 without the range

} // namespace ktd
