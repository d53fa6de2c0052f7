// Decoding a chunk into the machine's own form: reading the instructions, checking what
// the fast loop relies on, following every path to fix the stack depth at each
// instruction, then merging common sequences.
#include "vm/code.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vorn::vm {

namespace {

using compile::Chunk;

constexpr int64_t kMaxDepth = int64_t{1} << 20;

// One instruction of the chunk as written.
struct Raw {
  size_t pos = 0;   // of the opcode byte
  size_t next = 0;  // just past the operand
  uint8_t op = 0;
  uint16_t operand = 0;
  size_t target = 0;       // jumps: index of the target instruction (the count for the end)
  bool is_target = false;  // some jump leads here
  int64_t depth = -1;      // working values before it; -1 while unreached
};

bool IsArith(int op) {
  return op == compile::OP_ADD || op == compile::OP_SUB || op == compile::OP_MUL ||
         op == compile::OP_DIV || op == compile::OP_MOD;
}

int ArithIndex(int op) {
  switch (op) {
    case compile::OP_ADD:
      return 0;
    case compile::OP_SUB:
      return 1;
    case compile::OP_MUL:
      return 2;
    case compile::OP_DIV:
      return 3;
    default:
      return 4;
  }
}

bool IsCmp(int op) { return op >= compile::OP_EQ && op <= compile::OP_GTE; }

// Operands pushed and popped: `need` values must be there, `delta` is the change.
void Effect(const Raw& r, int64_t* need, int64_t* delta) {
  const int64_t n = r.operand;
  switch (r.op) {
    case compile::OP_LOAD_CONST:
    case compile::OP_LOAD_LOCAL:
    case compile::OP_TRUE:
    case compile::OP_FALSE:
    case compile::OP_NULL:
    case compile::OP_UNIT:
      *need = 0, *delta = 1;
      return;
    case compile::OP_STORE_LOCAL:
    case compile::OP_POP:
    case compile::OP_JUMP_IF_FALSE_POP:
    case compile::OP_JUMP_IF_TRUE_POP:
      *need = 1, *delta = -1;
      return;
    case compile::OP_LOAD_GLOBAL:
    case compile::OP_NEG:
    case compile::OP_NOT:
    case compile::OP_JUMP_IF_FALSE:
    case compile::OP_JUMP_IF_TRUE:
    case compile::OP_TRY_Q:
    case compile::OP_WRAP_RESULT:
    case compile::OP_ITER_NEW:
      *need = 1, *delta = 0;
      return;
    case compile::OP_STORE_GLOBAL:
      *need = 2, *delta = -2;
      return;
    case compile::OP_SET_INDEX:
    case compile::OP_SET_FIELD:
      *need = 3, *delta = -3;
      return;
    case compile::OP_CALL:
    case compile::OP_CLOSE:
      *need = n + 1, *delta = -n;
      return;
    case compile::OP_DEFER:
      *need = n + 1, *delta = -(n + 1);
      return;
    case compile::OP_MAKE_LIST:
      *need = n, *delta = 1 - n;
      return;
    case compile::OP_MAKE_MAP:
      *need = 2 * n, *delta = 1 - 2 * n;
      return;
    case compile::OP_MAKE_STRUCT:
      *need = 2 * n + 1, *delta = -2 * n;
      return;
    case compile::OP_JUMP:
    case compile::OP_RETURN:
      *need = 0, *delta = 0;
      return;
    default:  // the two-operand operators, NULL_COALESCE, GET_INDEX, GET_FIELD, CONCAT
      *need = 2, *delta = -1;
      return;
  }
}

}  // namespace

namespace {

// Layouts of literals, one per list of names and order. They live as long as the
// process; past a bound (only reached by code made at run time) new ones are not kept.
runtime::Ref<const runtime::StructLayout> SharedLayout(runtime::Ref<runtime::StructLayout> made) {
  using Key = std::pair<std::vector<std::string>, std::vector<std::string>>;
  static std::mutex* mu = new std::mutex;
  static auto* layouts = new std::map<Key, runtime::Ref<const runtime::StructLayout>>;
  constexpr size_t kMaxShared = 1 << 16;
  std::lock_guard<std::mutex> g(*mu);
  Key key{made->names, made->order};
  auto it = layouts->find(key);
  if (it != layouts->end()) return it->second;
  if (layouts->size() >= kMaxShared) return made;
  made->immortal = true;
  layouts->emplace(std::move(key), made);
  return made;
}

}  // namespace

std::unique_ptr<StructShape> MakeShape(std::vector<runtime::Value> names, std::string type) {
  auto shape = std::make_unique<StructShape>();
  auto layout = runtime::MakeRef<runtime::StructLayout>();
  shape->slots.reserve(names.size());
  layout->order.reserve(names.size());
  for (const runtime::Value& v : names) {
    std::string name = v.IsStr() ? std::string(v.S()) : v.String();
    const size_t i = layout->Find(name);
    if (i == layout->names.size()) layout->names.push_back(name);
    shape->slots.push_back(static_cast<uint32_t>(i));
    layout->order.push_back(std::move(name));
  }
  shape->in_order = layout->names.size() == names.size();
  shape->names = std::move(names);
  // A Secret shares its layout with no other struct (see ExecOps::FindField).
  shape->layout = type == "Secret" ? runtime::Ref<const runtime::StructLayout>(std::move(layout))
                                   : SharedLayout(std::move(layout));
  shape->type = &runtime::StructObj::InternTypeName(type);
  return shape;
}

namespace {

class Decoder {
 public:
  explicit Decoder(const Chunk* c) : c_(c) {}

  // The decoded form, or one marked slow.
  runtime::Ref<Code> Decode() {
    auto code = runtime::MakeRef<Code>();
    if (!Scan() || !Depths()) return code;
    Producers();
    FindConstantLiterals();
    FindLocalFieldSets();
    FindTextConcats();
    FindConcatChains();
    FindLocalFirstArgs();
    FindLocalCallees();
    code->nlocs = nslots_;
    code->frame_size = nslots_ + static_cast<size_t>(max_depth_ + chain_depth_) + 1;
    code->nlocs_bytes = code->nlocs * sizeof(Value);
    code->frame_bytes = (code->frame_size + 1) * sizeof(Value);
    consts_ = c_->Consts;
    consts_.push_back(Value());
    consts_.push_back(runtime::Bool(true));
    consts_.push_back(runtime::Bool(false));
    consts_.push_back(runtime::Unit());
    code->const_hashes.reserve(consts_.size());
    for (const Value& k : consts_) {
      code->const_hashes.push_back(k.IsStr() ? runtime::MapObj::Hash(k.S()) : 0);
    }
    if (!Emit(code.get())) return code;
    code->fast = true;
    return code;
  }

 private:
  using Value = runtime::Value;

