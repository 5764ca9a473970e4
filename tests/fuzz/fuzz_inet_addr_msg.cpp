// Address requests of arbitrary bytes (new 20, delete 21, dump 22, family
// 2) against two up devices with an address each. A refusal changes no
// address, route or setting; a dump changes nothing and holds whole
// messages; every trie keeps its shape.
#include "fuzz_fib.h"

namespace {

using namespace std::string_view_literals;

// Records: op (bits 0-1: 0 new, 1 delete, 2 dump; bit 2 strict; bits 3-4
// dump buffer size), length (2 bytes, little-endian), the message from its
// header on. Bodies: family, prefix length, flags, scope, index (4 bytes).
// The header: length and type are set from the record; flags request, ack,
// exclusive and create.
#define HDR "\x00\x00\x00\x00\x00\x00\x05\x06\x01\x00\x00\x00\x00\x00\x00\x00"
const std::string_view seeds[] = {
    // 10.0.0.2/8 on fz1 (index 2), then again, then deleted
    "\x00\x28\x00" HDR "\x02\x08\x00\x00\x02\x00\x00\x00"
    "\x08\x00\x02\x00\x0a\x00\x00\x02\x08\x00\x01\x00\x0a\x00\x00\x02"
    "\x00\x28\x00" HDR "\x02\x08\x00\x00\x02\x00\x00\x00"
    "\x08\x00\x02\x00\x0a\x00\x00\x02\x08\x00\x01\x00\x0a\x00\x00\x02"
    "\x01\x20\x00" HDR "\x02\x08\x00\x00\x02\x00\x00\x00\x08\x00\x02\x00\x0a\x00\x00\x02"sv,
    // prefix 33; no address attribute; a label longer than its attribute
    "\x00\x20\x00" HDR "\x02\x21\x00\x00\x01\x00\x00\x00\x08\x00\x02\x00\xc0\xa8\x01\x05"
    "\x00\x18\x00" HDR "\x02\x18\x00\x00\x01\x00\x00\x00"
    "\x00\x28\x00" HDR "\x02\x18\x00\x00\x01\x00\x00\x00\x08\x00\x02\x00\xc0\xa8\x01\x06"
    "\x20\x00\x03\x00" "fz0\x00"sv,
    // cache information valid 0; preferred above valid
    "\x00\x34\x00" HDR "\x02\x18\x00\x00\x01\x00\x00\x00\x08\x00\x02\x00\xc0\xa8\x01\x07"
    "\x14\x00\x06\x00\x2c\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x34\x00" HDR "\x02\x18\x00\x00\x01\x00\x00\x00\x08\x00\x02\x00\xc0\xa8\x01\x08"
    "\x14\x00\x06\x00\x2c\x01\x00\x00\xc8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv,
    // refused for its cache information on a device never configured:
    // the record's settings stay as they were
    "\x00\x34\x00" HDR "\x02\x18\x00\x00\x04\x00\x00\x00\x08\x00\x02\x00\xc0\xa8\x2a\x07"
    "\x14\x00\x06\x00\x2c\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv,
    // 10.0.0.2/8 of host scope beside fz1's 10.0.0.1/8: refused by the
    // insert's scope check, the record's settings stay as they were
    "\x00\x28\x00" HDR "\x02\x08\x00\xfe\x03\x00\x00\x00"
    "\x08\x00\x02\x00\x0a\x00\x00\x02\x08\x00\x01\x00\x0a\x00\x00\x02"sv,
    // strict dumps: a scope, then attribute 3
    "\x06\x18\x00" HDR "\x02\x00\x00\xfe\x00\x00\x00\x00"
    "\x0e\x20\x00" HDR "\x02\x00\x00\x00\x00\x00\x00\x00\x08\x00\x03\x00" "fz0\x00"
    "\x02\x18\x00" HDR "\x02\x00\x00\x00\x00\x00\x00\x00"sv,
    // the first address deleted: its routes go; a secondary promoted
    "\x00\x20\x00" HDR "\x02\x18\x00\x00\x01\x00\x00\x00\x08\x00\x02\x00\xc0\xa8\x01\x09"
    "\x01\x20\x00" HDR "\x02\x18\x00\x00\x01\x00\x00\x00\x08\x00\x02\x00\xc0\xa8\x01\x01"sv,
};

int one_input(const uint8_t *data, size_t size)
{
    fuzz_fib::start();
    // The device indexes of the fixture in the target's byte order.
    fuzz_fib::records(data, size, [](uint8_t op, const uint8_t *msg, size_t len) {
        const int kind = op & 3;
        const u16 type = kind == 0 ? RTM_NEWADDR : kind == 1 ? RTM_DELADDR : RTM_GETADDR;
        fuzz_fib::request(AF_INET, type, msg, len, (op >> 2 & 1) | (kind == 2 ? 2u : 0u) | ((op >> 3 & 3u) << 2));
    });
    fuzz_fib::settle();
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}
