// The event engines alone: one TMG event telegram split and decoded, one
// event appended to a full per-port ring, one event time text parsed, one
// stream message put and taken.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "proto/event_time_text.hpp"
#include "proto/tmg_event_record.hpp"
#include "transport/event_ring.hpp"
#include "transport/stream_queue.hpp"

namespace {

// Times single steps of the event path, then a decode and an append chained together. Rings, the
// queue and the input text are built before the timed loop, so an iteration pays for the operation
// and its locals but not for set-up. DoNotOptimize keeps the compiler from discarding results that
// nothing else reads.
const uint8_t kTelegram[] = {0x0C, 0x00, 0x02, 0x04, 0x02, 0x03, 0xC0, 0x30, 0xAA, 0x01, 0x34, 0x12};

void TmgTelegramDecode(benchmark::State &state) {
    for (auto _ : state) {
        uint8_t port;
        const uint8_t *record;
        size_t len;
        velkor::proto::TmgEventRecord r;
        velkor::proto::split_tmg_event_telegram(kTelegram, sizeof kTelegram, port, record, len);
        velkor::proto::decode_tmg_event_record(record, len, r);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(port);
    }
}
BENCHMARK(TmgTelegramDecode);

void RingAppendFull(benchmark::State &state) {
    // No prefill happens: the ring starts empty and the first pushes fill it, so the cost of a
    // full ring is what the later iterations show.
    velkor::transport::EventRing<void *> ring(10);
    void *dropped = nullptr;
    // Pushed as an opaque pointer that this loop never dereferences; counting from 1 keeps the
    // values distinct and starts them off non-null.
    uintptr_t v = 1;
    for (auto _ : state) {
        ring.push(reinterpret_cast<void *>(v++), dropped);
        benchmark::DoNotOptimize(dropped);
    }
}
BENCHMARK(RingAppendFull);

void DecodeAndAppend(benchmark::State &state) {
    velkor::transport::EventRing<velkor::proto::TmgEventRecord> ring(10);
    velkor::proto::TmgEventRecord dropped;
    for (auto _ : state) {
        uint8_t port;
        const uint8_t *record;
        size_t len;
        velkor::proto::TmgEventRecord r;
        velkor::proto::split_tmg_event_telegram(kTelegram, sizeof kTelegram, port, record, len);
        velkor::proto::decode_tmg_event_record(record, len, r);
        ring.push(r, dropped);
        benchmark::DoNotOptimize(dropped);
    }
}
BENCHMARK(DecodeAndAppend);

void TimeTextParse(benchmark::State &state) {
    const std::string text = "2024-03-01T08:15:00.250Z";
    for (auto _ : state) {
        velkor::proto::TimeText t;
        benchmark::DoNotOptimize(velkor::proto::parse_time_text(text, t));
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(TimeTextParse);

void StreamPutGet(benchmark::State &state) {
    velkor::transport::StreamQueue<std::string> q;
    // Thirteen characters fit the inline buffer of strings in the common standard libraries, so
    // copying the message normally needs no heap allocation.
    const std::string message(13, '\x20');
    for (auto _ : state) {
        q.put(message);
        std::string out;
        q.try_get(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(StreamPutGet);

}  // namespace
