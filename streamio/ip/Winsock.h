// Process-wide start and stop of the socket layer.
//
// Linux sockets need no library start, so these keep only the bookkeeping the library relies on: the
// layer is started once per process (never counted), under one lock, and the stop leaves the started
// mark in place. The lock has static lifetime, so a stream opened after the stream layer's stop still
// finds a usable lock instead of a deleted one.
#pragma once

namespace StreamIO
{

// Starts the socket layer once per process; returns the Windows Sockets code (0 = available).
int StartWinsock();
// Stops the socket layer; safe to call when it was never started.
void StopWinsock();
// Whether StartWinsock has succeeded in this process.
bool IsWinsockStarted();

} // namespace StreamIO
