/*
 * libcvcore simulated radio - test hooks, not part of the product interface.
 *
 * On this platform the Bluetooth layer below the library is a simulated radio with virtual
 * devices (src/platform, src/sim). These functions populate it and inject faults so that tests
 * can drive the product interface of cvcore.h end to end. They never touch library state above
 * the radio. All functions are thread-safe; device handles are small integers, -1 on error.
 *
 * A virtual device serves the whole GATT profile: Device Information strings, battery values,
 * EEG configuration and status, stream packets at the configured rate (24-bit first sample then
 * 12-bit differences; impedance mode; digital input; motion sensors), clock-sync answers from a
 * drifting clock, the firmware-update state machine and ADS1299 register access.
 *
 * Raw electrode value of sample n, electrode e (0-based), in EEG mode:
 *     4 * (e + 1) * (|(n + 13 e) mod 200 - 100| - 50)
 * Contact bit of electrode e: (e + n / 100) mod 3 == 0. Digital input of sample n: (n / 50) mod 2.
 * Accelerometer counts (x, y, z) = (n mod 64, -(n mod 32), counts_per_g / 2);
 * gyroscope counts (x, y, z) = (n mod 128, -64, 64). Impedance mode raw value: 1000 * (e + 1) + n mod 7.
 */
#ifndef CVCORE_CVCORE_SIM_H
#define CVCORE_CVCORE_SIM_H

#include "cvcore/cvcore.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Removes every virtual device (dropping their links) and restores default radio settings. */
CV_API void cv_sim_reset(void);
/** Scales every fixed wait of the library (scan window, settle times, 30 s deadlines, update
 *  waits) by `scale` (default 1.0; tests use e.g. 0.01). Stream and clock timing are not scaled. */
CV_API void cv_sim_set_time_scale(double scale);
/** Bluetooth radio state as the central sees it: 4 powered off, 5 powered on (default). */
CV_API void cv_sim_set_radio_state(int state);

/** Adds an advertising device of `model_id` (0..7, any value allowed for fault tests).
 *  @return its handle; the identifier is derived from the handle. */
CV_API int cv_sim_add_device(const char* name, uint8_t model_id);
/** Stops (0) or resumes (1) advertising. */
CV_API void cv_sim_device_set_advertising(int dev, int on);
/** Removes the device from the radio (dropping a link as a link loss). */
CV_API void cv_sim_remove_device(int dev);
/** Copies the device's platform identifier (37 bytes suffice). @return 0, or -1. */
CV_API int cv_sim_device_identifier(int dev, char* out, size_t cap);

/** Sets the value of a readable characteristic (Device Information strings, battery, EEG
 *  status, charging) by characteristic UUID; len 0 makes reads empty. For the EEG status and the
 *  clock-sync characteristic the value replaces the device's own answers from then on. */
CV_API int cv_sim_device_set_value(int dev, const char* characteristic_uuid, const uint8_t* data, size_t len);
/** Sends a notification of a characteristic now (e.g. Battery Level Status). */
CV_API int cv_sim_device_notify(int dev, const char* characteristic_uuid, const uint8_t* data, size_t len);
/** Copies the last value written to a characteristic. @return its length, or -1. */
CV_API int cv_sim_device_last_write(int dev, const char* characteristic_uuid, uint8_t* out, size_t cap);
/** @return how many reads of the characteristic reached the device, or -1. */
CV_API int cv_sim_device_read_count(int dev, const char* characteristic_uuid);
/** @return how many writes the characteristic received, or -1. */
CV_API int cv_sim_device_write_count(int dev, const char* characteristic_uuid);

/** Service presence: 0 time sync, 1 ADS debug, 2 stream options, 3 battery, 4 OTA. */
enum {
  CV_SIM_SVC_TIME_SYNC = 0,
  CV_SIM_SVC_ADS_DEBUG = 1,
  CV_SIM_SVC_STREAM_OPTIONS = 2,
  CV_SIM_SVC_BATTERY = 3,
  CV_SIM_SVC_OTA = 4
};
CV_API int cv_sim_device_set_service(int dev, int service, int present);
/** ATT MTU of the link (default 247). */
CV_API int cv_sim_device_set_mtu(int dev, int mtu);
/** Device clock rate error in parts per million (default 0). */
CV_API int cv_sim_device_set_clock_drift(int dev, double ppm);

/** Faults; `param` meaning per kind. */
enum {
  CV_SIM_FAULT_LINK_LOSS_AFTER_PACKETS = 1, /**< drop the link after `param` stream packets */
  CV_SIM_FAULT_DROP_PACKETS = 2,            /**< lose every `param`-th stream packet (0 off) */
  CV_SIM_FAULT_WRITE_DELAY_MS = 3,          /**< confirm writes `param` ms late */
  CV_SIM_FAULT_WRITE_NO_CONFIRM = 4,        /**< never confirm the next `param` writes */
  CV_SIM_FAULT_NOTIFY_NO_CONFIRM = 5,       /**< never confirm the next `param` subscriptions */
  CV_SIM_FAULT_OTA_START_STATUS = 6,        /**< status answered to the start (default 2, 0 none) */
  CV_SIM_FAULT_OTA_FINISH_STATUS = 7,       /**< status answered to the finish (default 5, 0 none) */
  CV_SIM_FAULT_ADS_WRONG_SEQ = 8,           /**< answer the next `param` register requests with a
                                                   wrong sequence number */
  CV_SIM_FAULT_ZERO_SERVICES = 9,           /**< service discovery returns no services */
  CV_SIM_FAULT_PACKET_COUNTER_BACK = 10,    /**< the next packet repeats an old counter */
  CV_SIM_FAULT_CONNECT_IGNORE = 11,         /**< ignore connection requests (1) */
  CV_SIM_FAULT_LINK_LOSS_ON_READ = 12,      /**< drop the link at the `param`-th read */
  CV_SIM_FAULT_OTA_MAX_IMAGE = 13,          /**< largest accepted image in bytes */
  CV_SIM_FAULT_READ_DELAY_MS = 14           /**< answer reads `param` ms late */
};
CV_API int cv_sim_device_set_fault(int dev, int fault, int64_t param);
/** Drops the link now, as a radio link loss. */
CV_API int cv_sim_device_drop_link(int dev);

/** @return 1 while the device streams, 0 if not, -1 for a bad handle. */
CV_API int cv_sim_device_is_streaming(int dev);
/** @return stream packets sent so far (this link), or -1. */
CV_API int64_t cv_sim_device_packets_sent(int dev);
/** @return samples the device has acquired in its current stream by its own clock (sample n at
 *  the stream start plus n periods; sent or not), frozen at the stop; 0 before the first
 *  stream, -1 for a bad handle. */
CV_API int64_t cv_sim_device_samples_acquired(int dev);
/** Copies the firmware image received by the last update. @return its length, or -1. */
CV_API int64_t cv_sim_device_ota_image(int dev, uint8_t* out, size_t cap);
/** Register value of chip `chip` at `address`, or -1. */
CV_API int cv_sim_device_ads_register(int dev, int chip, int address);

#ifdef __cplusplus
}
#endif

#endif /* CVCORE_CVCORE_SIM_H */
