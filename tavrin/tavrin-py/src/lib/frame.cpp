/*
 * Converts Python arguments to C++ values and C++ results to Python objects, and registers and
 * calls the functions and classes of the tavrin module. Registrars collect the entries in maps,
 * type_of builds a Python type from them on first use, and the call functions parse the arguments,
 * check self, take a borrow and run the implementation inside guarded. Errors travel as a Python
 * error that is set first, followed by a thrown PyErrSet that carries no details. load_numpy must
 * have succeeded before arrays are read or returned, since both directions use g_numpy. Returned
 * arrays keep their C++ buffer alive through a small holder object.
 */
#include "frame.hpp"

#include <tavrin/util/num.hpp>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <map>

#include <tbb/parallel_for.h>
#include <mutex>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavrin_py {

// --- errors ------------------------------------------------------------------------------------

void raise(PyObject* type, const std::string& msg) {
    // The Python error is set before the throw because PyErrSet holds no message; the catching
    // side relies on the interpreter's error indicator. The GIL must be held.
    PyErr_SetString(type, msg.c_str());
    throw PyErrSet{};
}

// For use after a failed C API call. The stand-by SystemError matters because the interpreter
// treats a null result without an error set as a failure of its own.
void raise_pending() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the interpreter failed without an error");
    throw PyErrSet{};
}

// Passes the pointer through with its ownership unchanged, so a C API call can be wrapped in place
// and null never reaches the code after it.
PyObject* check(PyObject* o) {
    if (!o) raise_pending();
    return o;
}

void raise_lib(const tavrin::TavrinError& e, ErrClass cls) {
    using K = tavrin::TavrinError::Kind;
    // No case falls into the next one, since raise and raise_value leave by throwing. Value breaks
    // out to the common raise_value at the end.
    switch (cls) {
        case ErrClass::Os:
            raise(PyExc_OSError, e.to_string());
        case ErrClass::Ransac:
            // The one RANSAC error that becomes an OSError, with the bare message; its other kinds
            // become ValueErrors with the full to_string text.
            if (e.kind() == K::TooFewChannels) raise(PyExc_OSError, e.message());
            raise_value(e.to_string());
        case ErrClass::Value:
            break;
    }
    raise_value(e.to_string());
}

// The type is created on the first call and kept for the life of the process. Callers get a
// borrowed reference, which is null if the creation failed.
PyObject* panic_type() {
    // Derived directly from BaseException so that `except Exception` does not swallow it.
    static PyObject* t = PyErr_NewExceptionWithDoc(
        "tavrin.PanicException", "An internal failure of the tavrin module.", PyExc_BaseException, nullptr);
    return t;
}

// --- NumPy -------------------------------------------------------------------------------------

static NumPy g_numpy;

const NumPy& numpy() { return g_numpy; }

// Returns false with the Python error still set, so the caller can pass it on. The references
// stored in g_numpy are owned and stay for the life of the process.
bool load_numpy() {
    Ref np(PyImport_ImportModule("numpy"));
    if (!np) return false;
    g_numpy.ndarray = PyObject_GetAttrString(np.get(), "ndarray");
    g_numpy.bool_ = PyObject_GetAttrString(np.get(), "bool_");
    if (!g_numpy.ndarray || !g_numpy.bool_) return false;
    // This is a dtype instance, as the ndarray constructor in array_from takes it, whereas ndarray
    // and bool_ are type objects used in type checks.
    g_numpy.float64 = PyObject_CallMethod(np.get(), "dtype", "s", "float64");
    return g_numpy.float64 != nullptr;
}

// --- arrays in ---------------------------------------------------------------------------------

