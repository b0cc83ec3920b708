#pragma once

// The one place where an errno value becomes an Error.

#include "base/result.h"

// The system's description of `err` (strerror wording). Safe on any thread.
Error errnoError(int err);
