// Every emitter's bytes, decoded by Zydis in 64-bit mode, are exactly one
// instruction with the intended mnemonic and operands.
#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vexmill_internal/emit.h"

namespace {

// Runs emitters into a fresh buffer, decodes the bytes with Zydis and compares the formatted text
// with the expected Intel syntax. Two tables pair that text with a lambda, and a loop builds the
// same pairs for the sixteen condition codes; all of them go through expect_decodes, which emits,
// checks the failure flag, and then checks both the text and the decoded length. The length
// matters as much as the text, since surplus bytes after a valid instruction would not show in the
// text. One further test covers the opposite case, an operand pair with no encoding, which must
// leave the emitter failed.
struct Row {
  const char* expect;  // Intel syntax as Zydis formats it
  // Receives an emitter already set up on an empty buffer and must emit a single instruction,
  // because the whole emitted length is compared with one decoded length. Offsets therefore start
  // at 0, on which the RIP-relative rows rely.
  std::function<void(VexmEmitter*)> emit;
};

// Decodes just the first instruction in the given bytes and returns its text. The length goes out
// through consumed on success alone; on a decoding error the caller's value stays, and the
// returned marker matches no expected text, so the comparison fails and shows what happened.
std::string decode_one(const uint8_t* bytes, size_t len, size_t* consumed) {
  ZydisDecoder decoder;
  // Long mode is essential: in 32-bit mode the bytes 40 to 4F are INC and DEC instead of REX
  // prefixes, so rows with r8 to r15 would decode as something else.
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  // The full variant also fills the operand array that the formatter needs. The length is a hard
  // limit, so an instruction cut short is an error instead of being completed from later bytes.
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes, len, &insn, ops))) return "<undecodable>";
  ZydisFormatter formatter;
  ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
  // Prints the size of a memory operand even where a register already implies it. The expected
  // strings depend on this: they say mov eax, dword ptr [rsp], where the default style could leave
  // out dword ptr.
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE);
  char text[128];
  // Passing the visible operand count leaves out implicit operands, such as the stack pointer of
  // PUSH. With no runtime address, branches and RIP-relative operands print as relative distances,
  // so the expected text does not depend on where the buffer lies.
  ZydisFormatterFormatInstruction(&formatter, &insn, ops, insn.operand_count_visible, text, sizeof text,
                                  ZYDIS_RUNTIME_ADDRESS_NONE, nullptr);
  *consumed = insn.length;
  // The return type is std::string, so the local array is copied before it goes out of scope.
  return text;
}

