// The dialogs the main window opens. Each returns false when it could not
// be created, which the caller reports with the FAILED text.
#pragma once
class QWidget;

bool OpenPreferences(QWidget* parent);  // command 120
bool OpenSecurity(QWidget* parent);     // command 121
bool OpenLocalDomain(QWidget* parent);  // command 122
bool OpenStatistics(QWidget* parent);   // command 123
bool OpenAddEntry(QWidget* parent);     // command 125 and Modify in the database view
bool OpenLogViewer(QWidget* parent);    // command 137
bool OpenBlockDomain(QWidget* parent);  // command 138 and Modify/Block on block and cache rows
