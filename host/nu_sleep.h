#pragma once
// The host's millisecond sleep. Tests replace the sleeper so that nothing really waits and
// every pause can be counted.

#include <functional>

#include "host/export.h"

using Sleeper = std::function<void(unsigned int milliseconds)>;

ZRSO_HOST_API void NUSLEEP(unsigned int milliseconds);

// Installs `sleeper` for every later NUSLEEP; an empty one restores the real sleep.
// Returns the previous sleeper.
ZRSO_HOST_API Sleeper SetSleeper(Sleeper sleeper);
