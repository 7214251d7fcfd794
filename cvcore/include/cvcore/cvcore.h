/*
 * libcvcore 4.0.0 - C interface of the Corvana device library.
 *
 * The library scans for Corvana EEG devices over Bluetooth LE, connects them, configures their
 * channels, streams decoded samples in chunks through callbacks, synchronises the device clock,
 * reports battery and charging state, keeps annotations and updates firmware.
 *
 * Conventions of every function below:
 *  - Functions documented with status codes return one of the CV_STATUS_* values as `uint8_t`;
 *    CV_STATUS_OK (0) is success. Each function lists the codes it can return.
 *  - No function throws or aborts on bad input: NULL pointers are reported by status (or ignored
 *    by functions without a result) and logged at level 4. Output records are written only
 *    where a function says so.
 *  - A manager handle is an opaque value, not the address of the manager, and no value is
 *    handed out twice in a process: a handle stays invalid once its manager is freed, even
 *    when a later manager occupies the freed memory. A handle that names no live manager (one
 *    already freed, or a value that cv_eeg_manager_new did not return) is refused like a NULL
 *    manager: the same status or result, one level-4 line, nothing read or written through it.
 *  - Memory: every pointer the library returns belongs to the library or to the manager and is
 *    never freed by the caller; how long it stays valid is stated with the function. Input
 *    strings and records are copied when the library keeps them.
 *  - Blocking functions (scan, connect, disconnect, stream start/stop, battery reads, firmware
 *    update, register access) run on the caller's thread and may take seconds. They must not be
 *    called from inside a library callback unless stated otherwise.
 *  - Callbacks are plain function pointers with a user-data pointer that the library never copies
 *    or frees. Which thread runs which callback is documented with each setter.
 *
 * Threads:
 *  - The library-wide functions (init, close, configuration, scan) are serialised internally and
 *    may be called from any thread. A scan holds them all for its ~6 s.
 *  - Of one manager, the functions that use or change its link and stream (connect, disconnect,
 *    start_stream, stop_stream, load_config, start_update, the register access functions and
 *    free) must not overlap each other: call them from one thread at a time.
 *  - At any time, also while those run, any thread may call the callback setters,
 *    is_connected, is_streaming, get_channel_index and get_stream_channel_data_types.
 *  - While a stream runs and none of those runs, any thread may also call the stream-settings
 *    setters and read functions and the battery functions.
 *  - Calls that need the manager's settings wait for a chunk callback running on another thread
 *    to return; a chunk callback may call the functions of its own manager that do not block.
 *  - Arrays handed out by a manager are replaced under the caller: the column types by the next
 *    stream start, the annotations by any change of the list. Read them on the thread that
 *    starts the stream (or inside the chunk callback), respectively the one that annotates.
 *  - The annotation functions must not run concurrently with each other or with disconnect or
 *    free of that manager.
 *
 * Ending the host: the library cannot tell that its host's runtime is ending, and a callback
 * that fires after it has ended calls into code that is gone. So before a host exits it stops
 * its streams and frees its managers (cv_eeg_manager_stop_stream, cv_eeg_manager_free, then
 * cv_core_close); a Python host does so from an `atexit` handler, which runs before the
 * interpreter is finalised. Once cv_eeg_manager_free has returned, no callback of that manager
 * runs or starts.
 */
#ifndef CVCORE_CVCORE_H
#define CVCORE_CVCORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(CVCORE_BUILDING)
#define CV_API __attribute__((visibility("default")))
#else
#define CV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Status codes
 * ------------------------------------------------------------------------------------------- */
