#include "graph_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <tarn/tarn_temp_files.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace topofetch {

namespace {

// The kernel gives up on the fortieth link in a path; so do we.
constexpr int kMaxLinks = 40;
constexpr int kNameTries = 100;

std::string directoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

struct Target {
  std::string name;  // path with every symbolic link at its end followed
  bool exists = false;
  struct stat st {};
};

// Follows path from link to link as an open would, up to a name that is no
// link (or that does not exist yet, which an open would create). 0 or errno.
int followLinks(std::string path, Target *target) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      target->name = std::move(path);
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      target->name = std::move(path);
      target->exists = true;
      target->st = st;
      return 0;
    }
    std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return errno;
    // A link that grew since lstat: take its length again.
    if (static_cast<size_t>(n) >= link.size()) continue;
    link.resize(static_cast<size_t>(n));
    path = link.starts_with('/') ? link : directoryOf(path) + link;
  }
  return ELOOP;
}

// A name beside the target that nobody can guess, and a new file under it.
int createBeside(const std::string &target, std::string *temporary) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string dir = directoryOf(target);
  const std::string base = target.substr(dir.size());
  for (int tries = 0; tries < kNameTries; ++tries) {
    unsigned char random[12];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    std::string name = dir + "." + base + ".";
    for (const unsigned char r : random) name += kAlphabet[r % (sizeof kAlphabet - 1)];
    // 0666 less the umask, the mode that fopen gives a new file.
    // Registered for the signal handlers as it is made.
    const int fd = tarnCreateTemporaryFile(name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *temporary = std::move(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

GraphFile::~GraphFile() { discard(); }

bool GraphFile::fail(int err) {
  if (error_ == 0) error_ = err;
  discard();
  return false;
}

void GraphFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    tarnForgetTemporaryFile(temporary_.c_str());
  }
  temporary_.clear();
}

bool GraphFile::open(const char *path) {
  struct stat followed {};
  const bool exists = stat(path, &followed) == 0;
  if (!exists && errno != ENOENT) return fail(errno);
  if (!exists || S_ISREG(followed.st_mode)) {
    Target target;
    if (const int err = followLinks(path, &target); err != 0) return fail(err);
    // Links of /proc (as /dev/stdout is one) name no path that a rename
    // could replace; what they lead to is written in place.
    const bool sameFile =
        target.exists == exists &&
        (!exists || (target.st.st_dev == followed.st_dev && target.st.st_ino == followed.st_ino));
    if (sameFile) {
      target_ = target.name;
      fd_ = createBeside(target_, &temporary_);
      if (fd_ >= 0) {
        if (exists) {
          // The new file takes the old one's place with its owner and mode;
          // an owner we may not give stays ours.
          if (followed.st_uid != geteuid() || followed.st_gid != getegid()) {
            [[maybe_unused]] const int ignored = fchown(fd_, followed.st_uid, followed.st_gid);
          }
          if (fchmod(fd_, followed.st_mode & 07777) != 0) return fail(errno);
        }
        return true;
      }
      // A file that may be written in a directory that may not: written in
      // place, as before, rather than not at all.
      const int err = errno;
      if (!exists || (err != EACCES && err != EPERM)) return fail(err);
    }
  }
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd_ < 0) return fail(errno);
  return true;
}

bool GraphFile::write(const void *bytes, size_t size) {
  if (fd_ < 0) return fail(error_ != 0 ? error_ : EBADF);
  const auto *p = static_cast<const char *>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool GraphFile::commit() {
  if (fd_ < 0) return fail(error_ != 0 ? error_ : EBADF);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(errno);
  if (!temporary_.empty()) {
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(errno);
    tarnForgetTemporaryFile(temporary_.c_str());
    temporary_.clear();
  }
  return true;
}

}  // namespace topofetch
