// x86-64 code generator for CryptoNight-R programs.
//
// The generated function is `void f(uint32_t* r)` (System V): the register
// array stays in rdi, r0..r8 live in machine registers for the whole run and
// ecx holds the rotation count. Compiled for several lanes, it runs the
// program on each lane's nine registers in turn (r[9 * lane ...]); the lanes'
// runs are independent, so the processor overlaps them. The stack pointer is never repurposed, so
// the thread keeps a valid stack (signals, profilers and the kernel rely on it).

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "crypto/random_program.hpp"

namespace zol::crypto {
namespace {

// x86-64 register numbers.
enum Reg : std::uint8_t {
    EAX = 0,
    ECX = 1,
    EDX = 2,
    EBX = 3,
    EBP = 5,
    ESI = 6,
    EDI = 7,
    R8D = 8,
    R9D = 9,
    R10D = 10,
    R11D = 11,
};

// Where r0..r8 live. The destinations r0..r3 take the registers with short
// encodings; rbx and rbp are callee-saved and get pushed by the prologue.
constexpr Reg kMachineReg[9] = {EAX, EDX, ESI, EBX, EBP, R8D, R9D, R10D, R11D};
constexpr Reg kArray = EDI;  // first integer argument, kept for the epilogue

// The whole program is assembled here first, so a program that does not fit
// is refused before the page is touched.
constexpr std::size_t kMaxCode = 4096;

class Emitter {
  public:
    bool ok() const { return !overflow_; }
    std::size_t size() const { return len_; }
    const std::uint8_t* data() const { return buf_; }

    void byte(std::uint8_t b) {
        if (len_ >= kMaxCode) {
            overflow_ = true;
            return;
        }
        buf_[len_++] = b;
    }

    void imm32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    // REX prefix for a 32-bit operation, only when an extended register is used.
    void rex(std::uint8_t reg, std::uint8_t rm) {
        const std::uint8_t r = (reg >> 3) & 1;
        const std::uint8_t b = (rm >> 3) & 1;
        if (r || b)
            byte(static_cast<std::uint8_t>(0x40 | (r << 2) | b));
    }

    // <opcode> with a register-direct ModRM: reg field `reg`, r/m field `rm`.
    void op_rr(std::uint8_t opcode, std::uint8_t reg, std::uint8_t rm) {
        rex(reg, rm);
        byte(opcode);
        byte(static_cast<std::uint8_t>(0xC0 | ((reg & 7) << 3) | (rm & 7)));
    }

    // imul reg, rm
    void imul(std::uint8_t reg, std::uint8_t rm) {
        rex(reg, rm);
        byte(0x0F);
        byte(0xAF);
        byte(static_cast<std::uint8_t>(0xC0 | ((reg & 7) << 3) | (rm & 7)));
    }

    // add rm, imm (imm8 when it fits sign-extended, nothing for 0)
    void add_imm(std::uint8_t rm, std::uint32_t imm) {
        if (imm == 0)
            return;
        const auto s = static_cast<std::int32_t>(imm);
        rex(0, rm);
        if (s >= -128 && s <= 127) {
            byte(0x83);
            byte(static_cast<std::uint8_t>(0xC0 | (rm & 7)));
            byte(static_cast<std::uint8_t>(s));
        } else {
            byte(0x81);
            byte(static_cast<std::uint8_t>(0xC0 | (rm & 7)));
            imm32(imm);
        }
    }

    // ror/rol rm, cl (D3 /1 and D3 /0)
    void rotate_cl(bool right, std::uint8_t rm) {
        rex(0, rm);
        byte(0xD3);
        byte(static_cast<std::uint8_t>(0xC0 | ((right ? 1 : 0) << 3) | (rm & 7)));
    }

    // mov reg, dword [base + disp8] and mov dword [base + disp8], reg
    void load(std::uint8_t reg, std::uint8_t base, std::uint8_t disp) {
        mem(0x8B, reg, base, disp);
    }
    void store(std::uint8_t reg, std::uint8_t base, std::uint8_t disp) {
        mem(0x89, reg, base, disp);
    }

