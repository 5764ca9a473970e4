// The one program linked with an executable stack: the loader warns once,
// and code copied onto the stack runs.
#include "lib/user.h"

int main(int, char **, char **)
{
    // li r3,42 ; blr
    alignas(16) u32 code[2] = {0x3860002a, 0x4e800020};
    for (u32 &w : code)
        asm volatile("dcbst 0,%0; sync; icbi 0,%0; isync" : : "r"(&w) : "memory");
    auto *run = reinterpret_cast<int (*)()>(reinterpret_cast<unsigned long>(code));
    CHECK_EQ("code on the stack runs", run(), 42);
    return 0;
}
