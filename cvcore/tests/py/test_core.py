"""Library-wide interface: lifecycle, configuration, log, scan and the pure helpers."""
import ctypes as C
import os
import re
import stat

import pytest

import cvcore_ctypes as cc


def scan(lib):
    lst = C.POINTER(cc.BleDevice)()
    n = C.c_size_t()
    status = lib.cv_core_scan(C.byref(lst), C.byref(n))
    return status, [(lst[i].name.decode(), lst[i].id.decode()) for i in range(n.value)]


def test_calls_in_the_wrong_order_are_refused(radio, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    lib = radio
    cfg = cc.Config()
    assert lib.cv_core_close() == 9
    assert lib.cv_core_set_config(C.byref(cfg)) == 13
    assert lib.cv_core_get_config(C.byref(cfg)) == 13
    assert scan(lib)[0] == 13
    assert lib.cv_core_init() == 0
    assert lib.cv_core_init() == 7
    assert lib.cv_core_get_config(None) == 255
    n = C.c_size_t()
    assert lib.cv_core_scan(None, C.byref(n)) == 3
    assert lib.cv_core_scan(C.byref(C.POINTER(cc.BleDevice)()), None) == 3
    assert lib.cv_core_close() == 0


@pytest.mark.parametrize("chunk,status", [(0, 3), (1, 0), (100, 0), (101, 3)])
def test_chunk_size_bounds(core, chunk, status):
    cfg = cc.Config()
    core.cv_core_get_config(C.byref(cfg))
    before = cfg.chunk_size
    cfg.chunk_size = chunk
    assert core.cv_core_set_config(C.byref(cfg)) == status
    core.cv_core_get_config(C.byref(cfg))
    assert cfg.chunk_size == (chunk if status == 0 else before)


def test_configuration_is_forgotten_at_close(core):
    cfg = cc.Config()
    core.cv_core_get_config(C.byref(cfg))
    cfg.log_level = 4
    cfg.chunk_size = 7
    assert core.cv_core_set_config(C.byref(cfg)) == 0
    assert core.cv_core_close() == 0
    assert core.cv_core_init() == 0
    core.cv_core_get_config(C.byref(cfg))
    assert (cfg.log_level, cfg.chunk_size, cfg.log_path, cfg.update_path) == (
        2, 25, b"cvcore.log", b"../updates/firmware_ORVEN.bin")


def test_caller_strings_are_stored_terminated(core):
    cfg = cc.Config()
    core.cv_core_get_config(C.byref(cfg))
    cfg.enable_logs = 0
    C.memmove(C.addressof(cfg) + cc.Config.log_path.offset, b"a" * 200, 200)
    C.memmove(C.addressof(cfg) + cc.Config.update_path.offset, b"b" * 200, 200)
    assert core.cv_core_set_config(C.byref(cfg)) == 0
    out = cc.Config()
    core.cv_core_get_config(C.byref(out))
    assert out.log_path == b"a" * 199 and out.update_path == b"b" * 199


def read_log(tmp_path):
    return (tmp_path / "cvcore.log").read_text()


def test_log_lines_levels_and_permissions(core, tmp_path):
    text = read_log(tmp_path)
    line = text.splitlines()[0]
    assert re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[tid +\d+\] =============\[4\.0\.0\]==============", line)
    assert re.search(r"\[tid [ \d]{6}\] ", line)
    assert "Update path: ../updates/firmware_ORVEN.bin \n" in text
    assert "  append ?: 0 level: 2\n" in text
    assert stat.S_IMODE(os.stat(tmp_path / "cvcore.log").st_mode) == 0o600
    # Level 1 (transport detail) is hidden at the default level 2.
    assert "Initiating write" not in text


def test_log_truncates_or_appends(core, tmp_path):
    cfg = cc.Config()
    core.cv_core_get_config(C.byref(cfg))
    for append, expect in ((0, 1), (1, 2), (1, 3)):
        cfg.log_append = append
        core.cv_core_set_config(C.byref(cfg))
        assert read_log(tmp_path).count("Adapter index: 0") == expect


def test_log_does_not_follow_a_symlink(core, tmp_path):
    target = tmp_path / "victim.txt"
    target.write_text("keep\n")
    link = tmp_path / "link.log"
    link.symlink_to(target)
    cfg = cc.Config()
    core.cv_core_get_config(C.byref(cfg))
    cfg.log_path = str(link).encode()
    assert core.cv_core_set_config(C.byref(cfg)) == 0
    assert target.read_text() == "keep\n"
    assert scan(core)[0] == 0  # the library goes on without a log


NAMES = [
    ("CV A 1", True), ("CV A1B2 0042", True), ("CV 1A 5", False), ("CV AB 12X", False), ("CV AB", False),
    ("cv AB 12", False), ("CV  AB 12", False), ("CV AB 12 ", False), ("XCV AB 12", False),
]


def test_scan_lists_only_device_names(core):
    for name, _ in NAMES:
        core.cv_sim_add_device(name.encode(), 0)
    long_name = "CV " + "A" * 50 + " 1234"
    core.cv_sim_add_device(long_name.encode(), 0)
    status, found = scan(core)
    assert status == 0
    names = [n for n, _ in found]
    assert names == [n for n, ok in NAMES if ok] + [long_name[:49]]
    assert all(len(i) == 36 for _, i in found)


def test_scan_reports_an_ignored_adapter_index(core, tmp_path):
    cfg = cc.Config()
    core.cv_core_get_config(C.byref(cfg))
    cfg.adapter_index = 2
    core.cv_core_set_config(C.byref(cfg))
    core.cv_sim_add_device(b"CV TASKA 5", 0)
    status, found = scan(core)
    assert status == 0 and [n for n, _ in found] == ["CV TASKA 5"]
    assert "adapter_index 2 ignored" in read_log(tmp_path)


def test_scan_stops_at_255_entries(core):
    for i in range(260):
        core.cv_sim_add_device(f"CV TASKA {i}".encode(), 0)
    status, found = scan(core)
    assert status == 0 and len(found) == 255


def test_gain_and_version_helpers(lib):
    assert [lib.cv_gain_mode_to_multiplier(m) for m in range(8)] == [1, 2, 4, 6, 8, 12, 0, 0]
    assert [lib.cv_multiplier_to_gain_mode(x) for x in (1, 2, 4, 6, 8, 12, 0, 3, 5, 7, 9, 10, 11, 13, 256)] == \
        [0, 1, 2, 3, 4, 5] + [255] * 9
    v = lib.cv_core_get_version().contents
    assert (v.major, v.minor, v.patch) == (4, 0, 0)
    compat = lib.cv_is_version_compatible
    assert compat(cc.Version(4, 0, 0), cc.Version(4, 0, 7))
    assert not compat(cc.Version(4, 0, 0), cc.Version(4, 1, 0))
    assert not compat(None, cc.Version(4, 0, 0))


def test_model_feature_table(lib):
    rows = []
    for model in range(9):
        f = lib.cv_core_device_features_get(C.byref(cc.DeviceInfo(model_id=model)))
        rows.append((lib.cv_core_device_features_electrode_count(f), lib.cv_core_device_features_has_gyro(f),
                     lib.cv_core_device_features_has_accel(f), lib.cv_core_device_features_is_bipolar(f), bool(f)))
    assert rows == [(8, False, True, False, True), (16, False, True, False, True), (32, False, True, False, True),
                    (8, False, True, False, True), (4, False, False, False, True), (4, False, False, False, True),
                    (8, True, True, False, True), (4, True, True, False, True), (0, False, False, False, False)]
    assert lib.cv_core_device_features_get(None) is None
    assert lib.cv_core_device_features_get(C.byref(cc.DeviceInfo(model_id=255))) is None