static std::string shape_string(const Py_ssize_t* shape, int ndim) {
    // Shape (2, 3) gives "[2, 3]" and a zero-dimensional array gives "[]".
    std::string s = "[";
    for (int i = 0; i < ndim; ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

// held_ is set only after PyObject_GetBuffer succeeded, so a view that was never filled is not
// released. Until this runs the exporter keeps the memory in place, which is what keeps pointers
// from contiguous() valid.
ArrayArg::~ArrayArg() {
    if (held_) PyBuffer_Release(&view_);
}

// A zero-dimensional array has one element, hence the start at 1; any zero dimension makes the
// result 0.
Py_ssize_t ArrayArg::size() const {
    Py_ssize_t n = 1;
    for (int i = 0; i < view_.ndim; ++i) n *= view_.shape[i];
    return n;
}

std::string ArrayArg::shape_text() const { return shape_string(view_.shape, view_.ndim); }

// Takes a row-major index and peels off the last dimension first. For shape (2, 3) with strides
// (24, 8), index 4 gives column 4 % 3 = 1 and row 4 / 3 = 1, so byte offset 8 + 24 = 32. The array
// must not be empty, because a zero dimension would be a division by zero.
const char* ArrayArg::elem(Py_ssize_t flat) const {
    const char* p = static_cast<const char*>(view_.buf);
    for (int d = view_.ndim - 1; d >= 0; --d) {
        Py_ssize_t i = flat % view_.shape[d];
        flat /= view_.shape[d];
        p += i * view_.strides[d];
    }
    return p;
}

// Returns a direct pointer only if the elements lie packed in row-major order, and null otherwise,
// in which case callers fall back to copy(). For shape (2, 3) the strides must be 8 and then 24;
// its transpose has a last stride of 24 and is turned down.
const double* ArrayArg::contiguous() const {
    Py_ssize_t expect = view_.itemsize;
    for (int d = view_.ndim - 1; d >= 0; --d) {
        // A dimension of length 1 is never stepped along, so its stride may hold any value without
        // breaking contiguity.
        if (view_.shape[d] != 1 && view_.strides[d] != expect) return nullptr;
        expect *= view_.shape[d];
    }
    // A view into packed records can start at an odd address, where reading a double directly is
    // undefined. The copying paths use memcpy, which has no such demand.
    if (reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) != 0) return nullptr;
    return static_cast<const double*>(view_.buf);
}

// The result is in row-major order whatever the strides, so callers need not know which of the
// three paths was taken.
std::vector<double> ArrayArg::copy() const {
    Py_ssize_t n = size();
    std::vector<double> out = tavrin::util::buffer::zeros(static_cast<std::size_t>(n));
    if (const double* p = contiguous()) {
        // An empty array may have a null buffer, and memcpy must not be given null even for zero
        // bytes.
        if (n) std::memcpy(out.data(), p, static_cast<std::size_t>(n) * sizeof(double));
        return out;
    }
    if (view_.ndim == 2) {
        // The common non-contiguous case (transposed or sliced blocks) without per-element division.
        const char* base = static_cast<const char*>(view_.buf);
        std::size_t k = 0;
        for (Py_ssize_t r = 0; r < view_.shape[0]; ++r)
            for (Py_ssize_t c = 0; c < view_.shape[1]; ++c)
                std::memcpy(&out[k++], base + r * view_.strides[0] + c * view_.strides[1], sizeof(double));
        return out;
    }
    // Reached for other dimension counts; elem performs a division per dimension for every
    // element.
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out[static_cast<std::size_t>(i)], elem(i), sizeof(double));
    return out;
}

// Any nonzero byte becomes 1, so the result holds only 0 and 1. buffer() has already made sure
// that the items are one byte wide.
std::vector<std::uint8_t> ArrayArg::copy_bool() const {
    Py_ssize_t n = size();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = *elem(i) != 0;
    return out;
}

[[noreturn]] static void value_error_shape(const std::string& prefix, const ArrayArg& a) {
    raise_value(prefix + a.shape_text());
}

namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// 2 MiB, used both as the alignment of large blocks and as the unit their length is rounded up to.
constexpr std::size_t kHuge = std::size_t{2} << 20;

// The last few large blocks given back stay mapped for the next result of a similar size:
// a fresh mapping costs its first touch again. At most kKept blocks and kKeptBytes are kept.
constexpr std::size_t kKept = 2;
constexpr std::size_t kKeptBytes = std::size_t{256} << 20;

// A null p means no mapping. len is the full mapped length, which can be more than the block using
// it asked for.
struct Mapping {
    void* p = nullptr;
    std::size_t len = 0;
};

// A slot with a null p is free. A mapping belongs either to one slot or to one Block, never to
// both. The mutex is needed because blocks are also created without the GIL, as in the batch
// filters.
struct KeptMappings {
    std::mutex mu;
    Mapping kept[kKept];

    Mapping take(std::size_t len) {
        std::lock_guard lock(mu);
        for (Mapping& m : kept) {
            // The kept mapping must be large enough but at most about twice the request: one of 16
            // MiB serves 8 to 16 MiB and is passed over for 6. The exchange empties the slot, so
            // the same memory is not handed out twice. Its old contents are still there.
            if (m.p && m.len >= len && m.len / 2 <= len) return std::exchange(m, Mapping{});
        }
        return {};
    }
    // Returns false when the mapping was not taken; it then still belongs to the caller, who must
    // unmap it.
    bool give(Mapping m) {
        std::lock_guard lock(mu);
        // The new mapping counts towards the limit: with 200 MiB kept, another 100 MiB makes 300
        // and is refused. Mappings already kept are not evicted to make room.
        std::size_t total = m.len;
        for (const Mapping& k : kept) total += k.len;
        if (total > kKeptBytes) return false;
        for (Mapping& k : kept) {
            if (!k.p) {
                k = m;
                return true;
            }
        }
        return false;
    }
};

KeptMappings& kept_mappings() {
    static auto* k = new KeptMappings;  // never destroyed: results may die during interpreter exit
    return *k;
}

// mmap promises only ordinary page alignment, so this maps kHuge bytes too many and cuts off both
// ends around an aligned start. len must be a multiple of kHuge.
Mapping map_huge(std::size_t len) {
    void* p = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return {};
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    // Rounds up to the next 2 MiB boundary. For a length of 4 MiB mapped at 3 MiB, the range is 3
    // to 9; start becomes 4, the piece from 3 to 4 is unmapped here and the one from 8 to 9 below.
    const std::uintptr_t start = (base + kHuge - 1) & ~std::uintptr_t{kHuge - 1};
    if (start > base) munmap(p, start - base);
    if (const std::size_t tail = base + kHuge - start; tail) munmap(reinterpret_cast<void*>(start + len), tail);
    // Only a hint, so its result is ignored: the memory works with ordinary pages too.
    madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);
    return {reinterpret_cast<void*>(start), len};
}
#endif

}  // namespace

