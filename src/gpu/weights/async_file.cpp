#include "weights/async_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace tolvex {

bool AsyncFile::open(const std::string& p) {
  close();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  file = fd;
  path = p;
  return true;
}

void AsyncFile::close() {
  if (file != kNoFile) ::close(file);
  file = kNoFile;
  path.clear();
}

AsyncFile& table_file() {
  static AsyncFile f;
  return f;
}

}  // namespace tolvex
