// A secondary's copy of the local domain: the AXFR from the "Primary"
// server, its refresh/retry schedule and the thread that runs it.
#pragma once
#include <atomic>
#include <cstdint>

// Port of the primary; 53, changed only by tests.
extern std::atomic<uint16_t> PrimaryPort;

// Sets the "no transfer before" time to now + Retry and starts the transfer
// thread for the current domain. False when a transfer is running already
// or no thread could be started. check_serial: a refresh, which first asks
// the primary for its SOA and transfers only when its serial is newer than
// the one last transferred (a failed SOA query is a failed attempt).
bool StartZoneTransfer(uint64_t now, bool check_serial = false);

// A NOTIFY from the primary: starts a serial check (as a refresh does), or,
// while a transfer runs, one more right after it ends, so that none is lost
// and at most one runs at a time.
void CheckSerialSoon(uint64_t now);

// RFC 1982: candidate is newer than current in serial number arithmetic
// (never when they are 2^31 apart, which the arithmetic leaves undefined).
bool SerialIsNewer(uint32_t candidate, uint32_t current);

// The serial of the domain's SOA in a reply to an SOA question with this
// id; false for any other message. truncated: the reply had TC set.
[[nodiscard]] bool ReadSoaSerial(const uint8_t* m, size_t length, uint16_t id, const char* domain, uint32_t* serial,
                                 bool* truncated);

// Due when a primary is set, the last completed transfer is older than
// Refresh and the retry time has passed.
bool ZoneTransferDue(uint64_t now);

// Fetches the domain from the primary and makes it live. Every message is
// read up to the closing SOA, within 30 s and 16 MiB; anything short of
// that changes nothing. Returns the number of records taken over.
uint32_t ZoneTransferThread(const char* domain, bool check_serial = false);

// For tests and an orderly stop: waits until no transfer runs (true) or the
// time is up (false).
bool WaitForZoneTransfer(int milliseconds);
