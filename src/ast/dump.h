// A compact S-expression text of a syntax tree, for tests and debugging.
#ifndef VORN_AST_DUMP_H_
#define VORN_AST_DUMP_H_

#include <string>

#include "ast/ast.h"

namespace vorn::ast {

struct DumpOptions {
  // Appends "@line:col" to each node that has a position.
  bool positions = false;
};

// One line per top-level declaration. The shapes, with [..] optional parts:
//   (import name) (import "path" as alias)
//   (type [pub] Name = T)  (type [pub] Name (field x T [default]) ...)
//   (fn [pub] name (params (a T) b) [-> T] (block ...))
//   (const Name [:T] value)  (enum [pub] Name (V a b) W)
//   (let [mut] x [:T] [init])  (= target value)  (return [x])  (defer x)
//   (break) (continue) (if c (block) [else]) (while c (block)) (for x it (block))
// An expression statement is its expression. Expressions:
//   name  1  2.5  "str"  `raw`  true  null  (fstr "text" expr ...)
//   (list ...) (map (k v) ...) (struct Name (f v) ...) (- x) (+ a b)
//   (call f args...) (index x i) (. x name) (? x) (if-expr c (block) [else])
//   (match x (arm pattern [(bind a b)] (block))) (fn (params ...) [-> T] (block))
// Types are written as in the source without blanks: int [int] Map[k,v]
// Result[T] T? struct{x:int,y:int=1} fn(int,str)->bool.
// An absent required part prints as <nil>.
std::string Dump(const File& file, DumpOptions opts = {});
std::string Dump(const Node* node, DumpOptions opts = {});

}  // namespace vorn::ast

#endif  // VORN_AST_DUMP_H_