// The elements are left uninitialised, and a reused mapping even holds an earlier result, so
// whoever makes a Block must write every element before it is read.
Block::Block(std::size_t n) : n_(n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n * sizeof(double) >= 2 * kHuge) {
        // Requests from 4 MiB (524288 doubles) upwards come here and are rounded up to whole 2 MiB
        // units, so 5 MiB becomes 6. If neither a kept nor a new mapping is available, malloc
        // below still serves the request.
        const std::size_t len = (n * sizeof(double) + kHuge - 1) & ~(kHuge - 1);
        Mapping m = kept_mappings().take(len);
        if (!m.p) m = map_huge(len);
        if (m.p) {
            data_ = static_cast<double*>(m.p);
            // Stores the mapping's own length and not the requested one, because a reused mapping
            // may be longer and has to be given back or unmapped whole.
            mapped_ = m.len;
            return;
        }
    }
#endif
    // malloc(0) may return null, which the next line would take for lack of memory; asking for at
    // least one element avoids that.
    data_ = static_cast<double*>(std::malloc(std::max<std::size_t>(n, 1) * sizeof(double)));
    if (!data_) throw std::bad_alloc();
}

Block::~Block() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // A nonzero mapped_ tells that the memory came from mmap, and passing such memory to free
    // would corrupt the heap.
    if (mapped_) {
        if (!kept_mappings().give({data_, mapped_})) munmap(data_, mapped_);
        return;
    }
#endif
    std::free(data_);
}

Block Channels::to_block() const {
    Block b(size());
    // Large copies in slices on the worker pool: one thread does not reach the memory bandwidth.
    constexpr std::size_t kSlice = std::size_t{1} << 17;
    // A slice is 131072 doubles, or 1 MiB, and the count is rounded up. 300000 elements make 3
    // slices, the last starting at 262144 with 37856 elements.
    const std::size_t slices = (size() + kSlice - 1) / kSlice;
    auto copy = [&](std::size_t k) {
        const std::size_t lo = k * kSlice, n = std::min(kSlice, size() - lo);
        // The slices do not overlap, so they can be copied in any order without a lock, and
        // together they fill the whole uninitialised block.
        std::memcpy(b.data() + lo, data + lo, n * sizeof(double));
    };
    // Up to 524288 elements make at most 4 slices and are copied on the calling thread; one
    // element more starts the parallel loop.
    if (slices > 4) {
        tbb::parallel_for(std::size_t{0}, slices, copy);
    } else {
        for (std::size_t k = 0; k < slices; ++k) copy(k);
    }
    return b;
}

// Avoids a copy where it can: data points either into the NumPy buffer or into owned. In the first
// case the result must not outlive the ArrayArg that holds the buffer.
Channels extract_channels(const ArrayArg& a) {
    Channels ch;
    if (a.ndim() == 1) {
        ch.rows = 1;
        ch.cols = static_cast<std::size_t>(a.dim(0));
        ch.one_d = true;
    } else if (a.ndim() == 2) {
        ch.rows = static_cast<std::size_t>(a.dim(0));
        ch.cols = static_cast<std::size_t>(a.dim(1));
    } else {
        raise_value("Input must be 1D or 2D array");
    }
    if (ch.rows == 0 || ch.cols == 0) value_error_shape("Input array must be non-empty, got shape ", a);
    ch.data = a.contiguous();
    if (!ch.data) {
        ch.owned = a.copy();
        // Moving a vector keeps its heap storage, so this pointer stays right when ch is moved out
        // to the caller.
        ch.data = ch.owned.data();
    }
    return ch;
}

// Accepts non-empty shapes (n,), (1, n) and (n, 1), which hold their values in the same order when
// read row by row.
static bool vector_shaped(const ArrayArg& a) {
    if (a.ndim() == 1) return a.dim(0) >= 1;
    if (a.ndim() == 2) return (a.dim(0) == 1 && a.dim(1) >= 1) || (a.dim(1) == 1 && a.dim(0) >= 1);
    return false;
}

// Expects a shape that passed vector_shaped. A column cut from a wider matrix has gaps between its
// values and is copied; a plain (n, 1) array is used directly, as its second dimension has length
// 1.
static Vec read_vector(const ArrayArg& a) {
    Vec v;
    v.n = static_cast<std::size_t>(a.size());
    v.data = a.contiguous();
    if (!v.data) {
        v.owned = a.copy();
        v.data = v.owned.data();
    }
    return v;
}

Vec extract_vector_1d(const ArrayArg& a) {
    if (!vector_shaped(a)) value_error_shape("Expected 1D array, got shape ", a);
    return read_vector(a);
}

Vec extract_named_vector_1d(const char* name, const ArrayArg& a) {
    if (!vector_shaped(a)) value_error_shape(std::string(name) + " must be a non-empty 1D array, got shape ", a);
    return read_vector(a);
}

// Always copies, unlike extract_channels, so the Matrix stays valid after the array is released or
// changed. A 1D array of n values becomes a 1 by n matrix.
Matrix extract_named_matrix(const char* name, const ArrayArg& a) {
    Matrix m;
    if (a.ndim() == 1) {
        m.rows = 1;
        m.cols = static_cast<std::size_t>(a.dim(0));
    } else if (a.ndim() == 2) {
        m.rows = static_cast<std::size_t>(a.dim(0));
        m.cols = static_cast<std::size_t>(a.dim(1));
    } else {
        value_error_shape(std::string(name) + " must be 1D or 2D, got shape ", a);
    }
    if (m.rows == 0 || m.cols == 0) value_error_shape(std::string(name) + " must be non-empty, got shape ", a);
    m.values = a.copy();
    return m;
}

