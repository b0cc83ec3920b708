#pragma once

// The other stations beside this one: the configurations in the same
// folder, each of which another Tramello may run with its own key, and
// whether forward_to sends this station's stream to one of them.

#include <string>
#include <vector>

#include "stream/forwarding.h"

// One line "ATTENZIONE: forward_to: <target> e' la stazione <name>: i suoi
// contatti e report andrebbero anche al suo account" for each target of
// `targets` that is the UDP address and port of another configuration in
// the folder of `configPath`: every *.json file there but this one (a link
// to it included), read as peekConfig reads it, with an unspecified
// udp_bind matching every local address on its port. A file that cannot be
// read, is not valid or has no key is no station and is skipped unsaid.
// Lines in the order of the targets, then of the files' names. May block
// on the resolver; start-up thread.
std::vector<std::string> otherStationWarnings(const std::string& configPath,
                                              const std::vector<ResolvedTarget>& targets);
