// The transformer encoders on Eigen: row-major float matrices mapped over the
// loaded weights, one text per forward pass, no padding.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/Core>
#include <unsupported/Eigen/SpecialFunctions>
#include <fmt/format.h>

#include "lumolib/embedding/transformer.hpp"
#include "lumolib/embedding/transformer_kernels.hpp"

namespace lumolib::embedding {

using wendro::fail;
using wendro::Result;

namespace {

using Index = Eigen::Index;
using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMap = Eigen::Map<const Mat>;
using RowMap = Eigen::Map<const Eigen::RowVectorXf>;

// ---- weights ----

struct Param {
  // Owns the numbers. The views below are built on each call instead of being stored, so a Param
  // can be moved into its layer without leaving a view on the old buffer.
  std::vector<float> v;
  Index rows = 0, cols = 0;
  CMap m() const { return CMap(v.data(), rows, cols); }
  RowMap row() const { return RowMap(v.data(), static_cast<Index>(v.size())); }
  // Unchecked pointer arithmetic: r must be below rows. For token and position tables, check_ids
  // and max_tokens() keep it so.
  RowMap row(Index r) const { return RowMap(v.data() + r * cols, cols); }
};

// Hands the checkpoint's tensors to the encoder, checking each shape.
class Store {
 public:
  // Keeps a reference, so the tensor map must outlive the Store. In the loaders it is their own
  // by-value parameter.
  explicit Store(NamedTensors& tensors) : tensors_(tensors) {}

  bool has(const std::string& name) const { return tensors_.count(name) != 0; }

  // Moves a tensor out of the map after an exact shape match. The entry is then erased, so a
  // second take of the same name fails as not found, and the values are not held twice while
  // loading.
  Result<Param> take(const std::string& name, std::vector<std::uint64_t> shape) {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) return fail(fmt::format("cannot find tensor {}", name));
    if (it->second.shape != shape)
      return fail(fmt::format("shape mismatch for {}, expected {}, got {}", name, shape_text(shape),
                              shape_text(it->second.shape)));
    Param p;
    p.rows = static_cast<Index>(shape.empty() ? 1 : shape[0]);
    // Two dimensions map directly: {30522, 768} gives 30522 rows of 768. One dimension becomes a
    // single row, so {768} ends as 1×768 after the next line, and an empty shape is 1×1.
    p.cols = static_cast<Index>(shape.size() < 2 ? (shape.empty() ? 1 : shape[0]) : shape[1]);
    if (shape.size() == 1) p.rows = 1;
    p.v = std::move(it->second.values);
    tensors_.erase(it);
    return p;
  }

 private:
  NamedTensors& tensors_;
};

// Up to this many tokens the projections run on the projection kernel.
constexpr Index kShortSequence = 16;

// Evaluates expr once and either moves its value into target or returns the error from the
// enclosing function, which must therefore return a Result itself. In a loader this drops the
// half-built encoder, whose unique_ptr frees it.
#define TRY_ASSIGN(target, expr)                              \
  do {                                                        \
    auto _r = (expr);                                         \
    if (!_r) return tl::unexpected(std::move(_r.error()));    \
    target = std::move(*_r);                                  \
  } while (0)

// A dense layer. The weight is stored as [out, in], one row per output value, so for tokens in
// rows the product is x · wᵀ.
struct Linear {
  Param w, b;
  bool bias = false;

  static Result<Linear> load(Store& s, const std::string& prefix, std::uint64_t in, std::uint64_t out,
                             bool with_bias = true) {
    Linear l;
    TRY_ASSIGN(l.w, s.take(prefix + ".weight", {out, in}));
    // Without a bias no `.bias` tensor is looked up, b stays empty, and the flag keeps the call
    // below from reading it.
    if (with_bias) {
      TRY_ASSIGN(l.b, s.take(prefix + ".bias", {out}));
      l.bias = true;
    }
    return l;
  }
  Mat operator()(const Mat& x) const {
    // Eigen leaves a freshly sized matrix uninitialized, so whichever branch runs has to write the
    // whole of y.
    Mat y(x.rows(), w.rows);
    if (x.rows() <= kShortSequence) {
      // A short text: the kernel reads each weight row once for all tokens,
      // in place, where a matrix product would first copy them into blocks.
      kernels::project_rows(x.data(), static_cast<std::size_t>(x.rows()), static_cast<std::size_t>(x.cols()),
                            w.v.data(), static_cast<std::size_t>(w.rows), y.data());
    } else {
      // noalias() lets Eigen write straight into y without a temporary, which holds because y
      // shares no memory with x or the weights.
      y.noalias() = x * w.m().transpose();
    }
    if (bias) y.rowwise() += b.row();
    return y;
  }
};

// Normalizes each token's row to mean 0 and variance 1, then applies the learned scale and shift.
// It works in place, so callers that still need the raw values must copy them first.
struct LayerNorm {
  Param g, b;
  float eps = 1e-12f;

