#pragma once
class QWidget;

// The About box: product line, rights notice and the web-site link.
void ShowAboutBox(QWidget* parent);
