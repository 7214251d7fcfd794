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


def test_interpolate_bads_matches_mne(tmp_path):
    mont = mne.channels.make_standard_montage("standard_1020")
    names = ["Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8", "T7", "C3", "Cz", "C4", "T8", "P7", "P3", "Pz", "P4", "P8",
             "O1", "Oz", "O2"]
    rng = np.random.RandomState(8)
    x = rng.randn(len(names), 500) * 1e-5
    bads = [2, 9, 17]
    raw = mne.io.RawArray(x, mne.create_info(names, 250.0, "eeg"), verbose="error")
    raw.set_montage(mont)
    pos = np.array([raw.info["chs"][i]["loc"][:3] for i in range(len(names))])
    raw.info["bads"] = [names[i] for i in bads]
    want = raw.copy().interpolate_bads(reset_bads=False, origin=(0.0, 0.0, 0.0), verbose="error").get_data()
    d = make_case(tmp_path, "b", "interp_bad", {"x": x, "pos": pos, "bad": np.array(bads, float)}, n_ch=len(names))
    assert run_cases(tmp_path, [d]) == ["ok"]
    got = read(d).reshape(x.shape)
    np.testing.assert_array_equal(np.delete(got, bads, 0), np.delete(x, bads, 0))
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-7 * np.abs(x).max())
