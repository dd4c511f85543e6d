// Keepa scenario manager: runs one Keepa API scenario end to end, from key
// choice and token quota to the stored job files, the formatted export, the
// optional upload and the hand-over to the collection storage.
//
// The module body mirrors the Python module it replaces: host names are bound
// as module attributes at load and looked up there when called, the steps of
// a run call the module's helpers through the module namespace, and methods
// call each other through the instance, so that patches apply.
#include "common/aio.hpp"
#include "common/module.hpp"
#include "common/pysem.hpp"

#include "keepa/services/brondic_json.hpp"
#include "keepa/services/brondic_naming.hpp"
#include "keepa/services/brondic_rows.hpp"
#include "keepa/services/brondic_state.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace brondic {

// Shared by the precheck warning and by the KeepaQuotaError that _quota_error builds from it, so
// the warning and the raised error always carry the same text.
constexpr const char *QUOTA_SHORT_MESSAGE = "Keepa 当前可用额度不足，请稍后重试；如果持续卡住，请联系运营人员处理。";
// Used when the token-status read fails with a KeepaApiError and the run goes on without figures;
// it reaches the caller as a warning, never as an error.
constexpr const char *TOKEN_STATUS_FAILED_MESSAGE = "读取 Keepa 可用额度状态失败，继续执行主请求";
// Goes with a quota_wait warning, appended only when a positive refill wait is actually slept.
constexpr const char *QUOTA_WAIT_MESSAGE = "等待 Keepa 可用额度恢复后继续请求";
// Put in the file_upload warning; the export file written under the run directory stays in place
// and the run still returns its result.
constexpr const char *UPLOAD_FAILED_MESSAGE = "导出文件上传失败，已保留服务端本地文件";
// Put in the collection_storage warning that the hand-over adds when the submitter raises; the
// job's files and result are kept.
constexpr const char *COLLECTION_FAILED_MESSAGE = "Keepa 数据沉淀排队失败，采集结果已保留";

// One trace line through the module logger; logging fills in the arguments
// (objects, or attribute lookups made here). As `logger.info(format, ...)`
// runs: the method first, then the arguments from left to right, which only
// a braced list fixes.
template <class... Args> inline void trace(const char *format, const Args &...args) {
    // ns["logger"] is read again on every call, so a logger replaced on the module after load is
    // the one that receives the line.
    py::object info = pysem::getattr(ns["logger"], PYSEM_LIT("info"));
    // Each argument becomes an owned object here; an attribute lookup the caller passes in has
    // already run, before logging sees it.
    std::array<py::object, sizeof...(Args)> values{py::object(args)...};
    // The format text is interned, so repeated trace lines share one string object; logging itself
    // substitutes the values only if the record is emitted.
    std::apply([&](const auto &...value) { pysem::call(info, pysem::interned(format), value...); }, values);
}

// A caller's job id becomes one path part under the output directory, so it
// must name exactly one directory there: not empty, not "." or "..", and
// without a separator or NUL (an absolute path starts with a separator).
inline py::str checked_job_id(py::handle value) {
    // Only an exact str reaches the character checks below; any other type is refused first by
    // exact_str.
    py::str job_id = pysem::exact_str(value, "job_id");
    pysem::text_view t(job_id);
    // '.' and '..' are refused by length and content; '...' is an ordinary name and passes.
    bool unsafe = t.empty() || (t.size() == 1 && t[0] == '.') || (t.size() == 2 && t[0] == '.' && t[1] == '.');
    // Each code point is scanned until one is unsafe: 'a/b', 'a\\b' and a name holding a NUL are
    // all refused.
    for (Py_ssize_t i = 0; !unsafe && i < t.size(); ++i) unsafe = t[i] == '/' || t[i] == '\\' || t[i] == 0;
    // The message ends with the refused id itself, and KeepaConfigError is looked up only when
    // something is refused.
    if (unsafe)
        pysem::raise_instance(pysem::call(ns["KeepaConfigError"], pysem::concat(
            {PYSEM_LIT("任务 ID 只能是单个目录名（不能为空、不能是 . 或 ..，也不能包含 /、\\ 或空字符）："), job_id})));
    // The same str object comes back, so the caller's value is what becomes the path part.
    return job_id;
}

// ---------------------------------------------------------------------------
// Key rotation and token quota

inline bool provider_supports_rotation(py::handle provider) {
    // Rotation is judged only by a callable report_failure on the provider; a provider whose
    // report_failure is missing or None counts as non-rotating.
    return PyCallable_Check(getattr_or_none(provider, PYSEM_LIT("report_failure")).ptr()) != 0;
}

inline py::object get_provider_credential(py::handle provider, py::handle attempted_arg) {
    // attempted must be an exact set; it is passed to the provider as is, holding every account id
    // excluded so far.
    py::set attempted = pysem::exact_set(attempted_arg, "attempted_account_ids");
    py::object get_default = provider.attr(PYSEM_LIT("get_default"));
    // Only a rotating provider is asked to skip the excluded ids; any other provider's get_default
    // is called with no argument at all.
    if (provider_supports_rotation(provider))
        return pysem::call(get_default, pysem::keyword{"exclude_account_ids", attempted});
    return pysem::call(get_default);
}

inline void report_provider_success(py::handle provider, py::handle credential, py::handle quota) {
    // The quota is checked as an exact dict even when the provider has no report_success, so a
    // wrong type fails here either way.
    pysem::exact_dict(quota, "quota");
    // report_success is optional; when it is missing or not callable the success goes unreported
    // and nothing else happens.
    py::object report = getattr_or_none(provider, PYSEM_LIT("report_success"));
    if (PyCallable_Check(report.ptr())) pysem::call(report, credential, quota);
}

inline void report_provider_failure(py::handle provider, py::handle credential, py::handle exc, py::handle quota) {
    // exc is checked by error_arg, and quota may be None or an exact dict, before the provider is
    // consulted.
    error_arg(exc, "exc");
    pysem::optional_exact_dict(quota, "quota");
    py::object report = getattr_or_none(provider, PYSEM_LIT("report_failure"));
    // quota is always passed as a keyword, None included, so the provider's report_failure must
    // accept it.
    if (PyCallable_Check(report.ptr())) pysem::call(report, credential, exc, pysem::keyword{"quota", quota});
}

inline bool can_rotate_credential(py::handle provider, py::handle credential, py::handle exc) {
    if (!provider_supports_rotation(provider)) return false;
    // A credential without an account id cannot be excluded by id, so it is never rotated past,
    // whatever the error.
    if (credential.attr(PYSEM_LIT("account_id")).is_none()) return false;
    // The error's code is read only once rotation and an account id are both present.
    py::object code = exc.attr(PYSEM_LIT("code"));
    // Only these four codes let the run move to another key; for example KEEPA_RATE_LIMITED does,
    // while any other code gives False.
    for (const char *rotatable : {"KEEPA_AUTH_ERROR", "KEEPA_FORBIDDEN", "KEEPA_QUOTA_INSUFFICIENT", "KEEPA_RATE_LIMITED"})
        if (pysem::equal(code, pysem::interned(rotatable))) return true;
    return false;
}

inline void append_token_status_warning(py::handle warnings_arg, py::handle exc) {
    // warnings must be an exact list; the new entry records stage token_status, the shared message
    // and the error's own to_dict() record.
    py::list warnings = pysem::exact_list(warnings_arg, "warnings");
    append(warnings, pysem::make_dict({{PYSEM_LIT("stage"), PYSEM_LIT("token_status")},
                                       {PYSEM_LIT("message"), PYSEM_LIT(TOKEN_STATUS_FAILED_MESSAGE)},
                                       {PYSEM_LIT("error"), pysem::call_method(exc, PYSEM_LIT("to_dict"))}}));
}

// The result of int(figure) or float(figure); None when the figure is no
// number of that kind (a type or value error) or none that can be counted
// (an infinite or too large figure from a malformed answer). Other failures
// pass.
inline py::object figure_or_none(PyObject *converted) {
    // A non-null result is the new reference PyNumber_Long or PyNumber_Float returned, taken over
    // here without an extra increment.
    if (converted) return py::reinterpret_steal<py::object>(converted);
    // A null result means an exception is pending: int('abc') gives ValueError and
    // int(float('inf')) gives OverflowError, both turned into None, while any other error, such as
    // a MemoryError, propagates.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
        pysem::throw_pending();
    // The absorbed exception is cleared so no error stays pending once None is returned.
    PyErr_Clear();
    return py::none();
}

inline py::object build_quota_warning(py::handle before_quota_arg, py::handle estimated_arg, py::handle reserve_arg) {
    py::dict before_quota = pysem::exact_dict(before_quota_arg, "before_quota");
    // The estimate may be None, which means no warning; the reserve must be an int.
    py::object estimated = optional_int(estimated_arg, "estimated_tokens");
    py::int_ reserve = pysem::int_arg(reserve_arg, "reserve_tokens");

    // Without a tokensLeft figure or without an estimate there is nothing to compare, so no
    // warning is built.
    py::object tokens_left = get(before_quota, PYSEM_LIT("tokensLeft"));
    if (estimated.is_none() || tokens_left.is_none()) return py::none();
    // tokensLeft goes through int(): the text '120' and the float 120.7 both count as 120; a value
    // int() refuses means no warning.
    py::object tokens = figure_or_none(PyNumber_Long(tokens_left.ptr()));
    if (tokens.is_none()) return py::none();

    py::int_ zero = pysem::new_int(0);
    // A negative estimate or reserve counts as zero: estimated=-5 with reserve=10 requires 10
    // tokens.
    py::object required = (estimated < zero ? zero : estimated) + (reserve < zero ? zero : py::object(reserve));
    // Equality is enough: tokensLeft=100, estimated=90, reserve=10 requires 100 and gives no
    // warning, while tokensLeft=99 gives one.
    if (tokens >= required) return py::none();

    // The refill figures are copied from the API's raw keys unconverted, so the error built from
    // this warning shows what Keepa sent.
    return pysem::make_dict({{PYSEM_LIT("stage"), PYSEM_LIT("quota_precheck")},
                             {PYSEM_LIT("message"), PYSEM_LIT(QUOTA_SHORT_MESSAGE)},
                             {PYSEM_LIT("tokens_left"), tokens},
                             {PYSEM_LIT("estimated_tokens"), estimated},
                             {PYSEM_LIT("reserve_tokens"), reserve},
                             {PYSEM_LIT("refill_in_ms"), get(before_quota, PYSEM_LIT("refillIn"))},
                             {PYSEM_LIT("refill_rate"), get(before_quota, PYSEM_LIT("refillRate"))}});
}

