/*
 * Pins down how errors are matched: sentinels by identity at any depth, joins without their
 * success members, and typed details by their exact type through layers of wrapping.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrSentinel = Error::New("sentinel");
const Error ErrOther = Error::New("other");

struct StatusDetail {
  int status;
};

TEST(ErrorTest, SentinelsByIdentityThroughWrappingAndJoins) {
  Error wrapped = Error::Wrap("outer: inner: sentinel",
                              {Error::Wrap("inner: sentinel", {ErrSentinel})});
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  EXPECT_FALSE(Is(wrapped, ErrOther));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error::New("sentinel"), ErrSentinel));

  Error joined = Join({Error::New("a"), wrapped});
  // The search has to go down through top, the join and two wraps before it meets the sentinel.
  EXPECT_TRUE(Is(Error::Wrap("top", {joined}), ErrSentinel));
  Error both = Error::Wrap("x", {ErrOther, ErrSentinel});
  EXPECT_TRUE(Is(both, ErrOther));
  EXPECT_TRUE(Is(both, ErrSentinel));
}

TEST(ErrorTest, JoinTextSkipsSuccessAndAllSuccessIsNoError) {
  // The skipped success leaves no blank line between "a" and "b".
  EXPECT_EQ(Join({Error::New("a"), Error(), Error::New("b")}).Text(), "a\nb");
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_FALSE(Join(std::vector<Error>{}));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(ErrSentinel, Error()));
}

TEST(ErrorTest, DetailFoundThroughWrapping) {
  Error typed = Error::WithDetail("rejected: 403", StatusDetail{403});
  // As passes ErrOther, which has no detail, and goes on to its sibling. The pointer belongs to
  // the shared record, which outer keeps alive.
  Error outer = Error::Wrap("register: rejected: 403", {Join({ErrOther, typed})});
  const StatusDetail* d = As<StatusDetail>(outer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 403);
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(As<StatusDetail>(Error()), nullptr);
}

}  // namespace
}  // namespace base
