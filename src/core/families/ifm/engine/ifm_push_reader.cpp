#include "families/ifm/engine/ifm_push_reader.hpp"

#include <algorithm>

#include "families/ifm/engine/ifm_request.hpp"

namespace velkor::families::ifm {

std::vector<std::string> split_crlf(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = text.find("\r\n", start);
        if (p == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, p - start));
        start = p + 2;
    }
}

namespace {

// The lines kept equal to what was received, split at CR LF: the text
// behind the last CR LF (possibly empty) continues with the new bytes, and a
// CR LF split across two receives ends that line.
void assemble(std::vector<std::string> &lines, std::string_view fresh) {
    std::string &last = lines.back();
    std::string joined;
    if (!last.empty() && last.back() == '\r') {
        last.pop_back();
        joined = "\r";
    }
    joined += fresh;
    std::vector<std::string> add = split_crlf(joined);
    last += add.front();
    for (std::size_t i = 1; i < add.size(); ++i) lines.push_back(std::move(add[i]));
}

std::size_t chunk_length(const std::string &line) {
    auto n = parse_hex(line);
    if (!n || *n < 0) {
        std::string shown;
        for (char c : line) {
            if (c == '\'' || c == '\\') shown += '\\';
            shown += c;
        }
        throw PushFormatError("invalid literal for int() with base 16: '" + shown + "'");
    }
    return std::size_t(*n);
}

}  // namespace

PushMessage read_push(const PushReceive &receive, std::string leftover) {
    PushMessage m;
    std::size_t size = kFirstReceive;
    std::string first;
    bool quiet = false;
    try {
        std::size_t want = leftover.size() < size ? size - leftover.size() : 0;
        if (want) {
            m.receiveSizes.push_back(want);
            first = receive(want);
            quiet = first.empty();
        }
    } catch (const PushTimeout &) {
        quiet = true;
    }
    if (quiet && leftover.empty()) {
        m.started = false;
        m.timedOut = true;
        return m;
    }
    // A follow-on message whose top-up brought nothing is read from what is
    // there; its connection is done.
    if (quiet) m.timedOut = true;
    m.received = std::move(leftover) + first;
    std::vector<std::string> lines = split_crlf(m.received);
    for (const auto &l : lines)
        if (l == ";") {
            m.stop = true;
            return m;
        }
    long requestLine = -1;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("POST ", 0) == 0) {
            requestLine = long(i);
            break;
        }
    if (requestLine > 0) lines.erase(lines.begin(), lines.begin() + requestLine);

    std::size_t next = 0;
    int state = 0;
    std::size_t explen = 0;
    for (;;) {
        std::size_t p = m.received.find(kEndMarker);
        bool atEnd = p != std::string::npos && p > 0;
        if (atEnd) {
            std::size_t end = p + kEndMarker.size();
            m.leftover = end < m.received.size() ? m.received.substr(end) : std::string();
            m.ended = true;
            if (state == 1) break;
        }
        // The request line may come in a later receive than the first when
        // the push arrives in small pieces.
        if (requestLine < 0) {
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (lines[i].rfind("POST ", 0) == 0) {
                    requestLine = long(i);
                    break;
                }
            if (requestLine > 0) {
                lines.erase(lines.begin(), lines.begin() + requestLine);
                next = 0;
            }
        }
        bool valid = false;
        if (requestLine >= 0) {
            bool json = false, chunked = false;
            for (const auto &l : lines) {
                if (l == "Content-Type: application/json") json = true;
                if (l == "Transfer-Encoding: chunked") chunked = true;
            }
            valid = json && chunked;
        }
        if (valid) {
            std::size_t n = lines.size();
            for (std::size_t i = next; i < n; ++i) {
                const std::string &line = lines[i];
                if (state == 1 && i == n - 1) {
                    size = 32;
                    break;
                }
                // The last line is not yet ended by CR LF: a later pass reads it
                // whole (chunk data that came in part asks for its rest).
                if (i == n - 1) {
                    if (state == 2) size = (line.size() < explen ? explen - line.size() : 0) + 16;
                    if (state != 2 || line.size() <= explen) break;
                }
                if (!line.empty() && line.back() == '\r') continue;
                next = i + 1;
                if (line.empty()) {
                    state = 1;
                    continue;
                }
                if (state == 1) {
                    explen = chunk_length(line);
                    size = explen + 16;
                    if (explen == 0) break;
                    state = 2;
                } else if (state == 2) {
                    if (line.size() < explen) {
                        next -= 1;
                        size = explen - line.size() + 16;
                        break;
                    }
                    if (line.size() > explen) {
                        m.overlongChunks.emplace_back(line.size(), explen);
                        m.body.clear();
                        break;
                    }
                    m.body += line;
                    state = 1;
                }
            }
        }
        if (atEnd || m.timedOut) break;
        std::string fresh;
        std::size_t ask = std::min(size, kMostPerReceive);
        m.receiveSizes.push_back(ask);
        try {
            fresh = receive(ask);
        } catch (const PushTimeout &) {
            m.timedOut = true;
            break;
        }
        if (fresh.empty()) {  // the peer closed: ends the message as a time-out does
            m.timedOut = true;
            break;
        }
        m.received += fresh;
        assemble(lines, fresh);
    }
    return m;
}

}  // namespace velkor::families::ifm
