#pragma once

// Tests that need a network of their own (multicast on loopback, kernel
// settings) run in a private network namespace, so that nothing they do
// reaches the machine's interfaces. Root only; CI runs as root.

#include <map>
#include <string>

// Runs the current test once more, alone, in a fresh network namespace
// (unshare -n) after the shell commands `setup` (iproute2's ip and the
// like) have run there. Returns true in that copy, which goes on with the
// test body. In the calling process it returns false after the copy has
// ended, its failures and output reported as this test's, or after
// skipping the test with the reason where no namespace can be made (not
// root, no unshare or ip). Call it first, from the test's own thread:
//   if (!inPrivateNetwork("ip link set lo up")) return;
bool inPrivateNetwork(const std::string& setup);

// The interfaces of this namespace on which `group` (an IPv4 or IPv6
// literal) is joined, each with the number of sockets that joined it
// there, from /proc/net/igmp or /proc/net/igmp6.
std::map<std::string, int> groupMembers(const std::string& group);
