// The display DLL of the battery installation: four functions and their
// globals at the addresses the self-test battery calls and reads, and one
// import slot bound to zevIVUrud.dll. Addresses are at the preferred base;
// every absolute reference below is a symbol, so it is relocated.
__declspec(dllimport) int ZevStubValue(void);

asm(".section .bd,\"dw\"\n"
    ".org 0xb34\n_find_slots: .long 0, 0, 0, 0\n"
    ".org 0xb80\n_meta_pointer: .long 0\n"
    ".org 0xd4c\n_input_flag: .byte 0\n"
    ".org 0xd54\n_screen_width: .long 0\n_screen_height: .long 0\n"
    ".org 0xd60\n"
    ".section .bc,\"xr\"\n"
    // The rebased immediate's target.
    ".org 0x370\n_meta_target: ret\n"
    // ozWindow::zivRegisterInitialize
    ".org 0xcc0\n"
    "movl _meta_pointer, %eax\n"
    "movl $_meta_target, 0x3c(%eax)\n"
    "ret\n"
    // ozWin32ControllerManager::findMouse(object, unused)
    ".org 0x31c0\n"
    "movl 4(%esp), %ecx\n"
    "movl 0x14(%ecx), %eax\nmovl %eax, _find_slots\n"
    "movl 0x18(%ecx), %eax\nmovl %eax, _find_slots+4\n"
    "movl 0x1c(%ecx), %eax\nmovl %eax, _find_slots+8\n"
    "movl 0x20(%ecx), %eax\nmovl %eax, _find_slots+12\n"
    "xorl %eax, %eax\n"
    "ret $8\n"
    // ozWin32Window::enumerateMouseAndKeyboard(unused, unused)
    ".org 0x3660\n"
    "movb $1, _input_flag\n"
    "xorl %eax, %eax\n"
    "ret $8\n"
    // ozWin32Window::getScreenSize(width out, height out)
    ".org 0x4280\n"
    "movl 4(%esp), %ecx\nmovl _screen_width, %eax\nmovl %eax, (%ecx)\n"
    "movl 8(%esp), %ecx\nmovl _screen_height, %eax\nmovl %eax, (%ecx)\n"
    "ret $8\n"
    // Zeros after the import descriptors, so that the one import slot lands
    // at the address the battery reads (the linker puts .idata at +0x9000).
    ".section .idata$3,\"dw\"\n"
    ".space 0x1c4\n"
    ".text\n");

int __stdcall DllMain(void* instance, unsigned reason, void* reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return 1;
}

// Keeps the import slot; never called.
int battery_cross_module(void) { return ZevStubValue(); }
