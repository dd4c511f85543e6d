"""A daemon thread inside a native call at exit: the interpreter ends it with
the thread library's forced unwind while the main thread finalizes, and the
process leaves with the main thread's exit code, as with Python code."""

import sys
import textwrap

import pytest

from ..conftest import run_python

# Each route's `run()` enters the native call on a daemon thread; the call
# reaches `callback`, which lets the main thread exit and then keeps taking
# the GIL back after short sleeps, until the finalizing interpreter ends the
# thread there. Exit code 4: the call never reached the callback.
HARNESS = """\
import sys, threading, time

reached = threading.Event()
ended = threading.Event()

def callback(*args, **kwargs):
    reached.set()
    while True:
        time.sleep(0.001)

{route}

def target():
    try:
        run()
    finally:
        ended.set()

threading.Thread(target=target, daemon=True).start()
while not (reached.wait(0.05) or ended.is_set()):
    pass
sys.exit(3 if reached.is_set() else 4)
"""

ROUTES = {
    "pysem call": """
        from pelorin import _pysem_probe as probe

        def run():
            probe.call(callback, 1, 2)
    """,
    # Called where the thread is not stopped: the forced unwind crosses the
    # native frames, holding nothing that it would free.
    "pysem truth, unwound": """
        from pelorin import _pysem_probe as probe

        class Truth:
            def __bool__(self):
                callback()

        value = Truth()

        def run():
            probe.truthy(value)
    """,
    "ombrith protected terms": """
        from pelorin.query.services.planner import ombrith

        def terms():
            callback()
            yield "销售额"

        def run():
            ombrith.requested_canonical_fields("销售额和订单量", protected_terms=terms())
    """,
    "gatlow application": """
        import asyncio
        from pelorin.mcp import gatlow

        async def app(scope, receive, send):
            callback()

        async def receive():
            return {"type": "http.request", "body": b"", "more_body": False}

        async def send(message):
            pass

        scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET",
                 "path": "/api/v1/data", "raw_path": b"/api/v1/data", "query_string": b"",
                 "headers": [(b"authorization", b"Bearer Secret")]}

        def run():
            asyncio.run(gatlow.ApiKeyGatlow(app, api_key="Secret")(scope, receive, send))
    """,
    "brondic keepa response": """
        import asyncio, pathlib, tempfile
        from pelorin.keepa.accounts import KeepaApiKeyProvider
        from pelorin.keepa.api import client
        from pelorin.keepa.config import KeepaSettings
        from pelorin.keepa.domain.models import KeepaScenarioRequest
        from pelorin.keepa.services import brondic

        settings = KeepaSettings(output_dir=pathlib.Path(tempfile.mkdtemp()), reserve_tokens=0, api_keys=("key-1",))
        manager = brondic.KeepaBrondic(settings=settings, api_key_provider=KeepaApiKeyProvider(settings))
        client.script_key("key-1", token_status={"tokensLeft": 500, "refillIn": 2500, "refillRate": 20},
                          responses=callback)
        request = KeepaScenarioRequest(scenario="product", params={"asin": "B0ABCD1234"}, job_id="J1")

        def run():
            asyncio.run(manager.run(request))
    """,
    "lusmere helper": """
        import asyncio
        from pelorin.mcp import lusmere

        lusmere.get_current_auth_mode = callback

        def run():
            asyncio.run(lusmere.ensure_lusmere())
    """,
    "lusmere login under its lock": """
        import asyncio, pathlib
        from pelorin.mcp import lusmere

        class Cache:
            def is_authenticated(self):
                return False

        lusmere.get_current_auth_mode = lambda: "remote"
        lusmere.get_current_api_key = lambda: "key"
        lusmere._get_credential_dir = lambda: pathlib.Path("isolated")
        lusmere._get_isolated_credential_cache = lambda directory: Cache()
        lusmere._auto_login = callback

        def run():
            asyncio.run(lusmere.ensure_lusmere())
    """,
}


@pytest.mark.parametrize("route", ROUTES)
def test_exit_while_a_thread_is_inside_a_native_call(route):
    script = HARNESS.format(route=textwrap.dedent(ROUTES[route]))
    flags = ("-X", "dev") if sys.flags.dev_mode else ()
    for _ in range(3):
        ran = run_python(script, flags=flags, hung=f"the exit hung ({route})", timeout=120)
        assert ran.returncode == 3, (route, ran.returncode, ran.stderr[-2000:])
        assert "rethrown" not in ran.stderr and "terminate" not in ran.stderr, ran.stderr[-2000:]
