// Argument conversion by kind. Bodies read arguments by parameter name; an omitted argument holds
// the default object of its signature, so it converts exactly as if the caller had written it.
#include "lib/frame.hpp"

#include <bit>
#include <cstring>

namespace tavrin_py::lib::frame {

// Serves error messages, so its own failures must not surface: each one is cleared and answered
// with "object", which leaves the caller free to set the error it was building.
std::string type_name(PyObject* o) {
  Ref n(PyType_GetName(Py_TYPE(o)));
  if (!n) {
    PyErr_Clear();
    return "object";
  }
  const char* s = PyUnicode_AsUTF8AndSize(n.get(), nullptr);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return s;
}

// Runs after the parser, which leaves the slot of an omitted argument null. The pointers copied
// here are borrowed from Params, which keeps them. A default written "..." is null there too, so
// its slot stays empty until at() or pair() deals with it.
void Args::fill_defaults() {
  for (std::size_t i = 0; i < p_->defaults.size(); ++i)
    if (!v_[i]) v_[i] = p_->defaults[i];
}

// Linear search over the signature's names. An unknown name is a mistake in the binding rather
// than in the call, hence Panic and not a Python TypeError.
int Args::index(std::string_view name) const {
  for (std::size_t i = 0; i < p_->names.size(); ++i)
    if (p_->names[i] == name) return static_cast<int>(i);
  throw Panic{p_->name + " has no parameter '" + std::string(name) + "'"};
}

// Returns a borrowed reference. Parameters whose default is "..." have to be read without this
// method when omitted, as pair() does by looking at v_ directly.
PyObject* Args::at(int i) const {
  if (!v_[i])
    throw Panic{p_->name + ": the default of '" + p_->names[static_cast<std::size_t>(i)] +
                "' is written \"...\" and must be given by the binding"};
  return v_[i];
}

void Args::type_error(int i, const std::string& msg) const {
  raise(PyExc_TypeError, "argument '" + p_->names[static_cast<std::size_t>(i)] + "': " + msg);
}

// Needs a pending Python error. TypeError and OverflowError, including their subclasses, are
// raised again as the base type with the argument's name in front; other errors pass through
// raise_pending() unchanged.
void Args::conversion_failed(int i) const {
  // Both name the argument; the type stays the interpreter's.
  PyObject* kind = nullptr;
  if (PyErr_ExceptionMatches(PyExc_TypeError))
    kind = PyExc_TypeError;
  else if (PyErr_ExceptionMatches(PyExc_OverflowError))
    kind = PyExc_OverflowError;
  else
    raise_pending();
  // The fetch clears the pending error and hands over three references, which are released below.
  // Normalizing makes ev a real exception instance, so that its str() is the message.
  PyObject *et, *ev, *tb;
  PyErr_Fetch(&et, &ev, &tb);
  PyErr_NormalizeException(&et, &ev, &tb);
  std::string msg = "invalid type";
  if (ev) {
    Ref s(PyObject_Str(ev));
    if (s) {
      if (const char* c = PyUnicode_AsUTF8AndSize(s.get(), nullptr)) msg = c;
    }
    // Turning the exception into text can itself fail. That error is dropped and "invalid type"
    // stands in for the message.
    PyErr_Clear();
  }
  Py_XDECREF(et);
  Py_XDECREF(ev);
  Py_XDECREF(tb);
  raise(kind, "argument '" + p_->names[static_cast<std::size_t>(i)] + "': " + msg);
}

double Args::f64_at(int i) const {
  double d = PyFloat_AsDouble(at(i));
  // -1.0 is both a legal value and the error return, so only a pending error tells them apart.
  if (d == -1.0 && PyErr_Occurred()) conversion_failed(i);
  return d;
}

double Args::f64(std::string_view name) const { return f64_at(index(name)); }

// Absence is settled before conversion, so an argument that is given but cannot be converted
// raises instead of becoming nullopt.
std::optional<double> Args::opt_f64(std::string_view name) const {
  const int i = index(name);
  if (!given(i)) return std::nullopt;
  return f64_at(i);
}

// PyNumber_Index takes int and anything with __index__, such as NumPy integers, and refuses
// floats, so 3.0 is not quietly taken as 3. On failure the Python error is left pending for the
// caller and out is not written.
static bool to_u64(PyObject* o, std::uint64_t& out) {
  Ref idx(PyNumber_Index(o));
  if (!idx) return false;
  unsigned long long r = PyLong_AsUnsignedLongLong(idx.get());
  // 2^64-1 is a valid count and equals the error return, hence the second test. Negative numbers
  // end here as an OverflowError.
  if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = r;
  return true;
}

std::uint64_t Args::count_at(int i) const {
  std::uint64_t r;
  if (!to_u64(at(i), r)) conversion_failed(i);
  return r;
}

std::uint64_t Args::count(std::string_view name) const { return count_at(index(name)); }

std::optional<std::uint64_t> Args::opt_count(std::string_view name) const {
  const int i = index(name);
  if (!given(i)) return std::nullopt;
  return count_at(i);
}

std::uint32_t Args::seed(std::string_view name) const {
  const int i = index(name);
  std::uint64_t r = count_at(i);
  // Without this test the cast below would wrap: 4294967296 would become seed 0. Negative seeds
  // have already failed in count_at().
  if (r > 0xFFFFFFFFull)
    raise(PyExc_OverflowError, "argument '" + std::string(name) + "': seed must be in 0..4294967295");
  return static_cast<std::uint32_t>(r);
}

// Signed counterpart of count_at(): the same __index__ rule, with values outside 64 signed bits
// reported as OverflowError.
std::int64_t Args::integer_at(int i) const {
  Ref idx(PyNumber_Index(at(i)));
  if (!idx) conversion_failed(i);
  long long r = PyLong_AsLongLong(idx.get());
  if (r == -1 && PyErr_Occurred()) conversion_failed(i);
  return r;
}

std::int64_t Args::integer(std::string_view name) const { return integer_at(index(name)); }

std::optional<std::int64_t> Args::opt_integer(std::string_view name) const {
  const int i = index(name);
  if (!given(i)) return std::nullopt;
  return integer_at(i);
}

bool Args::flag(std::string_view name) const {
  const int i = index(name);
  PyObject* o = at(i);
  // Only bool and NumPy's bool_ pass. Testing plain truth would let 0, 1, a list or a string
  // through as a flag.
  if (PyBool_Check(o) || PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(numpy().bool_))) {
    int t = PyObject_IsTrue(o);
    if (t < 0) conversion_failed(i);
    return t != 0;
  }
  type_error(i, "expected bool, got " + type_name(o));
}

