"""The coroutine bridge under allocation failure: with the n-th allocation of
a step made to fail (n = 0, 1, ..., one at a time, in a fresh interpreter),
every failed step raises MemoryError, and once nothing fails the step gives
its result. The free lists are emptied first, so that the bridge's own
containers are allocated rather than reused."""

import pytest

from ..conftest import run_python

pytest.importorskip("_testcapi")

WALK = r"""
import sys
import _testcapi
from pelorin import _aio_probe as probe

MAKERS = {{
    "relay": lambda: probe.make_relay("relay_f", lambda awaitable: awaitable),
    "closure": lambda: probe.make_callable("closure_f", lambda arg: arg),
    "variadic": lambda: probe.make_variadic("variadic_f", lambda *args, **kwargs: None),
    "cast": lambda: probe.cast_value(2**40),
}}
make = MAKERS[sys.argv[1]]
outcomes = []
for n in range(500):
    subject = make()
    spare = [([], (n, n), {{}}) for _ in range(300)]
    del spare
    caught = None
    _testcapi.set_nomemory(n, n + 1)
    try:
        {step}
    except BaseException as error:
        caught = error
    finally:
        _testcapi.remove_mem_hooks()
    outcome = "made" if caught is None else type(caught).__name__
    outcomes.append(outcome)
    if outcome == "{done}":
        break
print(sorted(set(outcomes)))
print({show})
"""


def walk(kind, step, done, show):
    script = WALK.format(step=step, done=done, show=show)
    ran = run_python(script, kind, hung=f"the walk over {kind} hung", timeout=300)
    assert ran.returncode == 0, ran.stderr
    return ran.stdout.splitlines()


@pytest.mark.parametrize("kind, names", [
    ("relay", "('arg1',)"),
    ("closure", "('arg1',)"),
    ("variadic", "('args', 'kwargs')"),
])
def test_code_read_raises_memory_error(kind, names):
    """__code__, made when first read: pybind11's containers and keyword call
    turned a failed allocation into RuntimeError or TypeError."""
    outcomes, code = walk(kind, "code = subject.__code__", "made",
                          "(code.co_name, code.co_varnames, bool(code.co_flags & 0x80))")
    assert outcomes == "['MemoryError', 'made']"
    assert code == f"('{kind}_f', {names}, True)"


def test_result_cast_from_a_native_value_raises_memory_error():
    """A body that returns a C++ number: the failed cast ended the coroutine
    with None as its result, its MemoryError lost."""
    outcomes, value = walk("cast", "subject.send(None)", "StopIteration", "caught.value")
    assert outcomes == "['MemoryError', 'StopIteration']"
    assert value == str(2**41)
