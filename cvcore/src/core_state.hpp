// Library-wide state shared by the C interface files.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "cvcore/cvcore.h"

namespace cv::core {

// Taken after a manager's settingsMutex, never before it (chunk callbacks run under that one
// and may call cv_core_*): copy what is needed out of the configuration and let go first.
std::mutex& coreMutex();
// Both require coreMutex to be held.
bool initialized();
const cv_config& config();
std::atomic<size_t>& liveManagers();

}  // namespace cv::core
