// The precompiled header of the test programs that link base_async (see common.h).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmake/pch/asio.h"
