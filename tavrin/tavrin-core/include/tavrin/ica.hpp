#pragma once
// Extended-Infomax ICA with global pre-whitening and PCA; sources and reconstruction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "tavrin/error.hpp"

namespace tavrin::ica {

struct IcaResult {
  Eigen::VectorXd pre_whitener;            // n_channels copies of one global scale
  Eigen::VectorXd pca_mean;                // n_channels
  Eigen::MatrixXd pca_components;          // k × n_channels, axes as rows
  Eigen::VectorXd pca_explained_variance;  // k
  Eigen::MatrixXd unmixing_matrix;         // n × n, rows in final component order
  Eigen::MatrixXd mixing_matrix;           // n × n, columns in final component order
  std::size_t n_channels = 0;
  std::size_t n_components = 0;
  std::size_t n_iter = 0;
  std::size_t n_samples = 0;
};

// data: n_channels × T, channel-major. sample_mask: one flag per sample, true = keep.
Result<IcaResult> fit(std::span<const double> data, std::size_t n_channels, std::uint32_t seed, std::size_t max_iter,
                      std::optional<std::span<const bool>> sample_mask = std::nullopt);

// z: N × n whitened scores. Returns (final weights transposed, pass counter).
Result<std::pair<Eigen::MatrixXd, std::size_t>> infomax(const Eigen::MatrixXd& z, std::size_t max_iter,
                                                        std::uint32_t seed);

Result<Eigen::MatrixXd> pinv(const Eigen::MatrixXd& a);

std::vector<double> masked_row_mean(std::span<const double> data, std::size_t n_channels,
                                    std::span<const std::size_t> kept, double scale);

// Ascending order; equal values and pairs with NaN keep index order.
std::vector<std::size_t> argsort(std::span<const double> v);

void svd_flip(Eigen::MatrixXd& u, Eigen::MatrixXd& vt);

// Sources (n × T) of channel data. Preconditions (unchecked): P has ≥ n rows and n_channels
// columns, W is square, s and mu have n_channels entries.
Eigen::MatrixXd transform(std::span<const double> data, std::size_t n_channels, std::size_t n_times,
                          const Eigen::VectorXd& s, const Eigen::VectorXd* mu, const Eigen::MatrixXd& p,
                          const Eigen::MatrixXd& w);

// Channel data with the excluded components removed, channel-major. Exclude entries ≥ n are ignored.
std::vector<double> pick_sources(std::span<const double> data, std::size_t n_channels, std::size_t n_times,
                                 const Eigen::VectorXd& s, const Eigen::VectorXd* mu, const Eigen::MatrixXd& p,
                                 const Eigen::MatrixXd& w, const Eigen::MatrixXd& a,
                                 std::span<const std::size_t> exclude, std::optional<std::size_t> n_pca);

std::vector<double> to_row_major(const Eigen::MatrixXd& m);

Result<Eigen::MatrixXd> matrix_from_row_major(std::span<const double> values, std::size_t rows, std::size_t cols,
                                              std::string_view name);

}  // namespace tavrin::ica