enum {
  CV_STATUS_OK = 0,                 /**< success */
  CV_STATUS_DEVICE_FAILED = 1,      /**< not connected, or a read/write/subscription failed */
  CV_STATUS_UNSUPPORTED = 2,        /**< model, rate or function not supported */
  CV_STATUS_INVALID = 3,            /**< bad argument, wrong state, configuration refused */
  CV_STATUS_ADAPTER_1 = 5,          /**< transport reported adapter status 1 */
  CV_STATUS_ADAPTER_2 = 6,          /**< transport reported adapter status 2 */
  CV_STATUS_ALREADY_INIT = 7,       /**< cv_core_init twice; firmware image cannot be opened */
  CV_STATUS_UPDATE_NOT_STARTED = 8, /**< firmware update did not start */
  CV_STATUS_NOT_INIT_CLOSE = 9,     /**< close without init; firmware transfer failed */
  CV_STATUS_NOT_FOUND = 11,         /**< no (unique) device with the requested name */
  CV_STATUS_MANAGERS_ALIVE = 12,    /**< cv_core_close while managers are alive */
  CV_STATUS_NOT_INIT = 13,          /**< the library is not initialised */
  CV_STATUS_ADAPTER_4 = 15,         /**< transport reported adapter status 4 */
  CV_STATUS_IMAGE_REJECTED = 16,    /**< the device rejected the firmware image */
  CV_STATUS_START_REFUSED = 17,     /**< the device refused to start the stream */
  CV_STATUS_NOT_STREAMING = 18,     /**< ADS1299 unpowered: the device is not streaming */
  CV_STATUS_ERROR = 255             /**< allocation failure, NULL output, bad device answer */
};

/* ---------------------------------------------------------------------------------------------
 * Library core: initialisation, configuration, scan, helpers
 * ------------------------------------------------------------------------------------------- */

/** Version record {major, minor, patch}. */
typedef struct cv_version {
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
} cv_version;

/** Library-wide configuration, copied whole in and out. Defaults in brackets. */
typedef struct cv_config {
  size_t log_buffer_size; /**< stdio buffer of the log file in bytes, 0 = libc's own [512] */
  char log_path[200];     /**< log file path, NUL-terminated ["cvcore.log"] */
  uint8_t log_level;      /**< lowest level written: 1 transport, 2 info, 3 warning, 4 error [2] */
  uint8_t log_append;     /**< 1 = append, 0 = truncate at the first line [0] */
  uint8_t log_timestamps; /**< 1 = prefix lines with local date and time [1] */
  uint8_t log_autoflush;  /**< 1 = flush after every line [0] */
  uint8_t log_thread_ids; /**< 1 = prefix lines with the thread id [1] */
  size_t chunk_size;      /**< rows per chunk callback, 1..100 [25] */
  uint8_t enable_logs;    /**< 1 = logging on, anything else = off [1] */
  char update_path[200];  /**< firmware image ["../updates/firmware_ORVEN.bin"] */
  uint8_t adapter_index;  /**< Bluetooth adapter; only the default one (0) is used [0] */
} cv_config;

/** One scan result. Both strings belong to the library (see cv_core_scan). */
typedef struct cv_ble_device {
  char* name; /**< advertised name, at most 49 characters */
  char* id;   /**< platform identifier of the peripheral (UUID string), at most 36 characters */
} cv_ble_device;

/** Identity of a connected device, filled at connection. */
typedef struct cv_device_info {
  uint8_t model_id;            /**< model 0..7, 255 = unreadable */
  cv_version hardware_version; /**< Hardware Revision String */
  cv_version firmware_version; /**< Firmware Revision String */
  size_t device_number;        /**< last three digits of the Serial Number String, else 0 */
  size_t reserved;             /**< always 12 */
} cv_device_info;

/** Opaque capability object of one device model; valid for the life of the process. */
typedef struct cv_device_features cv_device_features;

/**
 * Initialises the library with the default configuration and opens the log (lazily).
 * @return CV_STATUS_OK; CV_STATUS_ALREADY_INIT when already initialised (nothing changes);
 *         CV_STATUS_ERROR when memory cannot be allocated (the library stays uninitialised).
 */
CV_API uint8_t cv_core_init(void);

/**
 * Shuts the library down: closes the log and frees the scan list (pointers from cv_core_scan
 * become invalid). The stored configuration is forgotten; the next init starts from defaults.
 * @return CV_STATUS_OK; CV_STATUS_NOT_INIT_CLOSE when not initialised; CV_STATUS_MANAGERS_ALIVE
 *         when managers are still alive (logged with their count; nothing changes).
 */
CV_API uint8_t cv_core_close(void);

/**
 * Replaces the configuration and reopens (or closes) the log accordingly. The strings of
 * `config` are copied and always stored NUL-terminated, even if the caller's are not.
 * @param config configuration to copy; not retained.
 * @return CV_STATUS_OK; CV_STATUS_INVALID for a NULL `config` or chunk_size outside 1..100
 *         (nothing changes); CV_STATUS_NOT_INIT when not initialised.
 */
