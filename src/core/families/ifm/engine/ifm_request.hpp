// The ifm JSON request protocol as plain text work: the request text, the
// JSON texts and address arrays inside it, Base64 credentials, hexadecimal
// numbers as the protocol writes them, and the judgement of a reply's status.
// Plain C++ without Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::families::ifm {

// A JSON text (string) of UTF-8 `s`: between double quotes, with '"', '\\'
// and control characters escaped and every character outside ASCII written
// as \u escapes (a surrogate pair above the basic plane).  Invalid UTF-8
// bytes are written as the replacement character; a lone surrogate (the
// host's text may hold one) is escaped as itself.
std::string json_text(std::string_view s);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64(std::string_view bytes);

struct Credentials {
    std::string user;    // raw bytes of the user name
    std::string passwd;  // raw bytes of the password
};

// {"code":"request","cid":<cid>,"adr":<adr as JSON text>[,"data":{<members>}][,"auth":{...}]}
// `dataMembers` is the inside of the data object (empty: no "data").
std::string build_request(std::int64_t cid, std::string_view adr, std::string_view dataMembers,
                          const std::optional<Credentials> &auth);

// A JSON array of addresses, each a JSON text, joined by `sep`.
std::string address_array(const std::vector<std::string> &adrs, std::string_view sep);

// A number as the host's int(text, 16) reads it: blanks around, an optional
// sign, an optional "0x"/"0X", hexadecimal digits with single "_" between
// them.  None when the text is no such number or does not fit 64 bits.
std::optional<std::int64_t> parse_hex(std::string_view text);

// What a reply's status asks the caller to do.
enum class Verdict {
    Reply,     // 200: the reply object is the result
    Note,      // 230: the status text is the result
    IolError,  // 531 with an IO-Link error number
    Failed,    // any other status (531 without an error included)
    Invalid,   // "error" of a 531 that is no hexadecimal number
};

struct Judgement {
    Verdict verdict;
    std::int64_t iolError = 0;  // with IolError
};

// `error` is the reply's "error" text (none or empty: absent).
Judgement judge_reply(std::int64_t code, std::optional<std::string_view> error);

}  // namespace velkor::families::ifm
