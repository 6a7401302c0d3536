#include "base/async/await.h"

#include <boost/asio/post.hpp>

#include "base/async/context_state.h"

namespace asio = boost::asio;

namespace base {

CancelLink::CancelLink(const Context& ctx, const Executor& ex) : st_(std::make_shared<State>()) {
  st_->ex = ex;
  st_->self = st_;
  const auto& cs = ctx.state();
  if (!cs) return;
  st_->node.arg = st_.get();
  st_->node.fn = [](void* a) noexcept {
    // On the thread that ends the context: hand the emission to the task's strand.
    auto* st = static_cast<State*>(a);
    asio::post(st->ex, [st = st->self.lock()] {
      if (st && st->active) st->sig.emit(asio::cancellation_type::terminal);
    });
  };
  ctx_ = std::shared_ptr<async_internal::SignalState>(cs, cs.get());
  if (!ctx_->Add(&st_->node)) {
    ctx_.reset();
    st_->node.fn(st_.get());  // ended already: cancel the operation once it has started
  }
}

CancelLink::~CancelLink() {
  st_->active = false;
  if (ctx_) ctx_->Remove(&st_->node);
}

}  // namespace base
