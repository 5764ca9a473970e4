// Hand-built type-information blobs in the machine's byte order, and a
// load of one through the kernel's parser with a log.
#pragma once
#include "bpf/bpf_asm.h"
#include <morvu/bpf_verifier.h>
#include <morvu/btf.h>
#include <morvu/err.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>

namespace btf_test {

// Packs a type's info word: flag in bit 31, kind from bit 24, member count at the bottom. Kind 4
// with two members and the flag gives 0x84000002.
constexpr u32 info(u32 kind, u32 vlen = 0, bool kflag = false) { return (kflag ? 1u << 31 : 0) | kind << 24 | vlen; }

struct blob {
    std::vector<u32> types;
    // Starts with one NUL so that offset 0 is the empty name. The first real string therefore gets
    // offset 1, and after "int" the next gets 5.
    std::string strs = std::string(1, '\0');
    // Holds the id given out last. Ids start at 1, because in this format 0 means void.
    u32 count = 0;

    u32 str(const char *s)
    {
        if (!*s)
            return 0;
        const u32 off = (u32)strs.size();
        strs.append(s);
        strs.push_back('\0');
        return off;
    }
    // Appends words; a new type when `starts` (returns its id).
    u32 rec(u32 name_off, u32 inf, u32 size_type)
    {
        // These three words begin every type. Any words that belong to the type must follow before
        // the next rec call, since the section has no other separators.
        types.insert(types.end(), {name_off, inf, size_type});
        return ++count;
    }
    void word(u32 w) { types.push_back(w); }
    u32 int_(const char *n, u32 size, u32 bits, u32 enc = 0, u32 off = 0)
    {
        const u32 id = rec(str(n), info(BTF_KIND_INT), size);
        word(enc << 24 | off << 16 | bits);
        return id;
    }
    u32 ref(u32 kind, u32 to, const char *n = "") { return rec(str(n), info(kind), to); }
    u32 array(u32 elem, u32 index, u32 n)
    {
        const u32 id = rec(0, info(BTF_KIND_ARRAY), 0);
        types.insert(types.end(), {elem, index, n});
        return id;
    }
    struct mem {
        const char *name;
        u32 type, offset;
    };
    // Member offsets are stored as given, in bits. With kflag set the format reads the top eight
    // bits as the bit-field size, so the caller has to pack that in.
    u32 struct_(const char *n, u32 size, std::initializer_list<mem> ms, bool kflag = false,
                u32 kind = BTF_KIND_STRUCT)
    {
        const u32 id = rec(str(n), info(kind, (u32)ms.size(), kflag), size);
        for (const mem &m : ms)
            types.insert(types.end(), {str(m.name), m.type, m.offset});
        return id;
    }
    u32 enum_(const char *n, u32 size, std::initializer_list<std::pair<const char *, s32>> es)
    {
        const u32 id = rec(str(n), info(BTF_KIND_ENUM, (u32)es.size()), size);
        for (const auto &e : es)
            types.insert(types.end(), {str(e.first), (u32)e.second});
        return id;
    }
    u32 proto(u32 ret, std::initializer_list<std::pair<const char *, u32>> ps)
    {
        const u32 id = rec(0, info(BTF_KIND_FUNC_PROTO, (u32)ps.size()), ret);
        for (const auto &p : ps)
            types.insert(types.end(), {str(p.first), p.second});
        return id;
    }
    u32 var(const char *n, u32 type, u32 linkage = 0)
    {
        const u32 id = rec(str(n), info(BTF_KIND_VAR), type);
        word(linkage);
        return id;
    }
    u32 datasec(const char *n, u32 size, std::initializer_list<btf_var_secinfo> vs)
    {
        const u32 id = rec(str(n), info(BTF_KIND_DATASEC, (u32)vs.size()), size);
        for (const auto &v : vs)
            types.insert(types.end(), {v.type, v.offset, v.size});
        return id;
    }
    // Header, type section, string section.
    std::vector<u8> bytes(u32 hdr_len = 24) const
    {
        const u32 tlen = (u32)types.size() * 4;
        // Section offsets count from the end of the header: types begin at 0 and strings right
        // after them, at tlen.
        btf_header h = {BTF_MAGIC, 1, 0, hdr_len, 0, tlen, tlen, (u32)strs.size()};
        std::vector<u8> out(hdr_len + tlen + strs.size());
        // A test may ask for an odd header length. A shorter one cuts the header off, and a longer
        // one leaves the added bytes zero from the vector's initialisation.
        memcpy(out.data(), &h, hdr_len < sizeof(h) ? hdr_len : sizeof(h));
        memcpy(out.data() + hdr_len, types.data(), tlen);
        memcpy(out.data() + hdr_len + tlen, strs.data(), strs.size());
        return out;
    }
};

// Gives access to the header fields in place; the pointer is valid only until the vector
// reallocates.
inline btf_header *header(std::vector<u8> &b) { return reinterpret_cast<btf_header *>(b.data()); }

struct load_result {
    // Owns one reference, dropped by the destructor. Code that passes the object on must set this
    // to null, and the struct must not be copied, or the reference would be dropped twice.
    btf *b = nullptr;
    int err = 0;
    std::string log;
    ~load_result()
    {
        if (b)
            btf_ref_put(b);
    }
};

// Parses bytes with a log of the given level and size.
inline void parse(load_result &r, const std::vector<u8> &bytes, u32 level = 1, u32 log_size = 1 << 16)
{
    std::vector<char> logbuf(log_size + 1, 0);
    bpf_vlog log = {};
    log.level = level;
    log.user_buf = logbuf.data();
    log.total = log_size;
    // An empty blob still gets a one-byte buffer, so the parser is called with length 0 rather
    // than with a zero-sized allocation.
    u8 *data = static_cast<u8 *>(kvmalloc(bytes.size() ? bytes.size() : 1, GFP_KERNEL));
    memcpy(data, bytes.data(), bytes.size());
    btf *b = btf_parse(data, (u32)bytes.size(), &log);
    r.err = IS_ERR(b) ? (int)PTR_ERR(b) : 0;
    r.b = IS_ERR(b) ? nullptr : b;
    // The buffer is zeroed and one byte longer than the log, and strnlen stops at log_size, so a
    // completely full log is read without running over.
    r.log.assign(logbuf.data(), strnlen(logbuf.data(), log_size));
}

} // namespace btf_test
