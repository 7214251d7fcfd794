// ICA bindings: the stateless transforms and the fitted Ica object.
#include "lib/frame.hpp"

#include <tavrin/ica.hpp>

namespace {

using namespace tavrin_py::lib::frame;
namespace ica = tavrin::ica;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Eigen stores columns first, while the array is read rows first, so the assignment reorders the
// values: [[1, 2], [3, 4]] is held as 1, 3, 2, 4 and becomes 1, 2, 3, 4.
PyObject* matrix_array(const Eigen::MatrixXd& m) {
  RowMajor r = m;
  // Sizes are taken before the move, as r may be empty afterwards.
  std::size_t rows = static_cast<std::size_t>(r.rows()), cols = static_cast<std::size_t>(r.cols());
  return to_array_2d(std::move(r), rows, cols);
}

// Copies the vector, so writing to the returned array in Python does not change the fitted object.
PyObject* vector_array(const Eigen::VectorXd& v) { return to_array_1d(Eigen::VectorXd(v)); }

// The map only views v; converting it to the return type copies the values, so the result may
// outlive v.
Eigen::VectorXd to_eigen(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Exclude indices outside the components are ignored, as MNE does.
std::vector<std::size_t> in_range(const std::optional<std::vector<std::uint64_t>>& ex, std::size_t n) {
  // Order and duplicates are kept, and an absent list gives an empty result. With n = 3, [0, 5, 2]
  // becomes {0, 2}.
  std::vector<std::size_t> out;
  if (ex)
    for (auto i : *ex)
      if (i < n) out.push_back(static_cast<std::size_t>(i));
  return out;
}

// The matrices of an ICA fitted elsewhere, checked against x.
struct Fitted {
  // Pre-whitener, one value per channel of x.
  Eigen::VectorXd s;
  // Stays empty when the caller passed None for pca_mean; the library then gets a null pointer.
  std::optional<Eigen::VectorXd> mu;
  // PCA components, unmixing and mixing matrices. The last one is filled only when check_stateless
  // is called with with_mixing.
  Eigen::MatrixXd p, w, a;
};

// The arguments in C++ form. read_stateless fills them while the interpreter lock is held, so
// check_stateless can work on them without touching a Python object.
struct StatelessArgs {
  Matrix x, pca, unmixing, mixing;
  std::vector<double> pre_whitener;
  std::optional<std::vector<double>> pca_mean;
};

// Fetches all arguments first and converts them afterwards, so an error in fetching a later
// argument is reported before one in converting an earlier argument.
StatelessArgs read_stateless(Args& a, bool with_mixing) {
  const ArrayArg& xa = a.array("x");
  const ArrayArg& sa = a.array("pre_whitener");
  const ArrayArg* ma = a.opt_array("pca_mean");
  const ArrayArg& pa = a.array("pca_components");
  const ArrayArg& wa = a.array("unmixing_matrix");
  // ica_sources has no mixing_matrix parameter, so the name may be looked up only when the caller
  // asks for it.
  const ArrayArg* aa = with_mixing ? &a.array("mixing_matrix") : nullptr;
  StatelessArgs s;
  s.x = extract_named_matrix("x", xa);
  s.pre_whitener = extract_named_vector("pre_whitener", sa);
  if (ma) s.pca_mean = extract_named_vector("pca_mean", *ma);
  s.pca = extract_named_matrix("pca_components", pa);
  s.unmixing = extract_named_matrix("unmixing_matrix", wa);
  if (aa) s.mixing = extract_named_matrix("mixing_matrix", *aa);
  return s;
}

// Builds the error without raising it, because check_stateless runs with the lock released. A mean
// of 3 values for 4 rows reads "pca_mean has 3 values, x has 4 channels (rows)".
tavrin::TavrinError length_mismatch(const char* name, std::size_t n, std::size_t channels) {
  return tavrin::TavrinError::invalid_parameter(std::string(name) + " has " + std::to_string(n) + " values, x has " +
                                                std::to_string(channels) + " channels (rows)");
}

// The checks made with the lock released, in their order; builds the Eigen matrices.
tavrin::Result<Fitted> check_stateless(const StatelessArgs& s, bool with_mixing) {
  // The rows of x set the channel count that the pre-whitener, the mean and the PCA components are
  // measured against.
  const std::size_t n_ch = s.x.rows;
  if (s.pre_whitener.size() != n_ch) return tavrin::fail(length_mismatch("pre_whitener", s.pre_whitener.size(), n_ch));
  if (s.pca_mean && s.pca_mean->size() != n_ch)
    return tavrin::fail(length_mismatch("pca_mean", s.pca_mean->size(), n_ch));
  if (s.pca.rows == 0)
    return tavrin::fail(tavrin::TavrinError::invalid_parameter("ICA: pca_components must have at least one row"));
  Fitted f;
  // The width asked for is the channel count of x, not the width the caller's array reports.
  auto p = ica::matrix_from_row_major(s.pca.values, s.pca.rows, n_ch, "pca_components");
  if (!p) return tavrin::fail(p.error());
  f.p = std::move(*p);
  // The unmixing matrix decides the number of components. It works on the leading PCA components,
  // so there must be at least as many of those: 4 components with 3 PCA rows is refused.
  const std::size_t n_comp = s.unmixing.rows;
  if (s.pca.rows < n_comp)
    return tavrin::fail(tavrin::TavrinError::invalid_parameter("ICA: n_components exceeds pca_components rows"));
  // n_comp serves as both dimensions. This relies on the callers having refused a non-square
  // matrix before they release the lock.
  auto w = ica::matrix_from_row_major(s.unmixing.values, n_comp, n_comp, "unmixing_matrix");
  if (!w) return tavrin::fail(w.error());
  f.w = std::move(*w);
  if (with_mixing) {
    auto m = ica::matrix_from_row_major(s.mixing.values, n_comp, n_comp, "mixing_matrix");
    if (!m) return tavrin::fail(m.error());
    f.a = std::move(*m);
  }
  // The vectors are converted last, once their lengths and the matrices have passed.
  f.s = to_eigen(s.pre_whitener);
  if (s.pca_mean) f.mu = to_eigen(*s.pca_mean);
  return f;
}

TAVRIN_FN(ica_sources,
          "ica_sources(x, pre_whitener, pca_mean, pca_components, unmixing_matrix)\n--\n\n"
          "Stateless ICA sources (MNE ICA._transform / get_sources).\n\n"
          "Parameters\n----------\nx : ndarray\n    (n_ch, n_times) data.\n"
          "pre_whitener : ndarray\n    (n_ch, 1) or (n_ch,).\npca_mean : ndarray or None\n    (n_ch,).\n"
          "pca_components : ndarray\n    (n_pca, n_ch).\nunmixing_matrix : ndarray\n"
          "    (n_comp, n_comp) with n_comp <= n_pca.\n\nReturns\n-------\nndarray\n    (n_comp, n_times) sources.") {
  // No mixing matrix is read here, so f->a stays empty and must not be used below.
  StatelessArgs s = read_stateless(a, false);
  // Raised while the lock is still held, and needed before check_stateless, which takes the row
  // count for both dimensions.
  if (s.unmixing.rows != s.unmixing.cols) raise_value("unmixing_matrix must be square (n_components, n_components)");
  // Failures travel out of the unlocked section as a Result; unwrap turns them into a Python
  // exception only after the lock is held again.
  auto r = nogil([&]() -> tavrin::Result<Eigen::MatrixXd> {
    auto f = check_stateless(s, false);
    if (!f) return tavrin::fail(f.error());
    // The mean is passed as a pointer into f, which lives until the call returns; null means that
    // no mean was given.
    return ica::transform(s.x.values, s.x.rows, s.x.cols, f->s, f->mu ? &*f->mu : nullptr, f->p, f->w);
  });
  return matrix_array(unwrap(std::move(r)));
}

TAVRIN_FN(ica_apply,
          "ica_apply(x, pre_whitener, pca_mean, pca_components, unmixing_matrix, mixing_matrix, exclude=None, "
          "n_pca_components=None)\n--\n\n"
          "Stateless ICA apply (MNE ICA._pick_sources / apply with include=None).\n\n"
          "Parameters\n----------\nx : ndarray\n    (n_ch, n_times) data.\n"
          "pre_whitener : ndarray\n    (n_ch, 1) or (n_ch,).\npca_mean : ndarray or None\n    (n_ch,).\n"
          "pca_components : ndarray\n    (n_pca, n_ch).\nunmixing_matrix : ndarray\n"
          "    (n_comp, n_comp) with n_comp <= n_pca.\nmixing_matrix : ndarray\n    (n_comp, n_comp).\n"
          "exclude : sequence of int, optional\n"
          "    Component indices to zero out; indices outside the components are ignored.\n"
          "n_pca_components : int, optional\n"
          "    PCA components kept in the reconstruction, n_comp <= n_pca_components <= n_pca; None\n"
          "    means all (MNE's default).\n\n"
          "Returns\n-------\nndarray\n    (n_ch, n_times) reconstructed data.") {
  StatelessArgs s = read_stateless(a, true);
  auto exclude = a.opt_count_list("exclude");
  auto n_pca = a.opt_count("n_pca_components");
  // The third test is needed because two square matrices can still differ: 3 by 3 with 4 by 4
  // passes the first two.
  if (s.unmixing.rows != s.unmixing.cols || s.mixing.rows != s.mixing.cols || s.unmixing.rows != s.mixing.rows)
    raise_value("unmixing_matrix and mixing_matrix must be square (n_components, n_components)");
  auto r = nogil([&]() -> tavrin::Result<std::vector<double>> {
    auto f = check_stateless(s, true);
    if (!f) return tavrin::fail(f.error());
    const std::size_t n_comp = s.unmixing.rows;
    // Both ends are allowed. With 3 components and 5 PCA rows, 3, 4 and 5 pass while 2 and 6 are
    // refused; an absent value skips the test.
    if (n_pca && (*n_pca < n_comp || *n_pca > s.pca.rows))
      return tavrin::fail(tavrin::TavrinError::invalid_parameter(
          "ICA: n_pca_components (" + std::to_string(*n_pca) + ") must be >= n_components (" + std::to_string(n_comp) +
          ") and <= " + std::to_string(s.pca.rows)));
    // Excluded indices count ICA components, so the limit is n_comp and not the number of PCA
    // rows.
    auto ex = in_range(exclude, n_comp);
    return ica::pick_sources(s.x.values, s.x.rows, s.x.cols, f->s, f->mu ? &*f->mu : nullptr, f->p, f->w, f->a, ex,
                             n_pca ? std::optional<std::size_t>(*n_pca) : std::nullopt);
  });
  // pick_sources returns a flat vector without a shape. The reconstruction has the shape of the
  // input, so the sizes come from x.
  std::size_t rows = s.x.rows, cols = s.x.cols;
  return to_array_2d(unwrap(std::move(r)), rows, cols);
}

// --- Ica ---------------------------------------------------------------------------------------

TAVRIN_CLASS(Ica, ica::IcaResult, "Ica",
             "A fitted extended-infomax ICA.\n\n"
             "The read-only properties map one to one onto the attributes of MNE's ICA object with the\n"
             "same name and a trailing underscore (n_components_, pre_whitener_, pca_mean_, ...), so a\n"
             "classifier can rebuild an equivalent fitted object.",
             nullptr);

TAVRIN_METHOD(Ica, fit,
              "fit(x, seed=97, max_iter=None, sample_mask=None)\n--\n\n"
              "Fit an extended-infomax ICA with MNE parity on good-EEG data (bad channels already\n"
              "dropped), band-limited first as the reference does.\n\n"
              "Parameters\n----------\nx : ndarray\n    (n_ch, n_times) data.\n"
              "seed : int\n    NumPy RandomState seed (the reference uses 97).\n"
              "max_iter : int, optional\n    None reproduces MNE's automatic setting (500 for infomax).\n"
              "sample_mask : ndarray of bool, optional\n"
              "    Keeps the True columns (MNE rejection by annotation with omission): whitening, PCA,\n"
              "    infomax and n_samples use only kept columns while the variance sort uses the whole x.\n\n"
              "Returns\n-------\nIca\n    The fitted ICA.",
              Access::None, 2) {
  const ArrayArg& xa = a.array("x");
  std::uint32_t seed = a.seed("seed");
  // None is resolved here, so the library is given a definite limit of 500 in that case.
  std::uint64_t max_iter = a.opt_count("max_iter").value_or(500);
  const ArrayArg* ma = a.opt_bool_array("sample_mask");
  Matrix x = extract_named_matrix("x", xa);
  std::vector<std::uint8_t> mask_bytes;
  // A plain bool array is used because std::vector<bool> packs its values into bits and cannot
  // back a span of bool.
  std::unique_ptr<bool[]> mask;
  if (ma) {
    mask_bytes = ma->copy_bool();
    // The extra element keeps the allocation non-empty for a mask of length 0; the span made below
    // leaves it out.
    mask.reset(new bool[mask_bytes.size() + 1]);
    // Folds any non-zero byte to true, so the array holds proper bool values.
    for (std::size_t i = 0; i < mask_bytes.size(); ++i) mask[i] = mask_bytes[i] != 0;
    // The mask selects columns, so it needs one entry per sample: 999 entries for 1000 columns are
    // refused.
    if (mask_bytes.size() != x.cols)
      raise_value("sample_mask has " + std::to_string(mask_bytes.size()) + " entries, x has " + std::to_string(x.cols) +
                  " samples (columns)");
  }
  auto r = nogil([&] {
    // Without a mask the optional stays empty, which differs from passing a span of length 0.
    // Inside the unlocked section ma is only tested as a pointer.
    std::optional<std::span<const bool>> m;
    if (ma) m = std::span<const bool>(mask.get(), mask_bytes.size());
    return ica::fit(x.values, x.rows, seed, max_iter, m);
  });
  // The result moves into storage owned by the new instance; the methods and getters read it back
  // through native.
  return new_instance(Ica_class, std::make_unique<ica::IcaResult>(unwrap(std::move(r))));
}

// Raises directly, so it must be called before the lock is released. An Ica fitted on 32 channels
// refuses x with 31 rows; the number of columns is free.
void check_rows(const ica::IcaResult& f, const Matrix& x) {
  if (x.rows != f.n_channels)
    raise_value("x has " + std::to_string(x.rows) + " channels (rows), the Ica was fitted on " +
                std::to_string(f.n_channels));
}

// A fit without a mean holds a vector of size 0, which becomes the null pointer that stands for
// None in the stateless functions. The pointer leads into f and is valid only as long as f is.
const Eigen::VectorXd* mean_of(const ica::IcaResult& f) { return f.pca_mean.size() ? &f.pca_mean : nullptr; }

TAVRIN_METHOD(Ica, get_sources,
              "get_sources($self, x)\n--\n\nMNE ICA.get_sources with n_pca_components None.\n\n"
              "Parameters\n----------\nx : ndarray\n    (n_ch, n_times) data with the fitted channels.\n\n"
              "Returns\n-------\nndarray\n    (n_components, n_times) sources.",
              Access::Shared, 0) {
  Matrix x = extract_named_matrix("x", a.array("x"));
  // Refers to the result held by self, so the unlocked section below reads the instance's own
  // matrices.
  const auto& f = native<ica::IcaResult>(self);
  check_rows(f, x);
  auto r = nogil([&]() -> tavrin::Result<Eigen::MatrixXd> {
    // No checks of the matrices are repeated here, as in check_stateless, since they come from the
    // fit; only the rows of x can disagree.
    return ica::transform(x.values, x.rows, x.cols, f.pre_whitener, mean_of(f), f.pca_components, f.unmixing_matrix);
  });
  return matrix_array(unwrap(std::move(r)));
}

TAVRIN_METHOD(Ica, apply,
              "apply($self, x, exclude=None)\n--\n\n"
              "MNE ICA.apply with n_pca_components None.\n\n"
              "Parameters\n----------\nx : ndarray\n    (n_ch, n_times) data with the fitted channels.\n"
              "exclude : sequence of int, optional\n"
              "    Component indices to zero out; indices outside the components are ignored.\n\n"
              "Returns\n-------\nndarray\n    (n_ch, n_times) reconstructed data.",
              Access::Shared, 0) {
  const ArrayArg& xa = a.array("x");
  auto exclude = a.opt_count_list("exclude");
  Matrix x = extract_named_matrix("x", xa);
  const auto& f = native<ica::IcaResult>(self);
  check_rows(f, x);
  auto r = nogil([&]() -> tavrin::Result<std::vector<double>> {
    // The limit is the fitted component count, so the same exclude list may keep more entries on
    // an Ica with more components.
    auto ex = in_range(exclude, f.n_components);
    // Uses the same reconstruction as ica_apply, with nullopt because this method takes no
    // n_pca_components.
    return ica::pick_sources(x.values, x.rows, x.cols, f.pre_whitener, mean_of(f), f.pca_components, f.unmixing_matrix,
                             f.mixing_matrix, ex, std::nullopt);
  });
  std::size_t rows = x.rows, cols = x.cols;
  return to_array_2d(unwrap(std::move(r)), rows, cols);
}

// Used by the getters below. They build their arrays from copies, so a change made to a returned
// array does not reach the fit.
const ica::IcaResult& fitted(PyObject* self) { return native<ica::IcaResult>(self); }

TAVRIN_GETTER(Ica, n_components, "MNE n_components_: the number of components.") {
  return py_int(fitted(self).n_components);
}
TAVRIN_GETTER(Ica, n_iter, "MNE n_iter_: infomax iterations run.") { return py_int(fitted(self).n_iter); }
TAVRIN_GETTER(Ica, n_samples, "MNE n_samples_: samples used by the fit.") { return py_int(fitted(self).n_samples); }
TAVRIN_GETTER(Ica, pre_whitener, "MNE pre_whitener_: (n_channels, 1).") {
  const auto& v = fitted(self).pre_whitener;
  // A single column has the same layout in row and column order, so the vector needs no
  // reordering, unlike the matrices that go through matrix_array.
  return to_array_2d(Eigen::VectorXd(v), static_cast<std::size_t>(v.size()), 1);
}
// A fit without a mean gives an array of length 0 here, not None.
TAVRIN_GETTER(Ica, pca_mean, "MNE pca_mean_: (n_channels,).") { return vector_array(fitted(self).pca_mean); }
TAVRIN_GETTER(Ica, pca_explained_variance,
              "MNE pca_explained_variance_: (n_pca,), n_pca = min(n_channels, n_samples).") {
  return vector_array(fitted(self).pca_explained_variance);
}
TAVRIN_GETTER(Ica, pca_components,
              "MNE pca_components_: (n_pca, n_channels), n_pca = min(n_channels, n_samples); (n_channels,\n"
              "n_channels) unless the fit kept fewer samples than there are channels.") {
  // Goes through matrix_array for the change to row order, as do the two matrices below; handing
  // over Eigen's storage as it is would scramble the rows.
  return matrix_array(fitted(self).pca_components);
}
TAVRIN_GETTER(Ica, unmixing_matrix, "MNE unmixing_matrix_: (n_components, n_components).") {
  return matrix_array(fitted(self).unmixing_matrix);
}
TAVRIN_GETTER(Ica, mixing_matrix, "MNE mixing_matrix_: (n_components, n_components).") {
  return matrix_array(fitted(self).mixing_matrix);
}

}  // namespace
