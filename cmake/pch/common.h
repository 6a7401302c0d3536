// The precompiled headers of the sanitizer trees (ZUV_PCH): what most translation units parse,
// parsed once per tree. This one: the standard library, fmt and the lowest layer of base, for
// every target; asio.h adds Asio's coroutine side for the targets that link base_async (Asio's
// headers refer to its separately compiled part); test.h and asio_test.h add GoogleTest.
// Every header named here is seen by every file of its targets, so a file that forgets an
// include still builds here; the release tree, built without them, finds that.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/duration.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/netip/netip.h"
#include "base/strconv.h"
