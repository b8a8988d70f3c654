#include "hash.h"

// XXH3, compiled into this file alone: the static, 32-bit and packaged
// builds need no library for it.
#define XXH_INLINE_ALL
#include <xxhash.h>

struct ContentHash::State {
  XXH3_state_t xxh;
};

ContentHash::ContentHash() : state_(std::make_unique<State>()) {
  XXH3_64bits_reset(&state_->xxh);
}

ContentHash::~ContentHash() = default;

void ContentHash::add(std::span<const unsigned char> bytes) {
  XXH3_64bits_update(&state_->xxh, bytes.data(), bytes.size());
}

uint64_t ContentHash::value() const {
  return XXH3_64bits_digest(&state_->xxh);
}

uint64_t hash_bytes(std::span<const unsigned char> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}