CV_API uint8_t cv_core_set_config(const cv_config* config);

/**
 * Copies the current configuration.
 * @param out receives the whole record (caller's storage).
 * @return CV_STATUS_OK; CV_STATUS_NOT_INIT when not initialised; CV_STATUS_ERROR for a NULL
 *         `out`.
 */
CV_API uint8_t cv_core_get_config(cv_config* out);

/**
 * Scans about 6 s for Corvana devices (advertised names "CV <model> <number>").
 * @param list  receives a pointer to the library's array of 255 entries. The array and its
 *              strings belong to the library; the next scan overwrites them and cv_core_close
 *              frees them. The caller never frees them.
 * @param count receives the number of valid entries.
 * @return CV_STATUS_OK; CV_STATUS_INVALID for a NULL `count` or `list`; CV_STATUS_NOT_INIT when
 *         not initialised; CV_STATUS_ADAPTER_1, CV_STATUS_ADAPTER_2 or CV_STATUS_ADAPTER_4 for
 *         adapter failures (`*list` set, `*count` not written).
 */
CV_API uint8_t cv_core_scan(cv_ble_device** list, size_t* count);

/** @return the library version {4, 0, 0}; static storage, never freed. Needs no init. */
CV_API const cv_version* cv_core_get_version(void);

/** @return the multiplier of gain mode 0..5 (1, 2, 4, 6, 8, 12); 0 for any other mode. */
CV_API uint32_t cv_gain_mode_to_multiplier(uint32_t gain_mode);

/** @return the gain mode of multiplier 1, 2, 4, 6, 8 or 12 (0..5); 255 for anything else. */
CV_API uint8_t cv_multiplier_to_gain_mode(uint32_t multiplier);

/** @return true when both are non-NULL and major and minor are equal (patch ignored). */
CV_API bool cv_is_version_compatible(const cv_version* a, const cv_version* b);

/**
 * @param info device identity (only `model_id` is used).
 * @return the model's capability object, or NULL for a NULL `info` or a model id above 7.
 */
CV_API const cv_device_features* cv_core_device_features_get(const cv_device_info* info);
/** Capability queries; a NULL object gives false or 0. */
CV_API bool cv_core_device_features_has_gyro(const cv_device_features* features);
CV_API bool cv_core_device_features_has_accel(const cv_device_features* features);
CV_API bool cv_core_device_features_is_bipolar(const cv_device_features* features);
CV_API uint32_t cv_core_device_features_electrode_count(const cv_device_features* features);

/* ---------------------------------------------------------------------------------------------
 * EEG manager: one per device
 * ------------------------------------------------------------------------------------------- */

/** Opaque manager handle. */
typedef struct cv_eeg_manager cv_eeg_manager;

/** Called by cv_eeg_manager_connect on success (ok = true), on the caller's thread. */
typedef void (*cv_callback_connect)(bool ok, void* user_data);
/** Stream started/stopped, configuration loaded, device disconnected. */
typedef void (*cv_callback_void)(void* user_data);
/**
 * One chunk of samples: `columns[c]` points to `rows` values of column c, whose type is
 * cv_eeg_manager_get_stream_channel_data_types()[c]. The buffers are freed when the callback
 * returns: copy what you keep. Full chunks arrive on the notification queue; the partial chunk
 * left when a stream ends is delivered by the call that ends it: on the caller's thread inside
 * cv_eeg_manager_stop_stream, cv_eeg_manager_disconnect or cv_eeg_manager_free, on the
 * notification queue after a link loss.
 */
typedef void (*cv_callback_chunk)(const void* const* columns, uint16_t rows, void* user_data);
/** Called once after a successful firmware update with (user_data, 0, 0). */
typedef void (*cv_callback_update)(void* user_data, int64_t a, int64_t b);

/** Compact battery state. */
typedef struct cv_battery_info {
  uint8_t level;          /**< percent */
  uint8_t external_power; /**< 1 = external power connected */
  uint8_t charging;       /**< 1 = charging */
} cv_battery_info;
/** Battery callback; `info` is valid only during the call. Runs on the notification queue. */
typedef void (*cv_callback_battery)(const cv_battery_info* info, void* user_data);

