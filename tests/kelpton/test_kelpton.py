import inspect
import shlex
import subprocess
import urllib.parse
from types import SimpleNamespace

import pytest

from pelorin.app.domain.exceptions import AppGitError
from pelorin.app.services import kelpton
from pelorin.app.services.gitops import GitRunner

from ..conftest import NotFound, raise_api_error

KelptonentialStore = kelpton.KelptonentialStore
FIX_HINT = "检查 Git Credential Manager 后重新执行 app init。"
UNSUPPORTED = "仅支持为 HTTP(S) 仓库保存 Git 凭据。"
URL = "https://git.example.com:8443/team/repo.git"


# --- real git in a private home ------------------------------------------------------------


@pytest.fixture
def git(tmp_path, monkeypatch):
    """A repository whose Git sees only a private configuration with a file store helper."""
    for name in ("GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
                 "GIT_ASKPASS", "SSH_ASKPASS"):
        monkeypatch.delenv(name, raising=False)
    home = tmp_path / "home"
    home.mkdir()
    config = tmp_path / "gitconfig"
    config.touch()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home / ".config"))
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", str(config))
    repo = tmp_path / "repo"
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    # A path the shell would split: Git runs the helper's text through it.
    store = tmp_path / "git credentials é"

    def configure(helper):
        subprocess.run(["git", "config", "--file", str(config), "credential.helper", helper], check=True)

    configure(f"store --file {shlex.quote(str(store))}")
    return SimpleNamespace(repo=repo, store=store, configure=configure)


def stored(git):
    return git.store.read_text().splitlines() if git.store.exists() else []


def test_save_test_and_erase_through_git(git):
    store = KelptonentialStore()
    assert isinstance(store.runner, GitRunner)

    store.save_credential(git.repo, repo_url=URL, username="alice", token="tok-123456")
    assert stored(git) == ["https://alice:tok-123456@git.example.com%3a8443"]

    has = lambda **kw: store.has_credential(git.repo, repo_url=URL, **kw)
    assert has(username="alice") is True
    assert has(username="bob") is False
    assert has(username=None) is True
    assert has(username="alice", token_hint="3456") is True
    assert has(username="alice", token_hint="9999") is False
    assert has(username="alice", token_hint="") is True
    # The port is part of the host: another port is another credential.
    assert store.has_credential(git.repo, repo_url="https://git.example.com/team/repo.git",
                                username="alice") is False

    store.erase_credential(git.repo, repo_url=URL, username="alice")
    assert stored(git) == []
    assert has(username="alice") is False


def test_erase_leaves_other_hosts_alone(git):
    store = KelptonentialStore()
    store.save_credential(git.repo, repo_url="https://a.example/x", username="u", token="ta")
    store.save_credential(git.repo, repo_url="http://b.example/y", username="u", token="tb")
    store.erase_credential(git.repo, repo_url="https://a.example/other", username=None)
    assert stored(git) == ["http://u:tb@b.example"]


def test_helper_that_fails_means_no_credential(git):
    store = KelptonentialStore()
    store.save_credential(git.repo, repo_url=URL, username="alice", token="tok")
    git.configure("!f() { exit 1; }; f")
    assert store.has_credential(git.repo, repo_url=URL, username="alice") is False


@pytest.mark.parametrize("operation, message", [
    ("save", "Git 凭据写入系统 credential helper 失败。"),
    ("erase", "清理本机旧 Git 凭据失败。"),
])
def test_git_failure_raises_with_fix_hint(git, operation, message):
    with open(git.repo / ".git" / "config", "a") as config:
        config.write("[broken\n")
    store = KelptonentialStore()
    with pytest.raises(AppGitError) as caught:
        if operation == "save":
            store.save_credential(git.repo, repo_url=URL, username="alice", token="tok")
        else:
            store.erase_credential(git.repo, repo_url=URL, username="alice")
    assert (caught.value.code, caught.value.message, caught.value.fix_hint) == ("GIT-002", message, FIX_HINT)
    assert store.has_credential(git.repo, repo_url=URL, username="alice") is False


@pytest.mark.parametrize("url", ["ssh://git@git.example.com/r.git", "git://git.example.com/r.git",
                                 "file:///srv/r.git", "http:///path-only", "https:git.example.com/r",
                                 "git.example.com/r.git", "ftp://git.example.com/r"])
