// The method tables of every interface in vtable slot order:
// X(slot the declaration names, method, stack arguments after this).
// Argument counts are the parameters each method's public declaration
// takes; every stdcall frame is 4 bytes per argument. Interfaces that
// derive from another begin with its rows.
#pragma once

// IUnknown, first in every table.
#define D3D8_ABI_UNKNOWN(X) \
  X(0, QueryInterface, 2)   \
  X(1, AddRef, 0)           \
  X(2, Release, 0)

// What every object the device makes begins with.
#define D3D8_ABI_DEVICE_CHILD(X) \
  D3D8_ABI_UNKNOWN(X)            \
  X(3, GetDevice, 1)             \
  X(4, SetPrivateData, 4)        \
  X(5, GetPrivateData, 3)        \
  X(6, FreePrivateData, 1)

// IDirect3DResource8: textures and buffers.
#define D3D8_ABI_RESOURCE(X) \
  D3D8_ABI_DEVICE_CHILD(X)   \
  X(7, SetPriority, 1)       \
  X(8, GetPriority, 0)       \
  X(9, PreLoad, 0)           \
  X(10, GetType, 0)

// Slots 0 to 15, so the vtable is 16 pointers, 64 bytes in a 32-bit process. CreateDevice in slot
// 15 sits at offset 0x3C, and its six arguments plus this make the callee pop 28 bytes. Rows
// follow each other without commas, so the X passed in has to bring its own separators. Slot
// numbers are written out, not computed: a row put in the wrong place would make the expansion
// order disagree with them.
#define D3D8_ABI_IDirect3D8(X)         \
  D3D8_ABI_UNKNOWN(X)                  \
  X(3, RegisterSoftwareDevice, 1)      \
  X(4, GetAdapterCount, 0)             \
  X(5, GetAdapterIdentifier, 3)        \
  X(6, GetAdapterModeCount, 1)         \
  X(7, EnumAdapterModes, 3)            \
  X(8, GetAdapterDisplayMode, 2)       \
  X(9, CheckDeviceType, 5)             \
  X(10, CheckDeviceFormat, 6)          \
  X(11, CheckDeviceMultiSampleType, 5) \
  X(12, CheckDepthStencilMatch, 5)     \
  X(13, GetDeviceCaps, 3)              \
  X(14, GetAdapterMonitor, 1)          \
  X(15, CreateDevice, 6)

