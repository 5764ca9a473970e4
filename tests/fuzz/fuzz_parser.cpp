// Fuzzed option text through the pattern matcher, the boot-option parsers
// and the command splitters.
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>
#include "host_names.h"
#include <morvu/parser.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {
// The null pattern ends the table and matches whatever the others refuse, so each input yields a
// token from 1 to 7.
const option_token_pattern table[] = {
    {1, "uid=%u"}, {2, "mode=%o"}, {3, "name=%s"}, {4, "%d-%x:%5s"}, {5, "%%lit%%"},
    {6, "a=%d,b=%d,c=%d,d=%d"}, {7, nullptr},
};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Cut at the first NUL, so that s.size() equals the length the C-string parsers see.
    std::string s(reinterpret_cast<const char *>(data), size);
    s = s.c_str();

    std::vector<char> buf(s.begin(), s.end());
    buf.push_back(0);
    option_substring args[MAX_OPT_ARGS];
    int tok = match_token(buf.data(), table, args);
    if (tok < 1 || tok > 7)
        abort();
    if (tok >= 1 && tok <= 4) {
        // Entry 4 has three conversions, entries 1 to 3 one; only that many args are filled. An
        // empty capture (to equal to from) is valid.
        for (int k = 0; k < (tok == 4 ? 3 : 1); k++)
            if (args[k].from < buf.data() || args[k].to > buf.data() + s.size() || args[k].to < args[k].from)
                abort();
        int v;
        (void)match_int(&args[0], &v);
        char *dup = match_strdup(&args[0]);
        kfree(dup);
    }

    int ints[8];
    get_options(s.c_str(), 8, ints);
    // ints[0] is the count of values stored, and eight slots leave room for seven.
    if (ints[0] < 0 || ints[0] > 7)
        abort();

    std::vector<char> line(s.begin(), s.end());
    line.push_back(0);
    char *p = line.data();
    char *param, *val;
    int words = 0;
    while (*p && words++ < 1000) {
        char *next = cmdline_split_next_arg(p, &param, &val);
        // *p is read after the call: standing still passes only if p now holds a terminator.
        if (next <= p && *p)
            abort();
        p = next;
    }

    int argc;
    char **argv = argv_split(GFP_KERNEL, s.c_str(), &argc);
    if (argv) {
        for (int k = 0; k < argc; k++)
            if (!argv[k] || !*argv[k])
                abort();
        if (argv[argc])
            abort();
        argv_free(argv);
    }

    // Seven bytes give a three-byte pattern and a four-byte string.
    size_t half = s.size() / 2;
    std::string pat = s.substr(0, half), str = s.substr(half);
    (void)match_wildcard(pat.c_str(), str.c_str());
    (void)option_list_contains(s.c_str(), pat.c_str());
    return 0;
}
