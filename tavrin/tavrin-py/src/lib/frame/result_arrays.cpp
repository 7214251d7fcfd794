// Results: arrays over the library's buffers without a copy, and the scalar and container builders.
#include "lib/frame.hpp"

namespace tavrin_py::lib::frame {

namespace {

// Python object that owns one result buffer. array_from hands it to ndarray, which keeps a
// reference to it, so the doubles stay alive as long as an array over them does.
struct Holder {
  PyObject_HEAD BufferOwner* owner;
};

// Gives zero-length results a non-null address; with a view length of 0 the value is not read.
double g_empty = 0.0;

// Exposes the buffer as plain bytes; shape and dtype come from the ndarray call. Six doubles give
// a length of 48, and the readonly argument of 0 makes the array writable.
int holder_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* h = reinterpret_cast<Holder*>(self);
  void* p = h->owner->n ? static_cast<void*>(h->owner->data) : static_cast<void*>(&g_empty);
  return PyBuffer_FillInfo(view, self, p, static_cast<Py_ssize_t>(h->owner->n * sizeof(double)), 0, flags);
}

void holder_dealloc(PyObject* self) {
  auto* h = reinterpret_cast<Holder*>(self);
  delete h->owner;
  // The type is read before the object is freed, and its reference is dropped last, because an
  // instance of a heap type holds a reference to its type.
  PyTypeObject* tp = Py_TYPE(self);
  auto fr = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  fr(self);
  Py_DECREF(tp);
}

PyTypeObject* holder_type() {
  static PyTypeObject* t = [] {
    static PyType_Slot slots[] = {
        {Py_bf_getbuffer, reinterpret_cast<void*>(holder_getbuffer)},
        {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},
        {Py_tp_doc, const_cast<char*>("Owner of a result buffer of the tavrin library.")},
        {0, nullptr},
    };
    // Python code cannot instantiate this type, so holder_getbuffer may dereference owner without
    // a null test.
    static PyType_Spec spec = {"tavrin.ResultBuffer", sizeof(Holder), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }();
  return t;
}

}  // namespace

PyObject* array_from(std::unique_ptr<BufferOwner> owner, std::vector<Py_ssize_t> shape) {
  PyTypeObject* t = holder_type();
  if (!t) raise_pending();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
  Ref h(check(alloc(t, 0)));
  // From here the holder owns the buffer, so a failure in a later step frees it together with h.
  reinterpret_cast<Holder*>(h.get())->owner = owner.release();
  Ref sh(check(PyTuple_New(static_cast<Py_ssize_t>(shape.size()))));
  for (std::size_t i = 0; i < shape.size(); ++i)
    PyTuple_SetItem(sh.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromSsize_t(shape[i])));
  // Positional arguments are shape, dtype and buffer. Strides default to C order: with shape (2,
  // 3) the second row starts at element 3.
  return check(PyObject_CallFunctionObjArgs(numpy().ndarray, sh.get(), numpy().float64, h.get(), nullptr));
}

PyObject* py_float(double v) { return check(PyFloat_FromDouble(v)); }
PyObject* py_int(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
PyObject* py_str(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
PyObject* py_bool(bool b) { return check(PyBool_FromLong(b)); }
// Returns a new reference, since the containers below take over what they are given.
PyObject* py_none() {
  Py_INCREF(Py_None);
  return Py_None;
}

// Items are stolen even when building fails, so callers never leak on the error path.
static void drop_all(std::vector<PyObject*>& items, std::size_t from) {
  for (std::size_t i = from; i < items.size(); ++i) Py_XDECREF(items[i]);
}

// The setter steals each item, so nothing is released after a successful fill. When make fails, no
// item has been handed over yet and all are dropped here.
static PyObject* sequence(std::vector<PyObject*>& items, PyObject* (*make)(Py_ssize_t),
                          int (*set)(PyObject*, Py_ssize_t, PyObject*)) {
  PyObject* seq = make(static_cast<Py_ssize_t>(items.size()));
  if (!seq) {
    drop_all(items, 0);
    raise_pending();
  }
  for (std::size_t i = 0; i < items.size(); ++i) set(seq, static_cast<Py_ssize_t>(i), items[i]);
  return seq;
}

PyObject* py_tuple(std::vector<PyObject*> items) { return sequence(items, PyTuple_New, PyTuple_SetItem); }

PyObject* py_list(std::vector<PyObject*> items) { return sequence(items, PyList_New, PyList_SetItem); }

PyObject* py_dict(std::vector<std::pair<const char*, PyObject*>> items) {
  Ref d(PyDict_New());
  bool ok = static_cast<bool>(d);
  // PyDict_SetItemString takes its own reference, so each value is dropped here. The loop goes on
  // after a failure to release the remaining values.
  for (auto& [k, v] : items) {
    if (ok && PyDict_SetItemString(d.get(), k, v) != 0) ok = false;
    Py_XDECREF(v);
  }
  if (!ok) raise_pending();
  return d.release();
}

PyObject* float_list(const double* v, std::size_t n) {
  Ref l(check(PyList_New(static_cast<Py_ssize_t>(n))));
  for (std::size_t i = 0; i < n; ++i) PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), py_float(v[i]));
  return l.release();
}

}  // namespace tavrin_py::lib::frame
