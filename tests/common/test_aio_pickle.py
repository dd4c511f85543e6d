"""Native coroutine functions pickle and copy as an `async def` does: by
reference to their module and qualified name, found there again. Their
coroutines pickle and copy as Python's do: not at all."""

import asyncio
import concurrent.futures
import copy
import functools
import importlib
import multiprocessing
import pickle

import pytest

from pelorin import _aio_probe as probe

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


async def python_twin(value):
    return value


# (module, qualified name): the twelve coroutine functions of the modules, a
# module function or a class's attribute each, the probe's kinds (a header's
# function and method, a closure made with its module) and an async def.
PLACES = [
    ("pelorin.keepa.services.brondic", "KeepaBrondic.run"),
    ("pelorin.keepa.services.brondic", "KeepaBrondic.token_status"),
    ("pelorin.keepa.services.brondic", "_safe_token_status"),
    ("pelorin.keepa.services.brondic", "_wait_for_refill"),
    ("pelorin.mcp.gatlow", "ApiKeyGatlow.__call__"),
    ("pelorin.mcp.gatlow", "ApiKeyGatlow._verify_remote"),
    ("pelorin.mcp.gatlow", "ApiKeyGatlow._send_401"),
    ("pelorin.mcp.gatlow", "ApiKeyGatlow._send_503"),
    ("pelorin.mcp.gatlow", "FixedApiKeyAuthProvider.verify_token"),
    ("pelorin.mcp.lusmere", "ensure_lusmere"),
    ("pelorin.mcp.lusmere", "_auto_login"),
    ("pelorin.mcp.lusmere", "_fetch_and_store_tovan_jwt"),
    ("pelorin._aio_probe", "await_one"),
    ("pelorin._aio_probe", "Probe.keyed"),
    ("pelorin._aio_probe", "await_each"),
    (__name__, "python_twin"),
]


def placed(module, qualname):
    """The object at its place, read from the module's and the class's own
    namespace (no binding in between)."""
    obj = importlib.import_module(module)
    for part in qualname.split("."):
        obj = vars(obj)[part]
    return obj


def _ids(places):
    return [f"{m.rsplit('.', 1)[-1]}:{q}" for m, q in places]


@pytest.mark.parametrize("module, qualname", PLACES, ids=_ids(PLACES))
def test_a_coroutine_function_pickles_and_copies_as_itself(module, qualname):
    f = placed(module, qualname)
    assert asyncio.iscoroutinefunction(f) and (f.__module__, f.__qualname__) == (module, qualname)
    held = [f, {"f": (f,)}, functools.partial(f, 1, key="k")]
    for protocol in PROTOCOLS:
        assert pickle.loads(pickle.dumps(f, protocol)) is f, protocol
        loaded = pickle.loads(pickle.dumps(held, protocol))
        assert loaded[0] is f and loaded[1]["f"][0] is f, protocol
        assert (loaded[2].func, loaded[2].args, loaded[2].keywords) == (f, (1,), {"key": "k"}), protocol
    assert copy.copy(f) is f and copy.deepcopy(f) is f
    copied = copy.deepcopy(held)
    assert copied[0] is f and copied[1]["f"][0] is f and copied[2].func is f


def test_a_spawned_process_pool_takes_them():
    functions = [placed(m, q) for m, q in PLACES if m != __name__]
    sent = functions + [functools.partial(f, 1) for f in functions] + [pickle.dumps(functions)]
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        back = list(pool.map(copy.copy, sent, timeout=300))
    n = len(functions)
    assert all(b is f for b, f in zip(back[:n], functions))
    assert all(b.func is f and b.args == (1,) for b, f in zip(back[n:2 * n], functions))
    assert pickle.loads(back[-1]) == functions


def test_a_local_one_is_refused_as_a_local_async_def_is():
    async def local():
        pass

    made = probe.make_callable("test_a_local_one_is_refused_as_a_local_async_def_is.<locals>.local", local)
    for protocol in PROTOCOLS:
        errors = []
        for f in (local, made):
            with pytest.raises(Exception) as info:
                pickle.dumps(f, protocol)
            errors.append((type(info.value), str(info.value)))
        assert errors[0] == errors[1], protocol
    assert copy.copy(made) is made and copy.deepcopy(made) is made


relay_one = probe.make_relay("relay_one", lambda awaitable: awaitable)


@pytest.mark.parametrize(
    "make",
    [python_twin, probe.value_of, relay_one, lambda v: python_twin(v).__await__(), lambda v: probe.value_of(v).__await__()],
    ids=["python", "native", "relay", "python-awaited", "native-awaited"],
)
def test_coroutines_stay_unpicklable(make):
    c = make(1)
    try:
        for protocol in PROTOCOLS:
            with pytest.raises(TypeError, match=r"^cannot pickle '[\w.]+' object$"):
                pickle.dumps(c, protocol)
        for op in (copy.copy, copy.deepcopy):
            with pytest.raises(TypeError, match=r"^cannot pickle '[\w.]+' object$"):
                op(c)
    finally:
        c.close()
