// A flattened tree written token by token, for the fuzz targets that
// generate their trees from the input.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Builds a flattened device tree in two growing buffers: dt takes the structure tokens and strings
// the property names. begin, prop and end append in call order, so the caller must balance the
// nodes and write properties inside one. blob comes last and only once, as it appends the closing
// token to dt itself.
struct fdt_writer {
    std::vector<uint8_t> dt, strings;
    void be32(uint32_t v)
    {
        for (int i = 3; i >= 0; i--)
            dt.push_back((uint8_t)(v >> (8 * i)));
    }
    void pad()
    {
        while (dt.size() % 4)
            dt.push_back(0);
    }
    void begin(const std::string &name)
    {
        be32(1);
        dt.insert(dt.end(), name.begin(), name.end());
        dt.push_back(0);
        pad();
    }
    void end() { be32(2); }
    void prop(const char *name, const void *val, size_t len)
    {
        be32(3);
        // The length leaves out the padding: a 5-byte value records 5 and takes up 8 bytes.
        be32((uint32_t)len);
        // Taken before the name is appended, so it is the offset at which the name starts; a
        // repeated name is stored again.
        be32((uint32_t)strings.size());
        strings.insert(strings.end(), name, name + strlen(name) + 1);
        const auto *v = static_cast<const uint8_t *>(val);
        dt.insert(dt.end(), v, v + len);
        pad();
    }
    void prop_u32(const char *name, uint32_t v)
    {
        const uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
        prop(name, b, 4);
    }
    void prop_str(const char *name, const std::string &s) { prop(name, s.c_str(), s.size() + 1); }
    std::vector<uint8_t> blob()
    {
        be32(9);
        // 40 header bytes, then 16 zero bytes: the entry that ends an empty reservation map.
        std::vector<uint8_t> out(40 + 16);
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; i++)
                out[at + i] = (uint8_t)(v >> (24 - 8 * i));
        };
        const uint32_t off_dt = 56, off_str = off_dt + (uint32_t)dt.size();
        put(0, 0xd00dfeed);
        put(4, off_str + (uint32_t)strings.size());
        put(8, off_dt);
        put(12, off_str);
        put(16, 40);
        put(20, 17);
        put(24, 16);
        put(32, (uint32_t)strings.size());
        put(36, (uint32_t)dt.size());
        out.insert(out.end(), dt.begin(), dt.end());
        out.insert(out.end(), strings.begin(), strings.end());
        return out;
    }
};
