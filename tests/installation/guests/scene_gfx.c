// The stand-in libOZGfx.dll: the vertex colour swizzle's entry at its engine
// address (a section at the page, .org to the entry, a jmp to its body in
// vertex_bodies.S), which also takes the image past the other addresses the
// host names in the library. The entry is its export, which the scene
// stand-in Brum2.exe calls.
asm(".section .g046,\"xr\"\n"
    ".org 0xCE0\n.globl _ziz_vertex_swizzle\n_ziz_vertex_swizzle: jmp _scene_swizzle\n"
    ".section .drectve\n.ascii \" -export:ziz_vertex_swizzle\"\n.text\n");
