// Services and characteristics of the devices' GATT profile.
#pragma once

namespace cv {

// The 16-bit numbers of the Bluetooth standard are written out on its base UUID: 0x180a becomes
// 0000180a-0000-1000-8000-00805f9b34fb. The constants are pointers to text, so compare them as
// strings, not by address, and mind that the digits are in lower case.
inline constexpr const char* BLE_SERVICE_DEVICE_INFO = "0000180a-0000-1000-8000-00805f9b34fb";
inline constexpr const char* BLE_CHARACTERISTIC_DEVICE_INFO_MODEL = "00002a24-0000-1000-8000-00805f9b34fb";
inline constexpr const char* BLE_CHARACTERISTIC_DEVICE_INFO_NAME = "00002a25-0000-1000-8000-00805f9b34fb";
inline constexpr const char* BLE_CHARACTERISTIC_DEVICE_INFO_HW_VERSION = "00002a27-0000-1000-8000-00805f9b34fb";
inline constexpr const char* BLE_CHARACTERISTIC_DEVICE_INFO_FW_VERSION = "00002a26-0000-1000-8000-00805f9b34fb";

// Also standard numbers, 0x180f for the service. A characteristic is found within its service, so
// the three below go with this one and not with the one above.
inline constexpr const char* BLE_SERVICE_BATTERY = "0000180f-0000-1000-8000-00805f9b34fb";
inline constexpr const char* BLE_CHARACTERISTIC_BATTERY_LEVEL_STATUS = "00002bed-0000-1000-8000-00805f9b34fb";
inline constexpr const char* BLE_CHARACTERISTIC_BATTERY_HEALTH_STATUS = "00002bea-0000-1000-8000-00805f9b34fb";
inline constexpr const char* BLE_CHARACTERISTIC_BATTERY_ENERGY_STATUS = "00002bf0-0000-1000-8000-00805f9b34fb";

// From here on the UUIDs are not built on the base UUID and have no 16-bit form; the full text
// must match what the device offers.
inline constexpr const char* BLE_SERVICE_EEG = "df7b633a-23d5-4fbe-a7d1-20f914aed14b";
inline constexpr const char* BLE_CHARACTERISTIC_EEG_CONFIG = "9ba964e2-f881-4827-8f23-4c619c420b5e";
inline constexpr const char* BLE_CHARACTERISTIC_EEG_STATUS = "9e97318f-2681-48d9-8934-4aad1b3bb6b0";
inline constexpr const char* BLE_CHARACTERISTIC_EEG_OUTPUT_MODE = "c6b6b46a-1576-484f-a7bf-2fb7e047f2bd";
inline constexpr const char* BLE_CHARACTERISTIC_EEG_STREAM_CONTROL = "e1beac88-acd3-4368-bd68-5a5f52102c1c";
inline constexpr const char* BLE_CHARACTERISTIC_EEG_STREAM_PACKET = "060ba6e8-f7cf-4438-b4b9-158823c67ed0";

// Service and characteristic have different UUIDs but the same type, so the compiler does not
// notice when one is passed for the other.
inline constexpr const char* BLE_SERVICE_STREAM_OPTIONS = "37a3de75-eb25-439b-a179-b4fcd8ff6ff5";
inline constexpr const char* BLE_CHARACTERISTIC_STREAM_OPTIONS = "d7aa25e8-2698-4195-995d-deb6d5eb0907";

inline constexpr const char* BLE_SERVICE_CHARGING = "f39a13db-29d0-4f88-baca-9a36747bb75c";
inline constexpr const char* BLE_CHARACTERISTIC_CHARGING_SLEEP_TIMEOUT = "d7ba23de-9b6d-4a3c-b183-20b5e03fa90f";
inline constexpr const char* BLE_CHARACTERISTIC_CHARGING_ENABLED = "789dc91d-8b8e-4593-85ed-126a9242bc10";

// Status, data and control are separate characteristics of this one service, each reached by its
// own UUID.
inline constexpr const char* BLE_SERVICE_OTA = "3240a9f4-b80b-49e1-b917-da2bcb5d8541";
inline constexpr const char* BLE_CHARACTERISTIC_OTA_STATUS = "58f206f8-ad22-4a25-b201-e6e4c4f55a64";
inline constexpr const char* BLE_CHARACTERISTIC_OTA_DATA = "218ee72c-02f4-436f-89a0-a47a75357253";
inline constexpr const char* BLE_CHARACTERISTIC_OTA_CONTROL = "c21c2a6e-0f38-4ed8-ba6d-569cf5175bf9";

// As with the stream options, the service and its single characteristic have nearly the same name.
inline constexpr const char* BLE_SERVICE_TIME_SYNC = "75402ea6-2776-4088-9155-8969dba89fe7";
inline constexpr const char* BLE_CHARACTERISTIC_TIME_SYNC = "7ec4e800-116a-421c-b350-59f73c4c8387";

inline constexpr const char* BLE_SERVICE_ADS_DEBUG = "56ebcd06-fad3-4afe-b19a-280773ae2c96";
inline constexpr const char* BLE_CHARACTERISTIC_ADS_DEBUG = "695322a8-6e30-4918-8515-49092f05049f";

}  // namespace cv
