// The BER decoder: structural edge cases on small grammars, a grammar that
// uses every opcode, and RSA keys made by the openssl command decoded to
// the numbers it prints.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>
#include "support/asn1_grammars.h"
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/asn1_decoder.h>
#include <morvu/string.h>

namespace {
using bytes = std::vector<unsigned char>;

bytes tlv(unsigned char tag, const bytes &content)
{
    bytes b{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        b.push_back((unsigned char)n);
    } else if (n < 0x100) {
        b.insert(b.end(), {0x81, (unsigned char)n});
    } else {
        b.insert(b.end(), {0x82, (unsigned char)(n >> 8), (unsigned char)n});
    }
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes b;
    for (const bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

bytes integer(unsigned char v) { return tlv(0x02, {v}); }

// The calls the actions saw: index, tag and value.
struct recorder {
    struct call {
        int action;
        unsigned char tag;
        bytes value;
    };
    std::vector<call> calls;
    int fail_on = -1;
};

template <int K>
int act(void *ctx, size_t, unsigned char tag, const void *value, size_t vlen)
{
    auto *r = static_cast<recorder *>(ctx);
    const auto *v = static_cast<const unsigned char *>(value);
    r->calls.push_back({K, tag, bytes(v, v + vlen)});
    return K == r->fail_on ? -ENOKEY : 0;
}

const ber_action actions[16] = {act<0>, act<1>, act<2>,  act<3>,  act<4>,  act<5>,  act<6>,  act<7>,
                                act<8>, act<9>, act<10>, act<11>, act<12>, act<13>, act<14>, act<15>};

int decode(const unsigned char *machine, size_t machlen, const bytes &data, recorder *r)
{
    const ber_grammar g = {machine, machlen, actions};
    return asn1_ber_decoder(&g, r, data.data(), data.size());
}

template <size_t N>
int decode(const unsigned char (&machine)[N], const bytes &data, recorder *r)
{
    return decode(machine, N, data, r);
}

std::vector<int> order(const recorder &r)
{
    std::vector<int> v;
    for (const auto &c : r.calls)
        v.push_back(c.action);
    return v;
}
} // namespace

TEST(asn1_decoder, structural_edges)
{
    recorder r;
    // SEQUENCE { INTEGER (0), INTEGER OPTIONAL (1) }
    const unsigned char seq[] = {0x00, 0x30, 0x02, 0x02, 0x00, 0x03, 0x02, 0x01, 0x20, 0x1d};
    EXPECT_EQ(decode(seq, tlv(0x30, integer(7)), &r), 0) << "the optional one at the end consumes nothing";
    EXPECT_EQ(order(r), std::vector<int>{0});
    EXPECT_EQ(r.calls[0].value, bytes{7});
    r = {};
    EXPECT_EQ(decode(seq, tlv(0x30, cat({integer(7), integer(8)})), &r), 0);
    EXPECT_EQ(order(r), (std::vector<int>{0, 1}));
    // Too long before anything is read; no bytecode; a 3-byte length.
    const ber_grammar g = {seq, sizeof(seq), actions};
    EXPECT_EQ(asn1_ber_decoder(&g, &r, nullptr, 65536), -EMSGSIZE);
    EXPECT_EQ(decode(seq, 0, tlv(0x30, integer(7)), &r), -EBADMSG);
    EXPECT_EQ(decode(seq, bytes{0x30, 0x83, 0, 0, 3, 2, 1, 7}, &r), -EBADMSG);
    // High tag numbers, a tag mismatch, trailing data in the sequence.
    EXPECT_EQ(decode(seq, bytes{0x3f, 0x01, 0x00}, &r), -EBADMSG);
    EXPECT_EQ(decode(seq, tlv(0x31, integer(7)), &r), -EBADMSG);
    EXPECT_EQ(decode(seq, tlv(0x30, cat({integer(7), integer(8), integer(9)})), &r), -EBADMSG);
    // A primitive expected tag accepts the constructed form; not conversely.
    r = {};
    const unsigned char prim[] = {0x02, 0x04, 0x00, 0x1d};
    // An indefinite element hands its actions the true content length.
    EXPECT_EQ(decode(prim, bytes{0x24, 0x80, 0x04, 0x01, 0x55, 0x00, 0x00}, &r), 0);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].value, (bytes{0x04, 0x01, 0x55}));
    r = {};
    const unsigned char seq_act[] = {0x02, 0x30, 0x00, 0x00, 0x02, 0x20, 0x1d};
    EXPECT_EQ(decode(seq_act, bytes{0x30, 0x80, 0x02, 0x01, 0x07, 0x00, 0x00}, &r), 0);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].value.size(), 3u);
    EXPECT_EQ(decode(prim, tlv(0x24, tlv(0x04, {1})), &r), 0);
    EXPECT_EQ(decode(seq, tlv(0x10, integer(7)), &r), -EBADMSG);
    // An indefinite length only on a constructed element.
    EXPECT_EQ(decode(prim, bytes{0x04, 0x80, 0x00, 0x00}, &r), -EBADMSG);
}

