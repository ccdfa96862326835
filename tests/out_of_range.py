"""Numbers of seconds no clock span holds (about 292 years at most), each
with the error the host's own socket time-outs and sleep give it: NaN is
no number (ValueError), the rest do not fit (OverflowError).  A call that
takes a time-out or a delay refuses them, never waits some other time."""
NAN, INF = float("nan"), float("inf")

SPANS = [(NAN, ValueError), (INF, OverflowError), (-INF, OverflowError), (9.3e9, OverflowError),
         (1e10, OverflowError), (1e300, OverflowError), (2**63, OverflowError)]
# Those above 0: a delay of 0 or less means "at once" wherever one is taken.
LONG_SPANS = [(v, e) for v, e in SPANS if not v < 0]


def ids(cases):
    return [repr(v) for v, _ in cases]
