// Test helper: a readable descriptor that yields fixed bytes, then ends.
#ifndef HOLLOWMERE_TEST_INPUT_H_
#define HOLLOWMERE_TEST_INPUT_H_

#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

namespace hollowmere {

class TestInput {
 public:
  explicit TestInput(std::string_view bytes)
      : fd_(memfd_create("test-input", 0)) {
    if (!bytes.empty() && write(fd_, bytes.data(), bytes.size()) < 0) {
      close(fd_);
      fd_ = -1;
    }
    lseek(fd_, 0, SEEK_SET);
  }
  ~TestInput() { close(fd_); }
  TestInput(const TestInput&) = delete;
  TestInput& operator=(const TestInput&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_TEST_INPUT_H_
