// HTML conversion over a gumbo DOM: a readable-article choice that scores
// the page's containers by their paragraphs, and a renderer that writes the
// chosen element as Markdown-like text wrapped at a fixed width. Scripts,
// styles, forms and every attribute other than a link target are dropped.
#include "wendro/fetch/html.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

#include <gumbo.h>

#include "wendro/core/utf8.hpp"

namespace wendro::fetch {

namespace {

using Output = std::unique_ptr<GumboOutput, void (*)(GumboOutput*)>;

// The deleter destroys the tree with the same options it was parsed with, as gumbo requires. Node
// pointers taken from the tree, such as Article::content, are valid only while this object lives.
Output parse_html(std::string_view html) {
  return Output(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
                [](GumboOutput* out) { gumbo_destroy_output(&kGumboDefaultOptions, out); });
}

// The renderer, the text counts and the scoring all share this list, so an element's score does
// not draw on text that would be dropped. Such an element is skipped with its whole subtree.
bool is_dropped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_HEAD: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_SVG: case GUMBO_TAG_MATH: case GUMBO_TAG_CANVAS: case GUMBO_TAG_FORM:
    case GUMBO_TAG_INPUT: case GUMBO_TAG_BUTTON: case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_TITLE: case GUMBO_TAG_AUDIO: case GUMBO_TAG_VIDEO:
      return true;
    default:
      return false;
  }
}

// Elements that stand as paragraphs of their own. Headings, lists, quotes, tables and pre are
// missing because element() handles them before it asks.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_DL: case GUMBO_TAG_DD: case GUMBO_TAG_DT:
    case GUMBO_TAG_CENTER: case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_BODY: case GUMBO_TAG_HTML:
    case GUMBO_TAG_FIELDSET: case GUMBO_TAG_CAPTION:
      return true;
    default:
      return false;
  }
}

// Returns 0 for anything but a heading, so the result serves both as the test and as the number of
// # signs.
int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

// ---- renderer ----

class Renderer {
 public:
  explicit Renderer(std::size_t width) : width_(width) {}