/** Full battery state from three fresh reads. */
typedef struct cv_full_battery_info {
  uint8_t external_power;
  uint8_t level;
  float health;                /**< percent */
  float external_source_power; /**< as reported by the device */
  float present_voltage;       /**< volts */
  uint32_t charge_state;       /**< 1 charging, 2 discharging active, 3 inactive, 0 none */
  uint32_t charge_level;       /**< 1 good, 2 low, 3 critical, 0 none */
} cv_full_battery_info;

/** Type of one chunk column. */
typedef uint8_t channel_data_type;
enum {
  CV_DATA_FLOAT32 = 0, /**< float */
  CV_DATA_UINT8 = 1,   /**< uint8_t */
  CV_DATA_INT64 = 2,   /**< int64_t (sample number) */
  CV_DATA_DOUBLE = 3   /**< double (electrodes, µV) */
};

/** Channel ids (N = electrode count of the model). */
enum {
  CV_CHANNEL_SAMPLE_NUMBER = 0,    /**< int64 */
  CV_CHANNEL_ELECTRODE_1 = 1,      /**< 1..N: double, µV (raw counts in impedance modes) */
  CV_CHANNEL_CONTACT_1 = 1025,     /**< 1025..1024+N: uint8 lead-off bit */
  CV_CHANNEL_DIGITAL_INPUT = 2049, /**< uint8 */
  CV_CHANNEL_GYRO_X = 2497,        /**< 2497..2499: float, degrees per second */
  CV_CHANNEL_ACCEL_X = 2561,       /**< 2561..2563: float, m/s^2 */
  CV_CHANNEL_STREAMING = 2625      /**< uint8: 1 received, 0 filled-in lost sample */
};

/** One annotation; `text` belongs to the manager. */
typedef struct cv_annotation {
  size_t sample_number;
  char* text;
} cv_annotation;

/** State of the clock synchronisation. */
typedef struct cv_time_sync_info {
  uint8_t supported; /**< the device answered clock pings this stream */
  uint32_t pings;
  double best_round_trip_ms;
  double median_above_envelope_ms;
  double sample_rate_hz;
  uint8_t usable; /**< annotations are placed from the clock synchronisation */
} cv_time_sync_info;

/** ADS1299 registers of up to four chips. */
typedef struct cv_ads_registers {
  uint8_t chip_count;
  uint8_t registers[4][24];
} cv_ads_registers;

/* --- lifecycle (callback slots, state) --- */

/** @return a new, disconnected manager, owned by the caller until cv_eeg_manager_free; NULL
 *          when memory cannot be allocated. Needs no init. */
CV_API cv_eeg_manager* cv_eeg_manager_new(void);
/**
 * Frees a manager, disconnecting it first (which stops a running stream and delivers its
 * partial chunk on this thread). Returns only after every callback of the manager running on
 * another thread (chunk, battery, disconnect) has returned; none starts after it returns. May be
 * called from inside one of the manager's own callbacks: it does not wait for that call, the
 * callbacks are cleared at once and the release happens when the library returns from the
 * callback. NULL is ignored. A second free of the same manager, while its release waits for a
 * callback or after it, is logged and ignored, and so is a free of any handle that names no
 * live manager: a stale handle never names a manager made after it was freed. Only this
 * manager's own link is touched: a manager whose link was lost may be freed while another
 * manager is connected to the same device.
 * What the check does not cover: a call that runs on another thread while the free of its
 * manager does (see Threads above). Do not use the handle after the free.
 */
CV_API void cv_eeg_manager_free(cv_eeg_manager* m);
/** Sets the chunk callback (see cv_callback_chunk for its threads; NULL = none). Returns once no
 *  other thread is still inside the previous callback; from inside the callback itself it
 *  returns at once. A NULL manager is ignored. */
CV_API void cv_eeg_manager_set_callback_chunk(cv_eeg_manager* m, cv_callback_chunk fn, void* user_data);
/** Sets the battery callback (notification queue; NULL = none); same replacement rule as the
 *  chunk slot. A NULL manager is ignored. */
CV_API void cv_eeg_manager_set_callback_battery(cv_eeg_manager* m, cv_callback_battery fn, void* user_data);
/** Sets the disconnect callback (NULL = none): called on a confirmed requested disconnect
 *  (caller's thread) and on link loss (notification queue). Same replacement rule as the chunk
 *  slot. A NULL manager is ignored. */
