#pragma once

// RWMutex lives in base/sync.h with the other locks for memory.
#include "base/sync.h"
