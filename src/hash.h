// The hash that tells a mailbag file by its bytes, whatever its name, times
// or inode: a recovery knows from it which file stands at each name.
#ifndef JOV_SORT_HASH_H_
#define JOV_SORT_HASH_H_

#include <cstdint>
#include <memory>
#include <span>

/// A 64-bit hash of bytes that arrive a block at a time.
class ContentHash {
 public:
  ContentHash();
  ~ContentHash();
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;
  void add(std::span<const unsigned char> bytes);
  /// The hash of all the bytes added so far.
  uint64_t value() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The hash of |bytes| as one block.
uint64_t hash_bytes(std::span<const unsigned char> bytes);

#endif  // JOV_SORT_HASH_H_
