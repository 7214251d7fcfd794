"""Polynomial fit and pairwise summation against NumPy."""
import numpy as np

import dsp_driver as drv

RNG = np.random.default_rng(29)

# (n points, order, x range)
POLYFIT_CASES = [(5, 1, 1.0), (50, 3, 1.0), (200, 6, 1.0), (1000, 2, 100.0), (10, 9, 1.0), (3, 3, 1.0), (129, 4, 5.0)]


def test_polyfit_matches_numpy():
    data = []
    for n, order, span in POLYFIT_CASES:
        x = np.linspace(-span, span, n)
        y = RNG.standard_normal(n) + x ** 2
        data.append((x, y))
    res = drv.run([dict(op="polyfit", x=x, y=y, order=o) for (x, y), (_, o, _) in zip(data, POLYFIT_CASES)])
    for (x, y), (n, order, _), got in zip(data, POLYFIT_CASES, res):
        if order >= n:
            assert got["coeffs"] is None
            continue
        want = np.polyfit(x, y, order)[::-1]  # ascending
        # Coefficients to 1e-9 relative to the largest one (SVD rounding, conditioning up to order 9).
        np.testing.assert_allclose(drv.arr(got["coeffs"]), want, rtol=0, atol=1e-9 * np.abs(want).max())
        # Pairwise sum: bit for bit with np.sum.
        assert got["pairwise_sum"] == float(np.sum(y))
