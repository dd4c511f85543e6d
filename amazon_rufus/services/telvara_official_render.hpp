// Rendering one subsection of the diagnosis from prose: cleaning, schema
// tables parsed by row mode, and the renderers of the subsections without a
// table.
#pragma once

#include "amazon_rufus/services/telvara_core.hpp"
#include "amazon_rufus/services/telvara_patterns.hpp"

#include <algorithm>

namespace telvara::official {

// True when the code point c occurs anywhere in `set`; an empty set matches nothing.
inline bool one_of(Py_UCS4 c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Sentence punctuation that marks a line as the middle of a text.
constexpr std::u32string_view kSentenceEnds = U"。.；;，,";

// ---------------------------------------------------------------------------
// Cleaning

inline py::object headers_of(py::handle schema) {
    // A missing or falsy schema yields a null object rather than None, so callers test it with
    // `headers &&` before using it.
    if (!schema || !truthy(schema)) return py::object();
    return lookup(schema, PYSEM_LIT("headers"));
}

// The subsection lines without empty texts (unless `keep_empty`), titles,
// numbered headings and the leading run of the schema's header lines.
inline py::object clean_lines(py::handle self, py::handle question, py::handle section, const py::list &lines,
                              bool keep_empty) {
    // The schema is looked up once per call; its headers decide whether the header-dropping pass
    // at the end runs at all.
    py::object headers = headers_of(schema_of(question, section));
    State &st = state();
    const py::set &titles = st.known_titles;
    py::list kept = pysem::new_list();
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        py::object line = item(lines, i);
        // Falsy lines never reach the title or heading checks; with `keep_empty` only empty str
        // lines survive, and other falsy values such as None are still dropped.
        if (!truthy(line)) {
            if (keep_empty && PyUnicode_Check(line.ptr())) append(kept, line);
            continue;
        }
        // A plain text longer than every title is none (and is not hashed).
        bool longer = PyUnicode_CheckExact(line.ptr()) && PyUnicode_GET_LENGTH(line.ptr()) > st.longest_title;
        if (PyUnicode_Check(line.ptr()) && !longer) {
            int title = PySet_Contains(titles.ptr(), line.ptr()); // a str subclass hashes and compares itself
            if (title < 0) pysem::throw_pending();
            if (title) continue;
        }
        // Numbered headings are removed whatever their content, so a heading-shaped line never
        // becomes a table cell or bullet.
        if (PyUnicode_Check(line.ptr()) ? patterns::numbered_heading(line)
                                        : !call(st.numbered_heading_match, line).is_none()) // refused as `re` refuses it
            continue;
        append(kept, line);
    }
    // Header lines are dropped only after titles and headings are gone, so a title placed between
    // them doesn't stop the header run from matching; non-list headers skip this pass.
    if (headers && PyList_Check(headers.ptr())) return via<drop_known_headers>(self, kept, headers);
    return kept;
}

inline py::object drop_intro_and_headers(py::handle self, py::handle question_arg, py::handle section_arg,
                                         py::handle lines_arg) {
    py::int_ question = pysem::int_arg(question_arg, "question_index");
    py::int_ section = pysem::int_arg(section_arg, "section_index");
    py::list lines = pysem::exact_list(lines_arg, "lines");
    // With `keep_empty` false, empty texts are removed too, which suits the renderers that have no
    // fixed column positions.
    return clean_lines(self, question, section, lines, false);
}

inline py::list drop_known_headers(py::handle, py::handle lines_arg, py::handle headers_arg) {
    py::list lines = pysem::exact_list(lines_arg, "lines");
    py::list headers = pysem::exact_list(headers_arg, "headers");
    Py_ssize_t first = 0;
    for (Py_ssize_t h = 0; h < size(headers); ++h) {
        // Headers are walked in order and a header that doesn't match the next stripped line is
        // skipped without using a line. Example: headers ["A","B","C"], lines [" A ","C","x"]: A
        // matches (first=1), B fails against "C", C matches (first=2), leaving ["x"]. The line is
        // stripped but the header is compared as given.
        if (first < size(lines) && equal(strip(as_text(item(lines, first))), item(headers, h))) ++first;
    }
    return slice(lines, first, PY_SSIZE_T_MAX);
}

// ---------------------------------------------------------------------------
// Schema tables

inline py::list header_texts(py::handle schema) {
    // Text forms of the schema's headers; a missing or falsy headers value gives an empty list,
    // which the callers treat as a table with no columns.
    py::list out = pysem::new_list();
    py::object headers = lookup(schema, PYSEM_LIT("headers"));
    if (!headers || !truthy(headers)) return out;
    for_each(headers, [&](py::object h) { append(out, text_form(h)); });
    return out;
}

inline py::object render_schema_table(py::handle self, py::handle schema_arg, py::handle lines_arg) {
    py::dict schema = pysem::exact_dict(schema_arg, "schema");
    py::list lines = pysem::exact_list(lines_arg, "lines");
    py::list headers = header_texts(schema);
    // No columns means no table: the empty list is falsy, so render_diagnosis_subsection falls
    // back to the subsection renderers.
    if (size(headers) == 0) return pysem::new_list();
    py::object rows = via<parse_schema_rows>(self, schema, lines);
    // A table whose rows come out empty still shows one row, "无" in the first column and blanks
    // after it. Example: 3 headers give ["无","",""].
    if (!truthy(rows)) {
        py::list placeholder = pysem::new_list();
        append(placeholder, PYSEM_LIT("无"));
        for (Py_ssize_t i = 1; i < size(headers); ++i) append(placeholder, PYSEM_LIT(""));
        py::list only = pysem::new_list();
        append(only, placeholder);
        rows = only;
    }
    return via<impl::_markdown_table>(self, headers, rows);
}

// Missing or falsy schema values fall back, so an empty "mode" behaves as "fixed".
inline py::str text_or(py::handle schema, py::handle key, py::handle fallback) {
    py::object value = lookup(schema, key);
    return text_form(value && truthy(value) ? value : py::reinterpret_borrow<py::object>(fallback));
}

inline py::object parse_schema_rows(py::handle self, py::handle schema_arg, py::handle lines_arg) {
    py::dict schema = pysem::exact_dict(schema_arg, "schema");
    py::list lines = pysem::exact_list(lines_arg, "lines");
    // Any mode other than "row_start" and "summary_pairs" takes the fixed-width path; only "issue"
    // also lets the last cell run on.
    py::str mode = text_or(schema, PYSEM_LIT("mode"), PYSEM_LIT("fixed"));
    // The row width is the number of headers, so every parser cuts rows to the table's column
    // count.
    py::int_ width = pysem::new_int(size(header_texts(schema)));
    if (equal(mode, PYSEM_LIT("row_start")))
        return via<parse_row_start_rows>(self, lines, width, text_or(schema, PYSEM_LIT("row_start"), PYSEM_LIT("")));
    if (equal(mode, PYSEM_LIT("summary_pairs"))) return via<parse_summary_pairs>(self, lines);
    bool continues = equal(mode, PYSEM_LIT("issue"));
    return via<parse_fixed_rows>(self, lines, width, keyword{"last_cell_continues", continues ? Py_True : Py_False});
}

// The last cell of a row as lines join it one by one, each join trimmed:
// the same text as repeating `(cell + "\n" + line).strip()`, built once.
class LastCell {
  public:
    // `raw` is the row's last cell as sliced from the lines; it is returned untouched when no line
    // joins it, so it may stay a non-str value.
    explicit LastCell(py::object raw) : raw_(std::move(raw)) {}

