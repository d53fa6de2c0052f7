// A readable listing of a chunk's bytecode, for debuggers, tools and tests.
#pragma once

#include <string>

#include "compile/bytecode.h"

namespace vorn::compile {

// One line per instruction: the position (4 digits), the source line, the opcode name,
// its operand and a note (a constant's display form, a local's name, a jump's target).
// A header line names the function, its arity and its locals. Malformed code (unknown
// opcodes, truncated operands, bad indexes) is listed, never trusted.
std::string Disassemble(const Chunk& c);

// The same for a chunk and, after it, every fn-literal chunk among its constants,
// depth first.
std::string DisassembleAll(const Chunk& c);

}  // namespace vorn::compile