  // Instruction starts and operands; false for anything the fast loop does not take.
  bool Scan() {
    const std::vector<uint8_t>& bytes = c_->Code;
    const size_t len = bytes.size();
    nslots_ = static_cast<size_t>(std::clamp<int64_t>(c_->NumLocs, 0, 65536));
    if (nslots_ > kMaxFastLocals) return false;
    std::vector<int64_t> at(len + 1, -1);
    for (size_t p = 0; p < len;) {
      const uint8_t op = bytes[p];
      if (op >= compile::kNumOps || op == compile::OP_AND || op == compile::OP_OR) return false;
      const size_t width = static_cast<size_t>(compile::OperandWidth(op));
      if (p + 1 + width > len) return false;
      Raw r;
      r.pos = p;
      r.next = p + 1 + width;
      r.op = op;
      if (width == 2) r.operand = static_cast<uint16_t>((bytes[p + 1] << 8) | bytes[p + 2]);
      at[p] = static_cast<int64_t>(ins_.size());
      ins_.push_back(r);
      p = r.next;
    }
    at[len] = static_cast<int64_t>(ins_.size());
    for (Raw& r : ins_) {
      if (r.op == compile::OP_LOAD_CONST && r.operand >= c_->Consts.size()) return false;
      if ((r.op == compile::OP_LOAD_LOCAL || r.op == compile::OP_STORE_LOCAL) &&
          r.operand >= nslots_) {
        return false;
      }
      if (compile::IsJump(r.op)) {
        const int64_t t = static_cast<int64_t>(r.next) + static_cast<int16_t>(r.operand);
        if (t < 0 || t > static_cast<int64_t>(len) || at[static_cast<size_t>(t)] < 0) return false;
        r.target = static_cast<size_t>(at[static_cast<size_t>(t)]);
        if (r.target < ins_.size()) ins_[r.target].is_target = true;
      }
    }
    return true;
  }

  // Follows every path from the first instruction; false when a path could pop more
  // than it pushed or two paths meet with different depths.
  bool Depths() {
    const size_t n = ins_.size();
    std::vector<int64_t> end_depth;  // depths arriving at the end, only to be recorded
    std::vector<size_t> work;
    auto reach = [&](size_t i, int64_t d) {
      if (d > kMaxDepth) return false;
      max_depth_ = std::max(max_depth_, d);
      if (i == n) return true;
      if (ins_[i].depth < 0) {
        ins_[i].depth = d;
        work.push_back(i);
        return true;
      }
      return ins_[i].depth == d;
    };
    if (!reach(0, 0)) return false;
    while (!work.empty()) {
      const size_t i = work.back();
      work.pop_back();
      const Raw& r = ins_[i];
      const int64_t d = r.depth;
      if (r.op == compile::OP_ITER_NEXT) {
        // Pushes an item and true, or false alone; only followed by the conditional pop
        // that the loops compile to, the pair is one step: the item stays, or nothing
        // does and the jump is taken.
        if (i + 1 >= n || ins_[i + 1].op != compile::OP_JUMP_IF_FALSE_POP ||
            ins_[i + 1].is_target || d < 1) {
          return false;
        }
        ins_[i + 1].depth = d + 1;
        max_depth_ = std::max(max_depth_, d + 1);
        if (!reach(i + 2, d) || !reach(ins_[i + 1].target, d - 1)) return false;
        continue;
      }
      int64_t need, delta;
      Effect(r, &need, &delta);
      if (d < need) return false;
      const int64_t after = d + delta;
      switch (r.op) {
        case compile::OP_RETURN:
          break;
        case compile::OP_JUMP:
          if (!reach(r.target, after)) return false;
          break;
        case compile::OP_JUMP_IF_FALSE:
        case compile::OP_JUMP_IF_TRUE:
        case compile::OP_JUMP_IF_FALSE_POP:
        case compile::OP_JUMP_IF_TRUE_POP:
          if (!reach(r.target, after) || !reach(i + 1, after)) return false;
          break;
        default:
          if (!reach(i + 1, after)) return false;
      }
    }
    return true;
  }