    // The first push folds `raw` and the line together as one strip would. Example: raw " a " and
    // line "b " give "a \nb", exactly as (" a " + "\n" + "b ").strip().
    void push(py::handle line_item) {
        py::str line = as_text(line_item);
        if (!pushed_) {
            pushed_ = true;
            py::str raw = as_text(raw_);
            if (pysem::is_blank(raw)) {
                start_with(strip(line));
            } else if (pysem::is_blank(line)) {
                start_with(strip(raw));
            } else {
                start_with(pysem::lstrip(raw));
                add(pysem::rstrip(line));
            }
            return;
        }
        // Once the text so far is empty, the next line starts it afresh, stripped on both sides. A
        // blank line joined to non-empty text would only be removed again by the trailing strip,
        // so it is skipped.
        if (size(pieces_) == 0)
            start_with(strip(line));
        else if (!pysem::is_blank(line))
            add(pysem::rstrip(line));
    }

    py::object value() const { return pushed_ ? py::object(join(PYSEM_LIT(""), pieces_)) : raw_; }

  private:
    void start_with(py::str s) {
        // Empty pieces are never stored, which keeps "pieces_ is empty" equal to "the text so far
        // is empty".
        if (length(s)) append(pieces_, s);
    }
    void add(py::str s) {
        append(pieces_, PYSEM_LIT("\n"));
        append(pieces_, s);
    }

