#pragma once

// The version of this build, as the package is named: the release, or
// "<release>+git<commits>.<hash>" for any other commit. Taken when the
// executable is built (cmake/VersionSource.cmake). Any thread.
const char* tramelloVersion();
