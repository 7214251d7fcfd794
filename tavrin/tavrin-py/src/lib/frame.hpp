#pragma once
// The shared frame of every binding: registration tables, argument conversion, array helpers,
// result arrays, error mapping, borrow flags and interpreter-lock release. Defined by concern in
// frame/: errors, array_input, block (result-block allocation), result_arrays, arguments,
// registry, classes.
//
// Built against the stable ABI only: no NumPy C API. Arrays come in through the buffer protocol and
// go out as numpy.ndarray(shape, float64, buffer=holder), so the holder that owns the library's
// buffer is the array's base and nothing is copied.

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <tavrin/util/buffer.hpp>
#include <tavrin/error.hpp>
#include <tavrin/util/ascii.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin_py::lib::frame {

// A Python exception is set; unwind to the call guard, which returns NULL.
struct PyErrSet {};

// An internal failure: raised as the panic exception (derived from BaseException).
struct Panic {
  std::string message;
};

[[noreturn]] void raise(PyObject* type, const std::string& msg);
[[noreturn]] inline void raise_value(const std::string& msg) { raise(PyExc_ValueError, msg); }
[[noreturn]] void raise_pending();  // the interpreter set an error (SystemError if it did not)
PyObject* check(PyObject* o);       // o, or raise_pending() when NULL

// Library errors: OSError for the readers, ValueError for the rest.
enum class ErrClass { Value, Os, Ransac };
[[noreturn]] void raise_lib(const tavrin::TavrinError& e, ErrClass cls = ErrClass::Value);
template <class T>
T unwrap(tavrin::Result<T>&& r, ErrClass cls = ErrClass::Value) {
  if (!r) raise_lib(r.error(), cls);
  return std::move(*r);
}
inline void unwrap(tavrin::Status&& r, ErrClass cls = ErrClass::Value) {
  if (!r) raise_lib(r.error(), cls);
}

// Library errors of a call on the file `path`. An operating-system failure becomes the standard
// OSError subclass for its errno (FileNotFoundError, PermissionError, ...) with errno, text and the
// path set; an invalid argument (a value, a name, the rate) is a ValueError when `args_are_values`
// (a writer's arguments), and every other error an OSError with its display text.
[[noreturn]] void raise_file(const tavrin::TavrinError& e, const std::string& path, bool args_are_values = false);
template <class T>
T unwrap_file(tavrin::Result<T>&& r, const std::string& path, bool args_are_values = false) {
  if (!r) raise_file(r.error(), path, args_are_values);
  return std::move(*r);
}
inline void unwrap_file(tavrin::Status&& r, const std::string& path, bool args_are_values = false) {
  if (!r) raise_file(r.error(), path, args_are_values);
}

PyObject* panic_type();

// "{count} samples ({size})", the size in bytes of that many doubles with a decimal unit.
std::string samples_text(double count);
std::string fmt_count(double count);  // a whole number without exponent

// Refuses, before anything is allocated, an argument whose request alone outgrows the machine:
// ValueError "<what> asks for <bytes> of memory, more than this machine's <total>". `what` names the
// argument and its value, e.g. "winsize = 1099511627776".
void require_memory(const std::string& what, double bytes);

// Runs f (which may release the interpreter lock itself); an allocation it cannot make raises
// MemoryError with what() - what the call asked for - in place of a bare MemoryError.
template <class W, class F>
decltype(auto) asking(W&& what, F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) { raise(PyExc_MemoryError, what() + " cannot be allocated"); }
}

