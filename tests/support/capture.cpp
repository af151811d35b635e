/*
 * Points descriptors 1 and 2 at temporary files, which take output of whatever size without a
 * reader, then puts the saved descriptors back and reads the files into strings. The first call of
 * out or err ends the capture of both streams; the destructor ends it if neither was called. A
 * second class swaps a global verbosity value for a scope.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <tarn/tarn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tarn::test {

namespace {

int makeTempFile() {
  char name[] = "/tmp/tarn-capture-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) std::abort();
  // Removing the name at once leaves the file alive only through fd, so closing fd frees it.
  unlink(name);
  return fd;
}

std::string readAll(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

CapturedOutput::CapturedOutput() {
  // Here and in finish, flushing comes before dup2: text still buffered would otherwise land on
  // the wrong side of the switch.
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  outFile_ = makeTempFile();
  errFile_ = makeTempFile();
  savedOut_ = dup(STDOUT_FILENO);
  savedErr_ = dup(STDERR_FILENO);
  dup2(outFile_, STDOUT_FILENO);
  dup2(errFile_, STDERR_FILENO);
}

CapturedOutput::~CapturedOutput() { finish(); }

void CapturedOutput::finish() {
  if (done_) return;
  done_ = true;
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  dup2(savedOut_, STDOUT_FILENO);
  dup2(savedErr_, STDERR_FILENO);
  close(savedOut_);
  close(savedErr_);
  out_ = readAll(outFile_);
  err_ = readAll(errFile_);
  close(outFile_);
  close(errFile_);
}

const std::string &CapturedOutput::out() {
  finish();
  return out_;
}

const std::string &CapturedOutput::err() {
  finish();
  return err_;
}

ScopedVerbose::ScopedVerbose(int value) : saved_(tarn_session_verbose) {
  tarn_session_verbose = value;
}

ScopedVerbose::~ScopedVerbose() { tarn_session_verbose = saved_; }

}  // namespace tarn::test
