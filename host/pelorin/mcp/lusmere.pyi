import asyncio
import threading
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any
from weakref import WeakKeyDictionary, WeakValueDictionary

# Imported by the operations that use it, not by the module's load.
from pelorin.mcp.credential_cache import IsolatedCredentialCache
from pelorin.mcp.context import get_current_api_key, get_current_auth_mode, get_current_user_email
from pelorin.mcp.tools.auth import auth_mcp_login
from pelorin.mcp.tools.helpers import (
    _decode_jwt_payload,
    _get_auth_pair,
    _get_credential_dir,
    _get_isolated_credential_cache,
)

class TovanCredentialBindingError(RuntimeError):
    code: str
    def __init__(self, message: str) -> None: ...
    def to_dict(self) -> dict[str, Any]: ...

_login_locks_guard: threading.Lock
# event loop -> credential scope -> that loop's login lock
_login_locks: WeakKeyDictionary[asyncio.AbstractEventLoop, WeakValueDictionary[str, asyncio.Lock]]

def _get_login_lock(credential_scope: str) -> asyncio.Lock: ...
@dataclass(frozen=True)
class TovanCredentialBinding:
    credential_scope: str
    user_email: str
    session_id: str | None
    jwt: str | None
    runtime_auth: tuple[str | None, str | None] | None = None
    refreshed: bool = False

def _get_authenticated_user_email() -> str | None: ...
def _jwt_expires_in(jwt: str) -> int: ...
async def _fetch_and_store_tovan_jwt(session_id: str, credential_dir: Path | None) -> str: ...
def _invalidate_lusmere(credential_dir: Path | None) -> None: ...
def _is_auth_rejection(exc: Exception) -> bool: ...
async def _auto_login(cache: IsolatedCredentialCache) -> None: ...
def _read_remote_identity(cache: IsolatedCredentialCache) -> tuple[str, str]: ...
async def ensure_lusmere(
    *,
    provided_session: str | None = None,
    provided_jwt: str | None = None,
    require_jwt: object = False,
    force_relogin: object = False,
) -> TovanCredentialBinding: ...
