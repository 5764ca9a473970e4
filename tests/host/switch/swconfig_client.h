// Requests of the "switch" family built as the switch configuration tool
// sends them (a generic netlink header, then the switch id and the
// attribute's coordinates and value), and a reader for the replies.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace swclient {

// F_DUMP is two netlink flag bits, 0x100 and 0x200, so a test for a dump must compare both rather
// than check for any overlap.
constexpr uint16_t F_REQUEST = 0x1, F_MULTI = 0x2, F_ACK = 0x4, F_DUMP = 0x300;
// Marks a container in the top bit of its type. parse_attrs keeps types as received, so a nest
// that arrives with this bit is found under type | NESTED and not under the bare type.
constexpr uint16_t NESTED = 0x8000;

// One request message under construction.
class request {
public:
    // Lays down the 16-byte netlink header and the 4-byte generic one, so the first attribute
    // starts at offset 20, already a multiple of 4. Numbers go in host byte order, as netlink
    // expects.
    request(uint16_t family, uint8_t cmd, uint16_t flags = F_REQUEST | F_ACK, uint32_t seq = 1)
    {
        put32(0); // length, fixed at the end
        put16(family);
        put16(flags);
        put32(seq);
        put32(0); // the kernel fills the sender's port
        buf_.push_back(cmd);
        buf_.push_back(1); // version
        put16(0);
    }

    request &u32attr(uint16_t type, uint32_t v) { return attr(type, &v, 4); }
    request &flag(uint16_t type) { return attr(type, nullptr, 0); }
    // The extra byte sends the terminating NUL: "ab" gives a payload of 3 bytes.
    request &str(uint16_t type, const std::string &s) { return attr(type, s.c_str(), s.size() + 1); }
    // The length field counts the 4-byte attribute header and the payload but not the padding. A
    // 3-byte payload is written with length 7 and takes 8 bytes. The field has 16 bits, so len
    // must not exceed 65531.
    request &attr(uint16_t type, const void *data, size_t len)
    {
        put16((uint16_t)(4 + len));
        put16(type);
        const auto *p = static_cast<const uint8_t *>(data);
        buf_.insert(buf_.end(), p, p + len);
        pad();
        return *this;
    }
    // Nests: begin returns a mark that end closes.
    size_t begin(uint16_t type)
    {
        // The mark is an offset and not a pointer, because later inserts may move the buffer.
        const size_t at = buf_.size();
        put16(0);
        put16((uint16_t)(type | NESTED));
        return at;
    }
    request &end(size_t at)
    {
        // The length covers the nest's own header and all that was added since begin, padding
        // included. Inner nests must therefore be closed before outer ones.
        const uint16_t len = (uint16_t)(buf_.size() - at);
        std::memcpy(&buf_[at], &len, 2);
        return *this;
    }
    // Raw bytes, for damaged requests.
    request &raw(const void *data, size_t len)
    {
        const auto *p = static_cast<const uint8_t *>(data);
        buf_.insert(buf_.end(), p, p + len);
        return *this;
    }

    // Writes the total length into a copy, so the request can still grow and be read out again.
    // Bytes added by raw count too.
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> b = buf_;
        const uint32_t len = (uint32_t)b.size();
        std::memcpy(b.data(), &len, 4);
        return b;
    }

private:
    void put16(uint16_t v)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&v);
        buf_.insert(buf_.end(), p, p + 2);
    }
    void put32(uint32_t v)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&v);
        buf_.insert(buf_.end(), p, p + 4);
    }
    // Aligns the whole buffer, which aligns the next attribute as long as raw has not left an odd
    // remainder in front.
    void pad()
    {
        while (buf_.size() % 4)
            buf_.push_back(0);
    }
    std::vector<uint8_t> buf_;
};

// The requests of the tool, by what they do.
struct port_entry {
    uint32_t port;
    bool tagged;
};
// A false flag sends no attribute, so a request cannot tell "off" from "not given".
struct link_request {
    bool duplex, aneg;
    int speed; // -1: no speed attribute
};

