/* The C reference of the timer benchmark: `count` threads, each waking on
 * absolute deadlines (clock_nanosleep with TIMER_ABSTIME) every `period`
 * seconds for `duration` seconds, reading the clock and appending the reading
 * to its own array at every tick.  Returns the ticks made by all threads. */
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

struct job {
    double period, duration;
    long ticks;
};

static void add(struct timespec *t, double secs) {
    long ns = (long)(secs * 1e9);
    t->tv_sec += ns / 1000000000L;
    t->tv_nsec += ns % 1000000000L;
    if (t->tv_nsec >= 1000000000L) {
        t->tv_sec += 1;
        t->tv_nsec -= 1000000000L;
    }
}

static void *run(void *arg) {
    struct job *j = arg;
    struct timespec due, end, now;
    clock_gettime(CLOCK_MONOTONIC, &due);
    end = due;
    add(&end, j->duration);
    long cap = (long)(j->duration / j->period) + 2, n = 0;
    struct timespec *seen = malloc(sizeof *seen * cap);
    for (;;) {
        add(&due, j->period);
        if (due.tv_sec > end.tv_sec || (due.tv_sec == end.tv_sec && due.tv_nsec > end.tv_nsec)) break;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL);
        clock_gettime(CLOCK_REALTIME, &now);
        if (n < cap) seen[n++] = now;
    }
    j->ticks = n;
    free(seen);
    return NULL;
}

long timer_ticks(long count, double period, double duration) {
    pthread_t *threads = malloc(sizeof *threads * count);
    struct job *jobs = malloc(sizeof *jobs * count);
    long total = 0;
    for (long i = 0; i < count; ++i) {
        jobs[i] = (struct job){period, duration, 0};
        pthread_create(&threads[i], NULL, run, &jobs[i]);
    }
    for (long i = 0; i < count; ++i) {
        pthread_join(threads[i], NULL);
        total += jobs[i].ticks;
    }
    free(threads);
    free(jobs);
    return total;
}
