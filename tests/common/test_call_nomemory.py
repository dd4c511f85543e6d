"""A call of each native module under allocation failure: with the n-th
allocation of the call made to fail (n = 0, 1, 2, ..., one process each),
the call raises MemoryError or gives its normal result, never another error,
a crash or a hang, and once nothing fails the next call answers as usual (a
guard held by the failed call would hang it).

Each attempt runs in a child forked from a walker that has imported the
module, so that every attempt starts from the same state: the first call of
the process (which builds what the module keeps, the names it interns
among them), or a call after one that completed. The free lists of lists,
dicts, floats and small tuples are emptied first, so that the containers a
call makes are allocated rather than reused. Two spans are walked: the n-th
allocation alone failing, and the n-th with the one after it (the failing
call's own error, or its translation).

Not judged here is the interpreter's and other libraries' own conduct under
allocation failure, which Python code shows as well: a crash whose innermost
frame is Python code that the call ran (CPython 3.11's eval loop, e.g. in
weakref's WeakValueDictionary.__init__), CPython's SystemError for a Python
function that its eval loop ended without an error (a fatal error under the
debug interpreter), pydantic-core's
PanicException, and glibc's exit 127 when a thread cannot allocate its
thread-local data. Such attempts are stepped over."""

import json

import pytest

from ..conftest import STRUCK_ALREADY, run_python
from ..telvara.test_telvara_official_report import ANSWERS

pytest.importorskip("_testcapi")

# One JSON line per attempt: [span, n, outcome, detail, after], outcome one
# of "MemoryError", "done" (the normal result, the failure still ahead),
# "swallowed" (a result, the failure struck; detail its repr), "error"
# (detail the error), "crash" (detail the child's report), "hang", and
# "stepped" (one of the conducts above; detail what it was); `after` is the
# repr of the next call's result. First the line of the normal result.
WALK = r"""
import faulthandler, json, os, resource, select, signal, sys, tempfile, time, traceback
import _testcapi

faulthandler.enable()
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # crashes leave no core files
mode, every, then_every, foreign = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "foreign"
namespace = {{}}
exec(compile({setup!r}, "<walk>", "exec"), namespace)
step = namespace["step"]


class Nothing:
    struck = False

    def __enter__(self):
        pass

    def __exit__(self, *exc):
        pass


{struck_already}

class Failing:
    def __init__(self, n, span):
        self.n, self.span, self.struck = n, span, None

    def __enter__(self):
        _testcapi.set_nomemory(self.n, self.n + self.span)

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.struck = struck_already(self.n)
        _testcapi.remove_mem_hooks()


KEPT = []


def attempt(n, span):
    KEPT.append(([[] for _ in range(100)], [{{}} for _ in range(100)], [i + 0.5 for i in range(120)],
                 [(i,) for i in range(2100)], [(i, i) for i in range(2100)], [(i, i, i) for i in range(2100)]))
    failing = Failing(n, span) if n >= 0 else Nothing()
    try:
        result = step(failing)
    except BaseException as error:
        outcome, detail = ("MemoryError", None) if type(error) is MemoryError else ("error", f"{{type(error).__name__}}: {{error}}")
    else:
        outcome, detail = ("swallowed", repr(result)) if failing.struck else ("done", repr(result))
    return outcome, detail, repr(step(Nothing()))


CPYTHON_ANSWERS = ("SystemError: <function ", "returned NULL without setting an exception")


def cpython_answer(error):
    return error.startswith(CPYTHON_ANSWERS[0]) and error.endswith(CPYTHON_ANSWERS[1])


def stepped(outcome, detail):
    # What it was, when it is one of the conducts this walk does not judge
    # (see the module's doc); else None.
    if outcome == "error":
        if foreign or detail.startswith("PanicException: ") or cpython_answer(detail):
            return detail
    elif outcome == "crash":
        # The debug interpreter ends the process where the release one raises.
        answers = [line for line in detail.splitlines() if cpython_answer(line)]
        frames = [line.strip() for line in detail.splitlines() if line.strip().startswith("File ")]
        if answers:
            return "crash: " + answers[0]
        if frames and '"<walk>"' not in frames[0]:
            return "crash in " + frames[0]
    elif outcome == "exit 127":
        return detail.strip()
    return None


def forked(n, span, timeout=30):
    # The attempt in a child: its outcome, or how the child ended.
    with tempfile.TemporaryFile() as report:
        return in_child(n, span, timeout, report)


def in_child(n, span, timeout, report):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            os.dup2(report.fileno(), 2)
            os.write(write, json.dumps(attempt(n, span)).encode())
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(0)
    os.close(write)
    data, deadline = b"", time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([read], [], [], left)[0]:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read)
            return "hang", None, None
        chunk = os.read(read, 1 << 16)
        if not chunk:
            break
        data += chunk
    os.close(read)
    _, status = os.waitpid(pid, 0)
    if data:
        return json.loads(data)
    report.seek(0)
    text = report.read().decode(errors="replace")
    # A crash that AddressSanitizer reports ends the process with exit 1.
    if os.WIFEXITED(status) and "Fatal Python error" not in text:
        return f"exit {{os.WEXITSTATUS(status)}}", text, None
    return "crash", text, None


def steps():
    n = 0
    while n < 100000:
        yield n
        n += 1 if n < every else then_every


if mode == "warm":
    step(Nothing())
print(json.dumps([None, None, *forked(-1, 0)]), flush=True)
for span in (1, 2):
    for n in steps():
        outcome, detail, after = forked(n, span)
        if stepped(outcome, detail):
            outcome, detail = "stepped", stepped(outcome, detail)
        print(json.dumps([span, n, outcome, detail, after]), flush=True)
        if outcome == "done":
            break
"""

