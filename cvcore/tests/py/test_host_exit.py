"""A host interpreter that ends while the library is still calling into it."""
import os
import subprocess
import sys
import textwrap

HOST = textwrap.dedent("""
    import ctypes as C, sys, time
    sys.path.insert(0, {here!r})
    import cvcore_ctypes as cc
    lib = cc.load()
    lib.cv_sim_set_time_scale(1 / 30)
    assert lib.cv_core_init() == 0
    cfg = cc.Config()
    lib.cv_core_get_config(C.byref(cfg))
    cfg.log_path = {log!r}.encode()
    assert lib.cv_core_set_config(C.byref(cfg)) == 0
    lib.cv_sim_add_device(b"CV ZUNA 8", 6)
    m = lib.cv_eeg_manager_new()
    chunks = []
    # The callback outlives the interpreter's clean-up; its globals are not this module's, so
    # the clean-up still runs the slow finaliser below.
    ns = {{"chunks": chunks}}
    exec("def on_chunk(cols, rows, ud): chunks.append(rows)", ns)
    cb = cc.CHUNK_CB(ns["on_chunk"])
    C.pythonapi.Py_IncRef(C.py_object(cb))


    class SlowTeardown:
        # Keeps the interpreter finalising long enough for chunks to arrive meanwhile.
        def __del__(self, sleep=time.sleep):
            sleep(0.5)


    teardown = SlowTeardown()
    lib.cv_eeg_manager_set_callback_chunk(m, cb, None)
    assert lib.cv_eeg_manager_connect(m, b"CV ZUNA 8", cc.CONNECT_CB(0), None) == 0
    assert lib.cv_eeg_manager_set_data_stream_rate(m, 3) == 0
    assert lib.cv_eeg_manager_start_stream(m, cc.VOID_CB(0), None) == 0
    deadline = time.monotonic() + 30
    while len(chunks) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("streaming" if len(chunks) >= 3 else "no chunks", flush=True)
    # No stop, no free: the interpreter ends with the callback registered and chunks arriving.
""")


def test_host_exiting_mid_stream_ends_cleanly(lib, tmp_path):
    script = tmp_path / "host.py"
    script.write_text(HOST.format(here=os.path.dirname(__file__), log=str(tmp_path / "cvcore.log")))
    for _ in range(3):
        run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
        assert "streaming" in run.stdout.splitlines(), run.stderr
        assert run.returncode == 0, run.stderr
        assert "exception not rethrown" not in run.stderr
