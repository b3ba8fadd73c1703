// Printing of a server log file: a header with the file name and page
// number on every page, then the lines as the server reads them out.
#pragma once
#include <QFont>
#include <QString>

class QPrinter;
class QWidget;

// At most this many lines go to paper per print job.
constexpr int kMaxPrintedLines = 30000;

// The font the lines are printed in.
QFont LogPrintFont();

// Prints the file of the server's log directory on a printer that is set
// up already. The file is read once; copies the printer cannot make
// itself are printed from that one pass. Returns the number of lines read
// from the server (0 when it could not be opened or the job not started).
// Failures are not reported; the server's stream is always closed.
int PrintLogFile(const QString& name, QPrinter* printer);

// The print dialog (collated, one copy) and then PrintLogFile; nothing
// happens when the user cancels.
void PrintLogFileWithDialog(QWidget* parent, const QString& name);
