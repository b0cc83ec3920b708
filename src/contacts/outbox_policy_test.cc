#include "contacts/outbox_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

TEST(OutboxPolicyTest, EachOutcomeHasOneFate) {
  const struct {
    UploadKind kind;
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
    EXPECT_EQ(fateOf({c.kind, c.status, c.text, c.loop}), c.fate) << c.status << " " << c.text;
  }
}

TEST(OutboxPolicyTest, PausesDoubleUpToTheLongest) {
  const OutboxTimings t;
  const std::chrono::milliseconds expected[] = {1min, 2min, 4min, 8min, 16min, 30min, 30min};
  auto pause = t.FirstPause;
  for (auto want : expected) {
    EXPECT_EQ(pause, want);
    pause = nextPause(pause, t.MaxPause);
  }
}

// One clock, contacts of every age and state: what a round does with each,
// and which a failed round gives up.
TEST(OutboxPolicyTest, WhatARoundDoesWithEachContactOnTheClock) {
  const EntryTime now(1771156200123ms);
  const auto week = OutboxTimings().Expiry;
  const struct {
    const char* name;
    std::chrono::milliseconds age;  // now - LoggedAt
    bool parked, firstUpload, inFlight;
    Turn turn;
    bool expired;
  } cases[] = {
      {"just logged", 0ms, false, false, false, Turn::kSend, false},
      {"a day old", 24h, false, false, false, Turn::kSend, false},
      {"a week less 1 ms", week - 1ms, false, false, false, Turn::kSend, false},
      {"a week old", week, false, false, false, Turn::kSend, true},
      {"a week old, parked", week, true, false, false, Turn::kSkip, false},
      {"a week old, being sent", week, false, false, true, Turn::kSend, false},
      {"first upload under way", week, false, true, false, Turn::kSkip, false},
      {"a day ahead", -24h, false, false, false, Turn::kSend, false},
      {"a day and 1 ms ahead", -24h - 1ms, false, false, false, Turn::kFuture, false},
      {"year 2999", -(EntryTime(32503680000000ms) - now), false, false, false, Turn::kFuture,
       false},
      {"1970", now - EntryTime(0ms), false, false, false, Turn::kSend, true},
  };
  for (const auto& c : cases) {
    Waiting w{"x.json", now - c.age, 1, c.parked, c.firstUpload, c.inFlight};
    EXPECT_EQ(turnOf(w, now), c.turn) << c.name;
    EXPECT_EQ(expired(w, now, week), c.expired) << c.name;
  }
}

}  // namespace
