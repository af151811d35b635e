// The progress line of a long reply: on a terminal only, so that what a
// script or a test reads from standard error never changes.
#ifndef TARN_TOPOFETCH_PROGRESS_H
#define TARN_TOPOFETCH_PROGRESS_H

#include <functional>

namespace topofetch {

// Shows, while the reply arrives and once it has taken over a second, one
// line on standard error that updates in place: bytes received of those the
// header announced, rate and time left. Only when standard error is a
// terminal; otherwise it draws nothing. The line is erased by the
// destructor, before anything else is printed. onReplyStart, when given,
// runs once as the reply's header arrives, terminal or not. The hook it
// uses is process-wide: one ReplyProgress at a time, in a single run.
class ReplyProgress {
 public:
  explicit ReplyProgress(std::function<void()> onReplyStart = {});
  ~ReplyProgress();
  ReplyProgress(const ReplyProgress &) = delete;
  ReplyProgress &operator=(const ReplyProgress &) = delete;

 private:
  bool installed_ = false;
  std::function<void()> onReplyStart_;
};

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_PROGRESS_H