# Per module, a representative call: what the walker runs first (the imports
# of what the call uses, so that the call itself imports nothing), the step
# (the call inside `with failing:`), the results other than the normal one
# that the Python code it replaces gives under allocation failure, and the
# walk: every n up to a bound, then every k-th.
CASES = {
    "telvara-format_data": (
        "from pelorin.amazon_rufus.services.telvara import Telvara\n"
        "telvara = Telvara()\n"
        f"data = {{'asin': 'b0abc123', 'answers': [{{'answer': a}} for a in {ANSWERS[:3]!r}]}}\n"
        "def step(failing):\n"
        "    with failing:\n"
        "        return telvara.format_data(data)\n",
        (), 1 << 30, 1),
    "telvara-structured": (
        "from pelorin.amazon_rufus.services.telvara import Telvara\n"
        "telvara = Telvara()\n"
        "report = {'asin': ' b0demo ', 'sections': {'2': {'title': '补充', 'subsections': [{'blocks': [\n"
        "    {'type': 'list', 'items': ['x', 'y']}, {'type': 'heading', 'text': 'h', 'level': 3}]}]},\n"
        "    '1': {'subsections': [{'text': '内容'}, {'table': {'rows': [{'k': 'v'}]}}]}}}\n"
        "data = {'diagnosis_report': report, 'questions': ['q'], 'answers': [{'text': '- a\\n\\n| a | b |\\n|---|---|\\n| 1 | 2 |'}]}\n"
        "def step(failing):\n"
        "    with failing:\n"
        "        return telvara.format_data(data), telvara.format_data({'questions': ['q'], 'answers': data['answers']})\n",
        (), 1 << 30, 1),
    "brondic": (
        "from pelorin.keepa.services import brondic\n"
        "payload = {'products': [{'asin': 'B0ABCD1234', 'title': '蓝牙耳机', 'csv': [[1, 2]]}], 'tokensLeft': 493}\n"
        "def step(failing):\n"
        "    with failing:\n"
        "        return (brondic._camel_case('best_sellers'), brondic.raw_response_to_export_rows(payload),\n"
        "                brondic.extract_quota(payload), brondic._sanitize_filename_part('a b__c'))\n",
        (), 1 << 30, 1),
    # The 401 answer of a fixed key, driven by hand: nothing awaited suspends.
    "gatlow": (
        "from pelorin.mcp.gatlow import ApiKeyGatlow\n"
        "async def app(scope, receive, send):\n"
        "    raise AssertionError('reached the application')\n"
        "guarded = ApiKeyGatlow(app, api_key='right')\n"
        "scope = {'type': 'http', 'method': 'GET', 'path': '/mcp', 'query_string': b'',\n"
        "         'headers': [(b'authorization', b'Bearer wrong'), (b'origin', b'https://a.example')]}\n"
        "async def receive():\n"
        "    return {'type': 'http.request', 'body': b'', 'more_body': False}\n"
        "def step(failing):\n"
        "    sent = []\n"
        "    async def send(message):\n"
        "        sent.append(message)\n"
        "    call = guarded(scope, receive, send)\n"
        "    with failing:\n"
        "        try:\n"
        "            call.send(None)\n"
        "        except StopIteration:\n"
        "            pass\n"
        "    return sent\n",
        (), 1 << 30, 1),
    # The lock lookup inside a running loop, and the JWT's lifetime, whose
    # guarded step turns any Exception into the default of 7200 seconds.
    "lusmere": (
        "import asyncio, atexit, base64, json, time\n"
        "import pelorin.auth.core.token_manager\n"
        "from pelorin.mcp import lusmere\n"
        "claims = base64.urlsafe_b64encode(json.dumps({'exp': time.time() + 10**6}).encode()).decode().rstrip('=')\n"
        "jwt = 'e30.' + claims + '.sig'\n"
        "loop = asyncio.new_event_loop()\n"
        "atexit.register(loop.close)\n"
        "async def lookup(failing):\n"
        "    with failing:\n"
        "        lock = lusmere._get_login_lock('scope')\n"
        "        lifetime = lusmere._jwt_expires_in(jwt)\n"
        "    return type(lock).__name__, lusmere._get_login_lock('scope') is lock, lifetime\n"
        "def step(failing):\n"
        "    return loop.run_until_complete(lookup(failing))\n",
        ("('Lock', True, 7200)",), 1 << 30, 1),
    "ombrith": (
        "from pelorin.query.services.planner import ombrith\n"
        "def step(failing):\n"
        "    with failing:\n"
        "        return (ombrith._term_spans('毛利', '毛利率和毛利'), ombrith.dimension_alias_fields('按店铺和站点看销售额'),\n"
        "                ombrith.requested_canonical_fields('近7日各平台的ACOS和销售额', protected_terms=('站点',)))\n",
        (), 1 << 30, 1),
    # pydantic validates and dumps: no native code runs in the call, and what
    # pydantic-core raises under allocation failure is its own (under the
    # debug interpreter, an AttributeError among others).
    "query": (
        "from pelorin.api.schemas import query\n"
        "def step(failing):\n"
        "    with failing:\n"
        "        return query.QueryBuildRequest(dataset='d', limit=5, order_by=['x']).model_dump()\n",
        (), 1 << 30, 1),
    "sarvick": (
        "from pelorin.google_trends import sarvick\n"
        "rows = [{'date': '2024-05-01', 'search_term': '露营灯', 'value': 71},\n"
        "        {'date': '2024-05-02', 'value': 80, 'search_term': '露营灯', 'isPartial': True}]\n"
        "def step(failing):\n"
        "    with failing:\n"
        "        return sarvick._result_datasets({'data': rows})\n",
        (), 1 << 30, 1),
    "kelpton": (
        "from pelorin.app.services import kelpton\n"
        "def step(failing):\n"
        "    with failing:\n"
        "        return (kelpton._credential_payload('https://h.example:8443/x.git', username='u', password='p'),\n"
        "                kelpton._parse_fields('username=a\\npassword=b\\n'))\n",
        (), 1 << 30, 1),
}