// The rows lean on the encoding's special cases: rsp and r12 as base need a SIB byte, rbp and r13
// need a displacement even for 0, and -128, -129, 127 and 200 lie on both sides of the byte limit.
// Immediates print sign-extended, so -128 in r9d shows as 0xFFFFFF80. A RIP row prints the stored
// displacement: target 32 less 7 bytes is 0x19. An unbound branch holds zero, and its printed
// distance counts from its own start, so jz shows +0x06 and jmp +0x05, their lengths.
const Row kRows[] = {
    {"mov eax, 0x2A", [](VexmEmitter* e) { vexm_emit_mov_r32_imm32(e, 0, 42); }},
    {"mov r11d, 0xDEADBEEF", [](VexmEmitter* e) { vexm_emit_mov_r32_imm32(e, 11, 0xDEADBEEF); }},
    {"mov rdi, 0x123456789ABCDEF0", [](VexmEmitter* e) { vexm_emit_mov_r64_imm64(e, 7, 0x123456789ABCDEF0ull); }},
    {"mov r15, 0x01", [](VexmEmitter* e) { vexm_emit_mov_r64_imm64(e, 15, 1); }},
    {"mov ecx, edx", [](VexmEmitter* e) { vexm_emit_mov_r32_r32(e, 1, 2); }},
    {"mov r9d, r10d", [](VexmEmitter* e) { vexm_emit_mov_r32_r32(e, 9, 10); }},
    {"mov r8, rbx", [](VexmEmitter* e) { vexm_emit_mov_r64_r64(e, 8, 3); }},
    {"mov rsp, r14", [](VexmEmitter* e) { vexm_emit_mov_r64_r64(e, 4, 14); }},
    {"mov eax, dword ptr [rsp]", [](VexmEmitter* e) { vexm_emit_load32(e, 0, 4, 0); }},
    {"mov eax, dword ptr [rbp]", [](VexmEmitter* e) { vexm_emit_load32(e, 0, 5, 0); }},
    {"mov eax, dword ptr [rbp+0xC8]", [](VexmEmitter* e) { vexm_emit_load32(e, 0, 5, 200); }},
    {"mov r12d, dword ptr [r13-0x80]", [](VexmEmitter* e) { vexm_emit_load32(e, 12, 13, -128); }},
    {"mov esi, dword ptr [r12+0x7F]", [](VexmEmitter* e) { vexm_emit_load32(e, 6, 12, 127); }},
    {"mov edx, dword ptr [rbx-0x81]", [](VexmEmitter* e) { vexm_emit_load32(e, 2, 3, -129); }},
    {"mov rax, qword ptr [rbx+0x10]", [](VexmEmitter* e) { vexm_emit_load64(e, 0, 3, 16); }},
    {"mov r10, qword ptr [r11]", [](VexmEmitter* e) { vexm_emit_load64(e, 10, 11, 0); }},
    {"mov dword ptr [rbx+0x20], ecx", [](VexmEmitter* e) { vexm_emit_store32(e, 3, 32, 1); }},
    {"mov dword ptr [r12], r9d", [](VexmEmitter* e) { vexm_emit_store32(e, 12, 0, 9); }},
    {"mov qword ptr [rsp+0x08], rdi", [](VexmEmitter* e) { vexm_emit_store64(e, 4, 8, 7); }},
    {"mov qword ptr [r15+0x1000], r8", [](VexmEmitter* e) { vexm_emit_store64(e, 15, 0x1000, 8); }},
    {"lea rsi, [rbx+0x40]", [](VexmEmitter* e) { vexm_emit_lea64(e, 6, 3, 64); }},
    {"lea r11, [r13]", [](VexmEmitter* e) { vexm_emit_lea64(e, 11, 13, 0); }},
    {"lea rax, [rip+0x19]", [](VexmEmitter* e) { vexm_emit_lea_rip(e, 0, 32); }},
    {"lea r9, [rip-0x07]", [](VexmEmitter* e) { vexm_emit_lea_rip(e, 9, 0); }},
    {"movzx eax, byte ptr [r11]", [](VexmEmitter* e) { vexm_emit_load8_zx(e, 0, 11, 0); }},
    {"movzx r8d, byte ptr [rsp+0x04]", [](VexmEmitter* e) { vexm_emit_load8_zx(e, 8, 4, 4); }},
    {"movzx ecx, word ptr [rbp+0x02]", [](VexmEmitter* e) { vexm_emit_load16_zx(e, 1, 5, 2); }},
    {"movzx r13d, word ptr [r12]", [](VexmEmitter* e) { vexm_emit_load16_zx(e, 13, 12, 0); }},
    {"mov byte ptr [r11], al", [](VexmEmitter* e) { vexm_emit_store8_reg(e, 11, 0, 0); }},
    {"mov byte ptr [rbx+0x03], bl", [](VexmEmitter* e) { vexm_emit_store8_reg(e, 3, 3, 3); }},
    {"mov word ptr [r11], dx", [](VexmEmitter* e) { vexm_emit_store16_reg(e, 11, 0, 2); }},
    {"mov word ptr [rsp], r10w", [](VexmEmitter* e) { vexm_emit_store16_reg(e, 4, 0, 10); }},
    {"mov byte ptr [r11], 0xFF", [](VexmEmitter* e) { vexm_emit_store8_imm(e, 11, 0, 0xFF); }},
    {"mov byte ptr [rbx+0x10], 0x01", [](VexmEmitter* e) { vexm_emit_store8_imm(e, 3, 16, 1); }},
    {"mov word ptr [r11], 0x1234", [](VexmEmitter* e) { vexm_emit_store16_imm(e, 11, 0, 0x1234); }},
    {"mov word ptr [rbp+0x08], 0xFFFF", [](VexmEmitter* e) { vexm_emit_store16_imm(e, 5, 8, 0xFFFF); }},
    {"mov dword ptr [rbx+0x24], 0x401000", [](VexmEmitter* e) { vexm_emit_store32_imm(e, 3, 36, 0x401000); }},
    {"mov dword ptr [r12], 0x00", [](VexmEmitter* e) { vexm_emit_store32_imm(e, 12, 0, 0); }},
    {"add eax, ecx", [](VexmEmitter* e) { vexm_emit_alu_r32_r32(e, VEXM_ADD, 0, 1); }},
    {"or r8d, edx", [](VexmEmitter* e) { vexm_emit_alu_r32_r32(e, VEXM_OR, 8, 2); }},
    {"adc ebx, r9d", [](VexmEmitter* e) { vexm_emit_alu_r32_r32(e, VEXM_ADC, 3, 9); }},
    {"sbb esi, edi", [](VexmEmitter* e) { vexm_emit_alu_r32_r32(e, VEXM_SBB, 6, 7); }},
    {"and r14d, r15d", [](VexmEmitter* e) { vexm_emit_alu_r32_r32(e, VEXM_AND, 14, 15); }},
    {"sub ecx, eax", [](VexmEmitter* e) { vexm_emit_alu_r32_r32(e, VEXM_SUB, 1, 0); }},
    {"xor eax, eax", [](VexmEmitter* e) { vexm_emit_alu_r32_r32(e, VEXM_XOR, 0, 0); }},
    {"cmp edx, r12d", [](VexmEmitter* e) { vexm_emit_alu_r32_r32(e, VEXM_CMP, 2, 12); }},
    {"add rsp, rax", [](VexmEmitter* e) { vexm_emit_alu_r64_r64(e, VEXM_ADD, 4, 0); }},
    {"sub r11, r10", [](VexmEmitter* e) { vexm_emit_alu_r64_r64(e, VEXM_SUB, 11, 10); }},
    {"sub edi, 0x01", [](VexmEmitter* e) { vexm_emit_alu_r32_imm32(e, VEXM_SUB, 7, 1); }},
    {"sub edi, 0x80", [](VexmEmitter* e) { vexm_emit_alu_r32_imm32(e, VEXM_SUB, 7, 128); }},
    {"and r9d, 0xFFFFFF80", [](VexmEmitter* e) { vexm_emit_alu_r32_imm32(e, VEXM_AND, 9, -128); }},
    {"cmp eax, 0xFFFFFF7F", [](VexmEmitter* e) { vexm_emit_alu_r32_imm32(e, VEXM_CMP, 0, -129); }},
    {"add rsp, 0x08", [](VexmEmitter* e) { vexm_emit_alu_r64_imm8(e, VEXM_ADD, 4, 8); }},
    {"sub r12, 0xFFFFFFFFFFFFFFF0", [](VexmEmitter* e) { vexm_emit_alu_r64_imm8(e, VEXM_SUB, 12, -16); }},
    {"add eax, dword ptr [rbx+0x04]", [](VexmEmitter* e) { vexm_emit_alu_r32_mem(e, VEXM_ADD, 0, 3, 4); }},
    {"xor r10d, dword ptr [r13]", [](VexmEmitter* e) { vexm_emit_alu_r32_mem(e, VEXM_XOR, 10, 13, 0); }},
    {"cmp rcx, qword ptr [rsp+0x100]", [](VexmEmitter* e) { vexm_emit_alu_r64_mem(e, VEXM_CMP, 1, 4, 256); }},
    {"or word ptr [rbx+0x60], 0x3F", [](VexmEmitter* e) { vexm_emit_or_m16_imm16(e, 3, 0x60, 0x3F); }},
    {"or word ptr [r14], 0x8000", [](VexmEmitter* e) { vexm_emit_or_m16_imm16(e, 14, 0, 0x8000); }},
    {"test eax, ecx", [](VexmEmitter* e) { vexm_emit_test_r32_r32(e, 0, 1); }},
    {"test r8d, r13d", [](VexmEmitter* e) { vexm_emit_test_r32_r32(e, 8, 13); }},
    {"test edx, 0x80000000", [](VexmEmitter* e) { vexm_emit_test_r32_imm32(e, 2, 0x80000000u); }},
    {"test r11d, 0x01", [](VexmEmitter* e) { vexm_emit_test_r32_imm32(e, 11, 1); }},
    {"imul rax, rcx", [](VexmEmitter* e) { vexm_emit_imul_r64_r64(e, 0, 1); }},
    {"imul r9, r14", [](VexmEmitter* e) { vexm_emit_imul_r64_r64(e, 9, 14); }},
    {"rol eax, 0x01", [](VexmEmitter* e) { vexm_emit_shift_r32_imm8(e, VEXM_ROL, 0, 1); }},
    {"ror ecx, 0x03", [](VexmEmitter* e) { vexm_emit_shift_r32_imm8(e, VEXM_ROR, 1, 3); }},
    {"rcl edx, 0x04", [](VexmEmitter* e) { vexm_emit_shift_r32_imm8(e, VEXM_RCL, 2, 4); }},
    {"rcr ebx, 0x05", [](VexmEmitter* e) { vexm_emit_shift_r32_imm8(e, VEXM_RCR, 3, 5); }},
    {"shl r8d, 0x1F", [](VexmEmitter* e) { vexm_emit_shift_r32_imm8(e, VEXM_SHL, 8, 31); }},
    {"shr esi, 0x10", [](VexmEmitter* e) { vexm_emit_shift_r32_imm8(e, VEXM_SHR, 6, 16); }},
    {"sar edi, 0x02", [](VexmEmitter* e) { vexm_emit_shift_r32_imm8(e, VEXM_SAR, 7, 2); }},
    {"shl rax, 0x20", [](VexmEmitter* e) { vexm_emit_shift_r64_imm8(e, VEXM_SHL, 0, 32); }},
    {"shr r11, 0x0C", [](VexmEmitter* e) { vexm_emit_shift_r64_imm8(e, VEXM_SHR, 11, 12); }},
    {"ror rax, cl", [](VexmEmitter* e) { vexm_emit_shift_r64_cl(e, VEXM_ROR, 0); }},
    {"rol r9, cl", [](VexmEmitter* e) { vexm_emit_shift_r64_cl(e, VEXM_ROL, 9); }},
    {"sar eax, cl", [](VexmEmitter* e) { vexm_emit_shift_r32_cl(e, VEXM_SAR, 0); }},
    {"rol r12d, cl", [](VexmEmitter* e) { vexm_emit_shift_r32_cl(e, VEXM_ROL, 12); }},
    {"dec qword ptr [rbx+0x08]", [](VexmEmitter* e) { vexm_emit_dec_m64(e, 3, 8); }},
    {"dec qword ptr [r13]", [](VexmEmitter* e) { vexm_emit_dec_m64(e, 13, 0); }},
    {"inc qword ptr [r11]", [](VexmEmitter* e) { vexm_emit_inc_m64(e, 11, 0); }},
    {"inc qword ptr [r11+0x08]", [](VexmEmitter* e) { vexm_emit_inc_m64(e, 11, 8); }},
    {"mov dword ptr fs:[0xFFFFFFFFFFFFFF30], 0x5840A0", [](VexmEmitter* e) { vexm_emit_store32_imm_fs(e, -0xD0, 0x5840A0); }},
    {"mov dword ptr fs:[0x0000000000000010], 0x00", [](VexmEmitter* e) { vexm_emit_store32_imm_fs(e, 0x10, 0); }},
    {"seto al", [](VexmEmitter* e) { vexm_emit_setcc_r8(e, 0, 0); }},
    {"setz cl", [](VexmEmitter* e) { vexm_emit_setcc_r8(e, 4, 1); }},
    {"setnle bl", [](VexmEmitter* e) { vexm_emit_setcc_r8(e, 15, 3); }},
    {"cmovb eax, edx", [](VexmEmitter* e) { vexm_emit_cmovcc_r32_r32(e, 2, 0, 2); }},
    {"cmovnz r9d, r15d", [](VexmEmitter* e) { vexm_emit_cmovcc_r32_r32(e, 5, 9, 15); }},
    {"movups xmm0, xmmword ptr [rbx+0x80]", [](VexmEmitter* e) { vexm_emit_movups_load(e, 0, 3, 0x80); }},
    {"movups xmm9, xmmword ptr [rsp]", [](VexmEmitter* e) { vexm_emit_movups_load(e, 9, 4, 0); }},
    {"movups xmmword ptr [rbx+0x90], xmm7", [](VexmEmitter* e) { vexm_emit_movups_store(e, 3, 0x90, 7); }},
    {"movups xmmword ptr [r12+0x10], xmm15", [](VexmEmitter* e) { vexm_emit_movups_store(e, 12, 16, 15); }},
    {"movss xmm1, dword ptr [r11]", [](VexmEmitter* e) { vexm_emit_movss_load(e, 1, 11, 0); }},
    {"movss xmm10, dword ptr [rbp+0x04]", [](VexmEmitter* e) { vexm_emit_movss_load(e, 10, 5, 4); }},
    {"movss xmm2, xmm3", [](VexmEmitter* e) { vexm_emit_movss_rr(e, 2, 3); }},
    {"movss xmm8, xmm1", [](VexmEmitter* e) { vexm_emit_movss_rr(e, 8, 1); }},
    {"addps xmm0, xmm1", [](VexmEmitter* e) { vexm_emit_packed_ps(e, 0x58, 0, 1); }},
    {"mulps xmm4, xmm12", [](VexmEmitter* e) { vexm_emit_packed_ps(e, 0x59, 4, 12); }},
    {"movlps xmm0, qword ptr [rbx+0x08]", [](VexmEmitter* e) { vexm_emit_half_load(e, 0x12, 0, 3, 8); }},
    {"movhps xmm11, qword ptr [r11]", [](VexmEmitter* e) { vexm_emit_half_load(e, 0x16, 11, 11, 0); }},
    {"shufps xmm1, xmm2, 0x1B", [](VexmEmitter* e) { vexm_emit_shufps(e, 1, 2, 0x1B); }},
    {"shufps xmm13, xmm5, 0x00", [](VexmEmitter* e) { vexm_emit_shufps(e, 13, 5, 0); }},
    {"fld dword ptr [r11]", [](VexmEmitter* e) { vexm_emit_x87_m(e, 0xD9, 0, 11, 0); }},
    {"fstp qword ptr [rbx+0x40]", [](VexmEmitter* e) { vexm_emit_x87_m(e, 0xDD, 3, 3, 0x40); }},
    {"fld tbyte ptr [r14+0x10]", [](VexmEmitter* e) { vexm_emit_x87_m(e, 0xDB, 5, 14, 16); }},
    {"fnstcw word ptr [rsp]", [](VexmEmitter* e) { vexm_emit_x87_m(e, 0xD9, 7, 4, 0); }},
    {"fld qword ptr [r8d+r9d*8+0x10]", [](VexmEmitter* e) { vexm_emit_x87_rm(e, 0xDD, 0, vexm_rm_mem32(8, 9, 3, 16)); }},
    {"fimul word ptr [0x0000000012345678]",
     [](VexmEmitter* e) { vexm_emit_x87_rm(e, 0xDE, 1, vexm_rm_mem32(-1, -1, 0, 0x12345678)); }},
    {"fstp dword ptr [ebp-0x04]", [](VexmEmitter* e) { vexm_emit_x87_rm(e, 0xD9, 3, vexm_rm_mem32(5, -1, 0, -4)); }},
    {"faddp st1, st0", [](VexmEmitter* e) { vexm_emit_x87_reg(e, 0xDE, 0xC1); }},
    {"fxch st3", [](VexmEmitter* e) { vexm_emit_x87_reg(e, 0xD9, 0xCB); }},
    {"push rbx", [](VexmEmitter* e) { vexm_emit_push_r64(e, 3); }},
    {"push r15", [](VexmEmitter* e) { vexm_emit_push_r64(e, 15); }},
    {"pop rbp", [](VexmEmitter* e) { vexm_emit_pop_r64(e, 5); }},
    {"pop r12", [](VexmEmitter* e) { vexm_emit_pop_r64(e, 12); }},
    {"call rax", [](VexmEmitter* e) { vexm_emit_call_r64(e, 0); }},
    {"call r11", [](VexmEmitter* e) { vexm_emit_call_r64(e, 11); }},
    {"jmp rcx", [](VexmEmitter* e) { vexm_emit_jmp_r64(e, 1); }},
    {"jmp r10", [](VexmEmitter* e) { vexm_emit_jmp_r64(e, 10); }},
    {"jmp qword ptr [rbx+0x18]", [](VexmEmitter* e) { vexm_emit_jmp_m64(e, 3, 0x18); }},
    {"jmp qword ptr [r12]", [](VexmEmitter* e) { vexm_emit_jmp_m64(e, 12, 0); }},
    {"ret", [](VexmEmitter* e) { vexm_emit_ret(e); }},
    {"jz +0x06", [](VexmEmitter* e) { vexm_emit_jcc_rel32(e, 4); }},
    {"jnle +0x06", [](VexmEmitter* e) { vexm_emit_jcc_rel32(e, 15); }},
    {"jmp +0x05", [](VexmEmitter* e) { vexm_emit_jmp_rel32(e); }},
    {"call +0x05", [](VexmEmitter* e) { vexm_emit_call_rel32(e); }},
};

