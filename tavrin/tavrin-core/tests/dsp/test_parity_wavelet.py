"""Wavelet filter banks, dwt_max_level and wavelet-packet nodes against PyWavelets."""
import numpy as np
import pytest
import pywt

import dsp_driver as drv

RNG = np.random.default_rng(17)


def test_banks_bit_for_bit():
    (res,) = drv.run([dict(op="wavelet_banks")])
    names = [b["name"] for b in res["banks"]]
    assert len(names) == 106 and names[0] == "bior1.1" and names[34] == "db3"
    assert set(names) == set(pywt.wavelist(kind="discrete"))
    for b in res["banks"]:
        w = pywt.Wavelet(b["name"])
        for key in ("dec_lo", "dec_hi", "rec_lo", "rec_hi"):
            # Exact equality (the table is printed with 17 significant digits).
            assert np.array_equal(np.array(b[key]), np.array(getattr(w, key))), (b["name"], key)


def test_dwt_max_level():
    lens = [0, 1, 4, 5, 6, 127, 128, 1000, 4096, 100000]
    wavelets = ["haar", "db3", "db8", "coif5", "dmey", "sym7", "bior3.9"]
    res = drv.run([dict(op="dwt_max_level", wavelet=w, lens=lens) for w in wavelets])
    for w, got in zip(wavelets, res):
        assert got["levels"] == [pywt.dwt_max_level(n, pywt.Wavelet(w).dec_len) for n in lens], w


# (wavelet, length, level); levels up to pywt's own maximum so both trees split every node.
WP_CASES = [("db3", 1000, 7), ("haar", 10, 2), ("db4", 513, 5), ("sym5", 300, 4), ("coif2", 777, 4),
            ("bior2.4", 256, 4), ("rbio3.3", 129, 3), ("dmey", 2000, 4), ("db1", 64, 6)]


def test_wavelet_packet_nodes():
    xs = [RNG.standard_normal(n) for _, n, _ in WP_CASES]
    res = drv.run([dict(op="wp", wavelet=w, x=x, level=L) for (w, _, L), x in zip(WP_CASES, xs)])
    for (w, n, L), x, got in zip(WP_CASES, xs, res):
        wp = pywt.WaveletPacket(x, w, mode="symmetric", maxlevel=L)
        for level in range(L + 1):
            paths = [node.path for node in wp.get_level(level, order="natural")] if level else [""]
            for j, path in enumerate(paths):
                ref = wp[path].data if path else x
                ours = drv.arr(got["nodes"][(1 << level) - 1 + j])
                # Node coefficients to 1e-12 relative to the signal's peak.
                np.testing.assert_allclose(ours, ref, rtol=0, atol=1e-12 * np.abs(x).max(), err_msg=f"{w} {path}")
        # Reconstruction: pywt's own reconstruct of the same tree, 1e-11 of the peak.
        np.testing.assert_allclose(drv.arr(got["rec"]), wp.reconstruct(update=False)[:n], rtol=0,
                                   atol=1e-11 * np.abs(x).max())
