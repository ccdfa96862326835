// The line sink of a recording file: lines a refusing file does not take
// stay pending and go out once it takes them; past the bound, whole lines
// are dropped and counted.  The file refuses through a pipe whose reader
// is not reading (a full pipe refuses with EAGAIN).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "transport/recording_sink.hpp"

namespace t = velkor::transport;

namespace {

struct Pipe {
    int rd = -1, wr = -1;
    explicit Pipe(int flags = O_NONBLOCK) {
        int fds[2];
        if (::pipe2(fds, flags) == 0) rd = fds[0], wr = fds[1];
    }
    ~Pipe() {
        if (rd >= 0) ::close(rd);
        if (wr >= 0) ::close(wr);
    }
    // Fills the pipe up to `room` bytes free.
    void fill(std::size_t room) {
        int size = ::fcntl(wr, F_GETPIPE_SZ);
        std::string block(static_cast<std::size_t>(size) - room, 'f');
        ASSERT_EQ(::write(wr, block.data(), block.size()), (ssize_t) block.size());
    }
    std::string drain() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(rd, buf, sizeof buf)) > 0) out.append(buf, n);
        return out;
    }
};

}  // namespace

TEST(RecordingSink, RefusedLinesStayPendingAndGoOutLater) {
    Pipe p;
    ASSERT_GE(p.wr, 0);
    t::RecordingSink sink(p.wr);
    ASSERT_TRUE(sink.ok());
    p.fill(5);  // room for a part of the lines at most
    std::lock_guard<t::ForkSafeLock<std::mutex>> hold(sink.mutex());
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        std::string line = "line " + std::to_string(i) + "\r\n";
        sink.add_locked(line);
        expected += line;
    }
    EXPECT_FALSE(sink.flush_locked());
    EXPECT_EQ(sink.error_locked(), EAGAIN);
    EXPECT_GT(sink.pending_bytes_locked(), 0u);
    std::string got = p.drain();
    EXPECT_TRUE(sink.flush_locked());
    got += p.drain();
    EXPECT_EQ(got.substr(got.find_first_not_of('f')), expected);
    EXPECT_EQ(sink.dropped_locked(), 0u);
    EXPECT_TRUE(sink.close_locked());
}

TEST(RecordingSink, PastTheBoundWholeLinesAreDroppedAndCounted) {
    Pipe p;
    ASSERT_GE(p.wr, 0);
    t::RecordingSink sink(p.wr);
    p.fill(0);
    std::lock_guard<t::ForkSafeLock<std::mutex>> hold(sink.mutex());
    sink.set_limit_locked(27);
    for (const char *line : {"0123456789\r\n", "abcdefghij\r\n", "dropped\r\n", "x\r\n"}) sink.add_locked(line);
    EXPECT_FALSE(sink.flush_locked());
    EXPECT_EQ(sink.dropped_locked(), 1u);  // the third line did not fit; the fourth did
    // still refused at the close: what is pending is lost, counted per line
    EXPECT_FALSE(sink.close_locked());
    EXPECT_EQ(sink.dropped_locked(), 4u);
}

namespace {

using Hold = std::lock_guard<t::ForkSafeLock<std::mutex>>;

std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += "line " + std::to_string(100000 + i) + "\r\n";  // 13 bytes each
    return out;
}

// A file-size limit for the scope (SIGXFSZ ignored, as the host ignores it).
struct SizeLimit {
    rlimit before{};
    struct sigaction old{};
    explicit SizeLimit(rlim_t bytes) {
        struct sigaction ign{};
        ign.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ign, &old);
        ::getrlimit(RLIMIT_FSIZE, &before);
        set(bytes);
    }
    void set(rlim_t bytes) {
        rlimit r = before;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~SizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::sigaction(SIGXFSZ, &old, nullptr);
    }
};

struct TempFile {
    std::string path = (std::filesystem::temp_directory_path() / "recording-sink-XXXXXX").string();
    int fd = ::mkstemp(path.data());
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
    std::string text() const {
        std::string out(4096, '\0');
        ssize_t n = ::pread(fd, out.data(), out.size(), 0);
        out.resize(n > 0 ? std::size_t(n) : 0);
        return out;
    }
};

}  // namespace

