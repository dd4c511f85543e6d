"""Input nested deeper than the C stack holds: every native recursion over
caller data ends in RecursionError (or finishes), never in a crash, on a
thread with a small stack and on the main thread with a raised recursion
limit, where the interpreter's counter alone would let a native recursion run
off the stack. Each case runs in a fresh interpreter, so that a crash fails
the case, not the run; there the same route then still gives its answer for
input of a usual depth."""

import sys

import pytest

from ..conftest import run_python

CHILD = r"""
import asyncio, re, sys, tempfile, threading
from pathlib import Path

route, place = sys.argv[1], sys.argv[2]
DEEP = 100_000


def telvara():
    from pelorin.amazon_rufus.services.telvara import Telvara
    return Telvara


def blocks(depth):
    block = {"type": "paragraph", "text": "leaf"}
    for _ in range(depth):
        block = {"type": "paragraph", "text": [block]}
    return {"blocks": [block]}


def values(depth):
    value = "leaf"
    for _ in range(depth):
        value = [{"text": value}]
    return {"text": value}


def report(subsection):
    return {"diagnosis_report": {"sections": [{"subsections": [subsection]}]}}


def rendered(make, kind=None):
    def attempt(depth):
        text = (kind or telvara())().format_data(report(make(depth)))
        assert text.endswith("\n\nleaf"), text
    return attempt


def through_python(depth):
    # Every level goes through a Python method (its frames sit between the guards).
    class Overridden(telvara()):
        def _render_structured_value(self, value):
            return super()._render_structured_value(value)
    rendered(values, Overridden)(depth)


def nested(depth, make):
    value = make()
    for _ in range(depth):
        value = make(value)
    return value


def keepa_payload(make):
    def attempt(depth):
        from pelorin.keepa.api import client
        from pelorin.keepa.config import KeepaSettings
        from pelorin.keepa.domain.models import KeepaScenarioRequest
        from pelorin.keepa.services.brondic import KeepaBrondic
        client.reset_scripts()
        client.script_key("key", token_status={"tokensLeft": 500, "refillIn": 2500, "refillRate": 20},
                          responses={"products": [{"asin": "B0ABCD1234", "deep": nested(depth, make)}]})
        out = Path(tempfile.mkdtemp())
        request = KeepaScenarioRequest(scenario="product", site="US", params={"asin": "B0ABCD1234"})
        result = asyncio.run(KeepaBrondic(settings=KeepaSettings(output_dir=out, api_keys=("key",))).run(request))
        assert result.row_count == 1
    return attempt


def nesting_depth(depth):
    from pelorin import _pysem_probe as probe
    assert probe.nesting_depth(nested(depth, lambda *inner: list(inner))) == depth


def awaits(depth):
    from pelorin import _aio_probe as probe
    async def ready():
        return "x"
    result = asyncio.run(probe.nested(depth, ready()))
    assert result[0] == depth


def lookaheads(depth):
    # Nested at most 63 deep, where the native search stops taking a pattern;
    # one too deep to read on this stack is left to `re` (None).
    from pelorin import _pysem_probe as probe
    deep = depth > 63
    depth = min(depth, 63)
    pattern = re.compile("(?=" * depth + "a" + ")" * depth + "a")
    assert probe.pattern_search(pattern, ["a", "b"]) in ([True, False], None if deep else [True, False])


ROUTES = {
    "telvara-blocks": rendered(blocks),
    "telvara-values": rendered(values),
    "telvara-through-python": through_python,
    "brondic-json-lists": keepa_payload(lambda *inner: list(inner)),
    "brondic-json-dicts": keepa_payload(lambda *inner: {"k": inner[0]} if inner else {"k": 1}),
    "pysem-nesting-depth": nesting_depth,
    "aio-awaits": awaits,
    "pattern-lookaheads": lookaheads,
}


def outcome(depth):
    try:
        ROUTES[route](depth)
        return "finished"
    except RecursionError as error:
        return "RecursionError: " + str(error)


def run():
    print(outcome(DEEP))
    print(outcome(10))


if place.startswith("limit-"):
    sys.setrecursionlimit(int(place[len("limit-"):]))
    run()
else:
    threading.stack_size(int(place) * 1024)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
"""

# The guard's where, as the RecursionError's message ends.
WHERE = {
    "telvara-blocks": ("while rendering a report block", "while rendering a report value"),
    "telvara-values": ("while rendering a report block", "while rendering a report value"),
    # The interpreter's own counter may be the first to stop it.
    "telvara-through-python": None,
    "brondic-json-lists": ("while encoding a JSON array",),
    "brondic-json-dicts": ("while encoding a JSON object",),
    "pysem-nesting-depth": ("in nesting_depth",),
    "aio-awaits": ("in native coroutine",),
    "pattern-lookaheads": ("in a nested lookahead",),
}

PLACES = ["256", "512", "limit-20000", "limit-100000"]


@pytest.mark.parametrize("place", PLACES, ids=[f"thread-{p}KiB" if p.isdigit() else p for p in PLACES])
@pytest.mark.parametrize("route", list(WHERE))
def test_deep_input_raises_recursion_error_not_a_crash(route, place):
    flags = ("-X", "dev") if sys.flags.dev_mode else ()
    ran = run_python(CHILD, route, place, flags=flags, hung=f"{route} on {place} hung", timeout=600)
    assert ran.returncode == 0, ran.stderr[-3000:]
    deep, usual = ran.stdout.splitlines()
    assert usual == "finished"
    if deep == "finished":
        # Only a nesting that is bounded anyway may fit.
        assert route == "pattern-lookaheads"
        return
    assert deep.startswith("RecursionError: maximum recursion depth exceeded"), deep
    if WHERE[route]:
        assert deep.endswith(WHERE[route]), deep
