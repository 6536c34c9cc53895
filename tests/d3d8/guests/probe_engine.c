// Stand-in engine functions for the selector probe, one DLL image per
// module, built with the module's define: each entry sits at the engine's
// own address (a section at the page, .org to the entry) and jumps to a body
// written from the arguments the probe reads. Matrices are 16 floats.
typedef struct {
  float m[16];
} Matrix;

static void copy16(float* to, const float* from) {
  for (int i = 0; i < 16; ++i) to[i] = from[i];
}

#if defined(PROBE_ATTRS)
// libOZAttrs.dll: a matrix attribute's set-matrix (this, source); the
// attribute's matrix is 12 bytes in.
asm(".section .eng,\"xr\"\n.org 0xDD0\n.globl _ziz_attr_set\n_ziz_attr_set: jmp _attr_set_body\n"
    ".section .drectve\n.ascii \" -export:ziz_attr_set\"\n.text\n");
__attribute__((thiscall)) void attr_set_body(char* self, const Matrix* source) {
  copy16((float*)(self + 12), source->m);
}
#elif defined(PROBE_MATH)
// dorUZOduv.dll: multiply (this = output, left, right) and copy
// (destination, source).
asm(".section .eng,\"xr\"\n"
    ".org 0x520\n.globl _ziz_multiply\n_ziz_multiply: jmp _multiply_body\n"
    ".org 0xB90\n.globl _ziz_copy\n_ziz_copy: jmp _copy_body\n"
    ".section .drectve\n.ascii \" -export:ziz_multiply -export:ziz_copy\"\n.text\n");
__attribute__((thiscall)) void multiply_body(Matrix* out, const Matrix* a, const Matrix* b) {
  Matrix r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a->m[4 * i + k] * b->m[4 * k + j];
      r.m[4 * i + j] = s;
    }
  }
  copy16(out->m, r.m);
}
void copy_body(Matrix* to, const Matrix* from) { copy16(to->m, from->m); }
#elif defined(PROBE_SCENE)
// devAZEz.dll: a transform node's set-matrix (this, source); the node's
// matrix is 32 bytes in.
asm(".section .eng,\"xr\"\n.org 0xF20\n.globl _ziz_node_set\n_ziz_node_set: jmp _node_set_body\n"
    ".section .drectve\n.ascii \" -export:ziz_node_set\"\n.text\n");
__attribute__((thiscall)) void node_set_body(char* node, const Matrix* source) {
  copy16((float*)(node + 32), source->m);
}
#elif defined(PROBE_GFX)
// libOZGfx.dll: the graphics library's set-matrix (kind, matrix); it keeps
// the last world matrix for the game to read back.
asm(".section .eng,\"xr\"\n.org 0x9E0\n.globl _ziz_gfx_set\n_ziz_gfx_set: jmp _gfx_set_body@8\n"
    ".section .drectve\n.ascii \" -export:ziz_gfx_set -export:ziz_gfx_world\"\n.text\n");
static Matrix world;
void __stdcall gfx_set_body(unsigned kind, const Matrix* m) {
  if (kind == 1) copy16(world.m, m->m);
}
const Matrix* ziz_gfx_world(void) { return &world; }
#endif
