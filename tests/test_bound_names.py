"""Each module binds what its load imports in its own namespace, as a Python
module's imports would, and reads those bindings when called: a patch by the
dotted path is seen by the next call."""

import collections.abc
import dataclasses
import datetime
import importlib
import pathlib
import sys
import types
import typing
import urllib.parse
import uuid
import weakref
from unittest import mock

import pytest

# module -> {name bound by its load: where the name comes from}; a module
# itself where the value is None.
STD = {
    "asyncio": None, "json": None, "logging": None, "re": None, "time": None, "os": None, "threading": None,
    "unicodedata": None, "Callable": collections.abc, "Iterable": collections.abc, "dataclass": dataclasses,
    "datetime": datetime, "timezone": datetime, "Path": pathlib, "Any": typing, "Literal": typing,
    "uuid4": uuid, "WeakKeyDictionary": weakref, "WeakValueDictionary": weakref, "urlsplit": urllib.parse,
    "parse_qs": urllib.parse,
}

BOUND = {
    "pelorin.amazon_rufus.services.telvara": ["re", "Any"],
    "pelorin.keepa.services.brondic": ["asyncio", "json", "logging", "re", "time", "Callable", "dataclass",
                                       "datetime", "Path", "Any", "uuid4"],
    "pelorin.mcp.gatlow": ["logging", "time", "os", "parse_qs", "datetime", "timezone", "Path"],
    "pelorin.mcp.lusmere": ["asyncio", "threading", "dataclass", "datetime", "timezone", "Path",
                            "WeakKeyDictionary", "WeakValueDictionary"],
    "pelorin.query.services.planner.ombrith": ["re", "unicodedata", "Iterable"],
    "pelorin.api.schemas.query": ["Any", "Literal"],
    "pelorin.app.services.kelpton": ["urlsplit"],
}


@pytest.mark.parametrize("module, name", [(m, n) for m, names in BOUND.items() for n in names])
def test_standard_library_names_are_bound(module, name):
    source = STD[name]
    expected = importlib.import_module(name) if source is None else getattr(source, name)
    assert getattr(importlib.import_module(module), name) is expected


def trace_line(tmp_path):
    gatlow = importlib.import_module("pelorin.mcp.gatlow")
    with mock.patch.object(gatlow, "_KEEPA_TRACE_FILE", tmp_path / "trace.log"), \
            mock.patch.object(sys, "stdout", None):
        gatlow._trace_keepa("event")
    return (tmp_path / "trace.log").read_text(encoding="utf-8")


def token(query):
    gatlow = importlib.import_module("pelorin.mcp.gatlow")
    return gatlow.ApiKeyGatlow(None, api_key="k")._extract_token({"type": "http", "query_string": query, "headers": []})


def credential_request(url):
    kelpton = importlib.import_module("pelorin.app.services.kelpton")
    return kelpton._credential_payload(url, username=None)


def lusmere():
    return importlib.import_module("pelorin.mcp.lusmere")


def brondic():
    return importlib.import_module("pelorin.keepa.services.brondic")


def job_id():
    from pelorin.keepa.domain.models import KeepaScenarioRequest
    return brondic()._build_job_id(KeepaScenarioRequest(scenario="product", params={"asin": "B0"}), "US")


def job_file(tmp_path):
    brondic()._write_json(tmp_path / "job" / "raw.json", {"名": [1]})
    return (tmp_path / "job" / "raw.json").read_text(encoding="utf-8")


def dumps_seen(value, **options):
    return f"{value} {sorted(options.items())}"


class Hex:
    hex = "abcdef0123"


@pytest.mark.parametrize("target, replacement, call, expected", [
    ("pelorin.mcp.gatlow.os.getpid", lambda: 4242, trace_line, " pid=4242 [KEEPA-TRACE] event\n"),
    ("pelorin.mcp.gatlow.os", types.SimpleNamespace(getpid=lambda: "p1"), trace_line, " pid=p1 [KEEPA-TRACE] "),
    ("pelorin.mcp.gatlow.parse_qs", lambda text: {"api_key": [text.upper()]}, lambda _: token(b"a=1"), "A=1"),
    ("pelorin.mcp.gatlow.parse_qs", lambda text: {}, lambda _: token(b"api_key=x"), None),
    ("pelorin.app.services.kelpton.urlsplit", lambda url: urllib.parse.urlsplit("https://patched.example:8443/"),
     lambda _: credential_request("https://repo.example/x.git"), "protocol=https\nhost=patched.example:8443\n\n"),
    ("pelorin.keepa.services.brondic.uuid4", Hex, lambda _: job_id()[-6:], "abcdef"),
    ("pelorin.keepa.services.brondic.re.sub", lambda pattern, repl, text: text.upper(),
     lambda _: brondic()._sanitize_filename_part("a b"), "A-B"),
    ("pelorin.keepa.services.brondic.re", types.SimpleNamespace(split=lambda pattern, text: [pattern[-1], "zW"]),
     lambda _: brondic()._camel_case("ab cd"), "+Zw"),
    ("pelorin.keepa.services.brondic.json.dumps", dumps_seen, job_file,
     "{'名': [1]} [('ensure_ascii', False), ('indent', 2)]"),
    ("pelorin.keepa.services.brondic.json", types.SimpleNamespace(dumps=lambda value, **options: "[]"), job_file, "[]"),
    ("pelorin.mcp.lusmere._decode_jwt_payload", lambda jwt: {"exp": 0.5}, lambda _: lusmere()._jwt_expires_in("j"), 0),
    ("pelorin.google_trends.sarvick.json_datasets", lambda table, **options: (table["rows"], sorted(options)),
     lambda _: importlib.import_module("pelorin.google_trends.sarvick")._result_datasets({"data": [{"a": 1}]}),
     ([[1]], ["business_key_fields", "source_name"])),
])
def test_a_patch_by_dotted_path_is_seen(tmp_path, target, replacement, call, expected):
    with mock.patch(target, replacement):
        result = call(tmp_path)
    if isinstance(expected, str) and isinstance(result, str) and expected.startswith(" pid="):
        assert expected in result
    else:
        assert result == expected
    # and once the patch is gone, the module's own again
    unpatched = call(tmp_path)
    assert unpatched != result
