// SPDX-License-Identifier: MIT
#include "host/script_parser.h"

#include <cctype>

#include "common/text.h"
#include "host/host_error.h"

namespace cmdhost {

namespace {

// The cast to unsigned char matters where char is signed: the <cctype> functions are undefined for
// negative values, which bytes above 0x7F would give.
bool is_name_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
bool is_space(char c) {
  return c == ' ' || c == '\t';
}
bool is_comment_start(char c) {
  return c == '\'' || c == '#';
}

// A single left-to-right pass: pos_ only moves forward, and parse() hands each argument to the
// reader its first character selects. One object serves one line, which must outlive it because s_
// is a view; the Statement holds copies.
class LineParser {
 public:
  explicit LineParser(std::string_view line) : s_(line) {}

  std::optional<Statement> parse() {
    if (s_.find('\0') != std::string_view::npos) fail("the line holds a NUL character");
    if (!s_.empty() && s_.back() == '\r') s_.remove_suffix(1);
    skip_space();
    if (at_end_or_comment()) return std::nullopt;
    if (!is_name_start(peek())) fail("expected a command name");
    Statement st;
    while (!at_end() && is_name_char(peek())) st.name += s_[pos_++];
    // From here on fail() puts the command's name before its message.
    name_ = st.name;
    // The whole word is compared, so REMARK is still a command, and whatever follows REM goes
    // unchecked.
    if (audiocmd::upper(st.name) == "REM") return std::nullopt;

    skip_space();
    if (at_end_or_comment()) {
      st.quote_comment = !at_end() && peek() == '\'';
      return st;
    }
    for (;;) {
      const std::size_t number = st.arguments.size() + 1;
      st.arguments.push_back(argument(number));
      skip_space();
      if (at_end_or_comment()) return st;
      if (peek() != ',')
        fail("unexpected text after argument " + std::to_string(number) + " (missing comma?)");
      ++pos_;
      skip_space();
      if (at_end_or_comment())
        fail("argument " + std::to_string(number + 1) + " is missing after the comma" +
             (!at_end() && peek() == '\'' ? kQuoteNote : ""));
    }
  }

 private:
  // Needs pos_ on a character that is neither a space nor a comment start; parse() ensures this
  // before each call.
  Literal argument(std::size_t number) {
    const std::string which = "argument " + std::to_string(number);
    if (peek() == '"') return string_literal(which);
    if (peek() == '-' || peek() == '+' || std::isdigit(static_cast<unsigned char>(peek())))
      return integer_literal(which);
    if (peek() == ',') fail(which + " is missing");
    // A word, up to the next comma or comment, without the spaces before them.
    Literal lit;
    lit.kind = Literal::Kind::kWord;
    while (!at_end() && peek() != ',' && !is_comment_start(peek())) lit.text += s_[pos_++];
    // Only trailing blanks go: in.wav , 2 gives "in.wav", while blanks inside the word stay.
    lit.text.erase(lit.text.find_last_not_of(" \t") + 1);
    return lit;
  }

  // Commas, ' and # are plain content in here, so only a lone quote ends the argument: "a""b"
  // gives a"b.
  Literal string_literal(const std::string& which) {
    Literal lit;
    lit.kind = Literal::Kind::kString;
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) fail(which + ": unterminated string (no closing \")");
      const char c = s_[pos_++];
      if (c != '"') {
        lit.text += c;
      } else if (!at_end() && peek() == '"') {
        lit.text += '"';
        ++pos_;
      } else {
        return lit;
      }
    }
  }

  Literal integer_literal(const std::string& which) {
    Literal lit;
    const std::size_t start = pos_;
    if (peek() == '-' || peek() == '+') lit.negative = s_[pos_++] == '-';
    if (at_end() || !std::isdigit(static_cast<unsigned char>(peek())))
      fail(which + ": expected digits after the sign");
    while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) {
      const unsigned digit = static_cast<unsigned>(s_[pos_++] - '0');
      // Tested before multiplying, since the product would wrap. With 1844674407370955161 read so
      // far, a 5 still fits (UINT64_MAX) and a 6 does not. The loop goes on after an overflow so
      // that pos_ and text cover all the digits.
      if (lit.magnitude > (UINT64_MAX - digit) / 10) lit.too_large = true;
      lit.magnitude = lit.magnitude * 10 + digit;
    }
    // Refuses 1.5 and 0x10 whole, rather than stopping after the first digits and blaming a
    // missing comma.
    if (!at_end() && (is_name_char(peek()) || peek() == '.'))
      fail(which + ": not a decimal integer: " + std::string(s_.substr(start, token_end() - start)));
    lit.text = std::string(s_.substr(start, pos_ - start));
    return lit;
  }

  // Used for the error text only: it runs from pos_ to the next blank or comma, so that the
  // message quotes all of 0x10.
  std::size_t token_end() const {
    std::size_t end = pos_;
    while (end < s_.size() && !is_space(s_[end]) && s_[end] != ',') ++end;
    return end;
  }

  [[noreturn]] void fail(const std::string& message) const {
    throw HostError(Failure::kUsage, name_.empty() ? message : name_ + ": " + message);
  }

  bool at_end() const { return pos_ >= s_.size(); }
  bool at_end_or_comment() const { return at_end() || is_comment_start(peek()); }
  // Has no bounds check: test at_end() first.
  char peek() const { return s_[pos_]; }
  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string name_;
};

}  // namespace

std::optional<Statement> parse_line(std::string_view line) {
  return LineParser(line).parse();
}

}  // namespace cmdhost
