// Class objects: borrow flags, lazily created type objects and the call paths of methods and constructors.
#include "lib/frame.hpp"

#include <cstring>

namespace tavrin_py::lib::frame {

// The flag is 0 when free, -1 while held exclusively, and otherwise the number of shared holders.
// With two readers it is 2, so an exclusive request finds no 0 and fails. Conflicts raise at once
// instead of waiting.
Borrow::Borrow(std::atomic<long>& flag, Access access) : access_(access) {
  if (access == Access::None) return;
  if (access == Access::Exclusive) {
    long expect = 0;
    if (!flag.compare_exchange_strong(expect, -1, std::memory_order_acquire))
      raise(PyExc_RuntimeError, "Already borrowed");
  } else {
    long cur = flag.load(std::memory_order_relaxed);
    do {
      // A failed exchange reloads cur, so each new attempt tests again for an exclusive holder
      // that arrived in between.
      if (cur < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    } while (!flag.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire));
  }
  // Set only once the borrow is taken. With Access::None it stays unset and the destructor has
  // nothing to give back.
  flag_ = &flag;
}

Borrow::~Borrow() {
  if (!flag_) return;
  if (access_ == Access::Exclusive)
    flag_->store(0, std::memory_order_release);
  else
    flag_->fetch_sub(1, std::memory_order_release);
}

// The method is only queued here. type_of() reads the list once, when it builds the type, so
// registration has to come before that.
MethodRegistrar::MethodRegistrar(MethodEntry& e) {
  e.params = parse_signature(e.doc);
  e.cls->methods.push_back(&e);
}

static PyObject* getter_tramp(PyObject* self, void* closure) {
  auto* e = static_cast<GetterEntry*>(closure);
  return guarded([&] {
    // Every object layout starts with the same header, value, borrow flag.
    auto* obj = reinterpret_cast<Object*>(self);
    // Getters take a shared borrow, so reading an attribute while a method holds the object
    // exclusively raises RuntimeError.
    Borrow b(obj->borrow, Access::Shared);
    return e->get(self);
  });
}

// Builds the type on first use and caches it. The method and getter tables are allocated and not
// freed because the type's descriptors keep pointing into them; the names point into each entry's
// params, which must not move.
PyTypeObject* type_of(ClassDef& cls) {
  if (cls.type) return cls.type;
  auto* methods = new std::vector<PyMethodDef>();
  for (MethodEntry* m : cls.methods) {
    PyMethodDef d{m->params.name.c_str(), nullptr, 0, m->doc};
    if (m->kind == 1) {
      d.ml_meth = m->noargs_tramp;
      d.ml_flags = METH_NOARGS;
    } else {
      // The detour through void (*)() converts between function types of different signatures; the
      // flags tell the interpreter to call it with keywords.
      d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m->tramp));
      d.ml_flags = METH_VARARGS | METH_KEYWORDS | (m->kind == 2 ? METH_STATIC : 0);
    }
    methods->push_back(d);
  }
  methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  auto* getset = new std::vector<PyGetSetDef>();
  for (GetterEntry* g : cls.getters) getset->push_back(PyGetSetDef{g->name, getter_tramp, nullptr, g->doc, g});
  getset->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  auto* slots = new std::vector<PyType_Slot>{
      {Py_tp_doc, const_cast<char*>(cls.doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(cls.dealloc)},
      {Py_tp_methods, methods->data()},
      {Py_tp_getset, getset->data()},
  };
  // The constructor's signature comes from the first line of the class doc. call_ctor() relies on
  // it having been parsed here.
  if (cls.ctor) {
    slots->push_back({Py_tp_new, reinterpret_cast<void*>(cls.ctor)});
    cls.ctor_params = parse_signature(cls.doc);
  }
  slots->push_back({0, nullptr});
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  // Without this flag Python code could create an instance whose C++ value was never constructed.
  if (!cls.ctor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  // __name__ is the bare class name; the dotted spec name only sets __module__.
  auto* spec = new PyType_Spec{strdup((std::string("tavrin.") + cls.name).c_str()), static_cast<int>(cls.basicsize), 0,
                               flags, slots->data()};
  PyObject* t = PyType_FromSpec(spec);
  if (!t) raise_pending();
  cls.type = reinterpret_cast<PyTypeObject*>(t);
  return cls.type;
}

// Must precede any access to the object's header, because the cast to Object is only valid once
// the type is confirmed.
static void enter_self(MethodEntry& e, PyObject* self) {
  PyTypeObject* t = type_of(*e.cls);
  if (!self || !PyObject_TypeCheck(self, t)) {
    std::string msg = "'";
    msg += self ? type_name(self) : "NULL";
    msg += "' object cannot be converted to '";
    msg += e.cls->name;
    msg += "'";
    raise(PyExc_TypeError, msg);
  }
  auto* obj = reinterpret_cast<Object*>(self);
  // Compares with the thread recorded in the object; a call from another thread is a Panic, not an
  // ordinary Python error.
  if (e.cls->unsendable && obj->owner != std::this_thread::get_id())
    throw Panic{std::string(e.cls->unsendable) + " is unsendable, but sent to another thread"};
}

// Arguments are parsed before the borrow is taken, so a bad call fails without touching the flag.
// The borrow then lasts until impl returns or throws.
PyObject* call_method(MethodEntry& e, PyObject* self, PyObject* args, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    Args a(e.params);
    parse_call(e.params, a, args, kw);
    enter_self(e, self);
    Borrow b(reinterpret_cast<Object*>(self)->borrow, e.access);
    return e.impl(self, a);
  });
}

// There is nothing to parse, so the slots of a stay as constructed and no defaults are filled in.
PyObject* call_noargs(MethodEntry& e, PyObject* self) {
  return guarded([&]() -> PyObject* {
    Args a(e.params);
    enter_self(e, self);
    Borrow b(reinterpret_cast<Object*>(self)->borrow, e.access);
    return e.impl(self, a);
  });
}

// No object is involved: impl gets a null self, and neither a type check nor a borrow takes place.
PyObject* call_static(MethodEntry& e, PyObject* args, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    Args a(e.params);
    parse_call(e.params, a, args, kw);
    return e.impl(nullptr, a);
  });
}

PyObject* call_ctor(ClassDef& cls, PyTypeObject* type, PyObject* args, PyObject* kw,
                    PyObject* (*impl)(PyTypeObject*, Args&)) {
  return guarded([&]() -> PyObject* {
    Args a(cls.ctor_params);
    parse_call(cls.ctor_params, a, args, kw);
    return impl(type, a);
  });
}

}  // namespace tavrin_py::lib::frame
