#pragma once

// systemd's notification of a service of Type=notify: one datagram per
// message to the socket named by $NOTIFY_SOCKET, sent from this process so
// that NotifyAccess=main takes it from any thread. Without that variable
// (a run by hand) nothing is sent. The datagrams are written here rather
// than by libsystemd: three messages need no library, and the one thing the
// library adds, a barrier before the exit, would only make sure STOPPING=1
// is read before the process ends, which systemd learns from the exit
// anyway.

#include <string_view>

// Reads $NOTIFY_SOCKET (a path, or "@name" for the abstract namespace) and
// opens the socket the messages leave through. Returns false, and sends
// nothing later, when the variable is unset or empty or names no usable
// address, or when the socket cannot be opened. Call once, from the main
// thread, before any other thread starts.
bool setupSystemdNotify();

// Sends `state` ("READY=1", "STATUS=...", "STOPPING=1") as one datagram.
// Waits only while systemd's queue is full, as libsystemd does; a failure
// is dropped (a lost READY=1 shows as the unit's start timing out). Does
// nothing before setupSystemdNotify succeeded. Any thread.
void notifySystemd(std::string_view state);

// The status hook of the log (setStatusHook): STATUS= and `message`.
void notifyStatus(std::string_view message);
