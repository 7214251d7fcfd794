#pragma once
#include "lib/frame.hpp"

#include <tavrin/io/models.hpp>

namespace tavrin_py::lib::recording {

// The device dict of the loaders; the sample and time buffers become arrays without a copy.
PyObject* device_dict(tavrin::DeviceData&& d);
PyObject* device_map_dict(tavrin::DeviceMap&& m);

}  // namespace tavrin_py::lib::recording
