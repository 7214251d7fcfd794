// Registration: text signatures and their defaults, the tables of functions and classes, the call
// path of a function, and the NumPy objects looked up at import.
#include "lib/frame.hpp"

#include <cstring>
#include <map>
#include <stdexcept>

namespace tavrin_py::lib::frame {

// --- NumPy -------------------------------------------------------------------------------------

static NumPy g_numpy;

// The members are set by load_numpy(), which has to succeed before arguments are converted: flag()
// and buffer() use them in type checks.
const NumPy& numpy() { return g_numpy; }

// On false the Python error is left pending for the caller. The references are kept for the life
// of the process.
bool load_numpy() {
  Ref np(PyImport_ImportModule("numpy"));
  if (!np) return false;
  g_numpy.ndarray = PyObject_GetAttrString(np.get(), "ndarray");
  g_numpy.bool_ = PyObject_GetAttrString(np.get(), "bool_");
  if (!g_numpy.ndarray || !g_numpy.bool_) return false;
  // This is a dtype instance, unlike the two types above.
  g_numpy.float64 = PyObject_CallMethod(np.get(), "dtype", "s", "float64");
  return g_numpy.float64 != nullptr;
}

// Reads the first line of the doc. "f(x, fs, order=4)" gives the name f, two required parameters
// and the format "OO|O:f".
Params parse_signature(const char* doc) {
  Params p;
  std::string_view s(doc);
  s = s.substr(0, s.find('\n'));
  auto open = s.find('(');
  p.name = std::string(s.substr(0, open));
  std::string_view inner = s.substr(open + 1, s.rfind(')') - open - 1);
  bool optional = false;
  // No default of these signatures holds a comma.
  while (!inner.empty()) {
    auto comma = inner.find(',');
    std::string_view item = inner.substr(0, comma);
    inner = comma == std::string_view::npos ? std::string_view{} : inner.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // The interpreter passes self separately, so it gets no slot.
    if (item.empty() || item == "$self") continue;
    auto eq = item.find('=');
    // Sticky: after the first default, later parameters count as optional too, because the format
    // string has a single '|' that divides the two groups.
    optional = optional || eq != std::string_view::npos;
    if (!optional) ++p.required;
    p.names.emplace_back(item.substr(0, eq));
    if (eq == std::string_view::npos)
      p.default_text.emplace_back(std::nullopt);
    else
      p.default_text.emplace_back(std::string(item.substr(eq + 1)));
  }
  // parse_call() passes the parser a fixed list of slot addresses, so a longer signature has to be
  // refused here.
  if (p.names.size() > static_cast<std::size_t>(kMaxParams))
    throw std::length_error(p.name + ": more parameters than the argument parser takes");
  // Copies that stay put when the Params value moves (short strings live inside std::string).
  for (auto& n : p.names) p.kwlist.push_back(strdup(n.c_str()));
  // The parser finds the end of the keyword list by this null.
  p.kwlist.push_back(nullptr);
  for (std::size_t i = 0; i < p.names.size(); ++i) {
    if (static_cast<int>(i) == p.required) p.format += '|';
    p.format += 'O';
  }
  // The text after the colon is the function name the parser uses in its error messages.
  p.format += ':' + p.name;
  return p;
}

// The object a default text stands for: None, True, False, a quoted str, an int or a float.
static PyObject* default_object(const Params& p, std::size_t i) {
  const std::string& t = *p.default_text[i];
  // Null without an error: there is no object to stand for this default, and the slot stays empty.
  if (t == "...") return nullptr;
  PyObject* o = nullptr;
  if (t == "None") {
    o = Py_NewRef(Py_None);
  } else if (t == "True" || t == "False") {
    o = Py_NewRef(t == "True" ? Py_True : Py_False);
  } else if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front() &&
             t.find('\\') == std::string::npos) {
    o = PyUnicode_FromStringAndSize(t.data() + 1, static_cast<Py_ssize_t>(t.size() - 2));
  } else if (!t.empty() && t.find_first_not_of("-0123456789") == std::string::npos) {
    char* end = nullptr;
    o = PyLong_FromString(t.c_str(), &end, 10);
    if (o && *end) Py_CLEAR(o);
  } else if (Ref text(PyUnicode_FromString(t.c_str())); text) {
    o = PyFloat_FromString(text.get());
  }
  if (!o) {
    PyErr_Clear();
    throw Panic{p.name + ": the default " + p.names[i] + "=" + t + " cannot be read"};
  }
  return o;
}

// The slots receive borrowed references, kept alive by args and kw during the call. Slots beyond
// the format's parameters are passed but not used by the parser.
void parse_call(Params& p, Args& a, PyObject* args, PyObject* kw) {
  PyObject** s = a.slots();
  if (!PyArg_ParseTupleAndKeywords(args, kw, p.format.c_str(), p.kwlist.data(), &s[0], &s[1], &s[2], &s[3], &s[4],
                                   &s[5], &s[6], &s[7], &s[8], &s[9], &s[10], &s[11], &s[12], &s[13], &s[14], &s[15]))
    throw PyErrSet{};
  if (!p.defaults_made) {
    // Made under the interpreter lock on the first call, kept for the life of the process.
    std::vector<PyObject*> made(p.names.size(), nullptr);
    for (std::size_t i = 0; i < p.names.size(); ++i) {
      if (!p.default_text[i]) continue;
      try {
        made[i] = default_object(p, i);
      } catch (...) {
        // Releases the defaults already made. defaults_made stays false, so a later call tries
        // again instead of using a partial list.
        for (PyObject* o : made) Py_XDECREF(o);
        throw;
      }
    }
    p.defaults = std::move(made);
    p.defaults_made = true;
  }
  a.fill_defaults();
}

// A local static is built on first use, so registrars running during static initialization find it
// ready whatever the order of the source files. std::less<> allows lookup by string_view without
// building a string.
static std::map<std::string, FnEntry*, std::less<>>& functions() {
  static std::map<std::string, FnEntry*, std::less<>> m;
  return m;
}

static std::map<std::string, ClassDef*, std::less<>>& classes() {
  static std::map<std::string, ClassDef*, std::less<>> m;
  return m;
}

// The parameters come first because def keeps a pointer to the name inside them; the entry must
// therefore stay where it is. A second function of the same name replaces the first in the table.
FnRegistrar::FnRegistrar(FnEntry& e, PyCFunctionWithKeywords tramp) {
  e.tramp = tramp;
  e.params = parse_signature(e.doc);
  e.def = PyMethodDef{e.params.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tramp)),
                      METH_VARARGS | METH_KEYWORDS, e.doc};
  functions()[e.params.name] = &e;
}

FnEntry* find_function(std::string_view name) {
  auto it = functions().find(name);
  return it == functions().end() ? nullptr : it->second;
}

// impl reads its arguments only after parse_call() has filled every omitted slot that has a
// default object.
PyObject* call_function(FnEntry& e, PyObject* args, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    Args a(e.params);
    parse_call(e.params, a, args, kw);
    return e.impl(a);
  });
}

// Stores only the definition; the Python type is not created until type_of() is called.
ClassRegistrar::ClassRegistrar(ClassDef& cls) { classes()[cls.name] = &cls; }

ClassDef* find_class(std::string_view name) {
  auto it = classes().find(name);
  return it == classes().end() ? nullptr : it->second;
}

}  // namespace tavrin_py::lib::frame
