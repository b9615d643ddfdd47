// File names that are safe to create: one path component in, one component out.
#pragma once

#include <string>
#include <string_view>

namespace qvrn::core {

inline constexpr std::size_t MAX_COMPONENT_CHARS = 200;

// Replaces " * / : < > ? \ | and characters below U+0020 with "_", drops trailing dots and
// spaces, gives "_" for a name left empty, puts "_" before a reserved device name (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9 as the stem before the first dot, any case), and keeps at
// most 200 characters. Pure; never fails; never returns "". No Unicode normalisation.
std::string sanitize_component(std::string_view component);

}  // namespace qvrn::core
