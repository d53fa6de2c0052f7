// Shared helpers of the compiler tests: parse and compile a source text into a fresh
// Env, and read back diagnostics and listings.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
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

// A fresh directory under the system's temporary directory, removed with everything in
// it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn_compile_XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes `text` to the relative path `rel`, making its directories; the full path.
  std::string Write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

 private:
  std::string path_;
};

}  // namespace vorn::compile::testing
