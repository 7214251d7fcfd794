// Test hooks of the simulated radio (cvcore_sim.h).
#include <cstring>

#include "cvcore/cvcore_sim.h"
#include "platform/dispatch.hpp"
#include "sim/device.hpp"
#include "sim/radio.hpp"

using cv::sim::Radio;

namespace {
// Returns an owning pointer, so a device stays alive for the rest of the call that looked it up
// even if it is removed meanwhile. The callers test it for null before use.
std::shared_ptr<cv::sim::VirtualDevice> dev(int id) { return Radio::instance().device(id); }
}  // namespace

extern "C" {

// The time scale is process-wide and separate from the radio, so it has to be put back here too,
// or the next test would run at the last one's speed.
void cv_sim_reset(void) {
  Radio::instance().reset();
  cv::platform::setTimeScale(1.0);
}

void cv_sim_set_time_scale(double scale) { cv::platform::setTimeScale(scale); }

void cv_sim_set_radio_state(int state) {
  // State 5 is mapped by name, so it means PoweredOn whatever number the enum gives it. Other
  // values are cast without a range check.
  Radio::instance().setState(state == 5 ? cv::platform::ManagerState::PoweredOn
                                        : static_cast<cv::platform::ManagerState>(state));
}

int cv_sim_add_device(const char* name, uint8_t model_id) {
  if (!name) return -1;
  return Radio::instance().addDevice(name, model_id);
}

void cv_sim_device_set_advertising(int id, int on) {
  if (auto d = dev(id)) d->setAdvertising(on != 0);
}

void cv_sim_remove_device(int id) { Radio::instance().removeDevice(id); }

int cv_sim_device_identifier(int id, char* out, size_t cap) {
  auto d = dev(id);
  if (!d || !out) return -1;
  std::string s = d->identifier();
  // The terminator must fit as well: a 36-character identifier needs cap 37. With less, nothing is
  // written.
  if (cap < s.size() + 1) return -1;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

int cv_sim_device_set_value(int id, const char* uuid, const uint8_t* data, size_t len) {
  auto d = dev(id);
  // Null data is accepted only with length 0, which sets an empty value.
  if (!d || !uuid || (len && !data)) return -1;
  d->setValue(uuid, std::string(reinterpret_cast<const char*>(data), len));
  return 0;
}

int cv_sim_device_notify(int id, const char* uuid, const uint8_t* data, size_t len) {
  if (!dev(id) || !uuid || (len && !data)) return -1;
  Radio::instance().notify(id, uuid, std::string(reinterpret_cast<const char*>(data), len));
  return 0;
}

int cv_sim_device_last_write(int id, const char* uuid, uint8_t* out, size_t cap) {
  auto d = dev(id);
  if (!d || !uuid) return -1;
  auto v = d->lastWrite(uuid);
  if (!v) return -1;
  // The copy is cut to cap but the full size is returned, so a caller can see the truncation: a
  // 20-byte write with cap 8 copies 8 bytes and returns 20. A null out just asks for the size.
  if (out) std::memcpy(out, v->data(), std::min(cap, v->size()));
  return static_cast<int>(v->size());
}

int cv_sim_device_read_count(int id, const char* uuid) {
  auto d = dev(id);
  return d && uuid ? d->readCount(uuid) : -1;
}

int cv_sim_device_write_count(int id, const char* uuid) {
  auto d = dev(id);
  return d && uuid ? d->writeCount(uuid) : -1;
}

int cv_sim_device_set_service(int id, int service, int present) {
  auto d = dev(id);
  if (!d) return -1;
  d->setService(service, present != 0);
  return 0;
}

int cv_sim_device_set_mtu(int id, int mtu) {
  auto d = dev(id);
  // Refusing small values here also keeps a negative mtu from becoming a huge size_t in the cast
  // below.
  if (!d || mtu < 3) return -1;
  d->setMtu(static_cast<size_t>(mtu));
  return 0;
}

int cv_sim_device_set_clock_drift(int id, double ppm) {
  auto d = dev(id);
  if (!d) return -1;
  d->setClockDrift(ppm);
  return 0;
}

int cv_sim_device_set_fault(int id, int fault, int64_t param) {
  auto d = dev(id);
  if (!d) return -1;
  d->setFault(fault, param);
  return 0;
}

int cv_sim_device_drop_link(int id) {
  if (!dev(id)) return -1;
  Radio::instance().dropLink(id, "The connection has timed out unexpectedly.");
  return 0;
}

int cv_sim_device_is_streaming(int id) {
  auto d = dev(id);
  // Three answers: 1 streaming, 0 idle, -1 no such device.
  return d ? (d->streaming() ? 1 : 0) : -1;
}

int64_t cv_sim_device_packets_sent(int id) {
  auto d = dev(id);
  return d ? d->packetsSent() : -1;
}

int64_t cv_sim_device_samples_acquired(int id) {
  auto d = dev(id);
  return d ? d->samplesAcquired() : -1;
}

int64_t cv_sim_device_ota_image(int id, uint8_t* out, size_t cap) {
  auto d = dev(id);
  if (!d) return -1;
  auto img = d->otaImage();
  if (out) std::memcpy(out, img.data(), std::min(cap, img.size()));
  // As with the last write, this is the whole size even when the copy was cut. An empty image
  // gives 0, which differs from the -1 for an unknown device.
  return static_cast<int64_t>(img.size());
}

int cv_sim_device_ads_register(int id, int chip, int address) {
  auto d = dev(id);
  return d ? d->adsRegister(chip, address) : -1;
}

}  // extern "C"
