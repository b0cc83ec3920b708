#include "contacts/outbox_policy.h"

#include <algorithm>
#include <string_view>

bool tooManyRedirects(const ServiceAnswer& up) {
  return up.Kind == UploadKind::kNoAnswer && up.RedirectLoop;
}

Fate fateOf(const ServiceAnswer& up) {
  switch (up.Kind) {
    case UploadKind::kNotSent:
      return Fate::kKeepUntilRestart;
    case UploadKind::kNoAnswer:
      // A loop sends the body over and over on every try: not an outage.
      return tooManyRedirects(up) ? Fate::kKeepUntilRestart : Fate::kRetry;
    case UploadKind::kAnswered:
      break;
  }
  long s = up.Status;
  if (s == 200) return Fate::kSent;
  if (s == 408 || s == 429 || (s >= 500 && s <= 599)) return Fate::kRetry;
  if (s == 401 || s == 403 || s == 404) return Fate::kKeepUntilRestart;
  return Fate::kRefuse;
}

std::chrono::milliseconds nextPause(std::chrono::milliseconds pause,
                                    std::chrono::milliseconds max) {
  return std::min(pause * 2, max);
}

RetrySchedule nextRetry(RetrySchedule s, RetryEvent e, bool waiting, MonoClock::time_point now,
                        const OutboxTimings& t) {
  switch (e) {
    case RetryEvent::kStart:
      s.Pause = t.FirstPause;
      s.Next = waiting ? std::optional(now) : std::nullopt;
      break;
    case RetryEvent::kRoundStarts:
      s.Next.reset();
      break;
    case RetryEvent::kKept:
      if (!s.Next) s.Next = now + s.Pause;
      break;
    case RetryEvent::kSent:
      s.Pause = t.FirstPause;
      if (waiting) s.Next = now;
      break;
    case RetryEvent::kResent:
      // The round goes on by itself.
      s.Pause = t.FirstPause;
      break;
    case RetryEvent::kRoundFailed:
      // A success during the round asked for the next one at once.
      if (s.Next && *s.Next <= now) break;
      s.Next = now + s.Pause;
      s.Pause = nextPause(s.Pause, t.MaxPause);
      break;
    case RetryEvent::kRoundDone:
      // Only what came during the round sets the next one.
      if (!waiting) s.Next.reset();
      break;
  }
  return s;
}

bool roundDue(const RetrySchedule& s, MonoClock::time_point now) {
  return s.Next && now >= *s.Next;
}

bool waitedOut(int64_t keptAtMs, int64_t runNowMs, std::chrono::milliseconds expiry) {
  return runNowMs - keptAtMs >= expiry.count();
}

bool datedAhead(EntryTime loggedAt, EntryTime now) { return loggedAt - now > kClockSlack; }
