#pragma once
#include <tavrin/dsp/buffer.hpp>