def test_non_http_url_is_refused_before_git_runs(git, url):
    store = KelptonentialStore()
    for call in (lambda: store.save_credential(git.repo, repo_url=url, username="u", token="t"),
                 lambda: store.has_credential(git.repo, repo_url=url, username="u"),
                 lambda: store.erase_credential(git.repo, repo_url=url, username="u")):
        with pytest.raises(AppGitError) as caught:
            call()
        assert (caught.value.code, caught.value.message, caught.value.fix_hint) == ("GIT-002", UNSUPPORTED, None)
    assert stored(git) == []


@pytest.mark.parametrize("url", ["https://git.example.com:99999/r", "https://git.example.com:abc/r",
                                 "https://[::1/r"])
def test_malformed_url_raises_the_url_library_error(url):
    runner = RecordingRunner()
    with pytest.raises(ValueError) as caught:
        KelptonentialStore(runner).save_credential(".", repo_url=url, username="u", token="t")
    assert not isinstance(caught.value, AppGitError)
    assert runner.calls == []


# --- values that the line-based protocol cannot carry --------------------------------------

BREAKERS = ["x\nhost=other.example", "x\rhost=other.example", "x\x00", "\n", "tok\r\n"]


@pytest.mark.parametrize("value", BREAKERS)
def test_line_breaks_in_user_or_token_are_refused(git, value):
    store = KelptonentialStore()
    store.save_credential(git.repo, repo_url="https://other.example/r", username="victim", token="keep")
    before = stored(git)
    attempts = [
        ("用户名", lambda: store.save_credential(git.repo, repo_url=URL, username=value, token="t")),
        ("令牌", lambda: store.save_credential(git.repo, repo_url=URL, username="u", token=value)),
        ("用户名", lambda: store.erase_credential(git.repo, repo_url=URL, username=value)),
        ("用户名", lambda: store.has_credential(git.repo, repo_url=URL, username=value)),
    ]
    for word, attempt in attempts:
        with pytest.raises(AppGitError) as caught:
            attempt()
        assert caught.value.code == "GIT-002"
        assert word in caught.value.message and "换行符或空字符" in caught.value.message
        assert value not in caught.value.message
    assert stored(git) == before


# Every line boundary at which _parse_fields splits Git's answer, and NUL: a value
# holding one could be saved but never found or erased again.
UNCARRIABLE = ["\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029", "\x00"]


def assert_refused(call, word):
    runner = RecordingRunner(stdout="username=u\npassword=t\n")
    with pytest.raises(AppGitError) as caught:
        call(KelptonentialStore(runner))
    assert (caught.value.code, caught.value.fix_hint) == ("GIT-002", None)
    assert word in caught.value.message and "换行符或空字符" in caught.value.message
    assert runner.calls == []


@pytest.mark.parametrize("char", UNCARRIABLE, ids=ascii)
@pytest.mark.parametrize("word, call", [
    ("用户名", lambda s, v: s.save_credential(".", repo_url=URL, username=f"al{v}ice", token="t")),
    ("令牌", lambda s, v: s.save_credential(".", repo_url=URL, username="u", token=f"tok{v}")),
    ("令牌", lambda s, v: s.save_credential(".", repo_url=URL, username="u", token=v)),
    ("用户名", lambda s, v: s.has_credential(".", repo_url=URL, username=f"{v}alice", token_hint="t")),
    ("用户名", lambda s, v: s.erase_credential(".", repo_url=URL, username=f"alice{v}")),
], ids=["save-user", "save-token", "save-token-alone", "has-user", "erase-user"])
def test_line_boundaries_in_user_or_token_never_reach_git(word, call, char):
    assert_refused(lambda store: call(store, char), word)


# The URL splitter itself drops LF and CR (and so CR LF) from a URL.
@pytest.mark.parametrize("char", [c for c in UNCARRIABLE if c not in ("\n", "\r", "\r\n")], ids=ascii)
@pytest.mark.parametrize("operation", ["save", "has", "erase"])
def test_line_boundaries_in_host_never_reach_git(operation, char):
    url = f"https://other.example{char}.evil/r"
    calls = {
        "save": lambda s: s.save_credential(".", repo_url=url, username="u", token="t"),
        "has": lambda s: s.has_credential(".", repo_url=url, username="u"),
        "erase": lambda s: s.erase_credential(".", repo_url=url, username="u"),
    }
    assert_refused(calls[operation], "主机名")


