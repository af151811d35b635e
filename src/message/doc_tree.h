// The decoder's own reading of a document: the nodes the message walk needs,
// built from the parser's events, with text gathered in blocks we own.
#ifndef TARN_MESSAGE_DOC_TREE_H
#define TARN_MESSAGE_DOC_TREE_H

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <string>

namespace tarn::detail {

// Text in one malloc'ed block, always NUL-terminated once non-empty.
class TextBlock {
 public:
  TextBlock() = default;
  ~TextBlock();
  TextBlock(const TextBlock &) = delete;
  TextBlock &operator=(const TextBlock &) = delete;

  // False when the block cannot grow; the text held so far stays.
  bool append(const char *text, size_t len);
  // Makes room for capacity bytes in one step; false when it cannot.
  bool reserve(size_t capacity);
  // Gives back what the text does not need beyond release()'s two NULs.
  void shrinkToFit();
  size_t capacity() const { return capacity_; }
  const char *data() const { return data_ != nullptr ? data_ : ""; }
  size_t size() const { return size_; }
  // Hands the block over as size() + 2 bytes: the text, its terminator and a
  // spare NUL. Null when it cannot be had; the block is empty afterwards
  // either way.
  u_char *release();

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct DocNode {
  enum class Kind : unsigned char { element, text, cdata, comment, instruction, reference };

  explicit DocNode(Kind k) : kind(k) {}

  Kind kind;
  // Text and CDATA: made only of blanks (space, tab, CR, LF).
  bool blank = true;
  // Text and CDATA: whether the text was kept. Only a node before which its
  // parent has nothing but blanks can be asked for its text.
  bool keepsText = false;
  // Elements: whether a child other than a blank one has been seen.
  bool hasNonBlank = false;
  // Elements: its first attribute (only the first one is ever looked at).
  bool hasAttribute = false;
  // Elements, processing instructions and references.
  std::string name;
  std::string attributeName;
  std::string attributeValue;
  TextBlock text;
  DocNode *parent = nullptr;
  DocNode *firstChild = nullptr;
  DocNode *lastChild = nullptr;
  DocNode *next = nullptr;
};

struct DocTree {
  std::deque<DocNode> nodes;
  DocNode *root = nullptr;
};

// Parses the bufsize bytes at membuf into tree. False when the document is
// not well formed or is refused; the parser and the refusal have printed
// their lines by then.
bool readDocTree(const u_char *membuf, int bufsize, DocTree *tree);

}  // namespace tarn::detail

#endif  // TARN_MESSAGE_DOC_TREE_H
