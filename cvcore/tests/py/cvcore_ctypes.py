"""ctypes view of libcvcore, loaded the way the acquisition backend loads it."""
import ctypes as C
import os
import pathlib


def library_path():
    env = os.environ.get("CVCORE_LIBRARY")
    if env:
        return env
    build = pathlib.Path(os.environ.get("PLEXA_BINARY_DIR", "/work/main/build/cvcore"))
    return str(build / "cvcore" / "libcvcore.so.4")


class Version(C.Structure):
    _fields_ = [("major", C.c_uint8), ("minor", C.c_uint8), ("patch", C.c_uint8)]


class Config(C.Structure):
    _fields_ = [("log_buffer_size", C.c_size_t), ("log_path", C.c_char * 200), ("log_level", C.c_uint8),
                ("log_append", C.c_uint8), ("log_timestamps", C.c_uint8), ("log_autoflush", C.c_uint8),
                ("log_thread_ids", C.c_uint8), ("chunk_size", C.c_size_t), ("enable_logs", C.c_uint8),
                ("update_path", C.c_char * 200), ("adapter_index", C.c_uint8)]


class BleDevice(C.Structure):
    _fields_ = [("name", C.c_char_p), ("id", C.c_char_p)]


class DeviceInfo(C.Structure):
    _fields_ = [("model_id", C.c_uint8), ("hardware_version", Version), ("firmware_version", Version),
                ("device_number", C.c_size_t), ("reserved", C.c_size_t)]


class BatteryInfo(C.Structure):
    _fields_ = [("level", C.c_uint8), ("external_power", C.c_uint8), ("charging", C.c_uint8)]


class FullBatteryInfo(C.Structure):
    _fields_ = [("external_power", C.c_uint8), ("level", C.c_uint8), ("health", C.c_float),
                ("external_source_power", C.c_float), ("present_voltage", C.c_float),
                ("charge_state", C.c_uint32), ("charge_level", C.c_uint32)]


class Annotation(C.Structure):
    _fields_ = [("sample_number", C.c_size_t), ("text", C.c_char_p)]


class TimeSyncInfo(C.Structure):
    _fields_ = [("supported", C.c_uint8), ("pings", C.c_uint32), ("best_round_trip_ms", C.c_double),
                ("median_above_envelope_ms", C.c_double), ("sample_rate_hz", C.c_double), ("usable", C.c_uint8)]


class AdsRegisters(C.Structure):
    _fields_ = [("chip_count", C.c_uint8), ("registers", (C.c_uint8 * 24) * 4)]


CONNECT_CB = C.CFUNCTYPE(None, C.c_bool, C.c_void_p)
VOID_CB = C.CFUNCTYPE(None, C.c_void_p)
CHUNK_CB = C.CFUNCTYPE(None, C.POINTER(C.c_void_p), C.c_uint16, C.c_void_p)
BATTERY_CB = C.CFUNCTYPE(None, C.POINTER(BatteryInfo), C.c_void_p)
UPDATE_CB = C.CFUNCTYPE(None, C.c_void_p, C.c_int64, C.c_int64)