  // Walks the tree in document order. Text gathers in inline_ until a block ends; flush or
  // flush_pre then turns it into lines. Comments and other node types add nothing.
  void node(const GumboNode* n) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
        inline_text(n->v.text.text);
        return;
      case GUMBO_NODE_WHITESPACE:
        if (pre_depth_ > 0) {
          inline_raw(n->v.text.text);
        } else {
          // White space between elements becomes at most one space, and it is written only if more
          // text follows. At the start of a line it is dropped.
          pending_space_ = !inline_.empty();
        }
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(n);
        return;
      case GUMBO_NODE_DOCUMENT:
        children(n);
        return;
      default:
        return;
    }
  }

  // Writes the text still held in the buffer, drops blank lines at the end and closes each line
  // with a newline. A page without text gives an empty string.
  std::string finish() {
    flush();
    while (!lines_.empty() && lines_.back().empty()) lines_.pop_back();
    std::string out;
    for (const auto& line : lines_) {
      out += line;
      out += '\n';
    }
    return out;
  }

 private:
  void children(const GumboNode* n) {
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) node(static_cast<const GumboNode*>(kids.data[i]));
  }

  void wrap_inline(const GumboNode* n, std::string_view mark) {
    inline_raw_mark(mark);
    children(n);
    inline_raw_mark(mark);
  }

  void element(const GumboNode* n) {
    const GumboTag tag = n->v.element.tag;
    if (is_dropped(tag)) return;
    if (const int level = heading_level(tag)) {
      block_break();
      inline_raw(std::string(static_cast<std::size_t>(level), '#') + " ");
      children(n);
      block_break();
      return;
    }
    switch (tag) {
      case GUMBO_TAG_BR:
        // Ends the line without a blank one, unlike block_break, which separates paragraphs.
        flush();
        return;
      case GUMBO_TAG_HR:
        // emit_line writes straight to lines_, so the text in the buffer has to be flushed first
        // or it would appear below the rule.
        block_break();
        emit_line("---");
        blank_line();
        return;
      case GUMBO_TAG_EM: case GUMBO_TAG_I:
        wrap_inline(n, "*");
        return;
      case GUMBO_TAG_DT:
        block_break();
        wrap_inline(n, "*");
        block_break();
        return;
      case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
        wrap_inline(n, "**");
        return;
      case GUMBO_TAG_CODE:
        // Inside pre the fence already marks the text as code, and backticks would show up as part
        // of it.
        if (pre_depth_ > 0) {
          children(n);
        } else {
          wrap_inline(n, "`");
        }
        return;
      case GUMBO_TAG_A: {
        const GumboAttribute* href = gumbo_get_attribute(&n->v.element.attributes, "href");
        const std::string_view target = href ? std::string_view(href->value) : std::string_view();
        // Only absolute web links show their target. A relative link, a page anchor or a mailto
        // link keeps its text alone.
        const bool show = target.starts_with("http://") || target.starts_with("https://");
        if (show) inline_raw_mark("[");
        children(n);
        if (show) inline_raw_mark("](" + std::string(target) + ")");
        return;
      }
      case GUMBO_TAG_IMG: {
        const GumboAttribute* alt = gumbo_get_attribute(&n->v.element.attributes, "alt");
        // An image is represented by its alternative text, as in [a red boat]. Without such text
        // it leaves no trace.
        if (alt && !utf8::is_blank(alt->value)) inline_text(std::string("[") + alt->value + "]");
        return;
      }
      case GUMBO_TAG_PRE: {
        // The order matters: earlier text is flushed while it may still be wrapped, and flush_pre
        // empties the buffer before the closing fence, because flush would join and rewrap the
        // code lines.
        block_break();
        emit_line("```");
        ++pre_depth_;
        children(n);
        --pre_depth_;
        flush_pre();
        emit_line("```");
        blank_line();
        return;
      }
      case GUMBO_TAG_BLOCKQUOTE:
        // The text before the quote is flushed before the prefix is added, and the quote's own
        // text before the prefix is removed. Otherwise lines would gain or lose their "> ".
        block_break();
        prefixes_.push_back("> ");
        children(n);
        flush();
        prefixes_.pop_back();
        blank_line();
        return;
      case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_MENU: {
        block_break();
        lists_.push_back({tag == GUMBO_TAG_OL, 0});
        children(n);
        flush();
        lists_.pop_back();
        // Only the outermost list is followed by a blank line, so a nested list does not split the
        // list around it.
        if (lists_.empty()) blank_line();
        return;
      }
      case GUMBO_TAG_LI: {
        flush();
        std::string bullet = "* ";
        // Numbers count the items of the innermost list from 1; a start attribute is not read.
        if (!lists_.empty() && lists_.back().ordered) bullet = std::to_string(++lists_.back().count) + ". ";
        const std::string indent(lists_.empty() ? 0 : (lists_.size() - 1) * 2, ' ');
        // Later lines of an item are indented by the width of its bullet, two spaces for "* " and
        // four for "10. ", so that they line up with the text of the first line.
        prefixes_.push_back(indent + std::string(bullet.size(), ' '));
        first_prefix_ = indent + bullet;
        children(n);
        flush();
        // An item that wrote no line still has its bullet waiting. Left in place, it would appear
        // before the next line outside the item.
        first_prefix_.reset();
        prefixes_.pop_back();
        return;
      }
      case GUMBO_TAG_TABLE:
        block_break();
        children(n);
        flush();
        blank_line();
        return;
      case GUMBO_TAG_TR: {
        flush();
        // While this is set, blocks inside a cell cause no breaks, so the cells of a row gather in
        // one buffer. A row with the cells A, B and C becomes "A | B | C".
        in_row_ = true;
        first_cell_ = true;
        children(n);
        in_row_ = false;
        flush();
        return;
      }
      case GUMBO_TAG_TD: case GUMBO_TAG_TH:
        if (in_row_ && !first_cell_) inline_raw_mark(" | ");
        first_cell_ = false;
        children(n);
        return;
      default:
        break;
    }
    // Elements that are neither handled above nor blocks, such as span, add only the text of their
    // children.
    if (is_block(tag) && !in_row_) {
      block_break();
      children(n);
      block_break();
      return;
    }
    children(n);
  }

  // Writes the pending space before the mark, so "see <b>this</b>" becomes "see **this**" and the
  // words stay apart.
  void inline_raw_mark(std::string_view mark) {
    if (pending_space_ && !inline_.empty()) inline_ += ' ';
    pending_space_ = false;
    inline_ += mark;
  }

  // Drops the pending space, as its callers bring exact text: the # signs of a heading and the
  // white space inside pre.
  void inline_raw(std::string_view text) {
    pending_space_ = false;
    inline_ += text;
  }

  // Text with its white space collapsed.
  void inline_text(std::string_view text) {
    if (pre_depth_ > 0) {
      inline_ += text;
      return;
    }
    std::size_t at = 0;
    while (at < text.size()) {
      const auto d = utf8::decode(text, at);
      // A no-break space counts as an ordinary character. It stays in the text, and flush, which
      // splits at plain spaces only, does not break a line there.
      if (utf8::is_space(d.scalar) && d.scalar != 0xA0) {
        pending_space_ = !inline_.empty();
        at += d.length;
        continue;
      }
      // The pending space outlives a single call, so a space at the end of one text node still
      // separates it from the next one.
      if (pending_space_) inline_ += ' ';
      pending_space_ = false;
      if (d.valid) {
        inline_.append(text.substr(at, d.length));
      } else {
        // Bytes that are not valid UTF-8 are replaced by U+FFFD, which keeps the output valid.
        inline_ += "\xEF\xBF\xBD";
      }
      at += d.length;
    }
  }

  // Not a plain query: it uses up first_prefix_, so the bullet appears on one line only. It must
  // be called once for each line written.
  std::string current_prefix() {
    std::string prefix;
    if (first_prefix_) {
      for (std::size_t i = 0; i + 1 < prefixes_.size(); ++i) prefix += prefixes_[i];
      prefix += *first_prefix_;
      first_prefix_.reset();
      return prefix;
    }
    for (const auto& p : prefixes_) prefix += p;
    return prefix;
  }

  // Puts the prefixes in front and trims trailing spaces, so an empty line inside a quote is
  // written as ">".
  void emit_line(std::string text) {
    std::string prefix = current_prefix();
    std::string line = prefix + text;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines_.push_back(std::move(line));
  }

  void blank_line() {
    // Adds nothing at the top or after a blank line, so several blocks that close together leave
    // one blank line between paragraphs.
    if (!lines_.empty() && !lines_.back().empty()) lines_.emplace_back();
  }

  void block_break() {
    flush();
    blank_line();
  }

  void flush_pre() {
    std::string text = std::move(inline_);
    inline_.clear();
    pending_space_ = false;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::size_t at = 0;
    if (text.starts_with('\n')) at = 1;
    // The test includes the end of the text, so an empty pre still writes one empty line. For
    // "a\n\nb" the loop writes a, an empty line and b, which keeps blank lines within the code.
    while (at <= text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      emit_line(text.substr(at, end - at));
      at = end + 1;
    }
  }

  // Writes the inline buffer as lines of at most the width (a longer word
  // stands alone).
  void flush() {
    pending_space_ = false;
    // White space alone writes no line, so a bullet that is waiting stays for the first real text
    // of its item.
    if (utf8::is_blank(inline_)) {
      inline_.clear();
      return;
    }
    const std::string text = std::move(inline_);
    inline_.clear();
    std::size_t prefix_width = 0;
    for (const auto& p : prefixes_) prefix_width += utf8::count_scalars(p);
    // With a width of 80 and the prefix "> " the room is 78. Under deep nesting it stops at 10:
    // with a prefix of 75 characters, 80 is not more than 85, so lines may then exceed the width.
    const std::size_t room = width_ > prefix_width + 10 ? width_ - prefix_width : 10;
    std::string line;
    std::size_t line_chars = 0;
    std::size_t at = 0;
    const std::string_view view(text);
    while (at < view.size()) {
      while (at < view.size() && view[at] == ' ') ++at;
      if (at >= view.size()) break;
      std::size_t end = view.find(' ', at);
      if (end == std::string_view::npos) end = view.size();
      const std::string_view word = view.substr(at, end - at);
      const std::size_t chars = utf8::count_scalars(word);
      // The 1 stands for the space between the words. With a room of 10, "hello" and "worlds" need
      // 5 + 1 + 6 = 12 and go on two lines. Lengths are counted in characters and not in bytes.
      if (line_chars > 0 && line_chars + 1 + chars > room) {
        emit_line(std::move(line));
        line.clear();
        line_chars = 0;
      }
      if (line_chars > 0) {
        line += ' ';
        ++line_chars;
      }
      line.append(word);
      line_chars += chars;
      at = end;
    }
    if (!line.empty()) emit_line(std::move(line));
  }

  struct ListState {
    bool ordered;
    // The last number given out; it is raised before use, so the first item gets 1.
    int count;
  };
  std::size_t width_;
  std::vector<std::string> lines_;
  // The text of the current block, with marks but without prefixes, not yet broken into lines.
  std::string inline_;
  bool pending_space_ = false;
  // One entry for each open quote and list item, outermost first. Entries are pushed and popped
  // around the children, so the list mirrors the nesting.
  std::vector<std::string> prefixes_;
  std::optional<std::string> first_prefix_;
  std::vector<ListState> lists_;
  int pre_depth_ = 0;
  bool in_row_ = false;
  bool first_cell_ = false;
};