std::string Args::str(std::string_view name) const {
  const int i = index(name);
  PyObject* o = at(i);
  if (!PyUnicode_Check(o)) type_error(i, "expected str, got " + type_name(o));
  Py_ssize_t n = 0;
  // The length is taken along so that text with an embedded null is kept whole. A lone surrogate
  // has no UTF-8 form; its UnicodeEncodeError is a ValueError, so conversion_failed() leaves it as
  // it is.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) conversion_failed(i);
  return std::string(s, static_cast<std::size_t>(n));
}

std::string Args::path(std::string_view name) const {
  std::string s = str(name);
  // A function taking a C string would stop at the null and act on a shorter path than the one
  // given.
  if (s.find('\0') != std::string::npos) raise_value("embedded null byte");
  return s;
}

template <class T, class F>
static std::vector<T> sequence_of(const Args& a, PyObject* o, int i, const char* what, F item) {
  // A str is itself a sequence and would otherwise be split into characters: "ab" would read as
  // ["a", "b"].
  if (PyUnicode_Check(o) || !PySequence_Check(o))
    a.type_error(i, std::string("expected a sequence of ") + what + ", got " + type_name(o));
  Py_ssize_t n = PySequence_Size(o);
  // Having the sequence interface does not promise a length. A zero-dimensional NumPy array fails
  // here, and its own error is passed on.
  if (n < 0) raise_pending();
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    // GetItem returns a new reference, and Ref drops it on each turn, also when item() throws.
    Ref it(PySequence_GetItem(o, k));
    if (!it) raise_pending();
    out.push_back(item(it.get()));
  }
  return out;
}

std::vector<std::string> Args::str_list(std::string_view name) const {
  const int i = index(name);
  return sequence_of<std::string>(*this, at(i), i, "str", [&](PyObject* it) {
    if (!PyUnicode_Check(it)) type_error(i, "expected a sequence of str, found an item of type " + type_name(it));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(it, &n);
    if (!s) conversion_failed(i);
    return std::string(s, static_cast<std::size_t>(n));
  });
}

