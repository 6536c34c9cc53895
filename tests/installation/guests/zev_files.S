// zevIVUrud.dll's file-search functions at the engine's offsets: the setter
// (cdecl, one argument: the path) keeps a copy of the path, the getter
// answers the path kept, and the function between them sets a path of its
// own, as the engine's does from the registry. Code finds its data
// relative to itself, so the image gains no relocations.
//
// Variants:
//   ZIZ_KEEP_POINTER   the setter keeps the pointer it was given, not a copy
//   ZIZ_GETTER_D       the getter answers "D:\"
//   ZIZ_GETTER_NULL    the getter answers 0
//   ZIZ_GETTER_WILD    the getter answers an address no page is mapped at
//   ZIZ_SHORT          only the setter and the registry function, which do
//                      nothing; the image is cut after it
.intel_syntax noprefix
.section .zfs,"dwx"

.org 0x480
.globl _ziz_files_set
_ziz_files_set:
#ifndef ZIZ_SHORT
  call 1f
1:pop edx
  mov eax, [esp + 4]
#ifdef ZIZ_KEEP_POINTER
  mov [edx + (kept_pointer - 1b)], eax
#else
  push esi
  push edi
  mov esi, eax
  lea edi, [edx + (kept - 1b)]
  mov ecx, 63
2:mov al, [esi]
  mov [edi], al
  inc esi
  inc edi
  test al, al
  jz 3f
  dec ecx
  jnz 2b
  mov byte ptr [edi], 0
3:pop edi
  pop esi
#endif
#endif
  ret

.org 0x540
.globl _ziz_files_from_registry
_ziz_files_from_registry:
#ifndef ZIZ_SHORT
  call 1f
1:pop eax
  lea eax, [eax + (registry_path - 1b)]
  push eax
  call _ziz_files_set
  add esp, 4
#endif
  mov eax, 1
  ret

#ifdef ZIZ_SHORT
.org 0x560
#else
.org 0x5D0
.globl _ziz_files_path
_ziz_files_path:
#if defined(ZIZ_GETTER_NULL)
  xor eax, eax
#elif defined(ZIZ_GETTER_WILD)
  mov eax, 0xFFFFF000
#else
  call 1f
1:pop eax
#if defined(ZIZ_GETTER_D)
  lea eax, [eax + (other_drive - 1b)]
#elif defined(ZIZ_KEEP_POINTER)
  mov eax, [eax + (kept_pointer - 1b)]
#else
  lea eax, [eax + (kept - 1b)]
#endif
#endif
  ret

// Data on a page of its own.
.org 0x1000
registry_path: .asciz "D:\\Games\\Brum Saga II\\"
other_drive: .asciz "D:\\"
kept_pointer: .long 0
kept: .space 64
#endif

.section .drectve
.ascii " -export:ziz_files_from_registry"
#ifndef ZIZ_SHORT
.ascii " -export:ziz_files_path"
#endif
.text