std::string render_node(const GumboNode* n, std::size_t width) {
  Renderer renderer(width);
  renderer.node(n);
  return renderer.finish();
}

// ---- readable article ----

std::string html_lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Looks for parts of words: "nav" also matches "navigation" and "post" matches "posts".
bool mentions(std::string_view haystack, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (haystack.find(w) != std::string_view::npos) return true;
  return false;
}

std::string class_and_id(const GumboNode* n) {
  std::string out;
  if (const auto* c = gumbo_get_attribute(&n->v.element.attributes, "class")) out += c->value;
  // The space keeps the end of the class from joining the start of the id into a word that neither
  // contains.
  out += ' ';
  if (const auto* i = gumbo_get_attribute(&n->v.element.attributes, "id")) out += i->value;
  return html_lower_ascii(out);
}

// Each list counts once however many of its words match: "sidebar widget" gives -25 and not -50. A
// name with words from both, such as "main-menu", comes out at 0.
int class_weight(const GumboNode* n) {
  const std::string names = class_and_id(n);
  int weight = 0;
  if (mentions(names, {"comment", "footer", "footnote", "masthead", "sidebar", "sponsor", "share", "nav", "menu",
                       "banner", "widget", "related", "promo", "breadcrumb", "cookie", "subscribe", "social"}))
    weight -= 25;
  if (mentions(names, {"article", "body", "content", "entry", "main", "page", "post", "text", "blog", "story"}))
    weight += 25;
  return weight;
}