CV_API void cv_eeg_manager_set_callback_disconnect(cv_eeg_manager* m, cv_callback_void fn, void* user_data);
/** @return whether the manager is connected / streaming; false for NULL. */
CV_API bool cv_eeg_manager_is_connected(const cv_eeg_manager* m);
CV_API bool cv_eeg_manager_is_streaming(const cv_eeg_manager* m);

/* --- connection --- */

/**
 * Connects the device advertising exactly `device_name` (up to five attempts, each with a fresh
 * ~6 s scan). A manager may connect again after a disconnect or a link loss; a fresh manager may
 * connect to a device whose previous manager lost its link and is not freed yet.
 * @param device_name advertised name, NUL-terminated; not retained.
 * @param callback    may be NULL; called with true on the caller's thread on success.
 * @return CV_STATUS_OK; CV_STATUS_DEVICE_FAILED link, read or subscription failure (after five
 *         attempts); CV_STATUS_UNSUPPORTED unsupported model; CV_STATUS_INVALID NULL name or
 *         already connected; CV_STATUS_ADAPTER_1, CV_STATUS_ADAPTER_2, CV_STATUS_ADAPTER_4
 *         adapter failures; CV_STATUS_NOT_FOUND no device of that name, or more than one;
 *         CV_STATUS_NOT_INIT library not initialised; CV_STATUS_ERROR NULL manager.
 */
CV_API uint8_t cv_eeg_manager_connect(cv_eeg_manager* m, const char* device_name, cv_callback_connect callback,
                                      void* user_data);
/** Disconnects (stopping a running stream first: its partial chunk and the stream-stopped
 *  callback run on this thread) and discards the annotations. Only this manager's own link is
 *  touched. A NULL manager is logged and ignored. */
CV_API void cv_eeg_manager_disconnect(cv_eeg_manager* m);
/** @return the identity of the connected (or last) device, owned by the manager and valid until
 *          it is freed; NULL for a NULL manager. */
CV_API const cv_device_info* cv_eeg_manager_get_device_info(const cv_eeg_manager* m);

/* --- stream settings (stored; sent by load_config or at stream start) --- */

/** Rate code c = 16000 >> c Hz, for the next start.
 *  @return CV_STATUS_OK; CV_STATUS_DEVICE_FAILED NULL manager or not connected;
 *          CV_STATUS_UNSUPPORTED rate not supported by the model; CV_STATUS_INVALID c > 6. */
CV_API uint8_t cv_eeg_manager_set_data_stream_rate(cv_eeg_manager* m, uint8_t rate_code);
/** Effective rate code (the running stream's while streaming).
 *  @param rate_code receives the code; 6 when the manager is NULL.
 *  @return CV_STATUS_OK; CV_STATUS_INVALID for a NULL argument. */
CV_API uint8_t cv_eeg_manager_read_sample_frequency(const cv_eeg_manager* m, uint8_t* rate_code);
/** @return the effective rate code (as read_sample_frequency); 6 for a NULL manager. */
CV_API uint8_t cv_eeg_manager_get_sample_frequency(const cv_eeg_manager* m);
/** 0 = EEG, 1..3 = impedance modes (any value is stored; above 3 is refused when sent). A NULL
 *  manager is ignored. */
CV_API void cv_eeg_manager_set_impedance_mode(cv_eeg_manager* m, uint8_t mode);
/** Output mode byte sent at stream start.
 *  @return CV_STATUS_OK; CV_STATUS_DEVICE_FAILED NULL manager; CV_STATUS_INVALID mode > 1. */
CV_API uint8_t cv_eeg_manager_set_output_mode(cv_eeg_manager* m, uint8_t mode);
/** @param mode receives the output mode; 0 when the manager is NULL.
 *  @return CV_STATUS_OK; CV_STATUS_INVALID for a NULL argument. */
CV_API uint8_t cv_eeg_manager_read_output_mode(const cv_eeg_manager* m, uint8_t* mode);
/** Gain mode 0..5 of an electrode channel (others become mode 4 when sent). A NULL manager is
 *  ignored. */
CV_API void cv_eeg_manager_set_channel_gain(cv_eeg_manager* m, uint16_t channel, uint8_t gain_mode);
/** Marks an electrode for the bias drive (both functions are the same operation). A NULL
 *  manager is ignored. */
