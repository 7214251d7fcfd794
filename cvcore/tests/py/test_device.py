"""One device end to end: connect, configure, stream, battery, annotations, update, disconnect."""
import ctypes as C
import math
import struct
import time

import pytest

import cvcore_ctypes as cc
from conftest import Device

ELECTRODES = {0: 8, 1: 16, 2: 32, 3: 8, 4: 4, 5: 4, 6: 8, 7: 4}


def wait_for(cond, limit=20.0):
    until = time.time() + limit
    while not cond():
        if time.time() > until:
            return False
        time.sleep(0.005)
    return True


def last_write(lib, dev, uuid):
    buf = C.create_string_buffer(256)
    n = lib.cv_sim_device_last_write(dev, uuid, buf, 256)
    return None if n < 0 else list(buf.raw[:n])


def set_value(lib, dev, uuid, data):
    assert lib.cv_sim_device_set_value(dev, uuid, data, len(data)) == 0


def log_text(tmp_path):
    return (tmp_path / "cvcore.log").read_text()


# ---- connection ----------------------------------------------------------------------------

def test_connect_reads_the_identity(device):
    d = device(b"CV KORDA 12", 2, setup=lambda i: None)
    assert d.status == 0
    lib = d.lib
    info = lib.cv_eeg_manager_get_device_info(d.m).contents
    assert info.model_id == 2 and info.reserved == 12
    assert (info.firmware_version.major, info.firmware_version.minor, info.firmware_version.patch) == (3, 8, 2)
    assert (info.hardware_version.major, info.hardware_version.minor) == (2, 1)
    assert lib.cv_eeg_manager_is_connected(d.m) and not lib.cv_eeg_manager_is_streaming(d.m)
    assert [d.index(ch) for ch in (1, 32, 0, 33)] == [0, 31, -1, -1]  # electrodes 1..32 enabled
    assert lib.cv_eeg_manager_connect(d.m, b"CV KORDA 12", cc.CONNECT_CB(0), None) == 3


@pytest.mark.parametrize("uuid,value,status,attempts", [
    (cc.MODEL, b"7", 0, 1),
    (cc.MODEL, b"  7", 0, 1),
    (cc.MODEL, b"8", 2, 1),
    (cc.MODEL, b"-1", 2, 1),
    (cc.MODEL, b"3a", 2, 1),
    (cc.MODEL, b"7 ", 2, 1),
    (cc.MODEL, b"", 1, 5),
    (cc.FW_VERSION, b"3.8.0-rc1", 0, 1),
    (cc.FW_VERSION, b"3.8", 1, 5),
    (cc.FW_VERSION, b"3..0", 1, 5),
    (cc.FW_VERSION, b"256.0.0", 1, 5),
])
def test_device_information_parsing(core, tmp_path, uuid, value, status, attempts):
    d = Device(core, b"CV ORVEN 4", 7, setup=lambda i: set_value(core, i, uuid, value))
    try:
        assert d.status == status
        assert log_text(tmp_path).count("Connection attempt ") - log_text(tmp_path).count("FAILED") == attempts
        assert core.cv_eeg_manager_is_connected(d.m) == (status == 0)
        if status:
            assert not core.cv_sim_device_is_streaming(d.id)
    finally:
        d.free()


@pytest.mark.parametrize("serial,number", [(b"SN00042", 42), (b"42", 0), (b"ABC123", 123)])
def test_device_number_from_the_serial(core, serial, number):
    d = Device(core, b"CV TASKA 1", 0, setup=lambda i: set_value(core, i, cc.SERIAL, serial))
    try:
        assert d.status == 0
        assert core.cv_eeg_manager_get_device_info(d.m).contents.device_number == number
    finally:
        d.free()


def test_prefix_of_a_name_does_not_connect(core, tmp_path):
    core.cv_sim_add_device(b"CV A 12", 0)
    m = core.cv_eeg_manager_new()
    assert core.cv_eeg_manager_connect(m, b"CV A 1", cc.CONNECT_CB(0), None) == 11
    assert log_text(tmp_path).count("No devices found with name: CV A 1") == 5
    assert core.cv_eeg_manager_connect(None, b"CV A 1", cc.CONNECT_CB(0), None) == 255
    assert core.cv_eeg_manager_connect(m, None, cc.CONNECT_CB(0), None) == 3
    core.cv_eeg_manager_free(m)


