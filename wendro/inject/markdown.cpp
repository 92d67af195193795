/*
 * Parses Markdown with cmark-gfm and reports what it finds as byte ranges of the source.
 * LineStarts turns the parser's 1-based lines and byte columns into offsets, and node_range
 * applies it to a node. On top of that, top_level_blocks lists the direct children of the
 * document, and reference_walk flattens the whole tree into steps in reading order. The tree lives
 * only for the call; texts are copied into the results, so those outlive it.
 */
#include "wendro/inject/markdown.hpp"

#include <algorithm>
#include <memory>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

namespace wendro::inject::markdown {

namespace {

// The byte offsets at which the source's lines start.
class LineStarts {
public:
  explicit LineStarts(std::string_view text) : size_(text.size()) {
    // For 'a\nbc\n' the starts are 0, 2 and 5: a final newline opens one more line, at the end of
    // the text.
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }
  // The offset of a 1-based line and column; columns count bytes. Column 0
  // is the line's start (the parser's way of ending a block after a newline).
  std::size_t offset(int line, int column) const {
    // Positions outside the text are clamped, to 0 before the first line and to the text's size
    // after the last, so callers can slice with the result.
    if (line < 1) return 0;
    if (static_cast<std::size_t>(line) > starts_.size()) return size_;
    const std::size_t start = starts_[static_cast<std::size_t>(line) - 1];
    const std::size_t at = start + static_cast<std::size_t>(std::max(column, 1) - 1);
    return std::min(at, size_);
  }
  // The parser's end column names the last byte of the element, counted from 1, so adding it to
  // the line's start gives an exclusive end. With a line starting at 2 and an end column of 2, the
  // result is 4. Column 0 gives the line's start.
  std::size_t end_offset(int line, int column) const {
    if (line < 1) return 0;
    if (static_cast<std::size_t>(line) > starts_.size()) return size_;
    const std::size_t start = starts_[static_cast<std::size_t>(line) - 1];
    return std::min(start + static_cast<std::size_t>(std::max(column, 0)), size_);
  }
  // The start of the next line, so the newline is included; the last line ends at the text's size.
  std::size_t line_end(int line) const {
    if (line < 1) return 0;
    if (static_cast<std::size_t>(line) >= starts_.size()) return size_;
    return starts_[static_cast<std::size_t>(line)];
  }

private:
  std::size_t size_;
  std::vector<std::size_t> starts_;
};

// The parser, the finished tree and an iterator are released separately, each by its own library
// call; these deleters let unique_ptr do that on every way out.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;

NodePtr parse(std::string_view text, bool tables) {
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_SOURCEPOS));
  if (tables) {
    // The library's registry of extensions is a plain global: filled once,
    // then only read.
    static cmark_syntax_extension* const table = [] {
      cmark_gfm_core_extensions_ensure_registered();
      return cmark_find_syntax_extension("table");
    }();
    // Without the extension the text is still parsed, and pipe tables are then read as ordinary
    // paragraphs.
    if (table) cmark_parser_attach_syntax_extension(parser.get(), table);
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  return NodePtr(cmark_parser_finish(parser.get()));
}

Range node_range(const LineStarts& lines, cmark_node* node) {
  const std::size_t start = lines.offset(cmark_node_get_start_line(node), cmark_node_get_start_column(node));
  const std::size_t end = lines.end_offset(cmark_node_get_end_line(node), cmark_node_get_end_column(node));
  // Keeps the range from being inverted, since callers subtract start from end.
  return {start, std::max(start, end)};
}

std::string literal(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text ? std::string(text) : std::string();
}

// The text and code pieces under a node, in order.
std::string plain_text(cmark_node* root) {
  std::string out;
  std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(root));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    // Containers are reported on entry and exit; only entries matter here. A heading 'Use `a`
    // *now*' gives 'Use a now'.
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it.get());
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) out += literal(node);
  }
  return out;
}

// The tight flag sits on the list, two levels above the paragraph. In a tight list the parser
// still wraps an item's text in a paragraph node, so the node type alone does not tell.
bool in_tight_list_item(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

}  // namespace

std::vector<TopBlock> top_level_blocks(std::string_view text, bool tables) {
  std::vector<TopBlock> blocks;
  const NodePtr doc = parse(text, tables);
  if (!doc) return blocks;
  const LineStarts lines(text);
  // Visits siblings only, so a heading inside a quote or a list is not reported as a block of its
  // own.
  for (cmark_node* node = cmark_node_first_child(doc.get()); node; node = cmark_node_next(node)) {
    TopBlock block{.range = node_range(lines, node)};
    if (cmark_node_get_type(node) == CMARK_NODE_HEADING) {
      block.heading_level = cmark_node_get_heading_level(node);
      block.heading_text = plain_text(node);
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::vector<Step> reference_walk(std::string_view text) {
  std::vector<Step> steps;
  // Tables are off here, so the cells of a pipe table are seen as paragraph text.
  const NodePtr doc = parse(text, false);
  if (!doc) return steps;
  const LineStarts lines(text);
  std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(doc.get()));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(it.get());
    const bool enter = ev == CMARK_EVENT_ENTER;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        // A tight list item's text belongs to the item itself.
        if (in_tight_list_item(node)) break;
        [[fallthrough]];
      case CMARK_NODE_HEADING:
        // Start and end are emitted under the same condition, so they pair up and a consumer can
        // keep the open blocks on a stack.
        steps.push_back({enter ? Step::Kind::quote_block_start : Step::Kind::quote_block_end,
                         node_range(lines, node), {}});
        break;
      case CMARK_NODE_ITEM: {
        // A nested list is no part of the item's own text, also for the
        // words that come before it.
        Range range = node_range(lines, node);
        // For '- a' followed by an indented '- b' on the next line, the item runs from 0 to 6,
        // where the nested list begins, instead of to the end of 'b'. The inner max keeps the end
        // from falling before the start.
        for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child))
          if (cmark_node_get_type(child) == CMARK_NODE_LIST)
            range.end = std::max(range.start, std::min(range.end, node_range(lines, child).start));
        steps.push_back({enter ? Step::Kind::item_start : Step::Kind::quote_block_end, range, {}});
        break;
      }
      case CMARK_NODE_LIST:
        if (enter) steps.push_back({Step::Kind::list_start, node_range(lines, node), {}});
        break;
      case CMARK_NODE_CODE_BLOCK: steps.push_back({Step::Kind::code_block, node_range(lines, node), {}}); break;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(node);
        steps.push_back({enter ? Step::Kind::link_start : Step::Kind::link_end, node_range(lines, node),
                         url ? std::string(url) : std::string()});
        break;
      }
      case CMARK_NODE_TEXT: {
        // A text node lies on one line: its words are looked up on that line.
        const int line = cmark_node_get_start_line(node);
        Range range = node_range(lines, node);
        // Extended to the end of the line, newline included, so that a search for the words has
        // the rest of the line to look in.
        range.end = std::max(range.end, lines.line_end(line));
        steps.push_back({Step::Kind::text, range, literal(node)});
        break;
      }
      case CMARK_NODE_CODE: {
        // Steps back over the whole run of backticks, so a span opened with two of them starts at
        // the first.
        Range range = node_range(lines, node);
        // The span starts at its opening backticks.
        while (range.start > 0 && text[range.start - 1] == '`') --range.start;
        steps.push_back({Step::Kind::code, range, literal(node)});
        break;
      }
      // Images give no step for their destination, but the text nodes of their description are
      // still visited as text.
      default: break;
    }
  }
  return steps;
}

}  // namespace wendro::inject::markdown
