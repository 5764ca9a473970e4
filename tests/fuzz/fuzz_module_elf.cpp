// Arbitrary objects through the module loader's checks, layout and
// relocation against a host model of the two module allocations: every
// read stays in the image, every write in the allocations, and a refusal
// is -ENOEXEC.
#include <cstdint>
#include <cstdlib>
#include <vector>
#include "../host/kernel/module_elf_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    modelf::Model m;
    // Exactly sized, so the sanitizer sees a read past the image.
    int r = m.load(std::vector<u8>(data, data + size), 0xc0001000);
    if (r && r != -ENOEXEC)
        abort();
    return 0;
}