# The calls whose errors are another library's.
FOREIGN = {"query"}


def walk(case, mode):
    setup, accepted, every, then_every = CASES[case]
    script = WALK.format(setup=setup, struck_already=STRUCK_ALREADY)
    ran = run_python(script, mode, str(every), str(then_every), "foreign" if case in FOREIGN else "own",
                     hung=f"the walk over {case} hung", timeout=900)
    assert ran.returncode == 0, ran.stderr
    rows = [json.loads(line) for line in ran.stdout.splitlines()]
    normal = rows[0][3]
    assert rows[0][2] == "done", rows[0]
    return normal, accepted, rows[1:]


@pytest.mark.parametrize("mode", ["first", "warm"])
@pytest.mark.parametrize("case", list(CASES))
def test_each_failed_allocation_of_a_call_raises_memory_error(case, mode):
    normal, accepted, rows = walk(case, mode)
    faults = [row for row in rows
              if row[2] not in ("MemoryError", "done", "swallowed", "stepped")
              or (row[2] in ("done", "swallowed") and row[3] not in (normal, *accepted))
              or (row[2] != "stepped" and row[4] != normal)]
    assert faults == []
    # Each span walked to the call that the failure no longer reached.
    assert [row[0] for row in rows if row[2] == "done"] == [1, 2]