// Slots 0 to 96, 97 pointers or 388 bytes. The callee pops the arguments, so a wrong count here
// would leave the caller's stack pointer off after the call. A float by value takes one word like
// the rest: Clear, with its depth value, is six arguments and pops 28 bytes with this.
// DrawIndexedPrimitiveUP has eight and pops 36. Counts can't be carried over from Direct3D 9
// methods of the same name: CreateTexture takes seven here and eight there, SetStreamSource three
// here and four there.
#define D3D8_ABI_IDirect3DDevice8(X)   \
  D3D8_ABI_UNKNOWN(X)                  \
  X(3, TestCooperativeLevel, 0)        \
  X(4, GetAvailableTextureMem, 0)      \
  X(5, ResourceManagerDiscardBytes, 1) \
  X(6, GetDirect3D, 1)                 \
  X(7, GetDeviceCaps, 1)               \
  X(8, GetDisplayMode, 1)              \
  X(9, GetCreationParameters, 1)       \
  X(10, SetCursorProperties, 3)        \
  X(11, SetCursorPosition, 3)          \
  X(12, ShowCursor, 1)                 \
  X(13, CreateAdditionalSwapChain, 2)  \
  X(14, Reset, 1)                      \
  X(15, Present, 4)                    \
  X(16, GetBackBuffer, 3)              \
  X(17, GetRasterStatus, 1)            \
  X(18, SetGammaRamp, 2)               \
  X(19, GetGammaRamp, 1)               \
  X(20, CreateTexture, 7)              \
  X(21, CreateVolumeTexture, 8)        \
  X(22, CreateCubeTexture, 6)          \
  X(23, CreateVertexBuffer, 5)         \
  X(24, CreateIndexBuffer, 5)          \
  X(25, CreateRenderTarget, 6)         \
  X(26, CreateDepthStencilSurface, 5)  \
  X(27, CreateImageSurface, 4)         \
  X(28, CopyRects, 5)                  \
  X(29, UpdateTexture, 2)              \
  X(30, GetFrontBuffer, 1)             \
  X(31, SetRenderTarget, 2)            \
  X(32, GetRenderTarget, 1)            \
  X(33, GetDepthStencilSurface, 1)     \
  X(34, BeginScene, 0)                 \
  X(35, EndScene, 0)                   \
  X(36, Clear, 6)                      \
  X(37, SetTransform, 2)               \
  X(38, GetTransform, 2)               \
  X(39, MultiplyTransform, 2)          \
  X(40, SetViewport, 1)                \
  X(41, GetViewport, 1)                \
  X(42, SetMaterial, 1)                \
  X(43, GetMaterial, 1)                \
  X(44, SetLight, 2)                   \
  X(45, GetLight, 2)                   \
  X(46, LightEnable, 2)                \
  X(47, GetLightEnable, 2)             \
  X(48, SetClipPlane, 2)               \
  X(49, GetClipPlane, 2)               \
  X(50, SetRenderState, 2)             \
  X(51, GetRenderState, 2)             \
  X(52, BeginStateBlock, 0)            \
  X(53, EndStateBlock, 1)              \
  X(54, ApplyStateBlock, 1)            \
  X(55, CaptureStateBlock, 1)          \
  X(56, DeleteStateBlock, 1)           \
  X(57, CreateStateBlock, 2)           \
  X(58, SetClipStatus, 1)              \
  X(59, GetClipStatus, 1)              \
  X(60, GetTexture, 2)                 \
  X(61, SetTexture, 2)                 \
  X(62, GetTextureStageState, 3)       \
  X(63, SetTextureStageState, 3)       \
  X(64, ValidateDevice, 1)             \
  X(65, GetInfo, 3)                    \
  X(66, SetPaletteEntries, 2)          \
  X(67, GetPaletteEntries, 2)          \
  X(68, SetCurrentTexturePalette, 1)   \
  X(69, GetCurrentTexturePalette, 1)   \
  X(70, DrawPrimitive, 3)              \
  X(71, DrawIndexedPrimitive, 5)       \
  X(72, DrawPrimitiveUP, 4)            \
  X(73, DrawIndexedPrimitiveUP, 8)     \
  X(74, ProcessVertices, 5)            \
  X(75, CreateVertexShader, 4)         \
  X(76, SetVertexShader, 1)            \
  X(77, GetVertexShader, 1)            \
  X(78, DeleteVertexShader, 1)         \
  X(79, SetVertexShaderConstant, 3)    \
  X(80, GetVertexShaderConstant, 3)    \
  X(81, GetVertexShaderDeclaration, 3) \
  X(82, GetVertexShaderFunction, 3)    \
  X(83, SetStreamSource, 3)            \
  X(84, GetStreamSource, 3)            \
  X(85, SetIndices, 2)                 \
  X(86, GetIndices, 2)                 \
  X(87, CreatePixelShader, 2)          \
  X(88, SetPixelShader, 1)             \
  X(89, GetPixelShader, 1)             \
  X(90, DeletePixelShader, 1)          \
  X(91, SetPixelShaderConstant, 3)     \
  X(92, GetPixelShaderConstant, 3)     \
  X(93, GetPixelShaderFunction, 3)     \
  X(94, DrawRectPatch, 3)              \
  X(95, DrawTriPatch, 3)               \
  X(96, DeletePatch, 1)