  // Which instruction pushed each working value, followed along every path like the
  // depths (-1 where paths disagree), to find the constants whose value only one
  // instruction ever reads: those a struct or map literal takes as names or its type
  // need not be pushed at all. Skipped for very deep stacks.
  void Producers() {
    constexpr int64_t kMaxTracked = 256;
    const size_t n = ins_.size();
    sole_reader_.assign(n, kUnread);
    read_as_.assign(n, -1);
    if (max_depth_ > kMaxTracked) {
      sole_reader_.assign(n, kShared);
      return;
    }
    std::vector<std::vector<int32_t>> in(n);
    std::vector<bool> seen(n, false);
    std::vector<size_t> work;
    auto escape = [&](int32_t p) {
      if (p >= 0) sole_reader_[static_cast<size_t>(p)] = kShared;
    };
    auto flow = [&](size_t i, const std::vector<int32_t>& state) {
      if (i >= n) return;
      if (!seen[i]) {
        seen[i] = true;
        in[i] = state;
        work.push_back(i);
        return;
      }
      bool changed = false;
      for (size_t k = 0; k < state.size(); ++k) {
        if (in[i][k] != state[k] && in[i][k] != -1) {
          escape(in[i][k]);
          escape(state[k]);
          in[i][k] = -1;
          changed = true;
        } else if (in[i][k] != state[k]) {
          escape(state[k]);
        }
      }
      if (changed) work.push_back(i);
    };
    auto read = [&](const std::vector<int32_t>& state, size_t count, size_t reader) {
      for (size_t k = state.size() - count; k < state.size(); ++k) {
        const int32_t p = state[k];
        if (p < 0) continue;
        int32_t& r = sole_reader_[static_cast<size_t>(p)];
        const auto operand = static_cast<int32_t>(k - (state.size() - count));
        if (r == kUnread) {
          r = static_cast<int32_t>(reader);
          read_as_[static_cast<size_t>(p)] = operand;
        } else if (r != static_cast<int32_t>(reader) ||
                   read_as_[static_cast<size_t>(p)] != operand) {
          r = kShared;
        }
      }
    };
    flow(0, {});
    while (!work.empty()) {
      const size_t i = work.back();
      work.pop_back();
      const Raw& r = ins_[i];
      std::vector<int32_t> state = in[i];
      if (r.op == compile::OP_ITER_NEXT) {
        read(state, 1, i);
        state.pop_back();
        flow(ins_[i + 1].target, state);
        state.push_back(static_cast<int32_t>(i));
        flow(i + 2, state);
        continue;
      }
      int64_t need, delta;
      Effect(r, &need, &delta);
      if (r.op == compile::OP_RETURN) {
        read(state, std::min<size_t>(1, state.size()), i);
        continue;
      }
      read(state, static_cast<size_t>(need), i);
      if (r.op == compile::OP_JUMP_IF_FALSE || r.op == compile::OP_JUMP_IF_TRUE) {
        flow(r.target, state);
        flow(i + 1, state);
        continue;
      }
      state.resize(state.size() - static_cast<size_t>(need));
      for (int64_t k = 0; k < need + delta; ++k) state.push_back(static_cast<int32_t>(i));
      if (r.op == compile::OP_JUMP) {
        flow(r.target, state);
      } else if (r.op == compile::OP_JUMP_IF_FALSE_POP || r.op == compile::OP_JUMP_IF_TRUE_POP) {
        flow(r.target, state);
        flow(i + 1, state);
      } else {
        flow(i + 1, state);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      const int op = ins_[i].op;
      if (seen[i] && (op == compile::OP_MAKE_STRUCT || op == compile::OP_MAKE_MAP)) {
        producers_at_[i] = std::move(in[i]);
      }
    }
  }

  // A value pushed at p that only an ITER_NEW reads.
  bool OnlyIterated(size_t p) const {
    const int32_t r = sole_reader_[p];
    return r >= 0 && ins_[static_cast<size_t>(r)].op == compile::OP_ITER_NEW;
  }

  // Whether every read of the local `slot` takes the next item of the iterator it holds
  // (a `for` loop's step): the loop's iterator, which a script may also read by its
  // hidden name, then reaches no other code.
  bool OnlyIteratorReads(uint16_t slot) const {
    for (size_t j = 0; j < ins_.size(); ++j) {
      if (ins_[j].op == compile::OP_LOAD_LOCAL && ins_[j].operand == slot &&
          (j + 1 >= ins_.size() || ins_[j + 1].op != compile::OP_ITER_NEXT)) {
        return false;
      }
    }
    return true;
  }

  // The flags of a CALL at j for what follows it: 1 when only an ITER_NEW reads its
  // result, plus 4 when that ITER_NEW and a STORE_LOCAL of the iterator come right after it
  // with no jump to them (a `for` loop's start), plus 8 when only the loop's steps read
  // that local.
  uint32_t IterationCall(size_t j) const {
    if (!OnlyIterated(j)) return 0;
    if (!Op(j + 1, compile::OP_ITER_NEW) || !Op(j + 2, compile::OP_STORE_LOCAL)) return 1;
    return OnlyIteratorReads(ins_[j + 2].operand) ? 13 : 5;
  }

  // A value pushed at p that only a CALL reads, as its callee.
  bool OnlyCallee(size_t p) const {
    const int32_t r = sole_reader_[p];
    return r >= 0 && ins_[static_cast<size_t>(r)].op == compile::OP_CALL && read_as_[p] == 0;
  }

  // A str constant at p whose value only the literal at m reads.
  bool OnlyFor(int32_t p, size_t m) const {
    return p >= 0 && StrConst(static_cast<size_t>(p)) &&
           sole_reader_[static_cast<size_t>(p)] == static_cast<int32_t>(m);
  }
  // A LOAD_CONST at j that a struct or map literal takes without it being pushed.
  bool Elided(size_t j) const { return elided_.count(j) != 0; }

  // Decides which literals take their names from the decoded form: every name (and a
  // struct's type) a str constant read by nothing else.
  void FindConstantLiterals() {
    for (size_t m = 0; m < ins_.size(); ++m) {
      const Raw& r = ins_[m];
      if (r.depth < 0 || producers_at_.count(m) == 0) continue;
      if (r.op != compile::OP_MAKE_STRUCT && r.op != compile::OP_MAKE_MAP) continue;
      const std::vector<int32_t>& st = producers_at_.at(m);
      const size_t n = r.operand;
      const bool isStruct = r.op == compile::OP_MAKE_STRUCT;
      const size_t first = st.size() - 2 * n - (isStruct ? 1 : 0);
      std::vector<size_t> names;
      bool ok = true;
      for (size_t j = 0; j < n && ok; ++j) {
        ok = OnlyFor(st[first + 2 * j], m);
        if (ok) names.push_back(static_cast<size_t>(st[first + 2 * j]));
      }
      if (ok && isStruct) {
        ok = OnlyFor(st.back(), m);
        if (ok) names.push_back(static_cast<size_t>(st.back()));
      }
      if (!ok) continue;
      constant_literals_.insert(m);
      for (size_t p : names) elided_.insert(p);
      if (isStruct) FindConstantValues(m, st, first);
    }
  }

  // A struct literal whose code is nothing but its names, constant values and type, in
  // that order and without a jump into it, is made by one instruction at its start.
  void FindConstantValues(size_t m, const std::vector<int32_t>& st, size_t first) {
    const auto start = static_cast<size_t>(st[first]);
    if (m != start + (st.size() - first)) return;
    std::vector<uint32_t> values;
    for (size_t t = first; t < st.size(); ++t) {
      const auto p = static_cast<size_t>(st[t]);
      if (p != start + (t - first) || (p != start && ins_[p].is_target)) return;
      uint32_t k;
      if ((t - first) % 2 == 1) {
        if (!ConstSrc(p, &k)) return;
        values.push_back(k);
      }
    }
    if (ins_[m].is_target) return;
    constant_values_[start] = {m, std::move(values)};
  }

  // Finds the field assignments `local.name = value` whose value reads no other slot than
  // through straight-line code that cannot store into the local or run other code: the
  // assignment then reads the local in place (SET_FIELD_LK) and the load that pushed it
  // is dropped. The target is pushed first in its statement, so no instruction before it
  // merges the load into its own.
  void FindLocalFieldSets() {
    for (size_t j = 1; j < ins_.size(); ++j) {
      if (!Op(j, compile::OP_SET_FIELD) || !Free(j - 1) || !StrConst(j - 1)) continue;
      size_t p = 0;
      bool found = false;
      for (size_t q = j - 1; q-- > 0;) {
        if (sole_reader_[q] == static_cast<int32_t>(j) && read_as_[q] == 0) {
          p = q;
          found = true;
          break;
        }
        if (!InPlaceSafe(q)) break;
      }
      if (!found || ins_[p].op != compile::OP_LOAD_LOCAL || ins_[p].depth != 0 || Elided(p)) {
        continue;
      }
      bool safe = true;
      for (size_t q = p + 1; q < j && safe; ++q) {
        safe = !ins_[q].is_target && InPlaceSafe(q) &&
               !(ins_[q].op == compile::OP_STORE_LOCAL && ins_[q].operand == ins_[p].operand);
      }
      if (!safe) continue;
      elided_.insert(p);
      // Nothing between the load and the set calls out or is a jump target, so the load
      // need not even hold its place: no other code sees this stretch of the stack.
      vanishing_.insert(p);
      local_sets_[j] = ins_[p].operand;
    }
  }
  // The value at p that only the instruction at j reads, as its operand `operand`, when
  // the instructions between them neither store into `slot` nor jump elsewhere.
  bool ReadUnchanged(size_t p, size_t j, int32_t operand, size_t slot) const {
    if (sole_reader_[p] != static_cast<int32_t>(j) || read_as_[p] != operand) return false;
    for (size_t q = p + 1; q <= j; ++q) {
      const Raw& r = ins_[q];
      if (q < j && r.op == compile::OP_STORE_LOCAL && r.operand == slot) return false;
      if (IsJump(r.op) && (r.target <= p || r.target > j)) return false;
      if (r.op == compile::OP_ITER_NEXT || r.op == compile::OP_RETURN ||
          r.op == compile::OP_DEFER) {
        return false;
      }
    }
    return true;
  }
  static bool IsJump(int op) {
    return op == compile::OP_JUMP || op == compile::OP_JUMP_IF_FALSE ||
           op == compile::OP_JUMP_IF_TRUE || op == compile::OP_JUMP_IF_FALSE_POP ||
           op == compile::OP_JUMP_IF_TRUE_POP;
  }
  // The instruction before j that pushed what j reads as its operand `operand`, if the
  // producers were followed; the search stops at the start of the chunk.
  bool ProducerOf(size_t j, int32_t operand, size_t* p) const {
    constexpr size_t kMaxBack = 256;  // keeps decoding linear in long chunks
    for (size_t q = j; q-- > 0 && j - q <= kMaxBack;) {
      if (sole_reader_[q] == static_cast<int32_t>(j) && read_as_[q] == operand) {
        *p = q;
        return true;
      }
    }
    return false;
  }

  // `f"{x}"` is the concatenation of an empty constant and x: the text of x alone, made
  // without pushing the constant.
  void FindTextConcats() {
    for (size_t j = 0; j < ins_.size(); ++j) {
      if (ins_[j].op != compile::OP_CONCAT || ins_[j].depth < 0) continue;
      size_t p;
      if (!ProducerOf(j, 0, &p) || Elided(p) || !StrConst(p) ||
          !c_->Consts[ins_[p].operand].S().empty()) {
        continue;
      }
      elided_.insert(p);
      text_concats_.insert(j);
    }
  }

  // An f-string of several parts concatenates each part onto the text so far; the parts
  // stay on the stack instead and the last concatenation joins them all at once (CONCAT_N),
  // the ones before it doing nothing. Each of those leaves one more value on the stack
  // until the last: `chain_depth_` is what that adds to the deepest stack.
  void FindConcatChains() {
    constexpr size_t kMaxParts = 1024;
    std::unordered_map<size_t, size_t> parts;  // CONCAT -> the parts it would join
    std::unordered_map<size_t, size_t> next;   // inner CONCAT -> the one taking its text
    for (size_t j = 0; j < ins_.size(); ++j) {
      if (ins_[j].op != compile::OP_CONCAT || ins_[j].depth < 0 || ins_[j].is_target ||
          text_concats_.count(j) != 0) {
        continue;
      }
      size_t p;
      size_t n = 2;
      if (ProducerOf(j, 0, &p) && parts.count(p) != 0 && parts[p] < kMaxParts) {
        n = parts[p] + 1;
        concat_inner_.insert(p);
        next[p] = j;
      }
      parts[j] = n;
    }
    // Values held over, per instruction: one from just past each inner CONCAT up to the
    // last of its chain.
    std::vector<int64_t> held(ins_.size() + 1, 0);
    for (size_t p : concat_inner_) {
      size_t last = next.at(p);
      while (concat_inner_.count(last) != 0) last = next.at(last);
      held[p + 1] += 1;
      held[last + 1] -= 1;
    }
    int64_t extra = 0;
    for (size_t i = 0; i < ins_.size(); ++i) {
      extra += held[i];
      if (extra > 0 && ins_[i].depth >= 0) {
        chain_depth_ = std::max(chain_depth_, ins_[i].depth + extra + 2 - max_depth_);
      }
    }
    for (const auto& [j, n] : parts) {
      if (concat_inner_.count(j) == 0 && n > 2) concat_parts_[j] = static_cast<uint16_t>(n);
    }
  }

  // A call whose first argument is a local read unchanged until the call takes it from
  // the slot; a prelude push of a local list whose result is dropped then runs without
  // touching the list's reference count.
  void FindLocalFirstArgs() {
    for (size_t j = 0; j < ins_.size(); ++j) {
      if (ins_[j].op != compile::OP_CALL || ins_[j].operand < 2 || ins_[j].depth < 0) continue;
      size_t p;
      if (!ProducerOf(j, 1, &p) || Elided(p) || ins_[p].op != compile::OP_LOAD_LOCAL ||
          !ReadUnchanged(p, j, 1, ins_[p].operand)) {
        continue;
      }
      elided_.insert(p);
      local_args_[j] = ins_[p].operand;
    }
  }

  // A local read as the callee of the one CALL that reads it, unchanged until then: the
  // function can be lent to the call, since the slot holds it until the call returns.
  void FindLocalCallees() {
    for (size_t p = 0; p < ins_.size(); ++p) {
      if (ins_[p].op != compile::OP_LOAD_LOCAL || ins_[p].depth < 0 || Elided(p) ||
          !OnlyCallee(p) ||
          !ReadUnchanged(p, static_cast<size_t>(sole_reader_[p]), 0, ins_[p].operand)) {
        continue;
      }
      local_callees_.insert(p);
    }
  }

  // An instruction that neither jumps nor runs code other than its own.
  bool InPlaceSafe(size_t q) const {
    switch (ins_[q].op) {
      case compile::OP_LOAD_CONST:
      case compile::OP_LOAD_LOCAL:
      case compile::OP_STORE_LOCAL:
      case compile::OP_TRUE:
      case compile::OP_FALSE:
      case compile::OP_NULL:
      case compile::OP_UNIT:
      case compile::OP_LOAD_GLOBAL:
      case compile::OP_NEG:
      case compile::OP_NOT:
      case compile::OP_GET_INDEX:
      case compile::OP_GET_FIELD:
        return true;
      default:
        return IsArith(ins_[q].op) || IsCmp(ins_[q].op);
    }
  }

  // The constants a literal at m reads as names, in push order (a struct's type last).
  std::vector<Value> LiteralNames(size_t m) const {
    const std::vector<int32_t>& st = producers_at_.at(m);
    const size_t n = ins_[m].operand;
    const bool isStruct = ins_[m].op == compile::OP_MAKE_STRUCT;
    const size_t first = st.size() - 2 * n - (isStruct ? 1 : 0);
    std::vector<Value> names;
    for (size_t j = 0; j < n; ++j) {
      names.push_back(c_->Consts[ins_[static_cast<size_t>(st[first + 2 * j])].operand]);
    }
    if (isStruct) names.push_back(c_->Consts[ins_[static_cast<size_t>(st.back())].operand]);
    return names;
  }

  // A push of null in place of an elided load (a literal's name, a call's first local
  // argument) that the instruction before it may do along with its own.
  bool PlaceholderAt(size_t j) const {
    return j < ins_.size() && !ins_[j].is_target && Elided(j) && constant_values_.count(j) == 0 &&
           vanishing_.count(j) == 0;
  }

  // An instruction the one before it may take into its own: no jump leads to it and it
  // pushes something (an elided load holds its place on its own).
  bool Free(size_t j) const { return j < ins_.size() && !ins_[j].is_target && !Elided(j); }
  bool Op(size_t j, int op) const { return Free(j) && ins_[j].op == op; }

  // A constant operand: LOAD_CONST or one of the literal pushes.
  bool ConstSrc(size_t j, uint32_t* k) const {
    const size_t n = c_->Consts.size();
    switch (ins_[j].op) {
      case compile::OP_LOAD_CONST:
        *k = ins_[j].operand;
        return true;
      case compile::OP_NULL:
        *k = static_cast<uint32_t>(n);
        return true;
      case compile::OP_TRUE:
        *k = static_cast<uint32_t>(n + 1);
        return true;
      case compile::OP_FALSE:
        *k = static_cast<uint32_t>(n + 2);
        return true;
      case compile::OP_UNIT:
        *k = static_cast<uint32_t>(n + 3);
        return true;
      default:
        return false;
    }
  }
  // The value of constant k as ConstSrc numbers them.
  Value ConstValue(uint32_t k) const {
    const size_t n = c_->Consts.size();
    if (k < n) return c_->Consts[k];
    if (k == n) return Value();
    if (k == n + 1) return runtime::Bool(true);
    if (k == n + 2) return runtime::Bool(false);
    return runtime::Unit();
  }
  bool StrConst(size_t j) const {
    return ins_[j].op == compile::OP_LOAD_CONST && c_->Consts[ins_[j].operand].IsStr();
  }
  // A RETURN at j, or a JUMP at j to a RETURN: the position just past that RETURN.
  bool ReturnAt(size_t j, uint32_t* ip) const {
    if (!Free(j)) return false;
    size_t r = j;
    if (ins_[j].op == compile::OP_JUMP) r = ins_[j].target;
    if (r >= ins_.size() || ins_[r].op != compile::OP_RETURN) return false;
    *ip = static_cast<uint32_t>(ins_[r].next);
    return true;
  }

  // A two-operand operator at j whose operands come from `form` (0..4); takes a
  // following STORE_LOCAL or RETURN (arithmetic) or JUMP_IF_FALSE_POP (comparison)
  // along. Returns the instructions taken from j on.
  size_t Binop(size_t j, int form, Inst* in, bool* jumps) {
    const int op = ins_[j].op;
    in->op = static_cast<uint16_t>(
        IsArith(op) ? F_ADD_SS + kArithStride * (kFastForms * ArithIndex(op) + form)
                    : F_EQ_SS + kCmpStride * (kFastForms * (op - compile::OP_EQ) + form));
    in->ip = static_cast<uint32_t>(ins_[j].next);
    if (IsArith(op) && Op(j + 1, compile::OP_STORE_LOCAL)) {
      in->op++;
      in->c = ins_[j + 1].operand;
      return 2;
    }
    uint32_t ip;
    if (IsArith(op) && ReturnAt(j + 1, &ip)) {
      in->op += 2;
      in->c = ip;
      return 2;
    }
    // A RETURN that jumps lead to as well stays for them.
    if (IsArith(op) && j + 1 < ins_.size() && ins_[j + 1].op == compile::OP_RETURN &&
        !Elided(j + 1)) {
      in->op += 2;
      in->c = static_cast<uint32_t>(ins_[j + 1].next);
      return 1;
    }
    if (IsCmp(op) && Op(j + 1, compile::OP_JUMP_IF_FALSE_POP)) {
      in->op++;
      in->c = static_cast<uint32_t>(ins_[j + 1].target);
      *jumps = true;
      return 2;
    }
    return 1;
  }
  bool IsBinop(size_t j) const { return Free(j) && (IsArith(ins_[j].op) || IsCmp(ins_[j].op)); }

  // One instruction of the decoded form from the instructions at i; returns how many
  // it takes. Jump targets are left as instruction indices in b or c (*target_field).
  size_t Merge(size_t i, Inst* in, int* target_field) {
    const Raw& r = ins_[i];
    *in = Inst{0, 0, static_cast<uint32_t>(r.next), 0, 0};
    *target_field = 0;
    uint32_t k = 0;
    bool jumps = false;
    if (auto it = constant_values_.find(i); it != constant_values_.end()) {
      const size_t m = it->second.first;
      *in = Inst{F_MAKE_STRUCT_KC, static_cast<uint16_t>(ins_[m].operand),
                 static_cast<uint32_t>(ins_[m].next), 0, static_cast<uint32_t>(nstructs_++)};
      std::vector<Value> names = LiteralNames(m);
      std::string type(names.back().S());
      names.pop_back();
      std::unique_ptr<StructShape> shape = MakeShape(std::move(names), std::move(type));
      for (uint32_t v : it->second.second) shape->values.push_back(ConstValue(v));
      preset_shapes_.emplace_back(in->c, std::move(shape));
      return m - i + 1;
    }
    if (Elided(i)) {
      in->op = F_PLACEHOLDER;
      return 1;
    }
    if (r.op == compile::OP_LOAD_LOCAL) {
      in->a = r.operand;
      if (local_callees_.count(i) != 0) {
        in->op = F_LOCAL_CALLEE;
        if (PlaceholderAt(i + 1)) {
          in->b = 1;
          return 2;
        }
        return 1;
      }
      if (Op(i + 1, compile::OP_ITER_NEXT) && Op(i + 2, compile::OP_JUMP_IF_FALSE_POP) &&
          Op(i + 3, compile::OP_STORE_LOCAL)) {
        *in = Inst{F_FOR_NEXT, r.operand, static_cast<uint32_t>(ins_[i + 1].next),
                   static_cast<uint32_t>(ins_[i + 2].target), ins_[i + 3].operand};
        *target_field = 'b';
        return 4;
      }
      if (Free(i + 1) && Op(i + 2, compile::OP_GET_INDEX)) {
        const bool local = ins_[i + 1].op == compile::OP_LOAD_LOCAL;
        if (local || ConstSrc(i + 1, &k)) {
          *in = Inst{F_GET_INDEX_L, r.operand, static_cast<uint32_t>(ins_[i + 2].next),
                     local ? ins_[i + 1].operand : k, local ? 0u : 1u};
          return 3;
        }
      }
      if (Op(i + 1, compile::OP_CALL) && ins_[i + 1].operand == 1) {
        *in = Inst{F_CALL_LOCAL1, r.operand, static_cast<uint32_t>(ins_[i + 1].next),
                   IterationCall(i + 1), 0};
        return 2;
      }
      if (Free(i + 1) && IsBinop(i + 2)) {
        if (ins_[i + 1].op == compile::OP_LOAD_LOCAL) {
          in->b = ins_[i + 1].operand;
          const size_t took = 2 + Binop(i + 2, 3, in, &jumps);
          if (jumps) *target_field = 'c';
          return took;
        }
        if (ConstSrc(i + 1, &k)) {
          in->b = k;
          const size_t took = 2 + Binop(i + 2, 4, in, &jumps);
          if (jumps) *target_field = 'c';
          return took;
        }
      }
      uint32_t ip;
      if (ReturnAt(i + 1, &ip)) {
        *in = Inst{F_RETURN_LOCAL, r.operand, ip, 0, 0};
        return 2;
      }
      if (Free(i + 1) && StrConst(i + 1) && Op(i + 2, compile::OP_GET_FIELD) &&
          Op(i + 3, compile::OP_NULL) &&
          (Op(i + 4, compile::OP_EQ) || Op(i + 4, compile::OP_NEQ))) {
        const bool eq = ins_[i + 4].op == compile::OP_EQ;
        *in = Inst{static_cast<uint16_t>(eq ? F_FIELD_IS_NULL : F_FIELD_NOT_NULL), r.operand,
                   static_cast<uint32_t>(ins_[i + 2].next), ins_[i + 1].operand,
                   static_cast<uint32_t>(nhints_++)};
        return 5;
      }
      if (Free(i + 1) && StrConst(i + 1) && Op(i + 2, compile::OP_GET_FIELD)) {
        *in = Inst{F_GET_FIELD_LK, r.operand, static_cast<uint32_t>(ins_[i + 2].next),
                   ins_[i + 1].operand, static_cast<uint32_t>(nhints_++)};
        return 3;
      }
      // Two loads, unless the second begins a field read the next instruction takes.
      if (Op(i + 1, compile::OP_LOAD_LOCAL) &&
          !(Free(i + 2) && StrConst(i + 2) && Op(i + 3, compile::OP_GET_FIELD))) {
        in->op = F_LOCAL2;
        in->b = ins_[i + 1].operand;
        return 2;
      }
    }
    if ((r.op == compile::OP_LOAD_LOCAL || ConstSrc(i, &k)) && IsBinop(i + 1)) {
      const bool local = r.op == compile::OP_LOAD_LOCAL;
      in->a = 0;
      in->b = local ? r.operand : k;
      const size_t took = 1 + Binop(i + 1, local ? 1 : 2, in, &jumps);
      if (jumps) *target_field = 'c';
      return took;
    }
    if (ConstSrc(i, &k)) {
      uint32_t ip;
      if (ReturnAt(i + 1, &ip)) {
        *in = Inst{F_RETURN_CONST, 0, ip, k, 0};
        return 2;
      }
      if (StrConst(i)) {
        const size_t next = i + 1;
        if (Op(next, compile::OP_LOAD_GLOBAL) || Op(next, compile::OP_STORE_GLOBAL)) {
          const bool load = ins_[next].op == compile::OP_LOAD_GLOBAL;
          *in = Inst{static_cast<uint16_t>(load ? F_GLOBAL : F_STORE_GLOBAL_K),
                     static_cast<uint16_t>(load && OnlyCallee(next) ? 1 : 0),
                     static_cast<uint32_t>(ins_[next].next), k, static_cast<uint32_t>(nsites_++)};
          if (in->a != 0 && PlaceholderAt(next + 1)) {
            in->a |= 2;
            return 3;
          }
          // `pkg.member(...)`: the member is only called.
          if (load && in->a == 0 && Free(next + 1) && StrConst(next + 1) &&
              Op(next + 2, compile::OP_GET_FIELD) && OnlyCallee(next + 2)) {
            in->a = 4;
          }
          return 2;
        }
        if (Op(next, compile::OP_GET_FIELD) || Op(next, compile::OP_SET_FIELD)) {
          const bool get = ins_[next].op == compile::OP_GET_FIELD;
          *in = Inst{static_cast<uint16_t>(get ? F_GET_FIELD_K : F_SET_FIELD_K), 0,
                     static_cast<uint32_t>(ins_[next].next), k, static_cast<uint32_t>(nhints_++)};
          if (auto it = local_sets_.find(next); it != local_sets_.end()) {
            in->op = F_SET_FIELD_LK;
            in->a = it->second;
          }
          return 2;
        }
      }
      in->op = F_CONST;
      in->b = k;
      return 1;
    }
    // The instruction itself may be a jump target; only those merged after it may not.
    if (IsArith(r.op) || IsCmp(r.op)) {
      const size_t took = Binop(i, 0, in, &jumps);
      if (jumps) *target_field = 'c';
      return took;
    }
    in->a = r.operand;
    switch (r.op) {
      case compile::OP_LOAD_LOCAL:
        in->op = F_LOCAL;
        return 1;
      case compile::OP_STORE_LOCAL:
        in->op = F_STORE;
        return 1;
      case compile::OP_LOAD_GLOBAL:
        in->op = F_LOAD_GLOBAL;
        return 1;
      case compile::OP_STORE_GLOBAL:
        in->op = F_STORE_GLOBAL;
        return 1;
      case compile::OP_POP:
        in->op = F_POP;
        return 1;
      case compile::OP_NEG:
        in->op = F_NEG;
        return 1;
      case compile::OP_NOT:
        in->op = F_NOT;
        return 1;
      case compile::OP_NULL_COALESCE:
        in->op = F_NULL_COALESCE;
        return 1;
      case compile::OP_JUMP: {
        uint32_t ip;
        if (ReturnAt(i, &ip)) {
          in->op = r.depth == 0 ? F_RETURN_UNIT : F_RETURN;
          in->ip = ip;
          return 1;
        }
        in->op = F_JUMP;
        in->b = static_cast<uint32_t>(r.target);
        *target_field = 'b';
        return 1;
      }
      case compile::OP_JUMP_IF_FALSE:
      case compile::OP_JUMP_IF_TRUE:
      case compile::OP_JUMP_IF_FALSE_POP:
      case compile::OP_JUMP_IF_TRUE_POP:
        in->op = static_cast<uint16_t>(F_JUMP_IF_FALSE + (r.op - compile::OP_JUMP_IF_FALSE));
        in->b = static_cast<uint32_t>(r.target);
        *target_field = 'b';
        return 1;
      case compile::OP_CALL:
        in->op = F_CALL;
        in->b = IterationCall(i);
        if (auto it = local_args_.find(i); it != local_args_.end()) {
          in->op = F_CALL_LA;
          in->c = it->second;
          if (Op(i + 1, compile::OP_POP)) in->b |= 2;
        }
        return 1;
      case compile::OP_RETURN:
        in->op = r.depth == 0 ? F_RETURN_UNIT : F_RETURN;
        return 1;
      case compile::OP_DEFER:
        in->op = F_DEFER;
        return 1;
      case compile::OP_MAKE_LIST:
        in->op = F_MAKE_LIST;
        return 1;
      case compile::OP_MAKE_MAP:
        in->op = F_MAKE_MAP;
        if (constant_literals_.count(i) != 0) {
          in->op = F_MAKE_MAP_K;
          in->c = static_cast<uint32_t>(map_keys_.size());
          Code::LiteralKeys keys{LiteralNames(i), {}};
          for (const Value& k : keys.keys) keys.hashes.push_back(runtime::MapObj::Hash(k.S()));
          map_keys_.push_back(std::move(keys));
        }
        return 1;
      case compile::OP_MAKE_STRUCT:
        in->op = F_MAKE_STRUCT;
        in->c = static_cast<uint32_t>(nstructs_++);
        if (constant_literals_.count(i) != 0) {
          in->op = F_MAKE_STRUCT_K;
          std::vector<Value> names = LiteralNames(i);
          std::string type(names.back().S());
          names.pop_back();
          preset_shapes_.emplace_back(in->c, MakeShape(std::move(names), std::move(type)));
        }
        return 1;
      case compile::OP_GET_INDEX:
        in->op = F_GET_INDEX;
        return 1;
      case compile::OP_SET_INDEX:
        in->op = F_SET_INDEX;
        return 1;
      case compile::OP_GET_FIELD:
        in->op = F_GET_FIELD;
        return 1;
      case compile::OP_SET_FIELD:
        in->op = F_SET_FIELD;
        return 1;
      case compile::OP_TRY_Q:
        in->op = F_TRY_Q;
        return 1;
      case compile::OP_WRAP_RESULT:
        in->op = F_WRAP_RESULT;
        return 1;
      case compile::OP_ITER_NEW:
        in->op = F_ITER_NEW;
        if (Op(i + 1, compile::OP_STORE_LOCAL) && OnlyIteratorReads(ins_[i + 1].operand)) {
          in->b = 1;
        }
        return 1;
      case compile::OP_ITER_NEXT:  // Depths made sure a JUMP_IF_FALSE_POP follows
        *in = Inst{F_ITER_NEXT_JF, 0, static_cast<uint32_t>(r.next),
                   static_cast<uint32_t>(ins_[i + 1].target), 0};
        *target_field = 'b';
        return 2;
      case compile::OP_CONCAT:
        in->op = text_concats_.count(i) != 0 ? F_TEXT : F_CONCAT;
        if (concat_inner_.count(i) != 0) {
          in->op = F_NOP;
        } else if (auto it = concat_parts_.find(i); it != concat_parts_.end()) {
          in->op = F_CONCAT_N;
          in->a = it->second;
        }
        return 1;
      default:  // CLOSE; Scan refused every other opcode
        in->op = F_CLOSE;
        return 1;
    }
  }

  // The comparison of a merged compare-and-branch, 0 (EQ) to 5 (GTE), and its operand
  // form (code.h), or false for other instructions.
  static bool CmpJump(const Inst& in, int* cmp, int* form) {
    const int k = static_cast<int>(in.op) - F_EQ_SS;
    if (k < 0 || k >= 6 * kCmpStride * kFastForms || k % kCmpStride != 1) return false;
    *cmp = k / (kCmpStride * kFastForms);
    *form = (k % (kCmpStride * kFastForms)) / kCmpStride;
    return true;
  }
  static constexpr int kFormLL = 3;
  static constexpr int kFormLK = 4;

  // The loop's backward jump to its test takes the test's place at the bottom: the jump
  // to a compare-and-branch of locals and constants whose exit is just past the jump
  // becomes that test with the opposite comparison, branching back past the test when it
  // holds (each comparison's opposite is exactly its negation, NaN included, with the
  // same failures); one to a FOR_NEXT so exited becomes FOR_LOOP. A local stepped by an
  // int constant just before a compare-and-branch of it with a local or a constant
  // (`i = i + 1` then `i < n`) becomes one step. Targets are absolute here.
  void CloseLoops(std::vector<Inst>& insts, std::vector<int>* fields) const {
    static constexpr int kOpposite[6] = {1, 0, 5, 4, 3, 2};
    for (size_t e = 0; e < insts.size(); ++e) {
      if (insts[e].op != F_JUMP || insts[e].b > e) continue;
      const size_t t = insts[e].b;
      const Inst& test = insts[t];
      int cmp, form;
      if (CmpJump(test, &cmp, &form) && (form == kFormLL || form == kFormLK) && test.c == e + 1) {
        insts[e] = test;
        insts[e].op = static_cast<uint16_t>(F_EQ_SS + kCmpStride * (kFastForms * kOpposite[cmp] + form) + 1);
        insts[e].c = static_cast<uint32_t>(t + 1);
        (*fields)[e] = 'c';
      } else if (test.op == F_FOR_NEXT && test.b == e + 1) {
        insts[e] = test;
        insts[e].op = F_FOR_LOOP;
        insts[e].b = static_cast<uint32_t>(t + 1);
        (*fields)[e] = 'b';
      }
    }
    for (size_t e = 1; e < insts.size(); ++e) {
      const Inst& step = insts[e - 1];
      int cmp, form;
      if (step.op != F_ADD_LK_ST || step.a != step.c || !consts_[step.b].IsInt() ||
          !CmpJump(insts[e], &cmp, &form) || (form != kFormLL && form != kFormLK) ||
          insts[e].a != step.a) {
        continue;
      }
      insts[e - 1].op = static_cast<uint16_t>(F_STEP_EQ_LL + 2 * cmp + (form == kFormLK ? 1 : 0));
    }
  }

  // What each operand of an instruction names (code.h), for their encoding.
  enum Role : uint8_t { kPlain, kLocal, kConst, kHint, kSite };
  struct Roles {
    Role a = kPlain, b = kPlain, c = kPlain;
  };
  static Roles RolesOf(const Inst& in) {
    static constexpr Roles kSources[kFastForms] = {
        {kPlain, kPlain, kPlain}, {kPlain, kLocal, kPlain}, {kPlain, kConst, kPlain},
        {kLocal, kLocal, kPlain}, {kLocal, kConst, kPlain}};
    const int op = in.op;
    if (op >= F_ADD_SS && op < F_EQ_SS) {
      const int k = op - F_ADD_SS;
      Roles r = kSources[(k / kArithStride) % kFastForms];
      if (k % kArithStride == 1) r.c = kLocal;  // _ST; _RET holds an ip
      return r;
    }
    if (op >= F_EQ_SS && op < F_STEP_EQ_LL) {
      return kSources[((op - F_EQ_SS) / kCmpStride) % kFastForms];  // _JF: c is a jump
    }
    if (op >= F_STEP_EQ_LL && op < F_ADD_SS_F) return {kLocal, kConst, kLocal};
    switch (op) {
      case F_CONST:
      case F_RETURN_CONST:
        return {kPlain, kConst, kPlain};
      case F_LOCAL:
      case F_LOCAL_CALLEE:
      case F_STORE:
      case F_CALL_LOCAL1:
      case F_RETURN_LOCAL:
        return {kLocal, kPlain, kPlain};
      case F_LOCAL2:
        return {kLocal, kLocal, kPlain};
      case F_GLOBAL:
      case F_STORE_GLOBAL_K:
        return {kPlain, kConst, kSite};
      case F_CALL_LA:
        return {kPlain, kPlain, kLocal};
      case F_GET_INDEX_L:
        return {kLocal, in.c != 0 ? kConst : kLocal, kPlain};
      case F_GET_FIELD_K:
      case F_SET_FIELD_K:
        return {kPlain, kConst, kHint};
      case F_GET_FIELD_LK:
      case F_FIELD_IS_NULL:
      case F_FIELD_NOT_NULL:
      case F_SET_FIELD_LK:
        return {kLocal, kConst, kHint};
      case F_FOR_NEXT:
      case F_FOR_LOOP:
        return {kLocal, kPlain, kLocal};
      default:
        return {};
    }
  }
  // Turns slot, constant and site numbers into what the fast loop addresses with.
  static void Encode(std::vector<Inst>& insts, const CodeLayout& at) {
    for (size_t e = 0; e < insts.size(); ++e) {
      Inst& in = insts[e];
      const Roles r = RolesOf(in);
      auto encode = [&](Role role, uint32_t x) -> uint32_t {
        switch (role) {
          case kLocal:
            return x * static_cast<uint32_t>(sizeof(Value));
          case kConst:
            return at.From(e, at.consts + x * sizeof(Value));
          case kHint:
            return at.From(e, at.hints + x * sizeof(FieldHint));
          case kSite:
            return at.From(e, at.sites + x * sizeof(GlobalSite));
          default:
            return x;
        }
      };
      if (r.a == kLocal) in.a = static_cast<uint16_t>(in.a * 2);
      in.b = encode(r.b, in.b);
      in.c = encode(r.c, in.c);
    }
  }

  // False, with nothing placed, for a chunk whose block would be too large for its
  // instructions' 32-bit distances to what they address.
  bool Emit(Code* code) {
    const size_t n = ins_.size();
    std::vector<uint32_t> index(n + 1, 0);
    std::vector<int> fields;
    std::vector<Inst> insts;
    for (size_t i = 0; i < n;) {
      index[i] = static_cast<uint32_t>(insts.size());
      if (vanishing_.count(i) != 0) {
        ++i;
        continue;
      }
      Inst in;
      int field = 0;
      size_t took = 1;
      if (ins_[i].depth < 0) {
        // Unreached: no path leads here, so it never runs.
        in = Inst{F_END, 0, static_cast<uint32_t>(c_->Code.size()), 0, 0};
      } else {
        took = Merge(i, &in, &field);
      }
      for (size_t j = i + 1; j < i + took; ++j) index[j] = index[i];
      insts.push_back(in);
      fields.push_back(field);
      i += took;
    }
    index[n] = static_cast<uint32_t>(insts.size());
    insts.push_back(Inst{F_END, 0, static_cast<uint32_t>(c_->Code.size()), 0, 0});
    fields.push_back(0);
    for (size_t e = 0; e < insts.size(); ++e) {
      if (fields[e] == 'b') insts[e].b = index[insts[e].b];
      if (fields[e] == 'c') insts[e].c = index[insts[e].c];
    }
    CloseLoops(insts, &fields);
    // Jumps are stored relative to their own instruction.
    auto relative = [](size_t e, uint32_t target) {
      return static_cast<uint32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(e));
    };
    for (size_t e = 0; e < insts.size(); ++e) {
      if (fields[e] == 'b') insts[e].b = relative(e, insts[e].b);
      if (fields[e] == 'c') insts[e].c = relative(e, insts[e].c);
    }
    const CodeLayout at = CodeLayout::Of(consts_.size(), nhints_, nsites_, insts.size());
    if (at.bytes > static_cast<size_t>(INT32_MAX)) return false;
    Encode(insts, at);
    code->Place(std::move(consts_), nhints_, nsites_, insts);
    code->nstructs = nstructs_;
    code->structs = std::make_unique<StructSite[]>(nstructs_);
    for (auto& [site, shape] : preset_shapes_) {
      code->structs[site].shape.store(shape.release(), std::memory_order_relaxed);
    }
    code->literal_keys = std::move(map_keys_);
    return true;
  }

