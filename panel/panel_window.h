// What the dialogs ask of the main window.
#pragma once

// Puts the "service not active" text into the bottom status bar.
void ShowControlError();
// Refills the list on the next pass of the event loop.
void PostListRefill();
// Runs the menu builder again (after a language change or new settings).
void RebuildMainMenus();