// The forms at a guest width and on r/m operands: byte registers with and
// without REX (AH..BH only beside legacy registers), 16-bit forms, memory with
// the 32-bit address size, and the flag-neutral and flag-word instructions.
const VexmEmitRm kScaled = vexm_rm_mem32(13, 15, 2, -4);  // [r13d + r15d*4 - 4]
// Several texts hide a choice made by the encoder. OR of ax with 0xFFF0 goes out as 66 81 C8 F0
// FF, with a two-byte immediate. The formatter drops a zero displacement, so lea ecx, [rax] stands
// for the six bytes 8D 88 00 00 00 00. The short branches print the distance from their own start:
// JRCXZ with 5 shows +0x07 and LOOP with -4 shows -0x02, as each is two bytes long. Register
// numbers are the hardware ones, with the high bytes counted from VEXM_HIGH_BYTE in the order AH,
// CH, DH, BH.
const Row kWidthRows[] = {
    {"add sil, r8b", [](VexmEmitter* e) { vexm_emit_alu_w(e, VEXM_ADD, 1, 6, 8); }},
    {"sub ah, dl", [](VexmEmitter* e) { vexm_emit_alu_w(e, VEXM_SUB, 1, VEXM_HIGH_BYTE + 0, 2); }},
    {"adc r9w, si", [](VexmEmitter* e) { vexm_emit_alu_w(e, VEXM_ADC, 2, 9, 6); }},
    {"cmp r12d, edi", [](VexmEmitter* e) { vexm_emit_alu_w(e, VEXM_CMP, 4, 12, 7); }},
    {"and bpl, 0x0F", [](VexmEmitter* e) { vexm_emit_alu_imm_w(e, VEXM_AND, 1, 5, 0x0F); }},
    {"or ax, 0xFFF0", [](VexmEmitter* e) { vexm_emit_alu_imm_w(e, VEXM_OR, 2, 0, 0xFFF0); }},
    {"xor r15d, 0x12345678", [](VexmEmitter* e) { vexm_emit_alu_imm_w(e, VEXM_XOR, 4, 15, 0x12345678); }},
    {"add dword ptr [r13d+r15d*4-0x04], r8d", [](VexmEmitter* e) { vexm_emit_alu_rm(e, VEXM_ADD, 4, kScaled, 8); }},
    {"sbb sil, byte ptr [r13d+r15d*4-0x04]",
     [](VexmEmitter* e) { vexm_emit_alu_reg_rm(e, VEXM_SBB, 1, 6, kScaled); }},
    {"cmp word ptr [ebp], 0x07", [](VexmEmitter* e) { vexm_emit_alu_rm_imm(e, VEXM_CMP, 2, vexm_rm_mem32(5, -1, 0, 0), 7); }},
    {"mov eax, dword ptr [0x0000000000001234]",
     [](VexmEmitter* e) { vexm_emit_mov_reg_rm(e, 4, 0, vexm_rm_mem32(-1, -1, 0, 0x1234)); }},
    {"mov byte ptr [r12d+0x10], r9b", [](VexmEmitter* e) { vexm_emit_mov_rm(e, 1, vexm_rm_mem32(12, -1, 0, 16), 9); }},
    {"mov dword ptr [r11], 0x11223344", [](VexmEmitter* e) { vexm_emit_mov_rm_imm(e, 4, vexm_rm_mem(11, 0), 0x11223344); }},
    {"mov ch, al", [](VexmEmitter* e) { vexm_emit_mov_w(e, 1, VEXM_HIGH_BYTE + 1, 0); }},
    {"test r8b, 0x80", [](VexmEmitter* e) { vexm_emit_test_imm_w(e, 1, 8, 0x80); }},
    {"test dword ptr [r13d+r15d*4-0x04], esi", [](VexmEmitter* e) { vexm_emit_test_rm(e, 4, kScaled, 6); }},
    {"not di", [](VexmEmitter* e) { vexm_emit_not_neg_w(e, 2, 2, 7); }},
    {"neg byte ptr [r13d+r15d*4-0x04]", [](VexmEmitter* e) { vexm_emit_not_neg_rm(e, 3, 1, kScaled); }},
    {"inc r9d", [](VexmEmitter* e) { vexm_emit_inc_dec_w(e, 0, 4, 9); }},
    {"dec bh", [](VexmEmitter* e) { vexm_emit_inc_dec_w(e, 1, 1, VEXM_HIGH_BYTE + 3); }},
    {"rcl r12w, 0x03", [](VexmEmitter* e) { vexm_emit_shift_imm_w(e, VEXM_RCL, 2, 12, 3); }},
    {"sar byte ptr [r13d+r15d*4-0x04], cl", [](VexmEmitter* e) { vexm_emit_shift_rm_cl(e, VEXM_SAR, 1, kScaled); }},
    {"movzx eax, ah", [](VexmEmitter* e) { vexm_emit_movzx_w(e, 1, 0, VEXM_HIGH_BYTE + 0); }},
    {"movsx r10d, r9w", [](VexmEmitter* e) { vexm_emit_movsx_w(e, 2, 10, 9); }},
    {"movzx esi, byte ptr [r13d+r15d*4-0x04]", [](VexmEmitter* e) { vexm_emit_movzx_rm(e, 1, 6, kScaled); }},
    {"lea eax, [rbp+rdi*8+0x100]", [](VexmEmitter* e) { vexm_emit_lea32(e, 0, 5, 7, 3, 0x100); }},
    {"lea r11d, [r13]", [](VexmEmitter* e) { vexm_emit_lea32(e, 11, 13, -1, 0, 0); }},
    {"lea ecx, [r9*2+0x08]", [](VexmEmitter* e) { vexm_emit_lea32(e, 1, -1, 9, 1, 8); }},
    {"lea rcx, [rcx+rax*1+0x01]", [](VexmEmitter* e) { vexm_emit_lea64_index(e, 1, 1, 0, 0, 1); }},
    {"lea ecx, [rax]", [](VexmEmitter* e) { vexm_emit_lea32_disp32(e, 1, 0, 0); }},
    {"not rcx", [](VexmEmitter* e) { vexm_emit_not_r64(e, 1); }},
    {"jrcxz +0x07", [](VexmEmitter* e) { vexm_emit_jrcxz(e, 5); }},
    {"loop -0x02", [](VexmEmitter* e) { vexm_emit_loop(e, -4); }},
    {"bswap edx", [](VexmEmitter* e) { vexm_emit_bswap32(e, 2); }},
    {"bswap r13d", [](VexmEmitter* e) { vexm_emit_bswap32(e, 13); }},
    {"cdq", [](VexmEmitter* e) { vexm_emit_cdq(e); }},
    {"pushfq", [](VexmEmitter* e) { vexm_emit_pushfq(e); }},
    {"popfq", [](VexmEmitter* e) { vexm_emit_popfq(e); }},
    {"lahf", [](VexmEmitter* e) { vexm_emit_lahf(e); }},
    {"sahf", [](VexmEmitter* e) { vexm_emit_sahf(e); }},
    {"push qword ptr [rbx+0x24]", [](VexmEmitter* e) { vexm_emit_push_m64(e, 3, 0x24); }},
    {"pop qword ptr [rbx+0x24]", [](VexmEmitter* e) { vexm_emit_pop_m64(e, 3, 0x24); }},
    {"and qword ptr [rsp], 0xAD7", [](VexmEmitter* e) { vexm_emit_and_m64_imm(e, 4, 0, 0xAD7); }},
    {"bt dword ptr [rbx+0x24], 0x00", [](VexmEmitter* e) { vexm_emit_bt_m32_imm(e, 3, 0x24, 0); }},
    {"mov rax, qword ptr [0x00007FFF12345678]", [](VexmEmitter* e) { vexm_emit_load_rax_abs(e, 0x7FFF12345678ull); }},
    {"mov qword ptr [0x00007FFF12345678], rax", [](VexmEmitter* e) { vexm_emit_store_rax_abs(e, 0x7FFF12345678ull); }},
};

