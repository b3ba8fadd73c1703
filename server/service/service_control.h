// The server as a systemd service: installing and removing the unit,
// readiness and status reports to the service manager, and the usage text.
#pragma once

// "-install": writes packaging/DNSserver.service (built in) into
// $VELTRIN_UNIT_DIR (default /etc/systemd/system) with ExecStart =
// program_path (nullptr or "": the running program), creates the system user
// nimbard when missing (useradd, or $VELTRIN_USERADD; $VELTRIN_SERVICE_USER
// names another account, for tests), runs `systemctl daemon-reload`, `enable
// DNSserver` and `start DNSserver` ($VELTRIN_SYSTEMCTL replaces
// "systemctl"), and sets the settings "Directory" and "LogDir" to
// /var/lib/nimbard/ and /var/log/nimbard/ when they are not set yet,
// creating both folders. Before the start it gives the settings folder, the
// settings file and those two folders to the user. $VELTRIN_STATE_DIR and
// $VELTRIN_LOG_DIR replace the two folder defaults. Messages go to standard
// output, problems with the user or the folders to standard error. Always
// returns 0 (the exit code).
int InstallService(const char* program_path);

// "-remove": stops the service, polling `systemctl is-active` every
// $VELTRIN_POLL_MS milliseconds (default 1000) at most 30 times, then
// disables it, deletes the unit and reloads systemd. Always returns 0.
int RemoveService();

// Sends one notification ("READY=1", "STOPPING=1", "STATUS=...") to the
// service manager's $NOTIFY_SOCKET. Does nothing in a debug run or without
// NOTIFY_SOCKET. A failed send is reported to the system log as
// "SetServiceStatus" and gives false.
bool ReportStatus(const char* state);

// The usage text, with the program name "Nimbard".
void PrintUsage();
