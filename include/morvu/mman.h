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
