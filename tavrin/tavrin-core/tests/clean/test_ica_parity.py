import numpy as np
import mne
import pytest

from cleanref import make_case, run_cases, read

mne.set_log_level("ERROR")


def _data(n_ch, n_t, seed):
    rng = np.random.RandomState(seed)
    t = np.arange(n_t) / 250.0
    src = np.vstack([np.sin(2 * np.pi * (3 + 2 * i) * t + i) if i % 3 == 0 else
                     rng.laplace(size=n_t) if i % 3 == 1 else rng.uniform(-1, 1, n_t)
                     for i in range(n_ch)])
    return (rng.randn(n_ch, n_ch) @ src) * 20e-6


def _mne_fit(x, seed, max_iter, mask=None):
    info = mne.create_info(x.shape[0], 250.0, "eeg")
    raw = mne.io.RawArray(x if mask is None else x[:, mask], info)
    ica = mne.preprocessing.ICA(method="infomax", fit_params=dict(extended=True), random_state=seed,
                                max_iter=max_iter)
    ica.fit(raw)
    if mask is not None:
        # MNE orders components by variance on what it was fitted on; the library uses every sample.
        # Reorder the reference with the full input to compare like with like.
        src = ica.unmixing_matrix_ @ ica.pca_components_[:ica.n_components_] @ (
            (x / ica.pre_whitener_) - ica.pca_mean_[:, None])
        var = np.sum(ica.mixing_matrix_ ** 2, axis=0) * np.sum(src ** 2, axis=1) / (src.shape[0] * x.shape[1] - 1)
        order = var.argsort()[::-1]
        ica.unmixing_matrix_ = ica.unmixing_matrix_[order]
        ica.mixing_matrix_ = ica.mixing_matrix_[:, order]
    return ica


CASES = [
    dict(n_ch=8, n_t=5000, seed=97, max_iter=500),
    dict(n_ch=12, n_t=20000, seed=42, max_iter=200),  # above the 6000-row kurtosis sample
    dict(n_ch=6, n_t=3000, seed=3, max_iter=0),
    dict(n_ch=6, n_t=4000, seed=97, max_iter=300, masked=True),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c['n_ch']}x{c['n_t']}s{c['seed']}i{c['max_iter']}")
def test_extended_infomax_matches_mne(tmp_path, case):
    x = _data(case["n_ch"], case["n_t"], case["seed"] + 1)
    mask = None
    arrays = {"x": x}
    params = dict(n_channels=case["n_ch"], seed=case["seed"], max_iter=case["max_iter"])
    if case.get("masked"):
        mask = np.ones(case["n_t"], bool)
        mask[500:1300] = False
        arrays["mask"] = mask.astype(float)
        params["mask"] = 1
    d = make_case(tmp_path, "ica", "ica_fit", arrays, **params)
    assert run_cases(tmp_path, [d]) == ["ok"]
    ref = _mne_fit(x, case["seed"], case["max_iter"], mask)
    meta = dict(line.split("=") for line in (d / "meta.txt").read_text().split())
    n, nc = int(meta["n_components"]), case["n_ch"]
    assert n == ref.n_components_
    assert int(meta["n_iter"]) == ref.n_iter_
    assert int(meta["n_samples"]) == ref.n_samples_
    # Tolerances about 20 times the measured differences (1e-14 on the unmixing matrix after 500
    # passes): a change of summation order or a loss of precision in the block update shows.
    np.testing.assert_allclose(read(d, "pre_whitener"), ref.pre_whitener_.ravel(), rtol=2e-13)
    np.testing.assert_allclose(read(d, "pca_mean"), ref.pca_mean_, rtol=0, atol=2e-15)
    np.testing.assert_allclose(read(d, "ev"), ref.pca_explained_variance_, rtol=5e-13)
    np.testing.assert_allclose(read(d, "pca_components").reshape(-1, nc), ref.pca_components_, atol=3e-13)
    unmix = read(d, "unmixing").reshape(n, n)
    mix = read(d, "mixing").reshape(n, n)
    np.testing.assert_allclose(unmix, ref.unmixing_matrix_, atol=1e-13 * np.abs(ref.unmixing_matrix_).max())
    np.testing.assert_allclose(mix, ref.mixing_matrix_, atol=3e-13 * np.abs(ref.mixing_matrix_).max())
    raw = mne.io.RawArray(x, mne.create_info(nc, 250.0, "eeg"))
    ref_src = ref.get_sources(raw).get_data()
    np.testing.assert_allclose(read(d, "sources").reshape(n, -1), ref_src, atol=5e-12 * np.abs(ref_src).max())
    applied = ref.apply(raw.copy(), exclude=[0], n_pca_components=len(ref.pca_components_)).get_data()
    np.testing.assert_allclose(read(d, "applied").reshape(nc, -1), applied, atol=1e-12 * np.abs(x).max())
