#include "crypto/superscalar_program.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/blake2b512.hpp"

namespace zol::crypto::rx {
namespace {

// The key's random stream: 64-byte blocks, each the Blake2b-512 of the last.
class BlakeStream {
  public:
    explicit BlakeStream(std::span<const std::uint8_t> key) {
        const std::size_t used = std::min<std::size_t>(key.size(), 60);
        std::copy_n(key.begin(), used, state_.begin());  // the nonce, bytes 60-63, is 0
    }

    std::uint8_t byte() {
        refill(1);
        return state_[used_++];
    }

    std::uint32_t u32() {
        refill(4);
        std::uint32_t value = 0;
        std::memcpy(&value, &state_[used_], 4);  // little-endian
        used_ += 4;
        return value;
    }

  private:
    void refill(std::size_t needed) {
        if (used_ + needed > state_.size()) {
            state_ = blake2b_512({state_});
            used_ = 0;
        }
    }

    Digest512 state_{};
    std::size_t used_ = 64;
};

// The reference processor's ports, as bit sets.
enum Port : std::uint8_t { kNone = 0, kP0 = 1, kP1 = 2, kP5 = 4, kP01 = 3, kP05 = 5, kP015 = 7 };

struct MacroOp {
    int latency;
    std::uint8_t uop1;
    std::uint8_t uop2;
    bool waits_for_previous;  // the second op of IMUL_RCP uses the first one's result

    bool eliminated() const { return uop1 == kNone; }
    bool single() const { return uop2 == kNone; }
};

constexpr MacroOp kSubRR{1, kP015, kNone, false};
constexpr MacroOp kXorRR{1, kP015, kNone, false};
constexpr MacroOp kLeaSib{1, kP01, kNone, false};
constexpr MacroOp kImulRR{3, kP1, kNone, false};
constexpr MacroOp kRorRI{1, kP05, kNone, false};
constexpr MacroOp kAddRI{1, kP015, kNone, false};
constexpr MacroOp kXorRI{1, kP015, kNone, false};
constexpr MacroOp kMovRR{0, kNone, kNone, false};
constexpr MacroOp kMulR{4, kP1, kP5, false};
constexpr MacroOp kImulR{4, kP1, kP5, false};
constexpr MacroOp kMovRI64{1, kP015, kNone, false};
constexpr MacroOp kImulRRAfterMov{3, kP1, kNone, true};

// What the generator knows of an instruction kind: its macro-ops and which
// of them reads the source, picks the destination and writes the result.
struct Shape {
    SuperscalarOp op;
    int size;
    MacroOp ops[3];
    int result_op;
    int dst_op;
    int src_op;  // -1: no source register
};

constexpr Shape kShapes[] = {
    {SuperscalarOp::SubR, 1, {kSubRR}, 0, 0, 0},
    {SuperscalarOp::XorR, 1, {kXorRR}, 0, 0, 0},
    {SuperscalarOp::AddRs, 1, {kLeaSib}, 0, 0, 0},
    {SuperscalarOp::MulR, 1, {kImulRR}, 0, 0, 0},
    {SuperscalarOp::RorC, 1, {kRorRI}, 0, 0, -1},
    {SuperscalarOp::AddC, 1, {kAddRI}, 0, 0, -1},
    {SuperscalarOp::XorC, 1, {kXorRI}, 0, 0, -1},
    {SuperscalarOp::MulhR, 3, {kMovRR, kMulR, kMovRR}, 1, 0, 1},
    {SuperscalarOp::SmulhR, 3, {kMovRR, kImulR, kMovRR}, 1, 0, 1},
    {SuperscalarOp::MulRcp, 2, {kMovRI64, kImulRRAfterMov}, 1, 1, -1},
};

const Shape& shape_of(SuperscalarOp op) {
    return kShapes[static_cast<int>(op)];
}

bool is_multiplication(SuperscalarOp op) {
    return op == SuperscalarOp::MulR || op == SuperscalarOp::MulhR || op == SuperscalarOp::SmulhR ||
           op == SuperscalarOp::MulRcp;
}

// Decoder groups: the sizes of the 3 or 4 macro-op slots of 16 bytes of code.
struct DecodeGroup {
    int index;
    int count;
    int slots[4];
};

constexpr DecodeGroup kGroups[] = {
    {0, 3, {4, 8, 4}}, {1, 4, {7, 3, 3, 3}}, {2, 4, {3, 7, 3, 3}},
    {3, 3, {4, 9, 3}}, {4, 4, {4, 4, 4, 4}}, {5, 3, {3, 3, 10}},
};

constexpr int kTargetLatency = 170;
constexpr int kCycles = kTargetLatency + 4;
constexpr int kMaxInstructions = 3 * kTargetLatency + 2;
constexpr int kLookForward = 4;
constexpr int kMaxThrowAway = 256;
constexpr int kNoGroup = -1;

struct RegisterState {
    int ready = 0;  // the cycle its value is ready
    int last_group = kNoGroup;
    std::int32_t last_group_parameter = -1;
};

// The instruction being placed.
struct Candidate {
    const Shape* shape = nullptr;  // null: none (the start, or after an aborted group)
    int src = -1;
    int dst = -1;
    std::uint32_t imm = 0;
    std::uint8_t mod = 0;
    int group = kNoGroup;
    std::int32_t group_parameter = -1;
    bool group_parameter_is_source = false;
    bool dst_may_be_src = false;

