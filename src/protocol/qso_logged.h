#pragma once

// QSO Logged messages (type 5): one contact the operator logged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/reader.h"

struct QSO {
  std::string Call;   // DX call, never empty
  std::string Grid;   // DX grid as sent, may be empty
  uint64_t Freq = 0;  // Tx frequency in Hz
  std::string Mode;
  std::string RstSent;
  std::string RstRcvd;
  std::string Datetime;  // start of the contact, YYYY-MM-DDTHH:MM:SSZ
  std::string Comment;
  // The station's own call as the radio program knows it (the message's
  // My call), when the message carries one that is not empty. Not part of
  // the contact as uploaded.
  std::optional<std::string> MyCall;
};

// The contact in a QSO Logged message, read from a decoder left after the
// header by readHeader; nullopt when it is cut short before the end of the
// time-on field or has an empty DX call. The start time falls back to the
// time off and then to the current time. The operator call and My call that
// follow the time on in later schema versions are read when both are there
// whole; a message that ends or is cut after the time on has no MyCall.
// Never logs; safe on any thread.
std::optional<QSO> parseQSOLogged(decoder& d);

// The same for a whole datagram, header included, for tools and tests;
// nullopt for any other datagram.
std::optional<QSO> parseQSOLogged(std::span<const uint8_t> datagram);

// `t` in the form of QSO::Datetime, YYYY-MM-DDTHH:MM:SSZ. Any thread.
std::string qsoDatetime(UtcTime t);