inline py::object quota_error(py::handle warning_arg) {
    // quota_warning must be the exact dict _build_quota_warning made; its keys are the snake_case
    // names written there.
    py::dict warning = pysem::exact_dict(warning_arg, "quota_warning");
    py::object tokens_left = get(warning, PYSEM_LIT("tokens_left"));
    py::object estimated = get(warning, PYSEM_LIT("estimated_tokens"));
    py::object reserve = get(warning, PYSEM_LIT("reserve_tokens"));
    py::object refill_in = get(warning, PYSEM_LIT("refill_in_ms"));
    py::object refill_rate = get(warning, PYSEM_LIT("refill_rate"));
    // KeepaQuotaError is looked up at call time and the error is returned, not raised, so each
    // caller decides whether to raise it or give up the key.
    return pysem::call(ns["KeepaQuotaError"], PYSEM_LIT(QUOTA_SHORT_MESSAGE),
                       pysem::keyword{"tokens_left", tokens_left}, pysem::keyword{"estimated_tokens", estimated},
                       pysem::keyword{"reserve_tokens", reserve}, pysem::keyword{"refill_in_ms", refill_in},
                       pysem::keyword{"refill_rate", refill_rate});
}

// Seconds to wait for the refill the figures announce: refillIn ms plus one
// second, never negative; 0 when the figure is missing, no number or
// infinite (an endless wait would hang the run).
inline double refill_wait_seconds(py::handle before_quota) {
    // refillIn goes through float(): 5000 (ms) becomes 5.0 seconds plus one, a 6.0 second wait.
    py::object refill = figure_or_none(PyNumber_Float(get(before_quota, PYSEM_LIT("refillIn")).ptr()));
    if (refill.is_none()) return 0.0;
    // PyNumber_Float always yields a float, so the value is read without a further type check.
    double seconds = PyFloat_AS_DOUBLE(refill.ptr()) / 1000.0 + 1.0;
    // refillIn=-3000 gives -3.0+1=-2.0, clamped to 0; a NaN or infinite figure fails isfinite and
    // also gives 0.
    return !std::isfinite(seconds) || seconds < 0.0 ? 0.0 : seconds;
}

inline py::dict quota_wait_warning(double seconds) {
    // wait_seconds is the exact float that will be slept, not a rounded figure.
    return pysem::make_dict({{PYSEM_LIT("stage"), PYSEM_LIT("quota_wait")},
                             {PYSEM_LIT("message"), PYSEM_LIT(QUOTA_WAIT_MESSAGE)},
                             {PYSEM_LIT("wait_seconds"), pysem::new_float(seconds)}});
}

// The token-status reads of the module functions; their argument checks run
// at call time, before the coroutine exists.

aio::task read_token_status_safely(py::object client, py::list warnings) {
    py::object status;
    bool failed = false;
    try {
        // Only the client's token_status call sits in this try; its result is checked after the
        // handler.
        status = co_await aio::wait(pysem::call_method(client, PYSEM_LIT("token_status")));
    } catch (py::error_already_set &e) {
        // Only a KeepaApiError is absorbed; any other exception, cancellation included, leaves
        // this coroutine unchanged.
        if (!e.matches(ns["KeepaApiError"])) throw;
        // The warning is appended inside the handler, where handled_exception() still gives the
        // caught error.
        append_token_status_warning(warnings, pysem::handled_exception());
        failed = true;
    }
    // A failed read gives an empty dict in place of a status, and the run carries on.
    if (failed) co_return pysem::new_dict();
    // A successful answer must be a dict; the step's name labels the check.
    co_return dict_result(status, "_safe_token_status");
}

inline aio::task safe_token_status(py::object client, py::object warnings) {
    // warnings is checked as an exact list now, so a wrong type raises from the call itself,
    // before any await.
    return read_token_status_safely(client, pysem::exact_list(warnings, "warnings"));
}

aio::task read_token_status_after_refill(py::object client, py::dict before_quota, py::list warnings) {
    // The wait comes from the pre-request figures; 0 means no sleep and no warning, only a fresh
    // read.
    double seconds = refill_wait_seconds(before_quota);
    if (seconds > 0.0) {
        // The warning is appended before the sleep starts, so a sleep that is cancelled still
        // leaves it in the run's list.
        append(warnings, quota_wait_warning(seconds));
        // asyncio is read from the module namespace, so a patched asyncio or sleep is the one
        // awaited.
        co_await aio::wait(pysem::call_method(ns["asyncio"], PYSEM_LIT("sleep"), pysem::new_float(seconds)));
    }
    // Unlike _safe_token_status, a KeepaApiError from this read is not absorbed; it reaches the
    // caller.
    py::object status = co_await aio::wait(pysem::call_method(client, PYSEM_LIT("token_status")));
    co_return dict_result(status, "_wait_for_refill");
}

inline aio::task wait_for_refill(py::object client, py::object before_quota, py::object warnings) {
    // before_quota must be an exact dict; it is only read to compute the wait and is not changed.
    py::dict figures = pysem::exact_dict(before_quota, "before_quota");
    return read_token_status_after_refill(client, figures, pysem::exact_list(warnings, "warnings"));
}

// ---------------------------------------------------------------------------
// Job files

inline py::dict params_payload(py::handle request, py::handle scenario, py::handle normalized_params, py::handle account,
                               py::handle estimated_arg, py::handle reserve_arg, py::handle before_quota) {
    // Every argument is type-checked before any of them is used; the dicts go into the payload as
    // given, not copied.
    pysem::exact_dict(scenario, "scenario");
    pysem::exact_dict(normalized_params, "normalized_params");
    pysem::exact_dict(account, "account");
    // The estimate may be None, while the reserve must be an int, as in the quota precheck.
    py::object estimated = optional_int(estimated_arg, "estimated_tokens");
    py::int_ reserve = pysem::int_arg(reserve_arg, "reserve_tokens");
    pysem::optional_exact_dict(before_quota, "before_quota");
    // The key order here is the key order of params.json, and the request is stored as its
    // to_dict() record.
    return pysem::make_dict(
        {{PYSEM_LIT("request"), pysem::call_method(request, PYSEM_LIT("to_dict"))},
         {PYSEM_LIT("scenario"), scenario},
         {PYSEM_LIT("account"), account},
         {PYSEM_LIT("normalized_params"), normalized_params},
         {PYSEM_LIT("estimated_tokens"), estimated},
         {PYSEM_LIT("reserve_tokens"), reserve},
         {PYSEM_LIT("before_quota"), pysem::truthy(before_quota) ? py::reinterpret_borrow<py::object>(before_quota)
                                                                 : py::object(pysem::new_dict())}});
}

// The json module and its dumps as the load bound them; kept for the
// process's life.
PyObject *standard_json = nullptr;
// Strong references taken once in register_imports; patched_dumps compares the module's current
// json and dumps with them by identity.
PyObject *standard_dumps = nullptr;

// The module's json.dumps when a patch replaced the module's json or its
// dumps, else null: the native writer gives what the standard one does.
inline py::object patched_dumps() {
    // Cache slots for the two lookups, kept across calls for the process's life.
    static pysem::kept_item json_item, dumps_item;
    // The module's current json attribute, which a patch may have replaced with any object.
    py::object json_module = ns(json_item, PYSEM_LIT("json"));
    // Identity only: a json module replaced with another object, or json.dumps reassigned inside
    // the standard module, sends the write through Python.
    if (json_module.ptr() == standard_json &&
        dumps_item.get(PyModule_GetDict(json_module.ptr()), PYSEM_LIT("dumps").ptr()) == standard_dumps)
        return py::object();
    // Read with getattr on whatever json now is, so a replacement without dumps raises
    // AttributeError here.
    return pysem::getattr(json_module, PYSEM_LIT("dumps"));
}

// The whole text is serialised and encoded before the file is opened, so a
// value that cannot be written leaves an earlier file as it was.
inline void write_json(py::handle path_arg, py::handle payload) {
    // The state's cached names of the path members used below.
    State &s = state();
    // Path comes from the module namespace, so a str path becomes a Path and a patched Path class
    // is used.
    py::object path = pysem::call(ns["Path"], path_arg);
    py::object parent = path.attr(s.parent);
    // The parent directory is created first, even if serialising then fails.
    pysem::call_method(parent, s.mkdir, pysem::keyword{"parents", Py_True}, pysem::keyword{"exist_ok", Py_True});
    // A patched dumps is called exactly as the Python module called json.dumps; otherwise the
    // native writer below runs.
    if (py::object dumps = patched_dumps()) {
        // json.dumps(payload, ensure_ascii=False, indent=2), written as text
        py::object text = pysem::call(dumps, payload, pysem::keyword{"ensure_ascii", Py_False},
                                      pysem::keyword{"indent", py::int_(2)});
        // The patched dumps must return a str; anything else raises TypeError before the file is
        // touched.
        if (!PyUnicode_Check(text.ptr()))
            throw py::type_error(std::string("data must be str, not ") + pysem::type_name(text));
        // The whole text is encoded to UTF-8 first, so non-ASCII text kept by ensure_ascii=False
        // is written in UTF-8.
        py::object encoded = pysem::steal(PyUnicode_AsUTF8String(text.ptr()));
        pysem::call_method(path, s.write_bytes, encoded);
        return;
    }
    // The native writer's text reaches write_bytes through its bytes view.
    json::Text data = json::dumps(payload);
    pysem::call_method(path, s.write_bytes, data.view());
}