std::vector<double> extract_named_vector(const char* name, const ArrayArg& a) {
    Matrix m = extract_named_matrix(name, a);
    // One side of length 1 is enough, so 1 by 3 and 3 by 1 both give 3 values, while 2 by 2 is
    // refused.
    if (m.rows != 1 && m.cols != 1)
        raise_value(std::string(name) + " must be 1D (or a column/row vector), got " + std::to_string(m.rows) +
                    "\u00d7" + std::to_string(m.cols));
    // The explicit move is needed because a member of a local object is not moved automatically on
    // return; without it the vector would be copied.
    return std::move(m.values);
}

// The result is flat, with point k at indices 3k to 3k + 2.
std::vector<double> extract_positions(const char* name, const ArrayArg& a) {
    if (a.ndim() != 2 || a.dim(1) != 3 || a.dim(0) < 1)
        value_error_shape(std::string(name) + " must have shape (n, 3) with n > 0, got ", a);
    return a.copy();
}

// The value arrives signed so that a negative one is refused by name; cast first, -1 would turn
// into 18446744073709551615 and pass as a huge count.
std::uint64_t require_positive(const char* name, std::int64_t v) {
    if (v <= 0) raise_value(std::string(name) + " must be greater than zero");
    return static_cast<std::uint64_t>(v);
}

std::uint64_t require_non_negative(const char* name, std::int64_t v) {
    if (v < 0) raise_value(std::string(name) + " must be non-negative");
    return static_cast<std::uint64_t>(v);
}

// --- results out -------------------------------------------------------------------------------

namespace {

// Python object that owns a result buffer and exposes it through the buffer protocol. The object
// header must come first, since the interpreter accesses the struct as a PyObject.
struct Holder {
    PyObject_HEAD
    BufferOwner* owner;
};

// Gives empty results a valid address to export, so that owner->data is not consulted when there
// are no elements.
double g_empty = 0.0;

int holder_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* h = reinterpret_cast<Holder*>(self);
    void* p = h->owner->n ? static_cast<void*>(h->owner->data) : static_cast<void*>(&g_empty);
    // The 0 before flags exports the memory as writable. The call also stores a new reference to
    // self in the view, which keeps the buffer alive for as long as the view exists.
    return PyBuffer_FillInfo(view, self, p, static_cast<Py_ssize_t>(h->owner->n * sizeof(double)), 0, flags);
}

void holder_dealloc(PyObject* self) {
    auto* h = reinterpret_cast<Holder*>(self);
    delete h->owner;
    // The type is read before the object is freed. An instance of a heap type holds a reference to
    // its type, and that is dropped last because the freeing function is still taken from the
    // type.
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
        // Instantiation from Python is forbidden because such an object would have no owner, and
        // holder_getbuffer dereferences it without a check.
        static PyType_Spec spec = {"tavrin.ResultBuffer", sizeof(Holder), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }();
    return t;
}

}  // namespace

// Wraps the buffer without copying: the holder takes over the owner, and the array keeps a
// reference to the holder. The shape must not need more elements than the owner has.
PyObject* array_from(std::unique_ptr<BufferOwner> owner, std::vector<Py_ssize_t> shape) {
    PyTypeObject* t = holder_type();
    if (!t) raise_pending();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
    Ref h(check(alloc(t, 0)));
    // The owner is released only once the holder exists. A failure before this point frees it
    // through the unique_ptr, and a later one through the holder's deallocation.
    reinterpret_cast<Holder*>(h.get())->owner = owner.release();
    Ref sh(check(PyTuple_New(static_cast<Py_ssize_t>(shape.size()))));
    for (std::size_t i = 0; i < shape.size(); ++i)
        PyTuple_SetItem(sh.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromSsize_t(shape[i])));
    // Called as ndarray(shape, dtype, buffer), so NumPy itself checks that the buffer is large
    // enough for the shape.
    return check(PyObject_CallFunctionObjArgs(g_numpy.ndarray, sh.get(), g_numpy.float64, h.get(), nullptr));
}

// Independent of the locale. Bytes outside A to Z, including those of multi-byte UTF-8 characters,
// stay as they are.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