TEST(asn1_decoder, lengths_are_checked_before_they_are_read)
{
    recorder r;
    const unsigned char any[] = {0x08, 0x1d};
    // A long length whose bytes are cut off by the data end.
    EXPECT_EQ(decode(any, bytes{0x04, 0x81}, &r), -EBADMSG);
    EXPECT_EQ(decode(any, bytes{0x04, 0x82, 0x01}, &r), -EBADMSG);
    EXPECT_EQ(decode(any, bytes{0x04, 0x81, 0x01}, &r), -EBADMSG) << "a value past the end";
    EXPECT_EQ(decode(any, bytes{0x04, 0x81, 0x01, 0x55}, &r), 0);
    // The end-of-contents scan of a skipped indefinite element, cut off in
    // a long tag, in a length, in a long length and in a value.
    const bytes cut[] = {
        {0x30, 0x80, 0x1f, 0x81},       {0x30, 0x80, 0x1f, 0x81, 0x81}, {0x30, 0x80, 0x04},
        {0x30, 0x80, 0x04, 0x82, 0x01}, {0x30, 0x80, 0x04, 0x02, 0x01}, {0x30, 0x80, 0x04, 0x84, 0, 0, 0, 1, 0},
        {0x30, 0x80, 0x00, 0x01},       {0x30, 0x80, 0x04, 0x80, 0, 0, 0, 0},
    };
    for (const bytes &b : cut)
        EXPECT_EQ(decode(any, b, &r), -EBADMSG) << b.size();
    // A whole one, nested, with a long tag and a long length inside.
    EXPECT_EQ(decode(any, bytes{0x30, 0x80, 0x1f, 0x81, 0x01, 0x00, 0x30, 0x80, 0x04, 0x81, 0x01, 0x55, 0x00, 0x00,
                                0x00, 0x00},
                     &r),
              0);
}