// ---------------------------------------------------------------------------
// Exports and upload

inline py::str normalize_export_format(py::handle value_arg) {
    py::str value = pysem::exact_str(value_arg, "value");
    // Whitespace is stripped and the value lowered: ' XLS ' becomes 'xls', which yields 'xlsx'.
    py::str normalized = pysem::strip(value).attr(PYSEM_LIT("lower"))();
    // An empty or whitespace-only value also yields the default, xlsx.
    if (PyUnicode_GET_LENGTH(normalized.ptr()) == 0 || pysem::equal(normalized, PYSEM_LIT("xls")) ||
        pysem::equal(normalized, PYSEM_LIT("xlsx")))
        return PYSEM_LIT("xlsx");
    if (pysem::equal(normalized, PYSEM_LIT("json"))) return PYSEM_LIT("json");
    // Anything else, such as 'csv', raises KeepaConfigError quoting the value as given, before
    // stripping.
    pysem::raise_instance(pysem::call(
        ns["KeepaConfigError"],
        pysem::concat({PYSEM_LIT("不支持的导出格式："), value, PYSEM_LIT("。Keepa 当前支持 xls/xlsx/json 导出。")})));
}

// The warning's "error" for a failed upload: the upload error's own record,
// else the error's type name and text.
inline py::object upload_failure_detail(py::handle error) {
    // FileUploadError is looked up at failure time; its own to_dict() record is used as is.
    if (is_instance(error, ns["FileUploadError"])) return pysem::call_method(error, PYSEM_LIT("to_dict"));
    // Any other error gives a two-key record, for example {'code': 'OSError', 'message':
    // str(error)}.
    return pysem::make_dict({{PYSEM_LIT("code"), type_short_name(error)},
                             {PYSEM_LIT("message"), pysem::text_form(error)}});
}

inline void upload_export_if_enabled(py::handle export_, py::handle job_id, py::handle scenario, py::handle site,
                                     py::handle warnings_arg, py::handle jwt, py::handle session_id) {
    // All arguments are checked before the client is built; jwt and session_id may be None.
    pysem::exact_str(job_id, "job_id");
    pysem::exact_str(scenario, "scenario");
    pysem::exact_str(site, "site");
    py::list warnings = pysem::exact_list(warnings_arg, "warnings");
    pysem::optional_exact_str(jwt, "jwt");
    pysem::optional_exact_str(session_id, "session_id");

    // FileUploadClient is built on every call, even when uploads then turn out to be disabled.
    py::object client =
        pysem::call(ns["FileUploadClient"], pysem::keyword{"jwt", jwt}, pysem::keyword{"session_id", session_id});
    // With a disabled client there is no upload and no warning, and export.url is left as it was.
    if (!pysem::truthy(client.attr(PYSEM_LIT("enabled")))) return;

    // The path and metadata reads sit inside the try, so a failure reading them also becomes a
    // warning.
    try {
        // The upload reads the export's own path, so the file written by export_file is the one
        // sent.
        py::object path = export_.attr(PYSEM_LIT("path"));
        py::dict metadata = pysem::make_dict({{PYSEM_LIT("job_id"), job_id},
                                              {PYSEM_LIT("scenario"), scenario},
                                              {PYSEM_LIT("site"), site},
                                              {PYSEM_LIT("filename"), export_.attr(PYSEM_LIT("filename"))},
                                              {PYSEM_LIT("format"), export_.attr(PYSEM_LIT("format"))},
                                              {PYSEM_LIT("mime_type"), export_.attr(PYSEM_LIT("mime_type"))}});
        // Sent with purpose keepa_export, folder keepa/export, public set to the string '1', and
        // the export's metadata.
        py::object uploaded = pysem::call_method(client, PYSEM_LIT("upload"), path,
                                                 pysem::keyword{"purpose", PYSEM_LIT("keepa_export")},
                                                 pysem::keyword{"folder", PYSEM_LIT("keepa/export")},
                                                 pysem::keyword{"public", PYSEM_LIT("1")},
                                                 pysem::keyword{"metadata", metadata});
        // Only a successful upload sets export.url, which build_result then carries into the
        // result.
        export_.attr(PYSEM_LIT("url")) = uploaded.attr(PYSEM_LIT("url"));
    } catch (py::error_already_set &e) {
        // Interruptions and cancellations propagate; every other exception becomes a file_upload
        // warning and the run goes on.
        if (!aio::is_ordinary(e)) throw;
        py::object detail = upload_failure_detail(pysem::handled_exception());
        append(warnings, pysem::make_dict({{PYSEM_LIT("stage"), PYSEM_LIT("file_upload")},
                                           {PYSEM_LIT("message"), PYSEM_LIT(UPLOAD_FAILED_MESSAGE)},
                                           {PYSEM_LIT("error"), detail}}));
    }
}

// ---------------------------------------------------------------------------
// _FormattedResponseExports

// The record's fields, in their order.
inline std::array<py::handle, 7> formatter_fields() {
    // This order is the merge order of extra_sheets: a later field's sheet replaces an earlier one
    // of the same name.
    return {PYSEM_LIT("product"),         PYSEM_LIT("category"),     PYSEM_LIT("seller"), PYSEM_LIT("lightning"),
            PYSEM_LIT("search_insights"), PYSEM_LIT("best_sellers"), PYSEM_LIT("deal")};
}

// Field and main-table attribute, in field order; search insights have none.
inline std::array<std::pair<py::handle, py::handle>, 6> main_tables() {
    // The lightning and deal results both keep their rows in deals; best_sellers keeps them in
    // asin_rows.
    return {{{PYSEM_LIT("product"), PYSEM_LIT("products")},
             {PYSEM_LIT("category"), PYSEM_LIT("categories")},
             {PYSEM_LIT("seller"), PYSEM_LIT("sellers")},
             {PYSEM_LIT("lightning"), PYSEM_LIT("deals")},
             {PYSEM_LIT("best_sellers"), PYSEM_LIT("asin_rows")},
             {PYSEM_LIT("deal"), PYSEM_LIT("deals")}}};
}

inline py::object primary_rows(py::handle self) {
    // Every field and each truthy result's table are read first, so all six lookups run even when
    // product wins.
    std::array<py::object, 6> candidates;
    size_t i = 0;
    for (auto [field, table] : main_tables()) {
        py::object result = self.attr(field);
        // A falsy result has no table; it counts as None.
        candidates[i++] = pysem::truthy(result) ? py::object(result.attr(table)) : py::object(py::none());
    }
    // The first non-None table in field order wins, even an empty one: product rows [] take
    // precedence over category rows.
    for (py::object &rows : candidates)
        if (!rows.is_none()) return list_result(rows, "primary_rows", false);
    return py::none();
}

inline py::object extra_sheets(py::handle self) {
    // A fresh dict each call, so no formatter's own sheets dict is changed by the merge.
    py::dict merged = pysem::new_dict();
    for (py::handle field : formatter_fields()) {
        py::object result = self.attr(field);
        if (!pysem::truthy(result)) continue;
        // extra_sheets() is called only on truthy results, in field order.
        py::object sheets = pysem::call_method(result, PYSEM_LIT("extra_sheets"));
        // A dict merges through the C API; any other value goes through merged.update(), so a list
        // of pairs is accepted too.
        if (PyDict_Check(sheets.ptr())) {
            if (PyDict_Update(merged.ptr(), sheets.ptr()) < 0) pysem::throw_pending();
        } else {
            pysem::call_method(merged, PYSEM_LIT("update"), sheets);
        }
    }
    // With no sheets at all the answer is None rather than an empty dict.
    if (PyDict_GET_SIZE(merged.ptr()) == 0) return py::none();
    return merged;
}

// ---------------------------------------------------------------------------
// KeepaBrondic: construction, listing, stored jobs, job directory, hand-over

inline void init(py::handle self, py::handle settings, py::handle api_key_provider, py::handle jwt, py::handle session_id,
                 py::handle collection_submitter) {
    // jwt and session_id must be str or None; they are kept for the upload step.
    pysem::optional_exact_str(jwt, "jwt");
    pysem::optional_exact_str(session_id, "session_id");
    // A falsy settings (None) loads fresh settings through load_settings at construction.
    py::object held =
        pysem::truthy(settings) ? py::reinterpret_borrow<py::object>(settings) : pysem::call(ns["load_settings"]);
    self.attr(PYSEM_LIT("settings")) = held;
    self.attr(PYSEM_LIT("jwt")) = jwt;
    self.attr(PYSEM_LIT("session_id")) = session_id;
    // With None here the hand-over after a successful run does nothing and adds no warning.
    self.attr(PYSEM_LIT("collection_submitter")) = collection_submitter;
    // The default provider is built from self.settings as just stored, read back through the
    // attribute.
    self.attr(PYSEM_LIT("api_key_provider")) =
        pysem::truthy(api_key_provider) ? py::reinterpret_borrow<py::object>(api_key_provider)
                                        : pysem::call(ns["KeepaApiKeyProvider"], self.attr(PYSEM_LIT("settings")));
}

// list_scenarios() is read through the namespace and must give a list.
inline py::object scenarios(py::handle) { return list_result(pysem::call(ns["list_scenarios"]), "scenarios", true); }

