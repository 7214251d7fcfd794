import numpy as np
import mne
from mne.channels.interpolation import _make_interpolation_matrix

from cleanref import make_case, run_cases, read


def _montage():
    return mne.channels.make_standard_montage("standard_1020").get_positions()["ch_pos"]


def test_standard_1020_table_matches_mne_exactly(tmp_path):
    d = make_case(tmp_path, "m", "montage")
    assert run_cases(tmp_path, [d]) == ["ok"]
    names = (d / "names.txt").read_text().split()
    pos = _montage()
    assert sorted(names) == sorted(pos)
    got = read(d).reshape(-1, 3)
    want = np.array([pos[n] for n in names])
    assert np.array_equal(got, want)


def test_interpolation_matrix_matches_mne(tmp_path):
    pos = _montage()
    rng = np.random.RandomState(3)
    names = list(pos)
    cases = []
    for i, (n_src, n_tgt, jitter) in enumerate([(60, 4, 0.0), (20, 7, 0.004), (5, 1, 0.0), (1, 3, 0.0)]):
        pick = rng.permutation(len(names))
        src = np.array([pos[names[j]] for j in pick[:n_src]]) + jitter * rng.randn(n_src, 3)
        tgt = np.array([pos[names[j]] for j in pick[n_src:n_src + n_tgt]])
        d = make_case(tmp_path, f"c{i}", "interp_matrix", {"src": src, "tgt": tgt})
        cases.append((d, src, tgt))
    status = run_cases(tmp_path, [c[0] for c in cases])
    assert status == ["ok"] * len(cases)
    for d, src, tgt in cases:
        want = _make_interpolation_matrix(src, tgt)
        got = read(d).reshape(want.shape)
        np.testing.assert_allclose(got, want, rtol=1e-7, atol=1e-9 * np.abs(want).max())
