#pragma once

// Panic and the exceptions that carry a stack live in base/panic.h.
#include "base/panic.h"