def test_connect_needs_init(radio):
    m = radio.cv_eeg_manager_new()
    assert radio.cv_eeg_manager_connect(m, b"CV A 1", cc.CONNECT_CB(0), None) == 13
    radio.cv_eeg_manager_free(m)


def test_disconnect_calls_back_once_and_discards_annotations(device):
    d = device(b"CV TASKA 2", 0)
    lib = d.lib
    assert lib.cv_eeg_manager_annotate(d.m, b"x") == 0
    lib.cv_eeg_manager_disconnect(d.m)
    assert d.disconnects == 1 and not lib.cv_eeg_manager_is_connected(d.m)
    ann = C.POINTER(cc.Annotation)()
    n = C.c_size_t()
    lib.cv_eeg_manager_get_annotations(d.m, C.byref(ann), C.byref(n))
    assert n.value == 0
    lib.cv_eeg_manager_disconnect(d.m)  # already disconnected: no second callback
    assert d.disconnects == 1
    assert lib.cv_eeg_manager_connect(d.m, b"CV TASKA 2", cc.CONNECT_CB(0), None) == 0  # reconnects


# ---- configuration --------------------------------------------------------------------------

def configure(lib, m, gains=(), bias=(), rate=None, imp=None, disable=()):
    for ch, g in gains:
        lib.cv_eeg_manager_set_channel_gain(m, ch, g)
    for ch in bias:
        lib.cv_eeg_manager_set_channel_bias(m, ch)
    for ch in disable:
        lib.cv_eeg_manager_set_channel_enabled(m, ch, 0)
    if rate is not None:
        assert lib.cv_eeg_manager_set_data_stream_rate(m, rate) == 0
    if imp is not None:
        lib.cv_eeg_manager_set_impedance_mode(m, imp)


CONFIGS = [
    (0, {}, [0, 8, 8, 8, 8, 8, 8, 8, 8, 0, 6]),
    (0, dict(gains=[(1, 0), (2, 5), (3, 9)], disable=[4], bias=[1, 8], rate=5), [0, 1, 12, 8, 0, 8, 8, 8, 8, 0x81, 5]),
    (2, dict(bias=[9]), [0] + [8] * 32 + [0, 1, 0, 0, 6]),
    (4, dict(bias=[4]), [0, 8, 8, 8, 8, 0x08, 6]),
    (0, dict(imp=1, rate=5), [1] + [8] * 8 + [0, 6]),
    (6, dict(imp=2, rate=4), [2] + [8] * 8 + [0, 4]),
    (6, dict(imp=2, rate=3), [2] + [8] * 8 + [0, 6]),
    (6, dict(imp=3, rate=3), [3] + [8] * 8 + [0, 3]),
]


@pytest.mark.parametrize("model,settings,expected", CONFIGS)
def test_configuration_bytes(core, tmp_path, model, settings, expected):
    d = Device(core, b"CV VESKA 9", model)
    try:
        configure(core, d.m, **settings)
        loaded = []
        cb = cc.VOID_CB(lambda _: loaded.append(1))
        assert core.cv_eeg_manager_load_config(d.m, cb, None) == 0
        assert loaded == [1]
        assert last_write(core, d.id, cc.EEG_CONFIG) == expected
        assert "Configs(%d)%s" % (ELECTRODES[model], "".join(f"{b}|" for b in expected)) in log_text(tmp_path)
    finally:
        d.free()


def test_configuration_refusals(device, tmp_path):
    d = device(b"CV TASKA 3", 0)
    lib = d.lib
    assert lib.cv_eeg_manager_set_data_stream_rate(d.m, 7) == 3
    assert lib.cv_eeg_manager_set_data_stream_rate(d.m, 4) == 2  # 1000 Hz: not on this model
    assert lib.cv_eeg_manager_set_output_mode(d.m, 2) == 3
    assert lib.cv_eeg_manager_get_sample_frequency(None) == 6
    lib.cv_eeg_manager_set_impedance_mode(d.m, 7)
    assert lib.cv_eeg_manager_load_config(d.m, cc.VOID_CB(0), None) == 3
    assert last_write(lib, d.id, cc.EEG_CONFIG) is None
    assert lib.cv_eeg_manager_start_stream(d.m, cc.VOID_CB(0), None) == 3


