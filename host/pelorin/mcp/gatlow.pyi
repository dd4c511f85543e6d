import logging
import os
import time
from datetime import datetime, timezone
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs

import httpx
from starlette.requests import ClientDisconnect as _StarletteClientDisconnect
from starlette.types import ASGIApp, Receive, Scope, Send

from pelorin.api.cors import cors_headers_for_scope
from pelorin.config import __version__

_logger: logging.Logger
_KEEPA_TRACE_FILE: Path

def _trace_keepa(message: str) -> None: ...

_CLIENT_DISCONNECT_ERRORS: tuple[type[BaseException], ...]
_VERIFY_CACHE_TTL_SECONDS: int
_VERIFY_STALE_GRACE_SECONDS: int
_VERIFY_CONNECT_TIMEOUT_SECONDS: float
_VERIFY_READ_TIMEOUT_SECONDS: float
_VERIFY_MAX_CONNECTIONS: int
_VERIFY_MAX_KEEPALIVE: int
_VERIFY_KEEPALIVE_EXPIRY_SECONDS: float

class ApiKeyVerificationUnavailable(RuntimeError): ...

class ApiKeyGatlow:
    app: ASGIApp
    _api_key: str | None
    _auth_verify_url: str | None
    _protected_path_prefixes: tuple[str, ...] | None
    _trust_upstream_corvane_identity: bool
    # API key -> (verified at, seconds since the epoch; the user record)
    _verify_cache: dict[str, tuple[float, dict[str, Any]]]
    _client: httpx.AsyncClient | None
    def __init__(
        self,
        app: ASGIApp,
        *,
        api_key: str | None = None,
        auth_verify_url: str | None = None,
        protected_path_prefixes: tuple[str, ...] | None = None,
        trust_upstream_corvane_identity: object = False,
    ) -> None: ...
    @staticmethod
    def _header(scope: Scope, name: bytes) -> str | None: ...
    def _is_protected_path(self, path: str) -> bool: ...
    # {"email": ..., "user_id": ... or None}
    def _internal_identity(self, scope: Scope) -> dict[str, str | None] | None: ...
    def _extract_token(self, scope: Scope) -> str | None: ...
    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None: ...
    def _get_client(self) -> httpx.AsyncClient: ...
    async def _verify_remote(self, api_key: str | None) -> dict[str, Any] | None: ...
    async def _send_401(self, scope: Scope, send: Send, reason: str = "invalid_api_key") -> None: ...
    async def _send_503(self, scope: Scope, send: Send, reason: str) -> None: ...

# The type of verify_token's result; the module binds no name to it.
class AccessToken:
    token: str
    client_id: str
    scopes: list[str]

class FixedApiKeyAuthProvider:
    _api_key: str
    def __init__(self, api_key: str) -> None: ...
    async def verify_token(self, token: str) -> AccessToken | None: ...