// Keeps a subtree out of the scoring only; the renderer still writes it if it lies inside the
// chosen container. The four tags decide by themselves, while a name like "comment-body" is kept
// because it contains "body".
bool is_unlikely(const GumboNode* n) {
  switch (n->v.element.tag) {
    case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER:
      return true;
    default:
      break;
  }
  const std::string names = class_and_id(n);
  if (mentions(names, {"article", "main", "body", "content"})) return false;
  return mentions(names, {"sidebar", "comment", "footer", "menu", "nav", "banner", "sponsor", "share", "popup",
                          "cookie", "breadcrumb", "social", "related"});
}

void text_of(const GumboNode* n, std::string& out) {
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE) {
    out += n->v.text.text;
    return;
  }
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return;
  if (is_dropped(n->v.element.tag)) return;
  const GumboVector& kids = n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) text_of(static_cast<const GumboNode*>(kids.data[i]), out);
}

std::size_t visible_chars(const GumboNode* n) {
  std::string text;
  text_of(n, text);
  return utf8::count_scalars(utf8::trim_space(text));
}

std::size_t link_chars(const GumboNode* n) {
  if (n->type != GUMBO_NODE_ELEMENT) return 0;
  // Counts the whole text of a link and goes no deeper.
  if (n->v.element.tag == GUMBO_TAG_A) return visible_chars(n);
  std::size_t total = 0;
  const GumboVector& kids = n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) total += link_chars(static_cast<const GumboNode*>(kids.data[i]));
  return total;
}

struct Scores {
  std::unordered_map<const GumboNode*, double> score;
  // The order in which elements first received a score. The map is keyed by address and has no
  // stable order, so ranking from it could settle ties differently from run to run.
  std::vector<const GumboNode*> order;

