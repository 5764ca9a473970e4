// Mapping request flags and protection bits, as user space passes them.
#pragma once

constexpr unsigned long PROT_NONE = 0x0;
constexpr unsigned long PROT_READ = 0x1;
constexpr unsigned long PROT_WRITE = 0x2;
constexpr unsigned long PROT_EXEC = 0x4;

constexpr unsigned long MAP_SHARED = 0x1;
constexpr unsigned long MAP_PRIVATE = 0x2;
constexpr unsigned long MAP_SHARED_VALIDATE = 0x3;
constexpr unsigned long MAP_TYPE = 0xf;
constexpr unsigned long MAP_FIXED = 0x10;
constexpr unsigned long MAP_ANONYMOUS = 0x20;
constexpr unsigned long MAP_NORESERVE = 0x40;
constexpr unsigned long MAP_LOCKED = 0x80;
constexpr unsigned long MAP_GROWSDOWN = 0x100;
constexpr unsigned long MAP_DENYWRITE = 0x800;
constexpr unsigned long MAP_EXECUTABLE = 0x1000;
constexpr unsigned long MAP_POPULATE = 0x8000;
constexpr unsigned long MAP_NONBLOCK = 0x10000;
constexpr unsigned long MAP_STACK = 0x20000;
constexpr unsigned long MAP_HUGETLB = 0x40000;
constexpr unsigned long MAP_SYNC = 0x80000;
constexpr unsigned long MAP_FIXED_NOREPLACE = 0x100000;
constexpr unsigned long MAP_UNINITIALIZED = 0x4000000;

constexpr unsigned long PROT_SEM = 0x8;
constexpr unsigned long PROT_GROWSDOWN = 0x01000000;
constexpr unsigned long PROT_GROWSUP = 0x02000000;

constexpr unsigned long MREMAP_MAYMOVE = 0x1;
constexpr unsigned long MREMAP_FIXED = 0x2;
constexpr unsigned long MREMAP_DONTUNMAP = 0x4;

constexpr int MS_ASYNC = 0x1;
constexpr int MS_INVALIDATE = 0x2;
constexpr int MS_SYNC = 0x4;

constexpr int MCL_CURRENT = 0x2000;
constexpr int MCL_FUTURE = 0x4000;
constexpr int MCL_ONFAULT = 0x8000;
constexpr int MLOCK_ONFAULT = 0x1;

// Advice values of madvise.
enum : int {
    ADVICE_NORMAL = 0,
    ADVICE_RANDOM = 1,
    ADVICE_SEQUENTIAL = 2,
    ADVICE_PREFETCH = 3,
    ADVICE_DISCARD = 4,
    ADVICE_LAZY_FREE = 8,
    ADVICE_PUNCH_HOLE = 9,
    ADVICE_NO_FORK_COPY = 10,
    ADVICE_FORK_COPY = 11,
    ADVICE_NO_CORE_DUMP = 16,
    ADVICE_CORE_DUMP = 17,
    ADVICE_WIPE_ON_FORK = 18,
    ADVICE_KEEP_ON_FORK = 19,
    ADVICE_COLD = 20,
    ADVICE_PAGE_OUT = 21,
};
