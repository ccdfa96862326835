/*
 * Runs a segmented transfer as a state machine driven by the host's writes and reads. A written
 * request is first classified by its bytes and the current state, then applied; a read produces
 * the record that the state calls for. A transfer needs a Start, one read to leave state 1,
 * segments up to a Last record, and finally End. Both directions share the stored buffers, so data
 * downloaded under id 5 is what an upload of id -5 sends.
 */
#include "sim/engine/blob_channel.hpp"

namespace velkor::sim {

namespace {

void put32(Bytes &out, std::uint64_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((v >> s) & 0xFF));
}

bool in_segment_phase(int state) { return state >= 2 && state <= 17; }

}  // namespace

// Segments are recognised only in states 2 to 17 and a checksum only in state 19; what fits no
// layout stays Invalid. The payload points into the caller's bytes, so the request must not
// outlive them.
BlobRequest decode_blob_request(const std::uint8_t *d, std::size_t n, int state, std::size_t maxIsdu) {
    BlobRequest r;
    using K = BlobRequest::Kind;
    if (n == 0) return r;
    if (n == 1 && d[0] == 0xF0) {
        r.kind = K::Abort;
    } else if (n == 3 && d[0] == 0xF1) {
        r.kind = K::Start;
        std::int32_t id = (static_cast<std::int32_t>(d[1]) << 8) | d[2];
        // Sign-extends the 16-bit id: bytes FF FB give 65531, and minus 65536 that is -5.
        if (id >= 0x8000) id -= 0x10000;
        r.id = id;
    } else if (n == 1 && d[0] == 0xF2) {
        r.kind = K::End;
    } else if (in_segment_phase(state) && n == maxIsdu && (d[0] & 0xF0) == 0x20) {
        r.kind = K::Segment;
        r.counter = d[0] & 0x0F;
        r.payload = d + 1;
        r.payloadSize = n - 1;
    } else if (in_segment_phase(state) && n <= maxIsdu && d[0] == 0x30) {
        r.kind = K::Last;
        r.payload = d + 1;
        r.payloadSize = n - 1;
    } else if (state == 19 && n == 5 && d[0] == 0x40) {
        r.kind = K::Checksum;
        r.checksum = (static_cast<std::uint32_t>(d[1]) << 24) | (static_cast<std::uint32_t>(d[2]) << 16) |
                     (static_cast<std::uint32_t>(d[3]) << 8) | d[4];
    }
    return r;
}

int BlobChannel::read(Bytes &answer, const BlobHooks &hooks) {
    const std::int32_t bid = id;
    answer.clear();
    if (bid == 0) return kBlobNotAvailable;
    if (state == 1) {
        state = 2;
        if (bid < 0) {
            auto it = store.find(key(bid));
            answer.push_back(0x10);
            put32(answer, it == store.end() ? 0 : it->second.size());
        } else {
            answer.push_back(0x11);
            put32(answer, static_cast<std::uint64_t>(hooks.maxSize ? hooks.maxSize(bid) : 0));
            answer.push_back(static_cast<std::uint8_t>(maxIsdu & 0xFF));
        }
        return 0;
    }
    if (in_segment_phase(state)) {
        if (bid > 0) return kBlobNotAvailable;
        static const Bytes empty;
        auto it = store.find(key(bid));
        const Bytes &data = it == store.end() ? empty : it->second;
        // One byte of each ISDU is the header, so 201 leaves 200 for data. A 450-byte BLOB goes
        // out as 200, 200 and a Last record of 50; one of exactly 200 bytes, or an empty one,
        // needs just the Last record.
        const std::size_t chunk = maxIsdu > 0 ? maxIsdu - 1 : 0;
        const std::size_t end = pointer + chunk;
        pause(hooks);
        if (end >= data.size() || chunk == 0) {
            state = 18;
            answer.push_back(0x30);
            if (pointer < data.size()) answer.insert(answer.end(), data.begin() + pointer, data.end());
        } else {
            answer.push_back(static_cast<std::uint8_t>(0x20 + (state - 2)));
            state += 1;
            if (state >= 17) state = 2;
            answer.insert(answer.end(), data.begin() + pointer, data.begin() + end);
            pointer += chunk;
        }
        return 0;
    }
    if (state == 18) {
        static const Bytes empty;
        auto it = store.find(key(bid));
        answer.push_back(0x40);
        put32(answer, hooks.checksum(it == store.end() ? empty : it->second));
        return 0;
    }
    return kBlobNotAvailable;
}

int BlobChannel::write(const std::uint8_t *data, std::size_t n, const BlobHooks &hooks) {
    const BlobRequest r = decode_blob_request(data, n, state, maxIsdu);
    using K = BlobRequest::Kind;
    switch (r.kind) {
        case K::Abort:
            if (id == 0) return kBlobOutOfRange;
            state = 0;
            id = 0;
            return 0;
        case K::Start:
            if (id != 0) return kBlobBusy;
            if (!hooks.idAllowed || !hooks.idAllowed(r.id)) return kBlobOutOfRange;
            id = r.id;
            state = 1;
            pointer = 0;
            // Segments only append, so emptying the entry keeps bytes of an earlier or aborted
            // download out of this one. An upload keeps its entry, which is the data to send.
            if (r.id > 0) store[r.id].clear();
            return 0;
        case K::End:
            if (state != 18) return kBlobOutOfRange;
            id = 0;
            state = 0;
            return 0;
        case K::Segment: {
            if (id == 0) return kBlobOutOfRange;
            pause(hooks);
            // Segments belong to downloads; an upload has no entry to fill.
            if (id < 0) return kBlobInvalid;
            Bytes &entry = store[id];
            const int expected = state - 2;
            const int previous = state == 2 ? 15 : state - 3;
            if (r.counter == expected) {
                entry.insert(entry.end(), r.payload, r.payload + r.payloadSize);
                state += 1;
                if (state > 17) state = 2;
            } else if (!entry.empty() && r.counter == previous) {
                const std::size_t keep = entry.size() > r.payloadSize ? entry.size() - r.payloadSize : 0;
                entry.resize(keep);
                entry.insert(entry.end(), r.payload, r.payload + r.payloadSize);
            } else {
                return kBlobOutOfRange;
            }
            return 0;
        }
        case K::Last: {
            if (id == 0) return kBlobOutOfRange;
            if (id < 0) return kBlobInvalid;
            Bytes &entry = store[id];
            entry.insert(entry.end(), r.payload, r.payload + r.payloadSize);
            state = 19;
            return 0;
        }
        case K::Checksum: {
            if (id == 0) return kBlobOutOfRange;
            static const Bytes empty;
            auto it = store.find(key(id));
            // On a mismatch the state stays 19, so End is refused and the host can send another
            // checksum record or abort.
            if (hooks.checksum(it == store.end() ? empty : it->second) != r.checksum) return kBlobInvalid;
            state = 18;
            return 0;
        }
        case K::Invalid: break;
    }
    return kBlobInvalid;
}

}  // namespace velkor::sim
