import numpy as np
import pytest
from scipy.interpolate import PchipInterpolator

from cleanref import make_case, run_cases, read


def _taps(srate):
    """Frequency-sampling design: PCHIP amplitude on a 1024 grid, 50-sample delay, Hamming(101)."""
    x = np.round(np.array([0, 90 / srate, 100 / srate, 1]) * 512)
    amp = PchipInterpolator(x, [1, 1, 0, 0])(np.arange(513))
    spec = amp * np.exp(-1j * np.pi * np.arange(513) * 100 / 1024)
    full = np.concatenate([spec, np.conj(spec[-2:0:-1])])
    return np.real(np.fft.ifft(full))[:101] * np.hamming(101)


@pytest.mark.parametrize("srate", [250.0, 256.0, 500.0, 1000.0, 2048.0])
def test_lowpass_taps_match_scipy_pchip(tmp_path, srate):
    d = make_case(tmp_path, "t", "ransac_taps", srate=srate)
    assert run_cases(tmp_path, [d]) == ["ok"]
    np.testing.assert_allclose(read(d), _taps(srate), rtol=0, atol=1e-15)