@pytest.mark.parametrize("char", ["\t", "\x1f", "\x84", "\xa0", "\u2027", "\u202f"], ids=ascii)
def test_blanks_and_controls_that_end_no_line_pass_unchanged(char):
    runner = RecordingRunner(stdout=f"username=u{char}\npassword=t{char}\n")
    store = KelptonentialStore(runner)
    store.save_credential(".", repo_url=URL, username=f"u{char}", token=f"t{char}")
    assert store.has_credential(".", repo_url=URL, username=f"u{char}", token_hint=char) is True
    assert runner.calls[0][1]["input_text"].endswith(f"username=u{char}\npassword=t{char}\n\n")


# --- request and answer text ---------------------------------------------------------------


@pytest.mark.parametrize("url, username, password, expected", [
    ("HTTPS://git.example.com/r", None, None, "protocol=https\nhost=git.example.com\n\n"),
    ("https://User:pw@GIT.Example.COM:8443/a/b?q=1#f", "bob", "tok",
     "protocol=https\nhost=git.example.com:8443\nusername=bob\npassword=tok\n\n"),
    ("http://git.example.com:0/r", "", "", "protocol=http\nhost=git.example.com\n\n"),
    ("http://[::1]:3000/r", "u", None, "protocol=http\nhost=::1:3000\nusername=u\n\n"),
    ("https://h/r", "a=b", "p=q\t", "protocol=https\nhost=h\nusername=a=b\npassword=p=q\t\n\n"),
    ("https://h/r", "\ud800", None, "protocol=https\nhost=h\nusername=\ud800\n\n"),
])
def test_credential_payload(url, username, password, expected):
    assert kelpton._credential_payload(url, username=username, password=password) == expected


@pytest.mark.parametrize("text, expected", [
    ("", {}),
    ("protocol=https\nhost=h\nusername=u\npassword=p\n", {"protocol": "https", "host": "h", "username": "u",
                                                          "password": "p"}),
    ("password=a=b=c\r\nno equals\npassword =x\n=empty key\n", {"password": "a=b=c", "password ": "x", "": "empty key"}),
    ("k=1\x0bk=2\x1ck=3\u2028j=4\x85i=5", {"k": "3", "j": "4", "i": "5"}),
    ("password=\n", {"password": ""}),
])
def test_parse_fields(text, expected):
    assert kelpton._parse_fields(text) == expected


# --- the store against a recording runner --------------------------------------------------