CV_API void cv_eeg_manager_set_channel_bias(cv_eeg_manager* m, uint16_t channel);
CV_API void cv_eeg_manager_set_channel_bias_feedback(cv_eeg_manager* m, uint16_t channel);
/**
 * Writes the settings to the device and checks its status.
 * @param callback may be NULL; runs on the caller's thread on success.
 * @return CV_STATUS_OK; CV_STATUS_DEVICE_FAILED not connected; CV_STATUS_INVALID impedance
 *         mode unknown (nothing sent) or configuration rejected by the device; CV_STATUS_ERROR
 *         NULL manager or the write failed.
 */
CV_API uint8_t cv_eeg_manager_load_config(cv_eeg_manager* m, cv_callback_void callback, void* user_data);

/* --- battery and charging --- */

/** Latest battery state (cached notification, else a read).
 *  @param out receives the state; zeroed first.
 *  @return CV_STATUS_OK; CV_STATUS_DEVICE_FAILED not connected; CV_STATUS_INVALID for a NULL
 *          argument; CV_STATUS_ERROR internal failure. */
CV_API uint8_t cv_eeg_manager_read_battery_info(cv_eeg_manager* m, cv_battery_info* out);
/** As read_battery_info, by value (zeros on any failure). */
CV_API cv_battery_info cv_eeg_manager_get_battery_info(cv_eeg_manager* m);
/** Three fresh reads.
 *  @param out receives the state; zeroed first.
 *  @return CV_STATUS_OK; CV_STATUS_DEVICE_FAILED not connected or a read failed;
 *          CV_STATUS_INVALID for a NULL argument; CV_STATUS_ERROR internal failure. */
CV_API uint8_t cv_eeg_manager_read_full_battery_info(cv_eeg_manager* m, cv_full_battery_info* out);
/** As read_full_battery_info, by value (zeros on any failure). */
CV_API cv_full_battery_info cv_eeg_manager_get_full_battery_info(cv_eeg_manager* m);
/** Charging settings: bit 0 enabled, bits 8-15 sleep timeout.
 *  @param out receives the settings; zeroed first.
 *  @return CV_STATUS_OK; CV_STATUS_DEVICE_FAILED not connected or a read failed;
 *          CV_STATUS_INVALID for a NULL argument; CV_STATUS_ERROR internal failure. */
CV_API uint8_t cv_eeg_manager_read_charging_settings(cv_eeg_manager* m, uint16_t* out);
/** As read_charging_settings, by value (0 on any failure). */
CV_API uint16_t cv_eeg_manager_get_charging_settings(cv_eeg_manager* m);
/** @return true when both settings were written (a timeout of 0 is written as 1); false for a
 *          NULL manager, without a link or when a write failed. */
CV_API bool cv_eeg_manager_set_charging_settings(cv_eeg_manager* m, uint16_t settings);

/* --- stream --- */

/**
 * Starts the stream with the current settings and enabled channels. Chunks arrive through the
 * chunk callback, possibly before this function returns.
 * @param callback may be NULL; runs on the caller's thread once started.
 * @return CV_STATUS_OK; CV_STATUS_DEVICE_FAILED NULL manager, not connected, the configuration
 *         write failed or the link ended during the start; CV_STATUS_INVALID already streaming,
 *         library not initialised, or configuration refused; CV_STATUS_START_REFUSED the device
 *         refused to start; CV_STATUS_ERROR subscription or start command failed.
 */
CV_API uint8_t cv_eeg_manager_start_stream(cv_eeg_manager* m, cv_callback_void callback, void* user_data);
/** Stops the stream, delivers the partial chunk to the chunk callback on this thread, resets the
 *  settings to the defaults. Returns only after a chunk callback running on another thread has
 *  returned (also the last chunk a link loss hands over, when it finds the stream already ended),
 *  and no chunk callback of the stream starts after it returns. May be called from inside the
 *  manager's chunk callback: it cannot wait for that call, which goes on when it returns; the
 *  stream is ended and no further chunk callback starts.
 *  @param callback may be NULL; runs on the caller's thread after the stop.
 *  @return CV_STATUS_OK (also when the device did not confirm the stop command);
 *          CV_STATUS_DEVICE_FAILED NULL manager; CV_STATUS_INVALID not streaming;
 *          CV_STATUS_ERROR internal failure. */
