/*
 * Checks the outbox's decisions by plain calls: no files, no threads and no sleeping, with the
 * times made up by the test. The fates and the waiting times are tables of independent rows, so a
 * row can be added anywhere. The pauses and the retry schedule are chains instead: each result
 * goes into the next call, so the order of the rows is part of the test and one wrong step can
 * spoil those after it.
 */
#include "contacts/outbox_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

// The statuses sit on the edges of fateOf's ranges: 500 and 599 are both retried, 600 falls past
// them into kRefuse, and 201 shows that no success but 200 counts as sent.
TEST(OutboxPolicyTest, EachOutcomeHasOneFate) {
  const struct {
    UploadKind kind;
    // Read only for kAnswered; the 0 in the other rows plays no part.
    long status;
    std::string text;
    bool loop;  // the client counted too many redirects
    Fate fate;
  } cases[] = {
      {UploadKind::kAnswered, 200, R"({"status":"ok"})", false, Fate::kSent},
      {UploadKind::kAnswered, 503, "HTTP 503: giu", false, Fate::kRetry},
      {UploadKind::kAnswered, 500, "HTTP 500: ", false, Fate::kRetry},
      {UploadKind::kAnswered, 599, "HTTP 599: ", false, Fate::kRetry},
      {UploadKind::kAnswered, 408, "HTTP 408: ", false, Fate::kRetry},
      {UploadKind::kAnswered, 429, "HTTP 429: ", false, Fate::kRetry},
      {UploadKind::kNoAnswer, 0, "richiesta fallita: Timeout was reached", false, Fate::kRetry},
      {UploadKind::kNoAnswer, 0, "richiesta fallita: rinvio non ammesso (solo verso http e https)",
       false, Fate::kRetry},
      {UploadKind::kNoAnswer, 0, "richiesta fallita: troppi rinvii (più di 10)", true,
       Fate::kKeepUntilRestart},
      {UploadKind::kAnswered, 401, "HTTP 401: chiave errata", false, Fate::kKeepUntilRestart},
      {UploadKind::kAnswered, 403, "HTTP 403: ", false, Fate::kKeepUntilRestart},
      {UploadKind::kAnswered, 404, "HTTP 404: ", false, Fate::kKeepUntilRestart},
      {UploadKind::kNotSent, 0, "URL non valido: x", false, Fate::kKeepUntilRestart},
      // A status line that looks like a loop is still an answer.
      {UploadKind::kAnswered, 400, "richiesta fallita: troppi rinvii", false, Fate::kRefuse},
      // The client's word decides, not the text.
      {UploadKind::kNoAnswer, 0, "richiesta fallita: troppi rinvii (più di 10)", false,
       Fate::kRetry},
      {UploadKind::kAnswered, 201, "HTTP 201: creato", false, Fate::kRefuse},
      {UploadKind::kAnswered, 302, "HTTP 302: ", false, Fate::kRefuse},
      {UploadKind::kAnswered, 600, "HTTP 600: ", false, Fate::kRefuse},
  };
  for (const auto& c : cases) {
    // The text is printed because several rows share status 0. Two of them share the text as well
    // and differ only in `loop`; the expected fate tells those apart.
    EXPECT_EQ(fateOf({c.kind, c.status, c.text, c.loop}), c.fate) << c.status << " " << c.text;
  }
}

TEST(OutboxPolicyTest, PausesDoubleUpToTheLongest) {
  const OutboxTimings t;
  // After 16 minutes doubling would give 32, cut to 30; the second 30 shows that the pause then
  // stays there. These are the default timings, so a change to them must be made here too.
  const std::chrono::milliseconds expected[] = {1min, 2min, 4min, 8min, 16min, 30min, 30min};
  auto pause = t.FirstPause;
  for (auto want : expected) {
    EXPECT_EQ(pause, want);
    pause = nextPause(pause, t.MaxPause);
  }
}