  // The scale from `weight` (else `gamma`), the shift from `bias` (else `beta`).
  static Result<LayerNorm> load(Store& s, const std::string& prefix, std::uint64_t size, double eps) {
    LayerNorm n;
    n.eps = static_cast<float>(eps);
    std::string scale = prefix + ".weight", shift = prefix + ".bias";
    // The older name is used only if the newer one is absent. If neither exists, take() reports
    // the `.weight` name.
    if (!s.has(scale) && s.has(prefix + ".gamma")) scale = prefix + ".gamma";
    if (!s.has(shift) && s.has(prefix + ".beta")) shift = prefix + ".beta";
    TRY_ASSIGN(n.g, s.take(scale, {size}));
    TRY_ASSIGN(n.b, s.take(shift, {size}));
    return n;
  }
  void operator()(Mat& x) const {
    const float width = static_cast<float>(x.cols());
    for (Index r = 0; r < x.rows(); ++r) {
      // A view into x, not a copy: the edits below change the matrix itself.
      auto row = x.row(r);
      const float mean = row.sum() / width;
      row.array() -= mean;
      // The row is already centred, so its squared norm over the width is the variance. The row
      // (1, 3) has mean 2, becomes (−1, 1) and has variance 1.
      const float var = row.squaredNorm() / width;
      // eps sits inside the root, so with a positive eps a row of equal values turns into zeros
      // instead of dividing by zero.
      row *= 1.0f / std::sqrt(var + eps);
    }
    x.array().rowwise() *= g.row().array();
    x.rowwise() += b.row();
  }
};

// Divides by the root mean square without subtracting a mean, and has a scale but no shift.
struct RmsNorm {
  Param g;
  float eps = 1e-6f;
  static Result<RmsNorm> load(Store& s, const std::string& name, std::uint64_t size, double eps) {
    RmsNorm n;
    n.eps = static_cast<float>(eps);
    TRY_ASSIGN(n.g, s.take(name, {size}));
    return n;
  }
  // Each row of width g.cols (a row may hold several heads side by side).
  void operator()(Mat& x) const {
    // The width comes from the scale vector, not from x. With a scale of 128 values, a row of 2048
    // is treated as 16 separate heads; with a scale as wide as the row there is one segment per
    // token.
    const Index width = g.cols;
    for (Index r = 0; r < x.rows(); ++r)
      for (Index c = 0; c + width <= x.cols(); c += width) {
        auto seg = x.row(r).segment(c, width);
        // The mean of the squares over this segment alone, so one head's magnitude does not affect
        // another's. For (3, 4) it is 12.5.
        const float ms = seg.squaredNorm() / static_cast<float>(width);
        seg *= 1.0f / std::sqrt(ms + eps);
        seg.array() *= g.row().array();
      }
  }
};

// ---- element-wise functions ----

enum class Act : std::uint8_t { GeluErf, GeluTanh, Relu, Silu };

// Applies the function to each value in place. The gated feed-forward blocks pass it a copy of one
// half, or a separate projection, so that the other factor stays linear.
void activate(Mat& x, Act act) {
  switch (act) {
    case Act::GeluErf: {
      // erf a packet at a time (a rational approximation within a couple of
      // units in the last place), where the C library takes one value.
      const float k = static_cast<float>(std::numbers::sqrt2 / 2);
      // The exact GELU, x · Φ(x), with Φ written as (1 + erf(x / √2)) / 2.
      x.array() = 0.5f * x.array() * (1.0f + (x.array() * k).erf());
      break;
    }
    case Act::GeluTanh: {
      const float k = static_cast<float>(std::sqrt(2.0 / std::numbers::pi));
      // The tanh approximation of GELU. Its values differ slightly from the erf form, so the two
      // must not be swapped for a given checkpoint.
      x = x.unaryExpr([k](float v) { return 0.5f * v * (1.0f + std::tanh(k * (v + 0.044715f * v * v * v))); });
      break;
    }
    case Act::Relu: x = x.cwiseMax(0.0f); break;
    // x · sigmoid(x) written as one division. For a very negative value such as −100 the
    // exponential overflows to infinity and the quotient is −0, not NaN.
    case Act::Silu: x = x.unaryExpr([](float v) { return v / (1.0f + std::exp(-v)); }); break;
  }
}

// Turns each row of scores into weights that sum to 1. A row needs at least one finite score.
void softmax_rows(Mat& s) {
  for (Index r = 0; r < s.rows(); ++r) {
    auto row = s.row(r);
    // Subtracting the maximum does not change the result but keeps exp() from overflowing. Scores
    // (1000, 999) become exp(0) = 1 and exp(−1) ≈ 0.368, hence weights of about 0.731 and 0.269. A
    // score of −infinity becomes weight 0.
    const float top = row.maxCoeff();
    row = (row.array() - top).exp();
    row /= row.sum();
  }
}

// Multi-head attention over one sequence. q: [s, nq·d]; k, v: [s, nk·d]
// (query head h reads key/value head h / (nq / nk)). `bias(h, scores)` adds
// the head's position bias to its scaled scores.
template <typename Bias>
Mat attend(const Mat& q, const Mat& k, const Mat& v, Index nq, Index nk, Index d, float scale, Bias&& bias) {
  const Index s = q.rows();
  Mat ctx(s, nq * d);
  // One buffer serves the heads in turn, and each head's product overwrites it. Its size grows
  // with the square of the token count.
  Mat scores(s, s);
  // Query heads per key/value head; nq must be a multiple of nk. With nq = 8 and nk = 2 the group
  // is 4, so heads 0–3 read key/value head 0 and heads 4–7 read head 1.
  const Index group = nq / nk;
  for (Index h = 0; h < nq; ++h) {
    const Index kv = h / group;
    scores.noalias() = q.middleCols(h * d, d) * k.middleCols(kv * d, d).transpose();
    scores *= scale;
    // The bias goes in after the scaling, so it is not shrunk by it, and before the softmax, so
    // that a −infinity here removes a position completely.
    bias(h, scores);
    softmax_rows(scores);
    // Each output row is a weighted mean of the value rows. The head writes its own columns of
    // ctx, which leaves the heads side by side for the output projection.
    ctx.middleCols(h * d, d).noalias() = scores * v.middleCols(kv * d, d);
  }
  return ctx;
}

// For encoders whose positions are already part of the embeddings.
constexpr auto no_bias = [](Index, Mat&) {};

// Looks up one table row per id, in order, repeated ids included. The ids are not checked here, so
// check_ids must have passed first.
Mat gather_rows(const Param& table, std::span<const std::uint32_t> ids) {
  Mat x(static_cast<Index>(ids.size()), table.cols);
  for (size_t i = 0; i < ids.size(); ++i) x.row(static_cast<Index>(i)) = table.row(static_cast<Index>(ids[i]));
  return x;
}

HiddenStates to_hidden(const Mat& x) {
  HiddenStates out;
  out.tokens = static_cast<size_t>(x.rows());
  out.width = static_cast<size_t>(x.cols());
  // A straight copy suffices because Mat is row-major, the layout HiddenStates promises.
  out.values.assign(x.data(), x.data() + x.size());
  return out;
}

// Runs first in each forward(). The table lookups after it use the ids as row numbers without a
// check, and the softmax needs at least one token to take a maximum.
Result<void> check_ids(std::span<const std::uint32_t> ids, std::uint64_t vocab, std::size_t max_tokens) {
  if (ids.empty()) return fail("The encoder was given no tokens");
  if (ids.size() > max_tokens)
    return fail(fmt::format("The sequence of {} tokens is longer than the {} the encoder takes", ids.size(), max_tokens));
  for (auto id : ids)
    if (id >= vocab) return fail(fmt::format("Token id {} is outside the vocabulary of {}", id, vocab));
  return {};
}

// The loaders call this before they divide hidden by heads.
Result<void> check_heads(std::uint64_t hidden, std::uint64_t heads) {
  if (heads == 0) return fail("num_attention_heads must be at least 1");
  if (hidden == 0) return fail("hidden_size must be at least 1");
  return {};
}

std::string layer_prefix(std::string_view base, std::uint64_t i) { return fmt::format("{}encoder.layer.{}", base, i); }

// A bias of ALiBi slopes for a pass of `s` tokens: slope[h]·|i − j|.
auto alibi(const std::vector<float>& slopes) {
  // Captures the slopes by reference, so the vector must outlive the returned function; the
  // encoders pass their own member. With slope −0.5, tokens three apart lose 1.5 from their score,
  // a token's score with itself is unchanged, and both directions are treated alike.
  return [&slopes](Index h, Mat& scores) {
    const float m = slopes[static_cast<size_t>(h)];
    for (Index i = 0; i < scores.rows(); ++i)
      for (Index j = 0; j < scores.cols(); ++j) scores(i, j) += m * static_cast<float>(std::abs(j - i));
  };
}

// ---- BERT and XLM-RoBERTa ----

struct BertLayer {
  Linear q, k, v, o, inter, out;
  LayerNorm attn_norm, out_norm;
};

// Covers both BERT and XLM-RoBERTa, which share the layer arithmetic and differ here in how
// positions are numbered. The loader fills the public fields; forward() is const and keeps no
// state between texts.
class BertEncoder final : public TransformerEncoder {
 public:
  Param word, position, type;
  LayerNorm emb_norm;
  std::vector<BertLayer> layers;
  Index heads = 1, head_dim = 1;
  Act act = Act::GeluErf;
  std::uint64_t vocab = 0, positions = 0;
  bool roberta = false;
  std::uint32_t pad = 0;

