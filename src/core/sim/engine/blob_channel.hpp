// The BLOB channel of a simulated device (ISDU index 50, subindex 0): one
// BLOB at a time moves in segments of at most one ISDU.  A negative BLOB id
// uploads stored data to the host, a positive id downloads the host's data
// into the device.  The store keeps one growable buffer per id, so a
// transfer costs the same per segment whatever its size.
//
// States: 0 idle; 1 started, the next read answers the size or limits
// record; 2..17 segment phase (state - 2 is the counter of the next
// segment); 18 data complete; 19 a download waits for its checksum record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace velkor::sim {

using Bytes = std::vector<std::uint8_t>;

// ISDU error types the channel answers with.
inline constexpr int kBlobNotAvailable = 0x8020;  // service temporarily not available
inline constexpr int kBlobBusy = 0x8022;          // ... device control
inline constexpr int kBlobOutOfRange = 0x8030;    // parameter value out of range
inline constexpr int kBlobInvalid = 0x8040;       // invalid parameter set

// One request written to the channel, decoded by its layout and the state.
struct BlobRequest {
    enum class Kind { Abort, Start, End, Segment, Last, Checksum, Invalid } kind = Kind::Invalid;
    std::int32_t id = 0;        // Start: the BLOB id, two's complement
    int counter = 0;            // Segment: the segment counter 0..15
    const std::uint8_t *payload = nullptr;
    std::size_t payloadSize = 0;
    std::uint32_t checksum = 0;  // Checksum: the host's checksum
};

BlobRequest decode_blob_request(const std::uint8_t *data, std::size_t size, int state, std::size_t maxIsdu);

// What the channel asks of its device.
struct BlobHooks {
    std::function<void(double)> pause;                    // one segment's transfer time
    std::function<std::uint32_t(const Bytes &)> checksum;  // the description's checksum
    std::function<bool(std::int32_t)> idAllowed;          // a start command's id
    std::function<std::int64_t(std::int32_t)> maxSize;    // limits record of a download
};

class BlobChannel {
public:
    std::int32_t id = 0;
    int state = 0;
    std::size_t pointer = 0;
    std::size_t maxIsdu = 201;
    double chunkDuration = 0.001;
    std::map<std::int32_t, Bytes> store;  // keyed by the absolute id

    // One read of the channel: 0 and the answer, or an error type.
    int read(Bytes &answer, const BlobHooks &hooks);
    // One write to the channel: 0, or an error type.
    int write(const std::uint8_t *data, std::size_t size, const BlobHooks &hooks);

    void setRead(std::int32_t bid, Bytes data) { store[key(bid)] = std::move(data); }
    const Bytes *written(std::int32_t bid) const {
        auto it = store.find(key(bid));
        return it == store.end() ? nullptr : &it->second;
    }

    static std::int32_t key(std::int32_t bid) { return bid < 0 ? -bid : bid; }

private:
    void pause(const BlobHooks &hooks) const {
        if (chunkDuration > 0 && hooks.pause) hooks.pause(chunkDuration);
    }
};

}  // namespace velkor::sim
