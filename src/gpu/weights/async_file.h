// The table file: the weight file that holds the PLE n-gram table, opened for
// random-access positional reads by the PLE row reader. Each weight store owns
// one (WeightStore::table_file), closed when the store is made, opened on the
// base file by `weights_open` and possibly reopened on an overlay by the model
// constructor.
#pragma once

#include <memory>
#include <string>

#include "platform/file_io.h"

namespace tolvex {

struct AsyncFile {
  os::File file;                       // random access, through the page cache
  std::unique_ptr<os::ReadPort> port;  // completions of the PLE row reads
  std::string path;

  AsyncFile() = default;
  AsyncFile(const AsyncFile&) = delete;
  AsyncFile& operator=(const AsyncFile&) = delete;
  ~AsyncFile() { close(); }

  // Closes what is open, then opens path for buffered reading. False (and
  // closed) when the file cannot be opened; nobody treats that as an error.
  bool open(const std::string& path);
  void close();
  bool is_open() const { return file.valid(); }
};

}  // namespace tolvex
