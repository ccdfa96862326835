/* The benchmarks' raw client: one request on a connected blocking TCP
 * socket and its length-framed reply, with plain system calls.  The reply's
 * head is `head` bytes; its length field (`size` bytes, little-endian) sits
 * at `offset`; the frame is head + length + `tail` bytes.  `pause` seconds
 * pass before the send and before the receive (none when 0), slept as the
 * host does: to an absolute deadline on the monotonic clock.
 *
 * With `steps`, the exchange also makes the system calls the driver's
 * exchange makes beside these: a receive that must find nothing before the
 * send (the driver's check for a late copy of an earlier reply) and a poll
 * for the reply before its first receive (the driver's sockets do not
 * block), with the driver's time-out of a turn (50 ms: its waits end in
 * turns to run the interrupt check).
 *
 * Returns the frame's length, or -errno (-EPROTO when the peer closed).
 * `raw_call` takes the connection's settings from a struct filled once, so
 * that the caller's foreign call converts three arguments, not ten. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <time.h>

static void pause_for(double secs) {
    if (secs <= 0) return;
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    long long ns = at.tv_nsec + (long long)(secs * 1e9);
    at.tv_sec += ns / 1000000000LL;
    at.tv_nsec = ns % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR) {
    }
}

long raw_exchange(int fd, const unsigned char *req, long len, double pause, long head, long offset, long size,
                  long tail, unsigned char *out, long cap, long steps) {
    if (steps && recv(fd, out, (size_t)cap, MSG_DONTWAIT) >= 0) return -EPROTO;
    pause_for(pause);
    for (long sent = 0; sent < len;) {
        long n = send(fd, req + sent, (size_t)(len - sent), MSG_NOSIGNAL);
        if (n < 0) return -errno;
        sent += n;
    }
    pause_for(pause);
    long have = 0, total = -1;
    if (steps) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready;
        while ((ready = poll(&p, 1, 50)) == 0) {
        }
        if (ready < 0) return -errno;
    }
    while (total < 0 || have < total) {
        long n = recv(fd, out + have, (size_t)(cap - have), 0);
        if (n < 0) return -errno;
        if (n == 0) return -EPROTO;
        have += n;
        if (total < 0 && have >= head) {
            long length = 0;
            for (long i = size - 1; i >= 0; --i) length = (length << 8) | out[offset + i];
            total = head + length + tail;
            if (total > cap) return -EMSGSIZE;
        }
    }
    return total;
}

struct raw_settings {
    long fd;
    double pause;
    long head, offset, size, tail;
    unsigned char *out;
    long cap;
    long steps;
};

long raw_call(const struct raw_settings *c, const unsigned char *req, long len) {
    return raw_exchange((int)c->fd, req, len, c->pause, c->head, c->offset, c->size, c->tail, c->out, c->cap, c->steps);
}
