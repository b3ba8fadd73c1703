// NOTIFY both ways, on a thread of its own: after every change of the zone
// it tells the "Notify" addresses (UDP, retried until each answers), and it
// passes the primary's NOTIFY on to a serial check. Neither ever waits on
// the query path or holds the zone's lock across network I/O.
#pragma once

// Tries per address, and the time between two.
constexpr int kNotifyTries = 5;
constexpr int kNotifyRetryMs = 2000;

// False when the thread could not be started (logged).
bool StartNotifyThread();
// After the stop flag is set: ends within a quarter second.
void JoinNotifyThread();