@pytest.mark.parametrize("status,load,start", [(b"", 3, 3), (b"\x02", 3, 3), (b"\x00", 0, 0)])
def test_configuration_status_must_be_read_and_positive(device, status, load, start):
    d = device(b"CV TASKA 4", 0)
    set_value(d.lib, d.id, cc.EEG_STATUS, status)
    assert d.lib.cv_eeg_manager_load_config(d.m, cc.VOID_CB(0), None) == load
    assert d.lib.cv_eeg_manager_start_stream(d.m, cc.VOID_CB(0), None) == start
    assert d.lib.cv_sim_device_write_count(d.id, cc.STREAM_CONTROL) == (1 if start == 0 else 0)


def test_device_refusing_to_start(device):
    d = device(b"CV TASKA 5", 0)
    # The device answers the start with status 3.
    set_value(d.lib, d.id, cc.EEG_STATUS, b"\x03")
    d.lib.cv_eeg_manager_load_config(d.m, cc.VOID_CB(0), None)
    assert d.lib.cv_eeg_manager_start_stream(d.m, cc.VOID_CB(0), None) == 17
    assert last_write(d.lib, d.id, cc.STREAM_CONTROL) == [0]
    assert not d.lib.cv_eeg_manager_is_streaming(d.m)


# ---- streaming ----------------------------------------------------------------------------

def stream(d, seconds, rate=None, extra=(), rows=1):
    """Streams for at least `seconds` and until `rows` rows arrived (a loaded machine may lag)."""
    lib = d.lib
    d.enable(*extra)
    if rate is not None:
        assert lib.cv_eeg_manager_set_data_stream_rate(d.m, rate) == 0
    started, stopped = [], []
    s_cb = cc.VOID_CB(lambda _: started.append(1))
    assert lib.cv_eeg_manager_start_stream(d.m, s_cb, None) == 0
    assert started == [1] and lib.cv_eeg_manager_is_streaming(d.m)
    assert lib.cv_eeg_manager_start_stream(d.m, s_cb, None) == 3
    time.sleep(seconds)
    assert wait_for(lambda: len(d.rows) >= rows), f"only {len(d.rows)} rows of {rows} arrived"
    t_cb = cc.VOID_CB(lambda _: stopped.append(1))
    assert lib.cv_eeg_manager_stop_stream(d.m, t_cb, None) == 0
    assert stopped == [1]
    assert lib.cv_eeg_manager_stop_stream(d.m, t_cb, None) == 3


def test_stream_decodes_every_channel(device):
    d = device(b"CV ZUNA 8", 6)
    channels = [0] + list(range(1, 9)) + list(range(1025, 1033)) + [2049, 2497, 2498, 2499, 2561, 2562, 2563, 2625]
    stream(d, 0.6, rate=3, extra=channels, rows=600)
    assert d.types() == [2] + [3] * 8 + [1] * 8 + [1, 0, 0, 0, 0, 0, 0, 1]
    rows = d.rows
    assert len(rows) >= 600  # 2000 Hz
    numbers = [r[0] for r in rows]
    assert numbers == list(range(len(rows)))
    for r in rows:
        n = r[0]
        assert r[1:9] == pytest.approx([cc.microvolts(cc.raw_value(n, e)) for e in range(8)], rel=1e-12, abs=1e-12)
        # Lead-off bits: the packet's, for every sample of that packet (the device sends them per packet).
        assert r[17] in (0, 1)
        assert r[-1] == 1
        assert r[21:24] == pytest.approx([0, 0, 9.80665 / 2], abs=1.0)
    assert d.chunks[:-1] == [25] * (len(d.chunks) - 1) and 0 < d.chunks[-1] <= 25
    # After the stop the layout is still reported; the enabled set is back to the defaults.
    assert len(d.types()) == 25
    assert d.index(3) == 2 and d.index(0) == -1 and d.index(2625) == -1


