// A tiny assembler for the hand-written chunks of the machine's tests and benchmarks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "compile/bytecode.h"
#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::vm::testing {

using compile::Op;

class Asm {
 public:
  explicit Asm(std::string name, int arity = 0, int locals = 0, std::string file = "main.vorn")
      : chunk_(runtime::MakeRef<compile::Chunk>()) {
    chunk_->Name = std::move(name);
    chunk_->Arity = arity;
    chunk_->NumLocs = locals;
    chunk_->File = std::move(file);
  }

  // Source line of the instructions that follow.
  Asm& Line(int64_t line) {
    line_ = line;
    return *this;
  }
  Asm& Op(compile::Op op) { return Bytes({static_cast<uint8_t>(op)}); }
  Asm& Op(compile::Op op, int operand) {
    return Bytes({static_cast<uint8_t>(op), static_cast<uint8_t>((operand >> 8) & 0xFF),
                  static_cast<uint8_t>(operand & 0xFF)});
  }
  // Raw code bytes, each carrying the current line.
  Asm& Bytes(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) {
      chunk_->Code.push_back(b);
      chunk_->Lines.push_back(line_);
    }
    return *this;
  }
  int AddConst(runtime::Value v) {
    chunk_->Consts.push_back(std::move(v));
    return static_cast<int>(chunk_->Consts.size() - 1);
  }
  // LOAD_CONST of a new constant.
  Asm& Const(runtime::Value v) { return Op(compile::OP_LOAD_CONST, AddConst(std::move(v))); }
  Asm& Int(int64_t i) { return Const(runtime::Int(i)); }
  Asm& Str(std::string_view s) { return Const(runtime::Str(s)); }
  Asm& LoadGlobal(std::string_view name) { return Str(name).Op(compile::OP_LOAD_GLOBAL); }
  Asm& StoreGlobal(std::string_view name) { return Str(name).Op(compile::OP_STORE_GLOBAL); }
  Asm& Load(int slot) { return Op(compile::OP_LOAD_LOCAL, slot); }
  Asm& Store(int slot) { return Op(compile::OP_STORE_LOCAL, slot); }
  Asm& Call(int n) { return Op(compile::OP_CALL, n); }
  Asm& Ret() { return Op(compile::OP_RETURN); }

  int Here() const { return static_cast<int>(chunk_->Code.size()); }
  // A forward jump; Patch(pos) later points it at the then current end.
  int Jump(compile::Op op) {
    Op(op, 0);
    return Here() - 2;
  }
  void Patch(int pos) {
    const int offset = Here() - pos - 2;
    chunk_->Code[pos] = static_cast<uint8_t>((offset >> 8) & 0xFF);
    chunk_->Code[pos + 1] = static_cast<uint8_t>(offset & 0xFF);
  }
  // A jump back to `target`, an earlier instruction start.
  Asm& JumpBack(compile::Op op, int target) {
    const int offset = target - (Here() + 3);
    return Op(op, static_cast<uint16_t>(static_cast<int16_t>(offset)));
  }

  compile::Chunk* chunk() const { return chunk_.get(); }

  // The function; `env` is the environment it belongs to (none by default).
  runtime::Ref<runtime::FuncObj> Fn(runtime::Env* env = nullptr) const {
    auto fn = runtime::MakeRef<runtime::FuncObj>();
    fn->name = chunk_->Name;
    fn->arity = static_cast<int>(chunk_->Arity);
    fn->chunk = chunk_;
    fn->env = env;
    return fn;
  }
  runtime::Value FnValue(runtime::Env* env = nullptr) const { return runtime::Func(Fn(env)); }

 private:
  runtime::Ref<compile::Chunk> chunk_;
  int64_t line_ = 1;
};

}  // namespace vorn::vm::testing
