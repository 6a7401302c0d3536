// The precompiled header of the targets that link base_async (see common.h).
#pragma once

#include "cmake/pch/common.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/await.h"
#include "base/async/chan.h"
#include "base/async/context.h"
#include "base/async/group.h"
#include "base/async/mutex.h"
#include "base/async/panic.h"
#include "base/async/rwmutex.h"
#include "base/async/single_flight.h"
#include "base/async/spawn.h"
#include "base/async/wait.h"
#include "base/tls/config.h"
