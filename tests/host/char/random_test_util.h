// Each case runs in a child of a process forked before the first case ran,
// so the generator's state is the image's: any case of this process may
// have fed or drawn from it since (devices mix in their addresses,
// protocols draw numbers), and a child forked now would inherit that.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include "seam/host_names_random.h"
#include "seam/seam.h"
#include "seam/seam_random.h"
#include "support/untouched.h"
#include <morvu/jiffies.h>

namespace randtest {
inline void fresh_services()
{
    seam_random_reset();
    seam_jiffies_set(1000);
    seam_log_clear();
}

// The body captures nothing: it runs in a process that never saw this
// case's frame.
inline void fresh(void (*body)()) { in_untouched_child(fresh_services, body); }

inline int count(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}
} // namespace randtest