  std::size_t max_tokens() const override {
    if (!roberta) return positions;
    // XLM-RoBERTa numbers real tokens from pad + 1, so the first pad + 1 rows of the table are not
    // available to them. With 514 positions and pad 1 the limit is 512, and the last token lands
    // on row 513, the final one.
    return positions > pad + 1 ? positions - pad - 1 : 0;
  }

  Result<HiddenStates> forward(std::span<const std::uint32_t> ids) const override {
    if (auto ok = check_ids(ids, vocab, max_tokens()); !ok) return tl::unexpected(ok.error());
    Mat x = gather_rows(word, ids);
    std::uint32_t count = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      Index pos = static_cast<Index>(i);
      // With pad 1 the ids 0, 5, 1, 2 get positions 2, 3, 1, 4: the padding token does not advance
      // the count. Plain BERT uses the index itself.
      if (roberta) pos = ids[i] == pad ? pad : pad + (++count);  // padding keeps the pad position
      // The input is a single text, so its tokens all take segment row 0 of the type table.
      x.row(static_cast<Index>(i)) += position.row(pos) + type.row(0);
    }
    emb_norm(x);
    // Keeps the dot products from growing with the head size; a head of 64 values gives 1/8.
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_dim)));
    for (const auto& l : layers) {
      Mat ctx = attend(l.q(x), l.k(x), l.v(x), heads, heads, head_dim, scale, no_bias);
      Mat a = l.o(ctx);
      // The residual needs the layer's input, so x must stay untouched until the feed-forward
      // output replaces it below.
      a += x;
      l.attn_norm(a);
      Mat i = l.inter(a);
      activate(i, act);
      x = l.out(i);
      // The second residual is the normalized attention output a, not the layer's original input.
      x += a;
      l.out_norm(x);
    }
    return to_hidden(x);
  }
};

// Filled by position in both loaders. The first seven members share a type, so reordering them
// would compile and silently mix up the sizes.
struct BertSizes {
  std::uint64_t vocab, hidden, layers, heads, intermediate, positions, types;
  double eps;
};

// The shared part of the BERT and XLM-RoBERTa loaders. It finds the name prefix, then takes the
// embeddings and the layers with shapes derived from the config, so a config that disagrees with
// the checkpoint fails here and not during a pass.
Result<std::unique_ptr<TransformerEncoder>> load_bert_like(NamedTensors& weights, const BertSizes& z, Act act,
                                                           bool roberta, std::uint32_t pad,
                                                           std::initializer_list<std::string_view> prefixes) {
  if (auto ok = check_heads(z.hidden, z.heads); !ok) return tl::unexpected(ok.error());
  Store s(weights);
  std::string base;
  // The first prefix under which the word embeddings exist wins. If none matches, base stays empty
  // and the take below reports the unprefixed name.
  for (auto p : prefixes)
    if (s.has(std::string(p) + "embeddings.word_embeddings.weight")) {
      base = p;
      break;
    }
  auto e = std::make_unique<BertEncoder>();
  // d is rounded down, and a is the width the heads really cover. 768 over 12 heads gives d = 64
  // and a = 768; 100 over 12 gives 8 and 96, and the output projection maps a back to the hidden
  // size.
  const std::uint64_t d = z.hidden / z.heads, a = d * z.heads;
  e->heads = static_cast<Index>(z.heads);
  e->head_dim = static_cast<Index>(d);
  e->act = act;
  e->vocab = z.vocab;
  e->positions = z.positions;
  e->roberta = roberta;
  e->pad = pad;
  TRY_ASSIGN(e->word, s.take(base + "embeddings.word_embeddings.weight", {z.vocab, z.hidden}));
  TRY_ASSIGN(e->position, s.take(base + "embeddings.position_embeddings.weight", {z.positions, z.hidden}));
  TRY_ASSIGN(e->type, s.take(base + "embeddings.token_type_embeddings.weight", {z.types, z.hidden}));
  // forward() reads row 0 of the type table, so an empty table must be refused.
  if (z.types == 0) return fail("type_vocab_size must be at least 1");
  TRY_ASSIGN(e->emb_norm, LayerNorm::load(s, base + "embeddings.LayerNorm", z.hidden, z.eps));
  for (std::uint64_t i = 0; i < z.layers; ++i) {
    const std::string p = layer_prefix(base, i);
    BertLayer l;
    TRY_ASSIGN(l.q, Linear::load(s, p + ".attention.self.query", z.hidden, a));
    TRY_ASSIGN(l.k, Linear::load(s, p + ".attention.self.key", z.hidden, a));
    TRY_ASSIGN(l.v, Linear::load(s, p + ".attention.self.value", z.hidden, a));
    TRY_ASSIGN(l.o, Linear::load(s, p + ".attention.output.dense", a, z.hidden));
    TRY_ASSIGN(l.attn_norm, LayerNorm::load(s, p + ".attention.output.LayerNorm", z.hidden, z.eps));
    TRY_ASSIGN(l.inter, Linear::load(s, p + ".intermediate.dense", z.hidden, z.intermediate));
    TRY_ASSIGN(l.out, Linear::load(s, p + ".output.dense", z.intermediate, z.hidden));
    TRY_ASSIGN(l.out_norm, LayerNorm::load(s, p + ".output.LayerNorm", z.hidden, z.eps));
    e->layers.push_back(std::move(l));
  }
  return std::unique_ptr<TransformerEncoder>(std::move(e));
}