PyObject* py_float(double v) { return check(PyFloat_FromDouble(v)); }
PyObject* py_int(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
PyObject* py_str(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
PyObject* py_bool(bool b) { return check(PyBool_FromLong(b)); }
PyObject* py_none() {
    // The caller receives an owned reference like from the other py_ functions, so None must be
    // counted as well.
    Py_INCREF(Py_None);
    return Py_None;
}

// Items are stolen even when building fails, so callers never leak on the error path.
static void drop_all(std::vector<PyObject*>& items, std::size_t from) {
    for (std::size_t i = from; i < items.size(); ++i) Py_XDECREF(items[i]);
}

static PyObject* sequence(std::vector<PyObject*>& items, PyObject* (*make)(Py_ssize_t),
                          int (*set)(PyObject*, Py_ssize_t, PyObject*)) {
    PyObject* seq = make(static_cast<Py_ssize_t>(items.size()));
    if (!seq) {
        drop_all(items, 0);
        raise_pending();
    }
    // Both setters steal the reference, so after this loop the items belong to the sequence and
    // must not be released here.
    for (std::size_t i = 0; i < items.size(); ++i) set(seq, static_cast<Py_ssize_t>(i), items[i]);
    return seq;
}

PyObject* py_tuple(std::vector<PyObject*> items) { return sequence(items, PyTuple_New, PyTuple_SetItem); }

PyObject* py_list(std::vector<PyObject*> items) { return sequence(items, PyList_New, PyList_SetItem); }

PyObject* py_dict(std::vector<std::pair<const char*, PyObject*>> items) {
    Ref d(PyDict_New());
    bool ok = static_cast<bool>(d);
    for (auto& [k, v] : items) {
        // PyDict_SetItemString takes its own reference instead of stealing one, so the value is
        // released afterwards in either case. After a failure the loop carries on only to release
        // the remaining values.
        if (ok && PyDict_SetItemString(d.get(), k, v) != 0) ok = false;
        Py_XDECREF(v);
    }
    if (!ok) raise_pending();
    return d.release();
}

PyObject* float_list(const double* v, std::size_t n) {
    Ref l(check(PyList_New(static_cast<Py_ssize_t>(n))));
    // py_float may throw halfway; Ref then frees the list, which is allowed to have unfilled
    // slots.
    for (std::size_t i = 0; i < n; ++i) PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), py_float(v[i]));
    return l.release();
}

// --- arguments ---------------------------------------------------------------------------------

static std::string type_name(PyObject* o) {
    Ref n(PyType_GetName(Py_TYPE(o)));
    if (!n) {
        // The name only serves an error message about something else, so a failure here is cleared
        // and answered with a general word.
        PyErr_Clear();
        return "object";
    }
    const char* s = PyUnicode_AsUTF8AndSize(n.get(), nullptr);
    if (!s) {
        PyErr_Clear();
        return "object";
    }
    // s points into memory owned by the name object; the conversion to std::string copies it
    // before n lets go of that object.
    return s;
}

void Args::type_error(int i, const std::string& msg) const {
    raise(PyExc_TypeError, std::string("argument '") + names_[i] + "': " + msg);
}

// Rewrites a pending TypeError so that it names the argument. Other errors pass unchanged, such as
// the OverflowError for a count of -1.
void Args::conversion_failed(int i) const {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
    PyObject *et, *ev, *tb;
    // Fetching clears the error indicator and hands over three references. Normalizing turns the
    // value into a real exception object whose text can be read.
    PyErr_Fetch(&et, &ev, &tb);
    PyErr_NormalizeException(&et, &ev, &tb);
    std::string msg = "invalid type";
    if (ev) {
        Ref s(PyObject_Str(ev));
        if (s) {
            if (const char* c = PyUnicode_AsUTF8AndSize(s.get(), nullptr)) msg = c;
        }
        PyErr_Clear();
    }
    // Released before type_error, which throws and would skip anything after it.
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(tb);
    type_error(i, msg);
}

double Args::f64(int i) const {
    double d = PyFloat_AsDouble(v_[i]);
    // -1.0 is also an ordinary value, so it means failure only if an error is set.
    if (d == -1.0 && PyErr_Occurred()) conversion_failed(i);
    return d;
}

std::optional<double> Args::opt_f64(int i) const {
    // f64 reads its slot without checking for an absent argument, so this test has to come first.
    // The other opt_ conversions follow the same pattern.
    if (!given(i)) return std::nullopt;
    return f64(i);
}

// PyNumber_Index accepts integers and objects that act as one, but no floats, so 2.0 is an error
// and is not truncated. out is left untouched on failure.
static bool to_u64(PyObject* o, std::uint64_t& out) {
    Ref idx(PyNumber_Index(o));
    if (!idx) return false;
    unsigned long long r = PyLong_AsUnsignedLongLong(idx.get());
    if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = r;
    return true;
}

std::uint64_t Args::count(int i) const {
    std::uint64_t r;
    if (!to_u64(v_[i], r)) conversion_failed(i);
    return r;
}

std::optional<std::uint64_t> Args::opt_count(int i) const {
    if (!given(i)) return std::nullopt;
    return count(i);
}

std::uint32_t Args::seed(int i, std::uint32_t def) const {
    // Only an omitted argument takes the default; an explicit None goes on to count and is refused
    // as a TypeError.
    if (!v_[i]) return def;
    std::uint64_t r = count(i);
    // Checked before the narrowing cast, which would silently turn 4294967296 into 0.
    if (r > 0xFFFFFFFFull) raise(PyExc_OverflowError, std::string("argument '") + names_[i] + "': seed must be in 0..4294967295");
    return static_cast<std::uint32_t>(r);
}

// Signed counterpart of count, so a negative number gets through and can be judged later, for
// example by require_positive.
std::int64_t Args::integer(int i) const {
    Ref idx(PyNumber_Index(v_[i]));
    if (!idx) conversion_failed(i);
    long long r = PyLong_AsLongLong(idx.get());
    if (r == -1 && PyErr_Occurred()) conversion_failed(i);
    return r;
}

std::optional<std::int64_t> Args::opt_integer(int i) const {
    if (!given(i)) return std::nullopt;
    return integer(i);
}

bool Args::flag(int i, bool def) const {
    PyObject* o = v_[i];
    if (!o) return def;
    // Only Python and NumPy booleans pass. The integers 0 and 1 are refused, although Python would
    // accept them as truth values.
    if (PyBool_Check(o) || PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_numpy.bool_))) {
        int t = PyObject_IsTrue(o);
        if (t < 0) conversion_failed(i);
        return t != 0;
    }
    type_error(i, "expected bool, got " + type_name(o));
}