// Owned reference that drops itself.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
  Ref& operator=(Ref&& r) noexcept {
    if (this != &r) {
      Py_XDECREF(o_);
      o_ = std::exchange(r.o_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// --- interpreter lock --------------------------------------------------------------------------

// Runs f with the interpreter lock released. f must not touch any Python object; exceptions
// propagate after the lock is taken back.
template <class F>
decltype(auto) nogil(F&& f) {
  struct Restore {
    PyThreadState* ts;
    ~Restore() { PyEval_RestoreThread(ts); }
  } restore{PyEval_SaveThread()};
  return f();
}

// --- arrays in ---------------------------------------------------------------------------------

// A float64 (or bool) array argument, held as a read-only buffer view for the whole call.
class ArrayArg {
 public:
  ArrayArg() = default;
  ArrayArg(const ArrayArg&) = delete;
  ArrayArg& operator=(const ArrayArg&) = delete;
  ~ArrayArg();
  bool held() const { return held_; }
  int ndim() const { return view_.ndim; }
  Py_ssize_t dim(int i) const { return view_.shape[i]; }
  Py_ssize_t size() const;
  std::string shape_text() const;  // "[2, 3]", "[]"
  // Values in logical (row-major) order, copied.
  std::vector<double> copy() const;
  std::vector<std::uint8_t> copy_bool() const;
  // Pointer to the values when they are contiguous in logical order and aligned, else NULL.
  const double* contiguous() const;

 private:
  friend class Args;
  const char* elem(Py_ssize_t flat) const;
  Py_buffer view_{};
  bool held_ = false;
};

// A private block that becomes a result, from the library's block allocator (large ones are whole
// huge pages, reused after a result dies: a fresh page's first touch costs more than filtering).
class Block {
 public:
  explicit Block(std::size_t n);  // uninitialised
  Block(Block&& b) noexcept : data_(std::exchange(b.data_, nullptr)), n_(std::exchange(b.n_, 0)) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  Block& operator=(Block&&) = delete;
  ~Block();
  double* data() { return data_; }
  std::size_t size() const { return n_; }
  operator std::span<double>() { return {data_, n_}; }

 private:
  double* data_ = nullptr;
  std::size_t n_ = 0;
};

// A channel block (rows = channels), read in place when possible.
struct Channels {
  const double* data = nullptr;
  std::size_t rows = 0, cols = 0;
  bool one_d = false;
  std::vector<double> owned;
  std::size_t size() const { return rows * cols; }
  // A private, writable copy for routines that work in place (it usually becomes the result).
  std::vector<double> to_vector() const { return tavrin::util::buffer::copy_of({data, size()}); }
  Block to_block() const;
};

// A vector read in place when possible.
struct Vec {
  const double* data = nullptr;
  std::size_t n = 0;
  std::vector<double> owned;
  std::vector<double> to_vector() const { return tavrin::util::buffer::copy_of({data, n}); }
};

struct Matrix {
  std::vector<double> values;
  std::size_t rows = 0, cols = 0;
};

inline std::span<const double> span_of(const Channels& c) { return {c.data, c.size()}; }
inline std::span<const double> span_of(const Vec& v) { return {v.data, v.n}; }

Channels extract_channels(const ArrayArg& a);
Vec extract_vector_1d(const ArrayArg& a);
Vec extract_named_vector_1d(const char* name, const ArrayArg& a);
Matrix extract_named_matrix(const char* name, const ArrayArg& a);
std::vector<double> extract_named_vector(const char* name, const ArrayArg& a);
std::vector<double> extract_positions(const char* name, const ArrayArg& a);  // 3 per point
std::uint64_t require_positive(const char* name, std::int64_t v);
std::uint64_t require_non_negative(const char* name, std::int64_t v);
// ValueError "<a> and <b> must have the same length, got <na> and <nb>".
void require_same_length(const char* a, std::size_t na, const char* b, std::size_t nb);
// ValueError "fmin <fmin> must be <= fmax <fmax>" unless fmin <= fmax (NaN fails).
void require_band(double fmin, double fmax);

// --- results out -------------------------------------------------------------------------------

struct BufferOwner {
  virtual ~BufferOwner() = default;
  double* data = nullptr;
  std::size_t n = 0;
};

template <class T>
struct OwnerOf final : BufferOwner {
  explicit OwnerOf(T&& v) : value(std::move(v)) {
    data = value.data();
    n = static_cast<std::size_t>(value.size());
  }
  T value;
};

// A new C-contiguous writeable float64 array over the owner's buffer (no copy); shape given.
PyObject* array_from(std::unique_ptr<BufferOwner> owner, std::vector<Py_ssize_t> shape);

template <class T>
PyObject* to_array_1d(T&& v) {
  auto own = std::make_unique<OwnerOf<std::decay_t<T>>>(std::forward<T>(v));
  Py_ssize_t n = static_cast<Py_ssize_t>(own->n);
  return array_from(std::move(own), {n});
}
template <class T>
PyObject* to_array_2d(T&& v, std::size_t rows, std::size_t cols) {
  auto own = std::make_unique<OwnerOf<std::decay_t<T>>>(std::forward<T>(v));
  return array_from(std::move(own), {static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(cols)});
}
// 2-D (r, c) when the input was 2-D, else 1-D.
template <class T>
PyObject* shape_like_input(T&& v, std::size_t rows, std::size_t cols, bool one_d) {
  if (one_d) return to_array_1d(std::forward<T>(v));
  return to_array_2d(std::forward<T>(v), rows, cols);
}

// A channel-wise result: the library's block shaped like the input x.
inline PyObject* same_shape(tavrin::Result<std::vector<double>>&& r, const Channels& x) {
  if (!r) raise_lib(r.error());
  return shape_like_input(std::move(*r), x.rows, x.cols, x.one_d);
}

// Option names compared after ASCII lower-casing: the library's one helper.
using tavrin::util::ascii_lower;

PyObject* py_float(double v);
PyObject* py_int(std::uint64_t v);
PyObject* py_str(std::string_view s);
PyObject* py_bool(bool b);
PyObject* py_none();
PyObject* py_tuple(std::vector<PyObject*> items);  // steals every item
PyObject* py_list(std::vector<PyObject*> items);   // steals every item
// Dict with keys in the given order; steals every value.
PyObject* py_dict(std::vector<std::pair<const char*, PyObject*>> items);
PyObject* float_list(const double* v, std::size_t n);
template <class T>
PyObject* opt(const std::optional<T>& o, PyObject* (*f)(T)) {
  return o ? f(*o) : py_none();
}

// --- arguments ---------------------------------------------------------------------------------

constexpr int kMaxParams = 16;

// A parameter list parsed from the docstring's text signature. The defaults written there are the
// only defaults: an omitted argument reads as its default, converted by the kind the body asks for.
struct Params {
  std::string name;
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> default_text;  // as written; nullopt for required
  std::vector<char*> kwlist;
  std::string format;
  int required = 0;
  // Interpreter objects of the defaults, made on the first call and kept for the process. NULL for
  // required parameters and for a default written "...", which the body states.
  std::vector<PyObject*> defaults;
  bool defaults_made = false;
};
Params parse_signature(const char* doc);

// The parsed arguments of one call, read by parameter name; conversions by kind, in the order the
// body reads them (parameter order).
class Args {
 public:
  explicit Args(const Params& p) : p_(&p) {}

  double f64(std::string_view name) const;
  std::optional<double> opt_f64(std::string_view name) const;
  std::uint64_t count(std::string_view name) const;
  std::optional<std::uint64_t> opt_count(std::string_view name) const;
  std::uint32_t seed(std::string_view name) const;  // a count in 0 .. 2^32 - 1
  std::int64_t integer(std::string_view name) const;
  std::optional<std::int64_t> opt_integer(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::string str(std::string_view name) const;
  // A str naming a file: one holding a NUL character is refused as Python's own file functions do.
  std::string path(std::string_view name) const;
  std::vector<std::string> str_list(std::string_view name) const;
  std::vector<std::uint64_t> count_list(std::string_view name) const;
  std::optional<std::vector<std::uint64_t>> opt_count_list(std::string_view name) const;
  // A tuple of two floats; `unwritten` is the default of a signature that writes it as "...".
  std::pair<double, double> pair(std::string_view name, std::pair<double, double> unwritten) const;
  // float64 array in native byte order; held for the whole call.
  const ArrayArg& array(std::string_view name);
  const ArrayArg* opt_array(std::string_view name);
  const ArrayArg* opt_bool_array(std::string_view name);

  // The parser's output slots; omitted ones then take the signature's defaults.
  PyObject** slots() { return v_; }
  void fill_defaults();

  [[noreturn]] void conversion_failed(int i) const;  // prefix TypeErrors with the name
  [[noreturn]] void type_error(int i, const std::string& msg) const;

 private:
  int index(std::string_view name) const;  // a name outside the signature is a panic
  bool given(int i) const { return v_[i] != nullptr && v_[i] != Py_None; }
  PyObject* at(int i) const;
  double f64_at(int i) const;
  std::uint64_t count_at(int i) const;
  std::int64_t integer_at(int i) const;
  std::vector<std::uint64_t> count_list_at(int i) const;
  const ArrayArg& buffer(int i, bool boolean);
  const Params* p_;
  PyObject* v_[kMaxParams] = {};
  ArrayArg arrays_[kMaxParams];
};

// The type name of o for messages ("object" when it has none).
std::string type_name(PyObject* o);

// --- registration ------------------------------------------------------------------------------

using Impl = PyObject* (*)(Args&);
using MethodImpl = PyObject* (*)(PyObject* self, Args&);

struct FnEntry {
  FnEntry(const char* d, Impl i) : doc(d), impl(i) {}
  const char* doc;
  Impl impl;
  PyCFunctionWithKeywords tramp = nullptr;
  Params params;
  PyMethodDef def{};
};

// Parses one call's arguments against p into a, omitted ones taking the signature's defaults.
void parse_call(Params& p, Args& a, PyObject* args, PyObject* kw);
PyObject* call_function(FnEntry& e, PyObject* args, PyObject* kw);

struct FnRegistrar {
  FnRegistrar(FnEntry& e, PyCFunctionWithKeywords tramp);
};

FnEntry* find_function(std::string_view name);

// Guards a call: Python errors, library panics and C++ exceptions become Python exceptions.
template <class F>
PyObject* guarded(F&& f) {
  try {
    PyObject* r = f();
    if (!r && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "result building failed");
    return r;
  } catch (const PyErrSet&) { return nullptr; } catch (const Panic& p) {
    PyErr_SetString(panic_type(), p.message.c_str());
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "tavrin: out of memory");
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(panic_type(), e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(panic_type(), "tavrin: internal failure");
    return nullptr;
  }
}

#define TAVRIN_FN(ident, docstr)                                                         \
  static PyObject* ident##_impl(::tavrin_py::lib::frame::Args&);                         \
  static ::tavrin_py::lib::frame::FnEntry ident##_entry{docstr, ident##_impl};           \
  static PyObject* ident##_tramp(PyObject*, PyObject* args, PyObject* kw) {              \
    return ::tavrin_py::lib::frame::call_function(ident##_entry, args, kw);              \
  }                                                                                      \
  static ::tavrin_py::lib::frame::FnRegistrar ident##_reg{ident##_entry, ident##_tramp}; \
  static PyObject* ident##_impl([[maybe_unused]] ::tavrin_py::lib::frame::Args& a)

// --- classes -----------------------------------------------------------------------------------

// Borrow flag: 0 free, > 0 shared count, -1 exclusive.
enum class Access { Exclusive, Shared, None };

class Borrow {
 public:
  Borrow(std::atomic<long>& flag, Access access);
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  std::atomic<long>* flag_ = nullptr;
  Access access_;
};

struct ClassDef;

struct MethodEntry {
  MethodEntry(ClassDef* c, const char* d, MethodImpl i, Access acc, int k)
      : cls(c), doc(d), impl(i), access(acc), kind(k) {}
  ClassDef* cls;
  const char* doc;
  MethodImpl impl;
  Access access;
  int kind;  // 0 varargs, 1 noargs, 2 static
  PyCFunctionWithKeywords tramp = nullptr;
  PyCFunction noargs_tramp = nullptr;
  Params params;
};

struct GetterEntry {
  const char* name;
  const char* doc;
  PyObject* (*get)(PyObject* self);
};

// Object layout: the header, then one native value behind a pointer, its borrow flag and the
// creating thread.
struct Object {
  PyObject_HEAD void* value;
  std::atomic<long> borrow;
  std::thread::id owner;
};

struct ClassDef {
  ClassDef(const char* n, const char* d, Py_ssize_t size, newfunc c, destructor dl)
      : name(n), doc(d), basicsize(size), ctor(c), dealloc(dl) {}
  const char* name;
  const char* doc;  // constructor signature first, when there is one
  Py_ssize_t basicsize;
  newfunc ctor = nullptr;  // NULL: no direct instantiation
  destructor dealloc = nullptr;
  std::vector<MethodEntry*> methods;
  std::vector<GetterEntry*> getters;
  Params ctor_params;
  PyTypeObject* type = nullptr;
  // Set for classes bound to the creating thread.
  const char* unsendable = nullptr;
};

PyTypeObject* type_of(ClassDef& cls);  // created lazily, once
PyObject* call_method(MethodEntry& e, PyObject* self, PyObject* args, PyObject* kw);
PyObject* call_static(MethodEntry& e, PyObject* args, PyObject* kw);
PyObject* call_noargs(MethodEntry& e, PyObject* self);
PyObject* call_ctor(ClassDef& cls, PyTypeObject* type, PyObject* args, PyObject* kw,
                    PyObject* (*impl)(PyTypeObject*, Args&));

struct MethodRegistrar {
  MethodRegistrar(MethodEntry& e);
};
struct GetterRegistrar {
  GetterRegistrar(ClassDef& cls, GetterEntry& e) { cls.getters.push_back(&e); }
};
struct ClassRegistrar {
  ClassRegistrar(ClassDef& cls);
};
ClassDef* find_class(std::string_view name);

// A new instance owning value (which it deletes with the object).
template <class T>
PyObject* new_instance(ClassDef& cls, std::unique_ptr<T> value) {
  PyTypeObject* t = type_of(cls);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
  PyObject* o = check(alloc(t, 0));
  auto* obj = reinterpret_cast<Object*>(o);
  obj->value = value.release();
  new (&obj->borrow) std::atomic<long>(0);
  new (&obj->owner) std::thread::id(std::this_thread::get_id());
  return o;
}

template <class T>
T& native(PyObject* self) {
  return *static_cast<T*>(reinterpret_cast<Object*>(self)->value);
}

template <class T>
void dealloc_object(PyObject* self, ClassDef& cls) {
  auto* obj = reinterpret_cast<Object*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  if (obj->value) {
    if (cls.unsendable && obj->owner != std::this_thread::get_id()) {
      // Leave the native value (and what it holds open) undropped.
      PyObject *et, *ev, *tb;
      PyErr_Fetch(&et, &ev, &tb);
      PyErr_SetString(PyExc_RuntimeError,
                      (std::string(cls.unsendable) + " is unsendable, but is being dropped on another thread").c_str());
      // Not the dying object itself: a hook that kept it would hold a freed object.
      PyErr_WriteUnraisable(nullptr);
      PyErr_Restore(et, ev, tb);
    } else {
      delete static_cast<T*>(obj->value);
    }
    obj->value = nullptr;
  }
  auto fr = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  fr(self);
  Py_DECREF(tp);
}

#define TAVRIN_CLASS(ident, Native, namestr, docstr, unsendable_name)                                                \
  extern ::tavrin_py::lib::frame::ClassDef ident##_class;                                                            \
  static void ident##_dealloc(PyObject* self) {                                                                      \
    ::tavrin_py::lib::frame::dealloc_object<Native>(self, ident##_class);                                            \
  }                                                                                                                  \
  ::tavrin_py::lib::frame::ClassDef ident##_class{namestr, docstr, sizeof(::tavrin_py::lib::frame::Object), nullptr, \
                                                  ident##_dealloc};                                                  \
  static ::tavrin_py::lib::frame::ClassRegistrar ident##_creg {                                                      \
    []() -> ::tavrin_py::lib::frame::ClassDef& {                                                                     \
      ident##_class.unsendable = unsendable_name;                                                                    \
      return ident##_class;                                                                                          \
    }()                                                                                                              \
  }

#define TAVRIN_CTOR(ident)                                                                    \
  static PyObject* ident##_ctor_impl(PyTypeObject*, ::tavrin_py::lib::frame::Args&);          \
  static PyObject* ident##_ctor(PyTypeObject* t, PyObject* args, PyObject* kw) {              \
    return ::tavrin_py::lib::frame::call_ctor(ident##_class, t, args, kw, ident##_ctor_impl); \
  }                                                                                           \
  static int ident##_ctor_set = (ident##_class.ctor = ident##_ctor, 0);                       \
  static PyObject* ident##_ctor_impl([[maybe_unused]] PyTypeObject* type,                     \
                                     [[maybe_unused]] ::tavrin_py::lib::frame::Args& a)

// kind: 0 positional-or-keyword, 1 no arguments, 2 static
#define TAVRIN_METHOD(cls, ident, docstr, access, kind)                                                               \
  static PyObject* cls##_##ident##_impl(PyObject*, ::tavrin_py::lib::frame::Args&);                                   \
  static ::tavrin_py::lib::frame::MethodEntry cls##_##ident##_entry{&cls##_class, docstr, cls##_##ident##_impl,       \
                                                                    access, kind};                                    \
  static PyObject* cls##_##ident##_tramp(PyObject* self, PyObject* args, PyObject* kw) {                              \
    if (kind == 2) return ::tavrin_py::lib::frame::call_static(cls##_##ident##_entry, args, kw);                      \
    return ::tavrin_py::lib::frame::call_method(cls##_##ident##_entry, self, args, kw);                               \
  }                                                                                                                   \
  static PyObject* cls##_##ident##_tramp0(PyObject* self, PyObject*) {                                                \
    return ::tavrin_py::lib::frame::call_noargs(cls##_##ident##_entry, self);                                         \
  }                                                                                                                   \
  static ::tavrin_py::lib::frame::MethodRegistrar cls##_##ident##_reg{[]() -> ::tavrin_py::lib::frame::MethodEntry& { \
    cls##_##ident##_entry.tramp = cls##_##ident##_tramp;                                                              \
    cls##_##ident##_entry.noargs_tramp = cls##_##ident##_tramp0;                                                      \
    return cls##_##ident##_entry;                                                                                     \
  }()};                                                                                                               \
  static PyObject* cls##_##ident##_impl([[maybe_unused]] PyObject* self,                                              \
                                        [[maybe_unused]] ::tavrin_py::lib::frame::Args& a)

#define TAVRIN_GETTER(cls, ident, docstr)                                                                    \
  static PyObject* cls##_##ident##_get(PyObject* self);                                                      \
  static ::tavrin_py::lib::frame::GetterEntry cls##_##ident##_gentry{#ident, docstr, cls##_##ident##_get};   \
  static ::tavrin_py::lib::frame::GetterRegistrar cls##_##ident##_greg{cls##_class, cls##_##ident##_gentry}; \
  static PyObject* cls##_##ident##_get([[maybe_unused]] PyObject* self)

// NumPy objects looked up once at import.
struct NumPy {
  PyObject* ndarray = nullptr;
  PyObject* float64 = nullptr;
  PyObject* bool_ = nullptr;
};
const NumPy& numpy();
bool load_numpy();

}  // namespace tavrin_py::lib::frame