// Emits one instruction and checks it in three steps: the emitter accepted it, the decoded text
// matches, and the decoder used all the emitted bytes. The expected text is added to the messages
// of the first and last check, since the rows share these source lines and could not be told apart
// otherwise.
void expect_decodes(const std::string& expect, const std::function<void(VexmEmitter*)>& emit) {
  // An x86 instruction is at most 15 bytes long, so 32 leave ample room, and a failed emitter here
  // points to a refused operand instead of a full buffer.
  uint8_t buf[32];
  VexmEmitter e;
  // Resets each field of the uninitialised emitter, so no length, counter or failure carries over
  // from the row before.
  vexm_emit_init(&e, buf, sizeof buf);
  emit(&e);
  // A fatal assertion returns from this helper alone. It keeps a partly written instruction from
  // being decoded, while the caller's loop goes on to the next row.
  ASSERT_TRUE(vexm_emit_ok(&e)) << expect;
  // Starts at 0 so that a decoding error, which leaves it untouched, also fails the length check
  // below instead of comparing an indeterminate value.
  size_t consumed = 0;
  // The decoder gets the emitted length, not the buffer size, so the uninitialised bytes after the
  // instruction cannot be read as part of it.
  EXPECT_EQ(decode_one(buf, e.len, &consumed), expect);
  // Catches surplus bytes that the text cannot show. SUB edi, 1 is 83 EF 01; if four immediate
  // bytes followed that opcode, the text would still match, but the decoder would use 3 bytes of
  // 6.
  EXPECT_EQ(consumed, e.len) << expect << ": the bytes are not exactly one instruction";
}

