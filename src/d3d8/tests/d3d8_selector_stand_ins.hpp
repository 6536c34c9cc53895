// Stand-ins for the five engine functions the selector probe watches, in
// four mapped modules, so its overrides resolve in the tests' guest world.
#pragma once

#include <initializer_list>

namespace ziz::d3d8 {

// The Direct3D 8 tests' world with the stand-in modules, once per process.
void bring_up_stand_ins(std::initializer_list<const char*> sets);

}  // namespace ziz::d3d8
