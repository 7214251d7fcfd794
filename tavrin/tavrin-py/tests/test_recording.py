"""Recording database bindings: loads, summaries, dropout statistics, the live poller."""
import errno
import functools
import gc
import json
import sys
import threading

import numpy as np
import pytest

import tavrin
from helpers import assert_keeps_lock, assert_releases_lock


def two_devices(db):
    db.add_device("eeg1", ["C3", "C4"], 250.0, units=["uV", "uV"])
    db.add_device("aux", ["X"], 100.0, types=["accel"])
    db.add_device("mk", ["Markers"], 0.0, types=["markers"])
    a = np.arange(10.0).reshape(2, 5)
    b = np.arange(10.0, 16.0).reshape(2, 3)
    db.add_chunk("eeg1", a, 10 + np.arange(5) / 250, 1.0)
    db.add_chunk("eeg1", b, 10 + np.arange(5, 8) / 250, 2.0)
    db.add_chunk("aux", np.array([[7.0, 8.0]]), [10.0, 10.01], 1.1)
    db.add_markers("mk", ["start", "stop"], [10.004, 10.02], 1.5)
    return np.hstack([a, b])


def test_load_db_devices_and_markers(recording):
    eeg = two_devices(recording)
    out = tavrin.load_db(recording.path)
    assert set(out) == {"eeg1", "aux"}
    d = out["eeg1"]
    assert list(d) == ["id", "srate", "channels", "data", "time", "annotations"]
    assert d["id"] == "eeg1" and d["srate"] == 250.0
    assert d["channels"] == [{"name": "C3", "kind": "eeg", "unit": "uV", "pos": None},
                             {"name": "C4", "kind": "eeg", "unit": "uV", "pos": None}]
    np.testing.assert_array_equal(d["data"], eeg)
    assert d["data"].shape == (2, 8) and d["data"].flags.c_contiguous and d["data"].flags.writeable
    # The array is the library's buffer, owned by a holder that is its base.
    assert type(d["data"].base).__name__ == "ResultBuffer"
    assert d["time"].shape == (8,)
    for dev in out.values():
        assert [a["description"] for a in dev["annotations"]] == ["start", "stop"]
        assert all(set(a) == {"onset", "duration", "description"} for a in dev["annotations"])


def test_result_array_outlives_everything_else(recording):
    two_devices(recording)
    data = tavrin.load_db(recording.path)["eeg1"]["data"]
    gc.collect()
    data[0, 0] = 42.0
    assert data[0, 0] == 42.0 and data.sum() == 42.0 + 120.0 - 0.0


@pytest.mark.parametrize("fn", ["load_db", "read_summary", "read_dropout_stats", "DatabasePoller"])
def test_missing_file_is_oserror(fn, tmp_path):
    # The system's word that the file is not there, not the engine's "unable to open": the standard
    # exception, with errno and the path.
    missing = str(tmp_path / "missing.db")
    with pytest.raises(FileNotFoundError, match=r"No such file or directory") as e:
        getattr(tavrin, fn)(missing)
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, missing)
    assert missing in str(e.value)


@pytest.mark.parametrize("fn", ["load_db", "read_summary", "read_dropout_stats", "DatabasePoller"])
def test_path_must_be_str(fn, tmp_path):
    with pytest.raises(TypeError, match="^argument 'path': "):
        getattr(tavrin, fn)(tmp_path / "x.db")


def test_read_summary(recording):
    recording.add_device("eeg1", ["C3", "C4"], 250.0, units=["uV", "uV"], backend_id="corvana-8",
                         metadata=json.dumps({"reference": "A1", "corvana": {"template_name": "Cap8"}}))
    recording.add_device("empty", ["X"], 500.0)
    recording.add_device("mk", ["Markers"], 0.0, types=["markers"])
    recording.add_chunk("eeg1", np.zeros((2, 3)), [1.0, 2.0, 3.5], 1.0)
    out = {d["id"]: d for d in tavrin.read_summary(recording.path)}
    assert set(out) == {"eeg1", "empty"}
    d = out["eeg1"]
    assert list(d) == ["id", "model", "srate", "channels", "channel_types", "channel_units", "first_ts",
                       "last_ts", "duration_secs", "montage", "metadata_json"]
    assert (d["srate"], d["channels"], d["channel_units"]) == (250.0, ["C3", "C4"], ["uV", "uV"])
    assert (d["first_ts"], d["last_ts"], d["duration_secs"]) == (1.0, 3.5, 2.5)
    assert d["montage"] == {"template_name": "Cap8", "template": None, "reference": "A1"}
    assert json.loads(d["metadata_json"])["reference"] == "A1"
    e = out["empty"]
    assert (e["first_ts"], e["last_ts"], e["duration_secs"], e["montage"], e["metadata_json"]) == (None,) * 5


