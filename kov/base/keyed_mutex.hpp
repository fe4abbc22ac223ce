// One mutex per key, made when a first holder asks for it and dropped when its last
// holder or waiter lets go: for work that must run one at a time per file or directory
// while work on other keys goes on. A table lives for the whole process (a detached thread
// may still hold a turn while the process runs its exit-time destructors), so declare it
// as a never-destroyed static.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kov {

template <class Key>
class KeyedMutexes {
  struct Entry {
    std::mutex mu;
    size_t users = 0;  // holders and waiters; guarded by the table's mu_
  };

 public:
  // Holds the key's mutex from construction (waiting for it) to destruction.
  class Turn {
   public:
    Turn(KeyedMutexes& table, Key key) : table_(table), key_(std::move(key)) {
      {
        std::lock_guard lock(table_.mu_);
        auto& slot = table_.entries_[key_];
        if (!slot) slot = std::make_unique<Entry>();
        ++slot->users;
        entry_ = slot.get();
      }
      entry_->mu.lock();
    }
    ~Turn() {
      entry_->mu.unlock();
      std::unique_ptr<Entry> unused;  // destroyed after the table's lock
      std::lock_guard lock(table_.mu_);
      if (--entry_->users == 0) {
        auto it = table_.entries_.find(key_);
        unused = std::move(it->second);
        table_.entries_.erase(it);
      }
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    KeyedMutexes& table_;
    Key key_;
    Entry* entry_ = nullptr;
  };

 private:
  std::mutex mu_;
  std::map<Key, std::unique_ptr<Entry>> entries_;
};

}  // namespace kov
