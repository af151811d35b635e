// The graph file, written so that a reader never sees half of it: a regular
// file (or a name not yet taken) is replaced in one rename by a new file that
// was written whole; anything else (a device, a FIFO) is written directly.
// "-" and the names of this process's descriptors (/dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N) are written through the open descriptor.
#ifndef TARN_TOPOFETCH_GRAPH_FILE_H
#define TARN_TOPOFETCH_GRAPH_FILE_H

#include <cstddef>
#include <string>

namespace topofetch {

class GraphFile {
 public:
  GraphFile() = default;
  ~GraphFile();  // a file not committed is removed; an old graph stays
  GraphFile(const GraphFile &) = delete;
  GraphFile &operator=(const GraphFile &) = delete;

  // Opens path for writing as fopen would name it (a symbolic link leads to
  // its target), or the descriptor it names: false after setting error().
  bool open(const char *path);
  // Appends size bytes: false after setting error().
  bool write(const void *bytes, size_t size);
  // Closes the file and puts it in place: false after setting error(), with
  // the old contents of the path untouched when it was a regular file.
  bool commit();

  // The errno value of the first failure, 0 while there is none.
  int error() const { return error_; }

 private:
  bool openDescriptor(int fd);
  bool fail(int err);
  void discard();

  int fd_ = -1;
  std::string target_;     // the name that the rename replaces
  std::string temporary_;  // empty when writing directly
  int error_ = 0;
};

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_GRAPH_FILE_H
