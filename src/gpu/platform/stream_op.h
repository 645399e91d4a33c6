// One unit of stream work: a type-erased, move-only callable run in stream
// order (a kernel body with its frozen arguments, a copy, an event record).
//
// Callables up to `kInline` bytes live inside the object, so enqueuing a
// kernel with a handful of pointer and integer arguments allocates nothing;
// larger ones go to the heap. A recorded graph keeps its operations and runs
// them once per replay, which is why running is const.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/hip_runtime.h"

namespace tolvex::platform {

class StreamOp {
 public:
  static constexpr std::size_t kInline = 192;

  StreamOp() = default;

  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, StreamOp>>>
  explicit StreamOp(F&& f) {
    using T = std::decay_t<F>;
    static_assert(std::is_invocable_v<const T&>, "a stream operation is called with no arguments");
    if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<T>) {
      ::new (static_cast<void*>(buf_)) T(std::forward<F>(f));
      vt_ = &kInlineTable<T>;
    } else {
      heap_ = new T(std::forward<F>(f));
      vt_ = &kHeapTable<T>;
    }
  }

  StreamOp(StreamOp&& o) noexcept { take(o); }
  StreamOp& operator=(StreamOp&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  StreamOp(const StreamOp&) = delete;
  StreamOp& operator=(const StreamOp&) = delete;
  ~StreamOp() { reset(); }

  explicit operator bool() const { return vt_ != nullptr; }
  // What the operation is, for the kernel profile: a text with static storage
  // (a kernel's launch function), or null.
  const char* tag() const { return tag_; }
  void set_tag(const char* tag) { tag_ = tag; }
  void operator()() const { vt_->run(heap_ ? heap_ : static_cast<const void*>(buf_)); }

  void reset() {
    if (vt_) vt_->destroy(heap_ ? heap_ : static_cast<void*>(buf_));
    vt_ = nullptr;
    heap_ = nullptr;
  }

 private:
  struct Table {
    void (*run)(const void*);
    void (*move)(void* dst, void* src);  // inline storage only
    void (*destroy)(void*);
  };
  template <class T>
  static constexpr Table kInlineTable = {
      [](const void* p) { (*static_cast<const T*>(p))(); },
      [](void* d, void* s) {
        ::new (d) T(std::move(*static_cast<T*>(s)));
        static_cast<T*>(s)->~T();
      },
      [](void* p) { static_cast<T*>(p)->~T(); }};
  template <class T>
  static constexpr Table kHeapTable = {[](const void* p) { (*static_cast<const T*>(p))(); },
                                       nullptr, [](void* p) { delete static_cast<T*>(p); }};

  void take(StreamOp& o) noexcept {
    tag_ = o.tag_;
    vt_ = o.vt_;
    heap_ = o.heap_;
    if (vt_ && !heap_) vt_->move(buf_, o.buf_);
    o.vt_ = nullptr;
    o.heap_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char buf_[kInline];
  void* heap_ = nullptr;
  const Table* vt_ = nullptr;
  const char* tag_ = nullptr;
};

// Puts an operation on a stream (null: the default stream). Outside a capture
// it runs now on the calling thread (inline mode) or on the stream's worker in
// order (asynchronous mode); on a capturing stream it is recorded instead. A
// failure (an invalidated capture, a conflict with a capture) is returned and
// kept as the thread's last error.
hipError_t submit(hipStream_t stream, StreamOp&& op);

// A launch the device would refuse: sets the thread's last error, which the
// next synchronising call on this thread also reports, and invalidates the
// capture the stream belongs to.
void refuse_launch(hipStream_t stream, hipError_t error);

}  // namespace tolvex::platform
