// Splits a command string into a null-ended vector of words for starting a
// user program. All words live in one copy of the string, kept in a hidden
// slot before the vector so that argv_free can release it.
#include <morvu/parser.h>
#include <morvu/string.h>
#include <morvu/ctype.h>
#include <morvu/slab.h>

namespace {

// The largest general allocation, less one for the terminator.
constexpr size_t ARGV_MAX_COPY = 4194303;

int count_argc(const char *str)
{
    int count = 0;
    bool was_space = true;
    for (; *str; str++) {
        bool space = isspace(*str);
        if (was_space && !space)
            count++;
        was_space = space;
    }
    return count;
}

} // namespace

void argv_free(char **argv)
{
    if (!argv)
        return;
    argv--;
    kfree(argv[0]);
    kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
    size_t len = strnlen(str, ARGV_MAX_COPY);
    char *argv_str = static_cast<char *>(kmalloc(len + 1, gfp));
    if (!argv_str)
        return nullptr;
    memcpy(argv_str, str, len);
    argv_str[len] = '\0';

    int argc = count_argc(argv_str);
    char **argv_ret = static_cast<char **>(kmalloc_array(static_cast<size_t>(argc) + 2, sizeof(char *), gfp));
    if (!argv_ret) {
        kfree(argv_str);
        return nullptr;
    }

    char **argv = argv_ret;
    *argv++ = argv_str;
    bool was_space = true;
    for (char *p = argv_str; *p; p++) {
        bool space = isspace(*p);
        if (space)
            *p = '\0';
        else if (was_space)
            *argv++ = p;
        was_space = space;
    }
    *argv = nullptr;

    if (argcp)
        *argcp = argc;
    return argv_ret + 1;
}
