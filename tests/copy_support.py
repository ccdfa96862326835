"""The wait for copies on a duplicating UDP link, judged from what the peer
saw (its `copyTimes`, `answerTimes` and `askTimes`; its copies are the
link's only ones).

While a link duplicates, an exchange sends nothing until the copy time
after the master's latest answer is over: half as long again as the
longest of the latest 32 copy delays the driver timed (a copy's arrival
after its answer's), never more than a second (its floor, the link's
round trip, is left out here: a lower bound).  What the driver knew when it decided is
bounded here from what the peer saw, so that the bound never exceeds the
wait of a driver that keeps that rule:

- it decided before the request went out, so before the peer met it: it
  had timed no more copies than had gone out by then;
- a copy it had certainly timed came before the answer it waited after
  (the exchanges read in order of arrival), and fewer than 32 copies can
  have come between the two: its delay is at least the time from its
  answer's send to its own;
- a late copy (below) may have been taken for an answer (not timed), or
  timed from a later answer with its bytes, and a copy of an answer of a
  request sent twice in a row may have been met while that answer was owed
  (not timed, and the one after it timed from it): neither counts toward
  the wait (a copy that came within the wait came before anything else
  went out: it was met before the next answer, as a copy).

Behind an answer that can be a copy held back until its request went out
(the bytes of the latest answer to another request), an exchange reads on
until the request's own answer can have come: twice the longest of the
latest round trips after the request went out, or after the held one came
if later, at least 10 ms (the round trips left out here: a lower bound).
An answer that went later than that after the copies held ahead of it can
have been missed (`parted_held`).

A copy can pass for an answer only when it came later after its answer
than that wait: such a copy is late, and no wait fitted to what the link
showed could keep it out.  The request it can have met went out before
the copy came, and at the latest the request whose answer went after the
copy (the one before it may take a copy behind its own answer, no later
one can).
"""
import bisect

KEPT, MARGIN, MOST = 32, 1.5, 1.0
# the driver's arrival times are the kernel's stamps of the wall clock,
# moved to the steady clock with two clock readings: a fraction of a
# millisecond off, or (rarely) as far as a loaded machine parted the two
STAMPS, SCHEDULE = 0.0005, 0.01
ANSWER = 0.01                 # the read behind a held answer, after its request


class _Link:
    def __init__(self, peer):
        self.times = list(peer.copyTimes)
        self.again = set(peer.askedAgain)
        self.answers = list(peer.answerTimes)
        self.starts = [a[0] for a in self.answers]
        self.order = sorted(range(len(self.times)), key=lambda i: self.times[i].sending)
        self.late = {}
        for i in self.order:
            c = self.times[i]
            k = bisect.bisect_right(self.starts, c.sent)
            until = min(c.sent, self.answers[k][1]) if k < len(self.answers) else c.sent
            self.late[i] = c.sent - c.answering > self.wait(until, c.answering, i) - STAMPS

    def wait(self, until, after, skip=None):
        """The least copy time the driver can have had when it decided,
        before `until`, how long to wait after an answer that went out at
        `after`."""
        times = self.times
        # the copies that can have come before then, in the order they went
        before = [j for j in self.order if j != skip and times[j].sending < until]
        wait = 0.0
        for at in range(len(before) - 1, max(-1, len(before) - 1 - KEPT), -1):
            j = before[at]
            x = times[j]
            # (one that went after that answer is judged after those before it)
            if x.sent >= after or self.late[j] or x.answer in self.again:
                continue
            # those that went later, and those whose going lasted past its start
            # (a datagram's send takes less than a second)
            newer = len(before) - 1 - at
            for m in reversed(before[:at]):
                if times[m].sending < x.sending - 1.0:
                    break
                newer += times[m].sent > x.sending
            if newer < KEPT:
                wait = max(wait, MARGIN * min(x.sending - x.answered, MOST))
        return min(wait, MOST)


def late_copies(peer, since=0):
    """How many of the peer's copies from the `since`-th on came after the
    wait the driver can have fitted when each came."""
    link = _Link(peer)
    return sum(1 for i in range(since, len(link.times)) if link.late[i])


def early_requests(peer, since):
    """The requests the peer met from time `since` on that went out sooner
    after the answer before them than the copies the driver had certainly
    timed called for: (seconds after that answer, the least wait).  The
    answer before a request is the first one of the request before it, or
    a late copy that came earlier (it may have been taken for that one).
    A request sent twice in a row, and the first one after such a pair, are
    left out (the driver may not have read the answer it waited after)."""
    link = _Link(peer)
    firsts = {}  # a request's time -> when its first answer went
    for went, asked in link.answers:
        firsts.setdefault(asked, went)
    late = [link.times[i] for i in link.order if link.late[i]]
    early, prior, before = [], None, None
    for asked, settle, again in peer.askTimes:
        if asked >= since and not again and prior and not prior[1] and prior[0] in firsts and before in firsts:
            after = firsts[prior[0]]
            after = min([after] + [c.sending for c in late if c.sent > firsts[before] and c.sending < after])
            least = link.wait(asked, after)
            if asked - after < least - SCHEDULE:
                early.append((asked - after, least))
        if not settle:
            before = prior[0] if prior else None
            prior = (asked, again)
    return early


def parted_held(peer, since=0):
    """How many of the peer's answers behind copies it held back (from the
    `since`-th on) went out later after the first of those copies than an
    exchange reads on behind a held answer at the least: those may have
    come after the held copy was taken (its `heldGaps`)."""
    return sum(1 for gap in peer.heldGaps[since:] if gap > ANSWER - STAMPS)
