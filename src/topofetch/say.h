// The command's own lines. A single run prints them on standard error; a
// fleet run captures each agent's lines, the library's included, and prints
// them together under the agent's name.
#ifndef TARN_TOPOFETCH_SAY_H
#define TARN_TOPOFETCH_SAY_H

#include <string>
#include <string_view>

namespace topofetch {

// Prints on standard error, or into the calling thread's capture.
[[gnu::format(printf, 1, 2)]] void say(const char *fmt, ...);
void sayText(std::string_view text);

// While it lives, whatever the calling thread prints through say() and
// whatever the protocol library prints in that thread is kept here instead.
class LineCapture {
 public:
  LineCapture();
  ~LineCapture();
  LineCapture(const LineCapture &) = delete;
  LineCapture &operator=(const LineCapture &) = delete;

  const std::string &text() const { return text_; }
  void append(std::string_view text) { text_.append(text); }
  // Ends the capture early: what the thread prints from now on goes where
  // it went before. text() keeps what was captured.
  void release();

 private:
  std::string text_;
  LineCapture *outer_;
  bool released_ = false;
};

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_SAY_H
