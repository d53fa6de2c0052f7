// Shared helpers of the compiler tests: parse and compile a source text into a fresh
// Env, and read back diagnostics and listings.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compile/compiler.h"
#include "compile/disasm.h"
#include "parse/parser.h"
#include "runtime/env.h"

namespace vorn::compile::testing {

enum class Mode { kProgram, kLib, kRepl };

struct Compiled {
  std::shared_ptr<runtime::Env> env;
  CompileResult result;

  const Program& prog() const { return result.program; }

  // The chunk of a top-level function; fails the test when there is none.
  const Chunk& chunk(const std::string& fn) const {
    auto it = result.program.Funcs.find(fn);
    if (it == result.program.Funcs.end() || ChunkOf(it->second.get()) == nullptr) {
      ADD_FAILURE() << "no function " << fn;
      static const Chunk* empty = new Chunk();
      return *empty;
    }
    return *ChunkOf(it->second.get());
  }

  // The listing of a function's chunk without its header line.
  std::string code(const std::string& fn) const {
    std::string d = Disassemble(chunk(fn));
    return d.substr(d.find('\n') + 1);
  }

  // Every diagnostic as "line:col: message", in order.
  std::vector<std::string> diags() const {
    std::vector<std::string> out;
    for (const diag::Diagnostic& d : result.errs) {
      out.push_back(std::to_string(d.Pos.Line) + ":" + std::to_string(d.Pos.Column) + ": " +
                    d.Message);
    }
    return out;
  }
};

// Parses `src` (the parse must succeed) and compiles it into `env`, or into a new Env.
inline Compiled CompileSource(const std::string& src, Mode mode = Mode::kLib,
                              std::shared_ptr<runtime::Env> env = nullptr,
                              const std::string& path = "t.vorn") {
  Compiled c;
  c.env = env ? env : runtime::NewEnv();
  parse::FileResult parsed = parse::ParseFile(path, src);
  EXPECT_FALSE(parsed.errs.HasErrors()) << parsed.errs.Error();
  switch (mode) {
    case Mode::kProgram:
      c.result = CompileFile(parsed.file, c.env.get());
      break;
    case Mode::kLib:
      c.result = CompileFileLib(parsed.file, c.env.get());
      break;
    case Mode::kRepl:
      c.result = CompileFileREPL(parsed.file, c.env.get());
      break;
  }
  return c;
}

}  // namespace vorn::compile::testing
