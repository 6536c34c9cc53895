// Exclusive self-test modes run against the mapped installation.
#pragma once

// --override-selftest: the number of failed cases.
int override_selftest();
