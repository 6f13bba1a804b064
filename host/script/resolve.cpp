// The interpreter's resolve pass: before a program runs, each name in its main level and in each
// of its routines is bound once to what it stands for, so that running the code looks nothing up
// by name. A variable gets a slot of its routine (the running call keeps the variable found for
// each slot); a call gets its built-in, N_PARAMS, or Late for the program's own routines and the
// module's, which may be defined or registered after the code is read (EXTPROC_DEFINE adds module
// routines while scripts run) and so are looked up at the first call and kept.
#include <string>
#include <unordered_map>
#include <vector>

#include "builtins.h"
#include "interpreter.h"

namespace kscript {

namespace {

// The variables of one routine (or one main level) as they are met.
class Slots {
 public:
  explicit Slots(std::vector<std::string> *names) : names_(names) {
    for (size_t i = 0; i < names->size(); ++i) index_.emplace((*names)[i], static_cast<int>(i));
  }
  int Of(const std::string &name) {
    auto it = index_.emplace(name, static_cast<int>(names_->size()));
    if (it.second) names_->push_back(name);
    return it.first->second;
  }

 private:
  std::vector<std::string> *names_;
  std::unordered_map<std::string, int> index_;
};

void BindVariable(Binding &b, const std::string &name, Slots &slots) {
  b.kind = Binding::Variable;
  b.slot = slots.Of(name);
}

// Binds every name of an expression tree. The tree is walked with a list of pending nodes, not
// by recursion: chains through first operands may be of any length.
void ResolveExpr(Expr &top, Slots &slots) {
  std::vector<Expr *> pending{&top};
  auto add = [&pending](const ExprPtr &e) {
    if (e) pending.push_back(e.get());
  };
  while (!pending.empty()) {
    Expr &e = *pending.back();
    pending.pop_back();
    if (e.kind == Expr::Variable) {
      if (e.text[0] == '!') {
        // An unknown one stays an error of the statement that reads it, when it runs.
        e.bound.kind = Binding::SystemVariable;
        e.bound.target = FindSystemVariable(e.text);
      } else {
        BindVariable(e.bound, e.text, slots);
      }
    } else if (e.kind == Expr::Call) {
      if (const Builtin *b = FindBuiltinFunction(e.text)) {
        e.bound.kind = Binding::Builtin;
        e.bound.target = b;
      } else if (e.text == "N_PARAMS") {
        e.bound.kind = Binding::NParams;
      } else {
        e.bound.kind = Binding::Late;
        e.bound.slot = slots.Of(e.text);
      }
    }
    add(e.base);
    add(e.other);
    add(e.third);
    add(e.tagIndex);
    for (const ExprPtr &item : e.items) add(item);
    for (const Arg &a : e.args) add(a.value);
    for (const Index &ix : e.indices) {
      add(ix.lo);
      add(ix.hi);
      add(ix.step);
    }
  }
}

// Statements nest no deeper than the parser's bound, so they are walked by recursion.
template <typename Procedures>
void ResolveBody(std::vector<Statement> &body, Slots &slots, const Procedures &procedures) {
  for (Statement &st : body) {
    if (st.kind == Statement::Assign || st.kind == Statement::For)
      BindVariable(st.bound, st.name, slots);
    if (st.kind == Statement::Procedure) {
      auto it = procedures.find(st.name);
      if (it != procedures.end()) {
        st.bound.kind = Binding::Builtin;
        st.bound.target = &it->second;
      } else {
        st.bound.kind = Binding::Late;
      }
    }
    for (ExprPtr *e : {&st.value, &st.limit, &st.step})
      if (*e) ResolveExpr(**e, slots);
    for (Arg &a : st.args)
      if (a.value) ResolveExpr(*a.value, slots);
    for (Index &ix : st.indices)
      for (ExprPtr *e : {&ix.lo, &ix.hi, &ix.step})
        if (*e) ResolveExpr(**e, slots);
    ResolveBody(st.body, slots, procedures);
    ResolveBody(st.otherwise, slots, procedures);
    for (CaseClause &c : st.clauses) {
      if (c.match) ResolveExpr(*c.match, slots);
      ResolveBody(c.body, slots, procedures);
    }
  }
}

}  // namespace

void Interpreter::Resolve(Program &program) {
  Slots main(&program.mainVariables);
  ResolveBody(program.main, main, BuiltinProcedures());
  for (const auto &r : program.routines) {
    // Parameters and keyword variables come first, in the order the definition names them.
    Slots slots(&r->variables);
    for (const std::string &p : r->params) slots.Of(p);
    for (const auto &k : r->keywords) slots.Of(k.second);
    ResolveBody(r->body, slots, BuiltinProcedures());
  }
}

}  // namespace kscript