// A limit inside a line: the file is cut back to its last whole line, and
// the cut line goes out whole once the file takes more; the count of lines
// lost at a close still refused is exact.
TEST(RecordingSink, AWriteCutInsideALineIsCutBackToTheLastWholeLine) {
    for (bool lift : {true, false}) {
        TempFile f;
        ASSERT_GE(f.fd, 0);
        t::RecordingSink sink(f.fd);
        SizeLimit limit(45);  // three lines and a half
        Hold hold(sink.mutex());
        for (int i = 0; i < 6; ++i) sink.add_locked(lines(i, i + 1));
        EXPECT_FALSE(sink.flush_locked());
        EXPECT_EQ(sink.error_locked(), EFBIG);
        EXPECT_EQ(f.text(), lines(0, 3));
        sink.add_locked(lines(6, 7));
        EXPECT_FALSE(sink.flush_locked());
        EXPECT_EQ(f.text(), lines(0, 3));
        if (lift) {
            limit.set(RLIM_INFINITY);
            EXPECT_TRUE(sink.close_locked());
            EXPECT_EQ(sink.dropped_locked(), 0u);
            EXPECT_EQ(f.text(), lines(0, 7));
        } else {
            EXPECT_FALSE(sink.close_locked());
            EXPECT_EQ(sink.dropped_locked(), 4u);
            EXPECT_EQ(f.text(), lines(0, 3));
        }
    }
}

// A reader that stalls never blocks a write, also on a descriptor opened
// blocking: the lines stay pending, what the reader gets ends with a whole
// line, and a drain waits for it only as long as it is told.
TEST(RecordingSink, AStalledReaderBlocksNoWriteAndGetsWholeLines) {
    Pipe p(0);
    ASSERT_GE(p.wr, 0);
    t::RecordingSink sink(p.wr);
    int size = ::fcntl(p.wr, F_GETPIPE_SZ);
    std::string expected;
    {
        Hold hold(sink.mutex());
        for (int i = 0; expected.size() < std::size_t(size) * 2; ++i) {
            sink.add_locked(lines(i, i + 1));
            expected += lines(i, i + 1);
        }
        EXPECT_FALSE(sink.flush_locked());
        EXPECT_EQ(sink.error_locked(), EAGAIN);
    }
    auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(sink.drain(0.05));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(45));
    ::fcntl(p.rd, F_SETFL, O_NONBLOCK);
    std::string got = p.drain();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.size() % 13, 0u);  // whole lines only
    EXPECT_EQ(got, expected.substr(0, got.size()));
    // A reader that comes back: the drain ends as it takes the last line.
    ::fcntl(p.rd, F_SETFL, 0);
    std::thread reader([&, want = expected.size() - got.size()] {
        std::string more;
        char buf[4096];
        ssize_t n;
        while (more.size() < want && (n = ::read(p.rd, buf, sizeof buf)) > 0) more.append(buf, std::size_t(n));
        got += more;
    });
    EXPECT_TRUE(sink.drain(60));
    reader.join();
    EXPECT_EQ(got, expected);
    Hold hold(sink.mutex());
    EXPECT_TRUE(sink.close_locked());
    EXPECT_EQ(sink.dropped_locked(), 0u);
}

// The open of a recording target never blocks: a FIFO without reader is
// waited for in turns (and gets one that comes meanwhile), then refused with
// ENXIO; ENXIO of anything else is refused at once; a regular file is left
// blocking, a FIFO is not.
TEST(RecordingSink, TheOpenOfATargetWaitsForAFifosReaderWithinItsBound) {
    using clock = std::chrono::steady_clock;
    auto dir = std::filesystem::temp_directory_path() / ("rec-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string fifo = (dir / "rec.fifo").string(), file = (dir / "rec.tsv").string(),
                sock = (dir / "rec.sock").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto begun = clock::now();
    EXPECT_EQ(t::open_recording_target(fifo.c_str(), O_WRONLY | O_CLOEXEC, 0, 0.05), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_GE(clock::now() - begun, std::chrono::milliseconds(45));

    int reader = -1;
    std::thread comes([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    });
    int fd = t::open_recording_target(fifo.c_str(), O_WRONLY | O_CLOEXEC, 0, 60);
    comes.join();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ::close(fd);
    ::close(reader);

    fd = t::open_recording_target(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600, 60);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ::close(fd);

    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    begun = clock::now();
    EXPECT_EQ(t::open_recording_target(sock.c_str(), O_WRONLY | O_CLOEXEC, 0, 60), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_LT(clock::now() - begun, std::chrono::seconds(30));  // not the wait's 60 s
    ::close(listener);
    std::filesystem::remove_all(dir);
}
