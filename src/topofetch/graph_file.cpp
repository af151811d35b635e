#include "graph_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <tarn/tarn_temp_files.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

namespace topofetch {

namespace {

// The kernel gives up on the fortieth link in a path; so do we.
constexpr int kMaxLinks = 40;
constexpr int kNameTries = 100;

std::string directoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// The descriptor of this process that a name stands for: /dev/stdout,
// /dev/stderr, /dev/fd/N or /proc/self/fd/N.
std::optional<int> descriptorNamed(std::string_view path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    int fd = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (!digits.empty() && digits[0] != '-' && digits[0] != '+' && ec == std::errc() &&
        end == digits.data() + digits.size()) {
      return fd;
    }
  }
  return std::nullopt;
}

struct Target {
  std::string name;  // path with every symbolic link at its end followed
  bool exists = false;
  struct stat st {};
  int descriptor = -1;  // >= 0: a link on the way named this descriptor
};

// Follows path from link to link as an open would, up to a name that is no
// link (or that does not exist yet, which an open would create), or up to
// a name of one of our descriptors. 0 or errno.
int followLinks(std::string path, Target *target) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    if (const auto fd = descriptorNamed(path)) {
      target->name = std::move(path);
      target->descriptor = *fd;
      return 0;
    }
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

// The longest name the directory takes.
size_t nameMax(const std::string &dir) {
  const long max = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<size_t>(max) : NAME_MAX;
}

// A name beside the target that nobody can guess, and a new file under it.
// The name is the target's own behind a dot, so that a person can tell what
// it was for, cut so that the whole fits the directory's longest name.
int createBeside(const std::string &target, std::string *temporary) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr size_t kRandomChars = 12;
  static constexpr size_t kAdded = kRandomChars + 2;  // two dots
  const std::string dir = directoryOf(target);
  const size_t max = nameMax(dir);
  const std::string base =
      target.substr(dir.size(), max > kAdded ? max - kAdded : std::string::npos);
  for (int tries = 0; tries < kNameTries; ++tries) {
    unsigned char random[kRandomChars];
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

bool GraphFile::openDescriptor(int fd) {
  // A copy of our own, so that closing it leaves the descriptor as it was.
  fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0) return fail(errno);
  return true;
}

bool GraphFile::open(const char *path) {
  if (std::string_view(path) == "-") return openDescriptor(STDOUT_FILENO);
  // A name of a descriptor (/dev/stdout is a link to one) leads to a file
  // that was opened for us, perhaps to append to a log: written through the
  // descriptor, never renamed over and never reopened, which would truncate.
  Target target;
  if (const int err = followLinks(path, &target); err != 0) return fail(err);
  if (target.descriptor >= 0) return openDescriptor(target.descriptor);
  struct stat followed {};
  const bool exists = stat(path, &followed) == 0;
  if (!exists && errno != ENOENT) return fail(errno);
  if (!exists || S_ISREG(followed.st_mode)) {
    // Links of /proc other than those of descriptors name no path that a
    // rename could replace; what they lead to is written in place.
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