    py::object raw_;
    py::list pieces_ = pysem::new_list();
    bool pushed_ = false;
};

inline py::list parse_fixed_rows(py::handle self, py::handle lines_arg, py::handle width_arg,
                                 py::handle continues_arg) {
    py::list lines = pysem::exact_list(lines_arg, "lines");
    py::int_ width = pysem::int_arg(width_arg, "width");
    bool continues = truthy(continues_arg);
    // The width is clamped into a long long so that a huge int from Python can't overflow the
    // arithmetic below.
    long long w = pysem::clamp_ll(width);
    py::list rows = pysem::new_list();
    if (w < 1) return rows; // a table without columns has no rows
    Py_ssize_t n = size(lines), index = 0;
    while (index < n) {
        if (n - index < w) {
            py::list rest = slice(lines, index, n);
            if (size(rows)) {
                py::object last_row = item(rows, size(rows) - 1);
                py::int_ last_index = pysem::new_int(-1);
                py::list cells = pysem::new_list();
                // The last row is the one _pad_row returned, and its last cell is read and written
                // through Python indexing with -1 rather than a list slot.
                append(cells, pysem::steal(PyObject_GetItem(last_row.ptr(), last_index.ptr())));
                extend(cells, rest);
                py::str joined = strip(join(PYSEM_LIT("\n"), cells));
                if (PyObject_SetItem(last_row.ptr(), last_index.ptr(), joined.ptr()) < 0) pysem::throw_pending();
            } else {
                // With no full row at all, the short remainder becomes the only row, padded to the
                // width.
                append(rows, via<impl::_pad_row>(self, rest, width));
            }
            break;
        }
        py::list row = slice(lines, index, index + static_cast<Py_ssize_t>(w));
        index += static_cast<Py_ssize_t>(w);
        // In continuation mode, the lines after a full row keep joining its last cell until one
        // looks like the start of the next row. The remaining count is passed along so that a tail
        // too short for a row is always absorbed.
        if (continues) {
            LastCell last(item(row, size(row) - 1));
            while (index < n && !truthy(via<looks_like_next_row_start>(self, item(lines, index),
                                                   pysem::new_int(n - index), width))) {
                last.push(item(lines, index));
                ++index;
            }
            set_at(row, size(row) - 1, last.value());
        }
        append(rows, via<impl::_pad_row>(self, row, width));
    }
    return rows;
}

inline py::object parse_row_start_rows(py::handle self, py::handle lines_arg, py::handle width_arg,
                                       py::handle row_start_arg) {
    py::list lines = pysem::exact_list(lines_arg, "lines");
    py::int_ width = pysem::int_arg(width_arg, "width");
    py::str row_start = pysem::exact_str(row_start_arg, "row_start");
    long long w = pysem::clamp_ll(width);
    auto issue_rows = [&] {
        return via<parse_fixed_rows>(self, lines, width, keyword{"last_cell_continues", Py_True});
    };
    // An empty row_start pattern can't mark rows, so the lines are parsed as fixed rows whose last
    // cell continues, the same way as "issue" mode.
    if (length(row_start) == 0) return issue_rows();
    // The pattern is compiled case-insensitively and searched anywhere in the line, not only at
    // its start.
    py::object search = pysem::getattr(compiled(row_start, kIgnoreCase), PYSEM_LIT("search"));
    std::optional<patterns::leading_ideographs> lead = patterns::leading_ideographs::of(row_start);
    std::vector<Py_ssize_t> starts;
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        py::object line = item(lines, i);
        // A cheap check on the pattern's leading ideographs skips lines that can't match, without
        // running the regex on them.
        if (lead && lead->rules_out(line)) continue;
        if (!call(search, line).is_none()) starts.push_back(i);
    }
    // When no line matches, the fixed continuation parse is used instead of yielding no rows.
    if (starts.empty()) return issue_rows();

