// Pieces of the Keepa trace writer: one event per line, and the append to the
// trace file that never raises for an output failure.
#pragma once

#include "common/pysem.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gatlow {

// The message with CR and LF written as the two-character escapes \r and \n,
// so that a client cannot start a line of its own through a path, a header
// name or a query key.
inline py::str one_line(py::handle message) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(message.ptr());
    if (PyUnicode_FindChar(message.ptr(), '\n', 0, size, 1) == -1 &&
        PyUnicode_FindChar(message.ptr(), '\r', 0, size, 1) == -1)
        return py::reinterpret_borrow<py::str>(message);
    py::str cr("\r"), lf("\n"), cr_escape("\\r"), lf_escape("\\n");
    py::object once = pysem::steal(PyUnicode_Replace(message.ptr(), cr.ptr(), cr_escape.ptr(), -1));
    return pysem::steal_as<py::str>(PyUnicode_Replace(once.ptr(), lf.ptr(), lf_escape.ptr(), -1));
}

namespace detail {

// Runs one system call `op` (returning -1 with errno on failure) with the GIL
// released: a trace file on a FIFO without a reader or on a hung mount must
// not stop the other threads. An interrupted call takes the GIL back only to
// run the signal handlers; an exception they raise propagates, else the call
// is made again. Returns op's result with errno as the call left it.
template <class Op> auto without_gil(Op &&op) {
    for (;;) {
        decltype(op()) result;
        int error;
        Py_BEGIN_ALLOW_THREADS
        result = op();
        error = errno;
        Py_END_ALLOW_THREADS
        if (result >= 0 || error != EINTR) {
            errno = error;
            return result;
        }
        if (PyErr_CheckSignals() < 0) pysem::throw_pending();
    }
}

// mkdir -p, as a loop: a path of any depth takes no more C stack than one
// level. The directory itself is tried first (one call when it exists), then
// each missing ancestor upwards until one exists, then back down. A failure
// is left to open() to judge.
inline void make_dirs(std::string dir) {
    std::vector<std::size_t> pending; // ends of the levels still to make, deepest first
    std::size_t end = dir.size();
    for (;;) {
        char kept = dir[end];
        dir[end] = '\0';
        int made = without_gil([&] { return ::mkdir(dir.c_str(), 0777); });
        int error = errno;
        dir[end] = kept;
        if (made == 0 || error == EEXIST) {
            if (pending.empty()) return;
            end = pending.back();
            pending.pop_back();
            continue;
        }
        std::size_t slash = end ? dir.find_last_of('/', end - 1) : std::string::npos;
        if (error != ENOENT || slash == std::string::npos || slash == 0) return;
        pending.push_back(end);
        end = slash;
    }
}

} // namespace detail

// Appends `line` (text, UTF-8 encoded) to the file at `path` (a path-like
// object), creating missing directories first, opened and closed for this one
// line. Returns false when the line could not be stored; raises only the
// Python errors of reading `path` and `line` and of signal handlers. No file
// system call runs with the GIL held.
inline bool append_line(py::handle path, py::handle line) {
    py::object fspath = pysem::steal(PyOS_FSPath(path.ptr()));
    py::bytes encoded_path = PyBytes_Check(fspath.ptr())
                                 ? py::reinterpret_borrow<py::bytes>(fspath)
                                 : pysem::steal_as<py::bytes>(PyUnicode_EncodeFSDefault(fspath.ptr()));
    std::string file(PyBytes_AS_STRING(encoded_path.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded_path.ptr())));
    if (file.find('\0') != std::string::npos) return false;
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
    if (!utf8) pysem::throw_pending();
    // A copy: while the GIL is released nothing Python owns is read.
    std::string text(utf8, static_cast<std::size_t>(size));

    if (std::size_t slash = file.find_last_of('/'); slash != std::string::npos && slash != 0)
        detail::make_dirs(file.substr(0, slash));
    int fd = detail::without_gil([&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666); });
    if (fd < 0) return false;
    // Closed here, not by a destructor: a thread that Python ends at exit
    // while it waits for the GIL unwinds without it, and must not release it.
    // Not retried on EINTR: the descriptor is gone either way.
    auto close = [fd] { detail::without_gil([fd] { ::close(fd); return 0; }); };
    // O_APPEND puts each write at the end; a short write goes on with the rest.
    try {
        for (std::size_t done = 0; done < text.size();) {
            ssize_t written = detail::without_gil([&] { return ::write(fd, text.data() + done, text.size() - done); });
            if (written < 0) {
                close();
                return false;
            }
            done += static_cast<std::size_t>(written);
        }
    } catch (py::error_already_set &) { // a signal handler raised
        close();
        throw;
    }
    close();
    return true;
}

} // namespace gatlow
