// Library-wide state shared by the C interface files.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "cvcore/cvcore.h"

namespace cv::core {

std::mutex& coreMutex();
// Both require coreMutex to be held.
bool initialized();
const cv_config& config();
std::atomic<size_t>& liveManagers();

}  // namespace cv::core
