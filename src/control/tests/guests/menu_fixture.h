// The stand-in's menu side (menu_fixture.c).
#pragma once

enum MenuFixesVariant { kMenuFixes, kMenuFixesNoBack, kMenuFixesUnreadable };

// The game's menu, popup and one entity at the game's addresses.
void menu_fixture_setup(void);
// Runs the host's Start and world-map corrections; 0 when every check
// held, else one bit per failed check.
int menu_fixes_check(enum MenuFixesVariant variant);
