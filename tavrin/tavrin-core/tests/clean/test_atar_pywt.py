"""ATAR against a NumPy rendering of the windowed wavelet-packet thresholding over PyWavelets packets."""
import numpy as np
import pytest
import pywt

from cleanref import make_case, run_cases, read


def _rule(w, mode, ta, bf=2.0, gf=0.8):
    w = w.copy()
    a = np.abs(w)
    if mode == "elim":
        w[a > ta] = 0.0
    elif mode == "linatten":
        tb = bf * ta
        mid = (a > ta) & (a <= tb)
        w[mid] = ta * np.sign(w[mid]) * (1 - (a[mid] - ta) / (tb - ta))
        w[a > tb] = 0.0
    else:
        tg = gf * ta
        alpha = -np.log((ta - tg) / (ta + tg)) / tg
        big = a >= tg
        e = np.exp(-alpha * w[big])
        w[big] = ta * (1 - e) / (1 + e)
    return w


def _atar_row(x, wavelet, win, beta, k1, k2, mode, level=None):
    hop = win // 2
    hl, hr = win // 2, win - win // 2
    p = np.concatenate([np.zeros(hl), x, np.zeros(hr)])
    acc = np.zeros_like(p)
    ham = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(win) / win)
    wv = pywt.Wavelet(wavelet)
    L = level if level is not None else pywt.dwt_max_level(win, wv.dec_len)
    for s in range(0, len(x) + hl - hr + 1, hop):
        wp = pywt.WaveletPacket(p[s:s + win], wv, mode="symmetric", maxlevel=L)
        nodes = wp.get_level(L, "natural")
        coeffs = np.concatenate([n.data for n in nodes])
        r = abs(np.percentile(coeffs, 75) - np.percentile(coeffs, 25))
        ta = max(k2 * np.exp(-beta * 100.0 * r / (2 * k2)), k1)
        out = pywt.WaveletPacket(None, wv, mode="symmetric", maxlevel=L)
        for n in nodes:
            out[n.path] = _rule(n.data, mode, ta)
        xr = out.reconstruct(update=False)[:win]
        acc[s:s + win] += xr * ham * hop
    return acc[hl:hl + len(x)] / ham.sum()


@pytest.mark.parametrize("mode,wavelet,win", [("elim", "db3", 128), ("soft", "db3", 128), ("linatten", "sym4", 96),
                                              ("soft", "db2", 250)])
def test_atar_matches_pywavelets_packets(tmp_path, mode, wavelet, win):
    rng = np.random.RandomState(5)
    n = 1000
    t = np.arange(n) / 250.0
    x = np.vstack([20 * np.sin(2 * np.pi * 10 * t) + 5 * rng.randn(n), 8 * rng.randn(n)])
    x[:, 400:480] += 300 * np.hanning(80)
    params = dict(n_ch=2, mode=mode, wavelet=wavelet, winsize=win, beta=0.1, k1=10.0, k2=100.0)
    d = make_case(tmp_path, "a", "atar", {"x": x}, **params)
    assert run_cases(tmp_path, [d]) == ["ok"]
    got = read(d).reshape(x.shape)
    want = np.vstack([_atar_row(r, wavelet, win, 0.1, 10.0, 100.0, mode) for r in x])
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * np.abs(x).max())