  double& of(const GumboNode* n) {
    auto [it, added] = score.try_emplace(n, 0.0);
    // The starting score is given once, at the first mention; later calls only add to it. A div
    // with the class "content" starts at 25 + 5 = 30.
    if (added) {
      order.push_back(n);
      double base = class_weight(n);
      switch (n->v.element.tag) {
        case GUMBO_TAG_DIV: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_MAIN: base += 5; break;
        case GUMBO_TAG_PRE: case GUMBO_TAG_TD: case GUMBO_TAG_BLOCKQUOTE: base += 3; break;
        case GUMBO_TAG_ADDRESS: case GUMBO_TAG_OL: case GUMBO_TAG_UL: case GUMBO_TAG_DL: case GUMBO_TAG_DD:
        case GUMBO_TAG_DT: case GUMBO_TAG_LI: case GUMBO_TAG_FORM: base -= 3; break;
        case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
        case GUMBO_TAG_H6: case GUMBO_TAG_TH: base -= 5; break;
        default: break;
      }
      it->second = base;
    }
    return it->second;
  }
};

void score_paragraphs(const GumboNode* n, Scores& scores) {
  if (n->type != GUMBO_NODE_ELEMENT) return;
  const GumboTag tag = n->v.element.tag;
  if (is_dropped(tag) || is_unlikely(n)) return;
  if (tag == GUMBO_TAG_P || tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TD) {
    std::string text;
    text_of(n, text);
    const std::string_view trimmed = utf8::trim_space(text);
    const std::size_t chars = utf8::count_scalars(trimmed);
    // Very short pieces, such as button labels or captions, earn their container nothing.
    if (chars >= 25) {
      const double commas = static_cast<double>(std::count(trimmed.begin(), trimmed.end(), ','));
      // A paragraph of 250 characters with 3 commas gives 1 + 3 + 2 = 6 points. Length adds at
      // most 3, so one huge block does not outweigh several real paragraphs on its size alone.
      const double points = 1.0 + commas + std::min(std::floor(static_cast<double>(chars) / 100.0), 3.0);
      const GumboNode* parent = n->parent;
      if (parent && parent->type == GUMBO_NODE_ELEMENT) {
        scores.of(parent) += points;
        const GumboNode* grand = parent->parent;
        // Half the points go one level further up, so a container whose sections each hold a few
        // paragraphs can compete with any one section.
        if (grand && grand->type == GUMBO_NODE_ELEMENT) scores.of(grand) += points / 2.0;
      }
    }
    // A table cell may hold paragraphs of its own, so the walk goes on inside it. A p or pre ends
    // here.
    if (tag != GUMBO_TAG_TD) return;
  }
  const GumboVector& kids = n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) score_paragraphs(static_cast<const GumboNode*>(kids.data[i]), scores);
}

const GumboNode* find_tag(const GumboNode* n, GumboTag tag) {
  if (n->type != GUMBO_NODE_ELEMENT) return nullptr;
  if (n->v.element.tag == tag) return n;
  const GumboVector& kids = n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i)
    if (const auto* found = find_tag(static_cast<const GumboNode*>(kids.data[i]), tag)) return found;
  return nullptr;
}

struct Article {
  std::string title;
  const GumboNode* content = nullptr;
};