M = C.c_void_p
_SIGNATURES = {
    "cv_core_init": (C.c_uint8, []),
    "cv_core_close": (C.c_uint8, []),
    "cv_core_set_config": (C.c_uint8, [C.POINTER(Config)]),
    "cv_core_get_config": (C.c_uint8, [C.POINTER(Config)]),
    "cv_core_scan": (C.c_uint8, [C.POINTER(C.POINTER(BleDevice)), C.POINTER(C.c_size_t)]),
    "cv_core_get_version": (C.POINTER(Version), []),
    "cv_gain_mode_to_multiplier": (C.c_uint32, [C.c_uint32]),
    "cv_multiplier_to_gain_mode": (C.c_uint8, [C.c_uint32]),
    "cv_is_version_compatible": (C.c_bool, [C.POINTER(Version), C.POINTER(Version)]),
    "cv_core_device_features_get": (C.c_void_p, [C.POINTER(DeviceInfo)]),
    "cv_core_device_features_has_gyro": (C.c_bool, [C.c_void_p]),
    "cv_core_device_features_has_accel": (C.c_bool, [C.c_void_p]),
    "cv_core_device_features_is_bipolar": (C.c_bool, [C.c_void_p]),
    "cv_core_device_features_electrode_count": (C.c_uint32, [C.c_void_p]),
    "cv_eeg_manager_new": (M, []),
    "cv_eeg_manager_free": (None, [M]),
    "cv_eeg_manager_set_callback_chunk": (None, [M, CHUNK_CB, C.c_void_p]),
    "cv_eeg_manager_set_callback_battery": (None, [M, BATTERY_CB, C.c_void_p]),
    "cv_eeg_manager_set_callback_disconnect": (None, [M, VOID_CB, C.c_void_p]),
    "cv_eeg_manager_is_connected": (C.c_bool, [M]),
    "cv_eeg_manager_is_streaming": (C.c_bool, [M]),
    "cv_eeg_manager_connect": (C.c_uint8, [M, C.c_char_p, CONNECT_CB, C.c_void_p]),
    "cv_eeg_manager_disconnect": (None, [M]),
    "cv_eeg_manager_get_device_info": (C.POINTER(DeviceInfo), [M]),
    "cv_eeg_manager_set_data_stream_rate": (C.c_uint8, [M, C.c_uint8]),
    "cv_eeg_manager_read_sample_frequency": (C.c_uint8, [M, C.POINTER(C.c_uint8)]),
    "cv_eeg_manager_get_sample_frequency": (C.c_uint8, [M]),
    "cv_eeg_manager_set_impedance_mode": (None, [M, C.c_uint8]),
    "cv_eeg_manager_set_output_mode": (C.c_uint8, [M, C.c_uint8]),
    "cv_eeg_manager_read_output_mode": (C.c_uint8, [M, C.POINTER(C.c_uint8)]),
    "cv_eeg_manager_set_channel_gain": (None, [M, C.c_uint16, C.c_uint8]),
    "cv_eeg_manager_set_channel_bias": (None, [M, C.c_uint16]),
    "cv_eeg_manager_set_channel_bias_feedback": (None, [M, C.c_uint16]),
    "cv_eeg_manager_load_config": (C.c_uint8, [M, VOID_CB, C.c_void_p]),
    "cv_eeg_manager_read_battery_info": (C.c_uint8, [M, C.POINTER(BatteryInfo)]),
    "cv_eeg_manager_get_battery_info": (BatteryInfo, [M]),
    "cv_eeg_manager_read_full_battery_info": (C.c_uint8, [M, C.POINTER(FullBatteryInfo)]),
    "cv_eeg_manager_get_full_battery_info": (FullBatteryInfo, [M]),
    "cv_eeg_manager_read_charging_settings": (C.c_uint8, [M, C.POINTER(C.c_uint16)]),
    "cv_eeg_manager_get_charging_settings": (C.c_uint16, [M]),
    "cv_eeg_manager_set_charging_settings": (C.c_bool, [M, C.c_uint16]),
    "cv_eeg_manager_start_stream": (C.c_uint8, [M, VOID_CB, C.c_void_p]),
    "cv_eeg_manager_stop_stream": (C.c_uint8, [M, VOID_CB, C.c_void_p]),
    "cv_eeg_manager_set_channel_enabled": (None, [M, C.c_uint16, C.c_int]),
    "cv_eeg_manager_get_channel_index": (C.c_int64, [M, C.c_uint16]),
    "cv_eeg_manager_get_stream_channel_data_types": (None, [M, C.POINTER(C.POINTER(C.c_uint8)), C.POINTER(C.c_size_t)]),
    "cv_eeg_manager_annotate": (C.c_uint8, [M, C.c_char_p]),
    "cv_eeg_manager_get_annotations": (None, [M, C.POINTER(C.POINTER(Annotation)), C.POINTER(C.c_size_t)]),
    "cv_eeg_manager_clear_annotations": (None, [M]),
    "cv_eeg_manager_get_time_sync_info": (C.c_uint8, [M, C.POINTER(TimeSyncInfo)]),
    "cv_eeg_manager_start_update": (C.c_uint8, [M, UPDATE_CB, C.c_void_p]),
    "cv_eeg_manager_debug_read_ads_registers": (C.c_uint8, [M, C.POINTER(AdsRegisters)]),
    "cv_eeg_manager_debug_write_ads_register": (C.c_uint8, [M, C.c_uint8, C.c_uint8, C.c_uint8, C.POINTER(C.c_uint8)]),
    # simulated radio
    "cv_sim_reset": (None, []),
    "cv_sim_set_time_scale": (None, [C.c_double]),
    "cv_sim_set_radio_state": (None, [C.c_int]),
    "cv_sim_add_device": (C.c_int, [C.c_char_p, C.c_uint8]),
    "cv_sim_device_set_advertising": (None, [C.c_int, C.c_int]),
    "cv_sim_remove_device": (None, [C.c_int]),
    "cv_sim_device_identifier": (C.c_int, [C.c_int, C.c_char_p, C.c_size_t]),
    "cv_sim_device_set_value": (C.c_int, [C.c_int, C.c_char_p, C.c_char_p, C.c_size_t]),
    "cv_sim_device_notify": (C.c_int, [C.c_int, C.c_char_p, C.c_char_p, C.c_size_t]),
    "cv_sim_device_last_write": (C.c_int, [C.c_int, C.c_char_p, C.c_char_p, C.c_size_t]),
    "cv_sim_device_write_count": (C.c_int, [C.c_int, C.c_char_p]),
    "cv_sim_device_set_service": (C.c_int, [C.c_int, C.c_int, C.c_int]),
    "cv_sim_device_set_mtu": (C.c_int, [C.c_int, C.c_int]),
    "cv_sim_device_set_clock_drift": (C.c_int, [C.c_int, C.c_double]),
    "cv_sim_device_set_fault": (C.c_int, [C.c_int, C.c_int, C.c_int64]),
    "cv_sim_device_drop_link": (C.c_int, [C.c_int]),
    "cv_sim_device_is_streaming": (C.c_int, [C.c_int]),
    "cv_sim_device_packets_sent": (C.c_int64, [C.c_int]),
    "cv_sim_device_samples_acquired": (C.c_int64, [C.c_int]),
    "cv_sim_device_ota_image": (C.c_int64, [C.c_int, C.c_char_p, C.c_size_t]),
    "cv_sim_device_ads_register": (C.c_int, [C.c_int, C.c_int, C.c_int]),
}