// ---- JinaBert ----

struct JinaLayer {
  Linear q, k, v, o, gated, wo;
  LayerNorm attn_norm, mlp_norm;
};

// Has no position table: order enters only through the ALiBi bias on the attention scores. The
// position count from the config therefore acts purely as a length limit.
class JinaBertEncoder final : public TransformerEncoder {
 public:
  Param word, type;
  LayerNorm emb_norm;
  std::vector<JinaLayer> layers;
  std::vector<float> slopes;
  Index heads = 1, head_dim = 1, intermediate = 0;
  Act act = Act::GeluErf;
  std::uint64_t vocab = 0, positions = 0;

  std::size_t max_tokens() const override { return positions; }

  Result<HiddenStates> forward(std::span<const std::uint32_t> ids) const override {
    if (auto ok = check_ids(ids, vocab, max_tokens()); !ok) return tl::unexpected(ok.error());
    Mat x = gather_rows(word, ids);
    x.rowwise() += type.row(0);
    emb_norm(x);
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_dim)));
    for (const auto& l : layers) {
      Mat ctx = attend(l.q(x), l.k(x), l.v(x), heads, heads, head_dim, scale, alibi(slopes));
      Mat a = l.o(ctx);
      a += x;
      l.attn_norm(a);
      Mat u = l.gated(a);
      // gated(a) is twice the intermediate width. The left half is copied out and activated, then
      // multiplied by the untouched right half. JinaCodeBertEncoder uses the halves the other way
      // round.
      Mat g = u.leftCols(intermediate);
      activate(g, act);
      g.array() *= u.rightCols(intermediate).array();
      x = l.wo(g);
      x += a;
      l.mlp_norm(x);
    }
    return to_hidden(x);
  }
};

// Maps the config's activation to the ones activate() implements. Names for the same function
// share a case, and a kind without an implementation fails at load time.
Result<Act> jina_activation(const Activation& a) {
  switch (a.kind) {
    case Activation::Kind::Gelu: return Act::GeluErf;
    case Activation::Kind::NewGelu:
    case Activation::Kind::GeluPytorchTanh: return Act::GeluTanh;
    case Activation::Kind::Relu: return Act::Relu;
    case Activation::Kind::Silu:
    case Activation::Kind::Swish: return Act::Silu;
    default: return fail("The JinaBert encoder supports the activations gelu, gelu_new, gelu_pytorch_tanh, relu, silu and swish");
  }
}

// ---- JinaBert with query/key norms ----

struct JinaCodeLayer {
  Linear qkv, o, up, down;
  LayerNorm q_norm, k_norm, attn_norm, norm1, norm2;
};

// Differs from JinaBertEncoder in normalizing queries and keys and in an additional norm ahead of
// the feed-forward block. Positions again come from the ALiBi slopes alone.
class JinaCodeBertEncoder final : public TransformerEncoder {
 public:
  Param word, type;
  LayerNorm emb_norm;
  std::vector<JinaCodeLayer> layers;
  std::vector<float> slopes;
  Index heads = 1, head_dim = 1, intermediate = 0;
  std::uint64_t vocab = 0, positions = 0;
  double scale = 1;

  std::size_t max_tokens() const override { return positions; }

  Result<HiddenStates> forward(std::span<const std::uint32_t> ids) const override {
    if (auto ok = check_ids(ids, vocab, max_tokens()); !ok) return tl::unexpected(ok.error());
    Mat x = gather_rows(word, ids);
    x.rowwise() += type.row(0);
    emb_norm(x);
    const Index a = heads * head_dim;
    for (const auto& l : layers) {
      Mat qkv = l.qkv(x);
      // The columns lie in the order query, key, value, as the loader stacked them. These are
      // copies, so the norms below can change q and k in place.
      Mat q = qkv.leftCols(a), k = qkv.middleCols(a, a), v = qkv.rightCols(a);
      // The norm spans the full row, across the heads, before attend() splits it; the Qwen norms
      // work per head instead.
      l.q_norm(q);
      l.k_norm(k);
      Mat ctx = attend(q, k, v, heads, heads, head_dim, static_cast<float>(scale), alibi(slopes));
      Mat att = l.o(ctx);
      att += x;
      l.attn_norm(att);
      // norm1 works in place, so it gets a copy: att itself is still needed as the residual after
      // the feed-forward block.
      Mat h = att;
      l.norm1(h);
      Mat u = l.up(h);
      // Here the right half is activated and the left half is the linear factor. Swapping them
      // would still fit the shapes but change the output.
      Mat g = u.rightCols(intermediate);
      activate(g, Act::GeluErf);
      g.array() *= u.leftCols(intermediate).array();
      x = l.down(g);
      x += att;
      l.norm2(x);
    }
    return to_hidden(x);
  }
};

// ---- MPNet ----

struct MPNetLayer {
  Linear inter, q, k, v, o, out;
  LayerNorm attn_norm, out_norm;
};

