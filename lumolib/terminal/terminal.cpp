#include "lumolib/terminal/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "wendro/core/utf8.hpp"

namespace lumolib::terminal {

using wendro::fail;

std::string move_cursor(uint32_t column, uint32_t row) { return fmt::format("\x1b[{};{}H", row + 1, column + 1); }

namespace {

InputEvent key(KeyEvent::Key k, bool ctrl = false) {
  InputEvent e;
  e.kind = InputEvent::Kind::Key;
  e.key.key = k;
  e.key.ctrl = ctrl;
  return e;
}

InputEvent character(char32_t c, bool ctrl = false) {
  InputEvent e = key(KeyEvent::Key::Char, ctrl);
  e.key.ch = c;
  return e;
}

// A control byte or a printable character at the front of `bytes`.
std::optional<InputEvent> plain(std::string_view bytes, bool complete, size_t& used) {
  auto b = static_cast<unsigned char>(bytes[0]);
  used = 1;
  if (b == '\r' || b == '\n') return key(KeyEvent::Key::Enter);
  if (b == '\t') return key(KeyEvent::Key::Tab);
  if (b == 0x7f || b == 0x08) return key(KeyEvent::Key::Backspace);
  if (b == 0) return character(U' ', true);
  if (b < 0x20) return character(char32_t(U'a' + b - 1), true);
  const wendro::utf8::Decoded sequence = wendro::utf8::decode(bytes, 0);
  if (sequence.truncated && !complete) return std::nullopt;
  used = sequence.length;
  return character(sequence.scalar);
}

// Modifiers of an xterm-style parameter: 1 + (shift 1, alt 2, ctrl 4).
void apply_modifiers(InputEvent& e, int param) {
  if (param <= 1) return;
  int bits = param - 1;
  e.key.shift = bits & 1;
  e.key.alt = bits & 2;
  e.key.ctrl = bits & 4;
}

}  // namespace

std::optional<InputEvent> decode_input(std::string_view bytes, bool complete, size_t& used) {
  used = 0;
  if (bytes.empty()) return std::nullopt;
  if (bytes[0] != '\x1b') return plain(bytes, complete, used);
  // An Esc that starts no sequence is the Esc key, and what came with it in
  // the same burst is keys of their own.
  const auto esc = [&] {
    used = 1;
    return key(KeyEvent::Key::Esc);
  };
  if (bytes.size() == 1) {
    if (!complete) return std::nullopt;
    return esc();
  }
  const char kind = bytes[1];
  if (kind == 'O') {
    // SS3: the arrows, Home, End and F1 to F4 of terminals in application mode.
    if (bytes.size() == 2) {
      if (!complete) return std::nullopt;
      return esc();
    }
    used = 3;
    switch (bytes[2]) {
      case 'A': return key(KeyEvent::Key::Up);
      case 'B': return key(KeyEvent::Key::Down);
      case 'C': return key(KeyEvent::Key::Right);
      case 'D': return key(KeyEvent::Key::Left);
      case 'H': return key(KeyEvent::Key::Home);
      case 'F': return key(KeyEvent::Key::End);
      case 'P':
      case 'Q':
      case 'R':
      case 'S': return key(KeyEvent::Key::Other);
      default: return esc();
    }
  }
  if (kind == '\x1b') return esc();
  if (kind != '[') {
    // A terminal sends a key pressed with Alt as an Esc before it, alone in
    // its burst: Esc and one character with nothing after them within the
    // wait is that character with Alt. With more after it, the Esc was a key
    // of its own, and what follows are keys too.
    size_t length = 0;
    auto rest = plain(bytes.substr(1), complete, length);
    if (!rest) return std::nullopt;  // half a character: wait for the rest
    if (1 + length < bytes.size()) return esc();
    if (!complete) return std::nullopt;
    rest->key.alt = true;
    used = 1 + length;
    return rest;
  }
  // CSI: parameter bytes (0x30..0x3f), intermediate bytes (0x20..0x2f), then
  // a final byte in 0x40..0x7e. Any other byte means it was no sequence.
  size_t i = 2;
  while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x3f) ++i;
  if (i >= bytes.size()) {
    if (!complete) return std::nullopt;
    // Cut short: not a key, and not the user's text either.
    used = bytes.size();
    return InputEvent{};
  }
  if (!(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) return esc();
  used = i + 1;
  std::string_view params = bytes.substr(2, i - 2);
  int first = 0, second = 0, *target = &first;
  for (char c : params) {
    if (c >= '0' && c <= '9') *target = *target * 10 + (c - '0');
    else if (c == ';') target = &second;
  }
  InputEvent e;
  switch (bytes[i]) {
    case 'A': e = key(KeyEvent::Key::Up); break;
    case 'B': e = key(KeyEvent::Key::Down); break;
    case 'C': e = key(KeyEvent::Key::Right); break;
    case 'D': e = key(KeyEvent::Key::Left); break;
    case 'H': e = key(KeyEvent::Key::Home); break;
    case 'F': e = key(KeyEvent::Key::End); break;
    case '~':
      switch (first) {
        case 1:
        case 7: e = key(KeyEvent::Key::Home); break;
        case 4:
        case 8: e = key(KeyEvent::Key::End); break;
        case 3: e = key(KeyEvent::Key::Delete); break;
        default: e = key(KeyEvent::Key::Other); break;
      }
      break;
    default: return InputEvent{};  // focus, mouse and the like: not keys
  }
  apply_modifiers(e, second);
  return e;
}

namespace {

class ProcessTerminal final : public Terminal {
 public:
  Status enable_raw_mode() override {
    termios mode;
    if (::tcgetattr(STDIN_FILENO, &mode) != 0) return fail(wendro::errno_text(errno));
    saved_ = mode;
    mode.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    mode.c_oflag &= ~tcflag_t(OPOST);
    mode.c_cflag |= CS8;
    mode.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    // What was typed as the prompt came up is kept for the reader (a
    // flushing switch would drop it, though the terminal had echoed it).
    if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &mode) != 0) return fail(wendro::errno_text(errno));
    raw_ = true;
    return {};
  }

