// File types and permission bits of a mode word (octal, as user space has
// them; the same values as the C library's, so host builds may see either).
#pragma once
#ifndef S_IFMT
#define S_IFMT 0170000u
#endif
#ifndef S_IFSOCK
#define S_IFSOCK 0140000u
#endif
#ifndef S_IFLNK
#define S_IFLNK 0120000u
#endif
#ifndef S_IFREG
#define S_IFREG 0100000u
#endif
#ifndef S_IFBLK
#define S_IFBLK 0060000u
#endif
#ifndef S_IFDIR
#define S_IFDIR 0040000u
#endif
#ifndef S_IFCHR
#define S_IFCHR 0020000u
#endif
#ifndef S_IFIFO
#define S_IFIFO 0010000u
#endif
#ifndef S_ISUID
#define S_ISUID 04000u
#endif
#ifndef S_ISGID
#define S_ISGID 02000u
#endif
#ifndef S_ISVTX
#define S_ISVTX 01000u
#endif
#ifndef S_IRWXU
#define S_IRWXU 0700u
#endif
#ifndef S_IRUSR
#define S_IRUSR 0400u
#endif
#ifndef S_IWUSR
#define S_IWUSR 0200u
#endif
#ifndef S_IXUSR
#define S_IXUSR 0100u
#endif
#ifndef S_IRWXG
#define S_IRWXG 070u
#endif
#ifndef S_IRGRP
#define S_IRGRP 040u
#endif
#ifndef S_IWGRP
#define S_IWGRP 020u
#endif
#ifndef S_IXGRP
#define S_IXGRP 010u
#endif
#ifndef S_IRWXO
#define S_IRWXO 07u
#endif
#ifndef S_IROTH
#define S_IROTH 04u
#endif
#ifndef S_IWOTH
#define S_IWOTH 02u
#endif
#ifndef S_IXOTH
#define S_IXOTH 01u
#endif
#ifndef S_IRWXUGO
#define S_IRWXUGO 0777u
#endif
#ifndef S_IALLUGO
#define S_IALLUGO 07777u
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) ((((unsigned)(m)) & S_IFMT) == S_IFLNK)
#endif
#ifndef S_ISREG
#define S_ISREG(m) ((((unsigned)(m)) & S_IFMT) == S_IFREG)
#endif
#ifndef S_ISDIR
#define S_ISDIR(m) ((((unsigned)(m)) & S_IFMT) == S_IFDIR)
#endif
#ifndef S_ISCHR
#define S_ISCHR(m) ((((unsigned)(m)) & S_IFMT) == S_IFCHR)
#endif
#ifndef S_ISBLK
#define S_ISBLK(m) ((((unsigned)(m)) & S_IFMT) == S_IFBLK)
#endif
#ifndef S_ISFIFO
#define S_ISFIFO(m) ((((unsigned)(m)) & S_IFMT) == S_IFIFO)
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(m) ((((unsigned)(m)) & S_IFMT) == S_IFSOCK)
#endif
