#pragma once
// How the slow hash runs: the AES implementation and, for CryptoNight-R,
// the execution of the random program. The process switches
// zol_USE_SOFTWARE_AES and zol_USE_CNV4_JIT choose them once per process;
// tests and benchmarks give them explicitly to run every path on one machine.

namespace zol::crypto {

enum class AesPath { Hardware, Software };

// How CryptoNight-R runs its random program: compiled into machine code or
// through the interpreter.
enum class ProgramRunner { Compiled, Interpreter };

// AesPath::Hardware on a processor without AES instructions runs the
// software path.
struct CryptoNightPaths {
    AesPath aes = AesPath::Hardware;
    ProgramRunner runner = ProgramRunner::Compiled;
};

// The paths of the process switches, read from the environment on first use:
// hardware AES unless zol_USE_SOFTWARE_AES is set (and not "0" or "no"), the
// compiled program unless zol_USE_CNV4_JIT is "0" or "no".
CryptoNightPaths cryptonight_process_paths();

// The reading of a process switch such as "zol_USE_SOFTWARE_AES": an unset
// variable (nullptr) gives `unset_value`, exactly "0" or "no" gives 0, any
// other text (the empty one too) gives 1.
int cryptonight_switch_value(const char* value, int unset_value);

// Whether the processor has the AES instructions (and SSE4.1) that the
// hardware path needs.
bool cryptonight_hardware_aes_available();

}  // namespace zol::crypto
