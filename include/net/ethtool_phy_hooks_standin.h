// What the PHY library uses of ethtool until the netlink side exists: the
// cable-test result message calls only record here.
#pragma once
#include <net/ethtool.h>

// Result messages of cable tests: what was asked, for the tests to read.
struct ethnl_cable_test_record {
    int allocs;
    int frees;
    int finishes;
    u8 last_cmd;
};
extern ethnl_cable_test_record ethnl_cable_test_calls;