inline py::object job_status(py::handle self, py::handle job_id_arg) {
    // The id is checked as one directory name before any path is built.
    py::str job_id = checked_job_id(job_id_arg);
    // This reads the settings' output_dir only; a job run with a request's own output_dir lies
    // under that directory instead.
    py::object output_dir = self.attr(PYSEM_LIT("settings")).attr(PYSEM_LIT("output_dir"));
    // The path is <output_dir>/<job_id>/result.json, for example out/abc/result.json.
    py::object path = joined(joined(pysem::call(ns["Path"], output_dir), job_id), PYSEM_LIT("result.json"));
    // A missing file raises KeepaConfigError naming the job id.
    if (!pysem::truthy(pysem::call_method(path, PYSEM_LIT("exists"))))
        pysem::raise_instance(
            pysem::call(ns["KeepaConfigError"], pysem::concat({PYSEM_LIT("任务不存在："), job_id})));
    py::object text = pysem::call_method(path, PYSEM_LIT("read_text"), pysem::keyword{"encoding", PYSEM_LIT("utf-8")});
    // The module's json parses the text, and the parsed value must be a dict.
    return dict_result(pysem::call_method(ns["json"], PYSEM_LIT("loads"), text), "job_status");
}

inline py::object build_root_dir(py::handle self, py::handle request, py::handle job_id_arg) {
    py::str job_id = checked_job_id(job_id_arg);
    py::object output_dir = request.attr(PYSEM_LIT("output_dir"));
    // The request's output_dir takes precedence and has ~ expanded; the settings' output_dir is
    // used as it is.
    py::object base = pysem::truthy(output_dir)
                          ? pysem::call_method(pysem::call(ns["Path"], output_dir), PYSEM_LIT("expanduser"))
                          : py::object(self.attr(PYSEM_LIT("settings")).attr(PYSEM_LIT("output_dir")));
    // A relative base is joined to the current directory: 'out' with the cwd /srv gives /srv/out.
    if (!pysem::truthy(pysem::call_method(base, PYSEM_LIT("is_absolute"))))
        base = joined(pysem::call_method(ns["Path"], PYSEM_LIT("cwd")), base);
    // resolve() normalises the base before the checked job id is appended as its last part.
    return joined(pysem::call_method(base, PYSEM_LIT("resolve")), job_id);
}

inline void submit_collection_result(py::handle self, py::handle request, py::handle result) {
    py::object submitter = self.attr(PYSEM_LIT("collection_submitter"));
    // No submitter: nothing happens and no warning is added.
    if (submitter.is_none()) return;
    try {
        // The submitter takes keyword arguments only, request and result.
        pysem::call(submitter, pysem::keyword{"request", request}, pysem::keyword{"result", result});
    } catch (py::error_already_set &e) {
        // Interruptions and cancellations are not failures of the hand-over.
        if (!aio::is_ordinary(e)) throw;
        // The caught error is kept before any Python code runs below.
        py::object error = pysem::handled_exception();
        aio::handling handling(e);
        py::object job_id = result.attr(PYSEM_LIT("job_id"));
        // Logged at error level with exc_info set to the exception object, so its traceback goes
        // with the job id.
        pysem::call_method(ns["logger"], PYSEM_LIT("error"),
                           PYSEM_LIT("Keepa 成功任务提交采集数据沉淀失败：job_id=%s"), job_id,
                           pysem::keyword{"exc_info", error});
        // Only the exception type's name goes into the warning, not its message.
        py::dict code = pysem::make_dict({{PYSEM_LIT("code"), type_short_name(error)}});
        py::dict warning = pysem::make_dict({{PYSEM_LIT("stage"), PYSEM_LIT("collection_storage")},
                                             {PYSEM_LIT("message"), PYSEM_LIT(COLLECTION_FAILED_MESSAGE)},
                                             {PYSEM_LIT("error"), code}});
        py::object warnings = result.attr(PYSEM_LIT("warnings"));
        pysem::call_method(warnings, PYSEM_LIT("append"), warning);
        // result.json is written again with the new warning, replacing the copy store_result wrote
        // just before.
        py::object path = pysem::call(ns["Path"], result.attr(PYSEM_LIT("result_path")));
        py::object payload = pysem::call_method(result, PYSEM_LIT("to_dict"));
        // _write_json is read from the namespace, so a patched writer is used here as well.
        pysem::call(ns["_write_json"], path, payload);
    }
}

// ---------------------------------------------------------------------------
// Keys and clients, for the loops of token_status and run

// The provider's next key; once it has none left, the error for which the
// last key was given up is raised in place of its KeepaConfigError.
inline py::object next_credential(py::handle provider, py::handle attempted, py::handle last_error) {
    try {
        // Read through the namespace, so a patched _get_provider_credential decides which key
        // comes next.
        return pysem::call(ns["_get_provider_credential"], provider, attempted);
    } catch (py::error_already_set &e) {
        // On the first key the KeepaConfigError itself propagates; only after a key was given up
        // is it replaced.
        if (!e.matches(ns["KeepaConfigError"]) || last_error.is_none()) throw;
        // For example, two keys both KEEPA_RATE_LIMITED: asking for a third key fails, and the
        // caller sees the second key's rate-limit error.
        aio::raise(last_error);
    }
}

// The credential as an account id to exclude from now on.
inline void exclude_account(py::set attempted, py::handle credential) {
    // account_id goes through int(), so '7' and 7 exclude the same account; this set is what the
    // provider gets as exclude_account_ids.
    py::object id = pysem::steal(PyNumber_Long(credential.attr(PYSEM_LIT("account_id")).ptr()));
    if (PySet_Add(attempted.ptr(), id.ptr()) < 0) pysem::throw_pending();
}

inline py::object new_client(py::handle credential) {
    // Each key gets a client of its own, built from the key's api_key alone.
    py::object api_key = credential.attr(PYSEM_LIT("api_key"));
    return pysem::call(ns["KeepaApiClient"], pysem::keyword{"api_key", api_key});
}

// A Keepa API error while one key's client was open: reported to the
// provider, and the key given up when the provider can rotate past it.
// False when the error must be raised instead.
inline bool give_up_credential(py::error_already_set &e, py::handle provider, py::handle credential,
                               py::set attempted) {
    // Any other exception is left for the caller to raise.
    if (!e.matches(ns["KeepaApiError"])) return false;
    py::object error = pysem::handled_exception();
    aio::handling handling(e);
    // Every KeepaApiError is reported to the provider, even one that cannot lead to another key.
    pysem::call(ns["_report_provider_failure"], provider, credential, error);
    // When rotation is refused the caller raises the error it caught.
    if (!pysem::truthy(pysem::call(ns["_can_rotate_credential"], provider, credential, error))) return false;
    // The key's account id is added before the loop asks for the next key.
    exclude_account(attempted, credential);
    return true;
}

// A client whose __aexit__ swallowed the block's error leaves nothing to go on.
[[noreturn]] inline void suppressed_by_client() {
    // Raised as a C++ runtime error, which reaches Python as a RuntimeError, since the attempt has
    // no value to return.
    throw std::runtime_error("the Keepa client's __aexit__ suppressed an error, so the attempt has no result");
}

// One key's attempt, in a Keepa client of its own: awaits use(client) inside
// `async with` the client. Gives (what that gives, None), or (None, the
// failure) when the key fails in a way that lets the next key try. `use`
// holds what it needs: the attempt may outlive the loop that awaits it.
template <class Use>
aio::task in_own_client(py::object provider, py::object credential, py::set attempted, Use use) {
    py::object outcome;
    try {
        // Building the client and entering it also sit in this try, so their KeepaApiErrors can
        // give up the key too.
        aio::async_with client_context(new_client(credential));
        py::object client = co_await client_context.enter();
        aio::failure failure;
        try {
            // Any exception from use is captured, not thrown, so the client's exit receives it as
            // __aexit__ would.
            outcome = co_await aio::wait(use(client));
        } PYSEM_CATCH_ALL {
            failure.capture();
        }
        // When __aexit__ swallows the captured error, execution goes on with outcome still null.
        co_await client_context.exit(failure);
    } catch (py::error_already_set &e) {
        // A KeepaApiError from entering, using or leaving the client goes to give_up_credential; a
        // rotatable one ends this key's attempt without raising.
        if (!give_up_credential(e, provider, credential, attempted)) throw;
        // (None, error) tells the loop to try the next key with this error remembered.
        co_return pysem::tuple_of(py::none(), pysem::handled_exception());
    }
    // A null outcome here means the client's exit suppressed a failure.
    if (!outcome) suppressed_by_client();
    co_return pysem::tuple_of(outcome, py::none());
}

// What in_own_client gave: its outcome, or (non-null) the failure for which
// the key gave way.
struct Outcome {
    py::object value, gave_way;

    explicit Outcome(py::handle given) {
        // Borrowed as a tuple without a check: in this file the pair always comes from
        // in_own_client.
        py::tuple pair = py::reinterpret_borrow<py::tuple>(given);
        value = pair[0];
        // gave_way stays null when the second slot is None, which marks a usable value.
        if (!pair[1].is_none()) gave_way = pair[1];
    }
};

// ---------------------------------------------------------------------------
// KeepaBrondic.token_status

