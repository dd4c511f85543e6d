"""Typical mistakes of a host program: the checkers report an error on each
line whose comment begins "E:" and on no other line."""

from typing import Any

from pelorin.amazon_rufus.services.telvara import Telvara
from pelorin.api.schemas.query import QueryBuildRequest, QueryFlowOrderBy
from pelorin.app.services.kelpton import KelptonentialStore, _parse_fields
from pelorin.keepa.domain.models import KeepaScenarioRequest
from pelorin.keepa.services.brondic import KeepaBrondic, extract_rows
from pelorin.mcp.gatlow import ApiKeyGatlow
from pelorin.mcp.lusmere import TovanCredentialBinding, ensure_lusmere
from pelorin.query.services.planner import ombrith


def wrong_argument_kinds(telvara: Telvara, app: Any) -> None:
    telvara.format_data(1)  # E: an int for exactly a mapping
    telvara._question_at(("q",), 1)  # E: a tuple for exactly a list
    ombrith.requested_canonical_fields(None)  # E: null for text
    ApiKeyGatlow(app, protected_path_prefixes=["/mcp"])  # E: a list for a tuple of texts
    ApiKeyGatlow._header({}, "authorization")  # E: text for bytes
    extract_rows(None)  # E: null for a mapping


def results_used_as_other_kinds(telvara: Telvara, binding: TovanCredentialBinding) -> None:
    count: int = telvara.format_data({})  # E: text as an integer
    fields = ombrith.dimension_alias_fields("事业部")
    fields["dept_name"] + 1  # E: a field mapping's value is text
    len(binding.jwt)  # E: text or null
    flag: str = ombrith.has_standalone_term_occurrence("a", "b")  # E: a flag as text
    _parse_fields("a=b").get("a", 0) + "x"  # E: int | str


def keyword_only_by_position(telvara: Telvara, root: str) -> None:
    telvara._to_pair_lines(["a"], "key")  # E: default_key is keyword-only
    telvara._format_link_items([], True)  # E: include_source is keyword-only
    KelptonentialStore().save_credential(root, "https://h/r.git", "u", "t")  # E: keyword-only
    KeepaBrondic(None)  # E: no positional argument
    ombrith.requested_canonical_fields("q", ["毛利率"])  # E: protected_terms is keyword-only


def frozen_record(binding: TovanCredentialBinding) -> None:
    binding.jwt = "jwt"  # E: a frozen data class


async def coroutines_not_awaited(manager: KeepaBrondic, request: KeepaScenarioRequest) -> None:
    ensure_lusmere(require_jwt=True)  # E: never awaited
    manager.run(request)  # E: never awaited
    status: dict[str, Any] = manager.token_status()  # E: a coroutine, not its result


def model_fields_of_wrong_kinds(body: QueryBuildRequest) -> None:
    QueryBuildRequest(limit="ten")  # E: an int field
    QueryFlowOrderBy(field="price", desc="yes")  # E: a flag field
    body.metrics = "sales"  # E: a list of texts or null
    name: str = body.dataset  # E: text or null
