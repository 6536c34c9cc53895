// The stand-in devAZEz.dll: an entry at each engine address the host
// overrides or calls (a section at the page, .org to the entry, a jmp to its
// body in scene_bodies.S), and the globals the box test reads at the
// engine's places: the meta-object pointers of the two matrix attribute
// types, the corner factor f, the guard band g and its partner h; and at
// module offsets 0x70400 and 0x70404, where the host's tests read them, the
// light handles' clear's count of calls and the ECX of the last. The
// entries and globals are its exports, which the scene stand-in Brum2.exe
// calls and sets.
asm(".section .g034,\"xr\"\n"
    ".org 0xD10\n.globl _ziz_attr_reset_stack\n_ziz_attr_reset_stack: jmp _scene_reset_stack\n"
    ".org 0xD30\n.globl _ziz_attr_reset_state\n_ziz_attr_reset_state: jmp _scene_reset_state\n"
    ".org 0x1950\n.globl _ziz_clear_lights\n_ziz_clear_lights: jmp _scene_clear_lights\n"
    ".section .g047,\"xr\"\n"
    ".org 0x470\n.globl _ziz_box_test\n_ziz_box_test: jmp _scene_box_test\n"
    ".org 0x570\n.globl _ziz_box_corners\n_ziz_box_corners: jmp _scene_box_corners\n"
    ".org 0x8E0\n.globl _ziz_box_classify\n_ziz_box_classify: jmp _scene_box_classify\n"
    ".section .d070,\"dw\"\n"
    ".org 0x310\n.globl _scene_meta_b\n_scene_meta_b: .long 0\n"
    ".globl _scene_meta_a\n_scene_meta_a: .long 0\n"
    ".org 0x400\n.globl _scene_light_calls\n_scene_light_calls: .long 0\n"
    ".globl _scene_light_ecx\n_scene_light_ecx: .long 0\n"
    ".org 0x7BA8\n.globl _scene_corner_factor\n_scene_corner_factor: .long 0\n"
    ".org 0xBB0C\n.globl _scene_guard_partner\n_scene_guard_partner: .long 0x3F800000\n"
    ".section .d14f,\"dw\"\n"
    ".org 0x4EC\n.globl _scene_guard_band\n_scene_guard_band: .long 0x3E800000\n"
    ".section .drectve\n.ascii \" -export:ziz_attr_reset_stack -export:ziz_attr_reset_state -export:ziz_clear_lights"
    " -export:ziz_box_test -export:ziz_box_corners -export:ziz_box_classify -export:scene_meta_a,data"
    " -export:scene_meta_b,data -export:scene_corner_factor,data -export:scene_guard_partner,data"
    " -export:scene_guard_band,data -export:scene_light_calls,data -export:scene_light_ecx,data\"\n.text\n");
