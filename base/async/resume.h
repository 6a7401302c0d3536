#pragma once

// Resuming woken tasks on the thread that woke them.
//
// A task parked in one of base's primitives (a channel, a mutex, a signal's wait) is resumed
// by a post to its executor: with several io threads the post wakes an idle one, and the task
// runs there. Code that runs a received message to completion on an io thread opens a
// ResumeHere around it: while one is open on the thread, the tasks woken on it are held, and
// when the outermost one closes (no lock of the message's path held any more) each is
// dispatched to its executor, so a task whose strand is free runs at once on this thread.
// Measured with a SIP relay over UDP (a response handed to the task that waits for it): the
// post per hand-off woke a sleeping io thread for nearly every message.
//
//   {
//     base::ResumeHere here;
//     handle(msg);  // wakes a reader under a lock: held, not posted
//   }               // the reader runs here, after the locks are gone
//
// Open one only where the thread holds no lock and its caller does not wait for the woken
// tasks to run elsewhere; never inside a task that the held tasks may need to run first.

namespace boost::asio {
class io_context;
}

namespace base {

// Tasks of io that threads taking jobs (the store's, the blocking pool's, an HTTP client's)
// wake are resumed through an eventfd that wakes an io thread, not with a post: from such a
// thread a post wakes the io thread while holding io's lock, and on a busy machine the woken
// thread sleeps on that lock again. Call it before io runs (idempotent, not thread-safe
// against a concurrent first call for the same io).
void UseWorkerInbox(boost::asio::io_context& io);

class ResumeHere {
 public:
  ResumeHere();
  // The outermost one resumes the held tasks (and those they wake meanwhile), in order.
  ~ResumeHere();
  ResumeHere(const ResumeHere&) = delete;
  ResumeHere& operator=(const ResumeHere&) = delete;

 private:
  bool outermost_ = false;
};

}  // namespace base
