// The symbol table that offers the package gate to gate scripts, under the
// import path "ostrel-core/internal/gate". The table itself is compiled into
// the script helper (tools/scripthelper/internal/gate/gateextract, generated
// from the Go mirror of the gate records); this names it.
#pragma once

#include "internal/scripthost/scripthost.h"

namespace ostrel::gateextract {

inline constexpr scripthost::SymbolTable Symbols{"ostrel-core/internal/gate/gate"};

}  // namespace ostrel::gateextract
