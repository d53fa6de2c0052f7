// The machine's own form of a chunk, made once per chunk and shared by every machine
// that runs it: instructions with their operands read, jump targets resolved, common
// instruction sequences merged into one and the value stack's depth proven at every
// instruction. The fast loop (exec.cpp) runs it without decoding operand bytes or
// checking for underflow. A chunk whose code it cannot vouch for (malformed operands,
// jumps between instruction starts, a stack depth that differs between paths) is marked
// slow and runs on the byte-level loop (run.cpp), which reports such faults exactly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "compile/bytecode.h"
#include "runtime/env.h"
#include "runtime/value.h"

namespace vorn::vm {

// Operand sources of the merged two-operand instructions: SS takes both operands from
// the stack, SL and SK the left one from the stack and the right one from a local or a
// constant, LL and LK the left one from a local and the right one from a local or a
// constant. Each comes plain (the result is pushed) and merged with what follows it:
// _ST stores an arithmetic result into a local, _RET returns it (c is then the ip of the
// RETURN), _JF pops nothing and jumps when a comparison does not hold.
#define VORN_FAST_FORMS(M, OP) M(OP, SS) M(OP, SL) M(OP, SK) M(OP, LL) M(OP, LK)
#define VORN_FAST_ARITH(M) \
  VORN_FAST_FORMS(M, ADD)  \
  VORN_FAST_FORMS(M, SUB)  \
  VORN_FAST_FORMS(M, MUL)  \
  VORN_FAST_FORMS(M, DIV)  \
  VORN_FAST_FORMS(M, MOD)
#define VORN_FAST_CMP(M)  \
  VORN_FAST_FORMS(M, EQ)  \
  VORN_FAST_FORMS(M, NEQ) \
  VORN_FAST_FORMS(M, LT)  \
  VORN_FAST_FORMS(M, LTE) \
  VORN_FAST_FORMS(M, GT)  \
  VORN_FAST_FORMS(M, GTE)

// The compare-and-branch forms that a local's step by an int constant may run inline
// (see F_STEP_*).
#define VORN_FAST_STEP(M) \
  M(EQ, LL) M(EQ, LK) M(NEQ, LL) M(NEQ, LK) M(LT, LL) M(LT, LK) \
  M(LTE, LL) M(LTE, LK) M(GT, LL) M(GT, LK) M(GTE, LL) M(GTE, LK)

// The other instructions. Operands: a, b and c of `Inst`; "k" is a constant of
// `Code::consts`, "site" and "hint" one of `Code::sites` and `Code::hints` (always in b or
// c), "l" a local slot, "t" a jump: the target's index minus the jump's own, as a signed
// number. How they are held is under `Inst`. The merged forms take the left local in a,
// the right local or constant in b and the stored local or jump target in c.
#define VORN_FAST_BASE(X)                                                                   \
  X(CONST)          /* b=k: push */                                                         \
  X(PLACEHOLDER)    /* null in place of a name its literal knows itself */                  \
  X(LOCAL)          /* a=l: push */                                                         \
  X(LOCAL2)         /* a=l, b=l: push both */                                               \
  X(LOCAL_CALLEE)   /* a=l: push, lent when a function, for the CALL that alone reads it */ \
                    /* (then a PLACEHOLDER's null when b=1) */                              \
  X(STORE)          /* a=l: pop into the slot */                                            \
  X(GLOBAL)         /* b=k (a str name), c=site, a: 1 when only a CALL reads it as callee */ \
                    /* (3: then a PLACEHOLDER's null), 4 when the GET_FIELD_K after it */    \
                    /* reads it and only a CALL reads that field's value, as callee */      \
  X(LOAD_GLOBAL)    /* name -> value */                                                     \
  X(STORE_GLOBAL_K) /* b=k (a str name), c=site: pop into the global */                     \
  X(STORE_GLOBAL)   /* value, name -> */                                                    \
  X(POP)                                                                                    \
  X(NEG)                                                                                    \
  X(NOT)                                                                                    \
  X(NULL_COALESCE)                                                                          \
  X(JUMP)              /* b=t */                                                            \
  X(JUMP_IF_FALSE)     /* b=t */                                                            \
  X(JUMP_IF_TRUE)      /* b=t */                                                            \
  X(JUMP_IF_FALSE_POP) /* b=t */                                                            \
  X(JUMP_IF_TRUE_POP)  /* b=t */                                                            \
  X(CALL)              /* a=argument count, b=1 when only ITER_NEW reads the result */      \
                       /* (5 when that ITER_NEW and a STORE come right after the CALL) */   \
  X(CALL_LOCAL1)       /* a=l: the local as the one argument of CALL; b as CALL's */        \
  X(CALL_LA)           /* as CALL; c=l: the first argument, in place of a placeholder */    \
  X(RETURN)            /* pops the result */                                                \
  X(RETURN_UNIT)       /* an empty working stack: returns unit */                           \
  X(RETURN_LOCAL)      /* a=l */                                                            \
  X(RETURN_CONST)      /* b=k */                                                            \
  X(END)               /* ran past the end of the code: returns unit */                     \
  X(DEFER)             /* a=argument count */                                               \
  X(MAKE_LIST)         /* a=count */                                                        \
  X(MAKE_MAP)          /* a=count */                                                        \
  X(MAKE_MAP_K)        /* a=count, c=literal_keys entry */                                  \
  X(MAKE_STRUCT)       /* a=count, c=struct site */                                         \
  X(MAKE_STRUCT_K)     /* a=count, c=struct site with the names and type */                 \
  X(MAKE_STRUCT_KC)    /* a=count, c=struct site with the names, type and values */         \
  X(GET_INDEX)                                                                              \
  X(GET_INDEX_L) /* a=l list, b=l or k index (a constant when c=1): -> list[index] */       \
  X(SET_INDEX)                                                                              \
  X(GET_FIELD)                                                                              \
  X(GET_FIELD_K)    /* b=k (a str name), c=hint: x -> x.name */                             \
  X(GET_FIELD_LK)   /* a=l, b=k (a str name), c=hint: -> local.name */                      \
  X(FIELD_IS_NULL)  /* a=l, b=k, c=hint: -> local.name == null */                           \
  X(FIELD_NOT_NULL) /* a=l, b=k, c=hint: -> local.name != null; both jump as a next */     \
                    /* JUMP_IF_FALSE_POP would, without pushing the bool */                 \
  X(SET_FIELD)                                                                              \
  X(SET_FIELD_K)  /* b=k (a str name), c=hint: x, v -> */                                   \
  X(SET_FIELD_LK) /* a=l, b=k (a str name), c=hint: v -> (sets local.name) */              \
  X(TRY_Q)                                                                                  \
  X(WRAP_RESULT)                                                                            \
  X(ITER_NEW)     /* b=1: into a local that only the loop's steps read */                   \
  X(ITER_NEXT_JF) /* b=t: iterator -> x, or -> and jump at the end */                       \
  X(FOR_NEXT)     /* a=l iterator, b=t, c=l: next into the local, or jump */                \
  X(FOR_LOOP)     /* a=l iterator, b=t, c=l: next into the local and jump, or go on */      \
  X(CONCAT)                                                                                 \
  X(TEXT)     /* placeholder, x -> "" + x */                                                \
  X(CONCAT_N) /* a=count: x1 .. xn -> ((x1 + x2) + ...) + xn as CONCAT joins them */        \
  X(NOP)                                                                                    \
  X(CLOSE) /* a=count */

enum FastOp : uint16_t {
#define VORN_FAST_ENUM(name) F_##name,
  VORN_FAST_BASE(VORN_FAST_ENUM)
#undef VORN_FAST_ENUM
#define VORN_FAST_ENUM_ARITH(op, src) F_##op##_##src, F_##op##_##src##_ST, F_##op##_##src##_RET,
      VORN_FAST_ARITH(VORN_FAST_ENUM_ARITH)
#undef VORN_FAST_ENUM_ARITH
#define VORN_FAST_ENUM_CMP(op, src) F_##op##_##src, F_##op##_##src##_JF,
          VORN_FAST_CMP(VORN_FAST_ENUM_CMP)
#undef VORN_FAST_ENUM_CMP
// ADD_LK_ST of an int constant into the local it reads (a, b, c as there, a == c)
// followed by the OP_SRC_JF of that local, which runs inline after it when both hold
// ints; that next instruction stays whole, for every other case and for jumps to it.
#define VORN_FAST_ENUM_STEP(op, src) F_STEP_##op##_##src,
              VORN_FAST_STEP(VORN_FAST_ENUM_STEP)
#undef VORN_FAST_ENUM_STEP
// The arithmetic forms again, trying floats before ints: an instruction of the forms
// above that finds two floats becomes its float-first twin, once and for good. Both do
// the same; only the order of the kind checks differs.
#define VORN_FAST_ENUM_ARITH_F(op, src) \
  F_##op##_##src##_F, F_##op##_##src##_ST_F, F_##op##_##src##_RET_F,
                      VORN_FAST_ARITH(VORN_FAST_ENUM_ARITH_F)
#undef VORN_FAST_ENUM_ARITH_F
                          kNumFastOps
};

// The positions of the merged forms: for the i-th operator of a family and the j-th
// source, the plain form is first + kArithStride * (5 i + j) (kCmpStride for the
// comparisons) and the merged forms follow it.
inline constexpr int kFastForms = 5;
inline constexpr int kArithStride = 3;
inline constexpr int kCmpStride = 2;
static_assert(F_SUB_SS - F_ADD_SS == kArithStride * kFastForms);
static_assert(F_NEQ_SS - F_EQ_SS == kCmpStride * kFastForms);
static_assert(F_ADD_LK_RET - F_ADD_SS == kArithStride * (kFastForms - 1) + 2);
static_assert(F_MOD_LK_RET_F - F_MOD_LK_RET == F_ADD_SS_F - F_ADD_SS);

// One decoded instruction. `ip` is the position in the chunk's code just past the
// original instruction whose failure, call or return this one performs: what the frame's
// ip would be at that moment on the byte-level loop, so errors and stack listings read
// the same line. Operands are held ready to address: a local in a as twice its slot's
// index (LocalA scales it by 8), a local in b or c as its slot's byte offset (LocalAt);
// a constant, site or hint as its distance in bytes from the instruction itself (Near),
// since they share one block with the instructions (Code). No register then holds where
// a frame's constants and sites are.
struct Inst {
  uint16_t op;
  uint16_t a;
  uint32_t ip;
  uint32_t b;
  uint32_t c;
};
static_assert(sizeof(Inst) == 16);

// An instruction's operation, which the fast loop may change while other threads run it
// (into a float-first twin): read and written atomically.
[[gnu::always_inline]] inline uint16_t OpOf(const Inst* in) {
  return __atomic_load_n(&in->op, __ATOMIC_RELAXED);
}

// Operands as instructions hold them.
inline constexpr size_t kMaxFastLocals = 32768;  // a holds twice the index in 16 bits
[[gnu::always_inline]] inline runtime::Value& LocalA(runtime::Value* locals, const Inst* in) {
  return *reinterpret_cast<runtime::Value*>(reinterpret_cast<char*>(locals) + size_t{in->a} * 8);
}
[[gnu::always_inline]] inline runtime::Value& LocalAt(runtime::Value* locals, uint32_t offset) {
  return *reinterpret_cast<runtime::Value*>(reinterpret_cast<char*>(locals) + offset);
}
template <typename T>
[[gnu::always_inline]] inline T& Near(const Inst* in, uint32_t distance) {
  return *reinterpret_cast<T*>(const_cast<char*>(reinterpret_cast<const char*>(in)) +
                               static_cast<int32_t>(distance));
}

// The global cell one instruction site reads or writes, bound to the first Env it runs
// in (by that Env's serial); machines on other Envs look the name up themselves.
struct GlobalSite {
  std::atomic<uint64_t> env{0};
  std::atomic<runtime::Env::GlobalCell*> cell{nullptr};
  uint64_t id = 0;  // unique in the process, never 0
};

// What a struct field instruction site learned about where its field lies. `first` packs
// the first layout the site met (held while the site lives, so that no other layout can
// take its address) with the field's position in it; a struct with that layout needs no
// name comparison. `last` is the position last found in any other layout, a guess
// checked against the name. `map_key` packs the same way the key object of the entry
// where the site first found its name in a map (held while the site lives) with that
// entry's position: a map whose entry there has that very key object needs no lookup.
// Where whole-value access is atomic, `plain` repeats the first layout's address once
// `plain_at` holds the byte offset of the field's inline slot (StructObj::ReadPlainAt):
// the fast loop's plain field reads and writes take the two words as they are.
struct FieldHint {
  static constexpr int kIndexShift = 48;
  static constexpr uint64_t kPtrMask = (uint64_t{1} << kIndexShift) - 1;
  std::atomic<uint64_t> first{0};  // 0 while unset
  std::atomic<uint64_t> map_key{0};  // 0 while unset
  std::atomic<uintptr_t> plain{0};   // 0 while unset
  std::atomic<uint32_t> plain_at{0};
  std::atomic<uint32_t> last{0};
  ~FieldHint() {
    if (const uint64_t f = first.load(std::memory_order_relaxed)) {
      reinterpret_cast<const runtime::StructLayout*>(f & kPtrMask)->Release();
    }
    if (const uint64_t k = map_key.load(std::memory_order_relaxed)) {
      reinterpret_cast<const runtime::StrObj*>(k & kPtrMask)->Release();
    }
  }
};
static_assert(sizeof(FieldHint) == 32);

// The layout a struct literal site made, reused while the site's field names are the
// same objects (as a rule the chunk's constants). `slots` gives each name's position in
// the layout (a repeated name shares its first one).
struct StructShape {
  std::vector<runtime::Value> names;
  std::vector<uint32_t> slots;
  runtime::Ref<const runtime::StructLayout> layout;
  const std::string* type = nullptr;  // interned; for MAKE_STRUCT_K, whose type is fixed
  bool in_order = false;              // slots are 0, 1, 2...: no name repeats
  std::vector<runtime::Value> values;  // for MAKE_STRUCT_KC: the constant values, in order
};

// The shape of a literal with these names (str values or display texts). Literals with
// the same names in the same order share one layout.
std::unique_ptr<StructShape> MakeShape(std::vector<runtime::Value> names, std::string type);
struct StructSite {
  std::atomic<const StructShape*> shape{nullptr};  // set once; owned by the site
  ~StructSite() { delete shape.load(std::memory_order_acquire); }
};

// Where the parts of a code block lie, in bytes from its start.
struct CodeLayout {
  size_t consts = 0;
  size_t hints = 0;
  size_t sites = 0;
  size_t insts = 0;
  size_t bytes = 0;
  static CodeLayout Of(size_t nconsts, size_t nhints, size_t nsites, size_t ninsts);
  // An operand's distance from the e-th instruction to the item at `offset` (Near).
  uint32_t From(size_t e, size_t offset) const {
    const int64_t from = static_cast<int64_t>(insts + e * sizeof(Inst));
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int64_t>(offset) - from));
  }
};

