// For vertex shaders only. Lavapipe compiles a new variant of a vertex
// shader at every draw whose uniform blocks changed when a branch or loop
// depends on block values alone, which costs milliseconds per draw and
// grows the resident set with every one. A block value that decides
// control flow is read through `runtime`: bit 31 of the instance index,
// never set, makes it a run-time value without changing it.
#ifndef TARN_VERTEX_RUNTIME_GLSL
#define TARN_VERTEX_RUNTIME_GLSL

uint runtime(uint block_value) { return block_value | (uint(gl_InstanceIndex) & 0x80000000u); }

#endif