// Uses two sources of position: a table added to the embeddings, and a learned bias per head and
// distance bucket that is added to the scores in each layer.
class MPNetEncoder final : public TransformerEncoder {
 public:
  Param word, position, relative;
  LayerNorm emb_norm;
  std::vector<MPNetLayer> layers;
  Index heads = 1, head_dim = 1;
  std::uint64_t vocab = 0, positions = 0, buckets = 32;
  std::uint32_t pad = 1;

  // As in XLM-RoBERTa, real tokens are numbered from pad + 1, so that many rows of the table are
  // lost to them.
  std::size_t max_tokens() const override { return positions > pad + 1 ? positions - pad - 1 : 0; }

  Result<HiddenStates> forward(std::span<const std::uint32_t> ids) const override {
    if (auto ok = check_ids(ids, vocab, max_tokens()); !ok) return tl::unexpected(ok.error());
    const auto s = static_cast<Index>(ids.size());
    Mat x = gather_rows(word, ids);
    const auto pos = mpnet_position_ids(ids, pad);
    for (Index i = 0; i < s; ++i) x.row(i) += position.row(pos[static_cast<size_t>(i)]);
    emb_norm(x);
    // The position bias, once per pass: [heads][s][s].
    std::vector<Mat> bias(static_cast<size_t>(heads), Mat(s, s));
    for (Index i = 0; i < s; ++i)
      for (Index j = 0; j < s; ++j) {
        // The offset is key minus query, and its sign matters: the two directions fall into
        // different halves of the bucket range. The table has one row per bucket and one column
        // per head.
        const auto b = relative_position_bucket(j - i, buckets);
        for (Index h = 0; h < heads; ++h) bias[static_cast<size_t>(h)](i, j) = relative.row(b)(h);
      }
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_dim)));
    for (const auto& l : layers) {
      // The same matrices serve every layer, since the bias depends on token distance and head but
      // not on the hidden states.
      Mat ctx = attend(l.q(x), l.k(x), l.v(x), heads, heads, head_dim, scale,
                       [&](Index h, Mat& scores) { scores += bias[static_cast<size_t>(h)]; });
      Mat a = l.o(ctx);
      a += x;
      l.attn_norm(a);
      Mat i = l.inter(a);
      activate(i, Act::GeluTanh);
      x = l.out(i);
      x += a;
      l.out_norm(x);
    }
    return to_hidden(x);
  }
};

// ---- Qwen2 and Qwen3 ----

struct QwenLayer {
  RmsNorm input_norm, post_norm, q_norm, k_norm;
  Linear q, k, v, o, gate, up, down;
  bool qk_norm = false;
};

// A pre-norm encoder: x is a running sum, and each block reads a normalized copy and adds its
// result. Tokens see themselves and earlier ones only, and positions enter by rotating queries and
// keys.
class QwenEncoder final : public TransformerEncoder {
 public:
  Param embed;
  std::vector<QwenLayer> layers;
  RmsNorm final_norm;
  Index heads = 1, kv_heads = 1, head_dim = 1;
  double theta = 10000;
  std::uint64_t vocab = 0, positions = 0;

  std::size_t max_tokens() const override { return positions; }

  // Rotates each head's halves by the position's angles: x·cos + rotate_half(x)·sin.
  void rope(Mat& x, Index n, const Mat& cos, const Mat& sin) const {
    // Value i is paired with value i + half, which needs an even head_dim; the loader checks that.
    const Index half = head_dim / 2;
    for (Index r = 0; r < x.rows(); ++r)
      for (Index h = 0; h < n; ++h) {
        auto seg = x.row(r).segment(h * head_dim, head_dim);
        for (Index i = 0; i < half; ++i) {
          // Both values are read before either is written, since each result needs the two old
          // ones. A quarter turn takes (1, 0) to (0, 1).
          const float a = seg(i), b = seg(i + half), c = cos(r, i), sn = sin(r, i);
          seg(i) = a * c - b * sn;
          seg(i + half) = b * c + a * sn;
        }
      }
  }

  Result<HiddenStates> forward(std::span<const std::uint32_t> ids) const override {
    if (auto ok = check_ids(ids, vocab, max_tokens()); !ok) return tl::unexpected(ok.error());
    const auto s = static_cast<Index>(ids.size());
    const Index half = head_dim / 2;
    // Computed once per pass, one row per token and one column per pair, and shared by the layers
    // and heads.
    Mat cos(s, half), sin(s, half);
    for (Index i = 0; i < half; ++i) {
      // Later pairs turn more slowly. With theta 10000 and head_dim 4 the rates are 1 and 0.01, so
      // position 3 has the angles 3 and 0.03. The angles are worked out in double and narrowed
      // only after the cosine and sine.
      const double inv = 1.0 / std::pow(theta, static_cast<double>(2 * i) / static_cast<double>(head_dim));
      for (Index p = 0; p < s; ++p) {
        cos(p, i) = static_cast<float>(std::cos(static_cast<double>(p) * inv));
        sin(p, i) = static_cast<float>(std::sin(static_cast<double>(p) * inv));
      }
    }
    // Sets the scores of later tokens to −infinity, which the softmax turns into weight 0. The
    // diagonal stays finite, so even the first row has something to normalize. The last token is
    // the one that sees the whole text.
    auto causal = [](Index, Mat& scores) {
      for (Index i = 0; i < scores.rows(); ++i)
        for (Index j = i + 1; j < scores.cols(); ++j) scores(i, j) = -std::numeric_limits<float>::infinity();
    };
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_dim)));
    Mat x = gather_rows(embed, ids);
    for (const auto& l : layers) {
      Mat h = x;
      l.input_norm(h);
      Mat q = l.q(h), k = l.k(h), v = l.v(h);
      // The norms come before the rotation; they scale individual values, so doing them afterwards
      // would give other results.
      if (l.qk_norm) {
        l.q_norm(q);
        l.k_norm(k);
      }
      rope(q, heads, cos, sin);
      // Keys may have fewer heads than queries. Values are not rotated: position affects which
      // tokens are attended to, not what is read from them.
      rope(k, kv_heads, cos, sin);
      x += l.o(attend(q, k, v, heads, kv_heads, head_dim, scale, causal));
      // Taken again from x, which now includes the attention output.
      h = x;
      l.post_norm(h);
      Mat g = l.gate(h);
      activate(g, Act::Silu);
      // The activated gate is multiplied value by value with a second, linear projection of the
      // same input.
      g.array() *= l.up(h).array();
      x += l.down(g);
    }
    // The layers leave the running sum unnormalized, so the last step has to do it.
    final_norm(x);
    return to_hidden(x);
  }
};

}  // namespace