// Covers the fixed-width emitters, the x87 and SSE forms and the rel32 branches. An emitter added
// to the assembler is tested once it has a row; nothing here finds it by itself.
TEST(EmitDecode, EveryEmitterDecodesToItsInstruction) {
  // The checks in the helper do not stop this loop, so a single run reports each row that differs.
  for (const Row& row : kRows) expect_decodes(row.expect, row.emit);
}

// Covers the forms that take a width or a general r/m operand. They go through a different encoder
// from most of the first table, with its own prefix, SIB and displacement choices, so the special
// cases are exercised again here.
TEST(EmitDecode, EveryWidthAndOperandFormDecodesToItsInstruction) {
  for (const Row& row : kWidthRows) expect_decodes(row.expect, row.emit);
}

// AH is register number 4 without a REX prefix, but r8b can be named just with one, and under REX
// number 4 means SPL. An encoder that went ahead would silently add to the wrong register, so the
// required result is a failed emitter.
TEST(EmitDecode, AHighByteBesideARegisterThatNeedsAPrefixIsRefused) {
  uint8_t buf[32];
  VexmEmitter e;
  // The buffer is as large as in the other tests, so the failure expected below comes from the
  // operands and not from lack of room.
  vexm_emit_init(&e, buf, sizeof buf);
  vexm_emit_alu_w(&e, VEXM_ADD, 1, VEXM_HIGH_BYTE + 0, 8);  // ah with r8b cannot be encoded
  EXPECT_FALSE(vexm_emit_ok(&e));
}

