// Pieces the engine's files share.
#pragma once

namespace vexmill::jit {

// Formats a one-line reason into err (nothing when err is NULL or errlen < 1).
void say(char* err, int errlen, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace vexmill::jit