// ---- public helpers ----

std::vector<float> alibi_slopes(std::size_t heads) {
  // The smallest power of two that is not below heads. The candidates then run evenly in the
  // exponent from −2^(−8/n2) down to −2^(−8); 8 heads get −1/2, −1/4 and so on to −1/256.
  std::size_t n2 = 1;
  while (n2 < heads) n2 *= 2;
  std::vector<float> candidates;
  for (std::size_t v = 1; v <= n2; ++v)
    candidates.push_back(-1.0f / std::pow(2.0f, static_cast<float>(8 * v) / static_cast<float>(n2)));
  if (n2 == heads) return candidates;
  std::vector<float> out;
  // For other head counts the odd indices come first, which are the slopes of half as many heads,
  // and the even ones fill the rest. With 12 heads n2 is 16: eight slopes from −1/2 to −1/256,
  // then −2^(−0.5), −2^(−1.5), −2^(−2.5) and −2^(−3.5).
  for (std::size_t i = 1; i < n2 && out.size() < heads; i += 2) out.push_back(candidates[i]);
  for (std::size_t i = 0; i < n2 && out.size() < heads; i += 2) out.push_back(candidates[i]);
  return out;
}

// Small distances get a bucket each and larger ones share buckets of growing width. With 32
// buckets, half is 16 and exact is 8: rel 3 gives 3, and rel −3 gives 19. At least 4 buckets are
// needed, or exact would be 0 and a divisor below.
std::uint32_t relative_position_bucket(std::int64_t rel, std::uint64_t buckets) {
  const std::uint64_t half = buckets / 2, exact = buckets / 4;
  const std::uint64_t m = static_cast<std::uint64_t>(rel < 0 ? -rel : rel);
  std::uint64_t value;
  if (m < exact) {
    value = m;
  } else {
    // Continues from exact on a log scale that reaches half at distance 128. With 32 buckets,
    // distance 20 gives 8 + 8 · ln 2.5 / ln 16 ≈ 10.6, so bucket 10.
    double v = static_cast<double>(exact) + std::log(static_cast<double>(m) / static_cast<double>(exact)) /
                                                std::log(128.0 / static_cast<double>(exact)) *
                                                static_cast<double>(half - exact);
    // Distances of 128 and more would run past the half; they share its last bucket, 15 of 32
    // buckets.
    v = std::max(0.0, std::min(v, static_cast<double>(half) - 1));
    value = static_cast<std::uint64_t>(v);
  }
  return static_cast<std::uint32_t>(rel < 0 ? value + half : value);
}

std::vector<std::uint32_t> mpnet_position_ids(std::span<const std::uint32_t> ids, std::uint32_t pad) {
  std::vector<std::uint32_t> out(ids.size());
  std::uint32_t count = 0;
  for (size_t j = 0; j < ids.size(); ++j) {
    const std::uint32_t mask = ids[j] != pad ? 1 : 0;
    count += mask;
    // The mask zeroes padding. With pad 1 the ids 0, 5, 1, 2 give 2, 3, 0, 4, whereas BertEncoder
    // leaves the padding token at position pad.
    out[j] = (count + pad) * mask;
  }
  return out;
}

// ---- loaders ----

Result<std::unique_ptr<TransformerEncoder>> load_bert_encoder(NamedTensors weights, const BertConfig& c) {
  // An activation other than Gelu and Relu falls through to the tanh form.
  Act act = c.hidden_act == BertActivation::Gelu ? Act::GeluErf
            : c.hidden_act == BertActivation::Relu ? Act::Relu
                                                   : Act::GeluTanh;
  BertSizes z{c.vocab_size, c.hidden_size, c.num_hidden_layers, c.num_attention_heads, c.intermediate_size,
              c.max_position_embeddings, c.type_vocab_size, c.layer_norm_eps};
  std::string model_prefix = c.model_type ? *c.model_type + "." : std::string("bert.");
  // Plain names are tried first, then the model type as a prefix, then `bert.`. The pad argument
  // has no effect here, since BertEncoder reads it only when roberta is set.
  return load_bert_like(weights, z, act, false, 0, {"", model_prefix, "bert."});
}

Result<std::unique_ptr<TransformerEncoder>> load_roberta_encoder(NamedTensors weights, const RobertaConfig& c) {
  Act act;
  if (c.hidden_act == "gelu") act = Act::GeluErf;
  else if (c.hidden_act == "gelu_new" || c.hidden_act == "gelu_pytorch_tanh" || c.hidden_act == "gelu_fast")
    act = Act::GeluTanh;
  else if (c.hidden_act == "relu") act = Act::Relu;
  else if (c.hidden_act == "silu" || c.hidden_act == "swish") act = Act::Silu;
  else return fail(fmt::format("unsupported hidden_act `{}`", c.hidden_act));
  // The id is narrowed to 32 bits below, where 4294967296 would silently become 0.
  if (c.pad_token_id > 0xffffffffu) return fail("pad_token_id is out of range");
  BertSizes z{c.vocab_size, c.hidden_size, c.num_hidden_layers, c.num_attention_heads, c.intermediate_size,
              c.max_position_embeddings, c.type_vocab_size, c.layer_norm_eps};
  return load_bert_like(weights, z, act, true, static_cast<std::uint32_t>(c.pad_token_id), {"", "roberta."});
}

