from typing import Any, Literal

from pydantic import BaseModel, ConfigDict, Field

MAX_QUERY_LIMIT: int
MAX_QUERY_TIMEOUT: int

class QueryPlanRequest(BaseModel):
    model_config = ConfigDict(extra="forbid")
    request: str
    requested_fields: list[str] = Field(default_factory=list)
    top_n: int | None = None

class QueryFlowOrderBy(BaseModel):
    model_config = ConfigDict(extra="forbid")
    field: str
    desc: bool = False

class QueryFlowRequest(BaseModel):
    model_config = ConfigDict(extra="forbid")
    request: str
    requested_fields: list[str] = Field(default_factory=list)
    limit: int | None = None
    order_by: list[QueryFlowOrderBy] | None = None
    offset: int | None = None

class QueryIntentMatchRequest(BaseModel):
    model_config = ConfigDict(extra="forbid")
    query: str
    source: Literal["remote", "local"] = "remote"
    fallback_local: bool = True

class QueryRunRequest(BaseModel):
    model_config = ConfigDict(extra="forbid")
    payload: dict[str, Any]
    intent_code: str | None = None
    selection_source: str | None = None
    match_record_id: int | None = None
    timeout: int | None = None

class QueryBuildRequest(BaseModel):
    model_config = ConfigDict(extra="forbid")
    dataset: str | None = None
    table_id: int | None = None
    dimensions: list[str] | None = None
    metrics: list[str] | None = None
    where: list[dict[str, Any]] | None = None
    having: list[str] | None = None
    order_by: list[str] | None = None
    limit: int = 20
    offset: int = 0
    dry_run: bool = False
    data_comparison: str | None = None
    global_currency: str | None = None
    run: bool = False
    timeout: int | None = None

class SimpleQuerySpec(BaseModel):
    model_config = ConfigDict(extra="ignore")
    dimensions: list[dict[str, Any]] | None = None
    metrics: list[dict[str, Any]] | None = None
    filters: list[dict[str, Any]] | None = None
    data_comparison: dict[str, Any] | None = None
    order_by: list[dict[str, Any]] | None = None
    limit: int | None = None
    offset: int | None = None
    dry_run: bool = False
    global_currency: str | None = None

class QuerySimpleRequest(BaseModel):
    model_config = ConfigDict(extra="forbid")
    table_id: int
    dataset: str | None = None
    payload: SimpleQuerySpec
    global_currency: str | None = None
    run: bool = False
    timeout: int | None = None
    intent_code: str | None = None
    selection_source: str | None = None
    match_record_id: int | None = None

class ChartRunRequest(BaseModel):
    model_config = ConfigDict(extra="forbid")
    dry_run: bool = False
    timeout: int | None = None