    py::list rows = pysem::new_list();
    // Each start runs up to the next start or the end; lines before the first start belong to no
    // row and are dropped.
    for (size_t k = 0; k < starts.size(); ++k) {
        // The lines may have changed while the rows before were padded: a
        // chunk past their end is empty.
        Py_ssize_t begin = starts[k], end = std::max(begin, k + 1 < starts.size() ? starts[k + 1] : size(lines));
        // chunk[:width - 1] and chunk[width - 1:]; below width 1 the cut counts from the end.
        Py_ssize_t split = begin + slice_bound(minus_one(w), end - begin);
        py::list row = slice(lines, begin, split);
        append(row, strip(join(PYSEM_LIT("\n"), slice(lines, split, end))));
        append(rows, via<impl::_pad_row>(self, row, width));
    }
    return rows;
}

inline py::list parse_summary_pairs(py::handle, py::handle lines_arg) {
    py::list lines = pysem::exact_list(lines_arg, "lines");
    py::list rows = pysem::new_list();
    // Lines pair up as (label, value) two at a time; an odd last line gets an empty value.
    // Example: 5 lines give 3 rows, the last being [e, ""].
    for (Py_ssize_t i = 0; i < size(lines); i += 2) {
        py::list row = pysem::new_list();
        append(row, item(lines, i));
        append(row, i + 1 < size(lines) ? item(lines, i + 1) : py::object(PYSEM_LIT("")));
        append(rows, row);
    }
    return rows;
}

inline py::bool_ looks_like_next_row_start(py::handle, py::handle line_arg, py::handle remaining_arg, py::handle width_arg) {
    py::str line = pysem::exact_str(line_arg, "line");
    py::int_ remaining = pysem::int_arg(remaining_arg, "remaining_count");
    py::int_ width = pysem::int_arg(width_arg, "width");
    // Too few lines left to fill a row means this line can't start one.
    if (less(remaining, width)) return false;
    py::str t = strip(line);
    pysem::text_view v(t);
    if (v.empty()) return false;
    // Lines opening with a list marker, dash, quote, bracket or colon read as the rest of the
    // previous cell.
    if (one_of(v[0], U"-•*—–\"'（(:：")) return false;
    // A line matching the row-start regex starts a row at any length; the quick rule-out only
    // saves running the regex.
    if (!patterns::kRowStart.rules_out(t) && !call(state().row_start_match, t).is_none()) return true;
    // Without that match, a line of 35 or more characters, or one ending in sentence punctuation
    // or a colon, is taken as running text that continues the cell.
    if (v.size() >= 35) return false;
    if (one_of(v[v.size() - 1], U"。.；;，,：:")) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Renderers of the subsections without a table

inline py::list placeholder_list() {
    py::list out = pysem::new_list();
    append(out, PYSEM_LIT("无"));
    return out;
}

// The first line that is not a count becomes a "> " quote title. Later plain lines, and every
// count line, follow after one blank line.
inline py::list render_title_content(py::handle, py::handle lines_arg) {
    py::list lines = pysem::exact_list(lines_arg, "lines");
    if (size(lines) == 0) return placeholder_list();
    State &st = state();
    py::list title = pysem::new_list(), rest = pysem::new_list();
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        py::object line = item(lines, i);
        // A count line is bolded with its surrounding brackets removed; for example "（120/200）"
        // becomes "**120/200**".
        if (!call(st.count_search, line).is_none()) {
            py::str s = as_text(line);
            pysem::text_view v(s);
            Py_ssize_t begin = 0, end = v.size();
            while (begin < end && one_of(v[begin], U"（）()")) ++begin;
            while (end > begin && one_of(v[end - 1], U"（）()")) --end;
            append(rest, concat({PYSEM_LIT("**"), pysem::substr(s, begin, end), PYSEM_LIT("**")}));
        } else if (size(title) == 0) {
            append(title, concat({PYSEM_LIT("> "), text_form(line)}));
        } else {
            append(rest, line);
        }
    }
    if (size(rest) == 0) return title;
    append(title, PYSEM_LIT(""));
    extend(title, rest);
    return title;
}