  private:
    void mem(std::uint8_t opcode, std::uint8_t reg, std::uint8_t base, std::uint8_t disp) {
        // base is rdi here: no SIB byte and no rbp/r13 special case.
        rex(reg, base);
        byte(opcode);
        byte(static_cast<std::uint8_t>(0x40 | ((reg & 7) << 3) | (base & 7)));
        byte(disp);
    }

    std::uint8_t buf_[kMaxCode];
    std::size_t len_ = 0;
    bool overflow_ = false;
};

// The program on one lane's registers at rdi.
bool assemble_lane(const random_instruction* program, Emitter& e) {
    for (int i = 0; i < 9; ++i)
        e.load(kMachineReg[i], kArray, static_cast<std::uint8_t>(4 * i));

    int count_src = -1;  // program register whose value ecx holds
    for (int i = 0; i < kRandomProgramSize; ++i) {
        const random_instruction& ins = program[i];
        if (ins.opcode == RET)
            break;
        if (ins.opcode > XOR || ins.dst > 3 || ins.src > 8)
            return false;
        if (i == kRandomProgramSize - 1)
            return false;  // no RET where it must be

        const std::uint8_t d = kMachineReg[ins.dst];
        const std::uint8_t s = kMachineReg[ins.src];
        switch (ins.opcode) {
            case MUL:
                e.imul(d, s);
                break;
            case ADD:
                e.op_rr(0x01, s, d);  // add d, s
                e.add_imm(d, ins.c);
                break;
            case SUB:
                e.op_rr(0x29, s, d);  // sub d, s
                break;
            case XOR:
                e.op_rr(0x31, s, d);  // xor d, s
                break;
            case ROR:
            case ROL:
                if (count_src != ins.src) {
                    e.op_rr(0x89, s, ECX);  // mov ecx, s
                    count_src = ins.src;
                }
                e.rotate_cl(ins.opcode == ROR, d);
                break;
        }
        if (count_src == ins.dst)
            count_src = -1;  // ecx no longer matches
    }

    for (int i = 0; i < 4; ++i)
        e.store(kMachineReg[i], kArray, static_cast<std::uint8_t>(4 * i));
    return true;
}

bool assemble(const random_instruction* program, std::size_t lanes, Emitter& e) {
    e.byte(0x53);  // push rbx
    e.byte(0x55);  // push rbp
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        if (lane != 0) {
            // add rdi, 36: the next lane's registers
            e.byte(0x48);
            e.byte(0x83);
            e.byte(0xC7);
            e.byte(9 * 4);
        }
        if (!assemble_lane(program, e))
            return false;
    }
    e.byte(0x5D);  // pop rbp
    e.byte(0x5B);  // pop rbx
    e.byte(0xC3);  // ret
    return e.ok();
}

}  // namespace

int random_program_compile(const random_instruction program[kRandomProgramSize], void* code_page,
                           std::size_t size) {
    return random_program_compile_lanes(program, 1, code_page, size);
}

int random_program_compile_lanes(const random_instruction program[kRandomProgramSize],
                                 std::size_t lanes, void* code_page, std::size_t size) {
    if (code_page == nullptr || reinterpret_cast<std::uintptr_t>(code_page) % 4096 != 0)
        return -1;
    if (lanes == 0 || lanes > kMaxProgramLanes)
        return -1;

    Emitter e;
    if (!assemble(program, lanes, e) || e.size() > size)
        return -1;

    // Never writable and executable at the same time.
    if (mprotect(code_page, size, PROT_READ | PROT_WRITE) != 0)
        return -1;
    std::memcpy(code_page, e.data(), e.size());
    if (mprotect(code_page, size, PROT_READ | PROT_EXEC) != 0)
        return -1;
    return 0;
}

}  // namespace zol::crypto
