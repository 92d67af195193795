// The lines that say which requests were answered without the model's
// check, or checked in part: each cause with advice that fits it, and a
// model's failure said in the line itself, since nothing above says it at
// the default level.
#include "wendro/core/blocking_wait.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using blocking_wait::Unchecked;

blocking_wait::UncheckedCounts one(Unchecked why, std::uint64_t n = 1) {
  blocking_wait::UncheckedCounts by_cause{};
  by_cause[static_cast<std::size_t>(why)] = n;
  return by_cause;
}

TEST(BlockingWait, EachCauseLineGivesAdviceThatFitsIt) {
  const std::string head = "1 request was answered without the model's check, so tool calls among them were allowed "
                           "unchecked: ";
  const struct {
    Unchecked why;
    std::string line;
  } cases[] = {
      {Unchecked::waits_full,
       head + "the server already had as many requests waiting on models as it allows. Run fewer agents per server, "
              "or choose a faster model."},
      {Unchecked::waits_room,
       head + "the room the server keeps for what requests waiting on models hold was taken by the others waiting. "
              "Run fewer agents per server, or choose a faster model."},
      {Unchecked::too_large,
       head + "the request for the check was too large, even with its tool calls shortened. What it holds beside "
              "them took the room: the tools' definitions and the receipts of earlier calls; fewer tools on the "
              "agent's servers, or a new session, leave room for it."},
      {Unchecked::timed_out,
       head + "the model did not answer within the 30 seconds the authorizer waits. Choose a faster model."},
      {Unchecked::model_failed,
       head + "the model could not be reached or its answer could not be read. Check the model's settings with "
              "`wendro config`."},
      // A stop the user asked for wants no advice.
      {Unchecked::stopped, head + "the server was stopping, and a stop waits for no model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(blocking_wait::unchecked_line(one(c.why)), c.line);
    EXPECT_EQ(c.line.find("above"), std::string::npos);
  }
  // A model that failed has its first failure said, on one line, cut when
  // long; advice that two causes share is given once.
  blocking_wait::UncheckedCounts both = one(Unchecked::model_failed, 2);
  both[static_cast<std::size_t>(Unchecked::waits_full)] = 3;
  both[static_cast<std::size_t>(Unchecked::waits_room)] = 1;
  const std::string line = blocking_wait::unchecked_line(
      both, "invalid authorization response: expected value at line 1 column 1\n" + std::string(500, 'x'));
  EXPECT_TRUE(line.starts_with("6 requests were answered without the model's check")) << line;
  EXPECT_NE(line.find("2 because the model could not be reached or its answer could not be read (the first: invalid "
                      "authorization response: expected value at line 1 column 1"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_LT(line.size(), 800u);
  EXPECT_EQ(line.find("Run fewer agents per server"), line.rfind("Run fewer agents per server"));
  EXPECT_EQ(blocking_wait::partly_checked_line(1),
            "1 request had tool calls allowed on a partial check: they were too long or nested too deep to show "
            "the model whole, so what was left out of them was not held against your instructions.");
  EXPECT_TRUE(blocking_wait::partly_checked_line(2).starts_with("2 requests had tool calls allowed"));
}

// A request let through on a partial check counts so once, and not at all
// when it was answered without the check; outside a request nothing counts.
TEST(BlockingWait, APartlyCheckedRequestIsMarkedOnce) {
  blocking_wait::note_partly_checked();
  EXPECT_FALSE(blocking_wait::partly_checked_in_request());
  {
    blocking_wait::RequestScope request;
    EXPECT_FALSE(blocking_wait::partly_checked_in_request());
    blocking_wait::note_partly_checked();
    blocking_wait::note_partly_checked();
    EXPECT_TRUE(blocking_wait::partly_checked_in_request());
  }
  EXPECT_FALSE(blocking_wait::partly_checked_in_request());
  {
    blocking_wait::RequestScope request;
    blocking_wait::note_unchecked(Unchecked::timed_out);
    blocking_wait::note_partly_checked();
    EXPECT_TRUE(blocking_wait::unchecked_in_request());
    EXPECT_FALSE(blocking_wait::partly_checked_in_request());
  }
}

}  // namespace
}  // namespace wendro
