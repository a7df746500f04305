#pragma once

#include <string>

namespace zol {

// The processor's model name as the processor gives it (for example "AMD
// EPYC 9B45"), blanks trimmed; "unknown processor" when it gives none.
std::string processor_model();

}  // namespace zol