aio::task token_status(py::object self) {
    // Account ids given up so far; in_own_client adds to this same set, so exclusions last across
    // keys.
    py::set attempted = pysem::new_set();
    py::object last_error = py::none();
    while (true) {
        // The provider attribute is read again for each key, so one replaced on the instance is
        // used for the next key.
        py::object provider = self.attr(PYSEM_LIT("api_key_provider"));
        py::object credential = next_credential(provider, attempted, last_error);

        // The lambda captures nothing, so the attempt holds no reference into this frame.
        py::object given = co_await in_own_client(provider, credential, attempted, [](py::object client) {
            return pysem::call_method(client, PYSEM_LIT("token_status"));
        });
        Outcome tried(given);
        if (tried.gave_way) {
            // Remembered so that, once no key is left, this error is raised instead of
            // KeepaConfigError.
            last_error = tried.gave_way;
            continue;
        }
        py::object answer = tried.value;

        // _report_provider_success is looked up before the figures are extracted, in the Python
        // module's order.
        py::object report_success = ns["_report_provider_success"];
        // The figures are extracted once for the report; the returned dict calls extract_quota
        // again on the same answer.
        py::object figures = pysem::call(ns["extract_quota"], answer);
        pysem::call(report_success, provider, credential, figures);
        // The account appears only as its public record.
        co_return pysem::make_dict({{PYSEM_LIT("account"), pysem::call_method(credential, PYSEM_LIT("to_public_dict"))},
                                    {PYSEM_LIT("quota"), pysem::call(ns["extract_quota"], answer)},
                                    {PYSEM_LIT("raw"), answer}});
    }
}

// ---------------------------------------------------------------------------
// KeepaBrondic.run: the credential attempt loop

// What a run settles before its first key, read by every step after it.
struct Job {
    py::object request, started_at, export_format, scenario, site, job_id;
    py::object root_dir, params_path, raw_path, result_path;
    py::object normalized_params, estimated_tokens, reserve_tokens;
    // Copies of a Job share this same Python list, so warnings appended inside attempt() show up
    // in the run's result.
    py::list warnings = pysem::new_list();
};

// What the attempt that succeeded gives back.
struct Answer {
    py::object credential, before_status, before_quota, raw_response, after_status;

    // values is attempt()'s five-tuple, in the order the fields are declared.
    explicit Answer(py::tuple values)
        : credential(values[0]), before_status(values[1]), before_quota(values[2]), raw_response(values[3]),
          after_status(values[4]) {}
};

// "params.json"; without figures (a null handle) the payload builder's
// default applies.
inline void write_params(const Job &job, py::handle credential, py::handle before_quota) {
    using pysem::keyword;
    // The public records of scenario and credential are made before the builder is looked up.
    py::object public_scenario = pysem::call_method(job.scenario, PYSEM_LIT("to_public_dict"));
    py::object public_account = pysem::call_method(credential, PYSEM_LIT("to_public_dict"));
    py::object build = ns["_params_payload"];
    keyword request{"request", job.request}, scenario{"scenario", public_scenario},
        normalized_params{"normalized_params", job.normalized_params}, account{"account", public_account},
        estimated_tokens{"estimated_tokens", job.estimated_tokens},
        reserve_tokens{"reserve_tokens", job.reserve_tokens};
    py::object payload;
    // before_quota is passed only when present, so a patched builder gets the same arguments as a
    // call that left the keyword out.
    if (before_quota)
        payload = pysem::call(build, request, scenario, normalized_params, account, estimated_tokens, reserve_tokens,
                              keyword{"before_quota", before_quota});
    else
        payload = pysem::call(build, request, scenario, normalized_params, account, estimated_tokens, reserve_tokens);
    // params.json is written through the namespace's _write_json, at the job's params path.
    pysem::call(ns["_write_json"], job.params_path, payload);
}

inline py::object quota_warning_for(const Job &job, py::handle before_quota) {
    // All three arguments are keywords, as the module function requires.
    return pysem::call(ns["_build_quota_warning"], pysem::keyword{"before_quota", before_quota},
                       pysem::keyword{"estimated_tokens", job.estimated_tokens},
                       pysem::keyword{"reserve_tokens", job.reserve_tokens});
}

// One attempt inside the opened client. Gives the answer (credential,
// before_status, before_quota, raw_response, after_status), or a 1-tuple of
// what the key was given up for: an API error, or the quota error, which is
// whatever _quota_error made (a patched one may make anything). The loop tells
// the two apart by that shape alone, as the Python loop goes on to the next
// key whatever the quota error is.
aio::task attempt(Job job, py::object provider, py::object credential, py::object client, py::set attempted) {
    py::object request = job.request;
    // Logged before the pre-request token read of this key.
    trace("[KEEPA-TRACE] token_status_start job_id=%s phase=before", job.job_id);

    py::object before_status;
    py::object given_up;
    try {
        // A failed pre-request read either gives up this key or is turned into a warning.
        before_status = co_await aio::wait(pysem::call_method(client, PYSEM_LIT("token_status")));
    } catch (py::error_already_set &e) {
        if (!e.matches(ns["KeepaApiError"])) throw;
        py::object error = pysem::handled_exception();
        aio::handling handling(e);
        // Rotatable: the failure is reported and the key excluded; otherwise the run goes on with
        // an empty status and a token_status warning.
        if (pysem::truthy(pysem::call(ns["_can_rotate_credential"], provider, credential, error))) {
            pysem::call(ns["_report_provider_failure"], provider, credential, error);
            exclude_account(attempted, credential);
            given_up = error;
        } else {
            pysem::call(ns["_append_token_status_warning"], job.warnings, error);
            before_status = pysem::new_dict();
        }
    }
    // A 1-tuple tells credential_attempts to try the next key.
    if (given_up) co_return pysem::tuple_of(given_up);
    trace("[KEEPA-TRACE] token_status_done job_id=%s phase=before", job.job_id);

    // The figures the precheck, params.json and the provider report all rely on.
    py::object before_quota = pysem::call(ns["extract_quota"], before_status);
    py::object quota_warning = quota_warning_for(job, before_quota);
    if (!quota_warning.is_none()) {
        // The quota error is built once, whether it is then returned for rotation or raised.
        py::object quota_error = pysem::call(ns["_quota_error"], quota_warning);
        // Rotation only when neither force nor wait is set, the provider rotates and the key has
        // an id: account 3 short of tokens is excluded and the next key tried.
        if (!pysem::truthy(request.attr(PYSEM_LIT("force"))) && !pysem::truthy(request.attr(PYSEM_LIT("wait"))) &&
            pysem::truthy(pysem::call(ns["_provider_supports_rotation"], provider)) &&
            !credential.attr(PYSEM_LIT("account_id")).is_none()) {
            // The report carries the figures that showed the shortage.
            pysem::call(ns["_report_provider_failure"], provider, credential, quota_error,
                        pysem::keyword{"quota", before_quota});
            exclude_account(attempted, credential);
            co_return pysem::tuple_of(quota_error);
        }
        // Otherwise the warning stays in the run's list and the request waits, goes ahead or
        // fails.
        append(job.warnings, quota_warning);
        // Neither force nor wait: params.json is written with the default empty figures, then the
        // quota error is raised.
        if (!pysem::truthy(request.attr(PYSEM_LIT("force"))) && !pysem::truthy(request.attr(PYSEM_LIT("wait")))) {
            write_params(job, credential, py::handle());
            aio::raise(quota_error);
        }
        // wait sleeps for the refill and reads again; force alone goes straight to the request.
        if (pysem::truthy(request.attr(PYSEM_LIT("wait")))) {
            before_status =
                co_await aio::wait(pysem::call(ns["_wait_for_refill"], client, before_quota, job.warnings));
            before_quota = pysem::call(ns["extract_quota"], before_status);
            py::object refreshed = quota_warning_for(job, before_quota);
            // Still short after the wait and not forced: the new warning is kept, params.json gets
            // the new figures and the run fails.
            if (!refreshed.is_none() && !pysem::truthy(request.attr(PYSEM_LIT("force")))) {
                append(job.warnings, refreshed);
                write_params(job, credential, before_quota);
                aio::raise(pysem::call(ns["_quota_error"], refreshed));
            }
        }
    }

    // On every path that reaches the request, params.json is written first with the figures the
    // request went ahead on.
    write_params(job, credential, before_quota);
    trace("[KEEPA-TRACE] scenario_request_start job_id=%s endpoint=%s", job.job_id,
          job.scenario.attr(PYSEM_LIT("endpoint")));
    // The endpoint is read again after the trace line, as the Python module did.
    py::object endpoint = job.scenario.attr(PYSEM_LIT("endpoint"));
    py::object raw_response =
        co_await aio::wait(pysem::call_method(client, PYSEM_LIT("get_json"), endpoint, job.normalized_params));
    trace("[KEEPA-TRACE] scenario_request_done job_id=%s endpoint=%s", job.job_id,
          job.scenario.attr(PYSEM_LIT("endpoint")));
    trace("[KEEPA-TRACE] token_status_start job_id=%s phase=after", job.job_id);
    // The post-request read goes through _safe_token_status, so its failure is only a warning.
    py::object after_status = co_await aio::wait(pysem::call(ns["_safe_token_status"], client, job.warnings));
    trace("[KEEPA-TRACE] token_status_done job_id=%s phase=after", job.job_id);
    // The five-tuple the Answer type reads.
    co_return pysem::tuple_of(credential, before_status, before_quota, raw_response, after_status);
}

// attempt() in the client of one key, with what it needs owned.
struct Attempt {
    // Held by value; its Python objects are shared with the loop's Job.
    Job job;
    py::object provider, credential;
    // The loop passes its own set here, replacing this default.
    py::set attempted = pysem::new_set();
    // const, so it can be called each time; every call shares the same Python objects.
    aio::task operator()(py::object client) const { return attempt(job, provider, credential, client, attempted); }
};

