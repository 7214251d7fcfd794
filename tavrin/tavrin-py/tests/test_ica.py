"""ICA: the fitted object against MNE, the stateless transforms and their checks."""
import functools
import threading

import numpy as np
import pytest

import tavrin
from helpers import assert_releases_lock

PROPS = ["pre_whitener", "pca_mean", "pca_components", "pca_explained_variance", "unmixing_matrix", "mixing_matrix"]


def mixture(n=5000, n_ch=6, seed=3):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 250
    s = np.vstack([np.sin(2 * np.pi * 7 * t), np.sign(np.sin(2 * np.pi * 3 * t)), rng.laplace(size=n),
                   rng.uniform(-1, 1, n)])
    a = rng.standard_normal((n_ch, 4))
    return (a @ s + 0.01 * rng.standard_normal((n_ch, n))) * 1e-5


@pytest.fixture(scope="module")
def fitted():
    import mne
    x = mixture()
    raw = mne.io.RawArray(x, mne.create_info(6, 250.0, "eeg"), verbose="error")
    ref = mne.preprocessing.ICA(n_components=None, method="infomax", fit_params=dict(extended=True),
                                random_state=97, max_iter="auto", verbose="error")
    ref.fit(raw, verbose="error")
    return x, raw, ref, tavrin.Ica.fit(x)


def test_fit_matches_mne(fitted):
    x, raw, ref, ica = fitted
    assert (ica.n_components, ica.n_iter, ica.n_samples) == (ref.n_components_, ref.n_iter_, ref.n_samples_)
    for name in PROPS:
        mine, theirs = getattr(ica, name), getattr(ref, name + "_")
        assert mine.shape == theirs.shape, name
        # measured up to 3e-14 of the largest entry
        np.testing.assert_allclose(mine, theirs, rtol=0, atol=1e-12 * np.abs(theirs).max(), err_msg=name)


def test_sources_and_apply_match_mne(fitted):
    x, raw, ref, ica = fitted
    src = ref.get_sources(raw).get_data()
    np.testing.assert_allclose(ica.get_sources(x), src, atol=3e-12 * np.abs(src).max())
    ref.exclude = [1]
    cleaned = ref.apply(raw.copy(), verbose="error").get_data()
    np.testing.assert_allclose(ica.apply(x, exclude=[1, 99]), cleaned, atol=3e-13 * np.abs(cleaned).max())
    np.testing.assert_allclose(ica.apply(x), x, atol=1e-12 * np.abs(x).max())


def test_stateless_functions_agree_with_the_object(fitted):
    x, _, _, ica = fitted
    m = [ica.pre_whitener, ica.pca_mean, ica.pca_components, ica.unmixing_matrix]
    np.testing.assert_array_equal(tavrin.ica_sources(x, *m), ica.get_sources(x))
    np.testing.assert_array_equal(tavrin.ica_apply(x, *m, ica.mixing_matrix, exclude=[0, 1000]),
                                  ica.apply(x, exclude=[0]))
    # pre_whitener as a flat vector and pca_mean absent are accepted (MNE removes the mean after
    # pre-whitening).
    centred = x - (ica.pca_mean * ica.pre_whitener.ravel())[:, None]
    np.testing.assert_allclose(tavrin.ica_sources(centred, ica.pre_whitener.ravel(), None, *m[2:]),
                               ica.get_sources(x), atol=1e-9)


def test_properties_are_fresh_copies(fitted):
    ica = fitted[3]
    a, b = ica.unmixing_matrix, ica.unmixing_matrix
    assert a is not b and np.array_equal(a, b)
    a[0, 0] = 123.0
    assert ica.unmixing_matrix[0, 0] != 123.0
    with pytest.raises(AttributeError):
        ica.n_components = 3
    assert "n_components_" in type(ica).n_components.__doc__


def test_n_pca_components_bounds(fitted):
    x, _, _, ica = fitted
    m = [ica.pre_whitener, ica.pca_mean, ica.pca_components, ica.unmixing_matrix, ica.mixing_matrix]
    tavrin.ica_apply(x, *m, n_pca_components=6)
    sub = [ica.pre_whitener, ica.pca_mean, ica.pca_components, ica.unmixing_matrix[:4, :4], ica.mixing_matrix[:4, :4]]
    tavrin.ica_apply(x, *sub, n_pca_components=4)
    for bad in (3, 7):
        with pytest.raises(ValueError) as e:
            tavrin.ica_apply(x, *sub, n_pca_components=bad)
        assert str(e.value) == f"Invalid parameter: ICA: n_pca_components ({bad}) must be >= n_components (4) and <= 6"


