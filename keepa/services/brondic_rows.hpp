// Reading a Keepa answer: quota figures, the main result rows, flat export
// rows, and the query name of a product-finder request.
#pragma once

#include "keepa/services/brondic_state.hpp"

#include <array>

namespace brondic::rows {

// Starts from an empty dict and copies only the six quota keys the payload actually holds, so a
// missing key stays absent rather than becoming None. A None payload gives an empty dict, and any
// other non-dict payload is refused.
inline py::dict extract_quota(py::handle payload) {
    py::dict figures = pysem::new_dict();
    if (payload.is_none()) return figures;
    pysem::exact_dict(payload, "payload");
    for (py::handle key : {PYSEM_LIT("tokensLeft"), PYSEM_LIT("refillIn"), PYSEM_LIT("refillRate"),
                           PYSEM_LIT("tokensConsumed"), PYSEM_LIT("tokenFlowReduction"), PYSEM_LIT("timestamp")}) {
        // PyDict_GetItemWithError is used so that an absent key can be told apart from an error
        // raised while hashing or comparing the key; only the error is rethrown.
        PyObject *found = PyDict_GetItemWithError(payload.ptr(), key.ptr());
        if (found) set(figures, key, found);
        else if (PyErr_Occurred()) pysem::throw_pending();
    }
    return figures;
}

// mapping[key] if it is a list, else None.
inline py::object list_under(py::handle mapping, py::handle key) {
    py::object value = get(mapping, key);
    if (PyList_Check(value.ptr())) return value;
    return py::none();
}

// The row source is chosen by a fixed order that stops at the first hit: sellers (a list, or a
// dict's values), then lists under six keys, then the categories dict's values, then deals, then
// bestSellersList, then totalResults. If none match, the result is empty. For example, {"sellers":
// {...}, "products": [...]} yields the seller values and ignores products.
inline py::list extract_rows(py::handle payload_arg) {
    py::dict payload = pysem::exact_dict(payload_arg, "payload");
    const char *self = "extract_rows";

    py::object sellers = get(payload, PYSEM_LIT("sellers"));
    // PyList_Check also accepts list subclasses, but plain_list then raises type_error naming
    // extract_rows unless the value is exactly a list.
    if (PyList_Check(sellers.ptr())) return plain_list(sellers, self);
    if (PyDict_Check(sellers.ptr())) return values_of(sellers);

    for (py::handle key : {PYSEM_LIT("products"), PYSEM_LIT("asinList"), PYSEM_LIT("sellerIdList"),
                           PYSEM_LIT("lightningDeals"), PYSEM_LIT("trackings"), PYSEM_LIT("notifications")}) {
        py::object value = get(payload, key);
        if (PyList_Check(value.ptr())) return plain_list(value, self);
    }

    py::object categories = get(payload, PYSEM_LIT("categories"));
    if (PyDict_Check(categories.ptr())) return values_of(categories);

    py::object deals = get(payload, PYSEM_LIT("deals"));
    // The rows come from the first list found under "dr" and then "deals". If neither holds a
    // list, the deals dict itself becomes the single row.
    if (PyDict_Check(deals.ptr())) {
        for (py::handle inner : {PYSEM_LIT("dr"), PYSEM_LIT("deals")}) {
            py::object rows = list_under(deals, inner);
            if (!rows.is_none()) return plain_list(rows, self);
        }
        py::list one = pysem::new_list();
        append(one, deals);
        return one;
    }

    py::object best = get(payload, PYSEM_LIT("bestSellersList"));
    if (PyDict_Check(best.ptr())) {
        py::object rows = list_under(best, PYSEM_LIT("asinList"));
        if (!rows.is_none()) return plain_list(rows, self);
        py::list one = pysem::new_list();
        append(one, best);
        return one;
    }

    py::object total = get(payload, PYSEM_LIT("totalResults"));
    // Any value that is not None, even 0, gives one summary row holding only totalResults.
    if (!total.is_none()) {
        py::dict summary = pysem::new_dict();
        set(summary, PYSEM_LIT("totalResults"), total);
        py::list one = pysem::new_list();
        append(one, summary);
        return one;
    }
    return pysem::new_list();
}

// A list is returned as it is, and any value that is neither a list nor a dict gives no rows. A
// deals dict without a "dr" or "deals" list falls through to its values, unlike extract_rows,
// which wraps such a dict as a single row.
inline py::list rows_from_response_value(py::handle key_arg, py::handle value) {
    py::str key = pysem::exact_str(key_arg, "key");
    const char *self = "_rows_from_response_value";
    if (PyList_Check(value.ptr())) return plain_list(value, self);
    if (!PyDict_Check(value.ptr())) return pysem::new_list();
    if (pysem::equal(key, PYSEM_LIT("deals"))) {
        for (py::handle inner : {PYSEM_LIT("dr"), PYSEM_LIT("deals")}) {
            py::object rows = list_under(value, inner);
            if (!rows.is_none()) return plain_list(rows, self);
        }
    } else if (pysem::equal(key, PYSEM_LIT("bestSellersList"))) {
        py::object rows = list_under(value, PYSEM_LIT("asinList"));
        if (!rows.is_none()) return plain_list(rows, self);
    }
    return values_of(value);
}

// The answer keys that export rows may come from, in the order they are tried.
inline std::array<py::handle, 10> row_source_keys() {
    return {PYSEM_LIT("products"),       PYSEM_LIT("sellers"),   PYSEM_LIT("categories"), PYSEM_LIT("deals"),
            PYSEM_LIT("bestSellersList"), PYSEM_LIT("asinList"),  PYSEM_LIT("sellerIdList"), PYSEM_LIT("lightningDeals"),
            PYSEM_LIT("trackings"),       PYSEM_LIT("notifications")};
}

// The keys are tried in row_source_keys order, so products wins over sellers here, the reverse of
// extract_rows. The result is (key, rows) for the first key that gives a non-empty list, or (None,
// []).
inline py::tuple primary_row_items(py::handle payload_arg) {
    py::dict payload = pysem::exact_dict(payload_arg, "payload");
    for (py::handle key : row_source_keys()) {
        py::list items = rows_from_response_value(key, get(payload, key));
        if (PyList_GET_SIZE(items.ptr()) > 0) return pysem::tuple_of(key, items);
    }
    return pysem::tuple_of(py::none(), pysem::new_list());
}

// Names the field under which a non-dict item is stored: asin, sellerId, or value by default.
inline py::str scalar_item_field(py::handle row_source_key) {
    pysem::optional_exact_str(row_source_key, "row_source_key");
    if (row_source_key.is_none()) return PYSEM_LIT("value");
    if (pysem::equal(row_source_key, PYSEM_LIT("sellerIdList"))) return PYSEM_LIT("sellerId");
    if (pysem::equal(row_source_key, PYSEM_LIT("asinList")) || pysem::equal(row_source_key, PYSEM_LIT("bestSellersList")))
        return PYSEM_LIT("asin");
    return PYSEM_LIT("value");
}

// Each export row is the answer minus its row source and searchInsights, plus the item. For
// example, {"asinList": ["A", "B"], "domain": 1} gives [{"domain": 1, "rowSource": "asinList",
// "asin": "A"}, {"domain": 1, "rowSource": "asinList", "asin": "B"}]. When no source has items,
// the result is one shallow copy of the answer.
inline py::list raw_response_to_export_rows(py::handle payload_arg) {
    py::dict payload = pysem::exact_dict(payload_arg, "payload");
    py::tuple found = primary_row_items(payload);
    py::object source = found[0];
    py::list items = found[1];

    py::list rows = pysem::new_list();
    if (PyList_GET_SIZE(items.ptr()) == 0) {
        append(rows, pysem::steal(PyDict_Copy(payload.ptr())));
        return rows;
    }

    // Comparing a key may run code that changes the answer: hold the entry
    // and refuse a changed answer, as iterating it in Python would (its
    // size before each entry, and no more entries than at the start).
    py::dict base = pysem::new_dict();
    // left counts the entries still allowed, and size is the length checked after each key
    // comparison.
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(payload.ptr()), left = size;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(payload.ptr(), &pos, &k, &v)) {
        if (left-- == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            pysem::throw_pending();
        }
        py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(v);
        bool skipped = pysem::equal(key, source) || pysem::equal(key, PYSEM_LIT("searchInsights"));
        if (PyDict_GET_SIZE(payload.ptr()) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            pysem::throw_pending();
        }
        if (!skipped) set(base, key, value);
    }
    // rowSource is tagged only when the source is a non-empty str.
    bool tag = PyUnicode_Check(source.ptr()) && PyUnicode_GET_LENGTH(source.ptr()) > 0;
    py::str scalar_field = scalar_item_field(source);
    // The items list may be the answer's own; take each item afresh by index.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
        py::object row = pysem::steal(PyDict_Copy(base.ptr()));
        if (tag) set(row, PYSEM_LIT("rowSource"), source);
        if (PyDict_Check(item.ptr())) {
            // The update runs after the tag, so an item's own keys override both base fields and
            // rowSource.
            if (PyDict_Update(row.ptr(), item.ptr()) < 0) pysem::throw_pending();
        } else {
            set(row, scalar_field, item);
        }
        append(rows, row);
    }
    return rows;
}

// Returns the text form of the first truthy value among the five keys, so {"queryName": "",
// "name": "x"} gives "x". If none is truthy, it falls back to "product-finder".
inline py::str search_insights_query_name(py::handle params_arg) {
    py::dict params = pysem::exact_dict(params_arg, "params");
    for (py::handle key :
         {PYSEM_LIT("queryName"), PYSEM_LIT("query_name"), PYSEM_LIT("name"), PYSEM_LIT("keyword"), PYSEM_LIT("term")}) {
        py::object value = get(params, key);
        if (pysem::truthy(value)) return pysem::text_form(value);
    }
    return PYSEM_LIT("product-finder");
}

} // namespace brondic::rows
