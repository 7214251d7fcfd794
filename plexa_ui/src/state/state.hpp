#pragma once
// Everything shared between threads: the state record, its lock, the messages and the channels.
#include "state/app_state.hpp"
#include "state/channel.hpp"
#include "state/lock.hpp"
#include "state/messages.hpp"
#include "state/shutdown.hpp"