// Keys one after another, each in its own client, until one gets an answer.
aio::task credential_attempts(py::object self, Job job) {
    // Shared with every attempt, so an excluded id is skipped from then on.
    py::set attempted = pysem::new_set();
    py::object last_error = py::none();
    while (true) {
        py::object provider = self.attr(PYSEM_LIT("api_key_provider"));
        py::object credential = next_credential(provider, attempted, last_error);
        // Logged once per key, with the key's source.
        trace("[KEEPA-TRACE] credential_ready scenario=%s site=%s source=%s", job.request.attr(PYSEM_LIT("scenario")),
              job.site, credential.attr(PYSEM_LIT("source")));

        Attempt use{job, provider, credential, attempted}; // named: see aio.hpp on aggregates
        // The Attempt holds everything attempt() needs, since the coroutine may outlive this
        // iteration's locals.
        py::object given = co_await in_own_client(provider, credential, attempted, use);
        Outcome tried(given);
        if (tried.gave_way) {
            last_error = tried.gave_way;
            continue;
        }
        // attempt()'s own tuple: the answer, or what the key was given up for.
        if (PyTuple_GET_SIZE(tried.value.ptr()) == 1) {
            // The quota or API error for which the key was given up becomes the last error.
            last_error = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(tried.value.ptr(), 0));
            continue;
        }
        // The five-tuple of the attempt that got an answer.
        co_return tried.value;
    }
}

// ---------------------------------------------------------------------------
// KeepaBrondic.run: the steps around the loop

// The clock, the export format, the scenario, the site and the job id, then
// the start line.
inline Job name_job(py::handle request) {
    Job job;
    job.request = py::reinterpret_borrow<py::object>(request);
    // The monotonic clock reading that trace_done subtracts from.
    job.started_at = pysem::call_method(ns["time"], PYSEM_LIT("monotonic"));
    // The format is checked before the scenario is looked up, so an unknown format fails first.
    job.export_format = pysem::call(ns["_normalize_export_format"], request.attr(PYSEM_LIT("export_format")));
    job.scenario = pysem::call(ns["get_scenario"], request.attr(PYSEM_LIT("scenario")));
    py::object requested_site = request.attr(PYSEM_LIT("site"));
    // The site defaults to US and is upper-cased: 'de' becomes 'DE'.
    job.site = pysem::call_method(pysem::truthy(requested_site) ? requested_site : py::object(PYSEM_LIT("US")),
                                  PYSEM_LIT("upper"));
    py::object requested_job_id = request.attr(PYSEM_LIT("job_id"));
    // A given id is checked as one directory name; otherwise _build_job_id makes one from the
    // request and site.
    job.job_id = pysem::truthy(requested_job_id) ? py::object(checked_job_id(requested_job_id))
                                                 : pysem::call(ns["_build_job_id"], request, job.site);
    trace("[KEEPA-TRACE] manager_start scenario=%s site=%s job_id=%s export_format=%s",
          request.attr(PYSEM_LIT("scenario")), job.site, job.job_id, job.export_format);
    return job;
}

// The run directory, created with its parents, and the paths of its files.
inline void make_run_directory(py::handle self, Job &job) {
    // Called through the instance, so a subclass's or patched _build_root_dir decides the
    // directory.
    job.root_dir = pysem::via<&build_root_dir>(self, job.request, job.job_id);
    // Created before the first key is tried, so params.json can be written even when the run fails
    // on quota.
    pysem::call_method(job.root_dir, PYSEM_LIT("mkdir"), pysem::keyword{"parents", Py_True},
                       pysem::keyword{"exist_ok", Py_True});
    // The three job files all sit directly in the run directory.
    job.params_path = joined(job.root_dir, PYSEM_LIT("params.json"));
    job.raw_path = joined(job.root_dir, PYSEM_LIT("raw.json"));
    job.result_path = joined(job.root_dir, PYSEM_LIT("result.json"));
}

// The parameters Keepa receives, the token estimate (from the request's own
// parameters), the reserve in force and the run's warning list.
inline void prepare_request(py::handle self, Job &job) {
    py::handle request = job.request;
    py::object params = request.attr(PYSEM_LIT("params"));
    // Built from the request's params and the normalised site; this is what Keepa receives and
    // what raw.json records.
    job.normalized_params = pysem::call_method(job.scenario, PYSEM_LIT("build_params"),
                                               pysem::keyword{"params", params}, pysem::keyword{"site", job.site});
    job.estimated_tokens =
        pysem::call_method(job.scenario, PYSEM_LIT("estimate_tokens"), request.attr(PYSEM_LIT("params")));
    // Only None falls back to settings: a request reserve of 0 is kept as 0.
    job.reserve_tokens = request.attr(PYSEM_LIT("reserve_tokens")).is_none()
                             ? py::object(self.attr(PYSEM_LIT("settings")).attr(PYSEM_LIT("reserve_tokens")))
                             : py::object(request.attr(PYSEM_LIT("reserve_tokens")));
    // A fresh list per run, shared by every step after it.
    job.warnings = pysem::new_list();
}

// The key worked: the provider hears of it with the newest figures there are.
inline void report_success(py::handle self, const Answer &answer) {
    // The newest figures come first: the post-request status, then the response itself, then the
    // pre-request figures.
    py::object figures = pysem::call(ns["extract_quota"], answer.after_status);
    // Falls to the response's figures when the post-request ones are falsy, as when that read
    // failed.
    if (!pysem::truthy(figures)) figures = pysem::call(ns["extract_quota"], answer.raw_response);
    if (!pysem::truthy(figures)) figures = answer.before_quota;
    pysem::call(ns["_report_provider_success"], self.attr(PYSEM_LIT("api_key_provider")), answer.credential, figures);
}

inline void write_raw_json(const Job &job, const Answer &answer) {
    // raw.json is written before the upload and the hand-over, so their warnings appear only in
    // result.json.
    py::dict raw_payload = pysem::make_dict({{PYSEM_LIT("job_id"), job.job_id},
                                             {PYSEM_LIT("scenario"), job.request.attr(PYSEM_LIT("scenario"))},
                                             {PYSEM_LIT("site"), job.site},
                                             {PYSEM_LIT("endpoint"), job.scenario.attr(PYSEM_LIT("endpoint"))},
                                             {PYSEM_LIT("request_params"), job.normalized_params},
                                             {PYSEM_LIT("before_status"), answer.before_status},
                                             {PYSEM_LIT("response"), answer.raw_response},
                                             {PYSEM_LIT("after_status"), answer.after_status},
                                             {PYSEM_LIT("warnings"), job.warnings}});
    pysem::call(ns["_write_json"], job.raw_path, raw_payload);
}

// Whether any row is a mapping: any(isinstance(row, dict) for row in rows).
inline bool any_mapping(py::handle rows) {
    bool found = false;
    // Any iterable is accepted; a non-iterable raises here.
    py::object iterator = pysem::steal(PyObject_GetIter(rows.ptr()));
    while (!found) {
        // A null item marks either the end or an error, told apart after the loop.
        py::object row = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
        if (!row) break;
        // PyDict_Check accepts dict subclasses too, as isinstance does; the scan stops at the
        // first dict.
        found = PyDict_Check(row.ptr());
    }
    // An error raised while iterating propagates instead of being taken as the end.
    if (PyErr_Occurred()) pysem::throw_pending();
    return found;
}

// The formatter the scenario calls, its result in the field of the record.
inline py::object format_response(py::handle request, py::handle site, py::handle normalized_params,
                                  py::handle raw_response, py::handle raw_rows) {
    using pysem::keyword;
    py::object name = request.attr(PYSEM_LIT("scenario"));
    auto is = [&](const char *known) { return pysem::equal(name, pysem::interned(known)); };

    // The domain comes from the built params, not the request's own.
    py::object domain_id = get(normalized_params, PYSEM_LIT("domain"));
    py::object category_parents = get(raw_response, PYSEM_LIT("categoryParents"));
    // The values of a categoryParents dict become the parent rows; any other type gives an empty
    // list.
    py::list parent_rows = PyDict_Check(category_parents.ptr()) ? values_of(category_parents) : pysem::new_list();
    // Computed for every scenario, so raw_rows is iterated even when no formatter reads it.
    bool product_rows_are_objects = any_mapping(raw_rows);

    // Every formatter takes the site and the domain id, then its own options.
    keyword on_site{"site", site}, in_domain{"domain_id", domain_id};
    py::object product = py::none(), category = py::none(), seller = py::none(), lightning = py::none(),
               search_insights = py::none(), best_sellers = py::none(), deal = py::none();
    // product-search is formatted only when at least one row is a dict; a list of bare strings
    // gets no formatter.
    if (is("product") || (is("product-search") && product_rows_are_objects)) {
        // Only the presence of the offers key counts, not its value.
        py::bool_ offers(has(normalized_params, PYSEM_LIT("offers")));
        product =
            pysem::call(ns["format_product_export"], raw_rows, on_site, in_domain, keyword{"offers_requested", offers});
    } else if (is("category-lookup") || is("category-search")) {
        category = pysem::call(ns["format_category_export"], raw_rows, on_site, in_domain,
                               keyword{"parent_rows", parent_rows});
    } else if (is("seller")) {
        seller = pysem::call(ns["format_seller_export"], raw_rows, on_site, in_domain);
    } else if (is("lightning-deals")) {
        lightning = pysem::call(ns["format_lightning_deal_export"], raw_rows, on_site, in_domain);
    } else if (is("product-finder")) {
        // product-finder formats the response's searchInsights, not the extracted rows.
        py::object insights = get(raw_response, PYSEM_LIT("searchInsights"));
        py::object query_name = pysem::call(ns["_search_insights_query_name"], request.attr(PYSEM_LIT("params")));
        search_insights = pysem::call(ns["format_search_insights_export"], insights, on_site, in_domain,
                                      keyword{"query_name", query_name});
    } else if (is("bestsellers")) {
        // bestsellers formats bestSellersList with the category taken from the built params.
        py::object best = get(raw_response, PYSEM_LIT("bestSellersList"));
        py::object category_id = get(normalized_params, PYSEM_LIT("category"));
        best_sellers = pysem::call(ns["format_best_sellers_export"], best, on_site, in_domain,
                                   keyword{"category_id", category_id});
    } else if (is("deals")) {
        deal = pysem::call(ns["format_deal_export"], raw_rows, on_site, in_domain);
    }
    // An unknown scenario leaves all seven fields None, so primary_rows and extra_sheets give
    // None.
    return pysem::call(ns["_FormattedResponseExports"], keyword{"product", product}, keyword{"category", category},
                       keyword{"seller", seller}, keyword{"lightning", lightning},
                       keyword{"search_insights", search_insights}, keyword{"best_sellers", best_sellers},
                       keyword{"deal", deal});
}

