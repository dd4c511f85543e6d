from typing import Any

from pelorin.google_trends.collection_storage_integration import google_trends_cache_identity_from_params
from pelorin.shared.collection_storage.models import CollectionSubmission, ParsedCollection
from pelorin.shared.collection_storage.parser_utils import (
    CollectionParseError,
    json_datasets,
    load_result_files,
    standard_artifacts,
)
from pelorin.shared.collection_storage.result_cache import attach_cache_metadata, safe_result_metadata

PARSER_VERSION: str
_BUSINESS_KEY_FIELDS: tuple[str, ...]

def _result_datasets(payload: dict[str, Any]) -> list[dict[str, Any]]: ...

class GoogleTrendsCollectionParser:
    source_system: str
    parser_version: str
    def parse(self, submission: CollectionSubmission) -> ParsedCollection: ...