def test_read_dropout_stats(recording):
    recording.add_device("eeg1", ["C3", "streaming"], 100.0)
    assert tavrin.read_dropout_stats(recording.path) == {
        "dropped_samples": 0, "total_samples": 0, "episodes": 0, "dropped_secs": 0.0, "has_dropouts": False}
    recording.add_chunk("eeg1", np.array([[0.0] * 6, [1, 0, 0, 1, 0, 1]]), np.arange(6) / 100, 1.0)
    s = tavrin.read_dropout_stats(recording.path)
    assert s == {"dropped_samples": 3, "total_samples": 6, "episodes": 2, "dropped_secs": 0.03, "has_dropouts": True}
    assert all(type(s[k]) is int for k in ("dropped_samples", "total_samples", "episodes"))


def test_read_dropout_stats_without_streaming_channel_is_none(recording):
    recording.add_device("eeg1", ["C3"], 100.0)
    recording.add_chunk("eeg1", np.zeros((1, 4)), np.arange(4) / 100, 1.0)
    assert tavrin.read_dropout_stats(recording.path) is None


@pytest.fixture
def big_recording(tmp_path):
    """big_recording(k): the path of a recording of 8*k chunks of 32 x 5000 samples."""
    from conftest import RecordingDb
    chunk = np.random.default_rng(0).standard_normal((32, 5000))

    def make(k):
        db = RecordingDb(tmp_path / f"big{k}.db")
        db.add_device("eeg1", [f"E{i}" for i in range(32)], 500.0)
        for c in range(8 * k):
            db.add_chunk("eeg1", chunk, c * 10 + np.arange(5000) / 500, float(c))
        db.close()
        return db.path
    return make


def test_load_db_releases_the_interpreter_lock(big_recording):
    assert_releases_lock(lambda k: functools.partial(tavrin.load_db, big_recording(k)))


def test_poller_keeps_the_interpreter_lock(big_recording):
    def poll(k):
        return functools.partial(tavrin.DatabasePoller(big_recording(k)).poll_samples, "eeg1", 32, -1.0)
    assert_keeps_lock(poll, on_this_thread=True)


# --- DatabasePoller ------------------------------------------------------------------------------

def test_poller_reads_only_new_rows(recording):
    two_devices(recording)
    p = tavrin.DatabasePoller(recording.path)
    assert p.has_marker_streams() is True
    first = p.poll_samples("eeg1", 2, 0.0)
    assert list(first) == ["data", "time", "max_local_clock"]
    assert first["data"].shape == (2, 8) and first["max_local_clock"] == 2.0
    assert p.poll_samples("eeg1", 2, 2.0) is None
    recording.add_chunk("eeg1", np.full((2, 2), 5.0), [11.0, 11.004], 3.0)
    nxt = p.poll_samples("eeg1", n_channels=2, last_local_clock=2.0)
    np.testing.assert_array_equal(nxt["data"], np.full((2, 2), 5.0))
    np.testing.assert_array_equal(nxt["time"], [11.0, 11.004])
    assert nxt["max_local_clock"] == 3.0


def test_poller_markers(recording):
    two_devices(recording)
    p = tavrin.DatabasePoller(recording.path)
    m = p.poll_markers(0.0)
    assert m["max_local_clock"] == 1.5
    assert m["markers"][0] == {"source_device": "mk", "local_clock": 1.5, "onset": 10.004, "duration": 0.0,
                               "description": "start"}
    assert list(m["markers"][0]) == ["source_device", "local_clock", "onset", "duration", "description"]
    assert p.poll_markers(1.5) == {"markers": [], "max_local_clock": 1.5}


def test_poller_without_marker_streams(recording):
    recording.add_device("eeg1", ["C3"], 250.0)
    assert tavrin.DatabasePoller(recording.path).has_marker_streams() is False


@pytest.mark.parametrize("device_id,error", [
    ('bad"id', OSError),
    ("", OSError),
    ("x" * 257, OSError),
    ("a\x01b", OSError),
])
def test_poller_refuses_unsafe_device_ids(recording, device_id, error):
    two_devices(recording)
    p = tavrin.DatabasePoller(recording.path)
    with pytest.raises(error, match="^Invalid parameter: device id "):
        p.poll_samples(device_id, 2, 0.0)


def test_poller_unknown_device_is_none(recording):
    two_devices(recording)
    p = tavrin.DatabasePoller(recording.path)
    assert p.poll_samples("eeg2", 2, 0.0) is None


def test_poller_chunk_not_fitting_channels_is_oserror(recording):
    two_devices(recording)
    p = tavrin.DatabasePoller(recording.path)
    with pytest.raises(OSError, match="^NPY parse error: "):
        p.poll_samples("eeg1", 3, 0.0)