def test_stateless_checks_in_order(fitted):
    x, _, _, ica = fitted
    s, mu, p, w, a = ica.pre_whitener, ica.pca_mean, ica.pca_components, ica.unmixing_matrix, ica.mixing_matrix
    cases = [
        (lambda: tavrin.ica_sources(x, s, mu, p, w[:, :5]), "unmixing_matrix must be square (n_components, n_components)"),
        (lambda: tavrin.ica_apply(x, s, mu, p, w, a[:5, :5]),
         "unmixing_matrix and mixing_matrix must be square (n_components, n_components)"),
        (lambda: tavrin.ica_sources(x, s[:5], mu, p, w), "Invalid parameter: pre_whitener has 5 values, x has 6 channels (rows)"),
        (lambda: tavrin.ica_sources(x, s, mu[:4], p, w), "Invalid parameter: pca_mean has 4 values, x has 6 channels (rows)"),
        (lambda: tavrin.ica_sources(x, s, mu, p[:, :5], w), "Invalid parameter: ICA: pca_components expected 6\u00d76 = 36 values, got 30"),
        (lambda: tavrin.ica_sources(x, s, mu, p[:5], w), "Invalid parameter: ICA: n_components exceeds pca_components rows"),
        (lambda: tavrin.ica_sources(x, np.zeros((2, 3)), mu, p, w), "pre_whitener must be 1D (or a column/row vector), got 2\u00d73"),
        (lambda: tavrin.ica_sources(np.zeros((2, 0)), s, mu, p, w), "x must be non-empty, got shape [2, 0]"),
        (lambda: tavrin.ica_sources(np.zeros((1, 1, 1)), s, mu, p, w), "x must be 1D or 2D, got shape [1, 1, 1]"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message


def test_fit_refusals():
    x = mixture(200)
    with pytest.raises(ValueError) as e:
        tavrin.Ica.fit(x[:, :1])
    assert str(e.value) == "Data segment too short: 1 samples, minimum required is 2"
    mask = np.zeros(200, dtype=bool)
    mask[7] = True
    with pytest.raises(ValueError) as e:
        tavrin.Ica.fit(x, sample_mask=mask)
    assert str(e.value) == "Data segment too short: 1 samples, minimum required is 2"
    with pytest.raises(ValueError) as e:
        tavrin.Ica.fit(x, sample_mask=np.ones(199, dtype=bool))
    assert str(e.value) == "sample_mask has 199 entries, x has 200 samples (columns)"
    with pytest.raises(TypeError, match=r"^argument 'sample_mask': "):
        tavrin.Ica.fit(x, sample_mask=np.ones(200))
    with pytest.raises(OverflowError):
        tavrin.Ica.fit(x, seed=2 ** 32)
    with pytest.raises(OverflowError):
        tavrin.Ica.fit(x, seed=-1)


def test_masked_fit_uses_only_kept_samples():
    x = mixture(3000)
    mask = np.ones(3000, dtype=bool)
    mask[1000:1500] = False
    ica = tavrin.Ica.fit(x, sample_mask=mask, max_iter=50)
    assert ica.n_samples == 2500
    assert ica.n_iter <= 50


@pytest.mark.parametrize("n_ch,n_kept,masked", [(8, 5, False), (8, 5, True), (4, 300, False)])
def test_pca_shapes_follow_the_kept_samples_as_documented(n_ch, n_kept, masked):
    x = np.random.default_rng(5).standard_normal((n_ch, 200 if masked else n_kept))
    mask = np.arange(x.shape[1]) < n_kept if masked else None
    ica = tavrin.Ica.fit(x, sample_mask=mask, max_iter=50)
    n_pca = min(n_ch, n_kept)
    assert ica.n_samples == n_kept
    assert ica.pca_components.shape == (n_pca, n_ch)
    assert ica.pca_explained_variance.shape == (n_pca,)
    for prop in ("pca_components", "pca_explained_variance"):
        assert "n_pca = min(n_channels, n_samples)" in getattr(tavrin.Ica, prop).__doc__


def test_get_sources_checks_channel_count(fitted):
    ica = fitted[3]
    with pytest.raises(ValueError) as e:
        ica.get_sources(np.zeros((5, 10)))
    assert str(e.value) == "x has 5 channels (rows), the Ica was fitted on 6"


def test_fit_releases_the_lock_and_objects_are_shared(fitted):
    assert_releases_lock(lambda k: functools.partial(tavrin.Ica.fit, mixture(1000 * k, 8, seed=5), max_iter=20))
    ica = fitted[3]
    data = fitted[0]
    results = []
    threads = [threading.Thread(target=lambda: results.append(ica.apply(data, exclude=[0]))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4 and all(np.array_equal(r, results[0]) for r in results)
