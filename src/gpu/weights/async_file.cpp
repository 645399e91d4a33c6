#include "weights/async_file.h"

namespace tolvex {

bool AsyncFile::open(const std::string& p) {
  close();
  if (!os::open_read(p, os::ReadMode::random_access, file)) return false;
  port = std::make_unique<os::ReadPort>(file);
  path = p;
  return true;
}

void AsyncFile::close() {
  port.reset();  // waits for reads still running on the file
  if (file.valid()) file.close();
  path.clear();
}

}  // namespace tolvex
