// What adapters derive from a record of a conversation and keep with it (a
// message's or a tool's encoded wire form), so that a history sent again call
// after call is encoded once and afterwards only copied.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace vantry::chat {

// The entries adapters keep with one record. An adapter files its entry under
// a key of its own (the address of one of its constants) and keeps in the
// entry what it needs to see that the record and its own rules are still the
// ones the entry was made from, checking that on every reuse: the key only
// says whose entry it is, never that the entry still holds.
//
// Copies of the record share the entries made so far; later entries go to the
// copy they were made for. The cache is no part of the record's value: every
// cache equals every other, and none is ever written or read as JSON.
// Thread-safe: calls on the same record may run at once.
//
// A sealed record is one its owner never changes again: the generation loop
// seals each message it appends to its own conversation, which nothing else
// can reach. An adapter may reuse an entry of a sealed record without
// comparing the record with what the entry was made from, since every entry
// of a sealed record was made after the seal. The seal goes with the record
// when it moves; a copy (which its holder may change) is never sealed.
class WireCache {
 public:
  // Never throwing, so that the records holding a cache keep moving, not
  // copying, when a vector of them grows.
  WireCache() = default;
  WireCache(const WireCache& other) noexcept { SetHead(other.Head()); }
  WireCache(WireCache&& other) noexcept : sealed_(std::exchange(other.sealed_, false)) { SetHead(other.Take()); }
  WireCache& operator=(const WireCache& other) noexcept {
    if (this != &other) {
      SetHead(other.Head());
      sealed_ = false;
    }
    return *this;
  }
  WireCache& operator=(WireCache&& other) noexcept {
    if (this != &other) {
      SetHead(other.Take());
      sealed_ = std::exchange(other.sealed_, false);
    }
    return *this;
  }
  bool operator==(const WireCache&) const { return true; }

  // Seals the record (see above), forgetting every entry made before. Only
  // the record's owner calls it, before anyone else can see the record.
  void Seal() {
    SetHead(nullptr);
    sealed_ = true;
  }
  bool sealed() const { return sealed_; }

  // The entry filed under `key`, or null. The list is walked under the lock
  // (a few nodes), so that only the entry found is shared.
  template <typename T>
  std::shared_ptr<const T> Find(const void* key) const {
    std::shared_ptr<const T> found;
    Lock();
    for (const Node* node = head_.get(); node != nullptr; node = node->next.get()) {
      if (node->key == key) {
        found = std::static_pointer_cast<const T>(node->value);
        break;
      }
    }
    busy_.clear(std::memory_order_release);
    return found;
  }

  // Whether the entry filed under `key` is the object at `value`, compared
  // by address: nothing is shared, and the record's first entry (the one an
  // adapter filed last) is read from the record itself. The caller keeps the
  // object at `value` alive, so that its address names no other entry.
  bool Holds(const void* key, const void* value) const noexcept {
    Lock();
    bool held = first_key_ == key && first_value_ == value;
    if (!held && first_key_ != key) {
      for (const Node* node = head_.get(); node != nullptr; node = node->next.get()) {
        if (node->key == key) {
          held = node->value.get() == value;
          break;
        }
      }
    }
    busy_.clear(std::memory_order_release);
    return held;
  }

  // Files `value` under `key`, in place of any earlier entry of that key. Of
  // two stores at once one may be lost, which costs only a later rebuild.
  template <typename T>
  void Store(const void* key, std::shared_ptr<const T> value) const {
    SetHead(std::make_shared<const Node>(key, std::move(value), Without(Head(), key)));
  }

  // Forgets every entry (of this record only; copies keep theirs).
  void Clear() { SetHead(nullptr); }

 private:
  struct Node {
    Node(const void* k, std::shared_ptr<const void> v, std::shared_ptr<const Node> n)
        : key(k), value(std::move(v)), next(std::move(n)) {}
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Node> next;
  };

  // The list less the entry of `key` (nodes are never changed, so the part
  // after that entry is shared and the part before it rebuilt).
  static std::shared_ptr<const Node> Without(const std::shared_ptr<const Node>& list, const void* key) {
    if (list == nullptr) return nullptr;
    if (list->key == key) return list->next;
    return std::make_shared<const Node>(list->key, list->value, Without(list->next, key));
  }

  // The head is read and replaced under a spin lock held for one pointer
  // copy: nodes themselves are never changed.
  std::shared_ptr<const Node> Head() const noexcept {
    Lock();
    std::shared_ptr<const Node> head = head_;
    busy_.clear(std::memory_order_release);
    return head;
  }
  std::shared_ptr<const Node> Take() const noexcept {
    Lock();
    std::shared_ptr<const Node> head = std::move(head_);
    first_key_ = nullptr;
    first_value_ = nullptr;
    busy_.clear(std::memory_order_release);
    return head;
  }
  void SetHead(std::shared_ptr<const Node> head) const noexcept {
    Lock();
    head_.swap(head);
    first_key_ = head_ != nullptr ? head_->key : nullptr;
    first_value_ = head_ != nullptr ? head_->value.get() : nullptr;
    busy_.clear(std::memory_order_release);
  }  // the old list is released here, outside the lock
  void Lock() const noexcept {
    while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }

  mutable std::atomic_flag busy_;
  mutable std::shared_ptr<const Node> head_;
  // The first node's key and value, kept beside the head (under the lock)
  // so that Holds reads no node.
  mutable const void* first_key_ = nullptr;
  mutable const void* first_value_ = nullptr;
  bool sealed_ = false;
};

}  // namespace vantry::chat
