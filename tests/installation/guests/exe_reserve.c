// Zero fill that stretches a stand-in Brum2.exe past the highest address the
// host names in the game's executable (0x006F38F8), so the overrides on it
// resolve.
static char reserve[0x2F4000] __attribute__((used));
