// Printing of a server log file; filled in with the log viewer.