  const Chunk* c_;
  std::vector<Raw> ins_;
  std::vector<Value> consts_;  // the chunk's and the four added ones
  size_t nslots_ = 0;
  int64_t max_depth_ = 0;
  size_t nsites_ = 0;
  size_t nhints_ = 0;
  size_t nstructs_ = 0;
  static constexpr int32_t kUnread = -2;
  static constexpr int32_t kShared = -1;
  std::vector<int32_t> sole_reader_;  // per instruction: the one reader of its value
  std::vector<int32_t> read_as_;      // and which of that reader's operands it is
  std::unordered_map<size_t, std::vector<int32_t>> producers_at_;  // at literals only
  std::unordered_set<size_t> elided_;
  std::unordered_set<size_t> vanishing_;  // elided loads that push nothing at all
  std::unordered_map<size_t, uint16_t> local_sets_;    // SET_FIELD -> the local it sets
  std::unordered_map<size_t, uint16_t> local_args_;    // CALL -> the local of its first argument
  std::unordered_set<size_t> local_callees_;           // LOAD_LOCALs of a callee to lend
  std::unordered_set<size_t> text_concats_;            // CONCATs of an elided "" and a value
  std::unordered_set<size_t> concat_inner_;            // CONCATs whose text only the next one takes
  std::unordered_map<size_t, uint16_t> concat_parts_;  // the last of a chain -> its parts
  int64_t chain_depth_ = 0;
  std::unordered_set<size_t> constant_literals_;
  // The struct literals made of constants, by their first instruction: the MAKE_STRUCT
  // and the values' constants.
  std::unordered_map<size_t, std::pair<size_t, std::vector<uint32_t>>> constant_values_;
  std::vector<std::pair<size_t, std::unique_ptr<StructShape>>> preset_shapes_;
  std::vector<Code::LiteralKeys> map_keys_;
};

}  // namespace