def load():
    lib = C.CDLL(library_path())
    for name, (res, args) in _SIGNATURES.items():
        f = getattr(lib, name)
        f.restype = res
        f.argtypes = args
    return lib


# GATT characteristics the tests touch directly.
MODEL = b"00002a24-0000-1000-8000-00805f9b34fb"
SERIAL = b"00002a25-0000-1000-8000-00805f9b34fb"
FW_VERSION = b"00002a26-0000-1000-8000-00805f9b34fb"
BATTERY_LEVEL = b"00002bed-0000-1000-8000-00805f9b34fb"
EEG_CONFIG = b"9ba964e2-f881-4827-8f23-4c619c420b5e"
EEG_STATUS = b"9e97318f-2681-48d9-8934-4aad1b3bb6b0"
STREAM_CONTROL = b"e1beac88-acd3-4368-bd68-5a5f52102c1c"
OTA_CONTROL = b"c21c2a6e-0f38-4ed8-ba6d-569cf5175bf9"
OTA_DATA = b"218ee72c-02f4-436f-89a0-a47a75357253"
CHARGING_TIMEOUT = b"d7ba23de-9b6d-4a3c-b183-20b5e03fa90f"
CHARGING_ENABLED = b"789dc91d-8b8e-4593-85ed-126a9242bc10"

DTYPES = {0: C.c_float, 1: C.c_uint8, 2: C.c_int64, 3: C.c_double}


def raw_value(n, e):
    """Raw electrode count of sample n, electrode e (0-based) as the simulated device makes it."""
    return 4 * (e + 1) * (abs((n + 13 * e) % 200 - 100) - 50)


def microvolts(raw, gain=8):
    return raw / 8388607.0 * (4.5 / gain) * 1e6
