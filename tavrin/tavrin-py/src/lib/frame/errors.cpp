// Python exceptions: raising, the library error mapping and the panic type.
#include "lib/frame.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iterator>

namespace tavrin_py::lib::frame {

// Sets the Python error first and then throws PyErrSet, which carries no details of its own:
// whoever catches it finds the error in the interpreter.
void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw PyErrSet{};
}

void raise_pending() {
  // PyErrSet promises a pending error. If a call failed without setting one, SystemError keeps
  // that promise.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the interpreter failed without an error");
  throw PyErrSet{};
}

// Wraps calls that return null on failure, so that they can be nested in one expression.
PyObject* check(PyObject* o) {
  if (!o) raise_pending();
  return o;
}

void raise_lib(const tavrin::TavrinError& e, ErrClass cls) {
  using K = tavrin::TavrinError::Kind;
  switch (cls) {
    case ErrClass::Os: raise(PyExc_OSError, e.to_string());
    case ErrClass::Ransac:
      // Too few channels is the one kind reported as OSError in this class, and with message()
      // instead of to_string().
      if (e.kind() == K::TooFewChannels) raise(PyExc_OSError, e.message());
      raise_value(e.to_string());
    case ErrClass::Value: break;
  }
  raise_value(e.to_string());
}

void raise_file(const tavrin::TavrinError& e, const std::string& path, bool args_are_values) {
  using K = tavrin::TavrinError::Kind;
  // Only an error with a non-zero system code takes this path; others go on to the choice by kind
  // below.
  if (const tavrin::IoError* io = e.io_error(); io && io->code) {
    // OSError(errno, strerror, filename) picks the subclass for the errno itself.
    PyObject* name = check(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    // The N format hands the reference to name over to the tuple, so it is not released
    // separately.
    Ref args(check(Py_BuildValue("(isN)", io->code.value(), io->text.c_str(), name)));
    Ref exc(check(PyObject_CallObject(PyExc_OSError, args.get())));
    // Calling OSError with an errno may yield a subclass, such as FileNotFoundError for ENOENT.
    // The object's actual type is therefore raised, so that callers can catch the subclass.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw PyErrSet{};
  }
  // With args_are_values, the kinds that blame a parameter become ValueError. The rest, and all of
  // them without it, stay OSError.
  if (args_are_values) {
    switch (e.kind()) {
      case K::InvalidParameter:
      case K::InvalidSamplingRate:
      case K::InvalidChannelCount:
      case K::DimensionMismatch: raise_value(e.to_string());
      default: break;
    }
  }
  raise(PyExc_OSError, e.to_string());
}

// Past 15 digits nobody reads a count digit by digit: six significant ones, as %.6g prints them.
std::string fmt_count(double count) {
  char buf[48];
  std::snprintf(buf, sizeof buf, std::fabs(count) < 1e15 ? "%.0f" : "%.6g", count);
  return buf;
}

namespace {
// Steps by 1000, not 1024: 1.5e9 is divided three times and prints as "1.5 GB". Beyond the last
// unit the number keeps growing, and %.6g keeps it short.
std::string bytes_text(double bytes) {
  static const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t u = 0;
  while (bytes >= 1000.0 && u + 1 < std::size(units)) bytes /= 1000.0, ++u;
  char buf[48];
  std::snprintf(buf, sizeof buf, bytes < 1000.0 ? "%.1f %s" : "%.6g %s", bytes, units[u]);
  return buf;
}
}  // namespace

// Each sample counts as an 8-byte double, so 1000000 gives "1000000 samples (8.0 MB)".
std::string samples_text(double count) { return fmt_count(count) + " samples (" + bytes_text(count * 8.0) + ")"; }

// Compares with the installed memory, not with what is free, so it stops only requests that could
// not fit at all. If the system does not report its size, the check is skipped.
void require_memory(const std::string& what, double bytes) {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return;
  const double total = static_cast<double>(pages) * static_cast<double>(page);
  // The negated form refuses NaN as well. Working in double lets sizes beyond the integer range be
  // compared.
  if (!(bytes <= total))
    raise_value(what + " asks for " + bytes_text(bytes) + " of memory, more than this machine's " + bytes_text(total));
}

PyObject* panic_type() {
  // Derived directly from BaseException so that `except Exception` does not swallow it.
  static PyObject* t = PyErr_NewExceptionWithDoc("tavrin.PanicException", "An internal failure of the tavrin module.",
                                                 PyExc_BaseException, nullptr);
  return t;
}

}  // namespace tavrin_py::lib::frame
