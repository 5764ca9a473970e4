// Boot-option parsers: integers and integer lists, sizes with suffixes,
// comma lists, and the splitter of the command line into name=value words.
#include <morvu/parser.h>
#include <morvu/kstrtox.h>
#include <morvu/string.h>
#include <morvu/ctype.h>

// Parsers that walk a string and hand back where they stopped. get_options repeats get_option,
// whose result tells it what followed the number: 0 no number, 1 the end of the list, 2 a comma
// already consumed, 3 a dash left in place. The word splitter writes terminators into its input,
// so that buffer must be writable and outlive the returned pointers.
int get_option(char **str, int *pint)
{
    char *cur = *str;
    if (!cur || !(*cur))
        return 0;
    *pint = static_cast<int>(simple_strtol(cur, str, 0));
    if (cur == *str)
        return 0;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

// Values start at ints[1], because ints[0] receives the count; the result points at the text left
// unparsed.
char *get_options(const char *str, int nints, int *ints)
{
    char *s = const_cast<char *>(str);
    int i = 1;

    while (i < nints) {
        int res = get_option(&s, ints + i);
        if (res == 0)
            break;
        if (res == 3) {
            int lo = ints[i];
            s++;
            long hi = simple_strtol(s, nullptr, 0);
            // A descending range ends the parse, and its low bound is not counted.
            if (hi < lo)
                break;
            // Stores lo .. hi - 1 here; the next pass reads hi itself.
            long range = hi - lo;
            int room = nints - i;
            for (int k = 0; k < range && k < room; k++)
                ints[i + k] = lo + k;
            if (range > room) {
                i += room;
                break;
            }
            // For "3-6" at slot 1 this stores 3, 4, 5 and moves i to 3; the increment below makes
            // it 4, where the next pass puts 6.
            i += static_cast<int>(range) - 1;
        }
        i++;
        if (res == 1)
            break;
    }
    ints[0] = i - 1;
    return s;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
    char *endptr;
    unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

    // Each suffix falls through all smaller ones, gaining ten bits per step: "2M" shifts twice and
    // gives 2097152. Only the K case advances endptr, so exactly one suffix character is consumed.
    switch (*endptr) {
    case 'E':
    case 'e':
        ret <<= 10;
        [[fallthrough]];
    case 'P':
    case 'p':
        ret <<= 10;
        [[fallthrough]];
    case 'T':
    case 't':
        ret <<= 10;
        [[fallthrough]];
    case 'G':
    case 'g':
        ret <<= 10;
        [[fallthrough]];
    case 'M':
    case 'm':
        ret <<= 10;
        [[fallthrough]];
    case 'K':
    case 'k':
        ret <<= 10;
        endptr++;
        [[fallthrough]];
    default:
        break;
    }
    if (retptr)
        *retptr = endptr;
    return ret;
}

bool option_list_contains(const char *list, const char *word)
{
    size_t len = strlen(word);
    while (*list) {
        // The character after the match must end the item, so "foo" is not found in "foobar".
        if (!strncmp(list, word, len) && (list[len] == '\0' || list[len] == ','))
            return true;
        const char *comma = strchr(list, ',');
        if (!comma)
            break;
        list = comma + 1;
    }
    return false;
}

char *cmdline_split_next_arg(char *args, char **param, char **val)
{
    unsigned int i, equals = 0;
    bool in_quote = false, quoted = false;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }

    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        // Zero doubles as "none seen", so a '=' in first position does not split the word. Only
        // the first recorded '=' counts; later ones stay in the value.
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            // Strips the quotes of name="a b"; the case below handles "name=a b", where the quote
            // opened before the name.
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    if (args[i]) {
        args[i] = '\0';
        // Steps over the terminator just written; at the end of the string there is nothing to
        // step over.
        args += i + 1;
    } else {
        args += i;
    }
    return skip_spaces(args);
}
