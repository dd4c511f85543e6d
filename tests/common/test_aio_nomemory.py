"""A coroutine function's `__code__`, made when first read, under allocation
failure: with the n-th allocation of the read made to fail (n = 0, 1, ...),
every failed read raises MemoryError, and once nothing fails the code is
made. The free lists are emptied first, so that the getter's own containers
are allocated rather than reused."""

import pytest

from ..conftest import run_python

pytest.importorskip("_testcapi")

WALK = r"""
import sys
import _testcapi
from pelorin import _aio_probe as probe

MAKERS = {
    "relay": lambda: probe.make_relay("relay_f", lambda awaitable: awaitable),
    "closure": lambda: probe.make_callable("closure_f", lambda arg: arg),
    "variadic": lambda: probe.make_variadic("variadic_f", lambda *args, **kwargs: None),
}
make = MAKERS[sys.argv[1]]
outcomes = []
for n in range(500):
    function = make()
    spare = [([], (n, n), {}) for _ in range(300)]
    del spare
    _testcapi.set_nomemory(n, n + 1)
    try:
        code = function.__code__
    except BaseException as error:
        outcome = f"{type(error).__name__}: {error}"
    else:
        outcome = "made"
    finally:
        _testcapi.remove_mem_hooks()
    outcomes.append(outcome)
    if outcome == "made":
        break
print(sorted(set(outcomes)))
print(code.co_name, code.co_varnames, bool(code.co_flags & 0x80))
"""


@pytest.mark.parametrize("kind, names", [
    ("relay", "('arg1',)"),
    ("closure", "('arg1',)"),
    ("variadic", "('args', 'kwargs')"),
])
def test_code_read_under_allocation_failure_raises_memory_error(kind, names):
    ran = run_python(WALK, kind, hung=f"the walk over {kind}'s __code__ hung", timeout=300)
    assert ran.returncode == 0, ran.stderr
    outcomes, code = ran.stdout.splitlines()
    assert outcomes == "['MemoryError: ', 'made']"
    assert code == f"{kind}_f {names} True"
