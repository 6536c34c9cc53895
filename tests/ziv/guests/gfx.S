// libOZGfx.dll at the linked addresses the renderer substitution reads:
// the three context metas, ozDx8VisualContext's 334-entry vtable mixing the
// pure-virtual body with `ret n` bodies, the status pointers, the current
// context and the frame counter, and the engine bodies the host slots call.
// Everything is in .text, which starts at 0x10001000 (the host maps images
// writable); .org moves to each address.
#define AT(linked) .org (linked) - 0x10001000

  .text
  .globl _DllMain@12
section_start:
_DllMain@12:
  movl $1, %eax
  ret $12

// ret_N pops N arguments.
ret_0: ret
ret_1: ret $4
ret_2: ret $8
ret_3: ret $12
ret_6: ret $24

// Exports for the stand-in game: the meta slot of context class i (0
// ozVisualContext, 1 ozDxVisualContext, 2 ozDx8VisualContext) ...
  .globl _gfx_meta_slot
_gfx_meta_slot:
  movl 4(%esp), %eax
  movl meta_slots(,%eax,4), %eax
  ret
// ... ozDx8VisualContext's vtable callback, and the frame counter.
  .globl _gfx_dx8_vtable
_gfx_dx8_vtable:
  movl $dx8_vtable, %eax
  ret
  .globl _gfx_frame_counter
_gfx_frame_counter:
  movl $frame_counter, %eax
  ret

meta_slots: .long meta_visual, meta_dx_visual, meta_dx8_visual
status_ok_value: .long 0x0000600d
status_fail_value: .long 0x0000bad0
parent_data: .long 0x4f7a4f62

// A render-destination pool: the dword at +16 is its 56-byte entries; the
// kind at +28 of entry 1 is 2 (off-screen only).
destination_pool: .long 0, 0, 0, 0, destination_entries
destination_entries:
  .fill 7, 4, 0
  .long 1
  .fill 6, 4, 0
  .fill 7, 4, 0
  .long 2
  .fill 6, 4, 0
texture_state: .long 0
texture_data: .long 0
capabilities: .long 0
shaders: .long 0
driver_pool: .long 0

  AT(0x10009870)  // the parent's class-meta hook
  .globl _gfx_class_meta_hook
_gfx_class_meta_hook:
  movl $parent_data, %eax
  ret
  AT(0x10014A60)  // the parent's function-list hook
  .globl _gfx_function_list_hook
_gfx_function_list_hook:
  movl $parent_data, %eax
  ret
  AT(0x100247F0)  // base userInstantiate(1)
  movl $meta_visual, 0x14(%ecx)
  movl $driver_pool, 0x18(%ecx)
  movl $capabilities, 0x534(%ecx)
  movl $shaders, 0x53c(%ecx)
  movl $1, %eax
  ret $4
  AT(0x1002A760)  // initRenderDestinations
  movl $destination_pool, 0x178(%ecx)
  ret
  AT(0x1002AD40)  // setRenderDestinationSize(3)
  ret $12
  AT(0x1002C3A0)  // initDefaultDxDeviceParameters
  ret
  AT(0x1002C410)  // userRelease
  ret
  AT(0x1002C970)  // setNativeWindowHandle(1)
  ret $4
  AT(0x1002C9D0)  // setNativeDeviceHandle(1)
  ret $4
  AT(0x1002D230)
  ret
  AT(0x1002DEA0)  // initRenderLists
  ret
  AT(0x1002EC70)  // setViewport(x, y, width, height, min z, max z) into the object
  pushl %esi
  xorl %eax, %eax
1:
  movl 8(%esp,%eax,4), %esi
  movl %esi, 0x1a8(%ecx,%eax,4)
  incl %eax
  cmpl $6, %eax
  jne 1b
  popl %esi
  ret $24
  AT(0x1002FA60)  // open after device creation
  ret
  AT(0x10034590)  // initGeometry
  ret
  AT(0x1003CD60)  // initLighting
  ret
  AT(0x1003DC40)  // initMaterial
  ret
  AT(0x1003E700)  // initMatrices
  ret
  AT(0x1003FC30)  // initPixelShader
  ret
  AT(0x10041480)  // initTexture
  movl $texture_state, 0x330(%ecx)
  movl $texture_data, 0x35c(%ecx)
  ret
  AT(0x10044B30)  // initTextureStages
  ret
  AT(0x10049000)  // initVertexShader
  ret
  AT(0x10094490)
  ret
  AT(0x100CE258)  // the pure-virtual body
pure_virtual:
  ud2
  AT(0x100CF4D0)
  .long status_fail_value
  .long status_ok_value

  AT(0x100DD0A0)
// Every fourth slot from 3 is pure; the rest pop what the engine's own
// bodies would for the slots the stand-in game and the host call (29 none,
// 217 one), and nothing elsewhere.
dx8_vtable:
  .set slot, 0
  .rept 334
    .if (slot % 4) == 3
      .long pure_virtual
    .elseif slot == 217
      .long ret_1
    .else
      .long ret_0
    .endif
    .set slot, slot + 1
  .endr

  AT(0x10188BA0)
meta_visual: .long 0
  AT(0x10189048)
meta_dx_visual: .long 0
  AT(0x10189450)
meta_dx8_visual: .long 0
  AT(0x101895A8)
current_context: .long 0
  AT(0x101895B0)
frame_counter: .long 0, 0