std::string Args::str(int i) const {
    PyObject* o = v_[i];
    if (!PyUnicode_Check(o)) type_error(i, "expected str, got " + type_name(o));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    // Fails for text that UTF-8 cannot represent, such as a lone surrogate; that error is not a
    // TypeError and keeps its own type.
    if (!s) conversion_failed(i);
    // The length is passed along so that a null character inside the text does not cut it short.
    return std::string(s, static_cast<std::size_t>(n));
}

template <class T, class F>
static std::vector<T> sequence_of(const Args& a, PyObject* o, int i, const char* what, F item) {
    // A string is itself a sequence of strings, so without the first test "abc" would be read as
    // the list "a", "b", "c".
    if (PyUnicode_Check(o) || !PySequence_Check(o))
        a.type_error(i, std::string("expected a sequence of ") + what + ", got " + type_name(o));
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) raise_pending();
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        // The length was read once before the loop. If converting an item shortens the sequence,
        // this call fails with an IndexError, which is passed on.
        Ref it(PySequence_GetItem(o, k));
        if (!it) raise_pending();
        out.push_back(item(it.get()));
    }
    return out;
}

std::vector<std::string> Args::str_list(int i) const {
    return sequence_of<std::string>(*this, v_[i], i, "str", [&](PyObject* it) {
        if (!PyUnicode_Check(it)) type_error(i, "expected a sequence of str, found an item of type " + type_name(it));
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(it, &n);
        if (!s) conversion_failed(i);
        return std::string(s, static_cast<std::size_t>(n));
    });
}

std::vector<std::uint64_t> Args::count_list(int i) const {
    return sequence_of<std::uint64_t>(*this, v_[i], i, "non-negative int", [&](PyObject* it) {
        std::uint64_t r;
        if (!to_u64(it, r)) conversion_failed(i);
        return r;
    });
}

std::optional<std::vector<std::uint64_t>> Args::opt_count_list(int i) const {
    if (!given(i)) return std::nullopt;
    return count_list(i);
}

std::pair<double, double> Args::pair(int i, std::pair<double, double> def) const {
    PyObject* o = v_[i];
    if (!o) return def;
    // A list is refused even with two items. A tuple of the wrong length counts as a bad value,
    // not a bad type, hence the different error below.
    if (!PyTuple_Check(o)) type_error(i, "expected a tuple of two floats, got " + type_name(o));
    Py_ssize_t n = PyTuple_Size(o);
    if (n != 2) raise_value("expected tuple of length 2, but got tuple of length " + std::to_string(n));
    double v[2];
    for (int k = 0; k < 2; ++k) {
        v[k] = PyFloat_AsDouble(PyTuple_GetItem(o, k));
        if (v[k] == -1.0 && PyErr_Occurred()) conversion_failed(i);
    }
    return {v[0], v[1]};
}

// Accepts an ndarray only if its element type matches exactly; nothing is converted. The view is
// stored in arrays_[i], so the returned reference is valid as long as this Args, and each argument
// should be fetched only once because a second call would overwrite a held view.
const ArrayArg& Args::buffer(int i, bool boolean) {
    PyObject* o = v_[i];
    const char* want = boolean ? "a bool numpy.ndarray" : "a float64 numpy.ndarray";
    if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_numpy.ndarray)))
        type_error(i, std::string("expected ") + want + ", got " + type_name(o));
    ArrayArg& a = arrays_[i];
    // Arrays that export no buffer at all (object, datetime dtypes) are of the wrong type as well.
    bool ok = PyObject_GetBuffer(o, &a.view_, PyBUF_RECORDS_RO) == 0;
    std::string_view f;
    if (ok) {
        a.held_ = true;
        // Under the buffer protocol a missing format means unsigned bytes, which matches neither
        // accepted type.
        f = a.view_.format ? a.view_.format : "B";
        // Strips a prefix that only confirms native byte order. On a little-endian machine "<d"
        // becomes "d" and is accepted, while ">d" keeps its prefix and fails the comparison.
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
        PyErr_Clear();
        // The format still has two characters only if its prefix was not stripped, so the dtype is
        // float64 in the other byte order. Without this addition the message could seem to reject
        // the very type it asks for.
        if (!boolean && f.size() == 2 && f[1] == 'd') dt += " (non-native byte order)";
        type_error(i, std::string("expected ") + want + (boolean ? "" : " in native byte order") + ", got dtype " + dt);
    }
    return a;
}

const ArrayArg& Args::array(int i) { return buffer(i, false); }

const ArrayArg* Args::opt_array(int i) { return given(i) ? &buffer(i, false) : nullptr; }

const ArrayArg* Args::opt_bool_array(int i) { return given(i) ? &buffer(i, true) : nullptr; }

// --- registration ------------------------------------------------------------------------------

