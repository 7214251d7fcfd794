#pragma once
// ZapLine: removes line-noise components found by denoising source separation.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "tavrin/error.hpp"

namespace tavrin::zapline {

// data: n_ch × n_times row-major (read as an n_times × n_ch column-major matrix). nremove above
// n_ch and a blocksize below n_ch (after cutting it to n_times) are refused by name.
Result<std::vector<double>> dss_line(std::span<const double> data, std::size_t n_ch, std::size_t nremove,
                                     std::size_t blocksize, double srate, double fline);

Eigen::MatrixXd boxcar_smooth(const Eigen::MatrixXd& x, double period);

// Kept eigenvectors (columns) and eigenvalues of a symmetric matrix, largest first.
std::pair<Eigen::MatrixXd, Eigen::VectorXd> covariance_pca(const Eigen::MatrixXd& c, double threshold);

Result<Eigen::MatrixXd> dss_rotation(const Eigen::MatrixXd& c0, const Eigen::MatrixXd& c1);

Eigen::MatrixXd regress_out(const Eigen::MatrixXd& x, const Eigen::MatrixXd& r);

}  // namespace tavrin::zapline
