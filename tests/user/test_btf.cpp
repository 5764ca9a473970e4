// Type information made by the compiler for a socket filter: the object's
// .BTF refused while its data section is still unsized, loaded once the
// section and variable tables fill it in, read back by descriptor and by id,
// used to type a map's key and value, and carried by the program with its
// function and line records.
#include "bpf_btf_progs.h"
#include "bpf/loader.h"

using namespace bpfu;

namespace {

// Runs the bpf system call against types held in a writable copy of the object's blob. The copy is
// first offered as compiled, then patched in place by the record walker and loaded again; the same
// walker later finds the ids that go into the map and program requests. Requests are built field
// by field at fixed offsets, and answers are read back from one shared record buffer whose old
// contents are input to the next query. The log buffer is shared too, so the checks on a load's
// text must come before the next load.
alignas(4) unsigned char blob[sizeof bpf_obj_btf];
char log[8192];

// Assembles the word high byte first, the byte order of the blob (magic eb 9f) and of the records
// the kernel fills in here: bytes 00 00 00 18 give 24.
unsigned rd32(const unsigned char *p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void wr32(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Scans a table that ends at a null name. Since 0 is also a real value, such as the offset of a
// section's first variable, absence is told through found and not through the result.
unsigned lookup(const bpf_obj_named *t, const char *name, bool *found)
{
    for (; t->name; t++)
        if (!strcmp(t->name, name)) {
            *found = true;
            return t->value;
        }
    *found = false;
    return 0;
}

// Walks the type records: fills the data sections from the ELF tables when
// `patch`, and returns the id of the type of kind `want` named `name`.
unsigned walk(bool patch, unsigned want = 0, const char *name = nullptr)
{
    // The type and string offsets in the header count from the header's end, not from the blob's
    // start, so hdr is added to both.
    const unsigned hdr = rd32(blob + 4), type_off = rd32(blob + 8), type_len = rd32(blob + 12);
    const char *strs = (const char *)blob + hdr + rd32(blob + 16);
    unsigned char *p = blob + hdr + type_off, *end = p + type_len;
    for (unsigned id = 1; p < end; id++) {
        const unsigned info = rd32(p + 4), kind = info >> 24 & 31, vlen = info & 0xffff;
        const char *tname = strs + rd32(p);
        if (want && kind == want && !strcmp(tname, name))
            return id;
        unsigned extra = 0;
        // A record is 12 bytes plus a tail that depends on its kind: one word, a 12-byte array
        // description, or vlen entries of 12 or 8 bytes. A wrong tail size would misplace every
        // later record and shift its id. A struct of two members takes 12 + 2 * 12 = 36 bytes.
        switch (kind) {
        case 1: case 14: case 17: extra = 4; break;
        case 3: extra = 12; break;
        case 4: case 5: case 15: extra = 12 * vlen; break;
        case 6: case 13: extra = 8 * vlen; break;
        default: break;
        }
        if (patch && kind == 15) {
            bool ok;
            wr32(p + 8, lookup(bpf_obj_sections, tname, &ok));
            for (unsigned v = 0; v < vlen; v++) {
                unsigned char *ent = p + 12 + 12 * v;
                // The entry names its VAR by id: find that record's name.
                unsigned char *q = blob + hdr + type_off;
                // Ids are not stored but follow from position, counted from 1, so the variable's
                // record is reached by skipping from the first one: for id 3 the loop steps over
                // records 1 and 2.
                for (unsigned k = 1; k < rd32(ent); k++) {
                    const unsigned qi = rd32(q + 4), qk = qi >> 24 & 31, qv = qi & 0xffff;
                    q += 12 + (qk == 1 || qk == 14 || qk == 17 ? 4 : qk == 3 ? 12 :
                               qk == 4 || qk == 5 || qk == 15 ? 12 * qv : qk == 6 || qk == 13 ? 8 * qv : 0);
                }
                wr32(ent + 4, lookup(bpf_obj_variables, strs + rd32(q), &ok));
            }
        }
        p += 12 + extra;
    }
    return 0;
}

// Returns a descriptor or a negative error. The log is wiped first, so a later search sees this
// load's text alone. Its address is passed when either argument is nonzero, which lets a level
// with size 0 reach the kernel as a bad request, while (0, 0) asks for no log.
long btf_load(unsigned level, unsigned log_size)
{
    memset(log, 0, sizeof log);
    clear();
    put64(0, (unsigned long)blob);
    put64(8, level || log_size ? (unsigned long)log : 0);
    put32(16, sizeof blob);
    put32(20, log_size);
    put32(24, level);
    return bpf(18);
}

alignas(8) unsigned char rec[256];
// The record is not cleared here: words left in it by the caller or an earlier answer go to the
// kernel as input, among them buffer addresses and sizes.
long info(long fd, unsigned len)
{
    clear();
    put32(0, (unsigned)fd);
    put32(4, len);
    put64(8, (unsigned long)rec);
    return bpf(15);
}

} // namespace

int main(int, char **, char **)
{
    memcpy(blob, bpf_obj_btf, sizeof blob);
    CHECK("the object's types start with the magic", blob[0] == 0xeb && blob[1] == 0x9f && rd32(blob + 4) == 24);
    CHECK_EQ("unsized, the .bss section is refused", btf_load(1, sizeof log), -EINVAL);
    CHECK("with its log line", strstr(log, "DATASEC .bss size=0 vlen=2 size == 0") != nullptr);

    // From here on blob is what the kernel accepted, so it must stay unchanged for the later
    // comparison with the bytes read back.
    walk(true);
    const long fd = btf_load(1, sizeof log);
    CHECK("filled in, the types load", fd >= 0);
    CHECK("one line per type, the int among them",
          strstr(log, "INT int size=4 bits_offset=0 nr_bits=32 encoding=SIGNED") != nullptr);
    CHECK("and the section with its size", strstr(log, "DATASEC .bss size=12 vlen=2") != nullptr);
    CHECK_EQ("a small log fails the good load at its end", btf_load(1, 128), -ENOSPC);
    CHECK_EQ("a level without room is refused", btf_load(1, 0), -EINVAL);

    // rec is still all zero, so the query offers a buffer of size 0 and gets just the size and the
    // id.
    CHECK_EQ("information by descriptor", info(fd, 16), 0);
    const unsigned id = rd32(rec + 12);
    CHECK("an id", id > 0);
    CHECK_EQ("the full size", rd32(rec + 8), sizeof blob);
    static unsigned char copy[sizeof blob];
    memset(rec, 0, sizeof rec);
    // The address field is 64 bits wide at offset 0. Its low half lies at offset 4 in this byte
    // order, and the zeroed high half means the buffer's address has to fit in 32 bits.
    wr32(rec + 4, (unsigned)(unsigned long)copy);
    wr32(rec + 8, 64);
    clear();
    put32(0, (unsigned)fd);
    put32(4, 16);
    put64(8, (unsigned long)rec);
    CHECK_EQ("a 64-byte buffer", bpf(15), 0);
    CHECK("gets the blob's first 64 bytes", !memcmp(copy, blob, 64) && copy[64] == 0);
    CHECK_EQ("and learns the full size", rd32(rec + 8), sizeof blob);

    clear();
    put32(0, id);
    const long byid = bpf(19);
    CHECK("opened by id", byid >= 0 && byid != fd);
    // rec still holds copy's address and the full size from the answer before, so this query fills
    // all of copy, which is exactly that large. The inner parentheses keep the comma expression
    // one macro argument.
    CHECK_EQ("the same object", (info(byid, 16), rd32(rec + 12)), id);
    const long again = btf_load(0, 0);
    CHECK("a second load", again >= 0);
    CHECK("has its own id", (info(again, 16), rd32(rec + 12)) != id);

    char path[40], text[256];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", fd);
    // Borrows the log buffer for the expected line; the load messages are gone after this.
    snprintf(log, sizeof log, "btf_id:\t%u\n", id);
    CHECK("the descriptor shows its id",
          user_read_file(path, text, sizeof text) > 0 && strstr(text, log) != nullptr);

    // Kind 8 is a typedef and kind 4 a struct; without patch the walk leaves the blob as it is.
    const unsigned u32_id = walk(false, 8, "u32"), pair_id = walk(false, 4, "pair");
    CHECK("the key and value types exist", u32_id && pair_id);
    clear();
    put32(0, 1);
    put32(4, 4);
    put32(8, 8);
    put32(12, 4);
    put32(48, (unsigned)fd);
    put32(52, u32_id);
    put32(56, pair_id);
    const long map = bpf(0);
    CHECK("a map typed by them", map >= 0);
    CHECK_EQ("its information", info(map, 80), 0);
    CHECK("names the types", rd32(rec + 64) == id && rd32(rec + 68) == u32_id && rd32(rec + 72) == pair_id);
    clear();
    put32(0, 1);
    put32(4, 4);
    // The one changed field: pair takes 8 bytes, as the accepted map's value size shows, and 4 no
    // longer matches it.
    put32(8, 4);
    put32(12, 4);
    put32(48, (unsigned)fd);
    put32(52, u32_id);
    put32(56, pair_id);
    CHECK_EQ("a value type of the wrong size is refused", bpf(0), -EINVAL);

    // The program with its records; a record naming a type that is not a
    // function is refused.
    for (int bad = 0; bad < 2; bad++) {
        static unsigned funcs[2];
        // Copied afresh on each pass, since the second overwrites the type id, the record's second
        // word after its instruction offset.
        memcpy(funcs, bpf_obj_btf_filter_func_info, sizeof funcs);
        if (bad)
            funcs[1] = u32_id;
        static const char license[] = "GPL";
        clear();
        put32(0, 1);
        put32(4, sizeof bpf_obj_btf_filter / 8);
        put64(8, (unsigned long)bpf_obj_btf_filter);
        put64(16, (unsigned long)license);
        put32(72, (unsigned)fd);
        put32(76, 8);
        put64(80, (unsigned long)funcs);
        put32(88, 1);
        put32(92, 16);
        put64(96, (unsigned long)bpf_obj_btf_filter_line_info);
        put32(104, sizeof bpf_obj_btf_filter_line_info / 16);
        const long prog = bpf(5);
        if (bad) {
            CHECK_EQ("a function record of an integer type is refused", prog, -EINVAL);
            continue;
        }
        CHECK("the program loads with its records", prog >= 0);
        static unsigned got_funcs[4], got_lines[8];
        // The kernel reads array addresses and counts from this record, so leftovers of the map
        // query must go before the wanted ones are set.
        memset(rec, 0, sizeof rec);
        wr32(rec + 132, 8);
        wr32(rec + 140, (unsigned)(unsigned long)got_funcs);
        wr32(rec + 144, 1);
        wr32(rec + 172, 16);
        wr32(rec + 156, (unsigned)(unsigned long)got_lines);
        wr32(rec + 148, 2);
        clear();
        put32(0, (unsigned)prog);
        put32(4, 208);
        put64(8, (unsigned long)rec);
        CHECK_EQ("its information", bpf(15), 0);
        CHECK_EQ("names the types", rd32(rec + 128), id);
        CHECK("one function record, as loaded", rd32(rec + 144) == 1 && !memcmp(got_funcs, funcs, 8));
        CHECK("two line records, as loaded",
              rd32(rec + 148) == 2 && !memcmp(got_lines, bpf_obj_btf_filter_line_info, 32));
    }

    // The program calling a global function: the callee follows it, the
    // call points there, and each function brings its own records.
    {
        constexpr unsigned main_len = sizeof bpf_obj_btf_calls / 8, nf = sizeof bpf_obj_btf_calls_line_info / 16,
                           nc = sizeof bpf_obj_btf_ptr_arg_line_info / 16;
        alignas(8) static unsigned char two[sizeof bpf_obj_btf_calls + sizeof bpf_obj_btf_ptr_arg];
        memcpy(two, bpf_obj_btf_calls, sizeof bpf_obj_btf_calls);
        memcpy(two + sizeof bpf_obj_btf_calls, bpf_obj_btf_ptr_arg, sizeof bpf_obj_btf_ptr_arg);
        const unsigned call = bpf_obj_btf_calls_relocs[0].insn;
        CHECK("the call is to the global function", !strcmp(bpf_obj_btf_calls_relocs[0].symbol, "btf_ptr_arg"));
        // A call's operand counts from the instruction after it. With 10 instructions in the
        // caller and the call at index 4, 10 - 5 = 5 leads from index 5 to index 10, where the
        // callee starts.
        wr32(two + 8 * call + 4, main_len - (call + 1));
        static unsigned funcs[4], lines[4 * (nf + nc)];
        memcpy(funcs, bpf_obj_btf_calls_func_info, 8);
        memcpy(funcs + 2, bpf_obj_btf_ptr_arg_func_info, 8);
        // The callee's records count instructions from its own start; in the joined program they
        // begin main_len later, and the line records below shift the same way.
        funcs[2] += main_len;
        memcpy(lines, bpf_obj_btf_calls_line_info, 16 * nf);
        memcpy(lines + 4 * nf, bpf_obj_btf_ptr_arg_line_info, 16 * nc);
        for (unsigned k = nf; k < nf + nc; k++)
            lines[4 * k] += main_len;
        static const char license[] = "GPL";
        memset(log, 0, sizeof log);
        clear();
        put32(0, 1);
        put32(4, sizeof two / 8);
        put64(8, (unsigned long)two);
        put64(16, (unsigned long)license);
        put32(24, 1);
        put32(28, sizeof log);
        put64(32, (unsigned long)log);
        put32(72, (unsigned)fd);
        put32(76, 8);
        put64(80, (unsigned long)funcs);
        put32(88, 2);
        put32(92, 16);
        put64(96, (unsigned long)lines);
        put32(104, nf + nc);
        CHECK_EQ("a global function taking a pointer is refused", bpf(5), -EINVAL);
    CHECK("for its argument", strstr(log, "Arg#0 type PTR in btf_ptr_arg() is not supported yet.") != nullptr);
    }
    return 0;
}