Params parse_signature(const char* doc) {
    // The first docstring line is the source of the parameter names and of which are optional. The
    // one of OnlineFilter gives 5 names with 2 required, and the format "OO|OOO:OnlineFilter".
    Params p;
    std::string_view s(doc);
    s = s.substr(0, s.find('\n'));
    auto open = s.find('(');
    p.name = std::string(s.substr(0, open));
    std::string_view inner = s.substr(open + 1, s.rfind(')') - open - 1);
    bool optional = false;
    while (!inner.empty()) {
        // Splits at every comma, so a default value written in the signature must not contain one.
        auto comma = inner.find(',');
        std::string_view item = inner.substr(0, comma);
        inner = comma == std::string_view::npos ? std::string_view{} : inner.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        if (item.empty() || item == "$self") continue;
        auto eq = item.find('=');
        // Once one parameter has a default, the later ones count as optional too, since the format
        // can mark only a single point where optional arguments begin.
        optional = optional || eq != std::string_view::npos;
        if (!optional) ++p.required;
        p.names.emplace_back(item.substr(0, eq));
    }
    // Copies that stay put when the Params value moves (short strings live inside std::string).
    for (auto& n : p.names) p.kwlist.push_back(strdup(n.c_str()));
    // The argument parser finds the end of the keyword list by this null pointer.
    p.kwlist.push_back(nullptr);
    for (std::size_t i = 0; i < p.names.size(); ++i) {
        if (static_cast<int>(i) == p.required) p.format += '|';
        p.format += 'O';
    }
    // The part after the colon is the function name that the parser puts in its error messages.
    p.format += ':' + p.name;
    return p;
}

// All sixteen slot addresses are passed, but the parser uses only as many as the format has
// letters O, so a signature may have at most 16 parameters. Slots of omitted optional arguments
// are left as they were.
static bool parse_args(Params& p, Args& a, PyObject* args, PyObject* kw) {
    PyObject** s = a.slots();
    return PyArg_ParseTupleAndKeywords(args, kw, p.format.c_str(), p.kwlist.data(), &s[0], &s[1], &s[2],
                                       &s[3], &s[4], &s[5], &s[6], &s[7], &s[8], &s[9], &s[10], &s[11],
                                       &s[12], &s[13], &s[14], &s[15]) != 0;
}

static std::map<std::string, FnEntry*, std::less<>>& functions() {
    // A static inside the function is built on first use. Registrars may run while other globals
    // are still being initialised, when a global map might not exist yet.
    static std::map<std::string, FnEntry*, std::less<>> m;
    return m;
}

static std::map<std::string, ClassDef*, std::less<>>& classes() {
    static std::map<std::string, ClassDef*, std::less<>> m;
    return m;
}

FnRegistrar::FnRegistrar(FnEntry& e, PyCFunctionWithKeywords tramp) {
    e.tramp = tramp;
    e.params = parse_signature(e.doc);
    // The method definition points into e.params and e.doc, so the entry must stay at its address
    // for as long as Python can call the function.
    e.def = PyMethodDef{e.params.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tramp)),
                        METH_VARARGS | METH_KEYWORDS, e.doc};
    functions()[e.params.name] = &e;
}

FnEntry* find_function(std::string_view name) {
    auto it = functions().find(name);
    return it == functions().end() ? nullptr : it->second;
}

PyObject* call_function(FnEntry& e, PyObject* args, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        // Args lives until the implementation has returned, so the array buffers it holds stay
        // valid throughout the call and are released even when it throws.
        Args a(e.params.kwlist.data(), static_cast<int>(e.params.names.size()));
        if (!parse_args(e.params, a, args, kw)) throw PyErrSet{};
        return e.impl(a);
    });
}

// --- classes -----------------------------------------------------------------------------------

Borrow::Borrow(std::atomic<long>& flag, Access access) : access_(access) {
    // The flag is 0 when free, -1 under an exclusive borrow, and otherwise the number of shared
    // borrows. A conflict raises an error at once and never waits.
    if (access == Access::None) return;
    if (access == Access::Exclusive) {
        long expect = 0;
        if (!flag.compare_exchange_strong(expect, -1, std::memory_order_acquire))
            raise(PyExc_RuntimeError, "Already borrowed");
    } else {
        // A failed exchange reloads cur, so the sign is tested again on each turn. Without that,
        // an exclusive -1 that appeared in between could be raised to 0 and look free.
        long cur = flag.load(std::memory_order_relaxed);
        do {
            if (cur < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        } while (!flag.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire));
    }
    // Set only once the borrow is held. Access::None returns earlier, so the destructor finds no
    // flag and changes nothing.
    flag_ = &flag;
}

// The release order pairs with the acquire in the constructor, so the next borrower sees all
// changes made to the object under this borrow.
Borrow::~Borrow() {
    if (!flag_) return;
    if (access_ == Access::Exclusive)
        flag_->store(0, std::memory_order_release);
    else
        flag_->fetch_sub(1, std::memory_order_release);
}

MethodRegistrar::MethodRegistrar(MethodEntry& e) {
    e.params = parse_signature(e.doc);
    // type_of reads this list only when it builds the type, so a method must be registered before
    // then to be visible in Python.
    e.cls->methods.push_back(&e);
}

ClassRegistrar::ClassRegistrar(ClassDef& cls) { classes()[cls.name] = &cls; }

ClassDef* find_class(std::string_view name) {
    auto it = classes().find(name);
    return it == classes().end() ? nullptr : it->second;
}

static PyObject* getter_tramp(PyObject* self, void* closure) {
    auto* e = static_cast<GetterEntry*>(closure);
    return guarded([&] {
        // Every object layout starts with the same header, value, borrow flag.
        auto* obj = reinterpret_cast<Object*>(self);
        // Even a read is refused while an exclusive method runs, which can happen when that method
        // has let go of the GIL.
        Borrow b(obj->borrow, Access::Shared);
        return e->get(self);
    });
}