std::vector<std::uint64_t> Args::count_list_at(int i) const {
  return sequence_of<std::uint64_t>(*this, at(i), i, "non-negative int", [&](PyObject* it) {
    std::uint64_t r;
    // Errors name the argument, not the position: in [3, -1] the second item raises an
    // OverflowError for the whole list.
    if (!to_u64(it, r)) conversion_failed(i);
    return r;
  });
}

std::vector<std::uint64_t> Args::count_list(std::string_view name) const { return count_list_at(index(name)); }

std::optional<std::vector<std::uint64_t>> Args::opt_count_list(std::string_view name) const {
  const int i = index(name);
  if (!given(i)) return std::nullopt;
  return count_list_at(i);
}

std::pair<double, double> Args::pair(std::string_view name, std::pair<double, double> unwritten) const {
  const int i = index(name);
  // Read without at(), which would panic on the null slot that an omitted "..." default leaves.
  PyObject* o = v_[i];
  // The signature shows this default as "...": passing that is passing the default.
  if (!o || o == Py_Ellipsis) return unwritten;
  if (!PyTuple_Check(o)) type_error(i, "expected a tuple of two floats, got " + type_name(o));
  Py_ssize_t n = PyTuple_Size(o);
  // A tuple of the wrong length has the right type but a bad value, so this is a ValueError. It
  // also keeps the two PyTuple_GetItem calls below in range.
  if (n != 2)
    raise_value("argument '" + std::string(name) + "': expected tuple of length 2, but got tuple of length " +
                std::to_string(n));
  double v[2];
  for (int k = 0; k < 2; ++k) {
    v[k] = PyFloat_AsDouble(PyTuple_GetItem(o, k));
    if (v[k] == -1.0 && PyErr_Occurred()) conversion_failed(i);
  }
  return {v[0], v[1]};
}

// Takes a read-only request for the array's memory and keeps the view in arrays_[i]; the returned
// reference points there. Subclasses of ndarray are accepted, lists are not converted.
const ArrayArg& Args::buffer(int i, bool boolean) {
  PyObject* o = at(i);
  const char* want = boolean ? "a bool numpy.ndarray" : "a float64 numpy.ndarray";
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(numpy().ndarray)))
    type_error(i, std::string("expected ") + want + ", got " + type_name(o));
  ArrayArg& a = arrays_[i];
  // Arrays that export no buffer at all (object, datetime dtypes) are of the wrong type as well.
  bool ok = PyObject_GetBuffer(o, &a.view_, PyBUF_RECORDS_RO) == 0;
  std::string_view f;
  if (ok) {
    // Set before the dtype is judged: type_error() throws, and the destructor of ArrayArg releases
    // the view only when held_ is true.
    a.held_ = true;
    // In the buffer protocol a missing format means unsigned bytes. Prefixes that mean native
    // order are then stripped, so on a little-endian machine "<d" becomes "d" and passes, while
    // ">d" keeps its prefix and is refused.
    f = a.view_.format ? a.view_.format : "B";
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little)))
      f.remove_prefix(1);
    ok = boolean ? (f == "?" && a.view_.itemsize == 1) : (f == "d" && a.view_.itemsize == 8);
  } else {
    PyErr_Clear();
  }
  if (!ok) {
    std::string dt = "unknown";
    Ref d(PyObject_GetAttrString(o, "dtype"));
    if (d) {
      Ref s(PyObject_Str(d.get()));
      if (s) {
        if (const char* c = PyUnicode_AsUTF8AndSize(s.get(), nullptr)) dt = c;
      }
    }
    // Looking up the dtype is best effort; a failure there must not stay pending beside the
    // TypeError raised next.
    PyErr_Clear();
    // A prefix still present here marks foreign byte order. The note explains why an array of
    // 8-byte floats is refused although its dtype looks right.
    if (!boolean && f.size() == 2 && (f[0] == '<' || f[0] == '>' || f[0] == '!') && f[1] == 'd')
      dt += " (non-native byte order)";
    type_error(i, std::string("expected ") + want + (boolean ? "" : " in native byte order") + ", got dtype " + dt);
  }
  return a;
}

const ArrayArg& Args::array(std::string_view name) { return buffer(index(name), false); }

const ArrayArg* Args::opt_array(std::string_view name) {
  const int i = index(name);
  return given(i) ? &buffer(i, false) : nullptr;
}

const ArrayArg* Args::opt_bool_array(std::string_view name) {
  const int i = index(name);
  return given(i) ? &buffer(i, true) : nullptr;
}

}  // namespace tavrin_py::lib::frame