// The first line is the bold quoted title, and any further lines are rendered as plain lines under
// a fixed comparison heading.
inline py::list render_optimized_title(py::handle self, py::handle lines_arg) {
    py::list lines = pysem::exact_list(lines_arg, "lines");
    if (size(lines) == 0) return placeholder_list();
    py::list out = pysem::new_list();
    append(out, concat({PYSEM_LIT("> **"), text_form(item(lines, 0)), PYSEM_LIT("**")}));
    if (size(lines) > 1) {
        append(out, PYSEM_LIT(""));
        append(out, PYSEM_LIT("#### 优化对比说明"));
        extend(out, via<render_plain_lines>(self, slice(lines, 1, PY_SSIZE_T_MAX)));
    }
    return out;
}

inline py::object render_bullet_content(py::handle self, py::handle lines_arg) {
    py::list lines = pysem::exact_list(lines_arg, "lines");
    if (size(lines) == 0) return placeholder_list();
    State &st = state();
    py::str heading = PYSEM_LIT("#### Bullet "), colon = PYSEM_LIT("：");
    py::list out = pysem::new_list();
    long long counter = 1;
    Py_ssize_t n = size(lines);
    for (Py_ssize_t i = 0; i < n;) {
        py::object line = item(lines, i);
        // When kNoIdeograph rules the line out, none of the number, bullet or caption regexes are
        // run, and the line is kept as it stands.
        bool ideograph = patterns::kNoIdeograph.rules_out(line); // no match of the three patterns
        py::object number = ideograph ? py::none() : call(st.number_match, line);
        py::object bullet = ideograph ? py::none() : call(st.bullet_match, line);
        // A number line takes the next line as its text and uses up both. On the last line there
        // is no next line, so it falls through to the bullet check.
        if (!number.is_none() && i + 1 < n) {
            append(out, concat({heading, text_form(group(number, 1)), colon,
                                text_form(item(lines, i + 1))}));
            i += 2;
            continue;
        }
        if (!bullet.is_none()) {
            py::str digits = text_form(group(bullet, 1));
            py::str rest = strip(text_form(group(bullet, 2)));
            // A bullet with nothing after its digits becomes a bare "#### Bullet N" heading
            // without the colon.
            append(out, length(rest) ? concat({heading, digits, colon, rest}) : concat({heading, digits}));
            ++i;
            continue;
        }
        // Caption lines are numbered from a counter of their own, starting at 1, so only the first
        // 8 of them become headings.
        if (counter <= 8 && !ideograph && !call(st.caption_match, line).is_none()) {
            append(out, concat({heading, decimal(counter), colon, text_form(line)}));
            ++counter;
        } else {
            append(out, line);
        }
        ++i;
        // The number and bullet branches `continue` past this step, so only caption and plain
        // lines get a blank line after them, and never after the final line.
        if (i < n && truthy(item(out, size(out) - 1))) append(out, PYSEM_LIT(""));
    }
    return via<impl::_trim_blank>(self, out);
}

inline py::bool_ looks_like_summary_heading(py::handle, py::handle line_arg) {
    py::str line = pysem::exact_str(line_arg, "line");
    py::str t = strip(line);
    pysem::text_view v(t);
    // A heading is short (1–28 characters after stripping) and doesn't end like a sentence; unlike
    // the row-start check, a trailing colon is still allowed.
    return !v.empty() && v.size() <= 28 && !one_of(v[v.size() - 1], kSentenceEnds);
}