// The best-scoring container of the page's paragraphs (the five best are
// weighed; a parent that holds most of the best one's score wins), with the
// page's title element as the article's title.
std::optional<Article> extract_article(const GumboNode* root) {
  Scores scores;
  score_paragraphs(root, scores);
  if (scores.order.empty()) return std::nullopt;
  std::vector<std::pair<double, const GumboNode*>> ranked;
  for (const GumboNode* n : scores.order) {
    const std::size_t chars = visible_chars(n);
    // The share of the text that lies in links. A score of 20 with 100 of 400 characters in links
    // becomes 20 * 0.75 = 15, so menus fall behind. An element without text gets 1.0 and ends at
    // zero.
    const double density = chars == 0 ? 1.0 : static_cast<double>(link_chars(n)) / static_cast<double>(chars);
    ranked.emplace_back(scores.score[n] * (1.0 - density), n);
  }
  // A stable sort leaves equal scores in the order they were first met, so the same page gives the
  // same choice each time.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (ranked.size() > 5) ranked.resize(5);
  const GumboNode* top = ranked.front().second;
  const double top_score = ranked.front().first;
  // Even the best container can end at or below zero, for instance through a name that costs 25
  // points. The page then counts as having no article and is rendered whole.
  if (top_score <= 0) return std::nullopt;
  // A short article may be one piece of a larger one: climb to a parent that
  // holds another of the best candidates with a comparable score.
  if (visible_chars(top) < 500) {
    for (const GumboNode* parent = top->parent; parent && parent->type == GUMBO_NODE_ELEMENT &&
                                                parent->v.element.tag != GUMBO_TAG_BODY;
         parent = parent->parent) {
      int holds = 0;
      for (std::size_t i = 1; i < ranked.size(); ++i) {
        // With a best score of 40, a candidate needs at least 30 to count. The loop starts at 1
        // because entry 0 is the best one itself.
        if (ranked[i].first < top_score * 0.75) continue;
        for (const GumboNode* up = ranked[i].second->parent; up; up = up->parent)
          if (up == parent) {
            ++holds;
            break;
          }
      }
      // One such candidate is enough, and the search goes upward from the best one, so the nearest
      // parent holding both is taken. The climb stops below body.
      if (holds >= 1) {
        top = parent;
        break;
      }
    }
  }
  Article article;
  article.content = top;
  // Searched from the root, since the title lies in the head, outside the chosen container.
  if (const GumboNode* title = find_tag(root, GUMBO_TAG_TITLE)) {
    std::string text;
    const GumboVector& kids = title->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type == GUMBO_NODE_TEXT || kid->type == GUMBO_NODE_WHITESPACE) text += kid->v.text.text;
    }
    article.title = std::move(text);
  }
  return article;
}

// Used when no article was chosen. It searches the page's source text, first for a title, then for
// the first h1, and goes on to the next choice if the text found is blank.
std::string title_from_raw(std::string_view raw) {
  auto rendered_title = [](std::string_view fragment) {
    // Rendering the piece between the tags resolves entities and inner markup, so "A &amp; B"
    // becomes "A & B". The tags stay outside, because the renderer drops a title element.
    return std::string(utf8::trim_space(render_html_fragment(fragment)));
  };
  if (auto open = raw.find("<title>"); open != std::string_view::npos) {
    const std::size_t from = open + 7;
    if (auto close = raw.find("</title>", from); close != std::string_view::npos) {
      std::string title = rendered_title(raw.substr(from, close - from));
      if (!title.empty()) return title;
    }
  }
  // The search leaves out the closing bracket because an h1 often has attributes; the next ">"
  // then marks where its text begins.
  if (auto open = raw.find("<h1"); open != std::string_view::npos) {
    if (auto gt = raw.find('>', open); gt != std::string_view::npos) {
      if (auto close = raw.find("</h1>", gt + 1); close != std::string_view::npos) {
        std::string title = rendered_title(raw.substr(gt + 1, close - gt - 1));
        if (!title.empty()) return title;
      }
    }
  }
  return "Untitled";
}

}  // namespace

std::string render_html_fragment(std::string_view html, std::size_t width) {
  Output out = parse_html(html);
  return render_node(out->root, width);
}

ConvertedDocument convert_html(std::string_view bytes) {
  // Kept in a variable for the whole function: the tree holds positions inside this buffer, and
  // title_from_raw reads it again.
  const std::string text = utf8::lossy(bytes);
  Output out = parse_html(text);
  ConvertedDocument doc;
  std::optional<Article> article = extract_article(out->root);
  std::string rendered_article;
  if (article) {
    rendered_article = render_node(article->content, kHtmlRenderWidth);
    const std::string_view title = utf8::trim_space(article->title);
    // An article needs both a title and some text. If either is missing, it is discarded and the
    // whole page is rendered, with a title sought in the source text.
    if (!title.empty() && !utf8::is_blank(rendered_article)) {
      doc.title = std::string(title);
      doc.text = std::move(rendered_article);
    } else {
      article.reset();
    }
  }
  if (!article) {
    doc.text = render_node(out->root, kHtmlRenderWidth);
    doc.title = title_from_raw(text);
  }
  // Hashes the rendered text and not the fetched bytes, so a page whose scripts or attributes
  // change while its text stays the same keeps its hash.
  doc.content_hash = hash_sha256_hex(doc.text);
  doc.chunks = chunk_markdown(doc.title, doc.text);
  return doc;
}

}  // namespace wendro::fetch
