/*
 * Turns bytecode into text without running or changing it. Disassemble walks one chunk from its
 * first byte, taking each instruction's length from its operand width, and appends a line per
 * instruction. DisassembleAll repeats this for chunks reached through function constants, sharing
 * one output string and one set of visited chunks.
 */
#include "compile/disasm.h"

#include <cstdio>
#include <unordered_set>

#include "diag/diag.h"
#include "runtime/quote.h"

namespace vorn::compile {

namespace {

std::string constNote(const runtime::Value& v) {
  if (v.IsStr()) return runtime::QuoteString(v.S());
  return v.String();
}

}  // namespace

std::string Disassemble(const Chunk& c) {
  std::string out = "fn " + c.Name + "/" + std::to_string(c.Arity) + " locals=[";
  for (size_t i = 0; i < c.LocalNames.size(); i++) {
    if (i > 0) out += ", ";
    out += c.LocalNames[i];
  }
  out += "]\n";
  const size_t len = c.Code.size();
  for (size_t ip = 0; ip < len;) {
    const int op = c.Code[ip];
    char head[64];
    // Lines is indexed by byte position, like Code; positions past its end show "-".
    if (ip < c.Lines.size()) {
      std::snprintf(head, sizeof head, "%04zu %4lld ", ip, static_cast<long long>(c.Lines[ip]));
    } else {
      std::snprintf(head, sizeof head, "%04zu    - ", ip);
    }
    out += head;
    const int width = OperandWidth(op);
    // The length of an unknown opcode is unknown too, so the listing resumes at the very next
    // byte.
    if (width < 0) {
      out += "? (opcode " + std::to_string(op) + ")\n";
      ip++;
      continue;
    }
    out += OpName(op);
    if (width == 0) {
      out += '\n';
      ip++;
      continue;
    }
    // Both operand bytes must exist: with len 5, an instruction at 3 is cut off.
    if (ip + 2 >= len) {
      out += " <truncated>\n";
      break;
    }
    const int operand = c.Operand(ip);
    if (IsJump(op)) {
      // Jump operands are signed, so 65530 prints as -6.
      out += " " + std::to_string(static_cast<int16_t>(operand)) + " -> " +
             std::to_string(c.JumpTarget(ip));
    } else {
      out += " " + std::to_string(operand);
      if (op == OP_LOAD_CONST) {
        out += static_cast<size_t>(operand) < c.Consts.size() ? " ; " + constNote(c.Consts[operand])
                                                              : " ; <out of range>";
      } else if (op == OP_LOAD_LOCAL || op == OP_STORE_LOCAL) {
        if (static_cast<size_t>(operand) < c.LocalNames.size()) {
          out += " ; " + c.LocalNames[operand];
        }
      }
    }
    out += '\n';
    ip += 3;
  }
  return out;
}

namespace {

void disassembleInto(const Chunk& c, std::unordered_set<const Chunk*>& seen, std::string& out) {
  // Marking the chunk before descending stops endless recursion on cycles and lists a shared chunk
  // once.
  if (!seen.insert(&c).second) return;
  out += Disassemble(c);
  for (const runtime::Value& v : c.Consts) {
    if (!v.IsFn()) continue;
    if (const Chunk* inner = ChunkOf(v.AsFunc())) disassembleInto(*inner, seen, out);
  }
}

}  // namespace

std::string DisassembleAll(const Chunk& c) {
  std::unordered_set<const Chunk*> seen;
  std::string out;
  disassembleInto(c, seen, out);
  return out;
}

}  // namespace vorn::compile