CV_API uint8_t cv_eeg_manager_stop_stream(cv_eeg_manager* m, cv_callback_void callback, void* user_data);
/** Enables or disables a channel id for the next stream start. A NULL manager is ignored. */
CV_API void cv_eeg_manager_set_channel_enabled(cv_eeg_manager* m, uint16_t channel, int enabled);
/** @return the chunk column of `channel` (while streaming or inside a chunk callback) or the
 *          column it will get at the next start; -1 if none or for a NULL manager. */
CV_API int64_t cv_eeg_manager_get_channel_index(const cv_eeg_manager* m, uint16_t channel);
/** Column types of the last started stream.
 *  @param data  receives the manager's array; it stays valid until the next stream start or the
 *               free (see Threads above).
 *  @param count receives its length.
 *  Both outputs are zeroed first; a NULL argument is logged. */
CV_API void cv_eeg_manager_get_stream_channel_data_types(const cv_eeg_manager* m, const channel_data_type** data,
                                                         size_t* count);

/* --- annotations and clock synchronisation --- */

/** Stores a copy of `text` at the sample being acquired now.
 *  @return CV_STATUS_OK; CV_STATUS_DEVICE_FAILED NULL manager; CV_STATUS_INVALID NULL text;
 *          CV_STATUS_ERROR allocation failure. */
CV_API uint8_t cv_eeg_manager_annotate(cv_eeg_manager* m, const char* text);
/** Exposes the manager's annotation array and its texts (owned by the manager, valid until the
 *  list changes: annotate, clear, disconnect or free). Both outputs are zeroed first. */
CV_API void cv_eeg_manager_get_annotations(const cv_eeg_manager* m, const cv_annotation** annotations, size_t* count);
/** Discards the annotations. A NULL manager is ignored. */
CV_API void cv_eeg_manager_clear_annotations(cv_eeg_manager* m);
/** @param info receives the state.
 *  @return CV_STATUS_OK; CV_STATUS_INVALID for a NULL argument. */
CV_API uint8_t cv_eeg_manager_get_time_sync_info(const cv_eeg_manager* m, cv_time_sync_info* info);

/* --- firmware update --- */

/**
 * Sends the image named by cv_config.update_path to the device; blocks for the whole transfer.
 * The image is checked (regular file, readable, non-empty, within the device's limit) before
 * the device is told anything.
 * @param callback may be NULL; called once on the caller's thread after a successful update.
 * @return CV_STATUS_OK; CV_STATUS_DEVICE_FAILED NULL manager, not connected or link MTU below
 *         20; CV_STATUS_ALREADY_INIT the image cannot be opened; CV_STATUS_UPDATE_NOT_STARTED
 *         image invalid, start refused or unconfirmed, or library not initialised;
 *         CV_STATUS_NOT_INIT_CLOSE transfer failed or no verdict; CV_STATUS_IMAGE_REJECTED the
 *         device rejected the image; CV_STATUS_ERROR internal failure.
 */
CV_API uint8_t cv_eeg_manager_start_update(cv_eeg_manager* m, cv_callback_update callback, void* user_data);

/* --- ADS1299 register access (development firmware, while streaming) --- */

/** Reads every register of every chip.
 *  @param out receives the registers; zeroed first.
 *  @return CV_STATUS_OK; CV_STATUS_DEVICE_FAILED not connected; CV_STATUS_UNSUPPORTED no debug
 *          characteristic, or the request was not written; CV_STATUS_INVALID NULL argument or a
 *          register refused by the device; CV_STATUS_NOT_STREAMING not streaming;
 *          CV_STATUS_ERROR malformed or foreign answer. */
CV_API uint8_t cv_eeg_manager_debug_read_ads_registers(cv_eeg_manager* m, cv_ads_registers* out);
/** Writes one register (chip 0..3, address 0x00..0x17).
 *  @param read_back may be NULL; receives the value read after the write (0 on failure).
 *  @return as cv_eeg_manager_debug_read_ads_registers; CV_STATUS_INVALID also for a chip or
 *          address out of range. */
CV_API uint8_t cv_eeg_manager_debug_write_ads_register(cv_eeg_manager* m, uint8_t chip, uint8_t address, uint8_t value,
                                                       uint8_t* read_back);

#ifdef __cplusplus
}
#endif

#endif /* CVCORE_CVCORE_H */
