// Option text to values: the pattern matcher for comma-split words, the
// wild-card matcher, the boot-option number parsers and the command splitters.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

// A captured piece of the input; points into the caller's string.
struct option_substring {
    char *from;
    char *to;
};

// Pattern tables end with an entry whose pattern is null; its token is the
// answer when nothing matched.
struct option_token_pattern {
    int token;
    const char *pattern;
};

#define MAX_OPT_ARGS 3

using match_table_t = option_token_pattern[];
using substring_t = option_substring;

int match_token(char *s, const option_token_pattern *table, option_substring args[]);
[[nodiscard]] int match_int(option_substring *s, int *result);
[[nodiscard]] int match_octal(option_substring *s, int *result);
[[nodiscard]] int match_hex(option_substring *s, int *result);
[[nodiscard]] int match_u64(option_substring *s, u64 *result);
size_t match_strlcpy(char *dest, const option_substring *src, size_t size);
char *match_strdup(const option_substring *s);
bool match_wildcard(const char *pattern, const char *str);

int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
bool option_list_contains(const char *list, const char *word);
char *cmdline_split_next_arg(char *args, char **param, char **val);

char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
