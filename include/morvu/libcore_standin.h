// Declarations of the library parsers the start-up code uses; the library's
// own headers replace this file.
#pragma once
#include <morvu/types.h>

[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned int base, long long *res);
[[nodiscard]] int kstrtoul(const char *s, unsigned int base, unsigned long *res);
[[nodiscard]] int kstrtol(const char *s, unsigned int base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned int base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned int base, u8 *res);
[[nodiscard]] int kstrtobool(const char *s, bool *res);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
int get_option(char **str, int *pint);
unsigned long long memparse(const char *ptr, char **retptr);
char *cmdline_split_next_arg(char *args, char **param, char **val);
bool option_list_contains(const char *list, const char *word);
char *skip_spaces(const char *s);
