#include "contacts/outbox_policy.h"

#include <algorithm>
#include <string_view>

bool tooManyRedirects(const QSOUpload& up) {
  return up.Kind == UploadKind::kNoAnswer && up.RedirectLoop;
}

Fate fateOf(const QSOUpload& up) {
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

Turn turnOf(const Waiting& w, EntryTime now) {
  if (w.Parked || w.FirstUpload) return Turn::kSkip;
  if (w.LoggedAt - now > kClockSlack) return Turn::kFuture;
  return Turn::kSend;
}

bool expired(const Waiting& w, EntryTime now, std::chrono::milliseconds expiry) {
  if (w.Parked || w.FirstUpload || w.InFlight) return false;
  return now - w.LoggedAt >= expiry;
}