    int size() const { return shape == nullptr ? 0 : shape->size; }
};

// Picks one of `count` registers: the only one, or a random one.
int pick(const int* registers, int count, BlakeStream& stream) {
    if (count == 1)
        return registers[0];
    return registers[stream.u32() % static_cast<std::uint32_t>(count)];
}

Candidate make_candidate(SuperscalarOp op, BlakeStream& stream) {
    Candidate c;
    c.shape = &shape_of(op);
    switch (op) {
        case SuperscalarOp::SubR:
            c.group = static_cast<int>(SuperscalarOp::AddRs);  // subtraction undoes addition
            c.group_parameter_is_source = true;
            break;
        case SuperscalarOp::XorR:
        case SuperscalarOp::MulR:
            c.group = static_cast<int>(op);
            c.group_parameter_is_source = true;
            break;
        case SuperscalarOp::AddRs:
            c.mod = stream.byte();
            c.group = static_cast<int>(op);
            c.group_parameter_is_source = true;
            break;
        case SuperscalarOp::RorC:
            do {
                c.imm = stream.byte() & 63;
            } while (c.imm == 0);
            c.group = static_cast<int>(op);
            break;
        case SuperscalarOp::AddC:
        case SuperscalarOp::XorC:
            c.imm = stream.u32();
            c.group = static_cast<int>(op);
            break;
        case SuperscalarOp::MulhR:
        case SuperscalarOp::SmulhR:
            c.dst_may_be_src = true;
            c.group = static_cast<int>(op);
            c.group_parameter = static_cast<std::int32_t>(stream.u32());
            break;
        case SuperscalarOp::MulRcp:
            do {
                c.imm = stream.u32();
            } while (c.imm == 0 || std::has_single_bit(c.imm));
            c.group = static_cast<int>(op);
            break;
    }
    return c;
}

Candidate candidate_for_slot(BlakeStream& stream, int slot, int group_index, bool last_slot) {
    using Op = SuperscalarOp;
    switch (slot) {
        case 3:
            if (last_slot) {
                static constexpr Op kChoices[] = {Op::SubR, Op::XorR, Op::MulhR, Op::SmulhR};
                return make_candidate(kChoices[stream.byte() & 3], stream);
            } else {
                static constexpr Op kChoices[] = {Op::SubR, Op::XorR};
                return make_candidate(kChoices[stream.byte() & 1], stream);
            }
        case 4:
            // The 4-4-4-4 group keeps the multiplier busy: multiplications first.
            if (group_index == 4 && !last_slot)
                return make_candidate(Op::MulR, stream);
            else {
                static constexpr Op kChoices[] = {Op::RorC, Op::AddRs};
                return make_candidate(kChoices[stream.byte() & 1], stream);
            }
        case 7:
        case 8:
        case 9: {
            static constexpr Op kChoices[] = {Op::XorC, Op::AddC};
            return make_candidate(kChoices[stream.byte() & 1], stream);
        }
        default:  // 10
            return make_candidate(Op::MulRcp, stream);
    }
}

const DecodeGroup& next_group(const Candidate& current, int cycle, int multiplications,
                              BlakeStream& stream) {
    const bool wide_multiply =
        current.shape != nullptr &&
        (current.shape->op == SuperscalarOp::MulhR || current.shape->op == SuperscalarOp::SmulhR);
    if (wide_multiply)
        return kGroups[5];
    if (multiplications < cycle + 1)
        return kGroups[4];
    if (current.shape != nullptr && current.shape->op == SuperscalarOp::MulRcp)
        return (stream.byte() & 1) != 0 ? kGroups[0] : kGroups[3];
    return kGroups[stream.byte() & 3];
}

using PortMap = std::uint8_t[kCycles][3];

// The first cycle from `cycle` on with a free port for `uop` (tried in the
// order P5, P0, P1, so that P1 stays free for multiplications); -1 when none.
int place_uop(std::uint8_t uop, PortMap& busy, int cycle, bool commit) {
    for (; cycle < kCycles; ++cycle) {
        static constexpr std::pair<std::uint8_t, int> kOrder[] = {{kP5, 2}, {kP0, 0}, {kP1, 1}};
        for (const auto& [port, column] : kOrder) {
            if ((uop & port) != 0 && busy[cycle][column] == 0) {
                if (commit)
                    busy[cycle][column] = uop;
                return cycle;
            }
        }
    }
    return -1;
}

// The cycle `op` can execute in; ops of two micro-ops need both ports in one cycle.
int place_op(const MacroOp& op, PortMap& busy, int cycle, int previous_done, bool commit) {
    if (op.waits_for_previous)
        cycle = std::max(cycle, previous_done);
    if (op.eliminated())
        return cycle;
    if (op.single())
        return place_uop(op.uop1, busy, cycle, commit);
    for (; cycle < kCycles; ++cycle) {
        const int first = place_uop(op.uop1, busy, cycle, false);
        const int second = place_uop(op.uop2, busy, cycle, false);
        if (first >= 0 && first == second) {
            if (commit) {
                place_uop(op.uop1, busy, first, true);
                place_uop(op.uop2, busy, second, true);
            }
            return first;
        }
    }
    return -1;
}

bool choose_source(Candidate& c, int cycle, const RegisterState (&regs)[8], BlakeStream& stream) {
    int ready[8];
    int count = 0;
    for (int i = 0; i < 8; ++i) {
        if (regs[i].ready <= cycle)
            ready[count++] = i;
    }
    // r5 cannot take IADD_RS's result: with only two to choose from, it is the source.
    if (count == 2 && c.shape->op == SuperscalarOp::AddRs && (ready[0] == 5 || ready[1] == 5)) {
        c.src = 5;
        c.group_parameter = 5;
        return true;
    }
    if (count == 0)
        return false;
    c.src = pick(ready, count, stream);
    if (c.group_parameter_is_source)
        c.group_parameter = c.src;
    return true;
}

bool choose_destination(Candidate& c, int cycle, bool allow_chained_mul,
                        const RegisterState (&regs)[8], BlakeStream& stream) {
    const int mul_group = static_cast<int>(SuperscalarOp::MulR);
    int usable[8];
    int count = 0;
    for (int i = 0; i < 8; ++i) {
        const RegisterState& r = regs[i];
        if (r.ready <= cycle && (c.dst_may_be_src || i != c.src) &&
            (allow_chained_mul || c.group != mul_group || r.last_group != mul_group) &&
            (r.last_group != c.group || r.last_group_parameter != c.group_parameter) &&
            (c.shape->op != SuperscalarOp::AddRs || i != 5))
            usable[count++] = i;
    }
    if (count == 0)
        return false;
    c.dst = pick(usable, count, stream);
    return true;
}

SuperscalarInstruction finish(const Candidate& c) {
    SuperscalarInstruction in{};
    in.op = c.shape->op;
    in.dst = static_cast<std::uint8_t>(c.dst);
    in.src = static_cast<std::uint8_t>(c.src >= 0 ? c.src : c.dst);
    switch (in.op) {
        case SuperscalarOp::AddRs:
            in.operand = (c.mod >> 2) & 3;
            break;
        case SuperscalarOp::RorC:
            in.operand = c.imm & 63;
            break;
        case SuperscalarOp::AddC:
        case SuperscalarOp::XorC:
            in.operand = static_cast<std::uint64_t>(
                static_cast<std::int64_t>(static_cast<std::int32_t>(c.imm)));
            break;
        case SuperscalarOp::MulRcp:
            in.operand = superscalar_reciprocal(c.imm);
            break;
        default:
            in.operand = 0;
            break;
    }
    return in;
}

SuperscalarProgram generate(BlakeStream& stream) {
    PortMap busy{};
    RegisterState regs[8];
    SuperscalarProgram program;
    program.code.reserve(kMaxInstructions);

    Candidate current;
    int op_index = 0;
    int cycle = 0;
    int previous_done = 0;
    bool saturated = false;
    int multiplications = 0;
    int throw_away = 0;

    for (int decode_cycle = 0; decode_cycle < kTargetLatency && !saturated &&
                               static_cast<int>(program.code.size()) < kMaxInstructions;
         ++decode_cycle) {
        const DecodeGroup& group = next_group(current, decode_cycle, multiplications, stream);
        int slot = 0;
        while (slot < group.count) {
            const int top_cycle = cycle;
            if (op_index >= current.size()) {
                if (saturated || static_cast<int>(program.code.size()) >= kMaxInstructions)
                    break;
                current = candidate_for_slot(stream, group.slots[slot], group.index,
                                             slot + 1 == group.count);
                op_index = 0;
            }
            const MacroOp& op = current.shape->ops[op_index];
            int at = place_op(op, busy, cycle, previous_done, false);
            if (at < 0) {
                saturated = true;
                break;
            }
            bool dropped = false;
            bool aborted = false;
            const auto retry = [&](auto&& choose) {
                int forward = 0;
                while (forward < kLookForward && !choose(at)) {
                    ++forward;
                    ++at;
                    ++cycle;
                }
                if (forward < kLookForward)
                    return;
                if (throw_away < kMaxThrowAway) {
                    ++throw_away;
                    dropped = true;
                } else {
                    aborted = true;
                }
            };
            if (op_index == current.shape->src_op)
                retry([&](int when) { return choose_source(current, when, regs, stream); });
            if (!dropped && !aborted && op_index == current.shape->dst_op) {
                retry([&](int when) {
                    return choose_destination(current, when, throw_away > 0, regs, stream);
                });
            }
            if (dropped) {
                op_index = current.size();  // try another instruction in this slot
                continue;
            }
            if (aborted) {
                current = Candidate{};
                break;
            }
            throw_away = 0;

            at = place_op(op, busy, at, at, true);
            if (at < 0) {
                saturated = true;
                break;
            }
            previous_done = at + op.latency;
            if (op_index == current.shape->result_op) {
                RegisterState& r = regs[current.dst];
                r.ready = previous_done;
                r.last_group = current.group;
                r.last_group_parameter = current.group_parameter;
            }
            ++slot;
            ++op_index;
            if (at >= kTargetLatency)
                saturated = true;
            cycle = top_cycle;
            if (op_index >= current.size()) {
                program.code.push_back(finish(current));
                multiplications += is_multiplication(current.shape->op) ? 1 : 0;
            }
        }
        ++cycle;
    }

    // The address register ends the longest chain, counting one step per instruction.
    int chain[8] = {};
    for (const auto& in : program.code) {
        const int through_dst = chain[in.dst] + 1;
        const int through_src = in.dst != in.src ? chain[in.src] + 1 : 0;
        chain[in.dst] = std::max(through_dst, through_src);
    }
    int longest = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if (chain[i] > longest) {
            longest = chain[i];
            program.address_register = i;
        }
    }
    return program;
}

std::uint64_t high_product(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

std::uint64_t signed_high_product(std::uint64_t a, std::uint64_t b) {
    const __int128 product =
        static_cast<__int128>(static_cast<std::int64_t>(a)) * static_cast<std::int64_t>(b);
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(product) >> 64);
}

}  // namespace