// Zydis's names of the sixteen conditions, in x86 encoding order.
const char* const kConditions[16] = {"o", "no", "b", "nb", "z", "nz", "be", "nbe",
                                     "s", "ns", "p", "np", "l", "nl", "le", "nle"};

// Sweeps the three families that add the condition number to a base opcode: 0F 80 for the jumps,
// 0F 90 for SETcc and 0F 40 for CMOVcc. With 16 conditions this makes 48 instructions, so a
// shifted or swapped condition shows up by name.
TEST(EmitDecode, EveryConditionEncodesAsItself) {
  // The bound matches both the name table and the range the emitters accept; a condition of 16
  // would be refused.
  for (int cond = 0; cond < 16; cond++) {
    // Held as a std::string so that the literals around it can be joined with +.
    std::string name = kConditions[cond];
    // The site is left unbound, so the displacement is zero and the target is the end of the
    // six-byte jump, for each condition alike. The lambda captures cond by value.
    expect_decodes("j" + name + " +0x06", [cond](VexmEmitter* e) { vexm_emit_jcc_rel32(e, cond); });
    // Register 2 is DL, within the 0 to 3 that SETcc accepts; condition 4 gives 0F 94 C2.
    expect_decodes("set" + name + " dl", [cond](VexmEmitter* e) { vexm_emit_setcc_r8(e, cond, 2); });
    // Using r10d as destination puts the REX.R bit under test with each condition: condition 4
    // gives 44 0F 44 D3, with the destination in the reg field and ebx in r/m.
    expect_decodes("cmov" + name + " r10d, ebx",
                   [cond](VexmEmitter* e) { vexm_emit_cmovcc_r32_r32(e, cond, 10, 3); });
  }
}

}  // namespace
