// The TMG answer check over reassembled telegrams: the input is cut into
// arrivals on a scripted line; every telegram the line gives must pass the
// answer check without reading outside it, and the error tails must classify.
// Between receives, dropping the stale answers leaves nothing behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "families/tmg/engine/tmg_codec.hpp"
#include "families/tmg/engine/tmg_line.hpp"

using namespace velkor::families::tmg;

namespace {

class Arrivals : public LineIO {
public:
    Arrivals(const std::uint8_t *data, std::size_t size) {
        std::size_t i = 0;
        while (i < size) {
            std::size_t n = 1 + data[i] % 16;  // arrival sizes from the input itself
            ++i;
            std::string a(reinterpret_cast<const char *>(data + i), std::min(n, size - i));
            i += a.size();
            q_.push_back(a);
        }
    }
    std::string read(std::size_t n) override {
        if (q_.empty()) return {};
        std::string &a = q_.front();
        std::string got = a.substr(0, n);
        a.erase(0, n);
        if (a.empty()) q_.pop_front();
        return got;
    }
    std::size_t in_waiting() override { return q_.empty() ? 0 : q_.front().size(); }
    bool done() const { return q_.empty(); }

private:
    std::deque<std::string> q_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Arrivals io(data, size);
    TmgLine line;
    CodeSet accepted;
    accepted.set(9);
    ReceiveOptions o;
    o.retries = 1;
    std::size_t frames = 0;
    o.frames = [&](std::string) { ++frames; };
    for (int guard = 0; guard < 4096; ++guard) {
        // Every third turn is a new request: what waits is dropped or routed.
        if (guard % 3 == 2) {
            StaleAnswers s = line.drop_stale(io, o);
            for (const std::string &e : s.events)
                if (e.size() < 4 || e[3] != 0x04) std::abort();
            if (line.carry_size() != 0) std::abort();
        }
        Received r = line.receive(io, o);
        if (r.kind == Received::Kind::Timeout) break;
        const auto *t = reinterpret_cast<const std::uint8_t *>(r.telegram.data());
        if (r.kind == Received::Kind::Answer || r.kind == Received::Kind::NextIsMasterInfo) {
            if (r.telegram.size() < 4) std::abort();
            Answer a = check_answer(t, r.telegram.size(), accepted);
            if (a.status == Answer::Status::Ok && a.received < 4) std::abort();
            if (a.status == Answer::Status::OtherCode)
                classify_error_tail(t + 3, r.telegram.size() - 3, a.port);
            if (r.kind == Received::Kind::NextIsMasterInfo) line.set_carry({});
        }
        if (r.kind == Received::Kind::Incomplete && r.size >= r.length && r.size > 1) std::abort();
    }
    return 0;
}