// Builds the Python type on the first call and returns the cached one afterwards, as a borrowed
// reference.
PyTypeObject* type_of(ClassDef& cls) {
    if (cls.type) return cls.type;
    // This vector and the getset one are never freed, because the finished type keeps pointers
    // into them. Their data() is taken only after the last push_back, which could still move the
    // elements.
    auto* methods = new std::vector<PyMethodDef>();
    for (MethodEntry* m : cls.methods) {
        PyMethodDef d{m->params.name.c_str(), nullptr, 0, m->doc};
        // Kind 1 takes no arguments and 2 is static; any other kind is an ordinary method with
        // positional and keyword arguments.
        if (m->kind == 1) {
            d.ml_meth = m->noargs_tramp;
            d.ml_flags = METH_NOARGS;
        } else {
            d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m->tramp));
            d.ml_flags = METH_VARARGS | METH_KEYWORDS | (m->kind == 2 ? METH_STATIC : 0);
        }
        methods->push_back(d);
    }
    methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    auto* getset = new std::vector<PyGetSetDef>();
    for (GetterEntry* g : cls.getters)
        getset->push_back(PyGetSetDef{g->name, getter_tramp, nullptr, g->doc, g});
    getset->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

    auto* slots = new std::vector<PyType_Slot>{
        {Py_tp_doc, const_cast<char*>(cls.doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(cls.dealloc)},
        {Py_tp_methods, methods->data()},
        {Py_tp_getset, getset->data()},
    };
    if (cls.ctor) {
        slots->push_back({Py_tp_new, reinterpret_cast<void*>(cls.ctor)});
        // Parsed here because call_ctor needs the parameters and is reached through the type's
        // tp_new slot, which does not exist before this.
        cls.ctor_params = parse_signature(cls.doc);
    }
    slots->push_back({0, nullptr});
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    // Without a constructor the type can only be instantiated from C++, so Python code never gets
    // an object without a value.
    if (!cls.ctor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    // __name__ is the bare class name; the dotted spec name only sets __module__.
    auto* spec = new PyType_Spec{strdup((std::string("tavrin.") + cls.name).c_str()),
                                 static_cast<int>(cls.basicsize), 0, flags, slots->data()};
    PyObject* t = PyType_FromSpec(spec);
    if (!t) raise_pending();
    // Cached only after success, so a later call tries again if the build failed.
    cls.type = reinterpret_cast<PyTypeObject*>(t);
    return cls.type;
}

static void enter_self(MethodEntry& e, PyObject* self) {
    PyTypeObject* t = type_of(*e.cls);
    // The type check must come first: the cast below and the read of obj->owner are valid only for
    // an object of this class.
    if (!self || !PyObject_TypeCheck(self, t))
        raise(PyExc_TypeError, std::string("'") + (self ? type_name(self) : "NULL") + "' object cannot be converted to '" +
                                   e.cls->name + "'");
    auto* obj = reinterpret_cast<Object*>(self);
    // Objects of an unsendable class may be used only on the thread recorded in owner; a call from
    // another thread ends in a Panic.
    if (e.cls->unsendable && obj->owner != std::this_thread::get_id())
        throw Panic{std::string(e.cls->unsendable) + " is unsendable, but sent to another thread"};
}

PyObject* call_method(MethodEntry& e, PyObject* self, PyObject* args, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        Args a(e.params.kwlist.data(), static_cast<int>(e.params.names.size()));
        if (!parse_args(e.params, a, args, kw)) throw PyErrSet{};
        enter_self(e, self);
        // Taken after parsing and the self check, so a malformed call leaves the flag alone.
        // Declared after Args, it is released before the argument buffers. Conversions made by the
        // implementation itself run under this borrow.
        Borrow b(reinterpret_cast<Object*>(self)->borrow, e.access);
        return e.impl(self, a);
    });
}

PyObject* call_noargs(MethodEntry& e, PyObject* self) {
    return guarded([&]() -> PyObject* {
        // Nothing is parsed, so the argument count is 0 and the implementation must not ask for an
        // argument.
        Args a(e.params.kwlist.data(), 0);
        enter_self(e, self);
        Borrow b(reinterpret_cast<Object*>(self)->borrow, e.access);
        return e.impl(self, a);
    });
}

PyObject* call_static(MethodEntry& e, PyObject* args, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        Args a(e.params.kwlist.data(), static_cast<int>(e.params.names.size()));
        if (!parse_args(e.params, a, args, kw)) throw PyErrSet{};
        // There is no object, hence no self check and no borrow; the implementation receives null
        // and must not use it.
        return e.impl(nullptr, a);
    });
}

PyObject* call_ctor(ClassDef& cls, PyTypeObject* type, PyObject* args, PyObject* kw,
                    PyObject* (*impl)(PyTypeObject*, Args&)) {
    return guarded([&]() -> PyObject* {
        // No borrow is taken because the object does not exist yet. ctor_params was filled by
        // type_of when it installed the constructor.
        Args a(cls.ctor_params.kwlist.data(), static_cast<int>(cls.ctor_params.names.size()));
        if (!parse_args(cls.ctor_params, a, args, kw)) throw PyErrSet{};
        return impl(type, a);
    });
}

}  // namespace tavrin_py
