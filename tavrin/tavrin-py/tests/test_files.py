"""FIF and BDF files: our writer and reader against MNE, the BDF reader against raw values."""
import errno
import functools
import os
import socket
import subprocess
import sys
import textwrap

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
    # Only the shape (n_channels, 3) says which value is which coordinate of which channel.
    for wrong in (pos.ravel(), pos[:, :2]):
        with pytest.raises(ValueError) as e:
            tavrin.write_fif(path, x, 250.0, ["Fp1", "Fp2", "Cz"], wrong)
        assert str(e.value).startswith("positions must have shape (n_channels, 3) = (3, 3), got ")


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


def test_onsets_of_a_cropped_mne_file_count_from_its_first_sample(tmp_path):
    import mne
    x = rng_signal((2, 5000), 54) * 1e-6
    raw = mne.io.RawArray(x, mne.create_info(["C3", "C4"], 250.0, "eeg"), verbose="error")
    raw.set_meas_date(1_700_000_000)
    raw.set_annotations(mne.Annotations([12.0], [0.5], ["blink"], orig_time=raw.info["meas_date"]))
    cropped = raw.copy().crop(tmin=10.0)
    assert cropped.first_samp == 2500
    path = str(tmp_path / "cropped_raw.fif")
    cropped.save(path, verbose="error")
    back = mne.io.read_raw_fif(path, verbose="error")
    assert back.first_samp == 2500
    # The event sits at data column 500: 2.0 s from the first returned sample.
    assert back.annotations.onset[0] - back.first_time == 2.0
    dev = tavrin.load_fif(path)["default"]
    np.testing.assert_allclose(dev["data"], back.get_data(), rtol=1e-6, atol=1e-12)
    assert dev["annotations"] == [{"onset": 2.0, "duration": 0.5, "description": "blink"}]


@pytest.mark.parametrize("kwargs,message", [
    (dict(ch_names=["a", "b", "a-very-long-name"]),
     'Invalid parameter: channel name "a-very-long-name" is 16 bytes; a FIF channel name holds at most 15'),
    (dict(data=np.array([[1.0, 2.0], [3.0, 1e39], [0.0, 0.0]])),
     'Invalid parameter: data value 1e+39 of channel 1 ("b") at sample 1 is beyond the 32-bit float range a FIF '
     'file stores samples in'),
    (dict(srate=1e300),
     "Invalid parameter: sampling rate 1e+300 Hz does not fit the 32-bit float a FIF file stores it in"),
])
def test_write_fif_refuses_what_the_file_cannot_hold(tmp_path, kwargs, message):
    args = dict(path=str(tmp_path / "x.fif"), data=np.zeros((3, 2)), srate=250.0, ch_names=["a", "b", "c"]) | kwargs
    # The caller's values, not the file system: a ValueError like every other argument check.
    with pytest.raises(ValueError) as e:
        tavrin.write_fif(**args)
    assert str(e.value) == message
    assert not (tmp_path / "x.fif").exists()


def test_missing_files_say_they_do_not_exist(tmp_path):
    missing = str(tmp_path / "missing")
    for fn in (tavrin.load_fif, tavrin.load_bdf):
        with pytest.raises(FileNotFoundError) as e:
            fn(missing)
        assert (e.value.errno, e.value.filename) == (errno.ENOENT, missing), fn
        assert missing in str(e.value), fn


def test_readers_refuse_a_fifo_promptly(tmp_path):
    # In a child process with a generous limit: a reader that blocks fails the test rather than hanging it.
    fifo = tmp_path / "rec.fifo"
    os.mkfifo(fifo)
    code = textwrap.dedent(f"""
        import tavrin
        for fn in (tavrin.load_fif, tavrin.load_bdf, tavrin.load_db, tavrin.read_summary, tavrin.DatabasePoller):
            try:
                fn({str(fifo)!r})
            except OSError as e:
                assert "is not a regular file" in str(e), (fn, str(e))
            else:
                raise AssertionError(fn)
        print("refused")
    """)
    try:
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                           env=os.environ | {"PYTHONPATH": os.pathsep.join(sys.path)})
    except subprocess.TimeoutExpired:
        # Opening the writing end releases a reader blocked in open().
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        pytest.fail("a reader is still blocked on a FIFO after 120 s")
    assert r.returncode == 0 and r.stdout.strip() == "refused", r.stderr


@pytest.mark.parametrize("kwargs,message", [
    (dict(ch_names=["a", "b"]), "ch_names length 2 does not match n_channels 3"),
    (dict(positions=np.zeros((3, 2))), "positions must have shape (n_channels, 3) = (3, 3), got [3, 2]"),
    (dict(data=np.zeros((3, 0))), "Input array must be non-empty, got shape [3, 0]"),
])
def test_write_fif_argument_errors(tmp_path, kwargs, message):
    args = dict(path=str(tmp_path / "x.fif"), data=np.zeros((3, 10)), srate=250.0, ch_names=["a", "b", "c"]) | kwargs
    with pytest.raises(ValueError) as e:
        tavrin.write_fif(**args)
    assert str(e.value) == message


def test_write_fif_library_errors_are_oserror(tmp_path):
    target = str(tmp_path / "no" / "x.fif")
    with pytest.raises(FileNotFoundError) as e:
        tavrin.write_fif(target, np.zeros((1, 10)), 250.0, ["a"])
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, target)
    with pytest.raises(ValueError) as e:
        tavrin.write_fif(str(tmp_path / "x.fif"), np.zeros((1, 10)), 0.0, ["a"])
    assert str(e.value) == "Invalid sampling rate: 0 (must be > 0)"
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


READERS = ["load_fif", "load_bdf", "load_db", "read_summary", "read_dropout_stats", "DatabasePoller"]


def _socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    return s


# What stands where a recording should be. Every reader raises the same: the standard OSError subclass
# with errno, text and filename for a directory, errno EINVAL with "<path> is not a regular file" for a
# FIFO or a socket (opening a socket failed with ENXIO before its type was seen, and the database
# readers raised a bare OSError for both).
@pytest.mark.parametrize("fn", READERS)
@pytest.mark.parametrize("kind,make,exc,code", [
    ("directory", os.mkdir, IsADirectoryError, errno.EISDIR),
    ("fifo", os.mkfifo, OSError, errno.EINVAL),
    ("socket", _socket, OSError, errno.EINVAL),
])
def test_special_files_are_refused_alike_by_every_reader(fn, kind, make, exc, code, tmp_path):
    path = str(tmp_path / "rec")
    keep = make(path)
    with pytest.raises(exc) as e:
        getattr(tavrin, fn)(path)
    assert (e.value.errno, e.value.filename) == (code, path), str(e.value)
    assert e.value.strerror == ("Is a directory (os error 21)" if code == errno.EISDIR else
                                f"{path} is not a regular file")
    if keep is not None:
        keep.close()


# An empty file is a malformed recording, not a failure of the system: no errno, in both file readers.
@pytest.mark.parametrize("fn,text", [("load_fif", "FIFF parse error: file is empty"),
                                     ("load_bdf", "IO error: file is empty")])
def test_an_empty_file_has_no_errno(fn, text, tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    with pytest.raises(OSError) as e:
        getattr(tavrin, fn)(str(path))
    assert type(e.value) is OSError and e.value.errno is None and str(e.value) == text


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