std::uint64_t superscalar_reciprocal(std::uint32_t divisor) {
    // 2^63 < 2^(63 + w) / divisor < 2^64 for a divisor of w bits that is no power of two.
    const int width = std::bit_width(divisor);
    const unsigned __int128 power = static_cast<unsigned __int128>(1) << (63 + width);
    return static_cast<std::uint64_t>(power / divisor);
}

SuperscalarPrograms generate_superscalar_programs(std::span<const std::uint8_t> key) {
    BlakeStream stream(key);
    SuperscalarPrograms programs;
    for (auto& program : programs)
        program = generate(stream);
    return programs;
}

void run_superscalar(const SuperscalarProgram& program, std::uint64_t (&r)[8]) {
    for (const auto& in : program.code) {
        std::uint64_t& dst = r[in.dst];
        const std::uint64_t src = r[in.src];
        switch (in.op) {
            case SuperscalarOp::SubR:
                dst -= src;
                break;
            case SuperscalarOp::XorR:
                dst ^= src;
                break;
            case SuperscalarOp::AddRs:
                dst += src << in.operand;
                break;
            case SuperscalarOp::MulR:
                dst *= src;
                break;
            case SuperscalarOp::RorC:
                dst = std::rotr(dst, static_cast<int>(in.operand));
                break;
            case SuperscalarOp::AddC:
                dst += in.operand;
                break;
            case SuperscalarOp::XorC:
                dst ^= in.operand;
                break;
            case SuperscalarOp::MulhR:
                dst = high_product(dst, src);
                break;
            case SuperscalarOp::SmulhR:
                dst = signed_high_product(dst, src);
                break;
            case SuperscalarOp::MulRcp:
                dst *= in.operand;
                break;
        }
    }
}

}  // namespace zol::crypto::rx
