"""FIF and BDF files: our writer and reader against MNE, the BDF reader against raw values."""
import functools
import os
import sys

import numpy as np
import pytest

import tavrin
from helpers import assert_releases_lock, rng_signal


def fixtures_module():
    src = os.environ.get("PLEXA_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "../../..")
    sys.path.insert(0, os.path.join(src, "tests", "fixtures"))
    import make_fixtures
    return make_fixtures


def test_write_fif_reads_back_in_mne_and_in_load_fif(tmp_path):
    import mne
    x = rng_signal((3, 1000), 51) * 1e-5
    pos = np.array([[0.01, 0.02, 0.03], [0.0, 0.05, 0.0], [-0.04, 0.0, 0.09]])
    path = str(tmp_path / "out_raw.fif")
    assert tavrin.write_fif(path, x, 250.0, ["Fp1", "Fp2", "Cz"], positions=pos) is None
    raw = mne.io.read_raw_fif(path, preload=True, verbose="error")
    assert raw.ch_names == ["Fp1", "Fp2", "Cz"] and raw.info["sfreq"] == 250.0
    np.testing.assert_allclose(raw.get_data(), x.astype(np.float32), rtol=1e-6)
    out = tavrin.load_fif(path)
    dev = out["default"]
    assert dev["time"] is None and dev["annotations"] == []
    np.testing.assert_array_equal(dev["data"], x.astype(np.float32).astype(np.float64))
    np.testing.assert_allclose([c["pos"] for c in dev["channels"]], pos.astype(np.float32), rtol=1e-7)
    assert [c["kind"] for c in dev["channels"]] == ["EEG"] * 3
    # A flat positions array of 3 × n values is accepted too.
    tavrin.write_fif(path, x, 250.0, ["Fp1", "Fp2", "Cz"], pos.ravel())


def test_load_fif_of_an_mne_file(tmp_path):
    import mne
    x = rng_signal((4, 2000), 52) * 1e-6
    raw = mne.io.RawArray(x, mne.create_info(["C3", "C4", "EOG1", "STI"], 500.0, ["eeg", "eeg", "eog", "stim"]),
                          verbose="error")
    path = str(tmp_path / "mne_raw.fif")
    raw.save(path, verbose="error")
    dev = tavrin.load_fif(path)["default"]
    assert dev["srate"] == 500.0
    assert [c["kind"] for c in dev["channels"]] == ["EEG", "EEG", "EOG", "STIM"]
    np.testing.assert_allclose(dev["data"], mne.io.read_raw_fif(path, preload=True, verbose="error").get_data(),
                               rtol=1e-6, atol=1e-12)


@pytest.mark.parametrize("kwargs,message", [
    (dict(ch_names=["a", "b"]), "ch_names length 2 does not match n_channels 3"),
    (dict(positions=np.zeros((3, 2))), "positions must have shape (n_channels, 3)"),
    (dict(data=np.zeros((3, 0))), "Input array must be non-empty, got shape [3, 0]"),
])
def test_write_fif_argument_errors(tmp_path, kwargs, message):
    args = dict(path=str(tmp_path / "x.fif"), data=np.zeros((3, 10)), srate=250.0, ch_names=["a", "b", "c"]) | kwargs
    with pytest.raises(ValueError) as e:
        tavrin.write_fif(**args)
    assert str(e.value) == message


def test_write_fif_library_errors_are_oserror(tmp_path):
    with pytest.raises(OSError):
        tavrin.write_fif(str(tmp_path / "no" / "x.fif"), np.zeros((1, 10)), 250.0, ["a"])
    with pytest.raises(TypeError, match=r"^argument 'ch_names': "):
        tavrin.write_fif(str(tmp_path / "x.fif"), np.zeros((1, 10)), 250.0, "a")


def test_load_bdf_matches_the_raw_values(tmp_path):
    mf = fixtures_module()
    mf.make_bdf(str(tmp_path))
    out = tavrin.load_bdf(str(tmp_path / "rec.bdf"))
    dev = out["default"]
    ref = np.fromfile(tmp_path / "rec_bdf.data.f64", dtype="<f8").reshape(3, -1)
    assert dev["srate"] == 256.0
    assert [(c["name"], c["kind"], c["unit"]) for c in dev["channels"]][:2] == [("Fp1", "eeg", "uV"), ("Fp2", "eeg", "uV")]
    np.testing.assert_allclose(dev["data"][:2], ref[:2], rtol=1e-12)
    assert [a["description"] for a in dev["annotations"]] == ["5", "7", "65535"]


@pytest.mark.parametrize("fn", ["load_fif", "load_bdf"])
def test_unreadable_files_are_oserror(fn, tmp_path):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"not a recording at all")
    for p in (str(bad), str(tmp_path / "missing")):
        with pytest.raises(OSError):
            getattr(tavrin, fn)(p)


def test_file_work_releases_the_lock(tmp_path):
    names = [f"E{i}" for i in range(64)]

    def write(k):
        return functools.partial(tavrin.write_fif, str(tmp_path / f"w{k}_raw.fif"), rng_signal((64, 10_000 * k), 53),
                                 1000.0, names)

    def load(k):
        path = str(tmp_path / f"r{k}_raw.fif")
        tavrin.write_fif(path, rng_signal((64, 10_000 * k), 53), 1000.0, names)
        return functools.partial(tavrin.load_fif, path)
    assert_releases_lock(write)
    assert_releases_lock(load)