Result<std::unique_ptr<TransformerEncoder>> load_jina_bert_encoder(NamedTensors weights, const JinaBertConfig& c) {
  if (auto ok = check_heads(c.hidden_size, c.num_attention_heads); !ok) return tl::unexpected(ok.error());
  auto act = jina_activation(c.hidden_act);
  if (!act) return tl::unexpected(act.error());
  Store s(weights);
  auto e = std::make_unique<JinaBertEncoder>();
  const std::uint64_t H = c.hidden_size, d = H / c.num_attention_heads, a = d * c.num_attention_heads,
                      I = c.intermediate_size;
  e->heads = static_cast<Index>(c.num_attention_heads);
  e->head_dim = static_cast<Index>(d);
  e->intermediate = static_cast<Index>(I);
  e->act = *act;
  e->vocab = c.vocab_size;
  e->positions = c.max_position_embeddings;
  // One slope per head; alibi() indexes this vector by head number.
  e->slopes = alibi_slopes(c.num_attention_heads);
  if (c.type_vocab_size == 0) return fail("type_vocab_size must be at least 1");
  TRY_ASSIGN(e->word, s.take("embeddings.word_embeddings.weight", {c.vocab_size, H}));
  TRY_ASSIGN(e->type, s.take("embeddings.token_type_embeddings.weight", {c.type_vocab_size, H}));
  TRY_ASSIGN(e->emb_norm, LayerNorm::load(s, "embeddings.LayerNorm", H, c.layer_norm_eps));
  for (std::uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = layer_prefix("", i);
    JinaLayer l;
    TRY_ASSIGN(l.q, Linear::load(s, p + ".attention.self.query", H, a));
    TRY_ASSIGN(l.k, Linear::load(s, p + ".attention.self.key", H, a));
    TRY_ASSIGN(l.v, Linear::load(s, p + ".attention.self.value", H, a));
    TRY_ASSIGN(l.o, Linear::load(s, p + ".attention.output.dense", a, H));
    TRY_ASSIGN(l.attn_norm, LayerNorm::load(s, p + ".attention.output.LayerNorm", H, c.layer_norm_eps));
    // Twice the intermediate width, because forward() splits the result into the activated half
    // and its factor.
    TRY_ASSIGN(l.gated, Linear::load(s, p + ".mlp.gated_layers", H, 2 * I, false));
    TRY_ASSIGN(l.wo, Linear::load(s, p + ".mlp.wo", I, H));
    TRY_ASSIGN(l.mlp_norm, LayerNorm::load(s, p + ".mlp.layernorm", H, c.layer_norm_eps));
    e->layers.push_back(std::move(l));
  }
  return std::unique_ptr<TransformerEncoder>(std::move(e));
}

Result<std::unique_ptr<TransformerEncoder>> load_jina_code_bert_encoder(NamedTensors weights, const JinaBertConfig& c) {
  if (auto ok = check_heads(c.hidden_size, c.num_attention_heads); !ok) return tl::unexpected(ok.error());
  Store s(weights);
  auto e = std::make_unique<JinaCodeBertEncoder>();
  const std::uint64_t H = c.hidden_size, d = H / c.num_attention_heads, a = d * c.num_attention_heads,
                      I = c.intermediate_size;
  const double eps = c.layer_norm_eps;
  e->heads = static_cast<Index>(c.num_attention_heads);
  e->head_dim = static_cast<Index>(d);
  e->intermediate = static_cast<Index>(I);
  e->vocab = c.vocab_size;
  e->positions = c.max_position_embeddings;
  e->scale = 1.0 / std::sqrt(static_cast<double>(d));
  // The bias of a pass is built for its own length from these slopes; no
  // table of every position pair is kept.
  e->slopes = alibi_slopes(c.num_attention_heads);
  if (c.type_vocab_size == 0) return fail("type_vocab_size must be at least 1");
  TRY_ASSIGN(e->word, s.take("embeddings.word_embeddings.weight", {c.vocab_size, H}));
  TRY_ASSIGN(e->type, s.take("embeddings.token_type_embeddings.weight", {c.type_vocab_size, H}));
  TRY_ASSIGN(e->emb_norm, LayerNorm::load(s, "embeddings.LayerNorm", H, eps));
  for (std::uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = layer_prefix("", i);
    JinaCodeLayer l;
    Linear q, k, v;
    TRY_ASSIGN(q, Linear::load(s, p + ".attention.self.query", H, a));
    TRY_ASSIGN(k, Linear::load(s, p + ".attention.self.key", H, a));
    TRY_ASSIGN(v, Linear::load(s, p + ".attention.self.value", H, a));
    // Builds the fused projection by hand. The weights are row-major with one row per output
    // value, so appending the three [a, H] blocks stacks them into [3a, H]. With a = H = 768 that
    // is 2304 rows of 768.
    l.qkv.bias = true;
    l.qkv.w.rows = static_cast<Index>(3 * a);
    l.qkv.w.cols = static_cast<Index>(H);
    l.qkv.b.rows = 1;
    l.qkv.b.cols = static_cast<Index>(3 * a);
    // The order fixes which output columns are query, key and value and must match the slicing in
    // forward(). Weights and biases are appended in the same order to stay aligned.
    for (const Linear* part : {&q, &k, &v}) {
      l.qkv.w.v.insert(l.qkv.w.v.end(), part->w.v.begin(), part->w.v.end());
      l.qkv.b.v.insert(l.qkv.b.v.end(), part->b.v.begin(), part->b.v.end());
    }
    TRY_ASSIGN(l.q_norm, LayerNorm::load(s, p + ".attention.self.layer_norm_q", H, eps));
    TRY_ASSIGN(l.k_norm, LayerNorm::load(s, p + ".attention.self.layer_norm_k", H, eps));
    TRY_ASSIGN(l.o, Linear::load(s, p + ".attention.output.dense", H, H));
    TRY_ASSIGN(l.attn_norm, LayerNorm::load(s, p + ".attention.output.LayerNorm", H, eps));
    TRY_ASSIGN(l.up, Linear::load(s, p + ".mlp.up_gated_layer", H, 2 * I, false));
    TRY_ASSIGN(l.down, Linear::load(s, p + ".mlp.down_layer", I, H));
    TRY_ASSIGN(l.norm1, LayerNorm::load(s, p + ".layer_norm_1", H, eps));
    TRY_ASSIGN(l.norm2, LayerNorm::load(s, p + ".layer_norm_2", H, eps));
    e->layers.push_back(std::move(l));
  }
  return std::unique_ptr<TransformerEncoder>(std::move(e));
}