inline py::list render_summary_bullets(py::handle self, py::handle lines_arg) {
    py::list lines = pysem::exact_list(lines_arg, "lines");
    if (size(lines) == 0) return placeholder_list();
    py::str dash = PYSEM_LIT("- "), bold = PYSEM_LIT("- **"), space = PYSEM_LIT(" ");
    py::list out = pysem::new_list();
    py::list joining = pysem::new_list(); // pieces of the last output line while lines join it
    // Lines that join a bolded line are gathered as pieces and written once, replacing that line,
    // when another kind of line or the end arrives.
    auto flush = [&] {
        if (size(joining)) {
            set_at(out, size(out) - 1, join(PYSEM_LIT(""), joining));
            joining = pysem::new_list();
        }
    };
    long long counter = 1;
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        py::object line = item(lines, i);
        if (starts_with(as_text(line), dash)) {
            flush();
            append(out, line);
        } else if (truthy(via<looks_like_summary_heading>(self, line))) {
            flush();
            append(out, concat({PYSEM_LIT("- **"), decimal(counter), PYSEM_LIT("** "), line}));
            ++counter;
        } else if (size(out) && starts_with(as_text(item(out, size(out) - 1)), bold)) {
            if (size(joining) == 0) append(joining, item(out, size(out) - 1));
            append(joining, space);
            append(joining, as_text(line));
        } else {
            flush();
            append(out, line);
        }
    }
    // Without this final flush, a joined run at the end would be lost.
    flush();
    return out;
}

inline py::object render_plain_lines(py::handle self, py::handle lines_arg) {
    py::list lines = pysem::exact_list(lines_arg, "lines");
    if (size(lines) == 0) return placeholder_list();
    State &st = state();
    py::str dash = PYSEM_LIT("- "), heading = PYSEM_LIT("#### ");
    py::list out = pysem::new_list();
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        py::object line = item(lines, i);
        // Step lines become "#### " headings with a blank line before them; lines that are already
        // "- " items are never promoted.
        if (!starts_with(as_text(line), dash) && !patterns::kNoIdeograph.rules_out(line) &&
            !call(st.step_match, line).is_none()) {
            append(out, PYSEM_LIT(""));
            append(out, concat({heading, line}));
        } else {
            append(out, line);
        }
    }
    return via<impl::_trim_blank>(self, out);
}

inline py::object render_diagnosis_subsection(py::handle self, py::handle question_arg, py::handle section_arg,
                                              py::handle lines_arg) {
    py::int_ question = pysem::int_arg(question_arg, "question_index");
    py::int_ section = pysem::int_arg(section_arg, "section_index");
    py::list lines = pysem::exact_list(lines_arg, "lines");
    // The schema is chosen by the (question, section) pair; when there is none, the dispatch below
    // decides the format.
    py::object schema = schema_of(question, section);
    py::object headers = headers_of(schema);
    // On the table road an empty value is a cell of its own: dropping it
    // would move every later value one column to the left.
    py::object cleaned = headers && truthy(headers) ? clean_lines(self, question, section, lines, true)
                                                    : via<drop_intro_and_headers>(self, question, section, lines);
    // A schema table is tried first; a falsy result, such as a schema without headers, falls
    // through to the fixed renderers.
    if (schema && truthy(schema)) {
        py::object table = via<render_schema_table>(self, schema, cleaned);
        if (truthy(table)) return table;
    }
    // The indexes are clamped before comparing, so very large ints simply reach the plain-lines
    // default.
    long long q = pysem::clamp_ll(question), s = pysem::clamp_ll(section);
    if (q == 1 && s == 1) return via<render_title_content>(self, cleaned);
    if (q == 1 && s == 3) return via<render_optimized_title>(self, cleaned);
    if (q == 2 && (s == 1 || s == 3)) return via<render_bullet_content>(self, cleaned);
    if ((q == 2 || q == 5 || q == 7) && s == 4) return via<render_summary_bullets>(self, cleaned);
    return via<render_plain_lines>(self, cleaned);
}

} // namespace telvara::official
