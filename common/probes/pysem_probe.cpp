// Exposes the shared Python-semantics helpers to the test suite.
#include "common/module.hpp"
#include "common/pattern.hpp"

#include <algorithm>

namespace {

// Bound to this module's dict when the module loads, before any helper is registered;
// `lookup(name)` reads it with `operator[]`, so a name missing from the module raises NameError.
pysem::module_namespace ns;

// Depth of list nesting: each list adds one above its deepest item, and anything else counts 0. So
// [] gives 0, [[]] gives 1 and [1, [[2]]] gives 2. The guard at each level turns input that is too
// deep, for the interpreter's limit or the thread's stack, into RecursionError. PyList_Check
// accepts list subclasses too.
long nesting_depth(py::handle v) {
    pysem::recursion_guard guard(" in nesting_depth");
    long deepest = 0;
    if (PyList_Check(v.ptr()))
        for (py::handle item : py::reinterpret_borrow<py::list>(v)) deepest = std::max(deepest, nesting_depth(item) + 1);
    return deepest;
}

// Refuses anything but an exact str, with the error naming `arg`; otherwise converts the text to a
// std::string for helpers that take C strings.
std::string utf8(py::handle text, const char *arg) { return std::string(pysem::exact_str(text, arg)); }

// Echoes what the call bound, for the argument-binding tests.
py::object echo_method(py::handle self, py::object a, py::object b, py::object c, py::object d) {
    // Gives back self and all four bound parameters in order, so a test can see how the header in
    // register_signature_probe bound a call.
    return pysem::tuple_of(self, a, b, c, d);
}
py::object echo_function(py::object a, py::object b) { return pysem::tuple_of(a, b); }
// Both throw plain C++ exceptions. Through the shared error path, std::bad_alloc becomes a
// MemoryError with no text, and std::runtime_error becomes RuntimeError.
void raise_bad_alloc(py::handle) { throw std::bad_alloc(); }
void raise_runtime(py::handle) { throw std::runtime_error("native failure"); }

// Calls `twice` through the instance, going straight to its C++ code while
// nothing replaces it.
py::object twice(py::handle, py::object value) { return pysem::steal(PyNumber_Multiply(value.ptr(), pysem::new_int(2).ptr())); }
// Returns the doubled value together with a flag for whether the direct path was taken. A test can
// then patch `twice` on the instance or a subclass and check both.
py::object call_twice(py::handle self, py::object value) {
    py::object doubled = pysem::via<&twice>(self, value);
    py::bool_ direct(pysem::is_direct<&twice>(self));
    return pysem::tuple_of(doubled, direct);
}

// The native search of a compiled pattern over each text, or None when the
// pattern is left to `re`.
py::object pattern_search(py::object pattern, py::object texts) {
    // compile gives no search when the pattern is not handled natively, and then the result is
    // None rather than a list.
    std::optional<pysem::native_search> search = pysem::native_search::compile(pattern);
    if (!search) return py::none();
    py::list found = pysem::new_list();
    // The texts must form an exact list, and each text must be an exact str. The search gives one
    // bool per text, in order.
    for (py::handle text : pysem::exact_list(texts, "texts")) found.append(py::bool_((*search)(pysem::exact_str(text, "text"))));
    return found;
}

// Each wrapper passes its Python parameter name as `arg`, so a refusal reads, for example,
// "argument 'value' must be dict, not list".
void register_helpers(py::module_ &m) {
    using pysem::function;
    pysem::define(m, {
        function<[](py::object v) { return pysem::exact_dict(v, "value"); }>("exact_dict(value)"),
        function<[](py::object v) { return pysem::exact_list(v, "value"); }>("exact_list(value)"),
        function<[](py::object v) { return pysem::exact_str(v, "value"); }>("exact_str(value)"),
        function<[](py::object v) { return pysem::exact_tuple(v, "value"); }>("exact_tuple(value)"),
        function<[](py::object v) { return pysem::check_exact_str(v, "value") ? v : pysem::raised(); }>(
            "check_exact_str(value)"),
        function<[](py::object) { return py::object(); }>("no_object(value)"),
        // (a == b, a != b), compared in that order
        function<[](py::object a, py::object b) {
            // The comparisons run as two separate steps, == before !=, since each may run Python
            // __eq__ or __ne__ code. Two exact strs compare by code points, without calling
            // __eq__.
            bool equal = pysem::equal(a, b);
            bool not_equal = pysem::not_equal(a, b);
            return pysem::tuple_of(py::bool_(equal), py::bool_(not_equal));
        }>("equal_not_equal(a, b)"),
        function<[](py::object v) { return pysem::int_arg(v, "value"); }>("int_arg(value)"),
        function<[](py::object v) { return pysem::new_int(pysem::clamp_ll(pysem::int_arg(v, "value"))); }>("clamp_ll(value)"),
        function<[](py::object v) { return pysem::truthy(v); }>("truthy(value)"),
        function<[](py::object v) { return pysem::text_form(v); }>("text_form(value)"),
        function<[](py::object v) { return pysem::strip(pysem::exact_str(v, "s")); }>("strip(s)"),
        function<[](py::object v) { return pysem::lstrip(pysem::exact_str(v, "s")); }>("lstrip(s)"),
        function<[](py::object v) { return pysem::rstrip(pysem::exact_str(v, "s")); }>("rstrip(s)"),
        function<[](py::object v) { return pysem::is_blank(pysem::exact_str(v, "s")); }>("is_blank(s)"),
        function<[](py::object c) {
            // The int is clamped to long long and then narrowed to a code point. For example, 32
            // is ' ' and gives True, and 0x3000 gives True.
            return pysem::is_space(static_cast<Py_UCS4>(pysem::clamp_ll(pysem::int_arg(c, "c"))));
        }>("is_space(c)"),
        function<[](py::object c) {
            return pysem::is_line_boundary(static_cast<Py_UCS4>(pysem::clamp_ll(pysem::int_arg(c, "c"))));
        }>("is_line_boundary(c)"),
        function<[](py::object v) { return pysem::split_lf(pysem::exact_str(v, "s")); }>("split_lf(s)"),
        function<[](py::object v) { return pysem::split_lines(pysem::exact_str(v, "s")); }>("split_lines(s)"),
        function<[](py::object v) { return pysem::normalize_newlines(pysem::exact_str(v, "s")); }>("normalize_newlines(s)"),
        function<[](py::object mapping, py::object key) { return pysem::get(mapping, key); }>("get(mapping, key)"),
        function<[](py::object mapping, py::object key) { return pysem::item(mapping, key); }>("item(mapping, key)"),
        function<[](py::object mapping) {
            // A single kept item serves this place, always with the key "k". Its cached item is
            // reused until the dict's version changes or a different dict is passed.
            static pysem::kept_item kept;
            PyObject *found = kept.get(pysem::exact_dict(mapping, "mapping").ptr(), PYSEM_LIT("k").ptr());
            // `found` is borrowed from the dict and taken into a new reference at once, before any
            // Python code can drop it.
            return found ? py::reinterpret_borrow<py::object>(found) : py::none();
        }>("kept_k(mapping)"),
        function<[](py::object mapping, py::object key, py::object value) { pysem::set_item(mapping, key, value); }>(
            "set_item(mapping, key, value)"),
        function<[](py::object mapping, py::object key) { return pysem::field_text(mapping, key); }>(
            "field_text(mapping, key)"),
        function<[](py::object mapping, py::object keys) {
            // `keys` must be an exact list. `mapping` may be any dict kind; a subclass is read
            // through its own get().
            return pysem::first_non_empty(mapping, pysem::exact_list(keys, "keys"));
        }>("first_non_empty(mapping, keys)"),
        function<[](py::object v) { return pysem::new_int(nesting_depth(v)); }>("nesting_depth(value)"),
        function<[](py::object name) { return ns[pysem::exact_str(name, "name")]; }>("lookup(name)"),
        function<[](py::object module, py::object name) {
            // Both arguments are checked and converted before the import runs, so a bad name fails
            // before any module is loaded.
            std::string module_text = utf8(module, "module");
            std::string name_text = utf8(name, "name");
            return pysem::import_from(module_text.c_str(), name_text.c_str());
        }>("import_from(module, name)"),
        function<[](py::object obj, py::object name) { return pysem::getattr_or_none(obj, name); }>(
            "getattr_or_none(obj, name)"),
        function<[](py::object value) {
            // An exact 2-tuple is split directly; any other iterable goes through its iterator,
            // with the interpreter's unpacking errors.
            auto [first, second] = pysem::unpack2(value);
            return pysem::tuple_of(first, second);
        }>("unpack2(value)"),
        function<[](py::object name, py::object doc, py::object body) {
            // Imports this module by its package name to get the module object that the class's
            // __module__ is taken from. A failed import raises through steal.
            py::module_ self = py::reinterpret_borrow<py::module_>(pysem::steal(PyImport_ImportModule("pelorin._pysem_probe")));
            std::string name_text = utf8(name, "name");
            // A None doc gives the class no docstring (null). Otherwise doc_text holds the text,
            // and it must outlive the make_class call that reads its c_str.
            std::string doc_text = doc.is_none() ? std::string() : utf8(doc, "doc");
            // `body` must be an exact dict; its entries follow __module__, __qualname__ and
            // __doc__ in the class dict.
            py::dict namespace_ = pysem::exact_dict(body, "body");
            return pysem::make_class(self, name_text.c_str(), doc.is_none() ? nullptr : doc_text.c_str(), namespace_);
        }>("make_class(name, doc, body)"),
        function<[](py::object error) { pysem::raise_instance(error); }>("raise_instance(error)"),
        // [fn(item) for item in values], the loop over a live list.
        function<[](py::object values, py::object fn) {
            py::list out = pysem::new_list();
            // The list's size is read again at each step, so items that fn appends are visited and
            // a list cleared by fn ends the loop.
            for (py::object item : pysem::list_items(pysem::exact_list(values, "values"))) out.append(pysem::call(fn, item));
            return out;
        }>("each_item(values, fn)"),
        // [fn(key, value) for key, value in mapping.items()], the loop over a live dict.
        function<[](py::object mapping, py::object fn) {
            py::list out = pysem::new_list();
            // If fn adds or removes keys, the next step raises the interpreter's RuntimeError.
            for (const auto &[key, value] : pysem::dict_items(pysem::exact_dict(mapping, "mapping")))
                out.append(pysem::call(fn, key, value));
            return out;
        }>("each_pair(mapping, fn)"),
        function<&pattern_search>("pattern_search(pattern, texts)"),
        // fn(a, b=b)
        function<[](py::object fn, py::object a, py::object b) { return pysem::call(fn, a, pysem::keyword{"b", b}); }>(
            "call(fn, a, b)"),
    });
}

// A class whose methods are defined from headers, as the modules define theirs.
void register_signature_probe(py::module_ &m) {
    py::object cls = pysem::make_class(m, "SignatureProbe", "Methods defined from their headers.");
    // The headers declare the Python signatures. For example, echo takes `a` by position, `b`
    // defaults to None, `c` is keyword-only and required, and `d` is keyword-only with a default
    // of 3.
    pysem::define(cls, {
        pysem::method<&echo_method>("echo(a, b=None, *, c, d=3)", "Gives back what the call bound."),
        pysem::method<&raise_bad_alloc>("out_of_memory()"),
        pysem::method<&raise_runtime>("fail()"),
        pysem::method<&twice>("twice(value)"),
        pysem::method<&call_twice>("call_twice(value)"),
    });
    m.attr("SignatureProbe") = cls;
    // LIMIT is set on the module before this registration runs.
    pysem::define(m, {pysem::function<&echo_function>("echo(a, b=LIMIT)", "A module function with a named default.")});
}

} // namespace

PELORIN_MODULE(_pysem_probe, m) {
    m.doc() = "Test probe for the shared Python-semantics helpers.";
    // Binds the namespace first, so `lookup` sees every attribute set afterwards.
    ns.bind(m);
    // Made through the C API, so a failure raises the pending error through steal.
    m.attr("LIMIT") = pysem::steal(PyLong_FromLong(500));
    register_helpers(m);
    register_signature_probe(m);
}
