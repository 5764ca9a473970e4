// File types and permission bits of a mode word (octal, as user space has them).
#pragma once

constexpr unsigned S_IFMT = 0170000;
constexpr unsigned S_IFSOCK = 0140000;
constexpr unsigned S_IFLNK = 0120000;
constexpr unsigned S_IFREG = 0100000;
constexpr unsigned S_IFBLK = 0060000;
constexpr unsigned S_IFDIR = 0040000;
constexpr unsigned S_IFCHR = 0020000;
constexpr unsigned S_IFIFO = 0010000;
constexpr unsigned S_ISUID = 04000;
constexpr unsigned S_ISGID = 02000;
constexpr unsigned S_ISVTX = 01000;
constexpr unsigned S_IRWXU = 0700;
constexpr unsigned S_IRUSR = 0400;
constexpr unsigned S_IWUSR = 0200;
constexpr unsigned S_IXUSR = 0100;
constexpr unsigned S_IRWXG = 070;
constexpr unsigned S_IRGRP = 040;
constexpr unsigned S_IWGRP = 020;
constexpr unsigned S_IXGRP = 010;
constexpr unsigned S_IRWXO = 07;
constexpr unsigned S_IROTH = 04;
constexpr unsigned S_IWOTH = 02;
constexpr unsigned S_IXOTH = 01;
constexpr unsigned S_IRWXUGO = 0777;
constexpr unsigned S_IALLUGO = 07777;

constexpr bool S_ISLNK(unsigned m) { return (m & S_IFMT) == S_IFLNK; }
constexpr bool S_ISREG(unsigned m) { return (m & S_IFMT) == S_IFREG; }
constexpr bool S_ISDIR(unsigned m) { return (m & S_IFMT) == S_IFDIR; }
constexpr bool S_ISCHR(unsigned m) { return (m & S_IFMT) == S_IFCHR; }
constexpr bool S_ISBLK(unsigned m) { return (m & S_IFMT) == S_IFBLK; }
constexpr bool S_ISFIFO(unsigned m) { return (m & S_IFMT) == S_IFIFO; }
constexpr bool S_ISSOCK(unsigned m) { return (m & S_IFMT) == S_IFSOCK; }
