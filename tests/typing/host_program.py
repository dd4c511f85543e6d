"""A typed host program over the package: mypy --strict and pyright find
nothing to report in it."""

import asyncio
from pathlib import Path
from typing import Any

from pelorin.amazon_rufus.services.telvara import DIAGNOSIS_SECTION_TITLES, Telvara
from pelorin.api.schemas.query import MAX_QUERY_LIMIT, QueryBuildRequest, QueryFlowRequest, QuerySimpleRequest, SimpleQuerySpec
from pelorin.app.services.kelpton import KelptonentialStore
from pelorin.google_trends.sarvick import GoogleTrendsCollectionParser
from pelorin.keepa.domain.models import KeepaScenarioRequest, KeepaScenarioResult
from pelorin.keepa.services.brondic import KeepaBrondic, extract_quota, raw_response_to_export_rows
from pelorin.mcp.gatlow import ApiKeyGatlow, FixedApiKeyAuthProvider
from pelorin.mcp.lusmere import TovanCredentialBinding, TovanCredentialBindingError, ensure_lusmere
from pelorin.query.services.planner import ombrith
from pelorin.shared.collection_storage.models import CollectionSubmission, ParsedCollection


def report(data: dict[str, Any]) -> str:
    telvara = Telvara()
    lines: list[str] = telvara._markdown_table(["a", "b"], [["1", "2"]])
    pairs: list[str] = telvara._to_pair_lines(lines, default_key="k")
    title: str = DIAGNOSIS_SECTION_TITLES[1]
    return telvara.format_data(data) + title + "".join(pairs)


def vocabulary(question: str) -> dict[str, str]:
    fields = ombrith.requested_canonical_fields(question, protected_terms=["毛利率"])
    if ombrith.has_broad_sales_metric_intent(question):
        fields.update(ombrith.dimension_alias_fields(question))
    return fields


def models() -> int:
    build = QueryBuildRequest(dataset="orders", limit=MAX_QUERY_LIMIT)
    flow = QueryFlowRequest.model_validate({"request": "销售额", "order_by": [{"field": "price"}]})
    simple = QuerySimpleRequest(table_id=1, payload=SimpleQuerySpec(limit=5))
    order = flow.order_by[0].field if flow.order_by else ""
    return build.limit + len(order) + (simple.payload.limit or 0)


async def middleware_and_binding(app: Any) -> str | None:
    guarded = ApiKeyGatlow(app, auth_verify_url="http://127.0.0.1/v1/mcp/verify-key",
                           protected_path_prefixes=("/mcp",), trust_upstream_corvane_identity=True)
    allowed: bool = guarded._is_protected_path("/mcp")
    token = await FixedApiKeyAuthProvider("key").verify_token("key")
    scopes: list[str] = token.scopes if token is not None else []
    try:
        binding: TovanCredentialBinding = await ensure_lusmere(require_jwt=allowed)
    except TovanCredentialBindingError as exc:
        return str(exc.to_dict()["message"]) + exc.code + "".join(scopes)
    return binding.jwt


async def keepa(request: KeepaScenarioRequest) -> KeepaScenarioResult:
    manager = KeepaBrondic(jwt=None, session_id="s")
    status: dict[str, Any] = await manager.token_status()
    quota: dict[str, Any] = extract_quota(status)
    rows: list[dict[str, Any]] = raw_response_to_export_rows({"products": [quota]})
    result = await manager.run(request)
    result.warnings.extend(rows[:0])
    return result


def collections(submission: CollectionSubmission, root: Path) -> ParsedCollection:
    store = KelptonentialStore()
    if store.has_credential(root, repo_url="https://git.example.com/r.git", username=None):
        store.erase_credential(root, repo_url="https://git.example.com/r.git", username="alice")
    return GoogleTrendsCollectionParser().parse(submission)


if __name__ == "__main__":
    print(report({}), vocabulary("销售额"), models())
    print(asyncio.run(middleware_and_binding(None)))
