import io
import os
import sqlite3
import sys

import numpy as np
import pytest

# The module lives in the build tree; PYTHONPATH points there under ctest. A manual run falls back
# to the default preset's build.
if not any(os.path.exists(os.path.join(p, "tavrin.abi3.so")) for p in sys.path if p):
    root = os.environ.get("PLEXA_BINARY_DIR") or os.path.join(os.path.dirname(__file__), "../../../build/default")
    sys.path.insert(0, os.path.join(root, "python"))


def npy_bytes(arr):
    buf = io.BytesIO()
    np.save(buf, arr)
    return buf.getvalue()


class RecordingDb:
    """A recording database as the acquisition backend writes it."""

    def __init__(self, path):
        self.path = str(path)
        self.conn = sqlite3.connect(self.path)
        self.conn.execute("PRAGMA journal_mode=WAL")

    def add_device(self, dev_id, channels, srate, types=None, units=None, backend_id="corvana-x1", metadata=None):
        types = types if types is not None else ["eeg"] * len(channels)
        units = units if units is not None else ["V"] * len(channels)
        self.conn.execute(f'CREATE TABLE "meta_{dev_id}" (channels TEXT, channels_type TEXT, channels_unit TEXT, '
                          f'sf REAL, id TEXT, metadata TEXT)')
        self.conn.execute(f'INSERT INTO "meta_{dev_id}" VALUES (?,?,?,?,?,?)',
                          (",".join(channels), ",".join(types), ",".join(units), srate, backend_id, metadata))
        self.conn.execute(f'CREATE TABLE "data_{dev_id}" (data BLOB, time BLOB, local_clock REAL)')
        self.conn.commit()

    def add_chunk(self, dev_id, samples, times, local_clock):
        self.conn.execute(f'INSERT INTO "data_{dev_id}" VALUES (?,?,?)',
                          (npy_bytes(np.asarray(samples, dtype="<f8")), npy_bytes(np.asarray(times, dtype="<f8")),
                           float(local_clock)))
        self.conn.commit()

    def add_markers(self, dev_id, texts, times, local_clock):
        self.conn.execute(f'INSERT INTO "data_{dev_id}" VALUES (?,?,?)',
                          (npy_bytes(np.array(texts, dtype="<U32")), npy_bytes(np.asarray(times, dtype="<f8")),
                           float(local_clock)))
        self.conn.commit()

    def close(self):
        self.conn.close()


@pytest.fixture
def recording(tmp_path):
    db = RecordingDb(tmp_path / "rec.db")
    yield db
    db.close()