inline request list_attrs(uint16_t family, uint8_t cmd, uint32_t sw)
{
    request r(family, cmd);
    r.u32attr(2, sw);
    return r;
}
// where: the port or VLAN index for port and VLAN commands, -1 for none.
inline request get_attr(uint16_t family, uint8_t cmd, uint32_t sw, uint32_t id, long where = -1)
{
    // Commands 7 and 8 carry the index in attribute 13, others in 14. Any index from 0 up is sent,
    // so a global attribute needs -1 here.
    request r(family, cmd);
    r.u32attr(2, sw).u32attr(10, id);
    if (where >= 0)
        r.u32attr(cmd == 7 || cmd == 8 ? 13 : 14, (uint32_t)where);
    return r;
}
inline request set_int(uint16_t family, uint8_t cmd, uint32_t sw, uint32_t id, long where, uint32_t v)
{
    request r = get_attr(family, cmd, sw, id, where);
    r.u32attr(15, v);
    return r;
}
inline request set_str(uint16_t family, uint8_t cmd, uint32_t sw, uint32_t id, long where, const std::string &s)
{
    request r = get_attr(family, cmd, sw, id, where);
    r.str(16, s);
    return r;
}
// A tagged port's entry is 4 + 8 + 4 = 16 bytes and an untagged one 12. An empty list still sends
// the outer nest, with length 4.
inline request set_ports(uint16_t family, uint8_t cmd, uint32_t sw, uint32_t id, long where,
                         const std::vector<port_entry> &ports)
{
    request r = get_attr(family, cmd, sw, id, where);
    const size_t outer = r.begin(17);
    for (const port_entry &p : ports) {
        const size_t in = r.begin(20);
        r.u32attr(1, p.port);
        if (p.tagged)
            r.flag(2);
        r.end(in);
    }
    r.end(outer);
    return r;
}
inline request set_link(uint16_t family, uint32_t sw, uint32_t id, uint32_t port, const link_request &l)
{
    request r = get_attr(family, 8, sw, id, port);
    const size_t at = r.begin(18);
    if (l.duplex)
        r.flag(2);
    if (l.aneg)
        r.flag(3);
    // Speed 0 is sent as a value; a negative speed leaves the attribute out.
    if (l.speed >= 0)
        r.u32attr(6, (uint32_t)l.speed);
    r.end(at);
    return r;
}
inline request dump_switches(uint16_t family, uint32_t seq = 7)
{
    return request(family, 1, F_REQUEST | F_DUMP, seq);
}

// A reply as read back: messages, each with its attributes by type.
struct attrs {
    std::multimap<uint16_t, std::vector<uint8_t>> by_type;
    bool has(uint16_t t) const { return by_type.count(t) != 0; }
    // Needs has(t) to be true, since the result of find is dereferenced unchecked.
    const std::vector<uint8_t> &raw(uint16_t t) const { return by_type.find(t)->second; }
    // Absent and short attributes both read as 0; has() tells an absent one from a real zero.
    uint32_t u32(uint16_t t) const
    {
        uint32_t v = 0;
        if (has(t) && raw(t).size() >= 4)
            std::memcpy(&v, raw(t).data(), 4);
        return v;
    }
    // Takes the payload whole, so a NUL that was sent stays in the string and counts in its size.
    std::string str(uint16_t t) const
    {
        if (!has(t))
            return "<none>";
        const auto &b = raw(t);
        return std::string(b.begin(), b.end());
    }
    std::vector<attrs> nested_all(uint16_t t) const;
    attrs nested(uint16_t t) const;
};

// Stops at the first malformed attribute and keeps those before it.
inline attrs parse_attrs(const uint8_t *p, size_t len)
{
    attrs a;
    size_t off = 0;
    while (off + 4 <= len) {
        uint16_t alen, type;
        std::memcpy(&alen, p + off, 2);
        std::memcpy(&type, p + off + 2, 2);
        // A length under 4 cannot cover the header, and a zero one would keep the loop in place
        // forever.
        if (alen < 4 || off + alen > len)
            break;
        a.by_type.emplace(type, std::vector<uint8_t>(p + off + 4, p + off + alen));
        // Steps over the padding: length 7 advances by 8. If the last attribute lacks its padding,
        // off passes len and the loop ends.
        off += (alen + 3u) & ~3u;
    }
    return a;
}
inline std::vector<attrs> attrs::nested_all(uint16_t t) const
{
    std::vector<attrs> v;
    auto r = by_type.equal_range(t);
    for (auto it = r.first; it != r.second; ++it)
        v.push_back(parse_attrs(it->second.data(), it->second.size()));
    return v;
}
// Takes one attribute of the type; an absent one gives an empty set, so lookups can be chained.
inline attrs attrs::nested(uint16_t t) const
{
    return has(t) ? parse_attrs(raw(t).data(), raw(t).size()) : attrs{};
}

struct message {
    uint16_t type, flags;
    uint32_t seq, portid;
    uint8_t cmd;
    int32_t error; // for type 2
    attrs a;
};

// Every whole message of one received buffer.
inline std::vector<message> parse_buffer(const uint8_t *p, size_t len)
{
    std::vector<message> v;
    size_t off = 0;
    while (off + 16 <= len) {
        uint32_t mlen;
        std::memcpy(&mlen, p + off, 4);
        if (mlen < 16 || off + mlen > len)
            break;
        message m{};
        std::memcpy(&m.type, p + off + 4, 2);
        std::memcpy(&m.flags, p + off + 6, 2);
        std::memcpy(&m.seq, p + off + 8, 4);
        std::memcpy(&m.portid, p + off + 12, 4);
        // Type 2 is netlink's error message, where error 0 is an acknowledgement. Types below 16
        // are control messages, so attributes are parsed from 16 up, after the 20 bytes of
        // headers.
        if (m.type == 2 && mlen >= 20)
            std::memcpy(&m.error, p + off + 16, 4);
        else if (m.type >= 16 && mlen >= 20) {
            m.cmd = p[off + 16];
            m.a = parse_attrs(p + off + 20, mlen - 20);
        }
        // Control messages are kept too, so the caller can see the end of a dump.
        v.push_back(m);
        off += (mlen + 3u) & ~3u;
    }
    return v;
}

} // namespace swclient
