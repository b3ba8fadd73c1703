/*
 * Defines the one Panel object that code including the header shares.
 */
#include "panel/panel_state.h"

PanelState Panel;
