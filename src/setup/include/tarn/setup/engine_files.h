// The engine's file search path: the override that points the engine's file
// class at the root of drive C:, the installation directory.
#pragma once

#include "vexmill/cpu.h"

// Registers the override of zevIVUrud.dll 0x10031540; x86_register_override's
// result. Its source file calls it from a static initialiser.
int tarn_engine_file_path_register_override();
// Runs the engine's own function, then sets the search path to "C:\" and
// checks the engine kept it; any failure stops the run with its reason.
void tarn_override_set_search_path_from_registry(VexmCpu* cpu);
