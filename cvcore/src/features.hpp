// Capabilities of each device model.
#pragma once

#include <cstdint>

namespace cv {

// The C interface hands out pointers to this base under an opaque type and casts them back, so
// both casts must go through exactly this type.
class IDeviceFeatures {
 public:
  virtual ~IDeviceFeatures() = default;
  virtual bool hasGyro() const = 0;
  virtual bool hasAccel() const = 0;
  virtual bool isBipolar() const = 0;
  virtual uint32_t electrodeCount() const = 0;
  virtual bool isStreaminRateSupported(uint8_t rateCode) const = 0;
  virtual float accelCountsPerG() const = 0;
};

// The base of all the model classes below: a value not overridden there is the one given here, so
// a change here reaches them too.
class TASKA_FEATURES : public IDeviceFeatures {
 public:
  bool hasGyro() const override { return false; }
  bool hasAccel() const override { return true; }
  bool isBipolar() const override { return false; }
  uint32_t electrodeCount() const override { return 8; }
  bool isStreaminRateSupported(uint8_t c) const override { return c >= 5 && c <= 6; }
  float accelCountsPerG() const override { return 256.0f; }
};
class TASKA_V2_FEATURES : public TASKA_FEATURES {};
// Keeps the 8 electrodes and the accelerometer of its parents but answers 16384 counts instead of
// 256, so raw values need this model's own scale.
class ZUNA8_FEATURES : public TASKA_V2_FEATURES {
 public:
  bool hasGyro() const override { return true; }
  bool isStreaminRateSupported(uint8_t c) const override { return c >= 3 && c <= 6; }
  float accelCountsPerG() const override { return 16384.0f; }
};
class PELVO_FEATURES : public TASKA_FEATURES {
 public:
  uint32_t electrodeCount() const override { return 16; }
};
class KORDA_FEATURES : public TASKA_FEATURES {
 public:
  uint32_t electrodeCount() const override { return 32; }
};
class VESKA_FEATURES : public TASKA_FEATURES {};
// accelCountsPerG still answers the inherited 256 here although hasAccel is false; ask hasAccel
// first.
class ORVEN_FEATURES : public TASKA_FEATURES {
 public:
  bool hasAccel() const override { return false; }
  uint32_t electrodeCount() const override { return 4; }
};
class ORVEN_V2_FEATURES : public ORVEN_FEATURES {};
// Turns the accelerometer back on with its own scale, while the electrode count of 4 still comes
// from ORVEN_FEATURES.
class ORVEN_V3_FEATURES : public ORVEN_V2_FEATURES {
 public:
  bool hasGyro() const override { return true; }
  bool hasAccel() const override { return true; }
  bool isStreaminRateSupported(uint8_t c) const override { return c >= 4 && c <= 6; }
  float accelCountsPerG() const override { return 16384.0f; }
};

// Namespace-level const objects are private to their source file by default; extern makes these
// shared, so each needs one definition.
extern const TASKA_V2_FEATURES TASKA_V2_FEATURES_INSTANCE;
extern const PELVO_FEATURES PELVO_FEATURES_INSTANCE;
extern const KORDA_FEATURES KORDA_FEATURES_INSTANCE;
extern const VESKA_FEATURES VESKA_FEATURES_INSTANCE;
extern const ORVEN_FEATURES ORVEN_FEATURES_INSTANCE;
extern const ORVEN_V2_FEATURES ORVEN_V2_FEATURES_INSTANCE;
extern const ZUNA8_FEATURES ZUNA8_FEATURES_INSTANCE;
extern const ORVEN_V3_FEATURES ORVEN_V3_FEATURES_INSTANCE;

// Both the entries and what they point to are const; an index has to be below 8.
extern const IDeviceFeatures* const MODEL_FEATURES[8];

// NULL for a model id without capabilities.
const IDeviceFeatures* featuresForModel(uint8_t modelId);

}  // namespace cv
