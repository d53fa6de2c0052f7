// The `metrics` package: classifier, regression, vector and text-generation scores.
// Scores are plain floats or maps; misuse is an Err of kind "metrics".
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stdlib/common/helpers.h"
#include "stdlib/common/package.h"
#include "stdlib/data/packages.h"

namespace vorn::stdlib {

using runtime::Args;
using runtime::Outcome;
using runtime::Value;

namespace {

constexpr const char* kKind = "metrics";
constexpr const char* kLengths = "arrays must be same non-zero length";

Value metricsErr(std::string_view msg) { return errRes(msg, kKind); }

// Labels are compared by their text from here on, whatever their runtime type. A value that is not
// a list gives an empty vector, not an error.
std::vector<std::string> toStrSlice(const Value& v) {
  std::vector<std::string> out;
  if (!v.IsList()) return out;
  for (const Value& item : v.AsList()->Snapshot()) out.push_back(item.String());
  return out;
}

// An item that is not a number becomes 0.0 instead of being dropped, so later items keep their
// positions and still pair up with the other vector.
std::vector<double> toFloatSlice(const Value& v) {
  std::vector<double> out;
  if (!v.IsList()) return out;
  for (const Value& item : v.AsList()->Snapshot()) {
    if (item.IsInt()) {
      out.push_back(static_cast<double>(item.I()));
    } else if (item.IsFloat()) {
      out.push_back(item.F());
    } else {
      out.push_back(0.0);
    }
  }
  return out;
}

using Tokens = std::vector<std::string_view>;

// Counts each run of n consecutive tokens, keyed by the tokens joined with spaces. For "a b a b"
// and n = 2 the result is "a b": 2 and "b a": 1. n must be at least 1, because the key starts from
// the first token.
std::unordered_map<std::string, int64_t> ngrams(const Tokens& toks, size_t n) {
  std::unordered_map<std::string, int64_t> out;
  if (toks.size() < n) return out;
  for (size_t i = 0; i + n <= toks.size(); ++i) {
    std::string key(toks[i]);
    for (size_t j = 1; j < n; ++j) {
      key += ' ';
      key += toks[i + j];
    }
    ++out[key];
  }
  return out;
}

// Geometric mean of the n-gram precisions for n = 1 to maxN, times a penalty for short hypotheses.
// Reference "the cat sat" against "the the cat" with maxN = 2 matches 2 of 3 words and 1 of 2
// pairs, so the score is sqrt(2/3 * 1/2), about 0.577.
double sentenceBLEU(const Tokens& ref, const Tokens& hyp, int64_t maxN) {
  if (hyp.empty()) return 0;
  double logSum = 0;
  for (int64_t n = 1; n <= maxN; ++n) {
    auto un = static_cast<size_t>(n);
    if (hyp.size() < un) return 0;
    auto refGrams = ngrams(ref, un);
    auto hypGrams = ngrams(hyp, un);
    int64_t matches = 0;
    for (const auto& [gram, count] : hypGrams) {
      auto it = refGrams.find(gram);
      // A gram counts at most as often as the reference has it, so repeating a matching word earns
      // nothing: "the" twice against once adds 1.
      if (it != refGrams.end()) matches += std::min(count, it->second);
    }
    // No smoothing is applied: one order without a match makes the whole score 0. Returning here
    // also keeps log(0) out of the sum.
    if (matches == 0) return 0;
    double candidates = static_cast<double>(hyp.size() - un + 1);
    logSum += std::log(static_cast<double>(matches) / candidates);
  }
  double r = static_cast<double>(ref.size());
  double h = static_cast<double>(hyp.size());
  // A hypothesis of 3 words against a reference of 6 is scaled by exp(1 - 2), about 0.368. h
  // cannot be 0, since an empty hypothesis returned at the top.
  double bp = h >= r ? 1.0 : std::exp(1.0 - r / h);
  return bp * std::exp(logSum / static_cast<double>(maxN));
}

// Longest common subsequence by the dynamic programme, keeping only two rows.
int64_t lcs(const Tokens& a, const Tokens& b) {
  // Column j stands for the first j tokens of b, so column 0 is the empty prefix and stays 0.
  std::vector<int64_t> prev(b.size() + 1, 0);
  std::vector<int64_t> cur(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = 0;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Equal tokens extend the best result of both shorter prefixes; otherwise the better of
      // dropping one token from a or from b carries over. For "a b c" and "a c" the last row is 0,
      // 1, 2, giving a length of 2.
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    // The finished row becomes `prev`, which is why the answer is read from there after the loop.
    // With an empty a it is still the initial zeros.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// F-measure over the common subsequence: its share of the hypothesis is the precision, its share
// of the reference the recall. With "a b c d" and "a c" the length is 2, so p = 1, r = 0.5 and the
// score is about 0.667.
double rougeL(const Tokens& ref, const Tokens& hyp) {
  if (ref.empty() || hyp.empty()) return 0;
  auto l = static_cast<double>(lcs(ref, hyp));
  double p = l / static_cast<double>(hyp.size());
  double r = l / static_cast<double>(ref.size());
  if (p + r == 0) return 0;
  return 2 * p * r / (p + r);
}

// Vectors of different lengths, empty ones and a vector of zeros all score 0 instead of raising an
// error.
double cosineSim(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // Taking the roots separately avoids forming na * nb, which could overflow for large components.
  double den = std::sqrt(na) * std::sqrt(nb);
  if (den == 0) return 0;
  return dot / den;
}

// A zero denominator gives 0, so a label that was never predicted has precision 0 and not NaN.
double ratio(int64_t num, int64_t den) {
  return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

double fMeasure(double p, double r) { return p + r == 0 ? 0.0 : 2 * p * r / (p + r); }

// Positions where neither side has the label are not counted, as none of the scores built on this
// needs them.
struct Counts {
  int64_t tp = 0, fp = 0, fn = 0;
};

// Counts over the positions of t; the caller has checked that p is long enough.
Counts countFor(const std::vector<std::string>& t, const std::vector<std::string>& p,
                const std::string& label) {
  Counts c;
  // Bounded by t, so surplus predictions at the end of p are ignored.
  for (size_t i = 0; i < t.size(); ++i) {
    bool isT = t[i] == label;
    bool isP = p[i] == label;
    if (isT && isP) ++c.tp;
    if (!isT && isP) ++c.fp;
    if (isT && !isP) ++c.fn;
  }
  return c;
}

// The two label lists of a paired member; false when p is shorter than a non-empty t.
bool labelPair(Args args, std::vector<std::string>* t, std::vector<std::string>* p) {
  *t = toStrSlice(args[0]);
  *p = toStrSlice(args[1]);
  return p->size() >= t->size();
}

// Without a third argument the positive class is the label whose text is "1".
std::string positiveLabel(Args args) { return args.size() > 2 ? args[2].String() : "1"; }

// Stricter than the other label scores: both lists must be non-empty and of equal length, where
// labelPair accepts empty lists and a longer p.
Outcome metricsAccuracy(Args args) {
  if (args.size() < 2) return metricsErr("metrics.accuracy(true, predicted)");
  std::vector<std::string> t = toStrSlice(args[0]);
  std::vector<std::string> p = toStrSlice(args[1]);
  if (t.empty() || t.size() != p.size()) return metricsErr(kLengths);
  int64_t same = 0;
  for (size_t i = 0; i < t.size(); ++i) same += t[i] == p[i] ? 1 : 0;
  return runtime::Float(ratio(same, static_cast<int64_t>(t.size())));
}

// precision, recall and f1 share their argument reading and counts.
template <typename Score>
Outcome binaryScore(Args args, std::string_view usage, Score score) {
  // Must come before labelPair, which indexes the first two arguments unchecked.
  if (args.size() < 2) return metricsErr(usage);
  std::vector<std::string> t, p;
  if (!labelPair(args, &t, &p)) return metricsErr(kLengths);
  return runtime::Float(score(countFor(t, p, positiveLabel(args))));
}

Outcome metricsPrecision(Args args) {
  return binaryScore(args, "metrics.precision(true, predicted, label?)",
                     [](const Counts& c) { return ratio(c.tp, c.tp + c.fp); });
}

Outcome metricsRecall(Args args) {
  return binaryScore(args, "metrics.recall(true, predicted, label?)",
                     [](const Counts& c) { return ratio(c.tp, c.tp + c.fn); });
}

// For true 1, 1, 1, 0 and predicted 1, 0, 0, 1 the counts are tp = 1, fp = 1, fn = 2. Precision is
// 0.5, recall about 0.333 and f1 0.4.
Outcome metricsF1(Args args) {
  return binaryScore(args, "metrics.f1(true, predicted, label?)", [](const Counts& c) {
    return fMeasure(ratio(c.tp, c.tp + c.fp), ratio(c.tp, c.tp + c.fn));
  });
}

// Every distinct label of t and of all of p, in byte order, with its position.
std::map<std::string, size_t> labelSet(const std::vector<std::string>& t,
                                       const std::vector<std::string>& p) {
  std::map<std::string, size_t> labels;
  for (const std::string& s : t) labels.emplace(s, 0);
  for (const std::string& s : p) labels.emplace(s, 0);
  size_t i = 0;
  // Positions can be given only once all labels are in, since a later insertion may sort before
  // earlier ones. The order is textual: "10" comes before "2".
  for (auto& [label, pos] : labels) pos = i++;
  return labels;
}

Outcome metricsConfusion(Args args) {
  if (args.size() < 2) return metricsErr("metrics.confusion_matrix(true, predicted)");
  std::vector<std::string> t, p;
  if (!labelPair(args, &t, &p)) return metricsErr(kLengths);
  std::map<std::string, size_t> labels = labelSet(t, p);
  size_t n = labels.size();
  std::vector<std::vector<int64_t>> cells(n, std::vector<int64_t>(n, 0));
  // Rows are true labels and columns predicted ones. The lookups insert nothing, because labelSet
  // has already taken in all labels of both lists. True a, b, b with predicted a, a, b gives the
  // rows 1, 0 and 1, 1.
  for (size_t i = 0; i < t.size(); ++i) ++cells[labels[t[i]]][labels[p[i]]];
  std::vector<Value> names;
  for (const auto& entry : labels) names.push_back(runtime::Str(entry.first));
  std::vector<Value> rows;
  for (const auto& row : cells) {
    std::vector<Value> r;
    for (int64_t c : row) r.push_back(runtime::Int(c));
    rows.push_back(runtime::List(std::move(r)));
  }
  Value out = runtime::NewMap();
  out.AsMap()->Set("labels", runtime::List(std::move(names)));
  out.AsMap()->Set("matrix", runtime::List(std::move(rows)));
  return out;
}

Outcome metricsReport(Args args) {
  if (args.size() < 2) return metricsErr("metrics.classification_report(true, predicted)");
  std::vector<std::string> t, p;
  if (!labelPair(args, &t, &p)) return metricsErr(kLengths);
  Value out = runtime::NewMap();
  // Each label is scored in turn as the positive class, with one pass over the lists per label.
  for (const auto& entry : labelSet(t, p)) {
    Counts c = countFor(t, p, entry.first);
    double prec = ratio(c.tp, c.tp + c.fp);
    double rec = ratio(c.tp, c.tp + c.fn);
    Value m = runtime::NewMap();
    m.AsMap()->Set("precision", runtime::Float(prec));
    m.AsMap()->Set("recall", runtime::Float(rec));
    m.AsMap()->Set("f1", runtime::Float(fMeasure(prec, rec)));
    // tp + fn is how often the label occurs in the true list; a label that was only predicted has
    // support 0.
    m.AsMap()->Set("support", runtime::Int(c.tp + c.fn));
    out.AsMap()->Set(entry.first, m);
  }
  return out;
}

Outcome metricsBleu(Args args) {
  if (args.size() < 2) return metricsErr("metrics.bleu(reference, hypothesis, n?)");
  // A third argument that is not an integer or is below 1 leaves the default of 4 standing.
  int64_t n = 4;
  if (args.size() > 2) {
    int64_t k = 0;
    if (runtime::AsInt(args[2], &k, nullptr) && k >= 1) n = k;
  }
  // The tokens are string views, so the texts are held in locals that outlive the scoring.
  std::string ref = args[0].String();
  std::string hyp = args[1].String();
  return runtime::Float(sentenceBLEU(textWords(ref), textWords(hyp), n));
}

Outcome metricsRougeL(Args args) {
  if (args.size() < 2) return metricsErr("metrics.rouge_l(reference, hypothesis)");
  std::string ref = args[0].String();
  std::string hyp = args[1].String();
  return runtime::Float(rougeL(textWords(ref), textWords(hyp)));
}

Outcome metricsCosine(Args args) {
  if (args.size() < 2) return metricsErr("metrics.cosine(a, b)");
  return runtime::Float(cosineSim(toFloatSlice(args[0]), toFloatSlice(args[1])));
}

// mse, mae and r2: the two vectors, or false when p is shorter than t.
bool numberPair(Args args, std::vector<double>* t, std::vector<double>* p) {
  *t = toFloatSlice(args[0]);
  *p = toFloatSlice(args[1]);
  return p->size() >= t->size();
}

// Mean of `term` over the differences true minus predicted, taken over the length of t. For true
// 1, 2, 3 and predicted 1, 2, 5 the differences are 0, 0 and -2, so mse is 4/3 and mae 2/3.
template <typename Term>
Outcome meanError(Args args, std::string_view usage, Term term) {
  if (args.size() < 2) return metricsErr(usage);
  std::vector<double> t, p;
  if (!numberPair(args, &t, &p)) return metricsErr(kLengths);
  // An empty t, which also results from a non-list argument, gives 0.0 and avoids dividing by
  // zero.
  if (t.empty()) return runtime::Float(0.0);
  double sum = 0;
  for (size_t i = 0; i < t.size(); ++i) sum += term(t[i] - p[i]);
  return runtime::Float(sum / static_cast<double>(t.size()));
}

Outcome metricsMSE(Args args) {
  return meanError(args, "metrics.mse(true, predicted)", [](double d) { return d * d; });
}

Outcome metricsMAE(Args args) {
  return meanError(args, "metrics.mae(true, predicted)", [](double d) { return std::fabs(d); });
}

// One minus the squared error relative to that of always predicting the mean. True 1, 2, 3 with
// predicted 1, 2, 4 gives total 2 and residual 1, so 0.5. Predictions worse than the mean make it
// negative.
Outcome metricsR2(Args args) {
  if (args.size() < 2) return metricsErr("metrics.r2(true, predicted)");
  std::vector<double> t, p;
  if (!numberPair(args, &t, &p)) return metricsErr(kLengths);
  if (t.empty()) return runtime::Float(0.0);
  double mean = 0;
  for (double x : t) mean += x;
  mean /= static_cast<double>(t.size());
  double total = 0, residual = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    total += (t[i] - mean) * (t[i] - mean);
    residual += (t[i] - p[i]) * (t[i] - p[i]);
  }
  // When all true values are equal there is no variance to explain, and the result is 0 even for
  // exact predictions.
  if (total == 0) return runtime::Float(0.0);
  return runtime::Float(1 - residual / total);
}

}  // namespace

// The number after each function matches the arguments its usage text lists, optional ones
// included, so it has to change along with the signature.
Value packageMetrics() {
  Value p = pkg();
  set(p, "accuracy", metricsAccuracy, 2);
  set(p, "precision", metricsPrecision, 3);
  set(p, "recall", metricsRecall, 3);
  set(p, "f1", metricsF1, 3);
  set(p, "confusion_matrix", metricsConfusion, 2);
  set(p, "classification_report", metricsReport, 2);
  set(p, "bleu", metricsBleu, 3);
  set(p, "rouge_l", metricsRougeL, 2);
  set(p, "cosine", metricsCosine, 2);
  set(p, "mse", metricsMSE, 2);
  set(p, "mae", metricsMAE, 2);
  set(p, "r2", metricsR2, 2);
  return p;
}

}  // namespace vorn::stdlib