TEST(asn1_decoder, sequence_of_loops_and_indefinite_ends)
{
    recorder r;
    // SEQUENCE OF INTEGER (0), the whole thing acted on (1)
    const unsigned char seqof[] = {0x00, 0x30, 0x02, 0x02, 0x00, 0x26, 0x02, 0x01, 0x1d};
    EXPECT_EQ(decode(seqof, tlv(0x30, cat({integer(1), integer(2), integer(3)})), &r), 0);
    EXPECT_EQ(order(r), (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(r.calls[3].tag, 0);
    EXPECT_EQ(r.calls[3].value.size(), 9u);
    r = {};
    EXPECT_EQ(decode(seqof, cat({bytes{0x30, 0x80}, integer(1), integer(2), bytes{0, 0}}), &r), 0);
    EXPECT_EQ(order(r), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(r.calls[2].value.size(), 6u) << "the content, without the end-of-contents marker";
    EXPECT_EQ(decode(seqof, cat({bytes{0x30, 0x80}, integer(1), bytes{0, 1}}), &r), -EBADMSG);
    // An element that matches nothing must not loop for ever.
    const unsigned char stuck[] = {0x00, 0x30, 0x01, 0x02, 0x22, 0x02, 0x1d};
    EXPECT_EQ(decode(stuck, tlv(0x30, tlv(0x04, {1})), &r), -EBADMSG);
    EXPECT_EQ(decode(stuck, cat({bytes{0x30, 0x80}, tlv(0x04, {1}), bytes{0, 0}}), &r), -EBADMSG);
}

TEST(asn1_decoder, stacks_and_reserved_opcodes)
{
    recorder r;
    // Ten nested constructed elements pass; eleven fail.
    for (int depth = 10; depth <= 11; depth++) {
        std::vector<unsigned char> m, data = integer(1);
        for (int k = 0; k < depth; k++) {
            m.insert(m.end(), {0x00, 0x30});
            data = tlv(0x30, data);
        }
        m.insert(m.end(), {0x00, 0x02});
        for (int k = 0; k < depth; k++)
            m.push_back(0x20);
        m.push_back(0x1d);
        EXPECT_EQ(decode(m.data(), m.size(), data, &r), depth == 10 ? 0 : -EBADMSG) << depth;
    }
    // Completing inside a subroutine.
    const unsigned char open_sub[] = {0x04, 0x30, 0x03, 0x1d};
    seam_log_clear();
    EXPECT_EQ(decode(open_sub, tlv(0x30, {}), &r), -EBADMSG);
    EXPECT_NE(std::string(seam_log()).find("ASN.1 decoder error: Stacks not empty at completion (1, 1)\n"),
              std::string::npos)
        << seam_log();
    const unsigned char reserved[] = {0x08, 0x06, 0x1d};
    seam_log_clear();
    EXPECT_EQ(decode(reserved, integer(1), &r), -EBADMSG);
    EXPECT_NE(std::string(seam_log()).find("ASN.1 decoder error: Found reserved opcode (6) pc=1\n"),
              std::string::npos);
    // Running off the bytecode, popping empty stacks.
    const unsigned char no_end[] = {0x08};
    EXPECT_EQ(decode(no_end, integer(1), &r), -EBADMSG);
    const unsigned char cut_op[] = {0x08, 0x02, 0x00};
    EXPECT_EQ(decode(cut_op, integer(1), &r), -EBADMSG);
    const unsigned char pop[] = {0x20, 0x1d};
    EXPECT_EQ(decode(pop, {}, &r), -EBADMSG);
    const unsigned char ret[] = {0x28, 0x1d};
    EXPECT_EQ(decode(ret, {}, &r), -EBADMSG);
    // An action's error ends decoding with its code.
    r = {};
    r.fail_on = 0;
    const unsigned char one[] = {0x02, 0x02, 0x00, 0x1d};
    EXPECT_EQ(decode(one, integer(5), &r), -ENOKEY);
}

TEST(asn1_decoder, a_grammar_with_every_opcode)
{
    recorder r;
    const bytes tail = cat({
        tlv(0x30, cat({tlv(0x30, integer(1)), tlv(0x30, integer(2))})),                                // SEQUENCE OF
        tlv(0x31, cat({integer(3), integer(4)})),                                                     // SET OF
        tlv(0x30, cat({tlv(0x31, integer(9)), tlv(0x30, cat({integer(1), integer(2)})), tlv(0x31, integer(5))})),
    });
    // With the SET: the subroutine's return marks a match, the choice and
    // the conditional elements are skipped.
    const bytes with_set = tlv(0x30, cat({integer(5), tlv(0x04, {'x'}), tlv(0x05, {}), tlv(0x31, integer(1)),
                                          tlv(0x0c, {'y'}), integer(7), tail}));
    EXPECT_EQ(decode(every_opcode_grammar, with_set, &r), 0);
    EXPECT_EQ(order(r), (std::vector<int>{0, 1, 8, 2, 5, 11, 11, 12, 13, 7}));
    // Without it: the choice takes the UTF8String; then two optional ANYs.
    r = {};
    const bytes anys = cat({tlv(0x04, {1}), integer(8)});
    const bytes choice = tlv(0x30, cat({integer(5), tlv(0x0c, {'y'}), anys, tail}));
    EXPECT_EQ(decode(every_opcode_grammar, choice, &r), 0);
    EXPECT_EQ(order(r), (std::vector<int>{0, 3, 5, 11, 11, 12, 13, 7}));
    // The SEQUENCE alternative runs its own subroutine.
    r = {};
    const bytes alt = tlv(0x30, cat({integer(5), tlv(0x30, cat({integer(1), integer(2)})), anys, tail}));
    EXPECT_EQ(decode(every_opcode_grammar, alt, &r), 0);
    EXPECT_EQ(order(r), (std::vector<int>{0, 9, 10, 5, 11, 11, 12, 13, 7}));
    // No alternative at all: the conditional fail.
    const bytes none = tlv(0x30, cat({integer(5)}));
    EXPECT_EQ(decode(every_opcode_grammar, none, &r), -EBADMSG);
}

namespace {
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The hex bytes of one field of "openssl rsa -text", leading zeros
// dropped; small fields print as "NNN (0xHEX)".
bytes field(const std::string &text, const std::string &name)
{
    size_t at = text.find(name + ":");
    if (at == std::string::npos)
        return {};
    at += name.size() + 1;
    bytes b;
    const size_t paren = text.find("(0x", at);
    const size_t eol = text.find('\n', at);
    if (paren != std::string::npos && paren < eol) {
        std::string hex = text.substr(paren + 3, text.find(')', paren) - paren - 3);
        if (hex.size() % 2)
            hex = "0" + hex;
        for (size_t k = 0; k < hex.size(); k += 2)
            b.push_back((unsigned char)std::stoi(hex.substr(k, 2), nullptr, 16));
        return b;
    }
    // The hex lines are the indented ones that follow.
    for (size_t line = eol + 1; line < text.size() && text.compare(line, 4, "    ") == 0;) {
        const size_t next = text.find('\n', line);
        for (size_t k = line; k + 1 < next; k++)
            if (hex_digit(text[k]) && hex_digit(text[k + 1])) {
                b.push_back((unsigned char)std::stoi(text.substr(k, 2), nullptr, 16));
                k++;
            }
        line = next + 1;
    }
    while (!b.empty() && b[0] == 0)
        b.erase(b.begin());
    return b;
}
} // namespace

TEST(asn1_decoder, rsa_keys_from_openssl)
{
    if (run("command -v openssl").empty())
        GTEST_SKIP() << "no openssl command";
    const char *names[] = {"modulus", "publicExponent", "privateExponent", "prime1", "prime2",
                           "exponent1", "exponent2", "coefficient"};
    for (int bits : {512, 2048}) {
        // Named by process: copies of the program may run at once.
        const std::string dir = std::string(MORVU_BUILD_DIR) + "/asn1-rsa-" + std::to_string(bits) + "-" +
                                std::to_string(getpid());
        run("mkdir -p " + dir + " && openssl genrsa -out " + dir + "/k.pem " + std::to_string(bits) +
            " 2>/dev/null && openssl rsa -in " + dir + "/k.pem -traditional -outform DER -out " + dir +
            "/k.der 2>/dev/null");
        const std::string der_text = run("od -An -v -tx1 " + dir + "/k.der");
        bytes der;
        for (size_t k = 0; k < der_text.size(); k++)
            if (hex_digit(der_text[k])) {
                der.push_back((unsigned char)std::stoi(der_text.substr(k, 2), nullptr, 16));
                k++;
            }
        ASSERT_GT(der.size(), 100u) << "openssl made no key";
        const std::string text = run("openssl rsa -in " + dir + "/k.pem -text -noout 2>/dev/null");
        run("rm -rf " + dir);
        recorder r;
        ASSERT_EQ(decode(rsa_private_key_grammar, der, &r), 0);
        ASSERT_EQ(r.calls.size(), 9u);
        EXPECT_EQ(r.calls[0].value, bytes{0}) << "version";
        for (int k = 0; k < 8; k++) {
            bytes v = r.calls[k + 1].value;
            while (!v.empty() && v[0] == 0)
                v.erase(v.begin());
            EXPECT_EQ(v, field(text, names[k])) << bits << " " << names[k];
            EXPECT_FALSE(v.empty());
        }
        // Every truncation of the key fails cleanly.
        for (size_t cut = 0; cut < der.size(); cut += 7) {
            bytes part(der.begin(), der.begin() + (long)cut);
            recorder t;
            EXPECT_EQ(decode(rsa_private_key_grammar, part, &t), -EBADMSG) << cut;
        }
    }
}