// Slots 0 to 10 come from the resource rows, and these three bring the shared part to 14. The 2D,
// cube and volume tables all continue at slot 14, so a change in length here would shift each of
// them.
#define D3D8_ABI_IDirect3DBaseTexture8(X) \
  D3D8_ABI_RESOURCE(X)                    \
  X(11, SetLOD, 1)                        \
  X(12, GetLOD, 0)                        \
  X(13, GetLevelCount, 0)

// LockRect is slot 16 with four arguments here, but slot 9 with three on a surface, which has no
// level to choose. A method name alone therefore settles neither slot nor count; the interface has
// to be known too.
#define D3D8_ABI_IDirect3DTexture8(X) \
  D3D8_ABI_IDirect3DBaseTexture8(X)   \
  X(14, GetLevelDesc, 2)              \
  X(15, GetSurfaceLevel, 2)           \
  X(16, LockRect, 4)                  \
  X(17, UnlockRect, 1)                \
  X(18, AddDirtyRect, 1)

// The face adds one argument to every row from slot 15 on, compared with the 2D table: LockRect
// pops 24 bytes with this instead of 20. GetLevelDesc takes no face and stays at two.
#define D3D8_ABI_IDirect3DCubeTexture8(X) \
  D3D8_ABI_IDirect3DBaseTexture8(X)       \
  X(14, GetLevelDesc, 2)                  \
  X(15, GetCubeMapSurface, 3)             \
  X(16, LockRect, 5)                      \
  X(17, UnlockRect, 2)                    \
  X(18, AddDirtyRect, 2)

// Slots and counts match the 2D table row for row. Only the names from slot 15 on differ, and X
// receives those names, so the 2D table can't stand in for this one.
#define D3D8_ABI_IDirect3DVolumeTexture8(X) \
  D3D8_ABI_IDirect3DBaseTexture8(X)         \
  X(14, GetLevelDesc, 2)                    \
  X(15, GetVolumeLevel, 2)                  \
  X(16, LockBox, 4)                         \
  X(17, UnlockBox, 1)                       \
  X(18, AddDirtyBox, 1)

// Vertex and index buffers have one table.
#define D3D8_ABI_BUFFER(X) \
  D3D8_ABI_RESOURCE(X)     \
  X(11, Lock, 4)           \
  X(12, Unlock, 0)         \
  X(13, GetDesc, 1)

// An alias without a parameter list: the name is replaced first, and the (X) written after it then
// invokes D3D8_ABI_BUFFER. It is used just like the other tables and gives slots 0 to 13.
#define D3D8_ABI_IDirect3DVertexBuffer8 D3D8_ABI_BUFFER
// GetDesc fills a different structure for an index buffer than for a vertex buffer, but either way
// it takes one pointer. The table records only counts, so the rows can be shared.
#define D3D8_ABI_IDirect3DIndexBuffer8 D3D8_ABI_BUFFER

// Built on the device child rows, not the resource rows, so slot 7 is GetContainer where a texture
// or buffer has SetPriority. The table ends at slot 10.
#define D3D8_ABI_IDirect3DSurface8(X) \
  D3D8_ABI_DEVICE_CHILD(X)            \
  X(7, GetContainer, 2)               \
  X(8, GetDesc, 1)                    \
  X(9, LockRect, 3)                   \
  X(10, UnlockRect, 0)

// The same slots and counts as the surface table, with the lock pair named for boxes. UnlockBox
// has no arguments here but one, the level, on a volume texture.
#define D3D8_ABI_IDirect3DVolume8(X) \
  D3D8_ABI_DEVICE_CHILD(X)           \
  X(7, GetContainer, 2)              \
  X(8, GetDesc, 1)                   \
  X(9, LockBox, 3)                   \
  X(10, UnlockBox, 0)

// Follows IUnknown directly, so slot 3 is Present and there is no GetDevice or private data.
// Present and GetBackBuffer take as many arguments as the device's own, which sit in slots 15 and
// 16.
#define D3D8_ABI_IDirect3DSwapChain8(X) \
  D3D8_ABI_UNKNOWN(X)                   \
  X(3, Present, 4)                      \
  X(4, GetBackBuffer, 3)