class RecordingRunner:
    def __init__(self, returncode=0, stdout=""):
        self.calls = []
        self.returncode = returncode
        self.stdout = stdout

    def run(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return SimpleNamespace(returncode=self.returncode, stdout=self.stdout)


def test_runner_gets_arguments_list_and_request_on_stdin():
    runner = RecordingRunner(stdout="username=u\npassword=t\n")
    store = KelptonentialStore(runner)
    root = object()
    store.save_credential(root, repo_url=URL, username="u", token="t")
    store.has_credential(root=root, repo_url=URL, username="u")
    store.erase_credential(root, repo_url=URL, username=None)

    base = "protocol=https\nhost=git.example.com:8443\n"
    assert runner.calls == [
        ((root, ["credential", "approve"]), {"check": False, "input_text": base + "username=u\npassword=t\n\n"}),
        ((root, ["credential", "fill"]), {"check": False, "input_text": base + "username=u\n\n"}),
        ((root, ["credential", "reject"]), {"check": False, "input_text": base + "\n"}),
    ]
    assert runner.calls[0][0][0] is root
    assert runner.calls[0][0][1] is not runner.calls[1][0][1]


@pytest.mark.parametrize("returncode, stdout, username, hint, expected", [
    (1, "username=u\npassword=secret\n", "u", None, False),
    (0, "username=u\npassword=\n", "u", None, False),
    (0, "username=u\n", None, None, False),
    (0, "password=secret\n", "u", None, False),
    (0, "password=secret\n", None, "cret", True),
    (0, "password=secret\n", None, "nope", False),
    (0, "username=\npassword=secret\n", "", None, True),
    (0, "username=u\npassword=secret\n", "", None, False),
    (0, "username = u\npassword =secret\n", None, None, False),
])
def test_has_credential_verdict(returncode, stdout, username, hint, expected):
    store = KelptonentialStore(RecordingRunner(returncode, stdout))
    assert store.has_credential(".", repo_url=URL, username=username, token_hint=hint) is expected


def test_fill_output_that_is_not_text_is_a_type_error():
    with pytest.raises(TypeError, match="value"):
        KelptonentialStore(RecordingRunner(stdout=b"password=x")).has_credential(".", repo_url=URL, username=None)


@pytest.mark.parametrize("username, token", [("", "t"), ("u", ""), ("", "")])
def test_incomplete_credentials_refused_before_url(username, token):
    runner = RecordingRunner()
    with pytest.raises(AppGitError) as caught:
        KelptonentialStore(runner).save_credential(".", repo_url="ssh://h/r", username=username, token=token)
    assert (caught.value.code, caught.value.message, caught.value.fix_hint) == (
        "GIT-002", "Corvane 返回的 Git 凭据不完整。", None)
    assert runner.calls == []


class Text(str):
    pass


@pytest.mark.parametrize("call, argument", [
    (lambda s: s.save_credential(".", repo_url=Text(URL), username="u", token="t"), "repo_url"),
    (lambda s: s.save_credential(".", repo_url=URL, username=None, token="t"), "username"),
    (lambda s: s.save_credential(".", repo_url=URL, username="u", token=b"t"), "token"),
    (lambda s: s.has_credential(".", repo_url=None, username="u"), "repo_url"),
    (lambda s: s.has_credential(".", repo_url=URL, username=Text("u")), "username"),
    (lambda s: s.has_credential(".", repo_url=URL, username="u", token_hint=1), "token_hint"),
    (lambda s: s.erase_credential(".", repo_url=URL, username=["u"]), "username"),
    (lambda s: kelpton._credential_payload(URL, username="u", password=Text("p")), "password"),
    (lambda s: kelpton._parse_fields(Text("a=b")), "value"),
])
def test_argument_kinds_are_exact(call, argument):
    runner = RecordingRunner()
    with pytest.raises(TypeError, match=f"'{argument}'"):
        call(KelptonentialStore(runner))
    assert runner.calls == []


def test_keyword_only_and_required_arguments():
    store = KelptonentialStore(RecordingRunner())
    with pytest.raises(TypeError):
        store.has_credential(".", URL, "u")
    with pytest.raises(TypeError):
        store.has_credential(".", repo_url=URL)
    with pytest.raises(TypeError):
        kelpton._credential_payload(URL)


# The same headers written in Python, for the interpreter's own argument errors.
PYTHON = {}
exec("""
class KelptonentialStore:
    def __init__(self, runner=None): pass
    def has_credential(self, root, *, repo_url, username, token_hint=None): pass
    def save_credential(self, root, *, repo_url, username, token): pass
    def erase_credential(self, root, *, repo_url, username): pass

def _credential_payload(repo_url, *, username, password=None): pass
""", PYTHON)


@pytest.mark.parametrize("call", [
    lambda store, payload: store(RecordingRunner(), RecordingRunner()),
    lambda store, payload: store(runner=None, git=None),
    lambda store, payload: store(RecordingRunner()).save_credential(".", repo_url=URL),
    lambda store, payload: store(RecordingRunner()).has_credential(root=".", username="u", token="t"),
    lambda store, payload: store(RecordingRunner()).erase_credential(".", URL, "u"),
    lambda store, payload: store(RecordingRunner()).erase_credential(repo_url=URL, username="u"),
    lambda store, payload: payload(URL, "u"),
])
def test_argument_errors_are_the_interpreters(call):
    with pytest.raises(TypeError) as expected:
        call(PYTHON["KelptonentialStore"], PYTHON["_credential_payload"])
    with pytest.raises(TypeError) as native:
        call(KelptonentialStore, kelpton._credential_payload)
    assert str(native.value) == str(expected.value)


def test_constructor_keeps_a_runner_or_makes_one(monkeypatch):
    made = []
    monkeypatch.setattr(kelpton, "GitRunner", lambda *a, **kw: made.append((a, kw)) or "fresh")
    given = RecordingRunner()
    assert KelptonentialStore(given).runner is given
    assert KelptonentialStore(runner=given).runner is given
    assert made == []
    for falsy in ((), (None,), (0,), ([],)):
        assert KelptonentialStore(*falsy).runner == "fresh"
    assert made == [((), {})] * 4
    with pytest.raises(TypeError):
        KelptonentialStore(given, given)
    assert str(inspect.signature(KelptonentialStore.__init__)) == "(self, /, runner=None)"


def test_module_helpers_are_looked_up_when_called(monkeypatch):
    runner = RecordingRunner(returncode=0, stdout="ignored")
    monkeypatch.setattr(kelpton, "_credential_payload", lambda url, **kw: f"request for {url} {kw}")
    monkeypatch.setattr(kelpton, "_parse_fields", lambda value: {"password": "p", "username": "u"})
    assert KelptonentialStore(runner).has_credential(".", repo_url="anything", username="u") is True
    assert runner.calls[0][1]["input_text"] == "request for anything {'username': 'u', 'password': None}"


def test_runner_error_passes_through():
    class Broken:
        def run(self, *args, **kwargs):
            raise OSError("no git")

    with pytest.raises(OSError, match="no git"):
        KelptonentialStore(Broken()).erase_credential(".", repo_url=URL, username="u")


def test_store_is_a_plain_subclassable_class():
    assert KelptonentialStore.__bases__ == (object,)
    assert KelptonentialStore.__module__ == "pelorin.app.services.kelpton"

    class Mine(KelptonentialStore):
        def __init__(self, runner):
            super().__init__(runner)
            self.extra = 1

    runner = RecordingRunner()
    assert vars(Mine(runner)) == {"runner": runner, "extra": 1}


def test_missing_host_name_fails_the_load():
    import sys
    script = (
        "import pelorin.app.domain.exceptions as e\n"
        "del e.AppGitError\n"
        "try:\n"
        "    import pelorin.app.services.kelpton\n"
        "except ImportError as exc:\n"
        "    print(type(exc).__name__, exc)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.startswith("ImportError cannot import name 'AppGitError'")


# --- errors whose class makes a subclass ---------------------------------------------------


class Fields:
    """A field parser's answer that is no dict, its get raising."""

    get = raise_api_error


class Password(str):
    endswith = raise_api_error


class Settled(KelptonentialStore):
    __setattr__ = raise_api_error


def has(**kwargs):
    return KelptonentialStore(RecordingRunner()).has_credential(".", repo_url=URL, **kwargs)


@pytest.mark.parametrize("prepare, call", [
    (lambda mp: mp.setattr(RecordingRunner, "run", raise_api_error), lambda: has(username="u")),
    (lambda mp: mp.setattr(kelpton, "GitRunner", raise_api_error), KelptonentialStore),
    (lambda mp: None, lambda: Settled(RecordingRunner())),
    (lambda mp: mp.setattr(kelpton, "_credential_payload", raise_api_error), lambda: has(username="u")),
    (lambda mp: mp.setattr(urllib.parse, "_coerce_args", raise_api_error),
     lambda: kelpton._credential_payload("https://fresh.example.com/x", username=None)),
    (lambda mp: mp.setattr(kelpton, "_parse_fields", raise_api_error), lambda: has(username="u")),
    (lambda mp: mp.setattr(kelpton, "_parse_fields", lambda value: Fields()), lambda: has(username=None)),
    (lambda mp: mp.setattr(kelpton, "_parse_fields", lambda value: {"password": Password("secret")}),
     lambda: has(username=None, token_hint="cret")),
    (lambda mp: mp.setattr(kelpton, "AppGitError", raise_api_error),
     lambda: KelptonentialStore(RecordingRunner()).save_credential(".", repo_url=URL, username="", token="t")),
    (lambda mp: mp.setattr(kelpton, "AppGitError", raise_api_error),
     lambda: KelptonentialStore(RecordingRunner(returncode=1)).erase_credential(".", repo_url=URL, username="u")),
], ids=["runner-run", "GitRunner", "runner-setattr", "_credential_payload", "urlsplit", "_parse_fields",
        "fields-get", "password-endswith", "AppGitError", "AppGitError-with-hint"])
def test_errors_whose_class_makes_a_subclass_reach_the_caller_as_made(monkeypatch, prepare, call):
    """`raise ApiError` in what the store calls gives a NotFound, as Python
    code would pass it on."""
    prepare(monkeypatch)
    with pytest.raises(NotFound):
        call()