# Samples written under sf 0 make a marker stream whose data are not events: said so, in every reader
# that decodes marker rows, not "NPY header missing descr".
def test_samples_in_a_stream_without_a_rate_are_named(recording):
    recording.add_device("s", ["C3"], 0.0)
    recording.add_chunk("s", np.arange(3.0).reshape(1, 3), [1.0, 2.0, 3.0], 1.0)
    want = ("NPY parse error: Unsupported NPY dtype <f8; only `<U<N>` and `|S<N>` are supported (a stream whose sf "
            "is not above 0 is a marker stream: its data must be text events, not samples)")
    with pytest.raises(OSError) as e:
        tavrin.load_db(recording.path)
    assert str(e.value) == want
    with pytest.raises(OSError) as e:
        tavrin.DatabasePoller(recording.path).poll_markers(0.0)
    assert str(e.value) == want


@pytest.mark.parametrize("args,exc", [
    (("eeg1", -1, 0.0), OverflowError),
    (("eeg1", 2.0, 0.0), TypeError),
    (("eeg1", "2", 0.0), TypeError),
    ((1, 2, 0.0), TypeError),
    (("eeg1", 2, "0"), TypeError),
])
def test_poll_samples_argument_kinds(recording, args, exc):
    two_devices(recording)
    p = tavrin.DatabasePoller(recording.path)
    with pytest.raises(exc):
        p.poll_samples(*args)


def test_poller_on_another_thread_raises_panic_not_exception(recording):
    two_devices(recording)
    p = tavrin.DatabasePoller(recording.path)
    seen = {}

    def other():
        try:
            try:
                p.poll_markers(0.0)
            except Exception as e:  # must not catch it
                seen["exception"] = e
        except BaseException as e:
            seen["base"] = e

    for _ in range(2):  # the object stays usable on its own thread
        t = threading.Thread(target=other)
        t.start()
        t.join()
        assert "exception" not in seen
        err = seen.pop("base")
        assert type(err).__bases__ == (BaseException,)
        assert "tavrin::PyDatabasePoller is unsendable, but sent to another thread" in str(err)
        assert p.poll_markers(0.0)["max_local_clock"] == 1.5


def test_poller_dropped_on_another_thread_reports_unraisable(recording, monkeypatch):
    two_devices(recording)
    box = [tavrin.DatabasePoller(recording.path)]
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u))

    def drop():
        box.clear()

    t = threading.Thread(target=drop)
    t.start()
    t.join()
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, RuntimeError)
    assert str(reports[0].exc_value) == "tavrin::PyDatabasePoller is unsendable, but is being dropped on another thread"


def test_poller_methods_keep_their_signatures():
    import inspect
    assert str(inspect.signature(tavrin.DatabasePoller)) == "(path)"
    assert tavrin.DatabasePoller.poll_samples.__text_signature__ == "($self, device_id, n_channels, last_local_clock)"
    assert tavrin.DatabasePoller.poll_markers.__text_signature__ == "($self, last_local_clock)"
    assert [m for m in vars(tavrin.DatabasePoller) if not m.startswith("_")] == ["has_marker_streams", "poll_samples", "poll_markers"]
    with pytest.raises(TypeError):
        tavrin.DatabasePoller.has_marker_streams(object())


def test_large_recording_matches_numpy_reading_the_same_blobs(tmp_path):
    """Several MB of rows, C and Fortran order alternating, some written out of clock order: load_db
    and a poll of every row (both shared out over several connections) give what NumPy reads."""
    import io
    import sqlite3
    from conftest import RecordingDb
    rng = np.random.default_rng(5)
    db = RecordingDb(tmp_path / "many.db")
    db.add_device("eeg1", [f"E{i}" for i in range(16)], 500.0)
    order = [(r * 37) % 400 for r in range(400)]
    for r in order:
        chunk = rng.standard_normal((16, 250))
        db.add_chunk("eeg1", np.asfortranarray(chunk) if r % 2 else chunk, r * 0.5 + np.arange(250) / 500, float(r))
    db.close()
    con = sqlite3.connect(f"file:{db.path}?mode=ro", uri=True)
    rows = con.execute('SELECT data, time FROM "data_eeg1" ORDER BY local_clock').fetchall()
    con.close()
    want = np.concatenate([np.load(io.BytesIO(d)) for d, _ in rows], axis=1)
    want_t = np.concatenate([np.load(io.BytesIO(t)) for _, t in rows])
    got = tavrin.load_db(db.path)["eeg1"]
    assert np.array_equal(got["data"], want) and np.array_equal(got["time"], want_t)
    polled = tavrin.DatabasePoller(db.path).poll_samples("eeg1", 16, -1.0)
    assert np.array_equal(polled["data"], want) and np.array_equal(polled["time"], want_t)
    assert polled["max_local_clock"] == 399.0