  Status disable_raw_mode() override {
    if (!raw_) return {};
    // Keys that came after the one that ended this screen stay unread in
    // the terminal, for the next screen or the shell, as on the way in.
    if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_) != 0) return fail(wendro::errno_text(errno));
    raw_ = false;
    return {};
  }

  Status write(std::string_view bytes) override {
    out_ += bytes;
    return {};
  }

  Status flush() override {
    size_t done = 0;
    while (done < out_.size()) {
      ssize_t n = ::write(STDOUT_FILENO, out_.data() + done, out_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        out_.clear();
        return fail(wendro::errno_text(errno));
      }
      done += size_t(n);
    }
    out_.clear();
    return {};
  }

  Result<WindowSize> size() override {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 && ::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0)
      return fail(wendro::errno_text(errno));
    last_size_ = WindowSize{ws.ws_col, ws.ws_row};
    return *last_size_;
  }

  Result<InputEvent> read_event() override {
    for (;;) {
      size_t used = 0;
      if (auto e = decode_input(pending_, false, used)) {
        pending_.erase(0, used);
        return *e;
      }
      // A lone ESC, or the start of a sequence: wait a moment for the rest.
      bool partial = !pending_.empty();
      auto got = wait_and_read(partial ? 30 : 250);
      if (!got) return fail(got.error());
      if (*got) continue;
      if (partial) {
        auto e = decode_input(pending_, true, used);
        pending_.erase(0, used);
        if (e) return *e;
        continue;
      }
      // Nothing typed for a while: report a changed window as a resize.
      if (last_size_) {
        winsize ws{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 &&
            (ws.ws_col != last_size_->columns || ws.ws_row != last_size_->rows)) {
          InputEvent resize;
          resize.kind = InputEvent::Kind::Resize;
          return resize;
        }
      }
    }
  }

 private:
  // True when a byte arrived within the wait.
  Result<bool> wait_and_read(int milliseconds) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&p, 1, milliseconds);
    if (r < 0) {
      if (errno == EINTR) return false;
      return fail(wendro::errno_text(errno));
    }
    if (r == 0) return false;
    // One byte at a time: what follows the key being decoded stays in the
    // terminal, for the next screen or, after the last, for the shell.
    char byte = 0;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return false;
      return fail(wendro::errno_text(errno));
    }
    if (n == 0) return fail("terminal input ended");
    pending_.push_back(byte);
    return true;
  }

  termios saved_{};
  bool raw_ = false;
  std::string out_;
  std::string pending_;
  std::optional<WindowSize> last_size_;
};

}  // namespace

std::unique_ptr<Terminal> process_terminal() { return std::make_unique<ProcessTerminal>(); }

}  // namespace lumolib::terminal
