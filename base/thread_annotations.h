#pragma once

// Clang's thread-safety attributes, so that the compiler checks which lock guards what
// (-Wthread-safety; every tree builds with -Werror=thread-safety). Other compilers see
// nothing.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bumpLocked() REQUIRES(mu_);
//
// A function the analysis cannot follow (a lock taken in one coroutine frame and released in
// another, a lock handed over by reference) says why beside NO_THREAD_SAFETY_ANALYSIS.

#if defined(__clang__)
#define ZUV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZUV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), and a type whose objects hold one for their lifetime.
#define CAPABILITY(x) ZUV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZUV_THREAD_ANNOTATION(scoped_lockable)

// Data read and written only with the lock held; for a pointer, the data it points to.
#define GUARDED_BY(x) ZUV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZUV_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock orders: this lock is taken before, or after, the ones named.
#define ACQUIRED_BEFORE(...) ZUV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZUV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// Functions called with the lock held (exclusively, or at least shared), or without it.
#define REQUIRES(...) ZUV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZUV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ZUV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Functions that take or give up the lock (the object's own when no argument is named).
#define ACQUIRE(...) ZUV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZUV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZUV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZUV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZUV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZUV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ZUV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// Tells the analysis that the lock is held here (it checks nothing at run time).
#define ASSERT_CAPABILITY(x) ZUV_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ZUV_THREAD_ANNOTATION(assert_shared_capability(x))

// A function returning a reference to the lock named.
#define RETURN_CAPABILITY(x) ZUV_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; give the reason beside it.
#define NO_THREAD_SAFETY_ANALYSIS ZUV_THREAD_ANNOTATION(no_thread_safety_analysis)