def test_digital_input_and_motion_values(device):
    d = device(b"CV ZUNA 8", 6)
    stream(d, 0.3, rate=4, extra=[0, 2049, 2497, 2561, 2562, 2563])
    # Packet layout: a row's motion values come from the packet's last sample.
    assert d.rows
    for r in d.rows:
        n, dig, gx, ax, ay, az = r[0], r[9], r[10], r[11], r[12], r[13]
        assert dig == (n // 50) % 2
        # Motion counts belong to the packet's last sample, at most 16 samples ahead.
        last = next(m for m in range(n, n + 16) if gx == pytest.approx((m % 128) * 250 / 32768, abs=1e-6))
        assert ax == pytest.approx((last % 64) * 9.80665 / 16384, rel=1e-6)
        assert ay == pytest.approx(-(last % 32) * 9.80665 / 16384, rel=1e-6, abs=1e-9)
        assert az == pytest.approx(8192 * 9.80665 / 16384, rel=1e-6)


def test_stream_without_time_sync_or_stream_options(device, tmp_path):
    d = device(b"CV TASKA 6", 0, setup=None)
    lib = d.lib
    lib.cv_sim_device_set_service(d.id, 0, 0)
    lib.cv_sim_device_set_service(d.id, 2, 0)
    lib.cv_eeg_manager_disconnect(d.m)
    assert lib.cv_eeg_manager_connect(d.m, b"CV TASKA 6", cc.CONNECT_CB(0), None) == 0
    stream(d, 0.2, extra=[0, 2049])
    text = log_text(tmp_path)
    assert "time sync: no answer from the device" in text
    assert "the DIGITAL_INPUT channel stays 0" in text
    assert d.rows and all(r[-1] == 0 for r in d.rows)


@pytest.mark.parametrize("answer", [bytes([1] + [0] * 18), bytes([2] + [0] * 19)])
def test_malformed_clock_answers_leave_the_stream_without_time_sync(device, tmp_path, answer):
    d = device(b"CV TASKA 6", 0)
    set_value(d.lib, d.id, b"7ec4e800-116a-421c-b350-59f73c4c8387", answer)
    stream(d, 0.1)
    assert "time sync: no answer from the device" in log_text(tmp_path)
    info = cc.TimeSyncInfo()
    d.lib.cv_eeg_manager_get_time_sync_info(d.m, C.byref(info))
    assert not info.supported and info.pings == 0


def test_channel_columns_before_the_start(device):
    d = device(b"CV TASKA 6", 0)
    d.enable(0, 1025, 2625, 3000)
    assert [d.index(ch) for ch in (0, 1, 8, 1025, 2625, 3000, 1026)] == [0, 1, 8, 9, 10, 11, -1]
    stream(d, 0.1)
    assert d.types() == [2] + [3] * 8 + [1, 1, 0]
    assert all(r[-1] == 0.0 for r in d.rows)  # id 3000 is never written


def test_lost_packets_are_filled_in(device, tmp_path):
    d = device(b"CV ZUNA 8", 6)
    d.lib.cv_sim_device_set_fault(d.id, 2, 4)  # every fourth packet lost
    stream(d, 0.4, rate=3, extra=[0, 2625], rows=400)
    numbers = [r[0] for r in d.rows]
    assert numbers == list(range(len(numbers)))
    lost = [r for r in d.rows if r[-1] == 0]
    assert lost and all(r[1:9] == [0.0] * 8 for r in lost)
    assert len(lost) == pytest.approx(len(d.rows) / 4, rel=0.3)


def test_impedance_stream_carries_raw_counts(device):
    d = device(b"CV TASKA 7", 0)
    d.lib.cv_eeg_manager_set_impedance_mode(d.m, 1)
    stream(d, 0.3, extra=[1025])
    assert d.rows
    for r in d.rows:
        assert 1000 <= r[0] <= 1006 and r[7] == 8000 + (r[0] - 1000) and r[-1] == 1


def test_link_loss_while_streaming(device):
    d = device(b"CV ZUNA 8", 6)
    d.enable(0)
    d.lib.cv_eeg_manager_set_data_stream_rate(d.m, 3)
    assert d.lib.cv_eeg_manager_start_stream(d.m, cc.VOID_CB(0), None) == 0
    assert wait_for(lambda: len(d.rows) > 200)
    d.lib.cv_sim_device_drop_link(d.id)
    assert wait_for(lambda: d.disconnects == 1)
    assert not d.lib.cv_eeg_manager_is_streaming(d.m) and not d.lib.cv_eeg_manager_is_connected(d.m)
    sent = d.lib.cv_sim_device_packets_sent(d.id)
    # Whole packets of 16 rows although chunks hold 25: the partial chunk was delivered. Packets
    # still queued for the handler when the link ended are dropped with the subscription.
    assert len(d.rows) % 16 == 0 and 200 < len(d.rows) <= 16 * sent


# ---- battery and charging --------------------------------------------------------------------

def test_battery_notifications_and_queries(device):
    d = device(b"CV TASKA 8", 0)
    lib = d.lib
    seen = []
    cb = cc.BATTERY_CB(lambda info, _: seen.append((info.contents.level, info.contents.external_power,
                                                    info.contents.charging)))
    lib.cv_eeg_manager_set_callback_battery(d.m, cb, None)
    for value, expect in ((b"\x02\xC1\x01\x14", (20, 0, 0)), (b"\x02\x23\x00\x55", (85, 1, 1)), (b"\x02\x23\x00", (0, 1, 1))):
        lib.cv_sim_device_notify(d.id, cc.BATTERY_LEVEL, value, len(value))
        assert wait_for(lambda: len(seen) and seen[-1] == expect)
        info = cc.BatteryInfo()
        assert lib.cv_eeg_manager_read_battery_info(d.m, C.byref(info)) == 0
        assert (info.level, info.external_power, info.charging) == expect
    set_value(lib, d.id, cc.BATTERY_LEVEL, b"\x02\xC1\x01\x14")
    full = lib.cv_eeg_manager_get_full_battery_info(d.m)
    assert (full.level, full.external_power, full.charge_state, full.charge_level) == (20, 0, 2, 3)
    assert (full.health, full.external_source_power, full.present_voltage) == (97.0, 1.0, 4.0)
    set_value(lib, d.id, cc.BATTERY_LEVEL, b"\x02\x23\x00")
    full = lib.cv_eeg_manager_get_full_battery_info(d.m)
    assert (full.level, full.external_power, full.charge_state, full.charge_level) == (0, 0, 0, 0)
    set_value(lib, d.id, cc.BATTERY_LEVEL, b"")
    assert lib.cv_eeg_manager_read_full_battery_info(d.m, C.byref(cc.FullBatteryInfo())) == 1
    assert lib.cv_eeg_manager_read_battery_info(d.m, None) == 3
    assert lib.cv_eeg_manager_read_battery_info(None, C.byref(cc.BatteryInfo())) == 3


def test_charging_settings(device, tmp_path):
    d = device(b"CV TASKA 9", 0)
    lib = d.lib
    assert lib.cv_eeg_manager_get_charging_settings(d.m) == 0x1E01
    set_value(lib, d.id, cc.CHARGING_ENABLED, b"\x05")
    assert lib.cv_eeg_manager_get_charging_settings(d.m) == 0x1E01
    assert lib.cv_eeg_manager_set_charging_settings(d.m, 0x0001)
    assert (last_write(lib, d.id, cc.CHARGING_TIMEOUT), last_write(lib, d.id, cc.CHARGING_ENABLED)) == ([1], [1])
    assert "Sleep timeout must be greater than 0, setting to 1." in log_text(tmp_path)
    assert lib.cv_eeg_manager_set_charging_settings(d.m, 0x1E02)
    assert (last_write(lib, d.id, cc.CHARGING_TIMEOUT), last_write(lib, d.id, cc.CHARGING_ENABLED)) == ([30], [0])
    lib.cv_eeg_manager_disconnect(d.m)
    assert not lib.cv_eeg_manager_set_charging_settings(d.m, 0x1E01)


# ---- annotations and clock synchronisation -----------------------------------------------

def annotations(lib, m):
    ann = C.POINTER(cc.Annotation)()
    n = C.c_size_t()
    lib.cv_eeg_manager_get_annotations(m, C.byref(ann), C.byref(n))
    return [(ann[i].sample_number, ann[i].text.decode()) for i in range(n.value)]


def test_annotations_follow_the_stream(device):
    d = device(b"CV ZUNA 8", 6)
    lib = d.lib
    assert lib.cv_eeg_manager_annotate(d.m, b"before") == 0
    d.enable(0)
    lib.cv_eeg_manager_set_data_stream_rate(d.m, 5)  # 500 Hz
    assert lib.cv_eeg_manager_start_stream(d.m, cc.VOID_CB(0), None) == 0
    time.sleep(1.5)
    info = cc.TimeSyncInfo()

    def synced():
        assert lib.cv_eeg_manager_get_time_sync_info(d.m, C.byref(info)) == 0
        return info.pings >= 5 and info.usable
    assert wait_for(synced) and info.supported
    assert info.sample_rate_hz == pytest.approx(500, rel=1e-3)
    assert wait_for(lambda: d.rows)
    latest = d.rows[-1][0]
    # The sample being acquired as the call runs, by the device's own clock: the rows the host
    # has received lag it by as much as the machine is busy, the device's count does not.
    acquired_before = lib.cv_sim_device_samples_acquired(d.id)
    assert lib.cv_eeg_manager_annotate(d.m, b"during") == 0
    acquired_after = lib.cv_sim_device_samples_acquired(d.id)
    lib.cv_eeg_manager_stop_stream(d.m, cc.VOID_CB(0), None)
    assert lib.cv_eeg_manager_annotate(d.m, b"") == 0
    got = annotations(lib, d.m)
    assert got[0] == (0, "before")
    # The clock estimate rests on the best ping: it is late by at most that round trip's
    # uplink, and one sample of rounding either way.
    late = math.ceil(info.best_round_trip_ms * 500 / 1000) + 1
    assert got[1][1] == "during" and latest < got[1][0]
    assert acquired_before - 1 <= got[1][0] <= acquired_after + late, (acquired_before, acquired_after, late)
    assert got[2] == (d.rows[-1][0] + 1, "")
    assert lib.cv_eeg_manager_annotate(d.m, None) == 3
    assert lib.cv_eeg_manager_annotate(None, b"x") == 1
    lib.cv_eeg_manager_clear_annotations(d.m)
    assert annotations(lib, d.m) == []
    info = cc.TimeSyncInfo()
    lib.cv_eeg_manager_get_time_sync_info(d.m, C.byref(info))
    assert info.supported and info.sample_rate_hz == 0 and not info.usable


# ---- firmware update ---------------------------------------------------------------------

def set_update_path(lib, path):
    cfg = cc.Config()
    lib.cv_core_get_config(C.byref(cfg))
    cfg.update_path = str(path).encode()
    lib.cv_core_set_config(C.byref(cfg))


@pytest.mark.parametrize("case,status", [
    ("ok", 0), ("finish_without_verdict", 0), ("rejected", 16), ("start_refused", 8), ("no_verdict", 9),
    ("missing", 7), ("directory", 7), ("empty", 8), ("too_large", 8),
])
def test_firmware_update(core, tmp_path, case, status):
    image = bytes(range(256)) * 3 + bytes(232)  # 1000 bytes
    path = tmp_path / "fw.bin"
    if case == "directory":
        path.mkdir()
    elif case == "empty":
        path.write_bytes(b"")
    elif case == "too_large":
        with open(path, "wb") as f:
            f.truncate(8 * 1024 * 1024 + 1)  # one byte over the update partition
    elif case != "missing":
        path.write_bytes(image)
    set_update_path(core, path)
    d = Device(core, b"CV ORVEN 2", 4)
    try:
        core.cv_sim_device_set_mtu(d.id, 23)
        core.cv_eeg_manager_disconnect(d.m)
        assert core.cv_eeg_manager_connect(d.m, b"CV ORVEN 2", cc.CONNECT_CB(0), None) == 0
        faults = {"finish_without_verdict": (7, 4), "rejected": (7, 6), "start_refused": (6, 3), "no_verdict": (7, 0)}
        if case in faults:
            core.cv_sim_device_set_fault(d.id, *faults[case])
        done = []
        cb = cc.UPDATE_CB(lambda ud, a, b: done.append((a, b)))
        assert core.cv_eeg_manager_start_update(d.m, cb, None) == status
        assert done == ([(0, 0)] if status == 0 else [])
        data_writes = core.cv_sim_device_write_count(d.id, cc.OTA_DATA)
        control_writes = core.cv_sim_device_write_count(d.id, cc.OTA_CONTROL)
        if case in ("missing", "directory", "empty", "too_large"):
            assert (data_writes, control_writes) == (0, 0)  # the device never heard of it
        elif case == "start_refused":
            assert (data_writes, control_writes) == (1, 1)
        else:
            assert data_writes == 1 + 50 and control_writes == 2
            buf = C.create_string_buffer(2000)
            assert core.cv_sim_device_ota_image(d.id, buf, 2000) == 1000 and buf.raw[:1000] == image
        if case == "ok":
            text = log_text(tmp_path)
            assert "transfered 0 % (0/1000))" in text and "transfered 98 % (980/1000))" in text
    finally:
        d.free()


# ---- ADS1299 register access -----------------------------------------------------------------

def test_register_access(device, tmp_path):
    d = device(b"CV PELVO 1", 1)  # 16 electrodes: two chips
    lib = d.lib
    regs = cc.AdsRegisters()
    assert lib.cv_eeg_manager_debug_read_ads_registers(d.m, C.byref(regs)) == 18
    assert lib.cv_eeg_manager_start_stream(d.m, cc.VOID_CB(0), None) == 0
    try:
        assert lib.cv_eeg_manager_debug_read_ads_registers(d.m, C.byref(regs)) == 0
        assert regs.chip_count == 2 and regs.registers[0][0] == 0x3E and regs.registers[2][0] == 0
        back = C.c_uint8()
        assert lib.cv_eeg_manager_debug_write_ads_register(d.m, 1, 0x05, 0x60, C.byref(back)) == 0
        assert back.value == 0x60 and lib.cv_sim_device_ads_register(d.id, 1, 5) == 0x60
        assert lib.cv_eeg_manager_debug_write_ads_register(d.m, 0, 0x03, 0x0C, C.byref(back)) == 0
        assert back.value == 0x6C and "CONFIG3 (0x03) <- 0x0C, reads back 0x6C (differs)" in log_text(tmp_path)
        assert lib.cv_eeg_manager_debug_write_ads_register(d.m, 0, 0x12, 1, None) == 3  # read-only
        assert "the register is read-only" in log_text(tmp_path)
        assert lib.cv_eeg_manager_debug_write_ads_register(d.m, 2, 0x05, 1, None) == 3  # no third chip
        writes = lib.cv_sim_device_write_count(d.id, b"695322a8-6e30-4918-8515-49092f05049f")
        assert lib.cv_eeg_manager_debug_write_ads_register(d.m, 4, 0x05, 1, None) == 3
        assert lib.cv_eeg_manager_debug_write_ads_register(d.m, 0, 0x18, 1, None) == 3
        assert lib.cv_sim_device_write_count(d.id, b"695322a8-6e30-4918-8515-49092f05049f") == writes
        lib.cv_sim_device_set_fault(d.id, 8, 1)
        assert lib.cv_eeg_manager_debug_read_ads_registers(d.m, C.byref(regs)) == 255
        assert regs.chip_count == 0
        assert "the answer is to another request" in log_text(tmp_path)
    finally:
        lib.cv_eeg_manager_stop_stream(d.m, cc.VOID_CB(0), None)


def test_register_sequence_numbers_skip_zero(device):
    d = device(b"CV TASKA 2", 0)
    lib = d.lib
    ads = b"695322a8-6e30-4918-8515-49092f05049f"
    seen = []
    for _ in range(258):
        lib.cv_eeg_manager_debug_read_ads_registers(d.m, C.byref(cc.AdsRegisters()))  # 18: not streaming
        seen.append(last_write(lib, d.id, ads)[1])
    # 258 requests in a row pass 255 at least once with a request after it.
    assert 0 not in seen and seen[seen.index(255) + 1] == 1


def test_update_needs_a_link_mtu_of_20(core, tmp_path):
    (tmp_path / "fw.bin").write_bytes(b"x" * 10)
    set_update_path(core, tmp_path / "fw.bin")
    d = Device(core, b"CV ORVEN 2", 4, setup=lambda i: core.cv_sim_device_set_mtu(i, 19))
    try:
        assert d.status == 0
        assert core.cv_eeg_manager_start_update(d.m, cc.UPDATE_CB(0), None) == 1
        assert core.cv_sim_device_write_count(d.id, cc.OTA_DATA) == 0
        assert core.cv_eeg_manager_start_update(None, cc.UPDATE_CB(0), None) == 1
    finally:
        d.free()


def test_register_access_without_the_debug_characteristic(device):
    d = device(b"CV TASKA 2", 0)
    lib = d.lib
    lib.cv_sim_device_set_service(d.id, 1, 0)
    lib.cv_eeg_manager_disconnect(d.m)
    assert lib.cv_eeg_manager_connect(d.m, b"CV TASKA 2", cc.CONNECT_CB(0), None) == 0
    assert lib.cv_eeg_manager_debug_read_ads_registers(d.m, C.byref(cc.AdsRegisters())) == 2
