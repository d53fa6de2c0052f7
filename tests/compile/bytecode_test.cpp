/*
 * Exercises the bytecode layer on hand-written byte arrays: the opcode tables, the validators for
 * one chunk and for a whole program, and the disassembler. A shared helper builds chunks whose
 * tables agree with each other, and the tests then feed bad bytes or break one table to see which
 * message comes back. An instruction is one opcode byte, followed for some opcodes by a two-byte
 * operand with the high byte first.
 */
#include "compile/bytecode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile/disasm.h"

namespace vorn::compile {
namespace {

// Constants are the integers 0, 1, 2 and so on, and locals are named l0, l1 and so on, so consts
// and numLocs simply set the limits that the index checks compare against.
runtime::Ref<Chunk> MakeChunk(std::string name, std::vector<uint8_t> code, size_t consts = 0,
                              int64_t numLocs = 0, bool lines = true) {
  auto c = runtime::MakeRef<Chunk>();
  c->Name = std::move(name);
  c->Code = std::move(code);
  for (size_t i = 0; i < consts; i++) c->Consts.push_back(runtime::Int(static_cast<int64_t>(i)));
  c->NumLocs = numLocs;
  for (int64_t i = 0; i < numLocs; i++) c->LocalNames.push_back("l" + std::to_string(i));
  // One line entry goes with each code byte, operand bytes included. HeaderChecks shows that a
  // table of the wrong length is refused while an absent one is accepted.
  if (lines) c->Lines.assign(c->Code.size(), 1);
  return c;
}

TEST(OpNameTest, NamesAndUnknown) {
  EXPECT_STREQ(OpName(0), "LOAD_CONST");
  EXPECT_STREQ(OpName(23), "AND");
  EXPECT_STREQ(OpName(46), "CLOSE");
  EXPECT_STREQ(OpName(47), "?");
  EXPECT_STREQ(OpName(255), "?");
  EXPECT_STREQ(OpName(-1), "?");
}

TEST(OpNameTest, OperandWidths) {
  const std::vector<int> twoBytes = {0, 1, 2, 26, 27, 28, 29, 30, 31, 33, 34, 35, 36, 46};
  for (int op = 0; op < 47; op++) {
    bool wide = std::find(twoBytes.begin(), twoBytes.end(), op) != twoBytes.end();
    EXPECT_EQ(OperandWidth(op), wide ? 2 : 0) << OpName(op);
  }
  // 47 is the first number past the last opcode; -1 keeps an unknown opcode apart from one that
  // takes no operand.
  EXPECT_EQ(OperandWidth(47), -1);
}

struct CheckCase {
  const char* label;
  std::vector<uint8_t> code;
  size_t consts;
  int64_t numLocs;
  std::string want;  // empty: passes
};

TEST(ValidateChunkTest, Table) {
  // A jump target is the address after the instruction plus a signed offset: 255, 253 is -3, so 0
  // + 3 - 3 gives 0. A target equal to the code length is accepted too. In the six-byte case the
  // target 4 falls inside the LOAD_CONST that starts at 3. The operand 16, 0 reads as 16 * 256 =
  // 4096, the largest count that passes.
  const std::vector<CheckCase> cases = {
      {"empty", {}, 0, 0, ""},
      {"jump offset 0 to the end", {26, 0, 0}, 0, 0, ""},
      {"jump back to 0", {26, 255, 253}, 0, 0, ""},
      {"jump before the start",
       {26, 255, 252},
       0,
       0,
       "f: jump target -1 out of range (code len 3) at ip 0"},
      {"jump past the end", {26, 0, 1}, 0, 0, "f: jump target 4 out of range (code len 3) at ip 0"},
      {"const index without consts",
       {0, 0, 0},
       0,
       0,
       "f: LOAD_CONST index 0 out of range (consts=0) at ip 0"},
      {"const index in range", {0, 0, 1, 32}, 2, 0, ""},
      {"truncated operand", {0, 0}, 0, 0, "f: truncated operand for LOAD_CONST at ip 0"},
      {"truncated later", {9, 1, 0}, 0, 1, "f: truncated operand for LOAD_LOCAL at ip 1"},
      {"unknown opcode", {47}, 0, 0, "f: unknown opcode 47 at ip 0"},
      {"unknown opcode 255 later", {9, 255}, 0, 0, "f: unknown opcode 255 at ip 1"},
      {"jump into an operand",
       {26, 0, 1, 0, 0, 0},
       1,
       0,
       "f: jump target 4 is not an instruction start at ip 0"},
      {"MAKE_LIST 4096", {34, 16, 0}, 0, 0, ""},
      {"MAKE_LIST 4097", {34, 16, 1}, 0, 0, "f: unreasonable operand 4097 for MAKE_LIST at ip 0"},
      {"CALL 65535", {31, 255, 255}, 0, 0, "f: unreasonable operand 65535 for CALL at ip 0"},
      {"CLOSE 5000 after a pop",
       {5, 46, 19, 136},
       0,
       0,
       "f: unreasonable operand 5000 for CLOSE at ip 1"},
      {"AND passes the checker", {23}, 0, 0, ""},
      {"local without slots", {1, 0, 0}, 0, 0, "f: local index 0 out of range (NumLocs=0) at ip 0"},
      {"store beyond slots", {2, 0, 2}, 0, 2, "f: local index 2 out of range (NumLocs=2) at ip 0"},
      {"local in range", {2, 0, 1}, 0, 2, ""},
      {"conditional jump over a pop", {29, 0, 1, 5}, 0, 0, ""},
  };
  for (const CheckCase& tc : cases) {
    auto c = MakeChunk("f", tc.code, tc.consts, tc.numLocs);
    EXPECT_EQ(ValidateChunk(c.get()), tc.want) << tc.label;
  }
}

TEST(ValidateChunkTest, HeaderChecks) {
  EXPECT_EQ(ValidateChunk(nullptr), "nil chunk");

  auto negLocs = MakeChunk("g", {});
  negLocs->NumLocs = -1;
  EXPECT_EQ(ValidateChunk(negLocs.get()), "g: negative NumLocs");

  auto negArity = MakeChunk("g", {});
  negArity->Arity = -2;
  EXPECT_EQ(ValidateChunk(negArity.get()), "g: negative Arity");

  auto shortLines = MakeChunk("g", {6, 32});
  shortLines->Lines.pop_back();
  EXPECT_EQ(ValidateChunk(shortLines.get()), "g: Lines length 1 != Code length 2");

  auto noLines = MakeChunk("g", {6, 32}, 0, 0, /*lines=*/false);
  EXPECT_EQ(ValidateChunk(noLines.get()), "");
}

runtime::Ref<runtime::FuncObj> Fn(const std::string& name, runtime::Ref<Chunk> c) {
  auto f = runtime::MakeRef<runtime::FuncObj>();
  f->name = name;
  f->chunk = c;
  return f;
}

TEST(ValidateProgramTest, ReportsTheFaultyFunction) {
  EXPECT_EQ(ValidateProgram(nullptr), "nil program");

  Program ok;
  ok.Main = Fn("main", MakeChunk("main", {9, 32}));
  ok.Funcs["main"] = ok.Main;
  ok.Funcs["util"] = Fn("util", MakeChunk("util", {9, 32}));
  EXPECT_EQ(ValidateProgram(&ok), "");

  Program badMain = ok;
  // Funcs still holds the good main, so this error can come only from checking Main itself, and it
  // lacks the "fn name:" prefix that entries of Funcs get.
  badMain.Main = Fn("main", MakeChunk("main", {47}));
  EXPECT_EQ(ValidateProgram(&badMain), "main: unknown opcode 47 at ip 0");

  Program badUtil = ok;
  badUtil.Funcs["util"] = Fn("util", MakeChunk("util", {0, 0, 0}));
  EXPECT_EQ(ValidateProgram(&badUtil),
            "fn util: util: LOAD_CONST index 0 out of range (consts=0) at ip 0");

  // A function whose chunk is missing is skipped.
  Program noChunk = ok;
  noChunk.Funcs["native"] = runtime::MakeRef<runtime::FuncObj>();
  EXPECT_EQ(ValidateProgram(&noChunk), "");
}

TEST(DisassembleTest, ListsMalformedCodeWithoutTrustingIt) {
  // The bytes 255, 250 are -6, counted from 9, the address after the jump, which gives 3. The
  // unknown opcode takes up one byte, so the listing resumes at 10, where one of the two operand
  // bytes is left.
  auto c = MakeChunk("f", {0, 0, 0, 1, 0, 5, 26, 255, 250, 47, 0, 0});
  c->Consts.push_back(runtime::Str("a\"b"));
  // With a single name in the table, slot 5 is listed without one.
  c->LocalNames = {"x"};
  EXPECT_EQ(Disassemble(*c),
            "fn f/0 locals=[x]\n"
            "0000    1 LOAD_CONST 0 ; \"a\\\"b\"\n"
            "0003    1 LOAD_LOCAL 5\n"
            "0006    1 JUMP -6 -> 3\n"
            "0009    1 ? (opcode 47)\n"
            "0010    1 LOAD_CONST <truncated>\n");
}

}  // namespace
}  // namespace vorn::compile