Result<std::unique_ptr<TransformerEncoder>> load_mpnet_encoder(NamedTensors weights, const MPNetConfig& c) {
  if (auto ok = check_heads(c.hidden_size, c.num_attention_heads); !ok) return tl::unexpected(ok.error());
  if (c.pad_token_id > 0xffffffffu) return fail("pad_token_id is out of range");
  // relative_position_bucket() divides by a quarter of this count, which rounds to 0 below 4.
  if (c.relative_attention_num_buckets < 4) return fail("relative_attention_num_buckets must be at least 4");
  Store s(weights);
  auto e = std::make_unique<MPNetEncoder>();
  const std::uint64_t H = c.hidden_size, d = H / c.num_attention_heads, a = d * c.num_attention_heads,
                      I = c.intermediate_size;
  const double eps = c.layer_norm_eps;
  e->heads = static_cast<Index>(c.num_attention_heads);
  e->head_dim = static_cast<Index>(d);
  e->vocab = c.vocab_size;
  e->positions = c.max_position_embeddings;
  e->buckets = c.relative_attention_num_buckets;
  e->pad = static_cast<std::uint32_t>(c.pad_token_id);
  TRY_ASSIGN(e->word, s.take("embeddings.word_embeddings.weight", {c.vocab_size, H}));
  TRY_ASSIGN(e->position, s.take("embeddings.position_embeddings.weight", {c.max_position_embeddings, H}));
  TRY_ASSIGN(e->emb_norm, LayerNorm::load(s, "embeddings.LayerNorm", H, eps));
  for (std::uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = layer_prefix("", i);
    MPNetLayer l;
    TRY_ASSIGN(l.q, Linear::load(s, p + ".attention.attn.q", H, a));
    TRY_ASSIGN(l.k, Linear::load(s, p + ".attention.attn.k", H, a));
    TRY_ASSIGN(l.v, Linear::load(s, p + ".attention.attn.v", H, a));
    TRY_ASSIGN(l.o, Linear::load(s, p + ".attention.attn.o", H, H));
    TRY_ASSIGN(l.attn_norm, LayerNorm::load(s, p + ".attention.LayerNorm", H, eps));
    TRY_ASSIGN(l.inter, Linear::load(s, p + ".intermediate.dense", H, I));
    TRY_ASSIGN(l.out, Linear::load(s, p + ".output.dense", I, H));
    TRY_ASSIGN(l.out_norm, LayerNorm::load(s, p + ".output.LayerNorm", H, eps));
    e->layers.push_back(std::move(l));
  }
  // One table for the whole encoder, not one per layer. Its shape, buckets by heads, is what
  // forward() relies on when it indexes it.
  TRY_ASSIGN(e->relative, s.take("encoder.relative_attention_bias.weight", {c.relative_attention_num_buckets, c.num_attention_heads}));
  return std::unique_ptr<TransformerEncoder>(std::move(e));
}

Result<std::unique_ptr<TransformerEncoder>> load_qwen_encoder(NamedTensors weights, const QwenConfig& c,
                                                              QwenVariant variant) {
  if (auto ok = check_heads(c.hidden_size, c.num_attention_heads); !ok) return tl::unexpected(ok.error());
  // Without a setting, each query head has its own key/value head.
  const std::uint64_t kv = c.num_key_value_heads.value_or(c.num_attention_heads);
  // attend() divides the query heads into equal groups, so a remainder would point past the last
  // key/value head.
  if (kv == 0 || c.num_attention_heads % kv != 0)
    return fail("num_attention_heads must be a multiple of num_key_value_heads");
  // An explicit head size need not equal hidden / heads. With H = 1024, 16 heads and head_dim 128
  // the queries are 2048 wide, and o_proj brings them back to 1024.
  const std::uint64_t hd = c.head_dim.value_or(c.hidden_size / c.num_attention_heads);
  if (hd == 0 || hd % 2 != 0) return fail("the head size must be even");
  const bool qwen3 = variant == QwenVariant::Qwen3;
  // Unless the config decides, Qwen2 has biases on q, k and v, and Qwen3 has none. The output and
  // feed-forward projections are loaded without one in both.
  const bool bias = c.attention_bias.value_or(!qwen3);
  const std::uint64_t H = c.hidden_size, I = c.intermediate_size, nq = c.num_attention_heads;
  Store s(weights);
  auto e = std::make_unique<QwenEncoder>();
  e->heads = static_cast<Index>(nq);
  e->kv_heads = static_cast<Index>(kv);
  e->head_dim = static_cast<Index>(hd);
  e->theta = c.rope_theta;
  e->vocab = c.vocab_size;
  e->positions = c.max_position_embeddings;
  TRY_ASSIGN(e->embed, s.take("model.embed_tokens.weight", {c.vocab_size, H}));
  for (std::uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = fmt::format("model.layers.{}", i);
    QwenLayer l;
    TRY_ASSIGN(l.input_norm, RmsNorm::load(s, p + ".input_layernorm.weight", H, c.rms_norm_eps));
    TRY_ASSIGN(l.q, Linear::load(s, p + ".self_attn.q_proj", H, nq * hd, bias));
    TRY_ASSIGN(l.k, Linear::load(s, p + ".self_attn.k_proj", H, kv * hd, bias));
    TRY_ASSIGN(l.v, Linear::load(s, p + ".self_attn.v_proj", H, kv * hd, bias));
    TRY_ASSIGN(l.o, Linear::load(s, p + ".self_attn.o_proj", nq * hd, H, false));
    if (qwen3) {
      l.qk_norm = true;
      // Sized for one head, not for the full row, which is what makes RmsNorm treat the heads
      // separately.
      TRY_ASSIGN(l.q_norm, RmsNorm::load(s, p + ".self_attn.q_norm.weight", hd, c.rms_norm_eps));
      TRY_ASSIGN(l.k_norm, RmsNorm::load(s, p + ".self_attn.k_norm.weight", hd, c.rms_norm_eps));
    }
    TRY_ASSIGN(l.post_norm, RmsNorm::load(s, p + ".post_attention_layernorm.weight", H, c.rms_norm_eps));
    TRY_ASSIGN(l.gate, Linear::load(s, p + ".mlp.gate_proj", H, I, false));
    TRY_ASSIGN(l.up, Linear::load(s, p + ".mlp.up_proj", H, I, false));
    TRY_ASSIGN(l.down, Linear::load(s, p + ".mlp.down_proj", I, H, false));
    e->layers.push_back(std::move(l));
  }
  TRY_ASSIGN(e->final_norm, RmsNorm::load(s, "model.norm.weight", H, c.rms_norm_eps));
  return std::unique_ptr<TransformerEncoder>(std::move(e));
}

}  // namespace lumolib::embedding
