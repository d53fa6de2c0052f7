/*
 * Looks up opcode names and operand widths, and checks the structure of compiled code.
 * ValidateProgram hands Main and then the functions in Funcs to ValidateChunk, and the first
 * non-empty message ends the walk. ValidateChunk makes two passes: the first splits the bytes into
 * instructions and records where each starts, the second checks operands against those starts, the
 * constants and the local count. The passes cannot be merged, because a forward jump may target an
 * instruction not yet reached.
 */
#include "compile/bytecode.h"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace vorn::compile {

namespace {

struct OpInfo {
  const char* name;
  int width;
};
// This table and the Op enum expand the same list, so an opcode's value is its index here.
constexpr OpInfo kOps[] = {
#define VORN_OP_INFO(name, width) {#name, width},
    VORN_OPCODES(VORN_OP_INFO)
#undef VORN_OP_INFO
};

std::string Num(int64_t n) { return std::to_string(n); }

bool HasCountOperand(int op) {
  return op == OP_CALL || op == OP_DEFER || op == OP_MAKE_LIST || op == OP_MAKE_MAP ||
         op == OP_MAKE_STRUCT || op == OP_CLOSE;
}

}  // namespace

const char* OpName(int op) { return op >= 0 && op < kNumOps ? kOps[op].name : "?"; }

int OperandWidth(int op) { return op >= 0 && op < kNumOps ? kOps[op].width : -1; }

std::string ValidateChunk(const Chunk* c) {
  if (!c) return "nil chunk";
  const std::string& n = c->Name;
  if (c->NumLocs < 0) return n + ": negative NumLocs";
  if (c->Arity < 0) return n + ": negative Arity";
  const size_t len = c->Code.size();
  if (!c->Lines.empty() && c->Lines.size() != len) {
    return n + ": Lines length " + Num(c->Lines.size()) + " != Code length " + Num(len);
  }
  std::vector<size_t> starts;
  std::unordered_set<size_t> isStart;
  size_t p = 0;
  while (p < len) {
    int op = c->Code[p];
    if (op >= kNumOps) {
      return n + ": unknown opcode " + Num(op) + " at ip " + Num(p);
    }
    size_t next = p + 1 + kOps[op].width;
    // LOAD_CONST at 5 in a 7-byte chunk gives next = 8 and is refused, so the second pass can read
    // both operand bytes.
    if (next > len) {
      return n + ": truncated operand for " + OpName(op) + " at ip " + Num(p);
    }
    starts.push_back(p);
    isStart.insert(p);
    p = next;
  }
  if (p != len) return n + ": internal validate ip mismatch";
  for (size_t ip : starts) {
    int op = c->Code[ip];
    if (kOps[op].width == 0) continue;
    int operand = c->Operand(ip);
    if (op == OP_LOAD_CONST) {
      if (static_cast<size_t>(operand) >= c->Consts.size()) {
        return n + ": LOAD_CONST index " + Num(operand) + " out of range (consts=" +
               Num(c->Consts.size()) + ") at ip " + Num(ip);
      }
    } else if (op == OP_LOAD_LOCAL || op == OP_STORE_LOCAL) {
      if (operand >= c->NumLocs) {
        return n + ": local index " + Num(operand) + " out of range (NumLocs=" +
               Num(c->NumLocs) + ") at ip " + Num(ip);
      }
    } else if (IsJump(op)) {
      // The offset is signed and counts from the end of the jump: at 10, operand 0xFFF9 (-7) gives
      // 10 + 3 - 7 = 6.
      int64_t target = c->JumpTarget(ip);
      if (target < 0 || target > static_cast<int64_t>(len)) {
        return n + ": jump target " + Num(target) + " out of range (code len " + Num(len) +
               ") at ip " + Num(ip);
      }
      // A target equal to len is accepted although no instruction starts there.
      if (target != static_cast<int64_t>(len) && !isStart.count(static_cast<size_t>(target))) {
        return n + ": jump target " + Num(target) + " is not an instruction start at ip " +
               Num(ip);
      }
    } else if (HasCountOperand(op) && operand > 4096) {
      return n + ": unreasonable operand " + Num(operand) + " for " + OpName(op) + " at ip " +
             Num(ip);
    }
  }
  return "";
}

std::string ValidateProgram(const Program* p) {
  if (!p) return "nil program";
  if (p->Main) {
    if (const Chunk* c = ChunkOf(p->Main.get())) {
      std::string err = ValidateChunk(c);
      if (!err.empty()) return err;
    }
  }
  // Visit in name order so the reported function is deterministic.
  std::map<std::string, const runtime::FuncObj*> sorted;
  for (const auto& [name, f] : p->Funcs) sorted[name] = f.get();
  for (const auto& [name, f] : sorted) {
    const Chunk* c = ChunkOf(f);
    // A function without a chunk is skipped, not reported.
    if (!c) continue;
    std::string err = ValidateChunk(c);
    if (!err.empty()) return "fn " + name + ": " + err;
  }
  return "";
}

}  // namespace vorn::compile