// The retry task's schedule on a clock of the test's own: each row is one
// event at a time after the start, and what the schedule is after it.
TEST(OutboxPolicyTest, RetryScheduleOnAnInjectedClock) {
  // 300 ms doubles to 600 and then to 1200, exactly the longest, so a third failure in a row
  // already meets the cap. nextRetry reads neither of the last two values.
  const OutboxTimings t{300ms, 1200ms, 5s, {}};
  const MonoClock::time_point t0{};
  const struct {
    const char* name;
    std::chrono::milliseconds at;
    RetryEvent event;
    // Matters to kStart, kSent and kRoundDone; the other events ignore it.
    bool waiting;
    std::optional<std::chrono::milliseconds> next;  // from t0; nullopt for none
    // The pause for the next failure, not the one just used: the round failing at 320 ms is set
    // for 620 with 300, and leaves 600 here.
    std::chrono::milliseconds pause;
  } steps[] = {
      {"nothing found at start: no round", 0ms, RetryEvent::kStart, false, std::nullopt, 300ms},
      {"a new contact fails: a round one pause later", 10ms, RetryEvent::kKept, true, 310ms, 300ms},
      {"another fails meanwhile: the round stays", 100ms, RetryEvent::kKept, true, 310ms, 300ms},
      {"the round is taken", 310ms, RetryEvent::kRoundStarts, true, std::nullopt, 300ms},
      {"it fails: the pause, then twice as long", 320ms, RetryEvent::kRoundFailed, true, 620ms,
       600ms},
      {"the round is taken", 620ms, RetryEvent::kRoundStarts, true, std::nullopt, 600ms},
      {"it fails again", 630ms, RetryEvent::kRoundFailed, true, 1230ms, 1200ms},
      {"the round is taken", 1230ms, RetryEvent::kRoundStarts, true, std::nullopt, 1200ms},
      {"it fails: the pause goes no further", 1240ms, RetryEvent::kRoundFailed, true, 2440ms,
       1200ms},
      {"a new contact goes through: a round at once, the pause from the start", 2000ms,
       RetryEvent::kSent, true, 2000ms, 300ms},
      {"the round is taken", 2000ms, RetryEvent::kRoundStarts, true, std::nullopt, 300ms},
      {"a kept one goes through in it: the pause starts over, no other round", 2010ms,
       RetryEvent::kResent, true, std::nullopt, 300ms},
      {"a new one succeeds during the round", 2020ms, RetryEvent::kSent, true, 2020ms, 300ms},
      {"the round fails after it: the next at once", 2030ms, RetryEvent::kRoundFailed, true, 2020ms,
       300ms},
      {"the round is taken", 2030ms, RetryEvent::kRoundStarts, true, std::nullopt, 300ms},
      {"it sends everything", 2040ms, RetryEvent::kRoundDone, false, std::nullopt, 300ms},
      {"a new one sent, none waits: no round", 2050ms, RetryEvent::kSent, false, std::nullopt,
       300ms},
      {"a restart finds contacts: a round at once", 9000ms, RetryEvent::kStart, true, 9000ms,
       300ms},
  };
  RetrySchedule s;
  for (const auto& step : steps) {
    const auto now = t0 + step.at;
    // A round already due survives a failure: at 2030 ms the one set for 2020 stays, and the pause
    // is not doubled.
    s = nextRetry(s, step.event, step.waiting, now, t);
    // Stops the test on a mismatch, since the lines below read `*s.Next` and later rows build on
    // this schedule.
    ASSERT_EQ(s.Next.has_value(), step.next.has_value()) << step.name;
    if (step.next) {
      EXPECT_EQ(*s.Next, t0 + *step.next) << step.name;
      EXPECT_TRUE(roundDue(s, t0 + *step.next)) << step.name;
      // A round is due from its very instant on, not 1 ms earlier.
      EXPECT_FALSE(roundDue(s, t0 + *step.next - 1ms)) << step.name;
    }
    EXPECT_EQ(s.Pause, step.pause) << step.name;
  }
}

// Waiting is counted in the outbox's running time, never by dates.
TEST(OutboxPolicyTest, ExpiryCountsRunningTimeAndDatesOnlyInform) {
  const auto week = OutboxTimings().Expiry;
  const int64_t w = week.count();
  const struct {
    const char* name;
    // Signed, as the difference may be negative: 1000 - 5000 is -4000, which is below any expiry
    // of zero or more.
    int64_t keptAt, runNow;
    bool waitedOut;
  } cases[] = {
      {"just kept", 1000, 1000, false},
      {"a week less 1 ms", 1000, 1000 + w - 1, false},
      {"a week", 1000, 1000 + w, true},
      {"kept 'later' than now, by a process killed before it wrote the time", 5000, 1000, false},
      {"an entry read without the key starts at the running time read", 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waitedOut(c.keptAt, c.runNow, week), c.waitedOut) << c.name;
  }
  const EntryTime now(1771156200123ms);
  // Exactly 24 hours ahead still passes, while a wait of exactly the expiry already counts as
  // over.
  EXPECT_FALSE(datedAhead(now + 24h, now));
  EXPECT_TRUE(datedAhead(now + 24h + 1ms, now));
  EXPECT_TRUE(datedAhead(EntryTime(32503680000000ms), now));  // the year 2999
  EXPECT_FALSE(datedAhead(EntryTime(0ms), now));
}

}  // namespace