class Code final : public runtime::Object {
 public:
  Code() = default;
  // Lays out `consts`, `nhints` field sites, `nsites` global-name sites (numbered in
  // order) and the instructions, in that order, in one block.
  void Place(std::vector<runtime::Value> k, size_t nhints, size_t nsites,
             const std::vector<Inst>& in);

  bool fast = false;                   // false: the chunk runs on the byte-level loop
  std::span<Inst> insts;               // ends with F_END
  std::span<runtime::Value> consts;    // the chunk's, then null, true, false, unit
  std::vector<uint32_t> const_hashes;  // MapObj::Hash of each str constant
  size_t nlocs = 0;                    // local slots
  size_t frame_size = 0;               // local slots plus the deepest working stack
  // In bytes: the local slots, and a call's whole frame (the callee's slot below them
  // and the deepest working stack above).
  size_t nlocs_bytes = 0;
  size_t frame_bytes = 0;
  std::span<GlobalSite> sites;
  std::span<FieldHint> hints;
  size_t nstructs = 0;
  std::unique_ptr<StructSite[]> structs;
  // The keys of MAKE_MAP_K literals, with their MapObj::Hash.
  struct LiteralKeys {
    std::vector<runtime::Value> keys;
    std::vector<uint32_t> hashes;
  };
  std::vector<LiteralKeys> literal_keys;

 protected:
  ~Code() override;

 private:
  void* block_ = nullptr;
};

// Decodes `c` and attaches the result, unless another thread was first.
const Code* AttachCode(const compile::Chunk* c);

// The decoded form of `c`, made on first use; never null.
[[gnu::always_inline]] inline const Code* CodeFor(const compile::Chunk* c) {
  if (const runtime::Object* m = c->MachineCode.load(std::memory_order_acquire)) {
    return static_cast<const Code*>(m);
  }
  return AttachCode(c);
}

}  // namespace vorn::vm