CodeLayout CodeLayout::Of(size_t nconsts, size_t nhints, size_t nsites, size_t ninsts) {
  CodeLayout at;
  at.hints = at.consts + nconsts * sizeof(runtime::Value);
  at.sites = at.hints + nhints * sizeof(FieldHint);
  at.insts = at.sites + nsites * sizeof(GlobalSite);
  at.insts = (at.insts + 15) / 16 * 16;  // instructions start on 16 bytes
  at.bytes = at.insts + ninsts * sizeof(Inst);
  return at;
}

namespace {
constexpr std::align_val_t kBlockAlign{64};
}  // namespace

void Code::Place(std::vector<runtime::Value> k, size_t nhints, size_t nsites,
                 const std::vector<Inst>& in) {
  const CodeLayout at = CodeLayout::Of(k.size(), nhints, nsites, in.size());
  block_ = ::operator new(at.bytes, kBlockAlign);
  char* const base = static_cast<char*>(block_);
  auto* cs = reinterpret_cast<runtime::Value*>(base + at.consts);
  for (size_t i = 0; i < k.size(); ++i) new (&cs[i]) runtime::Value(std::move(k[i]));
  consts = {cs, k.size()};
  auto* hs = reinterpret_cast<FieldHint*>(base + at.hints);
  for (size_t i = 0; i < nhints; ++i) new (&hs[i]) FieldHint();
  hints = {hs, nhints};
  static std::atomic<uint64_t> next_site{1};
  auto* ss = reinterpret_cast<GlobalSite*>(base + at.sites);
  for (size_t i = 0; i < nsites; ++i) {
    new (&ss[i]) GlobalSite();
    ss[i].id = next_site.fetch_add(1, std::memory_order_relaxed);
  }
  sites = {ss, nsites};
  auto* is = reinterpret_cast<Inst*>(base + at.insts);
  std::copy(in.begin(), in.end(), is);
  insts = {is, in.size()};
}

Code::~Code() {
  if (block_ == nullptr) return;
  for (GlobalSite& s : sites) s.~GlobalSite();
  for (FieldHint& h : hints) h.~FieldHint();
  for (runtime::Value& v : consts) v.~Value();
  ::operator delete(block_, kBlockAlign);
}

const Code* AttachCode(const compile::Chunk* c) {
  runtime::Ref<Code> made = Decoder(c).Decode();
  made->Retain();  // the chunk's reference
  const runtime::Object* expected = nullptr;
  if (c->MachineCode.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    return made.get();
  }
  // Another thread attached its decoding first.
  made->Release();
  return static_cast<const Code*>(expected);
}

}  // namespace vorn::vm
