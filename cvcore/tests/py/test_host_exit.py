"""Host interpreters that end while their streams run, the way cvcore.h asks: stop and free
from an atexit handler."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

HOSTS = 50
AT_ONCE = 4

HOST = textwrap.dedent("""
    import atexit, ctypes as C, sys, time
    sys.path.insert(0, {here!r})
    import cvcore_ctypes as cc
    lib = cc.load()
    lib.cv_sim_set_time_scale(1 / 30)
    assert lib.cv_core_init() == 0
    cfg = cc.Config()
    lib.cv_core_get_config(C.byref(cfg))
    cfg.log_path = sys.argv[1].encode()
    cfg.chunk_size = 1  # a callback for every sample: one is nearly always running
    assert lib.cv_core_set_config(C.byref(cfg)) == 0
    lib.cv_sim_add_device(b"CV ZUNA 8", 6)
    m = lib.cv_eeg_manager_new()
    chunks = []


    def on_chunk(cols, rows, ud):
        # Enough work in the interpreter that a stop often finds a callback running.
        chunks.append(sum(C.cast(cols[0], C.POINTER(C.c_int64))[r] for r in range(rows)))


    cb = cc.CHUNK_CB(on_chunk)


    class SlowTeardown:
        # Keeps the interpreter finalising long enough that a late callback would meet it.
        def __del__(self, sleep=time.sleep):
            sleep(0.2)


    teardown = SlowTeardown()


    def leave():
        stopped = lib.cv_eeg_manager_stop_stream(m, cc.VOID_CB(0), None)
        lib.cv_eeg_manager_free(m)
        print("left", stopped, lib.cv_core_close(), flush=True)


    lib.cv_eeg_manager_set_callback_chunk(m, cb, None)
    assert lib.cv_eeg_manager_connect(m, b"CV ZUNA 8", cc.CONNECT_CB(0), None) == 0
    assert lib.cv_eeg_manager_set_data_stream_rate(m, 3) == 0
    assert lib.cv_eeg_manager_start_stream(m, cc.VOID_CB(0), None) == 0
    atexit.register(leave)
    deadline = time.monotonic() + 60
    while len(chunks) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("streaming" if len(chunks) >= 3 else "no chunks", flush=True)
""")


def test_hosts_that_stop_and_free_at_exit_all_end_cleanly(lib, tmp_path):
    script = tmp_path / "host.py"
    script.write_text(HOST.format(here=os.path.dirname(__file__)))
    env = dict(os.environ, PYTHONFAULTHANDLER="1")

    def host(i):
        log = str(tmp_path / f"cvcore{i}.log")
        return subprocess.run([sys.executable, str(script), log], capture_output=True, text=True, timeout=300, env=env)

    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        runs = list(pool.map(host, range(HOSTS)))
    failed = [(r.returncode, r.stdout, r.stderr[-2000:]) for r in runs
              if r.returncode != 0 or not {"streaming", "left 0 0"} <= set(r.stdout.splitlines())]
    assert not failed, f"{len(failed)} of {HOSTS} hosts did not end cleanly; first: {failed[0]}"