// The answer's rows as the run counts, formats and returns them.
struct Rows {
    // raw_rows as extracted, the record of formatter results, its primary table and the rows the
    // result returns.
    py::object raw_rows, formatted, primary_rows, data;
};

inline Rows read_rows(const Job &job, const Answer &answer) {
    Rows rows;
    // The rows are extracted from the raw response before any formatter runs.
    rows.raw_rows = pysem::call(ns["extract_rows"], answer.raw_response);
    rows.formatted = format_response(job.request, job.site, job.normalized_params, answer.raw_response, rows.raw_rows);
    rows.primary_rows = pysem::call_method(rows.formatted, PYSEM_LIT("primary_rows"));
    // Without a formatter table the returned rows are the raw rows with Keepa time conversions
    // added.
    rows.data = rows.primary_rows.is_none() ? pysem::call(ns["add_keepa_time_conversions"], rows.raw_rows)
                                            : rows.primary_rows;
    return rows;
}

// The export file, named after the job: the raw answer as JSON, or the rows
// as a workbook (the formatted rows, else the answer's flat rows).
inline py::object export_file(const Job &job, const Answer &answer, const Rows &rows) {
    using pysem::keyword;
    py::handle request = job.request;
    // A json export writes the whole raw response; the formatted rows play no part in it.
    if (pysem::equal(job.export_format, PYSEM_LIT("json"))) {
        // Named <root>/<job_id>.json.
        py::object output_path = joined(job.root_dir, pysem::concat({job.job_id, PYSEM_LIT(".json")}));
        py::object scenario = request.attr(PYSEM_LIT("scenario"));
        return pysem::call(ns["export_response_to_json"], keyword{"response", answer.raw_response},
                           keyword{"output_path", output_path}, keyword{"scenario", scenario},
                           keyword{"site", job.site});
    }
    // Without a formatter table the workbook gets rows converted from the raw response.
    py::object export_rows = rows.primary_rows.is_none()
                                 ? pysem::call(ns["raw_response_to_export_rows"], answer.raw_response)
                                 : rows.primary_rows;
    // Named <root>/<job_id>.xlsx.
    py::object output_path = joined(job.root_dir, pysem::concat({job.job_id, PYSEM_LIT(".xlsx")}));
    py::object scenario = request.attr(PYSEM_LIT("scenario"));
    py::object params = request.attr(PYSEM_LIT("params"));
    // None when no formatter gave extra sheets.
    py::object extra_sheets = pysem::call_method(rows.formatted, PYSEM_LIT("extra_sheets"));
    return pysem::call(ns["export_rows_to_xlsx"], keyword{"rows", export_rows}, keyword{"output_path", output_path},
                       keyword{"scenario", scenario}, keyword{"site", job.site}, keyword{"params", params},
                       keyword{"extra_sheets", extra_sheets});
}

// The upload, when the request asks for one; a failed upload is a warning.
inline void upload_if_requested(py::handle self, const Job &job, py::handle export_) {
    // The request decides; with upload_export false no client is built and export.url stays unset.
    if (!pysem::truthy(job.request.attr(PYSEM_LIT("upload_export")))) {
        trace("[KEEPA-TRACE] export_upload_skipped job_id=%s reason=api_mode", job.job_id);
        return;
    }
    trace("[KEEPA-TRACE] export_upload_start job_id=%s", job.job_id);
    using pysem::keyword;
    py::object scenario = job.request.attr(PYSEM_LIT("scenario"));
    py::object jwt = self.attr(PYSEM_LIT("jwt"));
    py::object session_id = self.attr(PYSEM_LIT("session_id"));
    // All arguments are keywords; warnings is the run's list, so a failed upload lands in the
    // result.
    pysem::call(ns["_upload_export_if_enabled"], keyword{"export", export_}, keyword{"job_id", job.job_id},
                keyword{"scenario", scenario}, keyword{"site", job.site}, keyword{"warnings", job.warnings},
                keyword{"jwt", jwt}, keyword{"session_id", session_id});
    // Logged whether the upload happened, was disabled or became a warning.
    trace("[KEEPA-TRACE] export_upload_done job_id=%s", job.job_id);
}

// The quota record and the run's result.
inline py::object build_result(const Job &job, const Answer &answer, const Rows &rows, py::handle export_) {
    using pysem::keyword;
    // Four quota views: the estimate and the figures before, in and after the request.
    py::dict quota =
        pysem::make_dict({{PYSEM_LIT("estimated_tokens"), job.estimated_tokens},
                          {PYSEM_LIT("before"), pysem::call(ns["extract_quota"], answer.before_status)},
                          {PYSEM_LIT("response"), pysem::call(ns["extract_quota"], answer.raw_response)},
                          {PYSEM_LIT("after"), pysem::call(ns["extract_quota"], answer.after_status)}});
    py::object scenario = job.request.attr(PYSEM_LIT("scenario"));
    // row_count counts the extracted raw rows, not the formatted ones.
    py::object row_count = length_of(rows.raw_rows);
    // The paths are stored as text.
    py::object root_dir = str_of(job.root_dir), params_path = str_of(job.params_path), raw_path = str_of(job.raw_path),
               result_path = str_of(job.result_path);
    return pysem::call(ns["KeepaScenarioResult"], keyword{"job_id", job.job_id}, keyword{"scenario", scenario},
                       keyword{"site", job.site}, keyword{"row_count", row_count}, keyword{"root_dir", root_dir},
                       keyword{"params_path", params_path}, keyword{"raw_path", raw_path},
                       keyword{"result_path", result_path}, keyword{"export", export_}, keyword{"data", rows.data},
                       keyword{"quota", quota}, keyword{"warnings", job.warnings});
}

// "result.json", then the hand-over, which may add a warning and write the
// file again.
inline void store_result(py::handle self, const Job &job, py::handle result) {
    // The result's to_dict() record is what result.json holds.
    py::object payload = pysem::call_method(result, PYSEM_LIT("to_dict"));
    pysem::call(ns["_write_json"], job.result_path, payload);
    // Called through the instance, so an overridden _submit_collection_result is used.
    pysem::via<&submit_collection_result>(self, pysem::keyword{"request", job.request}, pysem::keyword{"result", result});
}

// The closing line, with the whole milliseconds since the run started:
// int((time.monotonic() - started_at) * 1000), whatever the clock gives,
// taken before the line's own reads.
inline void trace_done(const Job &job, py::handle result) {
    // Read before the line's own arguments: 1.2345 seconds gives 1234.5, cut by int() to 1234.
    py::object now = pysem::call_method(ns["time"], PYSEM_LIT("monotonic"));
    py::object spent = pysem::steal(PyNumber_Subtract(now.ptr(), job.started_at.ptr()));
    py::object elapsed = pysem::steal(PyNumber_Multiply(spent.ptr(), pysem::new_int(1000).ptr()));
    py::object elapsed_ms = pysem::steal(PyNumber_Long(elapsed.ptr()));
    trace("[KEEPA-TRACE] manager_done scenario=%s site=%s job_id=%s row_count=%s elapsed_ms=%s",
          job.request.attr(PYSEM_LIT("scenario")), job.site, job.job_id, result.attr(PYSEM_LIT("row_count")),
          elapsed_ms);
}

aio::task run(py::object self, py::object request) {
    // A bad export format, unknown scenario or unusable job id fails here, before any directory
    // exists.
    Job job = name_job(request);
    make_run_directory(self, job);
    prepare_request(self, job);
    // The answer tuple that attempt() made.
    Answer answer(py::reinterpret_borrow<py::tuple>(co_await credential_attempts(self, job)));
    // The key's success is reported before anything is written, so a later write failure still
    // counts as a working key.
    report_success(self, answer);
    // raw.json holds the answer before any formatting runs.
    write_raw_json(job, answer);
    Rows rows = read_rows(job, answer);
    // The export is written before the upload and before result.json, which records it.
    py::object export_ = export_file(job, answer, rows);
    upload_if_requested(self, job, export_);
    py::object result = build_result(job, answer, rows, export_);
    // result.json, then the hand-over, which may write it again with a warning.
    store_result(self, job, result);
    trace_done(job, result);
    // The same result object the hand-over received.
    co_return result;
}

} // namespace brondic

// ---------------------------------------------------------------------------
// Module

