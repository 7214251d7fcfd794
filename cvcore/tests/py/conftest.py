import ctypes as C
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import cvcore_ctypes as cc  # noqa: E402


@pytest.fixture(scope="session")
def lib():
    return cc.load()


@pytest.fixture
def radio(lib):
    lib.cv_sim_reset()
    # Fixed waits 30 times shorter: 1 s deadlines, 0.2 s scans.
    lib.cv_sim_set_time_scale(1 / 30)
    yield lib
    lib.cv_sim_reset()


@pytest.fixture
def core(radio, tmp_path, monkeypatch):
    """Initialised library logging into tmp_path/cvcore.log."""
    monkeypatch.chdir(tmp_path)
    assert radio.cv_core_init() == 0
    cfg = cc.Config()
    assert radio.cv_core_get_config(C.byref(cfg)) == 0
    cfg.log_path = str(tmp_path / "cvcore.log").encode()
    cfg.log_autoflush = 1
    assert radio.cv_core_set_config(C.byref(cfg)) == 0
    yield radio
    radio.cv_core_close()


class Device:
    """A manager connected to one simulated device, collecting its chunks as rows."""

    def __init__(self, lib, name=b"CV ZUNA 8", model=6, setup=None):
        self.lib = lib
        self.id = lib.cv_sim_add_device(name, model)
        if setup:
            setup(self.id)
        self.m = lib.cv_eeg_manager_new()
        self.rows = []
        self.chunks = []
        self.disconnects = 0
        self._chunk_cb = cc.CHUNK_CB(self._on_chunk)
        self._disc_cb = cc.VOID_CB(self._on_disconnect)
        lib.cv_eeg_manager_set_callback_chunk(self.m, self._chunk_cb, None)
        lib.cv_eeg_manager_set_callback_disconnect(self.m, self._disc_cb, None)
        self.status = lib.cv_eeg_manager_connect(self.m, name, cc.CONNECT_CB(0), None)

    def types(self):
        data = C.POINTER(C.c_uint8)()
        n = C.c_size_t()
        self.lib.cv_eeg_manager_get_stream_channel_data_types(self.m, C.byref(data), C.byref(n))
        return [data[i] for i in range(n.value)]

    def _on_chunk(self, columns, rows, _):
        types = self.types()
        self.chunks.append(rows)
        cols = []
        for c, t in enumerate(types):
            arr = C.cast(columns[c], C.POINTER(cc.DTYPES[t]))
            cols.append([arr[r] for r in range(rows)])
        for r in range(rows):
            self.rows.append([col[r] for col in cols])

    def _on_disconnect(self, _):
        self.disconnects += 1

    def enable(self, *channels):
        for ch in channels:
            self.lib.cv_eeg_manager_set_channel_enabled(self.m, ch, 1)

    def index(self, ch):
        return self.lib.cv_eeg_manager_get_channel_index(self.m, ch)

    def free(self):
        if self.m:
            self.lib.cv_eeg_manager_free(self.m)
            self.m = None


@pytest.fixture
def device(core):
    made = []

    def make(*args, **kw):
        d = Device(core, *args, **kw)
        made.append(d)
        return d

    yield make
    for d in made:
        d.free()
