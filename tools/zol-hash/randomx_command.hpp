#pragma once
// zol-hash's RandomX variant:
//
//   zol-hash --variant rx --seed HEX [--fast-mode] [--jit MODE] HEX...
//   zol-hash --bench --variant rx [--fast-mode] [--threads T[,T...]] [--runs N]
//            [--seconds S] [--jit MODE]
//
// MODE: plain (default), secure, off, or compare (benchmark only: W^X and plain
// JIT in alternating windows on the same cache or dataset).

namespace zol::tools {

// Whether the command line selects the RandomX variant ("--variant rx" or
// "--variant=rx").
bool selects_randomx(int argc, const char* const* argv);

// Runs the RandomX variant; returns the exit status.
int run_randomx_command(int argc, const char* const* argv);

}  // namespace zol::tools