namespace {

using namespace brondic;

// The standard library, then the host, as the module's imports; then the
// module logger.
void register_imports(py::module_ &m) {
    // Each pair binds a module, or one name from it, as a module attribute.
    pysem::bind_imports(m, {
        {"asyncio", nullptr},
        {"json", nullptr},
        {"logging", nullptr},
        {"re", nullptr},
        {"time", nullptr},
        {"collections.abc", "Callable"},
        {"dataclasses", "dataclass"},
        {"datetime", "datetime"},
        {"pathlib", "Path"},
        {"typing", "Any"},
        {"uuid", "uuid4"},
        {"pelorin.keepa.accounts", "KeepaApiKey"},
        {"pelorin.keepa.accounts", "KeepaApiKeyProvider"},
        {"pelorin.keepa.api.client", "KeepaApiClient"},
        {"pelorin.keepa.api.scenarios", "get_scenario"},
        {"pelorin.keepa.api.scenarios", "list_scenarios"},
        {"pelorin.keepa.best_sellers_formatter", "FormattedBestSellersExport"},
        {"pelorin.keepa.best_sellers_formatter", "format_best_sellers_export"},
        {"pelorin.keepa.category_formatter", "FormattedCategoryExport"},
        {"pelorin.keepa.category_formatter", "format_category_export"},
        {"pelorin.keepa.config", "KeepaSettings"},
        {"pelorin.keepa.config", "load_settings"},
        {"pelorin.keepa.deal_formatter", "FormattedDealExport"},
        {"pelorin.keepa.deal_formatter", "format_deal_export"},
        {"pelorin.keepa.domain.exceptions", "KeepaApiError"},
        {"pelorin.keepa.domain.exceptions", "KeepaConfigError"},
        {"pelorin.keepa.domain.exceptions", "KeepaError"},
        {"pelorin.keepa.domain.exceptions", "KeepaQuotaError"},
        {"pelorin.keepa.domain.models", "KeepaExportResult"},
        {"pelorin.keepa.domain.models", "KeepaScenarioRequest"},
        {"pelorin.keepa.domain.models", "KeepaScenarioResult"},
        {"pelorin.keepa.export", "export_response_to_json"},
        {"pelorin.keepa.export", "export_rows_to_xlsx"},
        {"pelorin.keepa.lightning_deal_formatter", "FormattedLightningDealExport"},
        {"pelorin.keepa.lightning_deal_formatter", "format_lightning_deal_export"},
        {"pelorin.keepa.product_formatter", "FormattedProductExport"},
        {"pelorin.keepa.product_formatter", "format_product_export"},
        {"pelorin.keepa.search_insights_formatter", "FormattedSearchInsightsExport"},
        {"pelorin.keepa.search_insights_formatter", "format_search_insights_export"},
        {"pelorin.keepa.seller_formatter", "FormattedSellerExport"},
        {"pelorin.keepa.seller_formatter", "format_seller_export"},
        {"pelorin.keepa.time", "add_keepa_time_conversions"},
        {"pelorin.shared.file_uploads", "FileUploadClient"},
        {"pelorin.shared.file_uploads", "FileUploadError"},
    });
    // Only the first load records them; a later load in the same process keeps the first json and
    // dumps.
    if (!standard_json) {
        standard_json = Py_NewRef(m.attr("json").ptr());
        standard_dumps = Py_NewRef(m.attr("json").attr("dumps").ptr());
    }
    // The logger is named after the module.
    py::object get_logger = m.attr("logging").attr("getLogger");
    py::object name = m.attr("__name__");
    m.attr("logger") = pysem::call(get_logger, name);
}

// _FormattedResponseExports: a data class of the seven formatter results.
void register_formatted_exports(py::module_ &m) {
    py::object cls = pysem::make_class(m, "_FormattedResponseExports",
                                       "汇总一次 Keepa 响应的专用 formatter 结果并统一选择主表/附加表。");
    std::pair<const char *, const char *> fields[] = {
        {"product", "FormattedProductExport"},
        {"category", "FormattedCategoryExport"},
        {"seller", "FormattedSellerExport"},
        {"lightning", "FormattedLightningDealExport"},
        {"search_insights", "FormattedSearchInsightsExport"},
        {"best_sellers", "FormattedBestSellersExport"},
        {"deal", "FormattedDealExport"},
    };
    py::dict annotations = pysem::steal_as<py::dict>(PyDict_New());
    for (auto [field, type] : fields) {
        // Each annotation is Type | None, for example FormattedProductExport | None.
        annotations[field] = pysem::steal(PyNumber_Or(m.attr(type).ptr(), Py_None));
        // Each field defaults to None, so the record can be built with any subset of results.
        cls.attr(field) = py::none();
    }
    cls.attr("__annotations__") = annotations;
    pysem::define(cls, {
        pysem::method<&primary_rows>("primary_rows()", "按场景互斥关系返回专用 formatter 的主表行，未格式化时返回空。"),
        pysem::method<&extra_sheets>("extra_sheets()", "合并所有专用 formatter 的非空附加表。"),
    });
    // dataclass() is applied after the methods are defined, and its result is what the module
    // exposes.
    m.attr("_FormattedResponseExports") = pysem::call(py::object(m.attr("dataclass")), cls);
}

void register_manager(py::module_ &m) {
    // The manager class whose methods call each other through the instance.
    py::object cls = pysem::make_class(m, "KeepaBrondic", "执行 Keepa API 场景并保存请求和响应数据。");
    // token_status and run are coroutines; the other methods run synchronously.
    pysem::define(cls, {
        pysem::method<&init>(
            "__init__(*, settings=None, api_key_provider=None, jwt=None, session_id=None, collection_submitter=None)"),
        pysem::method<&scenarios>("scenarios()", "列出支持的接口场景。"),
        aio::method<&token_status>("token_status()", "读取 Keepa API token 状态。"),
        aio::method<&run>("run(request)", "执行一个 Keepa API 场景。"),
        pysem::method<&job_status>("job_status(job_id)", "读取已落盘任务状态。"),
        pysem::method<&build_root_dir>("_build_root_dir(request, job_id)"),
        pysem::method<&submit_collection_result>("_submit_collection_result(*, request, result)",
                                                 "提交成功任务；沉淀异常不能回滚已经完成的 Keepa 采集。"),
    });
    // Bound under its own name for callers and patches.
    m.attr("KeepaBrondic") = cls;
}

void register_key_rotation(py::module_ &m) {
    // Bound as module functions, which the run loops call through the namespace.
    pysem::define(m, {
        pysem::function<&provider_supports_rotation>("_provider_supports_rotation(provider)"),
        pysem::function<&get_provider_credential>("_get_provider_credential(provider, attempted_account_ids)"),
        pysem::function<&report_provider_success>("_report_provider_success(provider, credential, quota)"),
        pysem::function<&report_provider_failure>("_report_provider_failure(provider, credential, exc, *, quota=None)"),
        pysem::function<&can_rotate_credential>("_can_rotate_credential(provider, credential, exc)"),
    });
}

void register_response_rows(py::module_ &m) {
    // The response helpers from brondic_rows.hpp, exposed under their Python names.
    pysem::define(m, {
        pysem::function<&rows::extract_quota>("extract_quota(payload)", "提取 Keepa 响应中的额度字段。"),
        pysem::function<&rows::extract_rows>("extract_rows(payload)", "从 Keepa 原始响应中提取主要结果列表。"),
        pysem::function<&rows::raw_response_to_export_rows>(
            "raw_response_to_export_rows(payload)", "将 Keepa 原始响应转换成 XLSX 行，尽量保留 API 返回的全部顶层 JSON 字段。"),
        pysem::function<&rows::primary_row_items>("_primary_row_items(payload)"),
        pysem::function<&rows::rows_from_response_value>("_rows_from_response_value(key, value)"),
        pysem::function<&rows::scalar_item_field>("_scalar_item_field(row_source_key)"),
        pysem::function<&rows::search_insights_query_name>("_search_insights_query_name(params)"),
    });
}

void register_token_quota(py::module_ &m) {
    // Two of these are coroutines; the others return their values directly.
    pysem::define(m, {
        aio::function<&safe_token_status>("_safe_token_status(client, warnings)"),
        pysem::function<&append_token_status_warning>("_append_token_status_warning(warnings, exc)"),
        pysem::function<&build_quota_warning>("_build_quota_warning(*, before_quota, estimated_tokens, reserve_tokens)"),
        aio::function<&wait_for_refill>("_wait_for_refill(client, before_quota, warnings)"),
        pysem::function<&quota_error>("_quota_error(quota_warning)", "把额度预检查结果转换为稳定、可重试的 Keepa 错误。"),
    });
}

void register_params_document(py::module_ &m) {
    // Keyword-only, with before_quota optional.
    pysem::define(m, {
        pysem::function<&params_payload>("_params_payload(*, request, scenario, normalized_params, account, "
                                         "estimated_tokens, reserve_tokens, before_quota=None)"),
    });
}

void register_job_naming(py::module_ &m) {
    state(); // the naming patterns, compiled now as a module's own patterns are
    // The naming helpers from brondic_naming.hpp, exposed under their Python names.
    pysem::define(m, {
        pysem::function<&naming::build_job_id>("_build_job_id(request, site)"),
        pysem::function<&naming::scenario_label>("_scenario_label(scenario)"),
        pysem::function<&naming::build_target_label>("_build_target_label(scenario, params)"),
        pysem::function<&naming::first>("_first(value)"),
        pysem::function<&naming::camel_case>("_camel_case(value)"),
        pysem::function<&naming::sanitize_filename_part>("_sanitize_filename_part(value)"),
    });
}

void register_export_steps(py::module_ &m) {
    // The format check and the upload step, both looked up at run time through the namespace.
    pysem::define(m, {
        pysem::function<&normalize_export_format>("_normalize_export_format(value)"),
        pysem::function<&upload_export_if_enabled>(
            "_upload_export_if_enabled(*, export, job_id, scenario, site, warnings, jwt=None, session_id=None)"),
    });
}

void register_json_writer(py::module_ &m) {
    // The writer every JSON file of a run goes through.
    pysem::define(m, {pysem::function<&write_json>("_write_json(path, payload)")});
}

} // namespace

// In the order of the Python module: imports and logger, the record type, the
// class, then the module functions.
PELORIN_MODULE(brondic, m) {
    // Bound first, so every registration step below stores into the module that the namespace
    // reads.
    ns.bind(m);
    // Registered before the classes, whose annotations read these imported names.
    register_imports(m);
    register_formatted_exports(m);
    register_manager(m);
    register_key_rotation(m);
    register_response_rows(m);
    register_token_quota(m);
    register_params_document(m);
    register_job_naming(m);
    register_export_steps(m);
    register_json_writer(m);
}
