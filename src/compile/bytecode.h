// The compiled form of a script: opcodes, chunks (one function's code) and programs (one
// compiled file), and the bytecode checker run over every completed program. This header
// is the contract between the code generator and the virtual machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/value.h"

namespace vorn::compile {

// X(name, operand bytes): opcodes 0..46 in order. The names are the texts of OpName.
#define VORN_OPCODES(X)  \
  X(LOAD_CONST, 2)       \
  X(LOAD_LOCAL, 2)       \
  X(STORE_LOCAL, 2)      \
  X(LOAD_GLOBAL, 0)      \
  X(STORE_GLOBAL, 0)     \
  X(POP, 0)              \
  X(TRUE, 0)             \
  X(FALSE, 0)            \
  X(NULL, 0)             \
  X(UNIT, 0)             \
  X(ADD, 0)              \
  X(SUB, 0)              \
  X(MUL, 0)              \
  X(DIV, 0)              \
  X(MOD, 0)              \
  X(NEG, 0)              \
  X(NOT, 0)              \
  X(EQ, 0)               \
  X(NEQ, 0)              \
  X(LT, 0)               \
  X(LTE, 0)              \
  X(GT, 0)               \
  X(GTE, 0)              \
  X(AND, 0)              \
  X(OR, 0)               \
  X(NULL_COALESCE, 0)    \
  X(JUMP, 2)             \
  X(JUMP_IF_FALSE, 2)    \
  X(JUMP_IF_TRUE, 2)     \
  X(JUMP_IF_FALSE_POP, 2) \
  X(JUMP_IF_TRUE_POP, 2) \
  X(CALL, 2)             \
  X(RETURN, 0)           \
  X(DEFER, 2)            \
  X(MAKE_LIST, 2)        \
  X(MAKE_MAP, 2)         \
  X(MAKE_STRUCT, 2)      \
  X(GET_INDEX, 0)        \
  X(SET_INDEX, 0)        \
  X(GET_FIELD, 0)        \
  X(SET_FIELD, 0)        \
  X(TRY_Q, 0)            \
  X(WRAP_RESULT, 0)      \
  X(ITER_NEW, 0)         \
  X(ITER_NEXT, 0)        \
  X(CONCAT, 0)           \
  X(CLOSE, 2)

enum Op : uint8_t {
#define VORN_OP_ENUM(name, width) OP_##name,
  VORN_OPCODES(VORN_OP_ENUM)
#undef VORN_OP_ENUM
      kNumOps
};
static_assert(kNumOps == 47);

// "LOAD_CONST" ... "CLOSE"; "?" for any other value.
const char* OpName(int op);
// Operand bytes of an opcode (0 or 2); -1 for an unknown opcode.
int OperandWidth(int op);
inline bool IsJump(int op) { return op >= OP_JUMP && op <= OP_JUMP_IF_TRUE_POP; }

// One function's code. Built once by the compiler, immutable afterwards, shared by every
// call and closure of the function (and by machines on any thread).
class Chunk final : public runtime::Object {
 public:
  ~Chunk() override {
    if (const runtime::Object* m = MachineCode.load(std::memory_order_acquire)) m->Release();
  }

  std::vector<uint8_t> Code;
  std::vector<runtime::Value> Consts;
  std::vector<int64_t> Lines;  // one per byte of Code
  int64_t NumLocs = 0;
  std::string Name;
  int64_t Arity = 0;
  std::string File;
  std::vector<std::string> LocalNames;
  // The virtual machine's decoded form of Code, made the first time the chunk runs and
  // holding one reference; opaque here.
  mutable std::atomic<const runtime::Object*> MachineCode{nullptr};

  // The unsigned operand of the instruction at p.
  int Operand(size_t p) const { return (Code[p + 1] << 8) | Code[p + 2]; }
  // The target of the jump at p.
  int64_t JumpTarget(size_t p) const {
    return static_cast<int64_t>(p) + 3 + static_cast<int16_t>(Operand(p));
  }
};

// The chunk of a function value, or null.
inline Chunk* ChunkOf(const runtime::FuncObj* f) {
  return f ? static_cast<Chunk*>(f->chunk.get()) : nullptr;
}

// One compiled file.
struct Program {
  runtime::Ref<runtime::FuncObj> Main;
  std::unordered_map<std::string, runtime::Ref<runtime::FuncObj>> Funcs;
  std::vector<std::string> Globals;
  std::string File;
};

// The first problem found, or an empty string.
std::string ValidateChunk(const Chunk* c);
std::string ValidateProgram(const Program* p);

}  // namespace vorn::compile
