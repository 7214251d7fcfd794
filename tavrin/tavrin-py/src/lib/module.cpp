// Module creation: the 51 functions and 6 classes registered in their public order.
#include "frame.hpp"

namespace {

using namespace tavrin_py::lib::frame;

// The public order of the module's names; __all__ lists them in this order. A name whose binding
// is not compiled in is skipped.
constexpr const char* kOrder[] = {
    // 1
    "welch",
    "bandpower",
    "bandpower_from_psd",
    "compute_qi",
    "estimate_line_noise_freq",
    "get_quality",
    "qi_label",
    "mean",
    "std_dev",
    "demean",
    "detrend",
    // 2
    "poly_detrend",
    "apply_reference",
    "common_average_reference",
    "rereference_to_channel",
    // 3
    "ema",
    "ewmd",
    "ewms",
    "highpass_filtfilt",
    "notch_filtfilt",
    // 4
    "Resampler",
    // 5
    "Ica",
    "ica_sources",
    "ica_apply",
    // 6
    "resample",
    // 7
    "atar",
    "atar_adaptive",
    // 8
    "polyfit",
    "polyval",
    "trapz",
    // 9
    "OnlineFilter",
    "MultiChannelFilter",
    "DatabasePoller",
    // 10
    "load_db",
    "read_summary",
    "load_fif",
    "load_bdf",
    "standard_1020_position",
    "interpolate_bad_channels",
    // 11
    "find_bad_by_ransac",
    "find_bad_by_ransac_correlations",
    // 12
    "resample_fft",
    "notch_filter_iir",
    "remove_line_noise",
    // 13
    "apply_fir",
    "welch_config",
    "dpss",
    "make_interpolation_matrix",
    "standard_1020_positions",
    "read_dropout_stats",
    "WaveletPacket",
    "dwt_max_level",
    // 14
    "dss_line",
    "notch_spectrum_fit",
    "fir_filter",
    "design_fir",
    "write_fif",
};

// The size of -1 says that the module keeps its state in globals and does not support
// sub-interpreters. The method table is null because create_module adds the functions itself.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "tavrin", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};
// Set only at the end of a successful create_module; from then on another initialization is
// refused.
PyObject* g_module = nullptr;

PyObject* create_module() {
  if (g_module) raise(PyExc_ImportError, "module 'tavrin' may only be initialized once per interpreter process");
  // NumPy comes first because array_from takes ndarray and float64 from what is loaded here.
  if (!load_numpy()) raise_pending();
  if (!panic_type()) raise_pending();
  Ref m(check(PyModule_Create(&g_def)));
  Ref all(check(PyList_New(0)));
  Ref modname(check(PyUnicode_FromString("tavrin")));
  for (const char* name : kOrder) {
    Ref obj;
    // Functions are looked up before classes, so a function would win if both had the same name.
    if (FnEntry* f = find_function(name)) {
      // The function object keeps the pointer to f->def, so the entry must outlive it. modname
      // becomes its __module__.
      obj = Ref(check(PyCFunction_NewEx(&f->def, nullptr, modname.get())));
    } else if (ClassDef* c = find_class(name)) {
      PyObject* t = reinterpret_cast<PyObject*>(type_of(*c));
      // Ref gives up one reference when it goes out of scope, so one is added for it here.
      Py_INCREF(t);
      obj = Ref(t);
    } else {
      // Skips __all__ as well, so a star import does not ask for a name the module lacks.
      continue;
    }
    // Takes its own reference, so obj still releases the one it holds.
    if (PyModule_AddObjectRef(m.get(), name, obj.get()) != 0) raise_pending();
    Ref s(check(PyUnicode_FromString(name)));
    if (PyList_Append(all.get(), s.get()) != 0) raise_pending();
  }
  if (PyModule_AddObjectRef(m.get(), "__all__", all.get()) != 0) raise_pending();
  // Kept for the life of the process.
  g_module = m.get();
  Py_INCREF(g_module);
  return m.release();
}

}  // namespace

// create_module reports failure by throwing, and a C++ exception must not reach the interpreter's
// C code, hence guarded. The visibility attribute exports the symbol even when the build hides
// symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tavrin() {
  return guarded([] { return create_module(); });
}
