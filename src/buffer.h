// The blocks of bytes that pass between the modules: a view of bytes, room
// for a file's contents, and the new message list, made a block at a time.
#ifndef JOV_SORT_BUFFER_H_
#define JOV_SORT_BUFFER_H_

#include <cstddef>
#include <memory>
#include <span>

using Bytes = std::span<const unsigned char>;

/// Room for a file's contents, made once and not cleared first.
struct Buffer {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
  Bytes bytes() const { return {data.get(), size}; }
};

/// The new message list, made a block at a time while the new summary file
/// is written, so that it never has to stand whole in memory.
class ListSource {
 public:
  virtual ~ListSource() = default;
  /// Fills |block| with up to |room| bytes of the list, at least one list
  /// line's worth, and returns how many; 0 once the list is all given.
  virtual size_t fill(unsigned char* block, size_t room) = 0;
};

#endif  // JOV_SORT_BUFFER_H_
