// Round trips of a 16-byte request and its 16-byte answer over a
// pseudo-terminal, to an echo peer on the other end.
//
//   serial_roundtrip measure N   runs N round trips through the serial-line
//                                engine and N through a raw termios client
//                                (interleaved in blocks), prints JSON with the
//                                median and p99 of each in microseconds
//   serial_roundtrip echo        prints the pty path, then echoes until stdin
//                                closes (the peer of the host-level benchmark)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport/serial_line.hpp"

using clk = std::chrono::steady_clock;

namespace {

struct Echo {
    int master = -1;
    std::string path;
    std::atomic<bool> stop{false};
    std::thread thread;

    Echo() {
        int slave;
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) std::exit(2);
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
        ::close(slave);
        path = name;
        thread = std::thread([this] {
            char buf[256];
            while (!stop) {
                pollfd p{master, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0) continue;
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::write(master, buf + off, size_t(n - off));
                    if (w > 0) off += w;
                }
            }
        });
    }
    ~Echo() {
        stop = true;
        thread.join();
        ::close(master);
    }
};

// The baseline: what a C client does with termios and poll by hand.
struct RawClient {
    int fd;
    explicit RawClient(const std::string &path) {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    ~RawClient() { ::close(fd); }
    void roundtrip(const unsigned char *req, unsigned char *ans) {
        (void) !::write(fd, req, 16);
        size_t got = 0;
        while (got < 16) {
            ssize_t n = ::read(fd, ans + got, 16 - got);
            if (n > 0) {
                got += size_t(n);
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 1000);
        }
    }
};

double pct(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "measure";
    if (mode == "echo") {
        Echo echo;
        std::printf("%s\n", echo.path.c_str());
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        return 0;
    }
    int n = argc > 2 ? std::atoi(argv[2]) : 20000;
    Echo echo;
    velkor::transport::SerialLine line;
    line.open(echo.path, {.baudrate = 115200, .dropRtsDtr = true, .exclusive = false});
    RawClient raw(echo.path);
    unsigned char req[16], ans[16];
    std::memcpy(req, "0123456789abcdef", 16);
    std::vector<double> engine, baseline;
    auto timed = [](auto &&f) {
        auto t0 = clk::now();
        f();
        return std::chrono::duration<double, std::micro>(clk::now() - t0).count();
    };
    for (int block = 0; block < n / 100; ++block) {
        for (int i = 0; i < 100; ++i)
            engine.push_back(timed([&] {
                line.write(req, 16);
                auto got = line.read(16, std::chrono::microseconds(1000000));
                if (got.size() != 16) std::exit(3);
            }));
        for (int i = 0; i < 100; ++i) baseline.push_back(timed([&] { raw.roundtrip(req, ans); }));
    }
    std::printf("{\"engine_median_us\": %.2f, \"engine_p99_us\": %.2f, \"raw_median_us\": %.2f, "
                "\"raw_p99_us\": %.2f, \"n\": %d}\n",
                pct(engine, 0.5), pct(engine, 0.99), pct(baseline, 0.5), pct(baseline, 0.99), n);
    return 0;
}
