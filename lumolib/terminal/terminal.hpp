#pragma once
// The little terminal control the picker needs: raw mode, ANSI commands,
// the window size and one input event at a time. The picker works on the
// `Terminal` interface; the process's own terminal (standard input and
// output, termios) is one implementation, tests bring their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"

namespace lumolib::terminal {

using wendro::Result;
using wendro::Status;

struct KeyEvent {
  enum class Key : uint8_t { Char, Enter, Esc, Up, Down, Left, Right, Home, End, Backspace, Delete, Tab, Other };
  enum class Kind : uint8_t { Press, Repeat, Release };
  Key key = Key::Other;
  char32_t ch = 0;  // Char only
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  Kind kind = Kind::Press;
};

struct InputEvent {
  enum class Kind : uint8_t { Key, Resize, Other };
  Kind kind = Kind::Other;
  KeyEvent key;
};

struct WindowSize {
  uint16_t columns = 0;
  uint16_t rows = 0;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual Status enable_raw_mode() = 0;
  virtual Status disable_raw_mode() = 0;
  // Bytes for the screen, ANSI commands included; sent on flush.
  virtual Status write(std::string_view bytes) = 0;
  virtual Status flush() = 0;
  virtual Result<WindowSize> size() = 0;
  virtual Result<InputEvent> read_event() = 0;
};

// The commands, as ANSI sequences.
inline constexpr std::string_view enter_alternate_screen = "\x1b[?1049h";
inline constexpr std::string_view leave_alternate_screen = "\x1b[?1049l";
inline constexpr std::string_view hide_cursor = "\x1b[?25l";
inline constexpr std::string_view show_cursor = "\x1b[?25h";
inline constexpr std::string_view clear_screen = "\x1b[2J";
std::string move_cursor(uint32_t column, uint32_t row);  // both 0-based

// Decodes the first input event of `bytes` (raw-mode keyboard input: UTF-8
// characters, control bytes, CSI and SS3 sequences). Sets `used` to the
// bytes it took; nothing when `bytes` holds only the start of a sequence.
// A lone ESC is the Esc key only when `complete` says no more bytes follow;
// an ESC that starts no known sequence is the Esc key, and the bytes after
// it are the next events.
std::optional<InputEvent> decode_input(std::string_view bytes, bool complete, size_t& used);

// The process's terminal: keys from standard input, drawing on standard
// output, raw mode through termios on standard input. It reads no byte past
// the event it decodes: keys typed ahead stay in the terminal for the next
// screen, and after the last one for whatever reads the terminal next.
std::unique_ptr<Terminal> process_terminal();

}  // namespace lumolib::terminal
