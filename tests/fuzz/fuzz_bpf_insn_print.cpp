// Fuzzed bytes as instruction pairs: each prints as exactly one line
// ending in a newline, with and without the name callbacks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_names.h"
#include <morvu/bpf.h>
#include <morvu/bpf_verifier.h>
#include <morvu/sprintf.h>

namespace {

std::string out;

void print_cb(void *, const char *fmt, ...)
{
    char buf[256];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    if (n < 0 || n >= (int)sizeof(buf))
        abort();
    out += buf;
}

const char *call_cb(void *, const bpf_insn *) { return "callback_name"; }
const char *imm_cb(void *, const bpf_insn *, u64) { return "imm_name"; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    while (size >= 17) {
        bpf_insn pair[2];
        memcpy(pair, data + 1, sizeof(pair));
        bpf_insn_cbs cbs = {};
        cbs.cb_print = print_cb;
        if (data[0] & 1)
            cbs.cb_call = call_cb;
        if (data[0] & 2)
            cbs.cb_imm = imm_cb;
        out.clear();
        bpf_insn_print(&cbs, pair, data[0] & 4);
        if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) {
            fprintf(stderr, "not one line: %s\n", out.c_str());
            abort();
        }
        data += 17;
        size -= 17;
    }
    return 0;
}
