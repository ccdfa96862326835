/*
 * Builds the text of one protocol request and turns the status of its reply into a verdict.
 * build_request puts the object together: the address and the credentials pass through json_text,
 * which walks UTF-8 by code point and escapes what is not plain ASCII, while the data members are
 * copied as they come. Credentials are put through base64 before they are quoted. On the way back
 * judge_reply sorts the status and uses parse_hex for the error number of a 531. No state is kept
 * between calls.
 */
#include "families/ifm/engine/ifm_request.hpp"

#include <cctype>
#include <limits>

namespace velkor::families::ifm {

namespace {

void append_u(std::string &out, unsigned v) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

// The next code point of UTF-8 `s` at `i` (advanced); U+FFFD for a bad
// sequence.  A lone surrogate in its three-byte form is taken as itself: the
// host's text may hold one, and its JSON writer escapes it as such.
unsigned next_code_point(std::string_view s, std::size_t &i) {
    unsigned char c = (unsigned char) s[i];
    int extra;
    unsigned cp;
    if (c < 0x80) {
        ++i;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3, cp = c & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // i + extra is the index of the last byte the sequence needs. A sequence cut off by the end of
    // the text uses up one byte and gives one U+FFFD; the bytes behind it are then looked at on
    // their own.
    if (i + extra >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        unsigned char cc = (unsigned char) s[i + k];
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs each length, indexed by the number of continuation bytes.
    // The overlong pair C0 80 decodes to 0, which is below 0x80, and becomes a single U+FFFD
    // because i has already passed the whole sequence.
    static const unsigned minimum[] = {0, 0x80, 0x800, 0x10000};
    i += extra + 1;
    if (cp < minimum[extra] || cp > 0x10FFFF) return 0xFFFD;
    return cp;
}

}  // namespace

std::string json_text(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char) s[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += char(c);
            ++i;
            continue;
        }
        unsigned cp = next_code_point(s, i);
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (cp >= 0x10000) {
                unsigned v = cp - 0x10000;
                append_u(out, 0xD800 | (v >> 10));
                append_u(out, 0xDC00 | (v & 0x3FF));
            } else {
                append_u(out, cp);
            }
        }
    }
    out += '"';
    return out;
}

std::string base64(std::string_view bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = ((unsigned char) bytes[i] << 16) | ((unsigned char) bytes[i + 1] << 8) | (unsigned char) bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One byte left over gives two letters and "==", two bytes give three letters and "=". The
    // single byte "M" becomes "TQ==".
    if (rest) {
        unsigned v = (unsigned char) bytes[i] << 16;
        if (rest == 2) v |= (unsigned char) bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string build_request(std::int64_t cid, std::string_view adr, std::string_view dataMembers,
                          const std::optional<Credentials> &auth) {
    std::string out = "{\"code\":\"request\",\"cid\":";
    out += std::to_string(cid);
    out += ",\"adr\":";
    out += json_text(adr);
    // The members go between the braces unescaped, so the caller has to hand over finished JSON.
    if (!dataMembers.empty()) {
        out += ",\"data\":{";
        out += dataMembers;
        out += '}';
    }
    if (auth) {
        out += ",\"auth\":{\"user\":";
        out += json_text(base64(auth->user));
        out += ",\"passwd\":";
        out += json_text(base64(auth->passwd));
        out += '}';
    }
    out += '}';
    return out;
}

std::string address_array(const std::vector<std::string> &adrs, std::string_view sep) {
    std::string out = "[";
    for (std::size_t i = 0; i < adrs.size(); ++i) {
        if (i) out += sep;
        out += json_text(adrs[i]);
    }
    out += ']';
    return out;
}

std::optional<std::int64_t> parse_hex(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    std::string_view t = text.substr(b, e - b);
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // The prefix is looked for behind the sign, so "-0x1F" reads as -31. A prefix with nothing
    // after it is no number.
    bool prefixed = t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    if (prefixed) t.remove_prefix(2);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    bool lastDigit = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '_') {
            // one underscore between digits (after the prefix one may lead)
            if (!(lastDigit || (i == 0 && prefixed)) || i + 1 == t.size()) return std::nullopt;
            lastDigit = false;
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Another shift would push set bits out of v. Leading zeros do not count towards this
        // limit.
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
        v = (v << 4) | unsigned(d);
        lastDigit = true;
    }
    // Checked before the sign is applied, so the negation below cannot overflow.
    if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return negative ? -std::int64_t(v) : std::int64_t(v);
}

Judgement judge_reply(std::int64_t code, std::optional<std::string_view> error) {
    if (code == 230) return {Verdict::Note};
    if (code == 200) return {Verdict::Reply};
    // With 531 the text "8011" gives IolError and 32785, and "xyz" gives Invalid. Without an error
    // text a 531 falls through to Failed.
    if (code == 531 && error && !error->empty()) {
        auto n = parse_hex(*error);
        if (!n) return {Verdict::Invalid};
        return {Verdict::IolError, *n};
    }
    return {Verdict::Failed};
}

}  // namespace velkor::families::ifm
